#pragma once
// The frame-load benchmarks of the binary readers, measured against reading
// the same bytes. Each iteration times, one after the other:
//   - a read of the whole file into fresh memory (pages straight from the
//     system, as a first read in a process gets them),
//   - a read of it into a buffer kept between iterations,
//   - the load through Set, either as a first load (nothing of earlier loads
//     kept: freed blocks released, the heap trimmed), as the next frame of a
//     sequence (the same mesh reloaded, as a reader scrubbing frames does), or
//     as the next frame into a new mesh (the last frame's mesh destroyed just
//     before, as a host plug-in loading each frame into a local mesh does).
// A first load can also be measured cold: the process then idles a few
// seconds before the fresh read and before the load, long enough for a
// virtual machine's host to take back the pages freed before (as it has when a
// process starts), so that both get pages as a first frame does.
// The load time is the benchmark's time; the counters give both reads and the
// load's ratio to each, measured side by side, plus the resident peak of one
// load over the mesh's own bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "tests/support/resident.h"

namespace ksvbench {

// Memory-backed when possible, so both sides read from RAM and the ratio is the reader's own cost.
inline std::string TempPath(const std::string& name)
{
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/" + name + "_" + std::to_string(getpid());
}

inline int64_t FileBytes(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The mesh's own bytes: every array it holds at its element count.
inline int64_t MeshBytes(const KSVGeometry& g)
{
    const int64_t v = g.numVert, n = g.GetNumNodes();
    int64_t b = 12 * v + g.numPoly + 4 * n;
    if (g.vertMot) b += 12 * v;
    if (g.vertUsrCol) b += 16 * v;
    for (const auto* p : g.vertUsrVec) b += p ? 12 * v : 0;
    for (const auto* p : g.vertUsrFlt) b += p ? 4 * v : 0;
    if (g.nodeNrm) b += 12 * n;
    if (g.nodeUvw) b += 12 * n;
    if (g.nodeCol) b += 16 * n;
    return b;
}

// Reads the whole file into dst (at least FileBytes long).
inline bool ReadAll(const std::string& path, void* dst, int64_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool ok = std::fread(dst, 1, static_cast<size_t>(bytes), f) == static_cast<size_t>(bytes);
    std::fclose(f);
    return ok;
}

using ksvtest::StatusKiB;

// Resets the resident high-water mark to what is resident now.
inline bool ResetPeak() { return ksvtest::ResetResidentPeak(); }

// Nothing of earlier loads kept: the next allocations get fresh pages.
inline void ForgetFreedMemory()
{
    ksvmem::ReleaseCachedBlocks();
    malloc_trim(0);
}

using Load = std::function<int(KSVGeometry&)>;

// Resident peak of one load over the mesh's bytes, measured from a process
// state without any mesh. As the next frame, the mesh already holds a frame.
inline double PeakOverMesh(const Load& load, bool nextFrame)
{
    KSVGeometry g;
    ForgetFreedMemory();
    const int64_t base = StatusKiB("VmRSS:");
    if (nextFrame && load(g) != 0) return -1;
    if (!ResetPeak()) return -1;
    if (load(g) != 0) return -1;
    const int64_t peak = StatusKiB("VmHWM:");
    const double mesh = static_cast<double>(MeshBytes(g));
    g.Clear();
    ForgetFreedMemory();
    return mesh > 0 ? static_cast<double>(peak - base) * 1024.0 / mesh : -1;
}

enum LoadMode
{
    kFirstLoad = 0,
    kNextFrame = 1,
    kColdFirstLoad = 2,
    kNewMesh = 3
};

// Long enough for freed memory to go back to a virtual machine's host.
inline void Idle() { usleep(3000000); }

inline double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline void RunLoad(benchmark::State& state, const std::string& path, const Load& load, LoadMode mode)
{
    const bool nextFrame = mode == kNextFrame || mode == kNewMesh, cold = mode == kColdFirstLoad;
    const int64_t bytes = FileBytes(path);
    if (bytes <= 0) {
        state.SkipWithError("no file");
        return;
    }
    const double peak = PeakOverMesh(load, nextFrame);
    void* reused = std::malloc(static_cast<size_t>(bytes));
    std::memset(reused, 0, static_cast<size_t>(bytes));
    std::unique_ptr<KSVGeometry> mesh(new KSVGeometry);
    KSVGeometry& g = *mesh;
    if (nextFrame && load(g) != 0) state.SkipWithError("load");
    double fresh = 0, kept = 0, loads = 0;
    for (auto _ : state) {
        // A fresh mapping: every page faults in and is zeroed on first touch.
        if (cold) Idle();
        auto t = std::chrono::steady_clock::now();
        void* buf = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buf == MAP_FAILED || !ReadAll(path, buf, bytes)) state.SkipWithError("fresh read");
        fresh += Seconds(t);
        munmap(buf, static_cast<size_t>(bytes));

        t = std::chrono::steady_clock::now();
        if (!ReadAll(path, reused, bytes)) state.SkipWithError("reused read");
        kept += Seconds(t);
        benchmark::DoNotOptimize(reused);

        if (!nextFrame) {
            g.Clear();
            ForgetFreedMemory();
            if (cold) Idle();
        }
        if (mode == kNewMesh) mesh.reset(new KSVGeometry);
        t = std::chrono::steady_clock::now();
        if (load(*mesh) != 0) state.SkipWithError("load");
        const double l = Seconds(t);
        loads += l;
        state.SetIterationTime(l);
        benchmark::DoNotOptimize(mesh->vertPos);
    }
    std::free(reused);
    const double n = static_cast<double>(state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["read_fresh_ms"] = 1e3 * fresh / n;
    state.counters["read_reused_ms"] = 1e3 * kept / n;
    state.counters["x_fresh"] = loads / fresh;
    state.counters["x_reused"] = loads / kept;
    state.counters["peak_per_mesh"] = peak;
}

// Registers a load benchmark over its file cases (the first argument, named
// caseName) in every load mode (the second): first loads and next frames,
// (and, on request, next frames into a new mesh), then cold first loads,
// which idle seconds before each and so run a few iterations. For a
// namespace-scope initialiser.
inline bool RegisterLoads(const char* name, void (*fn)(benchmark::State&), const char* caseName,
                          const std::vector<int64_t>& cases, bool newMeshFrames = false)
{
    for (const bool cold : {false, true}) {
        std::vector<int64_t> modes =
            cold ? std::vector<int64_t>{kColdFirstLoad} : std::vector<int64_t>{kFirstLoad, kNextFrame};
        if (!cold && newMeshFrames) modes.push_back(kNewMesh);
        auto* b = benchmark::RegisterBenchmark(name, fn);
        b->ArgsProduct({cases, modes})
            ->ArgNames({caseName, "mode"})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        if (cold) b->Iterations(3);
    }
    return true;
}

}  // namespace ksvbench
