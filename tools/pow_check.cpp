// Holds ksvmath::PowEach against std::pow bit for bit on many random inputs
// and reports the share of values handed to std::pow:
//   pow_check [count, default 1e8] [seed] [road: 0 std::pow, 1 AVX2, 2
//   AVX-512 VL; default the widest here]
// Bases uniform in (0, 1], log-uniform over the normal doubles below 1 and
// log-uniform over (2^-30, 2^30); exponents from a fixed list and uniform
// in (0, 4).
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVMath_PowLanes.h"

int main(int argc, char** argv)
{
    const int64_t total = argc > 1 ? static_cast<int64_t>(std::atof(argv[1])) : int64_t{100000000};
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const ksvmath::PowRoad road =
        argc > 3 ? static_cast<ksvmath::PowRoad>(std::atoi(argv[3])) : ksvmath::PowEachRoad();
    if (road != ksvmath::PowRoad::Plain && road != ksvmath::PowRoad::Avx2 && road != ksvmath::PowRoad::Avx512Vl) {
        std::printf("road: 0, 1 or 2\n");
        return 2;
    }
    std::printf("road: %d\n", static_cast<int>(road));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double powers[] = {0.3, 0.5, 1.0, 2.0, 3.7, 1e-3, 40.0, 0.7};
    constexpr int kBatch = 1 << 16;
    std::vector<double> x(kBatch), out(kBatch);
    int64_t done = 0, calls = 0, wrong = 0;
    // Values and calls per kind of base and exponent (the last: uniform).
    int64_t kindDone[3][9] = {}, kindCalls[3][9] = {};
    for (int64_t batch = 0; done < total; ++batch) {
        const int kind = static_cast<int>(batch % 3);
        const double y = batch % 4 == 3 ? 4.0 * (1.0 - unit(rng)) : powers[(batch / 4) % 8];
        for (double& v : x) {
            const double u = 1.0 - unit(rng);  // (0, 1]
            if (kind == 0) v = u;
            else if (kind == 1) v = std::exp2(-1022.0 * u);
            else v = std::exp2(60.0 * u - 30.0);
        }
        const int64_t c = ksvmath::PowEachOn(road, x.data(), kBatch, y, out.data());
        if (c < 0) {
            std::printf("no such road here\n");
            return 2;
        }
        calls += c;
        const int slot = batch % 4 == 3 ? 8 : static_cast<int>((batch / 4) % 8);
        kindDone[kind][slot] += kBatch;
        kindCalls[kind][slot] += c;
        for (int i = 0; i < kBatch; ++i) {
            const double r = std::pow(x[i], y);
            if (std::memcmp(&r, &out[i], sizeof r) != 0) {
                if (++wrong <= 10) std::printf("MISMATCH pow(%a, %a): %a against %a\n", x[i], y, out[i], r);
            }
        }
        done += kBatch;
    }
    std::printf("%" PRId64 " values, %" PRId64 " mismatches, %" PRId64 " to std::pow (%.3f %%)\n", done, wrong, calls,
                100.0 * static_cast<double>(calls) / static_cast<double>(done));
    const char* kinds[3] = {"uniform (0,1]", "log-uniform normals < 1", "log-uniform 2^-30..2^30"};
    for (int k = 0; k < 3; ++k) {
        std::printf("%-26s", kinds[k]);
        for (int s = 0; s < 9; ++s) {
            if (kindDone[k][s])
                std::printf(" %s:%.2f%%", s < 8 ? std::to_string(powers[s]).substr(0, 5).c_str() : "U(0,4)",
                            100.0 * static_cast<double>(kindCalls[k][s]) / static_cast<double>(kindDone[k][s]));
        }
        std::printf("\n");
    }
    return wrong ? 1 : 0;
}
