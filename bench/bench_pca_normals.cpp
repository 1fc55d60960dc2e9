// The normals by principal components on the mesh the polygonizer's
// finishing chain hands them: a cube of particles at random (radius 0.3,
// falloff 0.15, resolution 3, the default settings with the normals off),
// surfaced once. Then the normals alone, at the chain's defaults (512
// neighbours, the distance the chain works out) and at the largest
// neighbourhood the check lets through (16384 neighbours as the minimum and
// the maximum, a distance of 1e30: every vertex a walk reaches is inside),
// for 1 and 16 passes, on one thread and on the team; and the whole build
// with that record. The label is a hash of the normals, vertex and node:
// the same on every road.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "tests/particles/polygonizer_inputs.h"

namespace {

constexpr int kSizes[2] = {25000, 100000};

// `count` particles at random in a cube, 800 to a cube of side 6.
struct PcaCube
{
    std::vector<KSVVector3f> pos;
    polytest::OneValue values;

    explicit PcaCube(int count)
    {
        pos = polytest::RandomCube(count, 78);
        values.rad = 0.3f;
        values.fof = 0.15f;
    }

    // The defaults at resolution 3; the normals' passes, and their
    // neighbour counts and distance where `record` is set.
    int Build(KSVGeometry& out, int passes, bool record) const
    {
        KSVPolygonizer p;
        values.Attach(p, pos.data(), int(pos.size()));
        p.pzResolution = 3.0f;
        p.threading = 1;
        out.threading = ksv_threadingMulti;
        p.pcaNormals = passes;
        if (record) {
            p.pcaNormalsMinNeighbors = 16384;
            p.pcaNormalsDistance = 1e30f;
        }
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) return -1;
        return p.BuildGeometry(out);
    }
};

const PcaCube& Cube(int size)
{
    static const PcaCube cubes[2] = {PcaCube(kSizes[0]), PcaCube(kSizes[1])};
    return cubes[size];
}

// The mesh the normals meet, built once per size.
const KSVGeometry* Input(int size)
{
    static KSVGeometry meshes[2];
    static int state[2] = {};
    if (state[size] == 0) state[size] = Cube(size).Build(meshes[size], 0, false) == 0 ? 1 : -1;
    return state[size] > 0 ? &meshes[size] : nullptr;
}

std::string NormalsDigest(KSVGeometry& g)
{
    uint64_t h = ksvbench::kFnvBasis;
    if (const KSVVector3f* v = g._DynGetVertNrm()) h = ksvbench::Fnv(h, v, sizeof(KSVVector3f) * size_t(g.numVert));
    if (g.nodeNrm) h = ksvbench::Fnv(h, g.nodeNrm, sizeof(KSVVector3f) * size_t(g.GetNumNodes()));
    char text[32];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// size (0: 25,000 particles, 1: 100,000), record (0: the chain's defaults,
// 1: 16384 neighbours at distance 1e30), passes, all threads (1) or one.
void BM_PcaNormals(benchmark::State& state)
{
    const int size = int(state.range(0));
    const bool record = state.range(1) != 0;
    const int passes = int(state.range(2));
    const bool all = state.range(3) != 0;
    const KSVGeometry* in = Input(size);
    if (!in) {
        state.SkipWithError("scene build failed");
        return;
    }
    const int maxThreads = omp_get_max_threads();
    omp_set_num_threads(all ? maxThreads : 1);
    // The chain's own distance for this cube: twice the particles' reach.
    const double distance = record ? 1e30 : 0.9;
    const int minimum = record ? 16384 : 4, maximum = record ? 16384 : 512;
    KSVGeometry g;
    for (auto _ : state) {
        state.PauseTiming();
        g.Clear();
        g.Set(*in, nullptr, false);
        g.threading = all ? ksv_threadingMulti : ksv_threadingSingle;
        g._DynGetVertAdjVertArr();
        g._DynGetVertNrm();
        state.ResumeTiming();
        char text[512] = {};
        if (g.Modify_CreateNormalsViaPCA(passes, 1.0f, distance, 0.3f, minimum, maximum, 0.15f, 0.1f, 5, false, text))
            state.SkipWithError("normals failed");
    }
    omp_set_num_threads(maxThreads);
    state.SetLabel(NormalsDigest(g));
    state.counters["vertices"] = in->numVert;
    state.counters["threads"] = all ? maxThreads : 1;
}
BENCHMARK(BM_PcaNormals)
    ->ArgNames({"size", "record", "passes", "all"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The whole build of 100,000 particles with the record (passes 1 or 16) on
// the team, as a user meets it.
void BM_PcaRecordBuild(benchmark::State& state)
{
    const int passes = int(state.range(0));
    KSVGeometry g;
    for (auto _ : state) {
        g.Clear();
        if (Cube(1).Build(g, passes, true) != 0) state.SkipWithError("build failed");
    }
    state.SetLabel(NormalsDigest(g));
    state.counters["vertices"] = g.numVert;
}
BENCHMARK(BM_PcaRecordBuild)->ArgName("passes")->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
