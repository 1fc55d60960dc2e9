// Loading a RealFlow .bin of two million triangles next to a plain read of
// its bytes (OBJ loads are in bench_obj_parse.cpp). The file is written to
// /tmp once per run and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kBinSide = 1001;  // 1000 x 1000 quads as two million triangles

std::string g_binPath;
int64_t g_binBytes = 0;

void RemoveFiles()
{
    if (!g_binPath.empty()) std::remove(g_binPath.c_str());
}

int64_t FileSize(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const int64_t n = std::ftell(f);
    std::fclose(f);
    return n;
}

void WriteBin(const std::string& path)
{
    KSVGeometry g;
    const int n = kBinSide;
    g.numVert = n * n;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    for (int y = 0, v = 0; y < n; ++y)
        for (int x = 0; x < n; ++x, ++v) {
            g.vertPos[v] = KSVVector3f{x * 0.01f, y * 0.01f, 0.05f * ((x * 7 + y * 3) % 11)};
            g.vertMot[v] = KSVVector3f{0.01f * (x % 5), 0.02f, -0.01f * (y % 3)};
        }
    g.numPoly = 2 * (n - 1) * (n - 1);
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 3 * int64_t(g.numPoly));
    g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, 3 * int64_t(g.numPoly));
    int64_t k = 0;
    for (int y = 0, p = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            for (int t : {a, b, d, a, d, c}) {
                g.nodeUvw[k] = KSVVector3f{float(t % n) / n, float(t / n) / n, 0};
                g.polyVInd[k++] = t;
            }
            g.polyNumNodes[p++] = 3;
            g.polyNumNodes[p++] = 3;
        }
    if (g.REALFLOW_Save(path.c_str(), 1, 1) != 0) std::abort();
}

void Setup()
{
    static bool done = false;
    if (done) return;
    done = true;
    const std::string base = "/tmp/ksv_bench_obj_" + std::to_string(::getpid());
    g_binPath = base + ".bin";
    std::atexit(RemoveFiles);
    WriteBin(g_binPath);
    g_binBytes = FileSize(g_binPath);
}

void BM_RealflowSet(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        KSVGeometry g;
        const int rc = g.Set(g_binPath.c_str(), 0, 1, 0, 1, nullptr, nullptr, nullptr, nullptr, 0);
        if (rc != 0 || g.numPoly != 2 * (kBinSide - 1) * (kBinSide - 1)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(g.nodeUvw);
    }
    state.SetBytesProcessed(state.iterations() * g_binBytes);
}
BENCHMARK(BM_RealflowSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone, without the second clean that Set runs after it.
void BM_RealflowReader(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        KSVGeometry g;
        if (g.REALFLOW_Load(g_binPath.c_str(), 1, 1) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(g.nodeUvw);
    }
    state.SetBytesProcessed(state.iterations() * g_binBytes);
}
BENCHMARK(BM_RealflowReader)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes read into a buffer made for each read, as a reader must hold them.
void BM_RealflowPlainRead(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        std::vector<char> buf(static_cast<size_t>(g_binBytes));
        FILE* f = std::fopen(g_binPath.c_str(), "rb");
        if (!f || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) state.SkipWithError("read failed");
        if (f) std::fclose(f);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * g_binBytes);
}
BENCHMARK(BM_RealflowPlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes read again and again into one buffer: no new memory at all.
void BM_RealflowPlainReadReusedBuffer(benchmark::State& state)
{
    Setup();
    std::vector<char> buf(static_cast<size_t>(g_binBytes));
    for (auto _ : state) {
        FILE* f = std::fopen(g_binPath.c_str(), "rb");
        if (!f || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) state.SkipWithError("read failed");
        if (f) std::fclose(f);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * g_binBytes);
}
BENCHMARK(BM_RealflowPlainReadReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
