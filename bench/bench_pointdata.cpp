// Point-data files of 10M points (octree build included) and particle cache
// files of 1M particles through .bgeo, written and read, next to a plain read
// of the same bytes. Throughput is reported over the file's bytes.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVParticleSet.h"
#include "ksvlib/particles/KSVPointData.h"

namespace {

// The cloud's size must stay at least three times kParticles, since ParticleSet takes velocities
// from the second million points and colours from the third.
constexpr int kPoints = 10000000;
constexpr int kParticles = 1000000;
// Passed as the subdivision count to both the writer and the standalone octree build, so
// BM_PointDataOctreeOnly uses the same setting the writer does.
constexpr int kSubdivisions = 6;

std::string TempFile(const char* name)
{
    // Memory-backed when possible, so both sides read from RAM and the ratio is the format's own cost.
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/bench_pointdata_" + std::to_string(getpid()) + "_" + name;
}

// Only the first call registers the exit handler (the list is empty then), and only when
// KSV_BENCH_KEEP is unset; later calls just append. The vector is constructed before atexit is
// called, so it is still alive when the handler runs. A path pushed twice is removed once, and the
// second std::remove simply fails with its result ignored.
void RemoveAtExit(const std::string& path)
{
    static std::vector<std::string> paths;
    if (paths.empty() && !std::getenv("KSV_BENCH_KEEP"))
        std::atexit([] {
            for (const std::string& p : paths) std::remove(p.c_str());
        });
    paths.push_back(path);
}

// A cloud with structure: points on a few noisy shells, as a scan or a simulation gives.
const std::vector<KSVVector3f>& Cloud()
{
    // Built on the first call and kept for the process; seed 11 makes every run produce the same
    // points and hence the same file bytes.
    static std::vector<KSVVector3f> points;
    if (points.empty()) {
        points.resize(kPoints);
        std::mt19937 rng(11);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (KSVVector3f& p : points) {
            // A direction from three normal draws; dividing by its length below leaves it uniform
            // over the sphere.
            KSVVector3f d{n(rng), n(rng), n(rng)};
            // The shell radius is 1 + floor(u*4), one of 1, 2, 3 or 4, times a 1 % noise factor;
            // e.g. u = 0.6 gives floor(2.4) = 2, a radius near 3. Dividing by the length of d
            // turns d into a unit vector that the radius then scales.
            const float r = (1.0f + std::floor(u(rng) * 4.0f)) * (1.0f + 0.01f * n(rng)) / d.Length();
            p = d * r;
        }
    }
    return points;
}

const std::string& PointDataFile()
{
    static std::string path;
    // Written on first use only; a failure aborts, because every point-data read benchmark depends
    // on this file.
    if (path.empty()) {
        path = TempFile("cloud.pd");
        KSVMemory mem;
        const std::vector<KSVVector3f>& p = Cloud();
        if (KSVPointData::SaveDataAsPointData(path.c_str(), nullptr, nullptr, ksv_threadingMulti, kSubdivisions,
                                              nullptr, nullptr, p.data(), kPoints, nullptr, 0, ksv_dataTypeFloat, mem,
                                              false, false) != 0)
            std::abort();
        RemoveAtExit(path);
    }
    return path;
}

// 1M particles with positions, velocities, colours and ids.
KSVParticleSet* ParticleSet()
{
    // Created once and never released, so every Bgeo benchmark shares this set until exit.
    static KSVParticleSet* set = nullptr;
    if (!set) {
        set = KSVParticleSet::Create();
        KSVParticleSet::m_struct_Attribute pos, vel, cd, id;
        // AddAttribute reports success as true and fills the handle DataWrite uses; AddParticles
        // reports success as 0. Any failure aborts.
        if (!set->AddAttribute("position", KSVParticleSet::typeVector, 3, pos) ||
            !set->AddAttribute("v", KSVParticleSet::typeVector, 3, vel) ||
            !set->AddAttribute("Cd", KSVParticleSet::typeFloat, 3, cd) ||
            !set->AddAttribute("id", KSVParticleSet::typeInt, 1, id) || set->AddParticles(kParticles) != 0)
            std::abort();
        const std::vector<KSVVector3f>& p = Cloud();
        for (int j = 0; j < kParticles; ++j) {
            // Each attribute takes 12 bytes (three floats) from one KSVVector3f: positions from
            // cloud points 0 to 999,999, velocities from the next million and colours from the
            // million after.
            std::memcpy(set->DataWrite<float>(pos, j), &p[j], 12);
            std::memcpy(set->DataWrite<float>(vel, j), &p[kParticles + j], 12);
            std::memcpy(set->DataWrite<float>(cd, j), &p[2 * kParticles + j], 12);
            *set->DataWrite<int32_t>(id, j) = j;
        }
    }
    return set;
}

const std::string& BgeoFile()
{
    static std::string path;
    if (path.empty()) {
        path = TempFile("particles.bgeo");
        if (!KSVParticleSet::Write(path.c_str(), *ParticleSet(), false)) std::abort();
        RemoveAtExit(path);
    }
    return path;
}

void SetBytes(benchmark::State& state, const std::string& path)
{
    // Bytes = iterations times the current file length, so throughput is over the file's size; for
    // the write benchmarks the length is read after the loop, from the last file written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * KSVTools::FileLength(path.c_str()));
}

// ---- point data ----

void BM_PointDataWrite(benchmark::State& state)
{
    const std::vector<KSVVector3f>& p = Cloud();
    // A file of its own, so writing never overwrites the cloud file the read benchmarks open.
    const std::string path = TempFile("write.pd");
    RemoveAtExit(path);
    // Argument 1 selects multithreaded saving, 0 single-threaded.
    const ksv_enum_threading mode = state.range(0) ? ksv_threadingMulti : ksv_threadingSingle;
    for (auto _ : state) {
        // A fresh memory context per iteration, so each save starts with nothing held from the
        // last.
        KSVMemory mem;
        if (KSVPointData::SaveDataAsPointData(path.c_str(), nullptr, nullptr, mode, kSubdivisions, nullptr, nullptr,
                                              p.data(), kPoints, nullptr, 0, ksv_dataTypeFloat, mem, false, false))
            state.SkipWithError("save");
    }
    SetBytes(state, path);
}

// The octree the writer builds, alone: what the writer adds is the rest.
void BM_PointDataOctreeOnly(benchmark::State& state)
{
    const std::vector<KSVVector3f>& p = Cloud();
    const ksv_enum_threading mode = state.range(0) ? ksv_threadingMulti : ksv_threadingSingle;
    for (auto _ : state) {
        KSVOctree octree;
        // The same points, subdivision count, threading mode and position getter as the writer; a
        // nonzero result counts as failure.
        if (octree.Build(p.data(), kPoints, 12, nullptr, 0.0f, kSubdivisions, 0, 0, 0, 1, 0, 0.0f, mode,
                         KSVPointData::SaveDataAsPointData_GetElPos, nullptr, nullptr, 0, nullptr, nullptr, 1, 0))
            state.SkipWithError("build");
    }
}

// Opening, the octree records and every leaf: all points into one caller array.
void BM_PointDataRead(benchmark::State& state)
{
    const std::string& path = PointDataFile();
    for (auto _ : state) {
        KSVPointData pd;
        KSVMemory mem;
        int n = 0;
        KSVVector3f* points = nullptr;
        // GetData fills points with n points allocated through mem; the last argument is 0 here
        // and 1 in BM_PointDataCentres, and any count other than kPoints is an error.
        if (pd.OpenFile(path.c_str(), false, false) || pd.GetData(false, n, mem, &points, nullptr, nullptr, 0, false, 0) ||
            n != kPoints)
            state.SkipWithError("read");
        // DoNotOptimize keeps the result observable, and the array is freed each iteration so
        // memory does not pile up across runs.
        benchmark::DoNotOptimize(points);
        ksvmem::Free(mem, points);
    }
    SetBytes(state, path);
}

// The coarse view: records only, one centre per leaf.
void BM_PointDataCentres(benchmark::State& state)
{
    const std::string& path = PointDataFile();
    for (auto _ : state) {
        KSVPointData pd;
        KSVMemory mem;
        int n = 0;
        KSVVector3f* points = nullptr;
        if (pd.OpenFile(path.c_str(), false, false) || pd.GetData(false, n, mem, &points, nullptr, nullptr, 0, false, 1))
            state.SkipWithError("read");
        benchmark::DoNotOptimize(points);
        ksvmem::Free(mem, points);
        // Here n is the number of centres returned, reported as the leaves counter.
        state.counters["leaves"] = n;
    }
}

void PlainRead(benchmark::State& state, const std::string& path)
{
    // The buffer size is the file length at the start; kept is allocated once and used only when
    // range(0) is 1.
    const int64_t size = KSVTools::FileLength(path.c_str());
    std::unique_ptr<char[]> kept(new char[size]);
    for (auto _ : state) {
        // Range 0: a fresh buffer each time, as a reader allocates its arrays; 1: one reused buffer.
        std::unique_ptr<char[]> fresh(state.range(0) ? nullptr : new char[size]);
        char* buf = fresh ? fresh.get() : kept.get();
        FILE* f = std::fopen(path.c_str(), "rb");
        // A short read is an error; the file is still closed after it.
        if (!f || std::fread(buf, 1, size, f) != static_cast<size_t>(size)) state.SkipWithError("fread");
        if (f) std::fclose(f);
        benchmark::DoNotOptimize(buf);
    }
    SetBytes(state, path);
}

// The same bytes the point-data read benchmarks open, so their times can be set against a raw
// fread.
void BM_PointDataPlainRead(benchmark::State& state) { PlainRead(state, PointDataFile()); }

// ---- particle cache files ----

void BM_BgeoWrite(benchmark::State& state)
{
    KSVParticleSet* set = ParticleSet();
    // Its own path, so the Bgeo file the read benchmarks open is never overwritten.
    const std::string path = TempFile("write.bgeo");
    RemoveAtExit(path);
    for (auto _ : state)
        if (!KSVParticleSet::Write(path.c_str(), *set, false)) state.SkipWithError("write");
    SetBytes(state, path);
}

void BM_BgeoRead(benchmark::State& state)
{
    const std::string& path = BgeoFile();
    for (auto _ : state) {
        // Read returns a new set or null; each set is released before the next iteration.
        KSVParticleSet* set = KSVParticleSet::Read(path.c_str());
        if (!set || set->NumParticles() != kParticles) state.SkipWithError("read");
        if (set) set->Release();
    }
    SetBytes(state, path);
}

// What an application does: typed arrays of positions, velocities, colours and ids.
void BM_BgeoGetData(benchmark::State& state)
{
    const std::string& path = BgeoFile();
    // The reader takes mutable char pointers, hence the casts of the literal names.
    char* names[4] = {const_cast<char*>("position"), const_cast<char*>("v"), const_cast<char*>("Cd"),
                      const_cast<char*>("id")};
    // The colours, stored as three floats, are requested as Color4f.
    const ksv_enum_dataTypeFormats types[4] = {ksv_dataTypeVector3f, ksv_dataTypeVector3f, ksv_dataTypeColor4f,
                                               ksv_dataTypeInt32};
    for (auto _ : state) {
        KSVMemory mem;
        void* arrays[4] = {};
        // Each entry of outs points at a slot of arrays, which the call fills with an array
        // allocated from mem; n receives the particle count.
        void** outs[4] = {&arrays[0], &arrays[1], &arrays[2], &arrays[3]};
        int n = 0;
        if (KSVParticle::GetDataFromParticleCacheFile(path.c_str(), mem, 4, names, types, n, outs, nullptr) != 0)
            state.SkipWithError("get");
        // Every array is freed through the memory context that allocated it.
        for (void*& a : arrays) ksvmem::Free(mem, a);
    }
    SetBytes(state, path);
}

void BM_BgeoPlainRead(benchmark::State& state) { PlainRead(state, BgeoFile()); }

}  // namespace

// For the write and octree benchmarks the argument is threaded (0 single, 1 multi); for the plain
// reads it is reused (0 fresh buffer, 1 kept buffer). Real time is measured because threaded runs
// spread their work beyond the main thread.
BENCHMARK(BM_PointDataWrite)->Arg(0)->Arg(1)->ArgName("threaded")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointDataOctreeOnly)->Arg(0)->Arg(1)->ArgName("threaded")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointDataRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointDataCentres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointDataPlainRead)->Arg(0)->Arg(1)->ArgName("reused")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BgeoWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BgeoRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BgeoGetData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BgeoPlainRead)->Arg(0)->Arg(1)->ArgName("reused")->Unit(benchmark::kMillisecond)->UseRealTime();
