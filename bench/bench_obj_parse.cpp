// OBJ loading through Set at 1M and 10M triangles, with and without texture
// coordinates and normals, next to tinyobjloader parsing the same files in
// the same run; our threaded road next to the serial one. Each of our loads
// reports its resident peak over the mesh's own bytes (peak_per_mesh).
//
// Equal terms: both sides keep their heap from one load to the next. The
// library keeps its freed large blocks itself; for the peer the process runs
// with GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=
// 68719476736 (large vectors come from the heap and freed pages stay), which
// glibc reads only at start: the bench re-executes itself with it set unless
// KSV_BENCH_OWN_HEAP=1 asks for the system's defaults. Every row loads once
// untimed first, so no timed load pays for fresh pages. For the single-thread
// ratios pin the run to one processor:
//   taskset -c 5 ./bench_obj_parse --benchmark_filter='Serial|TinyObj'
//
// The files are written to /tmp once per run and removed at exit.
// tinyobjloader comes from scripts/setup_bench.sh; without it the peer rows
// are left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if __has_include(<tiny_obj_loader.h>)
#define KSV_HAVE_TINYOBJ 1
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>
#endif

#include "ksvlib/mesh/KSVGeometry.h"
#include "tests/support/resident.h"

namespace {

constexpr const char* kKeepHeap = "glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=68719476736";

// Runs before main: unless the tunables are in force (or the caller asked for
// the defaults), starts this program again with them, same arguments.
const int g_reexec = [] {
    const char* own = std::getenv("KSV_BENCH_OWN_HEAP");
    const char* set = std::getenv("GLIBC_TUNABLES");
    if ((own && std::strcmp(own, "1") == 0) || (set && std::strstr(set, kKeepHeap))) return 0;
    std::ifstream cmd("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::vector<char*> argv;
    for (size_t at = 0; at < all.size(); at += std::strlen(all.c_str() + at) + 1)
        argv.push_back(const_cast<char*>(all.c_str() + at));
    argv.push_back(nullptr);
    if (argv.size() < 2 || ::setenv("GLIBC_TUNABLES", kKeepHeap, 1) != 0) return 0;
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "bench_obj_parse: could not restart with GLIBC_TUNABLES; running with the defaults\n");
    return 0;
}();

struct ObjFile
{
    const char* name;
    int side;   // side x side quads, two triangles each
    bool full;  // vt and vn lines, v/t/n corners
    std::string path;
    int64_t bytes = 0;
};

ObjFile g_files[] = {
    {"1M", 708, false, {}},  // 2 x 707^2 = 999,698 triangles
    {"1M_vt_vn", 708, true, {}},
    {"10M", 2237, false, {}},  // 2 x 2236^2 = 9,999,392 triangles
    {"10M_vt_vn", 2237, true, {}},
};

void RemoveFiles()
{
    for (const ObjFile& f : g_files)
        if (!f.path.empty()) std::remove(f.path.c_str());
}

// A wavy grid written the way exporters write it: six decimals per value.
void Write(ObjFile& o)
{
    o.path = "/tmp/ksv_bench_objparse_" + std::to_string(::getpid()) + "_" + o.name + ".obj";
    FILE* f = std::fopen(o.path.c_str(), "wb");
    if (!f) std::abort();
    std::vector<char> buf(1 << 20);
    std::setvbuf(f, buf.data(), _IOFBF, buf.size());
    std::fprintf(f, "# benchmark grid\nmtllib grid.mtl\no grid\n");
    const int n = o.side;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            std::fprintf(f, "v %.6f %.6f %.6f\n", x * 0.01, y * 0.01, 0.05 * ((x * 7 + y * 3) % 11) - 0.25);
    if (o.full) {
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) std::fprintf(f, "vt %.6f %.6f\n", x / double(n - 1), y / double(n - 1));
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                std::fprintf(f, "vn %.6f %.6f %.6f\n", 0.1 * ((x % 5) - 2), 0.9797959, 0.1 * ((y % 3) - 1));
    }
    std::fprintf(f, "g grid\nusemtl Default\ns 1\n");
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x + 1, b = a + 1, c = a + n, d = c + 1;
            if (o.full) {
                std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d\nf %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, d, d,
                             d, a, a, a, d, d, d, c, c, c);
            } else {
                std::fprintf(f, "f %d %d %d\nf %d %d %d\n", a, b, d, a, d, c);
            }
        }
    o.bytes = std::ftell(f);
    std::fclose(f);
}

// Written on first use, so a filtered run writes only what it loads.
ObjFile& File(int i)
{
    static const int registered = (std::atexit(RemoveFiles), 0);
    (void)registered;
    if (g_files[i].path.empty()) Write(g_files[i]);
    return g_files[i];
}

// Resident set figures of this process (KiB), from /proc.
using ksvtest::StatusKiB;

// Starts a new resident peak (the kernel's high-water mark is reset).
void ResetPeak() { ksvtest::ResetResidentPeak(); }

void Load(benchmark::State& state, int threading)
{
    ObjFile& o = File(static_cast<int>(state.range(0)));
    const int wantPolys = 2 * (o.side - 1) * (o.side - 1);
    double peakRatio = 0.0;
    {
        KSVGeometry warm;  // the blocks a previous frame would leave
        warm.threading = static_cast<ksv_enum_threading>(threading);
        warm.Set(o.path.c_str(), 1, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, 0);
    }
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const int64_t before = StatusKiB("VmRSS:");
        state.ResumeTiming();
        KSVGeometry g;
        g.threading = static_cast<ksv_enum_threading>(threading);
        const int rc = g.Set(o.path.c_str(), 1, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, 0);
        if (rc != 0 || g.numPoly != wantPolys) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(g.vertPos);
        state.PauseTiming();
        const int64_t peak = StatusKiB("VmHWM:");
        const double meshBytes = static_cast<double>(g.memory.currentBytes);
        peakRatio = meshBytes > 0 ? (peak - before) * 1024.0 / meshBytes : 0.0;
        g.Clear();
        state.ResumeTiming();
    }
    state.counters["peak_per_mesh"] = peakRatio;
    state.SetBytesProcessed(state.iterations() * o.bytes);
    state.SetLabel(o.name);
}

void BM_ObjSetSerial(benchmark::State& state) { Load(state, 0); }
void BM_ObjSetThreaded(benchmark::State& state) { Load(state, 1); }

#ifdef KSV_HAVE_TINYOBJ
bool TinyLoad(const ObjFile& o)
{
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    const bool ok = tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, o.path.c_str(), nullptr, false);
    benchmark::DoNotOptimize(attrib.vertices.data());
    return ok;
}

void BM_ObjTinyObjLoader(benchmark::State& state)
{
    ObjFile& o = File(static_cast<int>(state.range(0)));
    TinyLoad(o);  // the heap a previous call would leave
    for (auto _ : state) {
        if (!TinyLoad(o)) state.SkipWithError("tinyobjloader failed");
    }
    state.SetBytesProcessed(state.iterations() * o.bytes);
    state.SetLabel(o.name);
}
#endif

// Interleaved per file, so each ratio is taken from neighbouring runs.
void Register()
{
    for (int i = 0; i < 4; ++i) {
        const int reps = i < 2 ? 5 : 2;
        benchmark::RegisterBenchmark("BM_ObjSetSerial", BM_ObjSetSerial)->Arg(i)->Unit(benchmark::kMillisecond)
            ->UseRealTime()->Iterations(reps);
        benchmark::RegisterBenchmark("BM_ObjSetThreaded", BM_ObjSetThreaded)->Arg(i)->Unit(benchmark::kMillisecond)
            ->UseRealTime()->Iterations(reps);
#ifdef KSV_HAVE_TINYOBJ
        benchmark::RegisterBenchmark("BM_ObjTinyObjLoader", BM_ObjTinyObjLoader)->Arg(i)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(reps);
#endif
    }
}
const int g_registered = (Register(), 0);

}  // namespace
