// Curves at scale: roads over a grid city of about 10,000 street curves with
// junctions at every crossing, and resampling a curve of a million points.
// The road call cuts its curves back, so a fresh copy of the city is made
// outside the timed part before every run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kSide = 71;            // crossings per side: 2 * 71 * 70 = 9,940 streets
constexpr float kBlock = 20.0f;      // distance between crossings
constexpr int kPointsPerStreet = 5;

// One street between two crossings: two lanes each way, sidewalks, ends that
// snap into the crossings and are cut back from them.
void Street(KSVCurve& c, KSVVector3f a, KSVVector3f b, bool walks)
{
    KSVVector3f p[kPointsPerStreet];
    for (int i = 0; i < kPointsPerStreet; ++i) {
        const float t = static_cast<float>(i) / (kPointsPerStreet - 1);
        p[i] = a + (b - a) * t;
    }
    c.Set(p, kPointsPerStreet, nullptr, 0);
    for (int i = 0; i < c.count; ++i) c.points[i].radius = 3.0f;
    KSVGeometry::m_struct_roadSettings s = KSVGeometry::GetRoadSettings(c);
    s.laneCount = 4;
    s.reverseLaneCount = 2;
    s.startTrimScale = s.endTrimScale = 1.0f;
    KSVGeometry::SetRoadSettings(c, s);
    if (walks)
        for (const char* name : {"swL", "swR"}) {
            c.AddUserData(name, 2);
            KSVColor4f* w = static_cast<KSVColor4f*>(c.GetUserData(name, 2));
            for (int i = 0; i < c.count; ++i) w[i] = {2.0f, 0.2f, 0.15f, 0.15f};
        }
    c.AddUserData("snpD", 14);
    c.AddUserData("snpT", 9);
    float* d = static_cast<float*>(c.GetUserData("snpD", 14));
    unsigned char* t = static_cast<unsigned char*>(c.GetUserData("snpT", 9));
    // Street ends stop 1 short of the crossing; snapping reaches the others.
    d[0] = d[c.count - 1] = 3.0f;
    t[0] = t[c.count - 1] = 2;
}

std::vector<KSVCurve> City(bool walks)
{
    std::vector<KSVCurve> streets;
    streets.reserve(2 * kSide * (kSide - 1));
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j + 1 < kSide; ++j) {
            const float u = i * kBlock, v0 = j * kBlock + 1.0f, v1 = (j + 1) * kBlock - 1.0f;
            streets.emplace_back();
            Street(streets.back(), {v0, 0, u}, {v1, 0, u}, walks);
            streets.emplace_back();
            Street(streets.back(), {u, 0, v0}, {u, 0, v1}, walks);
        }
    return streets;
}

void BM_RoadsGridCity(benchmark::State& state)
{
    const bool walks = state.range(0) != 0;
    const std::vector<KSVCurve> pristine = City(walks);
    std::vector<KSVCurve> work(pristine.size());
    KSVGeometry g;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < pristine.size(); ++i) work[i].Set(pristine[i]);
        state.ResumeTiming();
        const int r = g.CreateRoadsFromCurves(work.data(), static_cast<int>(work.size()), true, true, true, 8);
        if (r) state.SkipWithError("roads failed");
        benchmark::DoNotOptimize(g.vertPos);
    }
    state.counters["curves"] = static_cast<double>(pristine.size());
    state.counters["polygons"] = g.numPoly;
    state.counters["vertices"] = g.numVert;
}
BENCHMARK(BM_RoadsGridCity)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A winding curve of a million points with a float and a colour per point.
void BM_ResampleMillion(benchmark::State& state)
{
    constexpr int kPoints = 1000000;
    const bool withData = state.range(0) != 0;
    std::vector<KSVVector3f> p(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        const float a = 0.001f * i;
        p[i] = {a + std::sin(3.0f * a), std::cos(2.0f * a), 0.5f * std::sin(a)};
    }
    KSVCurve src;
    src.Set(p.data(), kPoints, nullptr, 0);
    if (withData) {
        src.AddUserData("f", 14);
        src.AddUserData("C", 2);
    }
    KSVCurve dst;
    for (auto _ : state) {
        const int r = dst.Set(src, 0.0f, 1.0f, kPoints);
        if (r) state.SkipWithError("resampling failed");
        benchmark::DoNotOptimize(dst.points);
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_ResampleMillion)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
