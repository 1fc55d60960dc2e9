// Iso-surfaces and ray marching on 256^3 float fields, on the calling thread.
//  - BM_Polygonize/field/mode: field 0 a sphere of radius 100 (distance
//    field), 1 a wavy field with surface all through the grid; mode 0
//    marching cubes, 1 marching cubes with normals, 2 tetrahedra, 3 marching
//    cubes with a count grid. Counter tris/s.
//  - BM_PolygonizeTile/mode: a tile-sized grid as the particle polygonizer
//    surfaces it, mode 0 without normals, 1 with normals from a second grid,
//    2 also welded in the soup's arrays, 3 welded from copies of them.
//  - BM_VdbVolumeToMesh/field: the peer on the same field, every voxel active,
//    one thread, adaptivity 0; tris/s counts each quad as two triangles.
//    Built only when OpenVDB is found (scripts/setup_bench.sh).
//  - BM_RayMarch/lights: 64 x 64 orthographic rays through a ball of density,
//    1 step per cell, trilinear; lights 0 none, 1 a distant light, 2 the same
//    light with self-shadow (16 x 16 rays). Counter rays/s.
#include <benchmark/benchmark.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <vector>

#include "ksvlib/grid/raster/KSVLight.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"

#if KSV_BENCH_OPENVDB
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>
#endif

namespace {

constexpr int kRes = 256;

float FieldValue(int field, float x, float y, float z)
{
    if (field == 0) {
        const float dx = x - 128.0f, dy = y - 128.0f, dz = z - 128.0f;
        return std::sqrt(dx * dx + dy * dy + dz * dz) - 100.0f;
    }
    return std::sin(0.11f * x) * std::cos(0.13f * y) + std::sin(0.12f * y) * std::cos(0.1f * z) +
           std::sin(0.09f * z) * std::cos(0.14f * x);
}

const KSVGrid& Field(int field)
{
    static KSVGrid grids[2];
    KSVGrid& g = grids[field];
    if (!g.cells) {
        g.Set(KSVVector3i{kRes, kRes, kRes}, KSVGrid::bitDepth32, nullptr, false, false);
        float* c = static_cast<float*>(g.cells);
        for (int k = 0; k < kRes; ++k)
            for (int j = 0; j < kRes; ++j)
                for (int i = 0; i < kRes; ++i)
                    c[i + kRes * (j + int64_t(kRes) * k)] = FieldValue(field, i + 0.5f, j + 0.5f, k + 0.5f);
    }
    return g;
}

void BM_Polygonize(benchmark::State& state)
{
    const KSVGrid& g = Field(static_cast<int>(state.range(0)));
    const int mode = static_cast<int>(state.range(1));
    KSVGrid counts;
    int64_t triangles = 0;
    for (auto _ : state) {
        KSVMemory mem;
        KSVVector3f *v = nullptr, *n = nullptr;
        int count = 0;
        g.Polygonize(nullptr, nullptr, 0.0f, 0.5f, nullptr, &v, mode == 1 ? &n : nullptr, &count,
                     mode == 3 ? &counts : nullptr, mem, mode == 2);
        benchmark::DoNotOptimize(v);
        triangles += count;
        ksvmem::Free(mem, v);
        ksvmem::Free(mem, n);
    }
    state.counters["tris"] = double(triangles) / double(state.iterations());
    state.counters["tris/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}

// A tile of the particle polygonizer: 56^3 cells with a wavy water surface
// across it (about one triangle per 23 cells), its normals (mode 1) from a
// second grid as the tiles take them from a smoothed copy. Counter tris/s.
void BM_PolygonizeTile(benchmark::State& state)
{
    constexpr int kTile = 56;
    static KSVGrid field, smooth;
    if (!field.cells) {
        field.Set(KSVVector3i{kTile, kTile, kTile}, KSVGrid::bitDepth32, nullptr, false, false);
        smooth.Set(KSVVector3i{kTile, kTile, kTile}, KSVGrid::bitDepth32, nullptr, false, false);
        float* c = static_cast<float*>(field.cells);
        float* d = static_cast<float*>(smooth.cells);
        for (int k = 0; k < kTile; ++k)
            for (int j = 0; j < kTile; ++j)
                for (int i = 0; i < kTile; ++i) {
                    const float h = 28.0f + 3.0f * std::sin(0.2f * i) * std::cos(0.15f * j);
                    const int64_t at = i + kTile * (j + int64_t(kTile) * k);
                    c[at] = k + 0.5f - h;
                    d[at] = 0.9f * c[at];
                }
    }
    // Mode 2: with normals, and welded into the tile's mesh as the polygonizer
    // builds it (in the soup's own arrays); mode 3 the same from copies of them.
    const bool normals = state.range(0) >= 1, weld = state.range(0) >= 2, copies = state.range(0) == 3;
    const KSVVector3i first{4, 4, 4}, last{kTile - 5, kTile - 5, kTile - 5};
    KSVGrid counts;
    int64_t triangles = 0;
    for (auto _ : state) {
        KSVMemory mem;
        KSVVector3f *v = nullptr, *n = nullptr;
        int count = 0;
        field.Polygonize(&first, &last, 0.0f, 0.5f, normals ? &smooth : nullptr, &v, normals ? &n : nullptr, &count,
                         &counts, mem, false);
        benchmark::DoNotOptimize(v);
        if (weld) {
            KSVGeometry mesh;
            const float d = 0.005f * field.cellSize;
            if ((copies ? mesh.Set(v, n, count, &counts, d) : mesh.SetInPlace(v, n, count, &counts, d)) != 0)
                state.SkipWithError("Set");
            benchmark::DoNotOptimize(mesh.numVert);
        }
        triangles += count;
        ksvmem::Free(mem, v);
        ksvmem::Free(mem, n);
    }
    state.counters["tris"] = double(triangles) / double(state.iterations());
    state.counters["tris/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}

#if KSV_BENCH_OPENVDB
openvdb::FloatGrid::Ptr VdbField(int field)
{
    static openvdb::FloatGrid::Ptr grids[2];
    if (!grids[field]) {
        openvdb::initialize();
        const KSVGrid& g = Field(field);
        openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(
            openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(kRes - 1)), static_cast<float*>(g.cells));
        // A background no cell holds keeps every voxel active: the same field.
        grids[field] = openvdb::FloatGrid::create(1e30f);
        openvdb::tools::copyFromDense(dense, *grids[field], 0.0f);
    }
    return grids[field];
}

void BM_VdbVolumeToMesh(benchmark::State& state)
{
    openvdb::FloatGrid::Ptr grid = VdbField(static_cast<int>(state.range(0)));
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    int64_t triangles = 0;
    for (auto _ : state) {
        std::vector<openvdb::Vec3s> points;
        std::vector<openvdb::Vec3I> tris;
        std::vector<openvdb::Vec4I> quads;
        openvdb::tools::volumeToMesh(*grid, points, tris, quads, 0.0, 0.0);
        benchmark::DoNotOptimize(points.data());
        triangles += int64_t(tris.size()) + 2 * int64_t(quads.size());
    }
    state.counters["tris"] = double(triangles) / double(state.iterations());
    state.counters["tris/s"] = benchmark::Counter(double(triangles), benchmark::Counter::kIsRate);
}
#endif

const KSVGrid& Ball()
{
    static KSVGrid g;
    if (!g.cells) {
        g.Set(KSVVector3i{kRes, kRes, kRes}, KSVGrid::bitDepth32, nullptr, false, false);
        float* c = static_cast<float*>(g.cells);
        for (int k = 0; k < kRes; ++k)
            for (int j = 0; j < kRes; ++j)
                for (int i = 0; i < kRes; ++i) {
                    const float d = FieldValue(0, i + 0.5f, j + 0.5f, k + 0.5f);
                    c[i + kRes * (j + int64_t(kRes) * k)] = d < 0.0f ? 0.02f : (d < 10.0f ? 0.02f - 0.002f * d : 0.0f);
                }
    }
    return g;
}

void BM_RayMarch(benchmark::State& state)
{
    const KSVGrid& g = Ball();
    const int lights = static_cast<int>(state.range(0));
    auto P = std::make_unique<KSVGrid::__RayMarchParams>();
    P->settings.stepsPerCell = 1.0f;
    P->settings.densityInterpolation = KSVInterpolation::INTERPOLATION_LINEAR;
    P->settings.farClip = P->settings.maxDistance = 1e9f;
    P->settings.density.multiplier = 1.0f;
    P->settings.density.opacityLimit = 0.999f;
    P->color1.color[0] = P->color1.color[1] = P->color1.color[2] = 1.0f;
    P->color1.channel.multiplier = 1.0f;
    P->color1.unlitWeight = 0.2f;
    P->color1.litWeight = 1.0f;
    P->shadowSettings = P->settings;
    KSVLight sun{};
    sun.type = KSVLight::typeDistant;
    sun.directionToLight = {0.6f, 0.8f, 0.0f};
    sun.intensity = 1.0f;
    sun.color[0] = sun.color[1] = sun.color[2] = 1.0f;
    sun.shadowStrength = 1.0f;
    if (lights) {
        P->lights = &sun;
        P->lightCount = 1;
        P->selfShadowStrength = lights == 2 ? 1.0f : 0.0f;
    }
    const int side = lights == 2 ? 16 : 64;
    int64_t rays = 0;
    float sum = 0.0f;
    for (auto _ : state) {
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                KSVRay r;
                r.origin = {(x + 0.5f) * kRes / side, (y + 0.5f) * kRes / side, kRes + 10.0f};
                r.SetDirection({0.0f, 0.0f, -1.0f});
                sum += g.RayMarch(r, *P, false, FLT_MAX).a;
            }
        rays += int64_t(side) * side;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["rays/s"] = benchmark::Counter(double(rays), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Polygonize)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolygonizeTile)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);
#if KSV_BENCH_OPENVDB
BENCHMARK(BM_VdbVolumeToMesh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_RayMarch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
