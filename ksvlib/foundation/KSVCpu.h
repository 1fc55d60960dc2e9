// The one instruction-set level every run-time choice of road asks. The
// processor's own level is detected once; tests may cap it lower so the roads
// of older processors run here too. Every road gives the same bytes as the
// plain one, so the level changes speed, never a result.
#pragma once

#include <atomic>

namespace ksvcpu {

// Each level includes the ones below it.
enum Level : int {
    kPlain = 0,   // no vector instructions chosen at run time
    kSse2 = 1,    // x86-64's own 128-bit lanes
    kAvx = 2,     // 256-bit float lanes, with half-float conversion (F16C)
    kAvx2 = 3,    // 256-bit integer lanes and gathers, FMA, POPCNT, BMI1/2
    kAvx512 = 4,  // AVX-512 F, BW, DQ and VL: 512-bit lanes, masks on every width
};
constexpr int kLevelCount = 5;

namespace detail {
// The capped level, or -1 until first asked.
extern std::atomic<int> current;
int Settle();
}  // namespace detail

// The level the roads take: the processor's own, or the cap if lower.
inline Level Current()
{
    const int l = detail::current.load(std::memory_order_relaxed);
    return static_cast<Level>(l >= 0 ? l : detail::Settle());
}

inline bool AtLeast(Level l) { return Current() >= l; }

// What this processor (and the system, which must save the wide registers)
// runs, detected once.
Level Native();

// Caps the level for the roads chosen from now on and returns the previous
// cap; kAvx512 removes it. Meant for tests: call it while no other thread
// chooses a road.
Level CapLevel(Level cap);

// "plain", "sse2", "avx", "avx2", "avx512".
const char* LevelName(Level l);
// The level a name above spells, or -1.
int LevelFromName(const char* name);

// Each wide road marks itself once per call where it is chosen (not per
// element). Debug builds check that the level allows it and keep the highest
// level taken since the last reset, so a test can show that a capped level
// took no road above it. Release builds do nothing here.
#ifndef NDEBUG
void Took(Level road);
#else
inline void Took(Level) {}
#endif
// The highest level a road marked since the last reset (kPlain if none), and
// whether marks are kept in this build at all.
Level HighestTaken();
void ResetTaken();
bool TakenIsKept();

// A dispatch point asks for the road of level `l` it is about to take: true
// where the level allows it (and the road is then marked as taken).
inline bool Road(Level l)
{
    if (!AtLeast(l)) return false;
    Took(l);
    return true;
}

}  // namespace ksvcpu
