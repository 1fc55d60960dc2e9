// The polygonizer's finishing chain one operation at a time, on the mesh the
// chain meets at that step: a pool, a water column and droplets surfaced at
// the default settings with the chain switched off, then each step run on a
// fresh copy of its input (the derived data built afresh, as in the chain),
// on one thread and on the default team. Also the whole chain as the
// polygonizer runs it, for the share of each step in one build; and the
// tile seams welded and left unwelded (whose tile surfaces the hole closing
// caps) on cubes of two sizes, so that the growth shows.
#include <benchmark/benchmark.h>
#include <omp.h>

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
#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Lanes.h"
#include "ksvlib/meshops/KSVHoleCaps.h"
#include "ksvlib/meshops/KSVKeepArea.h"
#include "ksvlib/meshops/KSVMeshOpsRoads.h"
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

// The finishing chain switched off: the merged tile surfaces alone.
void ChainOff(KSVPolygonizer& p)
{
    p.fixEdges = 0;
    p.closeHoles = 0;
    p.smooth = 0;
    p.quadrangulate = 0;
    p.pcaNormals = 0;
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
    if (!chain) ChainOff(p);
    if (!weld) p.pzBorderMerge = 0;
    if (std::getenv("KSV_BENCH_LOG")) p.logFn = PrintLine;
    if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) return -1;
    return p.BuildGeometry(out);
}

// FNV-1a of the mesh's positions, corners and node normals: the label that
// shows a faster road left the result as it was. It starts from a basis of
// its own (the labels recorded so far were made with it).
std::string Digest(const KSVGeometry& g)
{
    uint64_t h = 1469598103934665603ull;
    auto add = [&h](const void* data, size_t bytes) { h = ksvbench::Fnv(h, data, bytes); };
    if (g.vertPos) add(g.vertPos, sizeof(KSVVector3f) * size_t(g.numVert));
    const int64_t nodes = g.GetNumNodes();
    if (g.polyVInd) add(g.polyVInd, sizeof(int) * size_t(nodes));
    if (g.nodeNrm) add(g.nodeNrm, sizeof(KSVVector3f) * size_t(nodes));
    char text[32];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
    return text;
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

// step, all threads (1) or one (0).
void BM_FinishStep(benchmark::State& state)
{
    const int step = int(state.range(0));
    const bool all = state.range(1) != 0;
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    KSVGeometry g, src;
    for (auto _ : state) {
        state.PauseTiming();
        g.Clear();
        g.Set(c.stage[step], nullptr, false);
        src.Clear();
        src.Set(c.source, nullptr, false);  // the transfer's source, its derived data built afresh
        g.threading = src.threading = all ? ksv_threadingMulti : ksv_threadingSingle;
        state.ResumeTiming();
        if (Stages::RunStep(step, g, src) != 0) state.SkipWithError("step failed");
    }
    omp_set_num_threads(maxThreads);
    state.SetLabel(std::string(kNames[step]) + " " + Digest(g));
    state.counters["vertices"] = c.stage[step].numVert;
    state.counters["threads"] = all ? maxThreads : 1;
}
BENCHMARK(BM_FinishStep)
    ->ArgNames({"step", "all"})
    ->ArgsProduct({{kWeld, kClean, kFixEdges, kCloseHoles, kTriangulate, kSmooth, kTransfer, kQuadrangulate, kPca}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A closest-element answer (its element and squared distance) folded into
// the transfer benchmarks' digest of answers.
uint64_t FoldAnswer(uint64_t h, int element, float d2)
{
    uint32_t bits;
    std::memcpy(&bits, &d2, sizeof bits);
    h = (h ^ uint32_t(element)) * 1099511628211ull;
    return (h ^ bits) * 1099511628211ull;
}

void LabelAnswers(benchmark::State& state, uint64_t h)
{
    char label[32];
    std::snprintf(label, sizeof label, "answers %016llx", static_cast<unsigned long long>(h));
    state.SetLabel(label);
}

// The transfer's search copy alone: made from the source's positions (the
// cube a little larger than their box), on one thread (0) or the team (1).
// The label carries a digest of the answers to a query at each vertex of the
// smoothed mesh, hinted with its own number, as the transfer asks them.
void BM_TransferSearchCopy(benchmark::State& state)
{
    const bool all = state.range(0) != 0;
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const KSVGeometry& src = c.source;
    KSVVector3f lo = src.vertPos[0], hi = src.vertPos[0];
    for (int i = 1; i < src.numVert; ++i) {
        const KSVVector3f& p = src.vertPos[i];
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const float pad = 1e-3f * std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z, 1.0f});
    lo = {lo.x - pad, lo.y - pad, lo.z - pad};
    hi = {hi.x + pad, hi.y + pad, hi.z + pad};
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    KSVMemory rec;
    KSVOctreeNearest copy;
    for (auto _ : state) {
        copy.Clear();
        if (!copy.Build(src.vertPos, src.numVert, lo, hi, rec, all ? ksv_threadingMulti : ksv_threadingSingle))
            state.SkipWithError("copy not made");
    }
    omp_set_num_threads(maxThreads);
    const KSVGeometry& target = c.stage[kQuadrangulate];
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < target.numVert; ++i) {
        float d2 = 0.0f;
        const int e = copy.FindClosestElementWith(target.vertPos[i], d2, [](int) {}, i < src.numVert ? i : -1);
        h = FoldAnswer(h, e, d2);
    }
    LabelAnswers(state, h);
    state.counters["elements"] = src.numVert;
}
BENCHMARK(BM_TransferSearchCopy)->ArgNames({"all"})->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transfer's grid of the source's vertices: made (on one thread or the
// team) and asked at each vertex of the smoothed mesh, hinted with its own
// number, as the transfer asks it. The label carries a digest of the
// answers (ties and queries left to the search copy included).
void BM_TransferGrid(benchmark::State& state)
{
    const bool all = state.range(0) != 0;
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const KSVGeometry& src = c.source;
    const KSVGeometry& target = c.stage[kQuadrangulate];
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    KSVMemory rec;
    KSVNearestGrid grid;
    uint64_t h = 1469598103934665603ull;
    for (auto _ : state) {
        grid.Clear();
        if (!grid.Build(src.vertPos, src.numVert, rec, all ? ksv_threadingMulti : ksv_threadingSingle))
            state.SkipWithError("grid not made");
        h = 1469598103934665603ull;
        for (int i = 0; i < target.numVert; ++i) {
            float d2 = 0.0f;
            const int e = grid.FindClosestElement(target.vertPos[i], i < src.numVert ? i : -1, d2);
            h = FoldAnswer(h, e, d2);
        }
    }
    omp_set_num_threads(maxThreads);
    LabelAnswers(state, h);
    state.counters["elements"] = src.numVert;
}
BENCHMARK(BM_TransferGrid)->ArgNames({"all"})->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The normals' neighbourhood walk alone over every centre of the step's
// mesh (radius 1, 512 neighbours at most, as the chain asks): each centre
// in turn (road 0), or 4 (road 1) or 8 (road 2) centres side by side. The
// roads' records are compared once before timing.
struct PcaWalkMesh
{
    KSVGeometry g;
    std::vector<KSVGeometry::pcaNrm_record> records;
    std::vector<const int*> stackNext, stackEnd;
    std::vector<int> stamps;
    KSVGeometry::pcaNrm_neighbors s{};
    bool ok = false;
    PcaWalkMesh()
    {
        Stages& c = Chain();
        if (!c.ok) return;
        g.Set(c.stage[kPca], nullptr, false);
        if (!g._DynGetVertAdjVertArr() || !g._DynGetVertAdjVertNum()) return;
        const int cap = std::min(512, g.numVert);
        records.resize(cap);
        stackNext.resize(cap);
        stackEnd.resize(cap);
        s.records = records.data();
        s.capacity = cap;
        s.radiusSq = 1.0f;
        s.stackNext = stackNext.data();
        s.stackEnd = stackEnd.data();
        ok = true;
    }
    // A fresh stamp array: each centre may be stamped once per array.
    void Restamp() { stamps.assign(g.numVert, 0); }
};

PcaWalkMesh& PcaWalk()
{
    static PcaWalkMesh m;
    return m;
}

template <int K>
bool LanesMatch(PcaWalkMesh& m, ksvpca::LaneWalk<K>& lanes, KSVGeometry::pcaNrm_record* buffers, int numBuffers)
{
    m.Restamp();
    bool same = true;
    int expect = 0;
    lanes.Run(m.g.vertPos, 0, m.g.numVert, buffers, numBuffers,
              [&](int v, const KSVGeometry::pcaNrm_record* r, int count) {
                  if (!same) return;
                  ksvpca::GatherStamped(m.g, m.s, m.stamps.data(), v);
                  same = v == expect++ && count == m.s.numRecords;
                  for (int i = 0; same && i < count; ++i)
                      same = r[i].vertex == m.records[i].vertex &&
                             std::memcmp(r[i].offset, m.records[i].offset, sizeof(r[i].offset)) == 0 &&
                             std::memcmp(&r[i].distance, &m.records[i].distance, sizeof(float)) == 0;
              });
    return same && expect == m.g.numVert;
}

template <int K>
void PcaLanes(benchmark::State& state, PcaWalkMesh& m)
{
    ksvpca::WalkGraph graph(m.g.memory);
    if (!graph.Build(m.g)) {
        state.SkipWithError("graph");
        return;
    }
    ksvpca::LaneWalk<K> lanes(m.g.memory, graph, m.s.capacity, m.s.radiusSq);
    const int numBuffers = 2 * K;
    std::vector<KSVGeometry::pcaNrm_record> buffers(size_t(numBuffers) * lanes.Slots());
    if (!lanes.Allocated() || !LanesMatch(m, lanes, buffers.data(), numBuffers)) {
        state.SkipWithError("lane records differ");
        return;
    }
    lanes.steps = 0;
    int64_t total = 0;
    for (auto _ : state)
        lanes.Run(m.g.vertPos, 0, m.g.numVert, buffers.data(), numBuffers,
                  [&](int, const KSVGeometry::pcaNrm_record*, int count) { total += count; });
    state.counters["records"] = double(total) / double(state.iterations()) / m.g.numVert;
    state.counters["steps"] = double(lanes.steps) / double(state.iterations()) / m.g.numVert;
}

void BM_PcaWalk(benchmark::State& state)
{
    PcaWalkMesh& m = PcaWalk();
    if (!m.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    switch (state.range(0)) {
    case 0: {
        int64_t total = 0;
        for (auto _ : state) {
            state.PauseTiming();
            m.Restamp();
            state.ResumeTiming();
            for (int v = 0; v < m.g.numVert; ++v) {
                ksvpca::GatherStamped(m.g, m.s, m.stamps.data(), v);
                total += m.s.numRecords;
            }
        }
        state.counters["records"] = double(total) / double(state.iterations()) / m.g.numVert;
        break;
    }
    case 1: PcaLanes<4>(state, m); break;
    default: PcaLanes<8>(state, m); break;
    }
}
BENCHMARK(BM_PcaWalk)->ArgNames({"road"})->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lane walk's copy of the normals' mesh alone, on one thread.
void BM_PcaWalkGraph(benchmark::State& state)
{
    PcaWalkMesh& m = PcaWalk();
    if (!m.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    int64_t listed = 0;
    for (auto _ : state) {
        ksvpca::WalkGraph graph(m.g.memory);
        if (!graph.Build(m.g)) state.SkipWithError("graph");
        // The idle entry follows the list starts, the lists and the shared
        // entry of vertices without neighbours.
        listed += graph.idle - (int64_t{graph.numVert} + 2);
    }
    // List entries a vertex.
    state.counters["entries"] = double(listed) / double(state.iterations()) / m.g.numVert;
}
BENCHMARK(BM_PcaWalkGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh vertex adjacency of the smoothing's mesh (triangles, 0) and of the
// normals' mesh (quads and triangles, 1), on one thread (all 0) or the team.
void BM_VertAdjVert(benchmark::State& state)
{
    Stages& c = Chain();
    if (!c.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    KSVGeometry g;
    g.Set(c.stage[state.range(0) ? kPca : kSmooth], nullptr, true);
    g.threading = state.range(1) ? ksv_threadingMulti : ksv_threadingSingle;
    int64_t sum = 0;
    for (auto _ : state) {
        g._DynClear(KSVGeometry::resetVertAdjVert);
        const int* num = g._DynGetVertAdjVertNum();
        if (!num) state.SkipWithError("adjacency");
        sum += num ? num[0] : 0;
    }
    benchmark::DoNotOptimize(sum);
    uint64_t h = 1469598103934665603ull;
    for (int v = 0; v < g.numVert; ++v)
        for (int j = 0; j < g.dynVertAdjVertNum[v]; ++j) h = (h ^ uint64_t(g.dynVertAdjVertArr[v][j])) * 1099511628211ull;
    char label[32];
    std::snprintf(label, sizeof(label), "%016llx", static_cast<unsigned long long>(h));
    state.SetLabel(label);
}
BENCHMARK(BM_VertAdjVert)->ArgNames({"quads", "all"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole build at the defaults, with the chain (1) or without (0), on
// all threads (1) or one (0), the output mesh in mode 0 (outMode 0) or in the
// build's mode (1).
void BM_FinishBuild(benchmark::State& state)
{
    const bool chain = state.range(0) != 0;
    const bool all = state.range(1) != 0;
    const int outMode = state.range(2) != 0 ? (all ? 1 : 0) : 0;
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    KSVGeometry out;
    for (auto _ : state) {
        out.Clear();
        if (Build(out, all ? 1 : 0, chain, true, outMode) != 0) state.SkipWithError("build failed");
    }
    omp_set_num_threads(maxThreads);
    state.counters["particles/s"] =
        benchmark::Counter(double(Particles().size()) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["vertices"] = out.numVert;
    state.SetLabel(Digest(out));
}
BENCHMARK(BM_FinishBuild)
    ->ArgNames({"chain", "all", "outMode"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A cube of `count` particles at random, at the density of 800 in a cube of
// side 6; radius and falloff 0.3, resolution 3, iso value 0.6: a foam of
// blobs and tunnels that every tile face cuts.
struct SeamCube
{
    std::vector<KSVVector3f> pos;
    polytest::OneValue values;

    explicit SeamCube(int count)
    {
        pos = polytest::RandomCube(count, 74);
        values.rad = 0.3f;
        values.fof = 0.3f;
    }

    // The defaults, the seams welded or not (pzBorderMerge 11 or 5), the
    // chain on or off; the code.
    int Build(KSVGeometry& out, bool weld, bool chain) const
    {
        KSVPolygonizer p;
        values.Attach(p, pos.data(), int(pos.size()));
        p.pzResolution = 3.0f;
        p.pzIsoValue = 0.6f;
        p.pzBorderMerge = weld ? 11 : 5;
        p.threading = 1;
        out.threading = ksv_threadingMulti;
        if (!chain) ChainOff(p);
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) return -1;
        return p.BuildGeometry(out);
    }
};

constexpr int kSeamCubes[2] = {50000, 200000};

const SeamCube& Cube(int size)
{
    static const SeamCube cubes[2] = {SeamCube(kSeamCubes[0]), SeamCube(kSeamCubes[1])};
    return cubes[size];
}

// The merged mesh of a cube, seams welded (weld 1) or not, built once.
const KSVGeometry& Merged(int size, bool weld)
{
    static KSVGeometry merged[2][2];
    static bool built[2][2] = {};
    KSVGeometry& g = merged[size][weld];
    if (!built[size][weld]) {
        built[size][weld] = true;
        if (Cube(size).Build(g, weld, false) != 0) g.Clear();
        g.threading = ksv_threadingMulti;
    }
    return g;
}

// The repairs and the triangulation as the chain runs them on a cube's
// merged mesh (the edge repair handing its border to the hole closing, the
// caps cut without doubling an edge), on the team: seams welded (weld 1,
// nothing to close) or not (a cap on every tile face the surface crosses).
void BM_SeamCaps(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool weld = state.range(1) != 0;
    const KSVGeometry& merged = Merged(size, weld);
    if (merged.numPoly == 0) {
        state.SkipWithError("scene build failed");
        return;
    }
    KSVGeometry g;
    int caps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        g.Clear();
        g.Set(merged, nullptr, false);
        g.threading = ksv_threadingMulti;
        state.ResumeTiming();
        ksvops::BorderEdges border;
        int code = g.Modify_Clean(true, true, false);
        if (!code) code = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(g, true, true, &border);
        const int firstCap = g.numPoly;
        if (!code) code = ksvops::CloseHolesAlongBorder(g, 100.0f, 255, border);
        caps = g.numPoly - firstCap;
        if (!code) code = ksvops::TriangulateMendingCaps(g, firstCap);
        if (code) state.SkipWithError("step failed");
    }
    state.SetLabel(Digest(g));
    state.counters["particles"] = kSeamCubes[size];
    state.counters["caps"] = caps;
}
BENCHMARK(BM_SeamCaps)
    ->ArgNames({"cube", "weld"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A cube's merged mesh repaired, capped and triangulated as the chain does
// (the transfer's source), and its copy smoothed keeping every piece (the
// transfer's target, as at the island modes), built once.
struct IslandPair
{
    KSVGeometry source, target;
    bool ok = false;
    IslandPair(int size, bool weld)
    {
        const KSVGeometry& merged = Merged(size, weld);
        if (merged.numPoly == 0) return;
        source.Set(merged, nullptr, false);
        source.threading = ksv_threadingMulti;
        ksvops::BorderEdges border;
        int code = source.Modify_Clean(true, true, false);
        if (!code) code = ksvops::CheckAndFixNonManifoldEdgesKeepBorder(source, true, true, &border);
        const int firstCap = source.numPoly;
        if (!code) code = ksvops::CloseHolesAlongBorder(source, 100.0f, 255, border);
        if (!code) code = ksvops::TriangulateMendingCaps(source, firstCap);
        target.Set(source, nullptr, true);
        target.threading = ksv_threadingMulti;
        if (!code) code = ksvops::SmoothKeepingArea(target, 20.0, 0.333f, 1.0f, 1.0f, 5.0f, 0.0f, -5.0f, 10, false);
        ok = code == 0 && target.numVert == source.numVert;
    }
};

const IslandPair& Islands(int size, bool weld)
{
    static IslandPair* pairs[2][2] = {};
    if (!pairs[size][weld]) pairs[size][weld] = new IslandPair(size, weld);
    return *pairs[size][weld];
}

// The transfer island to island (mode 3) of the node normals onto a cube's
// smoothed mesh, seams welded (a few large islands) or not (an island per
// piece of every tile), on one thread (all 0) or the team: the source's
// islands searched without their octrees, its derived data made afresh.
void BM_TransferIslands(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool weld = state.range(1) != 0;
    const bool all = state.range(2) != 0;
    const IslandPair& pair = Islands(size, weld);
    if (!pair.ok) {
        state.SkipWithError("scene build failed");
        return;
    }
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    KSVGeometry g, src;
    bool none[4] = {false, false, false, false};
    for (auto _ : state) {
        state.PauseTiming();
        g.Clear();
        g.Set(pair.target, nullptr, false);
        src.Clear();
        src.Set(pair.source, nullptr, false);
        g.threading = src.threading = all ? ksv_threadingMulti : ksv_threadingSingle;
        state.ResumeTiming();
        if (g.TransferData(src, KSVGeometry::viTransferIslandsAndVerts, false, true, false, false, none, none,
                           none, false) != 0)
            state.SkipWithError("transfer failed");
    }
    omp_set_num_threads(maxThreads);
    state.SetLabel(Digest(g));
    state.counters["vertices"] = pair.source.numVert;
    state.counters["islands"] = src._DynGetNumVertI();
}
BENCHMARK(BM_TransferIslands)
    ->ArgNames({"cube", "weld", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole build of a cube at the defaults on the team, seams welded
// (weld 1) or not: the unwelded build's time over the welded one's.
void BM_SeamCubeBuild(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool weld = state.range(1) != 0;
    KSVGeometry out;
    for (auto _ : state) {
        out.Clear();
        if (Cube(size).Build(out, weld, true) != 0) state.SkipWithError("build failed");
    }
    state.SetLabel(Digest(out));
    state.counters["particles"] = kSeamCubes[size];
    state.counters["vertices"] = out.numVert;
}
BENCHMARK(BM_SeamCubeBuild)
    ->ArgNames({"cube", "weld"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
