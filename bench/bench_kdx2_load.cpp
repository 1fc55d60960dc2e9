// Loading a binary .kdx2 frame of one million triangles with normals, motions
// and colours, next to a plain fread of the same bytes: the reader's overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// A wavy grid of side x side quads, two triangles each, with motions and node colours.
void BuildGrid(KSVGeometry& g, int side)
{
    const int nv = (side + 1) * (side + 1);
    const int np = 2 * side * side;
    g.numVert = nv;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, nv);
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, nv);
    for (int y = 0, v = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x, ++v) {
            g.vertPos[v] = KSVVector3f{float(x), float(y), 0.25f * float((x * 7 + y * 3) % 11)};
            g.vertMot[v] = KSVVector3f{0.01f * (x % 5), 0.02f, -0.01f * (y % 3)};
        }
    g.numPoly = np;
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, np);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, 3 * int64_t(np));
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, 3 * int64_t(np));
    int64_t k = 0;
    for (int y = 0, p = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
            for (int t : {a, b, d, a, d, c}) {
                g.polyVInd[k] = t;
                g.nodeCol[k++] = KSVColor4f{float(t % 7) / 7.0f, 0.5f, 1.0f, 1.0f};
            }
            g.polyNumNodes[p++] = 3;
            g.polyNumNodes[p++] = 3;
        }
}

const std::string& FramePath()
{
    static std::string path;
    if (path.empty()) {
        path = "/tmp/bench_kdx2_" + std::to_string(getpid()) + ".kdx2";
        KSVGeometry g;
        BuildGrid(g, 708);  // 1,002,528 triangles, 502,681 vertices
        if (g.KDX2_Save(path.c_str(), 1, 1, 1, 1) != 0) std::abort();
        std::atexit([] { std::remove(path.c_str()); });
    }
    return path;
}

void BM_Kdx2Load(benchmark::State& state)
{
    const std::string& path = FramePath();
    for (auto _ : state) {
        KSVGeometry g;
        if (g.KDX2_Load(path.c_str(), 1, 1, 1) != 0) state.SkipWithError("load");
        benchmark::DoNotOptimize(g.vertPos);
    }
}

void BM_Fread(benchmark::State& state)
{
    const std::string& path = FramePath();
    size_t size = 0;
    for (auto _ : state) {
        // A fresh buffer each time, as the reader allocates its arrays each time.
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) {
            state.SkipWithError("open");
            break;
        }
        std::fseek(f, 0, SEEK_END);
        size = static_cast<size_t>(std::ftell(f));
        std::fseek(f, 0, SEEK_SET);
        std::unique_ptr<char[]> buf(new char[size]);
        if (std::fread(buf.get(), 1, size, f) != size) state.SkipWithError("read");
        std::fclose(f);
        benchmark::DoNotOptimize(buf.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(BM_Kdx2Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);
