// The process's resident size and its high-water mark, from /proc (Linux):
// for the tests and benchmarks that bound what an operation holds at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ksvtest {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 where the
// system does not tell.
inline int64_t StatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t kib = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) kib = std::atoll(line + n);
    std::fclose(f);
    return kib;
}

// Resets the resident high-water mark to what is resident now; false where
// the system does not let it be reset.
inline bool ResetResidentPeak()
{
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace ksvtest
