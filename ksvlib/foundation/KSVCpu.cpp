/*
 * Finds the processor's instruction-set level once, keeps a test cap in an atomic, and caches the
 * lower of the two in detail::current for Current() to read. CapLevel swaps the cap and settles
 * the cache at once, so the next dispatch sees the new level. Levels and their names convert both
 * ways. Debug builds also record the highest level any Took call reported, raised only upward, so
 * a test can reset it, run, and read it back. Release builds answer kPlain and false.
 */
#include "ksvlib/foundation/KSVCpu.h"

#include <cassert>
#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "ksvlib/foundation/KSVPlatform.h"

namespace ksvcpu {

namespace {

#if KSV_X86_TARGETS
// Half-float conversions; asked of cpuid itself, as not every compiler's
// feature builtin knows the name.
bool HasF16c()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
}
#endif

// Each check falls back to the level below as soon as one required feature is missing, so a
// processor with AVX2 but no BMI2 reports kAvx.
Level Detect()
{
#if KSV_X86_TARGETS
    __builtin_cpu_init();
    // The library's checks ask the system too: AVX needs the wide registers saved.
    if (!__builtin_cpu_supports("sse2")) return kPlain;
    if (!(__builtin_cpu_supports("avx") && HasF16c())) return kSse2;
    if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("popcnt") &&
          __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")))
        return kAvx;
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")))
        return kAvx2;
    return kAvx512;
#else
    return kPlain;
#endif
}

// Starts at kAvx512, the highest level, which is the same as having no cap.
std::atomic<int> cap{kAvx512};
#ifndef NDEBUG
std::atomic<int> taken{kPlain};
#endif

}  // namespace

std::atomic<int> detail::current{-1};

Level Native()
{
    static const Level native = Detect();
    return native;
}

// Stores min(cap, native), so a cap above the processor's own level cannot raise it; for example,
// a kAvx512 cap on a kAvx2 processor gives kAvx2.
int detail::Settle()
{
    const int c = cap.load(std::memory_order_relaxed), n = Native();
    const int l = n < c ? n : c;
    current.store(l, std::memory_order_relaxed);
    return l;
}

// Settling straight after the exchange means Current() reflects the new cap without waiting for
// the next lazy settle.
Level CapLevel(Level c)
{
    const Level old = static_cast<Level>(cap.exchange(c, std::memory_order_relaxed));
    detail::Settle();
    return old;
}

const char* LevelName(Level l)
{
    static const char* const names[kLevelCount] = {"plain", "sse2", "avx", "avx2", "avx512"};
    // Any value outside 0..kLevelCount-1 gives "?" rather than indexing past the table.
    return l >= 0 && l < kLevelCount ? names[l] : "?";
}

int LevelFromName(const char* name)
{
    // A null name skips the loop and returns -1, and so does any name not spelled exactly as
    // LevelName spells it.
    for (int l = 0; name && l < kLevelCount; ++l)
        if (std::strcmp(name, LevelName(static_cast<Level>(l))) == 0) return l;
    return -1;
}

#ifndef NDEBUG
void Took(Level road)
{
    assert(road <= Current() && "a road above the level ran");
    int seen = taken.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads seen, so the loop stops once the stored value is at
    // least road; the mark only ever rises.
    while (road > seen && !taken.compare_exchange_weak(seen, road, std::memory_order_relaxed)) {
    }
}
Level HighestTaken() { return static_cast<Level>(taken.load(std::memory_order_relaxed)); }
void ResetTaken() { taken.store(kPlain, std::memory_order_relaxed); }
bool TakenIsKept() { return true; }
#else
Level HighestTaken() { return kPlain; }
void ResetTaken() {}
bool TakenIsKept() { return false; }
#endif

}  // namespace ksvcpu
