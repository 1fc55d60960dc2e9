// Temporary: do the finishing steps after the weld wait on the vertex
// order? Each step's input as the chain meets it, and a copy with its
// vertices renumbered in a spatially local order (corners renamed, node
// data kept with its corners, optionally the polygons sorted by their
// smallest new vertex), timed one after the other on one thread. The
// results differ slightly (list orders change): only the times matter here.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/meshops/KSVNeighbourOrder.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Internal.h"
#include <climits>
#include "ksvlib/particles/KSVPolygonizer.h"
#include "tests/particles/polygonizer_inputs.h"

namespace {

// A pool and a water column at spacing 0.5 (jitter 0.05), plus droplets of
// up to 40 particles above it; `count` particles in a fixed order.
std::vector<KSVVector3f> Scene(int count)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float s = 0.5f;
    std::vector<KSVVector3f> out;
    out.reserve(count);
    auto jittered = [&](float x, float y, float z) {
        return KSVVector3f{x + 0.05f * u(rng), y + 0.05f * u(rng), z + 0.05f * u(rng)};
    };
    const int body = count * 84 / 100;
    // Column on one side, pool over the whole floor, each half of the body.
    const float depth = 6.0f;
    const float side = std::sqrt(body * 0.5f * s * s * s / depth);
    const int n = int(side / s);
    for (int z = 0; z < n && int(out.size()) < body / 2; ++z)
        for (int y = 0; y < int(depth / s) && int(out.size()) < body / 2; ++y)
            for (int x = 0; x < n && int(out.size()) < body / 2; ++x) out.push_back(jittered(x * s, y * s, z * s));
    const int column = n / 3 > 1 ? n / 3 : 1;
    for (int y = int(depth / s); int(out.size()) < body; ++y)
        for (int z = 0; z < column && int(out.size()) < body; ++z)
            for (int x = 0; x < column && int(out.size()) < body; ++x) out.push_back(jittered(x * s, y * s, z * s));
    std::uniform_real_distribution<float> w(0.0f, 1.0f);
    while (int(out.size()) < count) {
        const KSVVector3f c{side * w(rng), depth + 3.0f + 8.0f * w(rng), side * w(rng)};
        const int drops = 1 + int(39.0f * w(rng));
        for (int k = 0; k < drops && int(out.size()) < count; ++k)
            out.push_back(jittered(c.x + 0.45f * u(rng), c.y + 0.45f * u(rng), c.z + 0.45f * u(rng)));
    }
    return out;
}

const std::vector<KSVVector3f>& Particles()
{
    static const std::vector<KSVVector3f> pos = Scene(1000000);
    return pos;
}

// Rad 1/3, falloff 1/6 linear, add mode, iso value 1.
polytest::OneValue& Values()
{
    static polytest::OneValue one = [] {
        polytest::OneValue v;
        v.rad = 1.0f / 3.0f;
        v.fof = 1.0f / 6.0f;
        v.iso = 1.0f;
        return v;
    }();
    return one;
}

// KSV_BENCH_LOG=1 prints the build's log lines with the seconds since the
// line before: the time of each step of the chain.
void PrintLine(const char* text, void*)
{
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last = Clock::now();
    const Clock::time_point now = Clock::now();
    std::printf("%8.3f s | %s\n", std::chrono::duration<double>(now - last).count(), text);
    last = now;
}

// The polygonizer at the defaults (optionally with the chain off) on the
// scene, in mode `threading`.
int Build(KSVGeometry& out, int threading, bool chain, bool weld = true, int outThreading = -1)
{
    KSVPolygonizer p;
    p.threading = threading;
    out.threading = static_cast<ksv_enum_threading>(outThreading < 0 ? threading : outThreading);
    Values().Attach(p, Particles().data(), int(Particles().size()));
    p.pzIsoValue = 1.0f;
    if (!chain) {
        p.fixEdges = 0;
        p.closeHoles = 0;
        p.smooth = 0;
        p.quadrangulate = 0;
        p.pcaNormals = 0;
    }
    if (!weld) p.pzBorderMerge = 0;
    if (std::getenv("KSV_BENCH_LOG")) p.logFn = PrintLine;
    if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) return -1;
    return p.BuildGeometry(out);
}

enum Step { kWeld, kClean, kFixEdges, kCloseHoles, kTriangulate, kSmooth, kTransfer, kQuadrangulate, kPca, kSteps };
const char* const kNames[kSteps] = {"weld", "clean", "fixEdges", "closeHoles", "triangulate",
                                    "smooth", "transfer", "quadrangulate", "pcaNormals"};

// The chain's meshes, built once on the team: stage[k] is the input of step k;
// `source` is the unsmoothed mesh the transfer reads.
struct Stages
{
    KSVGeometry stage[kSteps];
    KSVGeometry source;
    bool ok = false;

    Stages()
    {
        KSVGeometry raw;
        if (Build(stage[kWeld], 1, false, false) != 0 || Build(raw, 1, false) != 0) return;
        raw.threading = ksv_threadingMulti;
        stage[kClean].Set(raw, nullptr, false);
        stage[kFixEdges].Set(raw, nullptr, false);
        stage[kFixEdges].Modify_Clean(true, true, false);
        stage[kCloseHoles].Set(stage[kFixEdges], nullptr, false);
        stage[kCloseHoles].Modify_CheckAndFixNonManifoldEdges(true, true);
        stage[kTriangulate].Set(stage[kCloseHoles], nullptr, false);
        stage[kTriangulate].Modify_CloseHoles(100.0f, 255);
        source.Set(stage[kTriangulate], nullptr, false);
        source.Modify_Triangulate(nullptr, 0, false);
        stage[kSmooth].Set(source, nullptr, true);
        stage[kTransfer].Set(stage[kSmooth], nullptr, false);
        stage[kTransfer].Modify_Smooth(20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10);
        stage[kQuadrangulate].Set(stage[kTransfer], nullptr, false);
        RunStep(kTransfer, stage[kQuadrangulate], source);
        stage[kPca].Set(stage[kQuadrangulate], nullptr, false);
        stage[kPca].Modify_Quadrangulate(30.0f, 45.0f);
        ok = true;
    }

    static int RunStep(int step, KSVGeometry& g, KSVGeometry& src)
    {
        switch (step) {
        case kWeld: return g.Modify_MergeBorderVertices(11, 0.005f / 3.0f, 24, false, false);
        case kClean: return g.Modify_Clean(true, true, false);
        case kFixEdges: return g.Modify_CheckAndFixNonManifoldEdges(true, true);
        case kCloseHoles: return g.Modify_CloseHoles(100.0f, 255);
        case kTriangulate: return g.Modify_Triangulate(nullptr, 0, false);
        case kSmooth: return g.Modify_Smooth(20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10);
        case kTransfer: {
            bool none[4] = {false, false, false, false};
            return g.TransferData(src, static_cast<KSVGeometry::m_enum_viTransferModes>(-1), false,
                                  src.nodeNrm != nullptr, false, false, none, none, none, false);
        }
        case kQuadrangulate: return g.Modify_Quadrangulate(30.0f, 45.0f);
        case kPca: {
            char text[512] = {};
            return g.Modify_CreateNormalsViaPCA(1, 1.0f, 1.0, 0.3f, 4, 512, 0.15f, 0.1f, 5, false, text);
        }
        default: return -1;
        }
    }
};

Stages& Chain()
{
    static Stages stages;
    return stages;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Spreads the low 21 bits of v to every third bit.
uint64_t Spread(uint64_t v)
{
    v &= 0x1fffff;
    v = (v | v << 32) & 0x1f00000000ffffull;
    v = (v | v << 16) & 0x1f0000ff0000ffull;
    v = (v | v << 8) & 0x100f00f00f00f00full;
    v = (v | v << 4) & 0x10c30c30c30c30c3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

// New-to-old vertex order: Morton order of the positions on a grid of
// `cell`-sized boxes, ties in the old order.
std::vector<int> MortonOrder(const KSVGeometry& g, float cell)
{
    const int n = g.numVert;
    KSVVector3f lo = g.vertPos[0];
    for (int i = 1; i < n; ++i) {
        lo.x = std::min(lo.x, g.vertPos[i].x);
        lo.y = std::min(lo.y, g.vertPos[i].y);
        lo.z = std::min(lo.z, g.vertPos[i].z);
    }
    std::vector<std::pair<uint64_t, int>> keys(n);
    const float inv = 1.0f / cell;
    for (int i = 0; i < n; ++i) {
        const KSVVector3f& p = g.vertPos[i];
        const uint64_t x = uint64_t((p.x - lo.x) * inv), y = uint64_t((p.y - lo.y) * inv),
                       z = uint64_t((p.z - lo.z) * inv);
        keys[i] = {Spread(x) | Spread(y) << 1 | Spread(z) << 2, i};
    }
    std::sort(keys.begin(), keys.end());
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = keys[i].second;
    return order;
}

// New-to-old vertex order: breadth first over the vertex adjacency, each
// unvisited vertex in the old order starting a new search.
std::vector<int> BfsOrder(KSVGeometry& g)
{
    const int n = g.numVert;
    const int* num = g._DynGetVertAdjVertNum();
    int** arr = g._DynGetVertAdjVertArr();
    std::vector<int> order;
    order.reserve(n);
    std::vector<char> seen(n, 0);
    for (int s = 0; s < n; ++s) {
        if (seen[s]) continue;
        seen[s] = 1;
        size_t head = order.size();
        order.push_back(s);
        while (head < order.size()) {
            const int v = order[head++];
            for (int j = 0; j < num[v]; ++j) {
                const int w = arr[v][j];
                if (w >= 0 && w < n && !seen[w]) {
                    seen[w] = 1;
                    order.push_back(w);
                }
            }
        }
    }
    return order;
}

// The mesh with vertex i taken from vertex order[i] of the source; polygons
// optionally sorted (stably) by their smallest new corner.
void Renumber(KSVGeometry& out, const KSVGeometry& src, const std::vector<int>& order, bool sortPolygons)
{
    out.Clear();
    out.Set(src, nullptr, false);
    out.threading = src.threading;
    const int n = out.numVert;
    ksvmesh::VertexArrays va(out.memory);
    va.Allocate(out, n);
    va.GatherFrom(out, order.data(), n);
    va.InstallInto(out, n);
    std::vector<int> place(n);
    for (int i = 0; i < n; ++i) place[order[i]] = i;
    const int64_t nodes = out.GetNumNodes();
    for (int64_t k = 0; k < nodes; ++k) {
        const int v = out.polyVInd[k];
        if (v >= 0 && v < n) out.polyVInd[k] = place[v];
    }
    if (sortPolygons) {
        std::vector<int64_t> first(out.numPoly + 1, 0);
        for (int p = 0; p < out.numPoly; ++p) first[p + 1] = first[p] + out.polyNumNodes[p];
        std::vector<std::pair<int, int>> keys(out.numPoly);
        for (int p = 0; p < out.numPoly; ++p) {
            int m = n;
            for (int64_t k = first[p]; k < first[p + 1]; ++k) m = std::min(m, out.polyVInd[k]);
            keys[p] = {m, p};
        }
        std::sort(keys.begin(), keys.end());
        ksvmesh::PolygonArrays fresh(out.memory);
        fresh.Allocate(out, out.numPoly, nodes);
        int64_t to = 0;
        for (int i = 0; i < out.numPoly; ++i) {
            const int p = keys[i].second;
            fresh.counts[i] = out.polyNumNodes[p];
            fresh.CopyCorners(out, to, first[p], out.polyNumNodes[p]);
            to += out.polyNumNodes[p];
        }
        fresh.InstallInto(out, out.numPoly);
    }
    out._DynClear(KSVGeometry::resetAll);
}

// Mean edge length of a mesh: the Morton grid's default cell.
float MeanEdge(KSVGeometry& g)
{
    const float* d = g._DynGetVertAvrgDistToAdjVert();
    double s = 0.0;
    int c = 0;
    for (int i = 0; i < g.numVert; ++i)
        if (d[i] > 0.0f) s += d[i], ++c;
    return c ? float(s / c) : 1.0f;
}

// Neighbour spread of a mesh: shares of adjacency entries within 16, 256
// and 4096 places of their vertex.
void NeighbourSpread(KSVGeometry& g, double out[3])
{
    const int* num = g._DynGetVertAdjVertNum();
    int** arr = g._DynGetVertAdjVertArr();
    int64_t c[3] = {0, 0, 0}, all = 0;
    for (int v = 0; v < g.numVert; ++v)
        for (int j = 0; j < num[v]; ++j) {
            const int d = std::abs(arr[v][j] - v);
            c[0] += d <= 16, c[1] += d <= 256, c[2] += d <= 4096;
            ++all;
        }
    for (int k = 0; k < 3; ++k) out[k] = all ? double(c[k]) / double(all) : 0.0;
}

// KSV_LOC_PAIRS (default 8) alternating pairs of the step on the original
// and the renumbered mesh (order 1 Morton, 2 Morton + polygons sorted,
// 3 breadth first + polygons sorted, 4 breadth first; KSV_LOC_CELL scales the Morton cell),
// one thread. Prints each pair and the median ratio.
void BM_Locality(benchmark::State& state)
{
    const int step = int(state.range(0));
    const int kind = int(state.range(1));
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const int pairs = std::getenv("KSV_LOC_PAIRS") ? std::atoi(std::getenv("KSV_LOC_PAIRS")) : 8;
    const float cellScale = std::getenv("KSV_LOC_CELL") ? float(std::atof(std::getenv("KSV_LOC_CELL"))) : 1.0f;
    // KSV_LOC_ONLY=0 or 1 runs only the original or the renumbered side (for profiles).
    const int only = std::getenv("KSV_LOC_ONLY") ? std::atoi(std::getenv("KSV_LOC_ONLY")) : -1;
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    KSVGeometry probe;
    probe.Set(c.stage[step], nullptr, false);
    probe.threading = ksv_threadingSingle;
    const float cell = MeanEdge(probe) * cellScale;

    // The renumbering's own cost: order, then the permuted copy (the copy
    // of the mesh itself timed apart and taken off).
    KSVGeometry re, reSrc, tmp;
    double tOrder = 0.0, tCopy = 0.0, tPlain = 0.0;
    std::vector<int> order;
    for (int rep = 0; rep < 3; ++rep) {
        probe._DynClear(KSVGeometry::resetAll);
        if (kind >= 3) probe._DynGetVertAdjVertArr();  // the step builds it anyway
        double t0 = Now();
        order = kind >= 3 ? BfsOrder(probe) : MortonOrder(probe, cell);
        double t1 = Now();
        Renumber(re, c.stage[step], order, kind == 2 || kind == 3);
        double t2 = Now();
        tmp.Clear();
        tmp.Set(c.stage[step], nullptr, false);
        double t3 = Now();
        tOrder += t1 - t0, tCopy += t2 - t1, tPlain += t3 - t2;
    }
    if (step == kTransfer) Renumber(reSrc, c.source, order, kind == 2 || kind == 3);
    re.threading = reSrc.threading = ksv_threadingSingle;
    double spreadOld[3], spreadNew[3];
    tmp.threading = ksv_threadingSingle;
    NeighbourSpread(tmp, spreadOld);
    KSVGeometry reProbe;
    reProbe.Set(re, nullptr, false);
    reProbe.threading = ksv_threadingSingle;
    NeighbourSpread(reProbe, spreadNew);
    std::printf("step %d kind %d cell %.4f: order %.1f ms, permuted copy %.1f ms (plain copy %.1f ms)\n", step, kind,
                cell, 1e3 * tOrder / 3, 1e3 * (tCopy - tPlain) / 3, 1e3 * tPlain / 3);
    std::printf("  neighbours within 16/256/4096: old %.3f %.3f %.3f new %.3f %.3f %.3f\n", spreadOld[0],
                spreadOld[1], spreadOld[2], spreadNew[0], spreadNew[1], spreadNew[2]);

    std::vector<double> ratios;
    KSVGeometry g, src;
    for (auto _ : state) {
        for (int pr = -1; pr < pairs; ++pr) {  // pair -1 warms up, not counted
            double t[2];
            for (int side = 0; side < 2; ++side) {
                const bool renumbered = (side == 1) != (pr % 2 == 1);  // balanced order
                if (only >= 0 && int(renumbered) != only) {
                    t[renumbered ? 1 : 0] = 1.0;
                    continue;
                }
                g.Clear();
                g.Set(renumbered ? re : c.stage[step], nullptr, false);
                src.Clear();
                src.Set(renumbered && step == kTransfer ? reSrc : c.source, nullptr, false);
                g.threading = src.threading = ksv_threadingSingle;
                const double t0 = Now();
                if (Stages::RunStep(step, g, src) != 0) state.SkipWithError("step failed");
                t[renumbered ? 1 : 0] = Now() - t0;
            }
            if (pr < 0) continue;
            ratios.push_back(t[1] / t[0]);
            std::printf("  pair %d: original %.1f ms renumbered %.1f ms ratio %.3f\n", pr, 1e3 * t[0], 1e3 * t[1],
                        t[1] / t[0]);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                            : 0.5 * (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]);
    std::printf("step %d kind %d median ratio %.3f\n", step, kind, median);
    std::fflush(stdout);
    omp_set_num_threads(maxThreads);
    state.counters["median"] = median;
}
BENCHMARK(BM_Locality)
    ->ArgNames({"step", "kind"})
    ->ArgsProduct({{kSmooth, kTransfer, kQuadrangulate, kPca}, {1, 2, 3, 4}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The smoother's breadth-first renumbering alone (road 0), and with the
// renaming of the corners and back (road 1), on the smoothing's mesh.
void BM_NeighbourOrder(benchmark::State& state)
{
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    KSVGeometry g;
    g.Set(c.stage[kSmooth], nullptr, false);
    g.threading = ksv_threadingSingle;
    const int* num = g._DynGetVertAdjVertNum();
    int* const* adj = g._DynGetVertAdjVertArr();
    ksvmesh::NeighbourOrder order(g.memory);
    const int64_t nodes = g.GetNumNodes();
    const unsigned n = unsigned(g.numVert);
    for (auto _ : state) {
        if (!order.Build(num, adj, g.numVert)) state.SkipWithError("order");
        if (state.range(0)) {
            for (int64_t k = 0; k < nodes; ++k)
                if (unsigned(g.polyVInd[k]) < n) g.polyVInd[k] = order.place[g.polyVInd[k]];
            for (int64_t k = 0; k < nodes; ++k)
                if (unsigned(g.polyVInd[k]) < n) g.polyVInd[k] = order.order[g.polyVInd[k]];
        }
    }
    state.counters["vertices"] = g.numVert;
}
BENCHMARK(BM_NeighbourOrder)->ArgNames({"road"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smoothing step on one thread in the mesh's order and in the
// smoother's own numbering, KSV_LOC_PAIRS alternating pairs in one process
// (balanced order); prints each pair and the median ratio (own / mesh's).
void BM_SmoothRoads(benchmark::State& state)
{
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const int pairs = std::getenv("KSV_LOC_PAIRS") ? std::atoi(std::getenv("KSV_LOC_PAIRS")) : 8;
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int kept = ksvsmooth::localOrderFrom;
    std::vector<double> ratios;
    KSVGeometry g, src;
    for (auto _ : state)
        for (int pr = -1; pr < pairs; ++pr) {
            double t[2];
            for (int side = 0; side < 2; ++side) {
                const bool own = (side == 1) != (pr % 2 != 0);
                ksvsmooth::localOrderFrom = own ? 0 : INT_MAX;
                g.Clear();
                g.Set(c.stage[kSmooth], nullptr, false);
                g.threading = ksv_threadingSingle;
                const double t0 = Now();
                if (Stages::RunStep(kSmooth, g, src) != 0) state.SkipWithError("step failed");
                t[own ? 1 : 0] = Now() - t0;
            }
            if (pr < 0) continue;
            ratios.push_back(t[1] / t[0]);
            std::printf("  pair %d: mesh's order %.1f ms own %.1f ms ratio %.3f\n", pr, 1e3 * t[0], 1e3 * t[1],
                        t[1] / t[0]);
        }
    ksvsmooth::localOrderFrom = kept;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.empty() ? 0.0
                          : ratios.size() % 2 ? ratios[ratios.size() / 2]
                                              : 0.5 * (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]);
    std::printf("smooth roads median ratio %.3f\n", median);
    std::fflush(stdout);
    omp_set_num_threads(maxThreads);
    state.counters["median"] = median;
}
BENCHMARK(BM_SmoothRoads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole one-thread build at the defaults with the smoother in the
// mesh's order and in its own numbering, KSV_LOC_PAIRS alternating pairs in
// one process (balanced order); prints each pair and the median ratio.
void BM_BuildRoads(benchmark::State& state)
{
    const int pairs = std::getenv("KSV_LOC_PAIRS") ? std::atoi(std::getenv("KSV_LOC_PAIRS")) : 8;
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(1);
    const int kept = ksvsmooth::localOrderFrom;
    std::vector<double> ratios;
    for (auto _ : state)
        for (int pr = -1; pr < pairs; ++pr) {
            double t[2];
            for (int side = 0; side < 2; ++side) {
                const bool own = (side == 1) != (pr % 2 != 0);
                ksvsmooth::localOrderFrom = own ? kept : INT_MAX;
                KSVGeometry out;
                const double t0 = Now();
                if (Build(out, 0, true) != 0) state.SkipWithError("build failed");
                t[own ? 1 : 0] = Now() - t0;
            }
            if (pr < 0) continue;
            ratios.push_back(t[1] / t[0]);
            std::printf("  pair %d: mesh's order %.3f s own %.3f s ratio %.4f\n", pr, t[0], t[1], t[1] / t[0]);
        }
    ksvsmooth::localOrderFrom = kept;
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.empty() ? 0.0
                          : ratios.size() % 2 ? ratios[ratios.size() / 2]
                                              : 0.5 * (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]);
    std::printf("build roads median ratio %.4f\n", median);
    std::fflush(stdout);
    omp_set_num_threads(maxThreads);
    state.counters["median"] = median;
}
BENCHMARK(BM_BuildRoads)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
