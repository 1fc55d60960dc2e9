// Loading a binary .kdx2 frame of one million triangles with normals, motions
// and colours, next to a plain fread of the same bytes: the reader's overhead.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

const std::string& FramePath()
{
    static std::string path;
    if (path.empty()) {
        path = "/tmp/bench_kdx2_" + std::to_string(getpid()) + ".kdx2";
        KSVGeometry g;
        ksvbench::BuildWavyGrid(g, 708, false, true);  // 1,002,528 triangles, 502,681 vertices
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
