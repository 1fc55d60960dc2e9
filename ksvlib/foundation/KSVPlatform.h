// What this compiler can build: the roads for other instruction sets are
// compiled in only where they can be, and chosen at run time by the level
// (KSVCpu.h). One place answers for every file: the instruction sets a road
// is built for, the spin-wait hint and the wide float used to make tables.
// Every file asks the macros below, never the compiler's own instruction-set
// macros (scripts/check_house.sh holds to it), so that one switch builds the
// library with the plain roads alone: KSV_NO_SIMD (the CMake option of that
// name) turns every wide road off, and the plain twins are compiled and
// tested on any machine. ksvcpu::Native() is then plain.
#pragma once

// x86-64 with GNU target attributes: each wide road is a function built for
// its level's instruction sets beside the plain one. SSE2 is part of x86-64
// itself.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(KSV_NO_SIMD)
#define KSV_X86_TARGETS 1
#else
#define KSV_X86_TARGETS 0
#endif

// SSE2 in code that carries no attribute: the compiler has it wherever it
// targets x86-64. Each block under it has a plain twin beside it, bit for
// bit the same.
#if defined(__SSE2__) && !defined(KSV_NO_SIMD)
#define KSV_SSE2 1
#else
#define KSV_SSE2 0
#endif

// A source built for the avx level as a whole (its flags in CMakeLists.txt,
// given only where KSV_X86_TARGETS holds).
#if defined(__AVX__) && KSV_X86_TARGETS
#define KSV_AVX_BUILD 1
#else
#define KSV_AVX_BUILD 0
#endif

// One attribute per level, enabling exactly what the level promises
// (ksvcpu::Level in KSVCpu.h), each level with those below it. A road of a
// level, at any lane width, is built with that level's attribute and chosen
// only where ksvcpu::Road of that level answers true. Enabling FMA changes
// no result: the build contracts no a*b+c, so only the FMA a road asks for
// by name is fused. Defined only where KSV_X86_TARGETS is 1.
#if KSV_X86_TARGETS
// x86-64's own 128-bit lanes: nothing beyond the base.
#define KSV_TARGET_SSE2
#define KSV_TARGET_AVX __attribute__((target("avx,f16c")))
#define KSV_TARGET_AVX2 __attribute__((target("avx,f16c,avx2,fma,popcnt,bmi,bmi2")))
#define KSV_TARGET_AVX512 \
    __attribute__((target("avx,f16c,avx2,fma,popcnt,bmi,bmi2,avx512f,avx512bw,avx512dq,avx512vl")))
#endif

// A lane operation that must melt into the road calling it (written after
// the level's attribute): called out of line it would pass its vectors
// through memory.
#if defined(__GNUC__)
#define KSV_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define KSV_ALWAYS_INLINE inline
#endif

// One turn of a spin wait: tells the core that this thread waits on another,
// where the processor has such a hint; elsewhere nothing.
inline void KSVSpinPause()
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// A binary128 float (113-bit significand) where the compiler has one, for
// tables worked out once beyond double's precision: x86-64's __float128, or
// long double where that is binary128 itself (as on 64-bit ARM Linux).
// KSV_HAS_FLOAT128 is 0 where there is none; what needs it is then not built.
#if defined(__GNUC__) && defined(__x86_64__)
#define KSV_HAS_FLOAT128 1
using KSVFloat128 = __float128;
#elif defined(__LDBL_MANT_DIG__) && __LDBL_MANT_DIG__ == 113
#define KSV_HAS_FLOAT128 1
using KSVFloat128 = long double;
#else
#define KSV_HAS_FLOAT128 0
#endif

// The roads must round like the plain ones: no fast-math, no contraction of
// a*b+c into one rounding unless the road asks for FMA itself.
#if defined(__FAST_MATH__)
#error "the library's wide roads give the plain roads' bytes only without fast-math"
#endif
