// What the processor (and the system) run, asked once per process: the wide
// roads chosen at run time give the same bytes as the plain ones.
#pragma once

namespace ksvcpu {

#if defined(__GNUC__) && defined(__x86_64__)
inline bool HasAvx()
{
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}
// AVX2: gathers and integer lanes of 256 bits.
inline bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
// AVX2 with a one-instruction population count.
inline bool HasAvx2Popcnt()
{
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
}
// 64-byte vectors: whole cache lines in one store.
inline bool HasAvx512f()
{
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}
// 64-byte vectors of bytes, compared straight into masks (with AVX2 and the
// population count, which every such processor has).
inline bool HasAvx512Bw()
{
    static const bool has = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2") &&
                            __builtin_cpu_supports("popcnt");
    return has;
}
// 512-bit lane masks and compresses on 128- and 256-bit vectors too (with
// AVX2 and the population count).
inline bool HasAvx512Vl()
{
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
}
#else
inline bool HasAvx() { return false; }
inline bool HasAvx2() { return false; }
inline bool HasAvx2Popcnt() { return false; }
inline bool HasAvx512f() { return false; }
inline bool HasAvx512Bw() { return false; }
inline bool HasAvx512Vl() { return false; }
#endif

}  // namespace ksvcpu
