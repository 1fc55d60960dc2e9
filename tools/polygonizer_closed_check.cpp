// Measures how often the polygonizer returns a surface that is not closed
// and manifold (in edges and vertices), over thousands of the random scenes
// of the closedness test, and guesses why: per family and placement,
// surfacing only and finished, against one tile over the whole scene and
// against threads; scenes that must be refused apart. One scene can be
// replayed with its bad edges, pinched vertices and particles listed (and
// what its valid particles alone give).
//
//   polygonizer_closed_check [scenes per family and placement] [workers] [--whole] [--threads] [--family NAME]
//                            [--merge DEPTH] [--transfer MODE]
//   polygonizer_closed_check --replay FAMILY SEED near|far [--log] [--merge DEPTH] [--transfer MODE]
//
// --transfer MODE: every scene carries motions (a velocity per particle
// where it has none) over the smoothing with that transfer mode.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Closure;
using polytest::Scene;

// Bit positions of the cause mask that Guess and Measure build, and indices into kCauseNames and
// Tally::causes; kCauses is their count. The first three come from a surfacing-only mesh. The
// finishing ones are kFixEdges + step, where step is the first chain step after which a closed
// surfacing turns bad.
enum Cause
{
    kSeam,       // bad edges on a tile plane
    kGridPoint,  // bad edges at a vertex on a grid sample point
    kOther,
    kFixEdges,   // the finished mesh is bad where the surfacing was not: after this step
    kCloseHoles,
    kSmooth,
    kQuadrangulate,
    kPcaNormals,
    kCauses
};
// One label per Cause, in the enum's order, so the k-th name prints beside Tally::causes[k].
const char* const kCauseNames[kCauses] = {"open/non-manifold on a tile plane", "at a grid sample point", "elsewhere",
                                          "finishing: edge repair",           "finishing: hole closing",
                                          "finishing: smoothing",             "finishing: quadrangulation",
                                          "finishing: pca normals"};

bool g_verbose = false;  // replay: the build's log and errors too
int g_merge = -1;        // --merge: every scene's seam weld depth (pzBorderMerge) instead of its own
// Build applies the override only when g_transfer is -1 or more, so -1 is passed through as a mode
// and only values below it leave each scene's own.
int g_transfer = -2;     // --transfer: every scene's transfer mode, with motions carried (-2: its own)

// A scene of the family, with motions to carry under --transfer.
Scene MakeScene(int family, unsigned seed, bool far)
{
    Scene s = polytest::MakeScene(family, seed, far);
    // Without --transfer (any value below -1), the scene is returned exactly as polytest made it.
    if (g_transfer < -1) return s;
    // Particles get the same fixed velocity only when the scene has none, so motions always have
    // something to carry.
    if (s.vel.empty())
        for (int i = 0; i < s.Count(); ++i) s.vel.push_back({0.1f, 0.2f, 0.3f});
    s.motions = true;
    s.Finish();
    return s;
}

struct Built
{
    // BuildGeometry's return value otherwise, so 0 is a success and -1 means no build ran yet.
    int code = -1;  // -100: the check failed
    std::vector<int> checkErrors;  // the check's error codes
    // Read back from pzTileSize after the check and the build, so replay prints the size the
    // polygonizer ended with rather than the one requested.
    int tile = 0;
    KSVGeometry mesh;
};

// finish: -1 surfacing only, 0..5 the chain up to and with step k (5 all).
void Build(const Scene& s, int finish, int tile, int threading, Built& out, int debug = 0)
{
    KSVPolygonizer p;
    s.Apply(p, finish >= 0);
    // Each finish level k keeps the steps up to k and turns off the rest. For example, finish 2
    // clears quadrangulate and pcaNormals but keeps hole closing and smoothing. Levels 4 and 5
    // clear nothing, so they build alike.
    if (finish >= 0) {
        if (finish < 1) p.closeHoles = 0;
        if (finish < 2) p.smooth = 0;
        if (finish < 3) p.quadrangulate = 0;
        if (finish < 4) p.pcaNormals = 0;
    }
    p.pzTileSize = tile;
    p.threading = threading;
    // The default -1 leaves the scene's weld depth, so --merge 0 is still an override.
    if (g_merge >= 0) p.pzBorderMerge = g_merge;
    if (g_transfer >= -1) p.transferMode = g_transfer;
    p.debugMode = uint8_t(debug);
    if (g_verbose) {
        // Capture-less lambdas, so they convert to the plain function pointers the callbacks take.
        p.errorFn = [](const char* text, void*) { std::printf("  build error: %s\n", text); };
        p.logFn = [](const char* text, void*) { std::printf("  log: %s\n", text); };
    }
    // errorCount goes in as the capacity of errors (8), and after the check it is used as the
    // number of codes written.
    int errors[8], errorCount = 8;
    const bool checked = p.CheckAndFix(false, nullptr, nullptr, errors, &errorCount);
    out.checkErrors.assign(errors, errors + errorCount);
    // A refused check never reaches BuildGeometry, and -100 stands for that refusal in every
    // comparison below.
    out.code = checked ? p.BuildGeometry(out.mesh) : -100;
    out.tile = p.pzTileSize;
}

// Equal only if the counts, the raw position bytes, the per-polygon node counts and the index
// lists all match. Positions are therefore compared bit for bit, not as floats.
bool SameBytes(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly) return false;
    int nodes = 0;
    // The index total comes from a alone. It is only used after the node-count memcmp has passed,
    // so b then holds just as many indices.
    for (int f = 0; f < a.numPoly; ++f) nodes += a.polyNumNodes[f];
    // Node counts are one byte per polygon. Each memcmp is skipped on a zero count, so empty
    // meshes are compared without reading their arrays.
    return (!a.numVert || !std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert))) &&
           (!a.numPoly || !std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly))) &&
           (!nodes || !std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(nodes)));
}

// The tile planes per axis: the faces of the surfaced boxes of a debug build.
void TilePlanes(const Scene& s, std::set<float> planes[3])
{
    Built b;
    // Debug mode 1, surfacing only, one thread. The sets keep each distinct coordinate once, so
    // every box face yields one plane value per axis.
    Build(s, -1, s.tile, 0, b, 1);
    for (int v = 0; v < b.mesh.numVert; ++v) {
        planes[0].insert(b.mesh.vertPos[v].x);
        planes[1].insert(b.mesh.vertPos[v].y);
        planes[2].insert(b.mesh.vertPos[v].z);
    }
}

bool NearPlane(const std::set<float>& planes, float x, float reach)
{
    // lower_bound gives the first plane at or above x - reach, which is near when it is at most x
    // + reach. For example, with planes {0, 8}, x 8.5 and reach 1.01: lower_bound(7.49) is 8, and
    // 8 <= 9.51, so it is near.
    auto it = planes.lower_bound(x - reach);
    return it != planes.end() && *it <= x + reach;
}

// Which of the causes the bad edges of a surfacing-only mesh suggest (bits).
unsigned Guess(const Scene& s, const KSVGeometry& g, const Closure& c)
{
    std::set<float> planes[3];
    // This costs one more debug build per scene that is not closed.
    TilePlanes(s, planes);
    const double cell = s.Cell();
    unsigned causes = 0;
    for (const auto& e : c.bad) {
        const KSVVector3f a = g.vertPos[e.first], b = g.vertPos[e.second];
        bool seam = false;
        for (int k = 0; k < 3 && !seam; ++k)
            seam = NearPlane(planes[k], (&a.x)[k], float(1.01 * cell)) && NearPlane(planes[k], (&b.x)[k], float(1.01 * cell));
        bool grid = false;
        for (const KSVVector3f& q : {a, b}) {
            double far = 0.0;
            for (int k = 0; k < 3; ++k) {
                // Grid sample points sit at (i + 0.5) cells, so t is an integer there. For
                // example, x = 2.6 cells gives t = 2.1, 0.1 from the nearest integer, which is not
                // a grid point; x = 2.5 cells gives 0.
                const double t = double((&q.x)[k]) / cell - 0.5;
                far = std::max(far, std::fabs(t - std::floor(t + 0.5)));
            }
            // A point is on the grid only if all three axes are within 0.02 cells, and either end
            // of the edge is enough.
            grid = grid || far < 0.02;
        }
        // Each edge sets one bit, with seam taking precedence over grid point and grid point over
        // other. OR-ing over all edges can still leave several bits set for one scene.
        causes |= seam ? 1u << kSeam : grid ? 1u << kGridPoint : 1u << kOther;
    }
    return causes;
}

struct Tally
{
    // failed: a build's code or refusal unlike the scene's expectation;
    // refused: refused as expected.
    int scenes = 0, empty = 0, surf = 0, fin = 0, whole = 0, threads = 0, failed = 0, refused = 0;
    // The number of scenes whose mask had each bit, so one scene can count under several causes.
    int causes[kCauses] = {};
    // Finished meshes with zero-area polygons, those polygons, all finished
    // polygons, and the largest share of them in one mesh.
    int zeroMeshes = 0;
    int64_t zeroPolys = 0, finPolys = 0;
    // Finished meshes that are not closed: with open edges, with edges used
    // more than once in a direction (three or more polygons), with pinched
    // vertices.
    int finOpen = 0, finRepeated = 0, finPinched = 0;
    double zeroShare = 0.0;
    std::vector<unsigned> samples[4];  // seeds: surfacing only, finished, counts against one tile, zero area
};

struct Options
{
    // Scenes per family and per placement, so each family runs twice this many.
    unsigned scenes = 200;
    int workers = 4;
    bool whole = false, threads = false;
    // -1 runs every family.
    int family = -1;
};

// Workers pull seeds from a shared counter, so each seed 0..scenes-1 is built once. They add to t
// only under the lock, and the seed lists are sorted afterwards because the order in which they
// were pushed depends on thread timing.
void Measure(int family, bool far, const Options& o, Tally& t)
{
    std::atomic<unsigned> next{0};
    std::mutex lock;
    auto work = [&]() {
        // next++ yields the old value, so seeds are handed out in order until one reaches
        // o.scenes.
        for (unsigned seed; (seed = next++) < o.scenes;) {
            const Scene s = MakeScene(family, seed, far);
            const polytest::Expectation want = polytest::Expect(s);
            Built surf, fin;
            Build(s, -1, s.tile, 0, surf);
            Build(s, 5, s.tile, 0, fin);
            // A scene expected to be refused counts as refused only if both builds failed the
            // check with exactly the expected codes in the same order. It adds nothing to the
            // closedness figures.
            if (!want.checkErrors.empty()) {
                const bool asExpected = surf.code == -100 && surf.checkErrors == want.checkErrors &&
                                        fin.code == -100 && fin.checkErrors == want.checkErrors;
                std::lock_guard<std::mutex> guard(lock);
                ++t.scenes;
                t.refused += asExpected;
                t.failed += !asExpected;
                continue;
            }

            const Closure cs = polytest::CheckClosed(surf.mesh), cf = polytest::CheckClosed(fin.mesh);
            unsigned causes = 0;
            if (!cs.Closed()) causes |= Guess(s, surf.mesh, cs);
            // Finishing is blamed only when surfacing was closed. A bad surfacing already explains
            // a bad finished mesh.
            if (cs.Closed() && !cf.Closed()) {
                // The first step of the chain after which the mesh is bad.
                int step = 0;
                // Levels 0..3 are rebuilt. If all of them are closed, step stays 4 and kPcaNormals
                // is blamed, because level 5, which builds as level 4, was bad.
                for (; step < 4; ++step) {
                    Built b;
                    Build(s, step, s.tile, 0, b);
                    if (!polytest::CheckClosed(b.mesh).Closed()) break;
                }
                causes |= 1u << (kFixEdges + step);
            }
            bool wholeDiffers = false, threadsDiffer = false;
            // Compares vertex and polygon counts only, not positions.
            if (o.whole && s.WholeTile() > 0) {
                Built w;
                Build(s, -1, s.WholeTile(), 0, w);
                wholeDiffers = w.mesh.numVert != surf.mesh.numVert || w.mesh.numPoly != surf.mesh.numPoly;
            }
            if (o.threads) {
                Built a, b;
                Build(s, -1, s.tile, 1, a);
                Build(s, 5, s.tile, 1, b);
                // Both the surfacing-only and the finished build must match one thread byte for
                // byte.
                threadsDiffer = !SameBytes(a.mesh, surf.mesh) || !SameBytes(b.mesh, fin.mesh);
            }
            // Counted before taking the lock, so workers do not wait on each other for it.
            const int zero = polytest::ZeroAreaPolygons(fin.mesh);
            std::lock_guard<std::mutex> guard(lock);
            ++t.scenes;
            t.zeroMeshes += zero > 0;
            t.finOpen += cf.open > 0;
            t.finRepeated += cf.repeated > 0;
            t.finPinched += cf.pinched > 0;
            t.zeroPolys += zero;
            t.finPolys += fin.mesh.numPoly;
            // The largest single-mesh share. For example, 3 zero-area polygons of 600 gives 0.005,
            // printed as 0.50%.
            if (fin.mesh.numPoly) t.zeroShare = std::max(t.zeroShare, double(zero) / fin.mesh.numPoly);
            if (zero) t.samples[3].push_back(seed);
            // This counts nonzero build codes, including -100 from a refusal nobody expected.
            t.failed += surf.code != 0 || fin.code != 0;
            t.empty += surf.mesh.numPoly == 0;
            t.surf += !cs.Closed();
            t.fin += !cf.Closed();
            t.whole += wholeDiffers;
            t.threads += threadsDiffer;
            // Unpacks the mask into one count per cause.
            for (int k = 0; k < kCauses; ++k) t.causes[k] += (causes >> k) & 1;
            if (!cs.Closed()) t.samples[0].push_back(seed);
            if (!cf.Closed()) t.samples[1].push_back(seed);
            if (wholeDiffers) t.samples[2].push_back(seed);
        }
    };
    std::vector<std::thread> pool;
    for (int w = 0; w < o.workers; ++w) pool.emplace_back(work);
    for (std::thread& th : pool) th.join();
    for (auto& v : t.samples) std::sort(v.begin(), v.end());
}

// 0 when there is nothing to divide by, as for a family with no scenes.
double Percent(int a, int b) { return b ? 100.0 * a / b : 0.0; }

std::string Seeds(const std::vector<unsigned>& v)
{
    std::string out;
    // At most the first six seeds, such as "3,17,42".
    for (size_t i = 0; i < v.size() && i < 6; ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out;
}

int Report(const Options& o)
{
    // One running total per placement, near at 0 and far at 1.
    Tally total[2];
    std::printf("%-16s %-4s %7s %6s %8s %8s %8s %8s %6s %9s %7s  first seeds (surf | fin | whole | zero)\n", "family",
                "at", "scenes", "empty", "surf%", "fin%", "whole%", "thread%", "zmesh", "zpoly", "zmax%");
    std::printf("(surf%% and fin%%: not closed or not manifold in edges or vertices; zmesh: finished meshes with "
                "zero-area polygons, zpoly: those polygons, zmax%%: their largest share in one mesh)\n");
    for (int f = 0; f < polytest::kSceneFamilies; ++f) {
        // FamilyOf gives -1 for an unknown --family name, so every family is measured then.
        if (o.family >= 0 && f != o.family) continue;
        for (int far = 0; far < 2; ++far) {
            Tally t;
            Measure(f, far != 0, o, t);
            std::printf("%-16s %-4s %7d %6d %7.1f%% %7.1f%% %7.1f%% %7.1f%% %6d %9lld %6.2f%%  %s | %s | %s | %s%s\n",
                        polytest::FamilyName(f), far ? "far" : "near", t.scenes, t.empty, Percent(t.surf, t.scenes),
                        Percent(t.fin, t.scenes), Percent(t.whole, t.scenes), Percent(t.threads, t.scenes),
                        t.zeroMeshes, (long long)t.zeroPolys, 100.0 * t.zeroShare, Seeds(t.samples[0]).c_str(),
                        Seeds(t.samples[1]).c_str(), Seeds(t.samples[2]).c_str(), Seeds(t.samples[3]).c_str(),
                        t.failed ? "  (builds failed!)" : "");
            // This line is printed only for rows with refusals or failures.
            if (t.refused || t.failed)
                std::printf("%22s %d refused as expected, %d builds unlike their expectation\n", "", t.refused,
                            t.failed);
            std::fflush(stdout);
            Tally& T = total[far];
            T.scenes += t.scenes;
            T.empty += t.empty;
            T.surf += t.surf;
            T.fin += t.fin;
            T.whole += t.whole;
            T.threads += t.threads;
            T.failed += t.failed;
            T.refused += t.refused;
            T.zeroMeshes += t.zeroMeshes;
            T.finOpen += t.finOpen;
            T.finRepeated += t.finRepeated;
            T.finPinched += t.finPinched;
            T.zeroPolys += t.zeroPolys;
            T.finPolys += t.finPolys;
            // Like the per-family value, the total keeps the largest share rather than a sum.
            T.zeroShare = std::max(T.zeroShare, t.zeroShare);
            for (int k = 0; k < kCauses; ++k) T.causes[k] += t.causes[k];
        }
    }
    for (int far = 0; far < 2; ++far) {
        const Tally& T = total[far];
        std::printf("\n%s: %d scenes (%d empty, %d refused as expected, %d builds unlike their expectation): "
                    "surfacing only not closed %.2f%%, finished not closed %.2f%%, counts unlike one tile %.2f%%, "
                    "threads unlike one %.2f%%\n",
                    far ? "far placement" : "near placement", T.scenes, T.empty, T.refused, T.failed,
                    Percent(T.surf, T.scenes), Percent(T.fin, T.scenes), Percent(T.whole, T.scenes),
                    Percent(T.threads, T.scenes));
        std::printf("    finished meshes with open edges %d, with edges of three or more polygons %d, with pinched "
                    "vertices %d\n",
                    T.finOpen, T.finRepeated, T.finPinched);
        std::printf("    finished meshes with zero-area polygons: %d; zero-area polygons %lld of %lld (%.4f%%), "
                    "at most %.2f%% of one mesh\n",
                    T.zeroMeshes, (long long)T.zeroPolys, (long long)T.finPolys,
                    T.finPolys ? 100.0 * double(T.zeroPolys) / double(T.finPolys) : 0.0, 100.0 * T.zeroShare);
        for (int k = 0; k < kCauses; ++k)
            std::printf("    %-36s %6d scenes (%.2f%%)\n", kCauseNames[k], T.causes[k], Percent(T.causes[k], T.scenes));
    }
    return 0;
}

void PrintBad(const char* what, const Scene& s, const Built& b)
{
    // Lists the mesh's bad edges with their ends in cells, so they can be set beside the tile
    // planes printed by Replay.
    const Closure c = polytest::CheckClosed(b.mesh, 40);
    int shared = 0;
    // shared receives the count of polygons whose corners meet at one place.
    const int zero = polytest::ZeroAreaPolygons(b.mesh, &shared);
    std::printf("%s: code %d (check errors%s), tile %d, %d vertices, %d polygons (%d of zero area, %d with corners at "
                "one place): %s\n",
                what, b.code, polytest::Codes(b.checkErrors).c_str(), b.tile, b.mesh.numVert, b.mesh.numPoly, zero,
                shared, c.Closed() ? "closed" : c.Text().c_str());
    const double cell = s.Cell();
    for (const auto& e : c.bad) {
        const KSVVector3f a = b.mesh.vertPos[e.first], q = b.mesh.vertPos[e.second];
        std::printf("    %6d -> %6d   (%.4f %.4f %.4f) -> (%.4f %.4f %.4f) cells from the world origin\n", e.first,
                    e.second, a.x / cell, a.y / cell, a.z / cell, q.x / cell, q.y / cell, q.z / cell);
    }
}

// The zero-area polygons of a mesh, the first few with their corners, the
// size of the piece of surface they lie on and the degree of each corner.
void PrintZeroArea(const KSVGeometry& g, const Scene& s)
{
    // A union-find over vertices joined by polygon edges gives the size of each connected piece.
    // degree counts the polygon corners at each vertex.
    std::vector<int> parent(size_t(g.numVert)), degree(size_t(g.numVert), 0);
    for (int v = 0; v < g.numVert; ++v) parent[size_t(v)] = v;
    auto root = [&](int v) {
        while (parent[size_t(v)] != v) v = parent[size_t(v)] = parent[size_t(parent[size_t(v)])];
        return v;
    };
    const int* c = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        for (int k = 0; k < n; ++k) {
            ++degree[size_t(c[k])];
            const int a = root(c[k]), b = root(c[(k + 1) % n]);
            // The larger root is hung under the smaller, so each piece's root is its lowest vertex
            // index.
            if (a != b) parent[size_t(std::max(a, b))] = std::min(a, b);
        }
        c += n;
    }
    std::vector<int> size(size_t(g.numVert), 0);
    for (int v = 0; v < g.numVert; ++v) ++size[size_t(root(v))];
    c = g.polyVInd;
    int shown = 0;
    // Each polygon is tested through a one-polygon view that borrows g's arrays. At most 12 are
    // printed.
    for (int f = 0; f < g.numPoly && shown < 12; ++f) {
        const int n = g.polyNumNodes[f];
        KSVGeometry one;
        one.numPoly = 1;
        one.numVert = g.numVert;
        one.vertPos = g.vertPos;
        // polyNumNodes is one byte per polygon, so the node count is copied into a local byte for
        // the view.
        unsigned char nodes = static_cast<unsigned char>(n);
        one.polyNumNodes = &nodes;
        one.polyVInd = const_cast<int*>(c);
        const bool zero = polytest::ZeroAreaPolygons(one) == 1;
        // The borrowed arrays and counts are cleared so that one holds none of g's arrays when it
        // goes out of scope.
        one.vertPos = nullptr;
        one.polyNumNodes = nullptr;
        one.polyVInd = nullptr;
        one.numPoly = one.numVert = 0;
        if (zero) {
            ++shown;
            std::printf("    zero-area polygon %d on a piece of %d vertices:", f, size[size_t(root(c[0]))]);
            for (int k = 0; k < n; ++k) {
                const KSVVector3f q = g.vertPos[c[k]];
                std::printf(" %d[deg %d](%.5f %.5f %.5f)", c[k], degree[size_t(c[k])] , q.x / s.Cell(), q.y / s.Cell(),
                            q.z / s.Cell());
            }
            std::printf("\n");
        }
        c += n;
    }
}

// Replays one scene. It prints the scene, up to 40 particles and the tile planes, then the
// surfacing-only mesh, the mesh of the valid particles when some are bad, a comparison with
// threads, a single-tile build, and each finishing level 0..5.
int Replay(int family, unsigned seed, bool far)
{
    const Scene s = MakeScene(family, seed, far);
    const polytest::Expectation want = polytest::Expect(s);
    std::printf("%s\nwhole tile %d, %.2f float steps per cell, expected: %s\n", s.Text().c_str(), s.WholeTile(),
                s.FloatStepsPerCell(),
                !want.checkErrors.empty() ? ("refused with" + polytest::Codes(want.checkErrors)).c_str()
                                          : "a closed manifold surface");
    for (int i = 0; i < s.Count() && i < 40; ++i)
        std::printf("  particle %d at (%.4f %.4f %.4f) cells from the scene origin, rad %g fof %g typ %d opa %g\n", i,
                    s.px[size_t(i)], s.py[size_t(i)], s.pz[size_t(i)], s.rad[size_t(i)], s.fof[size_t(i)],
                    s.typ[size_t(i)], s.opa[size_t(i)]);
    std::set<float> planes[3];
    TilePlanes(s, planes);
    for (int k = 0; k < 3; ++k) {
        std::printf("tile planes %c (cells):", "xyz"[k]);
        for (float x : planes[k]) std::printf(" %.3f", x / s.Cell());
        std::printf("\n");
    }
    Built surf, fin, whole;
    Build(s, -1, s.tile, 0, surf);
    PrintBad("surfacing only", s, surf);
    if (!s.bad.empty()) {
        Built good;
        // Rebuilt from the scene without its bad particles, to show whether the valid ones alone
        // give a closed surface.
        Build(s.WithoutBad(), -1, s.tile, 0, good);
        PrintBad("the valid particles alone", s, good);
    }
    Built team;
    Build(s, -1, s.tile, 1, team);
    std::printf("threads: %s\n", SameBytes(team.mesh, surf.mesh) ? "the bytes of one thread" : "other bytes");
    if (s.WholeTile() > 0) {
        Build(s, -1, s.WholeTile(), 0, whole);
        PrintBad("one tile", s, whole);
    }
    for (int step = 0; step <= 5; ++step) {
        Build(s, step, s.tile, 0, fin);
        const char* names[] = {"finished to the edge repair", "... hole closing", "... smoothing", "... quadrangulation",
                               "... pca normals", "finished"};
        PrintBad(names[step], s, fin);
        // The zero-area listing follows only the full chain, the mesh that Measure counts.
        if (step == 5) PrintZeroArea(fin.mesh, s);
    }
    return 0;
}

// Exact name match. -1 for an unknown name.
int FamilyOf(const char* name)
{
    for (int f = 0; f < polytest::kSceneFamilies; ++f)
        if (!std::strcmp(name, polytest::FamilyName(f))) return f;
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // --merge and --transfer are read before the mode is chosen, so they apply to replay and
    // measurement alike, wherever they stand.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--merge")) g_merge = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--transfer")) g_transfer = std::atoi(argv[i + 1]);
    }
    // Replay needs the family, the seed and the placement right after --replay. Any placement word
    // other than "far" means near.
    if (argc >= 5 && !std::strcmp(argv[1], "--replay")) {
        const int f = FamilyOf(argv[2]);
        if (f < 0) {
            std::fprintf(stderr, "unknown family %s\n", argv[2]);
            return 2;
        }
        // --log is recognised anywhere after the placement.
        for (int i = 5; i < argc; ++i) g_verbose = g_verbose || !std::strcmp(argv[i], "--log");
        return Replay(f, unsigned(std::strtoul(argv[3], nullptr, 10)), !std::strcmp(argv[4], "far"));
    }
    Options o;
    int plain = 0;
    // The first argument that is not an option sets the scene count. Every later one sets workers,
    // so the last wins, and it is at least 1. A non-number scene count reads as 0 scenes.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--whole"))
            o.whole = true;
        else if (!std::strcmp(argv[i], "--threads"))
            o.threads = true;
        else if ((!std::strcmp(argv[i], "--merge") || !std::strcmp(argv[i], "--transfer")) && i + 1 < argc)
            ++i;  // read above
        else if (!std::strcmp(argv[i], "--family") && i + 1 < argc)
            o.family = FamilyOf(argv[++i]);
        else if (plain++ == 0)
            o.scenes = unsigned(std::strtoul(argv[i], nullptr, 10));
        else
            o.workers = std::max(1, std::atoi(argv[i]));
    }
    return Report(o);
}
