// What this compiler can build: the roads for other instruction sets are
// compiled in only where they can be, and chosen at run time by the level
// (KSVCpu.h). One place answers for every file.
#pragma once

// x86-64 with GNU target attributes: each wide road is a function built for
// its instruction set (target("avx2") ...) beside the plain one. SSE2 is part
// of x86-64 itself.
#if defined(__GNUC__) && defined(__x86_64__)
#define KSV_X86_TARGETS 1
#else
#define KSV_X86_TARGETS 0
#endif

// The roads must round like the plain ones: no fast-math, no contraction of
// a*b+c into one rounding unless the road asks for FMA itself.
#if defined(__FAST_MATH__)
#error "the library's wide roads give the plain roads' bytes only without fast-math"
#endif
