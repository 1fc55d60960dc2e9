// Loading a .ksv frame of one million triangles with normals and motions,
// next to a plain fread of the same bytes: the reader's overhead over I/O.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_util.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// Files written once per run: normals per node, and normals per vertex.
const std::string& FramePath(int normalsMode)
{
    static std::string paths[3];
    std::string& path = paths[normalsMode];
    if (path.empty()) {
        // Memory-backed when possible, so both sides read from RAM and the ratio is the reader's own cost.
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(dir) + "/bench_ksv_" + std::to_string(getpid()) + "_" + std::to_string(normalsMode) + ".ksv";
        KSVGeometry g;
        ksvbench::BuildWavyGrid(g, 708, true, false);  // 1,002,528 triangles
        if (g.KSV_Save(path.c_str(), static_cast<unsigned char>(normalsMode), 1, 0, 0, nullptr, nullptr, nullptr) != 0)
            std::abort();
        if (!std::getenv("KSV_BENCH_KEEP")) std::atexit([] {
            for (const std::string& p : paths)
                if (!p.empty()) std::remove(p.c_str());
        });
    }
    return path;
}

void BM_KsvLoad(benchmark::State& state)
{
    const std::string& path = FramePath(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KSVGeometry g;
        if (g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0) != 0) state.SkipWithError("load");
        benchmark::DoNotOptimize(g.vertPos);
    }
}

void BM_Fread(benchmark::State& state)
{
    const std::string& path = FramePath(static_cast<int>(state.range(0)));
    size_t size = 0;
    for (auto _ : state) {
        // A fresh buffer each time, as the reader allocates its arrays each time.
        FILE* f = std::fopen(path.c_str(), "rb");
        std::fseek(f, 0, SEEK_END);
        size = static_cast<size_t>(std::ftell(f));
        std::fseek(f, 0, SEEK_SET);
        std::unique_ptr<char[]> buf(new char[size]);
        if (std::fread(buf.get(), 1, size, f) != size) state.SkipWithError("fread");
        std::fclose(f);
        benchmark::DoNotOptimize(buf.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

// Argument: 2 = normals per node, 1 = normals per vertex.
BENCHMARK(BM_Fread)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KsvLoad)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);
