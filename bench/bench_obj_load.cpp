// Loading an OBJ of about two million quads (positions, normals, UVs) through
// Set, next to tinyobjloader parsing the same file; and a RealFlow .bin of two
// million triangles next to a plain read of its bytes. The files are written
// to /tmp once per run and removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kObjSide = 1415;  // 1414 x 1414 quads, about two million
constexpr int kBinSide = 1001;  // 1000 x 1000 quads as two million triangles

std::string g_objPath, g_binPath;
int64_t g_objBytes = 0, g_binBytes = 0;

void RemoveFiles()
{
    if (!g_objPath.empty()) std::remove(g_objPath.c_str());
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

// A wavy grid written the way exporters write it: six decimals per value.
void WriteObj(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fprintf(f, "# benchmark grid\nmtllib grid.mtl\no grid\n");
    const int n = kObjSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            std::fprintf(f, "v %.6f %.6f %.6f\n", x * 0.01, y * 0.01, 0.05 * ((x * 7 + y * 3) % 11) - 0.25);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) std::fprintf(f, "vt %.6f %.6f\n", x / double(n - 1), y / double(n - 1));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            std::fprintf(f, "vn %.6f %.6f %.6f\n", 0.1 * ((x % 5) - 2), 0.9797959, 0.1 * ((y % 3) - 1));
    std::fprintf(f, "g grid\nusemtl Default\ns 1\n");
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x + 1, b = a + 1, c = a + n, d = c + 1;
            std::fprintf(f, "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", a, a, a, b, b, b, d, d, d, c, c, c);
        }
    std::fclose(f);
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
    g_objPath = base + ".obj";
    g_binPath = base + ".bin";
    std::atexit(RemoveFiles);
    WriteObj(g_objPath);
    WriteBin(g_binPath);
    g_objBytes = FileSize(g_objPath);
    g_binBytes = FileSize(g_binPath);
}

void BM_ObjSet(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        KSVGeometry g;
        const int rc = g.Set(g_objPath.c_str(), 1, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, 0);
        if (rc != 0 || g.numPoly != (kObjSide - 1) * (kObjSide - 1)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(g.nodeUvw);
    }
    state.SetBytesProcessed(state.iterations() * g_objBytes);
}
BENCHMARK(BM_ObjSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone, without the second clean that Set runs after it.
void BM_ObjReader(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        KSVGeometry g;
        if (g.WAVEFRONT_Load(g_objPath.c_str(), 1, 1, nullptr, 0) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(g.nodeUvw);
    }
    state.SetBytesProcessed(state.iterations() * g_objBytes);
}
BENCHMARK(BM_ObjReader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObjTinyObjLoader(benchmark::State& state)
{
    Setup();
    for (auto _ : state) {
        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        std::vector<tinyobj::material_t> materials;
        std::string warn, err;
        if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, g_objPath.c_str(), nullptr, false))
            state.SkipWithError("tinyobjloader failed");
        benchmark::DoNotOptimize(attrib.vertices.data());
    }
    state.SetBytesProcessed(state.iterations() * g_objBytes);
}
BENCHMARK(BM_ObjTinyObjLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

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
