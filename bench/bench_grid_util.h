#pragma once
// What the grid benchmarks share: the memcpy they measure their passes
// against, on one thread or in equal chunks on the default team, and a timer.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ksvbench {

inline void CopyBytes(char* dst, const char* src, int64_t n, bool allThreads)
{
    if (!allThreads) {
        std::memcpy(dst, src, size_t(n));
        return;
    }
#pragma omp parallel
    {
        const int T = omp_get_num_threads(), t = omp_get_thread_num();
        const int64_t chunk = (n + T - 1) / T;
        const int64_t b = std::min(n, chunk * t), e = std::min(n, b + chunk);
        if (b < e) std::memcpy(dst + b, src + b, size_t(e - b));
    }
}

// One copy of `bytes` from src into a buffer kept between calls: the memcpy
// the grid passes are timed beside.
inline void CopyOnce(const void* src, int64_t bytes, bool allThreads)
{
    static std::vector<char> buffer;
    if (int64_t(buffer.size()) < bytes) buffer.assign(size_t(bytes), 1);
    CopyBytes(buffer.data(), static_cast<const char*>(src), bytes, allThreads);
}

inline double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace ksvbench
