// Prints one hash per output of the library's main roads, so that two builds
// (before and after a change that must not change a result) or two levels of
// one build can be compared with diff:
//   - Polygonize on a sphere and a wavy field, two placements, four steps,
//     with and without normals;
//   - the particle polygonizer on the random scenes of the closedness test,
//     surfacing only and finished, at threading 0 and 1;
//   - every operation of the readers' and the polygonizer's finishing chains
//     on a team-sized mesh, clean and hostile, at threading 0 and 1;
//   - the OBJ reader on every .obj under a folder, the .ksv writer and reader
//     on what it read, with cut-off copies of each file;
//   - the readers' whole load-and-repair chain on a sequence of .ksv and
//     .obj frames.
// Each line is "<what> <code> <hash>"; codes and hashes cover every array
// the mesh holds, and the log lines.
//
// The OBJ files are read from --data DIR, by default fuzz/corpus/fuzz_obj of
// the repository (run from its root); the lines name each file by its path
// under DIR. Usage() below lists the options; an unknown option or value
// stops the tool with code 2.
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/ksvlib.h"
#include "meshops/chain_steps.h"
#include "meshops/roads_util.h"
#include "particles/polygonizer_scenes.h"
#include "plugins/common/ReaderChain.h"

namespace {

// Folds each byte into the running hash in FNV-1a order: XOR the byte in first, then multiply by
// the 64-bit FNV prime. Callers chain calls by passing the previous result as h, so one hash can
// cover many arrays in sequence.
uint64_t Fnv(uint64_t h, const void* data, size_t bytes)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
// The 64-bit FNV offset basis; every chain of Fnv/Add calls in this tool starts here.
constexpr uint64_t kBasis = 14695981039346656037ull;

template <typename T>
uint64_t Add(uint64_t h, const T* a, int64_t n)
{
    // The element count is hashed before the bytes. A null array counts as -1, so a missing array
    // (for example, normals not requested) hashes differently from a present but empty one (count
    // 0). Hashing the length also keeps two arrays whose concatenated bytes happen to match apart.
    const int64_t count = a ? n : -1;
    h = Fnv(h, &count, sizeof count);
    // Bytes are read only when the array exists and n is positive. A negative n from a caller
    // hashes its count but never reaches the size_t conversion.
    return a && n > 0 ? Fnv(h, a, sizeof(T) * size_t(n)) : h;
}

// Covers every array of the mesh in a fixed order. Two meshes hash alike only if each array has
// the same presence, length and bytes.
uint64_t MeshHash(const KSVGeometry& g)
{
    uint64_t h = kBasis;
    int64_t nodes = 0;
    // Per-node arrays have one entry per polygon corner, so their length is the sum of
    // polyNumNodes. For example, two triangles and a quad give 3 + 3 + 4 = 10 nodes.
    for (int f = 0; f < g.numPoly; ++f) nodes += g.polyNumNodes[f];
    h = Add(h, g.vertPos, g.numVert);
    h = Add(h, g.vertMot, g.numVert);
    h = Add(h, g.vertUsrCol, g.numVert);
    // Each user vector and float channel is hashed separately with the vertex count, in the
    // container's order.
    for (auto* a : g.vertUsrVec) h = Add(h, a, g.numVert);
    for (auto* a : g.vertUsrFlt) h = Add(h, a, g.numVert);
    h = Add(h, g.polyNumNodes, g.numPoly);
    h = Add(h, g.polyVInd, nodes);
    h = Add(h, g.nodeNrm, nodes);
    h = Add(h, g.nodeUvw, nodes);
    h = Add(h, g.nodeCol, nodes);
    return h;
}

// Small OBJ files kept in the repository, so the tool needs nothing outside it.
constexpr const char* kDefaultData = "fuzz/corpus/fuzz_obj";

std::string g_only;
// A negative value means every family; main sets it from --family.
int g_family = -1;  // the polygonizer's scenes of one family only
// Collects the polygonizer's log and error text for one case. The lambdas in PolygonizerCases
// capture nothing, so they reach this vector as a global.
std::vector<std::string> g_log;

// With no --only given, every part runs.
bool Wanted(const char* part) { return g_only.empty() || g_only == part; }

// The hash is printed as 16 zero-padded hex digits, so lines from two runs line up under diff.
void Print(const std::string& what, int code, uint64_t h) { std::printf("%s %d %016llx\n", what.c_str(), code, (unsigned long long)h); }

// ---- Polygonize ----

float Wavy(float x, float y, float z)
{
    // A sum of sine–cosine products with a different frequency on each term, so the zero level set
    // is irregular rather than a simple symmetric shape.
    return std::sin(0.11f * x) * std::cos(0.13f * y) + std::sin(0.12f * y) * std::cos(0.1f * z) +
           std::sin(0.09f * z) * std::cos(0.14f * x);
}

// 2 fields × 2 placements × 4 steps × 2 normal settings × 2 tetrahedra settings give 64 lines.
void PolygonizeCases()
{
    // Cells per axis of the grid's box.
    constexpr int kRes = 160;
    for (int field = 0; field < 2; ++field)
        for (float offset : {0.0f, 0.37f}) {
            KSVGrid g;
            // Offset 0 gives a box from the origin with cell 1. Offset 0.37 moves the corner to
            // about (-1.147, 0.629, 0.085) with cell 1.37, so each side spans 160 × 1.37 = 219.2
            // units.
            const KSVVector3f lo{-3.1f * offset, 1.7f * offset, 0.23f * offset};
            const float cell = 1.0f + offset;
            const KSVVector3f hi{lo.x + kRes * cell, lo.y + kRes * cell, lo.z + kRes * cell};
            // On failure the case prints code -1 and hash 0 and moves to the next placement, so
            // the line count stays stable.
            if (g.Set(lo, hi, cell, KSVGrid::bitDepth32, nullptr, KSVGrid::initZero, 0.0f,
                      KSVInterpolation::INTERPOLATION_LINEAR, false) != 0) {
                Print("polygonize set", -1, 0);
                continue;
            }
            // The cells are written as floats, matching the bitDepth32 requested above.
            float* c = static_cast<float*>(g.cells);
            const int nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z;
            for (int k = 0; k < nz; ++k)
                for (int j = 0; j < ny; ++j)
                    for (int i = 0; i < nx; ++i) {
                        // Values are computed from cell-centre indices, not world positions, so
                        // both placements get the same samples and only the grid's placement
                        // differs.
                        const float x = i + 0.5f, y = j + 0.5f, z = k + 0.5f;
                        const float dx = x - nx * 0.5f, dy = y - ny * 0.5f, dz = z - nz * 0.5f;
                        // x runs fastest in the cell array. The sphere field is the distance from
                        // the grid's centre minus 0.4·nx; at nx = 160 that is a radius of 64
                        // cells.
                        c[i + int64_t(nx) * (j + int64_t(ny) * k)] =
                            field == 0 ? std::sqrt(dx * dx + dy * dy + dz * dz) - 0.4f * nx : Wavy(x, y, z);
                    }
            for (float step : {0.5f, 1.0f, 1.3f, -0.75f})
                for (int normals = 0; normals < 2; ++normals)
                    for (int tetra = 0; tetra < 2; ++tetra) {
                        KSVMemory memory;
                        KSVVector3f *v = nullptr, *n = nullptr;
                        int count = 0;
                        // The return code is printed even when it signals failure. The output
                        // arrays are hashed whatever the code is.
                        const int rc = g.Polygonize(nullptr, nullptr, 0.0f, step, nullptr, &v, normals ? &n : nullptr,
                                                    &count, nullptr, memory, tetra != 0);
                        uint64_t h = Add(kBasis, v, int64_t(count) * 3);
                        // When normals were not requested, n stays null and Add records -1 for it.
                        h = Add(h, n, int64_t(count) * 3);
                        char what[160];
                        std::snprintf(what, sizeof what, "polygonize %s cell %.2f step %.2f%s%s",
                                      field ? "wavy" : "sphere", cell, step, normals ? " normals" : "",
                                      tetra ? " tetrahedra" : "");
                        Print(what, rc, h);
                        // Both arrays are freed through the same memory object Polygonize
                        // received.
                        ksvmem::Free(memory, v);
                        ksvmem::Free(memory, n);
                    }
        }
}

// ---- The particle polygonizer ----

void PolygonizerCases()
{
    // Per family: 3 seeds × near/far × surfacing/finished × 2 threading levels give 24 lines.
    for (int family = 0; family < polytest::kSceneFamilies; ++family)
        if (g_family < 0 || family == g_family)
        for (unsigned seed = 1; seed <= 3; ++seed)
            for (bool far : {false, true}) {
                // The scene depends only on family, seed and far, so every finish and threading
                // case of one scene sees the same input.
                const polytest::Scene s = polytest::MakeScene(family, seed, far);
                for (bool finish : {false, true})
                    for (int threading = 0; threading < 2; ++threading) {
                        // A fresh polygonizer and mesh per case, so no state carries from one case
                        // into the next.
                        KSVPolygonizer p;
                        s.Apply(p, finish);
                        p.threading = threading;
                        // Cleared before the callbacks are installed, so the hash covers only this
                        // case's log.
                        g_log.clear();
                        p.logFn = [](const char* text, void*) { g_log.push_back(text); };
                        p.errorFn = [](const char* text, void*) { g_log.push_back(std::string("error: ") + text); };
                        KSVGeometry mesh;
                        mesh.threading = static_cast<ksv_enum_threading>(threading);
                        // -100 marks a failed CheckAndFix, keeping it apart from BuildGeometry's
                        // own codes; the mesh then stays as constructed.
                        const int rc =
                            p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr) ? p.BuildGeometry(mesh) : -100;
                        uint64_t h = MeshHash(mesh);
                        // Timings and the memory record's bytes (which follow the C
                        // library's heap) aside.
                        for (const std::string& line : g_log)
                            if (line.find("time") == std::string::npos && line.find("memory") == std::string::npos)
                                h = Fnv(h, line.data(), line.size());
                        char what[160];
                        std::snprintf(what, sizeof what, "polygonizer %s seed %u %s %s threading %d",
                                      polytest::FamilyName(family), seed, far ? "far" : "near",
                                      finish ? "finished" : "surfacing", threading);
                        // The log lines are folded into the hash after the mesh, so a change in
                        // logged text alone still shows.
                        Print(what, rc, h);
                    }
            }
}

// ---- The finishing chains' operations on a team-sized mesh ----

using chainsteps::PolygonizerCleanup;
using chainsteps::QuadsBeside;
using chainsteps::WeldWithTree;

// One finishing operation: the name goes into the printed line, and run's return value becomes the
// line's code.
struct Op
{
    const char* name;
    std::function<int(KSVGeometry&)> run;
};

// 27 operations × clean/hostile × 2 threading levels give 108 lines. Each run starts from a fresh
// copy of the source, so operations never act on each other's output.
void OpsCases()
{
    const std::vector<Op> ops = {
        {"blur normals", [](KSVGeometry& g) { return g.Modify_BlurNormals(1.0f, 2); }},
        {"blur motions", [](KSVGeometry& g) { return g.Modify_BlurMotions(1.0f, 2); }},
        {"blur colours", [](KSVGeometry& g) { return g.Modify_BlurColors(1.0f, 2); }},
        {"blur UVWs", [](KSVGeometry& g) { return g.Modify_BlurUVWs(1.0f, 2); }},
        {"fix edges", [](KSVGeometry& g) { return g.Modify_CheckAndFixNonManifoldEdges(true, true); }},
        {"close holes", [](KSVGeometry& g) { return g.Modify_CloseHoles(-1.0f, 255); }},
        {"close holes limited", [](KSVGeometry& g) { return g.Modify_CloseHoles(100.0f, 255); }},
        {"quadrangulate", [](KSVGeometry& g) { return g.Modify_Quadrangulate(30.0f, 45.0f); }},
        {"quadrangulate beside", QuadsBeside},
        {"remove interiors (area)", [](KSVGeometry& g) { return g.Modify_RemoveInteriors(true); }},
        {"remove interiors", [](KSVGeometry& g) { return g.Modify_RemoveInteriors(false); }},
        {"push", [](KSVGeometry& g) { return g.Modify_Push(0.05f, 1, 4); }},
        {"push absolute", [](KSVGeometry& g) { return g.Modify_Push(0.05f, 0, 0); }},
        {"extrude", [](KSVGeometry& g) { return g.Modify_Extrude(-0.05f, 0.05f, 1, 4, 0, 0); }},
        {"extrude user floats", [](KSVGeometry& g) { return g.Modify_Extrude(0.1f, -0.05f, 0, 0, 2, 0); }},
        {"triangulate five plus", [](KSVGeometry& g) { return g.Modify_TriangulateFivePlus(); }},
        {"triangulate concave", [](KSVGeometry& g) { return g.Modify_TriangulateConcave(); }},
        {"triangulate", [](KSVGeometry& g) { return g.Modify_Triangulate(nullptr, 0, false); }},
        {"smooth", [](KSVGeometry& g) { return g.Modify_Smooth(1.0f, 2); }},
        {"smooth feature", [](KSVGeometry& g) { return g.Modify_Smooth(20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10); }},
        {"disconnect", [](KSVGeometry& g) { return g.Modify_DisconnectPolygons(false, 2, 1.0f, 1.0f, 1.0f, 3); }},
        {"weld border", [](KSVGeometry& g) { return g.Modify_MergeBorderVertices(11, 0.01f, 24, false, false); }},
        {"weld border tree", WeldWithTree},
        {"clean", [](KSVGeometry& g) { return g.Modify_Clean(true, true, false); }},
        {"polygonizer cleanup", PolygonizerCleanup},
        {"pca normals",
         [](KSVGeometry& g) {
             // The message buffer only receives text. It is not hashed, so wording changes there
             // do not alter the line.
             char message[1024] = {};
             return g.Modify_CreateNormalsViaPCA(1, 1.0f, 2.0, 0.3, 4, 512, 0.15f, 0.1f, 5, false, message);
         }},
        {"pca normals colours",
         [](KSVGeometry& g) {
             char message[1024] = {};
             return g.Modify_CreateNormalsViaPCA(2, 0.7f, 1.5, 0.0, 3, 64, 0.3f, 0.2f, 2, true, message);
         }},
    };
    for (int hostile = 0; hostile < 2; ++hostile) {
        KSVGeometry source;
        // Built once per hostile setting and shared by every operation and threading level through
        // CopyMesh.
        roadsfix::TeamMesh(source, 520, 60u, hostile != 0);
        for (const Op& op : ops)
            for (int threading = 0; threading < 2; ++threading) {
                KSVGeometry g;
                roadsfix::CopyMesh(source, g);
                g.threading = static_cast<ksv_enum_threading>(threading);
                const int rc = op.run(g);
                Print(std::string("op ") + op.name + (hostile ? " hostile" : "") + " threading " +
                          std::to_string(threading),
                      rc, MeshHash(g));
            }
    }
}

// ---- Readers ----

std::vector<std::string> FilesUnder(const std::string& dir, const char* ext)
{
    // Lists files by running find through the shell. LC_ALL=C sort orders paths by bytes
    // regardless of locale, so the files, and the printed lines, come out in the same order on
    // every machine. find's errors are discarded, so a missing folder gives an empty list.
    std::vector<std::string> out;
    const std::string cmd = "find '" + dir + "' -type f -name '*" + ext + "' 2>/dev/null | LC_ALL=C sort";
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            out.push_back(s);
        }
        pclose(f);
    }
    return out;
}

std::vector<char> ReadAll(const std::string& path)
{
    std::vector<char> bytes;
    // A file that cannot be opened yields an empty vector, which then hashes as zero bytes.
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

void WriteAll(const std::string& path, const char* data, size_t n)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (n) std::fwrite(data, 1, n, f);  // an empty vector's data may be null
        std::fclose(f);
    }
}

// Asks the reader for every attribute it can load, with the same flags for every file, so the
// hashes reflect the reader rather than the settings.
int LoadAll(KSVGeometry& g, const std::string& path)
{
    unsigned char all[4] = {1, 1, 1, 1};
    return g.Set(path.c_str(), 1, 1, 1, 1, all, all, all, nullptr, 0);
}

void ReaderCases(const std::string& data, const std::string& scratch)
{
    int index = 0;
    for (const std::string& path : FilesUnder(data, ".obj")) {
        // The part of the path under DIR, for example "/a/b.obj" for
        // "fuzz/corpus/fuzz_obj/a/b.obj", so lines do not depend on where the folder sits.
        const std::string name = path.substr(data.size());
        for (int threading = 0; threading < 2; ++threading) {
            KSVGeometry g;
            g.threading = static_cast<ksv_enum_threading>(threading);
            const int rc = LoadAll(g, path);
            Print("obj" + name + " threading " + std::to_string(threading), rc, MeshHash(g));
            // The .ksv round trip and cut-off copies run once per file: only after the threading-0
            // load, and only if it succeeded with vertices.
            if (threading || rc || !g.numVert) continue;
            // The .ksv writer and reader on what the OBJ reader gave.
            unsigned char all[4] = {1, 1, 1, 1};
            // index grows only for files that reach this point, giving each saved file its own
            // name in the scratch folder.
            const std::string ksv = scratch + "/f" + std::to_string(index++) + ".ksv";
            // The path already ends in ".ksv" (useExtension 1): Save would add another.
            const int save = g.Save(ksv.c_str(), 1, 0, KSVGeometry::fileFormatKSV, 1, 1, 1, 1, all, all, all);
            const std::vector<char> bytes = ReadAll(ksv);
            // The written file's bytes are hashed, so any change in the writer's output shows even
            // if reading it back gives the same mesh.
            Print("ksv save" + name, save, Fnv(kBasis, bytes.data(), bytes.size()));
            KSVGeometry back;
            // Each load before its hash: the order in which a call's arguments
            // are evaluated is unspecified (and differs between compilers'
            // targets).
            const int backRc = LoadAll(back, ksv);
            Print("ksv load" + name, backRc, MeshHash(back));
            // Cut-off copies of both files.
            const std::vector<char> obj = ReadAll(path);
            // Cuts keep 1/4, 1/2 and 3/4 of each file with integer division; a 10-byte file gives
            // 2, 5 and 7 bytes. The two cut files are overwritten on each pass.
            for (int cut = 1; cut <= 3; ++cut) {
                const std::string t = scratch + "/cut.ksv";
                WriteAll(t, bytes.data(), bytes.size() * cut / 4);
                KSVGeometry k;
                const int kRc = LoadAll(k, t);
                Print("ksv cut " + std::to_string(cut) + "/4" + name, kRc, MeshHash(k));
                const std::string o = scratch + "/cut.obj";
                WriteAll(o, obj.data(), obj.size() * cut / 4);
                KSVGeometry m;
                const int mRc = LoadAll(m, o);
                Print("obj cut " + std::to_string(cut) + "/4" + name, mRc, MeshHash(m));
            }
        }
    }
}

// ---- The readers' whole chain ----

void ChainCases(const std::string& scratch)
{
    // Writes frames 1 and 2 in both formats, then runs the chain on each: 2 frames × 2 formats × 3
    // variants give 12 lines. Frame 2's mesh is the hostile one.
    const std::string dir = scratch + "/chain";
    ::mkdir(dir.c_str(), 0775);
    for (int frame = 1; frame <= 2; ++frame) {
        KSVGeometry g;
        roadsfix::TeamMesh(g, 300, 70u + unsigned(frame), frame == 2);
        unsigned char all[4] = {1, 1, 1, 1};
        char path[2048];
        // Expands the "seq.#" pattern with the frame number into the full path, for the .ksv file
        // here and for the .obj file below.
        KSVTools::BuildFilepath(dir.c_str(), "seq.#", ".ksv", frame, path);
        // Save picks the format from the extension; its return value is not checked, so a failed
        // write shows up only as the chain's code and hash.
        g.Save(path, 1, 0, KSVGeometry::fileFormatByExtension, 1, 1, 1, 1, all, all, all);
        KSVTools::BuildFilepath(dir.c_str(), "seq.#", ".obj", frame, path);
        g.Save(path, 1, 0, KSVGeometry::fileFormatByExtension, 1, 1, 1, 1, all, all, all);
    }
    for (int frame = 1; frame <= 2; ++frame)
        for (int format : {2, 4})
            for (int variant = 0; variant < 3; ++variant) {
                vornalis::ChainSettings s;
                s.flPath = dir.c_str();
                s.flName = "seq.#";
                s.flFormat = format;  // .obj, .ksv in the Maya numbering
                s.frameIndex = frame;
                s.fraction = 0.3f;
                s.flIdxFractionStrength = 1.0f;
                s.flLoadNormals = s.flLoadMotions = s.flLoadColors = s.flLoadUVWs = true;
                // variant doubles as a pass count and, through the comparisons below, as a switch.
                // Each variant turns on a different mix of steps: 1 adds inversion, push and
                // disconnection, and 2 swaps quadrangulation for interior removal and thickness.
                s.dtBlurNormals = s.dtBlurMotions = s.dtBlurColors = s.dtBlurUVWs = variant;
                s.fxFixDoubleEdges = s.fxFixNonManiEdges = s.fxCloseHoles = true;
                s.fxInvertPolygons = variant == 1;
                s.fxQuadrangulate = variant != 2;
                s.fxRemoveInteriors = variant == 2;
                s.fxPush = variant == 1 ? 0.05f : 0.0f;
                s.fxThickness = variant == 2 ? 0.05f : 0.0f;
                s.fxTriangulate = variant;
                s.fxSimpleSmooth = variant + 1;
                s.dtPostBlurNormals = variant;
                s.dtPostDisconnectPolys = variant == 1;
                KSVGeometry g;
                // Filled by RunChain; it is not printed or hashed.
                char fileName[vornalis::kFileNameCapacity];
                const int rc = vornalis::RunChain(s, vornalis::ChainHost{}, g, fileName);
                Print("chain frame " + std::to_string(frame) + " format " + std::to_string(format) + " variant " +
                          std::to_string(variant),
                      rc, MeshHash(g));
            }
}

// The part names --only accepts; Wanted compares against the same strings.
constexpr const char* kParts[] = {"polygonize", "polygonizer", "ops", "readers", "chain"};

// Always returns 2, so main can return its result directly for any bad option.
int Usage(const char* why, const char* what)
{
    if (why) std::fprintf(stderr, "road_hashes: %s%s\n", why, what ? what : "");
    std::fprintf(stderr,
                 "usage: road_hashes [--level plain|sse2|avx|avx2|avx512] [--data DIR]\n"
                 "                   [--only polygonize|polygonizer|ops|readers|chain] [--family NAME]\n"
                 "  --data DIR     the .obj files the readers part reads (default %s, from the repository's root)\n"
                 "  --family NAME  the polygonizer's scenes of one family:",
                 kDefaultData);
    for (int k = 0; k < polytest::kSceneFamilies; ++k) std::fprintf(stderr, " %s", polytest::FamilyName(k));
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

// Options come in pairs of name and value. A later --only, --data or --family replaces an earlier
// one, while each --level caps the CPU level again before any case runs.
int main(int argc, char** argv)
{
    std::string data = kDefaultData, scratch;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool known = a == "--level" || a == "--data" || a == "--family" || a == "--only";
        if (!known) return Usage("unknown option ", argv[i]);
        if (i + 1 >= argc) return Usage("no value after ", argv[i]);
        const std::string v = argv[++i];
        if (a == "--level") {
            const int l = ksvcpu::LevelFromName(v.c_str());
            if (l < 0) return Usage("unknown level ", v.c_str());
            ksvcpu::CapLevel(static_cast<ksvcpu::Level>(l));
        } else if (a == "--data") {
            data = v;
        } else if (a == "--family") {
            // Reset before matching, so a bad name after a good one is still reported.
            g_family = -1;
            for (int k = 0; k < polytest::kSceneFamilies; ++k)
                if (v == polytest::FamilyName(k)) g_family = k;
            if (g_family < 0) return Usage("unknown family ", v.c_str());
        } else {
            bool part = false;
            for (const char* p : kParts) part = part || v == p;
            if (!part) return Usage("unknown part ", v.c_str());
            g_only = v;
        }
    }
    // A folder with no .obj file would leave the readers' lines out unseen.
    if (Wanted("readers") && FilesUnder(data, ".obj").empty())
        return Usage("no .obj file under ", (data + " (give --data DIR, or run from the repository's root)").c_str());
    // mkdtemp replaces the XXXXXX in place, giving a fresh private folder for the written and cut
    // files.
    char tmpl[] = "/tmp/road_hashes.XXXXXX";
    // Exits with 1 before any hash is printed if no scratch folder can be made.
    if (!::mkdtemp(tmpl)) return 1;
    scratch = tmpl;
    // Teams need threads even where the process was given one.
    if (omp_get_max_threads() < 4) omp_set_num_threads(4);
    // The level actually in effect heads the output, so a diff of two levels shows it on its first
    // line.
    std::printf("level %s\n", ksvcpu::LevelName(ksvcpu::Current()));
    if (Wanted("polygonize")) PolygonizeCases();
    if (Wanted("polygonizer")) PolygonizerCases();
    if (Wanted("ops")) OpsCases();
    if (Wanted("readers")) ReaderCases(data, scratch);
    if (Wanted("chain")) ChainCases(scratch);
    // The scratch folder is removed whatever the cases did. The exit code stays 0, since
    // differences are found by comparing output, not by the return value.
    std::system(("rm -rf '" + scratch + "'").c_str());
    return 0;
}
