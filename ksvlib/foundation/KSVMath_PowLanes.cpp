// Powers of many bases to one exponent, bit for bit std::pow's.
//
// The wide road computes y = x^p = exp(p log x) on four lanes (AVX2 and
// FMA) in double-double arithmetic, rounds it to double and keeps that only
// where the approximation lies far enough from the midpoint between two
// doubles that every pow within the C library's documented error rounds the
// same way; every other lane (and every input outside the proven range)
// takes std::pow itself. The argument needs only the error the library
// states for its pow:
//
//   By the library's own notes its pow is within 0.509 ULP plus
//   |y log x| 1.3 2^-15 ULP of the exact value v (its exp's error, and its
//   log's relative error carried through y log x; 0.54 ULP at worst). We
//   keep lanes only where |p log x| <= 270, where that is below 0.52 ULP for
//   normal results, so its value before the last rounding lies within 0.02
//   ULP of v. Where v is farther than 0.02 ULP from every
//   midpoint, any double other than the nearest one is more than
//   0.5 + 0.02 ULP from v, so the library returns the nearest double to v.
//   Our approximation y' is within E ULP of v (E < 2^-10, below), and we
//   keep round(y') only where y' is at least G = 1/32 ULP from the
//   midpoints beside it, so v is at least G - E > 0.030 ULP from them:
//   round(y') = round(v) = the library's result, with 0.01 ULP to spare
//   (random checks found the library's wrong roundings only much nearer
//   the midpoints than that).
//   Where |p log x| <= 16 the library's pow is within 0.509 + 0.0007 ULP,
//   its value before the last rounding within 0.0097 ULP of v, and the
//   guard narrows to G = 1/48 ULP with the same room: G - E > 0.0201 ULP,
//   0.0104 ULP beyond the library's bound (random powers of the exponents
//   in use found its wrong roundings inside that bound). The narrower
//   guard keeps more lanes, so fewer values go to std::pow.
//
// The error of y' (all two-sums and FMA two-products exact; bounds
// absolute for the logarithm, relative for the result; 0 < p <= 16,
// |p log x| <= 270):
//   log x = k ln2 + T_i + log1p(r), with x = 2^k z, z in [1 - 2^-9,
//     2 - 2^-9), c_i near 1/z on 128 intervals, T_i = -log c_i,
//     z c_i = 1 + r exactly as rh + pl (rh = ph - 1 exact), |rh| <= 2^-8;
//     k ln2hi + T_i's high part is exact (both on a grid of 2^-42), and
//     adding rh to it too as a fast two-sum (|rh| is smaller, or the sum 0):
//     T_i and ln 2 made in binary128 by atanh series, kept as pairs: < 2^-95;
//     ln 2 split 42 + 53 bits, k ln2lo rounded: < 2^-83;
//     log1p(rh) = rh + rh^2 P(rh), P to rh^7/9: cut < 2^-83, evaluation
//       (three roundings of a value below 2^-17.9) < 2^-69.4 (P = -1/2 +
//       rh R with R's terms taken in pairs: R's own roundings, < 2^-54,
//       come in times |rh|^3 <= 2^-24, below 2^-78);
//     log1p(r) - log1p(rh) = pl (1 - rh + rh^2) + < 2^-77;
//     the low part: three small terms (< 2^-82.9), then rh^2 P (< 2^-70);
//   so |log x - (h2 + lo)| < 2^-68.6, times p <= 16: < 2^-64.6.
//   Y = p log x as Yh + Yl, Yl = p lo + (p h2 - Yh) in one rounding
//     (|Yl| < 2^-12.9): < 2^-66.
//   exp Y = 2^(n/128) exp t, t = Y - n ln2/128 (ln2/128 in 36 + 53 bits,
//     n stepHi exact for |n| < 2^17 and Yh - that exact by Sterbenz, one
//     rounding below 2^-66 for the rest, the third part dropped < 2^-80),
//     t as the exact pair tH + tL, |tH| <= 2^-8.4:
//     expm1 t = tH + tL + tH^2 Q(tH), Q to tH^5/5040: cut < 2^-82.5,
//       evaluation < 2^-69.2 (Q = 1/2 + tH S, S in pairs of terms: its
//       roundings, < 2^-55, times |tH|^3 <= 2^-25.2, below 2^-80), tL's
//       sum < 2^-70.8, tH tL dropped < 2^-70.4;
//     2^(j/128) in binary128 by a series and 127 products: < 2^-104;
//     the final products and sums < 2^-69.8.
//   Altogether |y' / v - 1| < 2^-63.5, which is < 2^-10.5 ULP.
#include "ksvlib/foundation/KSVMath_PowLanes.h"
#include "ksvlib/foundation/KSVPlatform.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVLanes.h"

namespace {

int64_t PowPlain(const double* x, int64_t n, double y, double* out)
{
    for (int64_t i = 0; i < n; ++i) out[i] = std::pow(x[i], y);
    return n;
}

#if KSV_X86_TARGETS && KSV_HAS_FLOAT128
constexpr int kLogBits = 7, kLogSize = 1 << kLogBits;
constexpr int kExpBits = 7, kExpSize = 1 << kExpBits;
// The exponents the error argument covers.
constexpr double kMaxPower = 16.0;
// |p log x| beyond which a lane takes std::pow: within it the library's
// pow stays within 0.52 ULP (above), and results stay normal and far from
// overflow.
constexpr double kMaxExponent = 270.0;
// The rounding test keeps y' where yh + yl (16/15) rounds to yh: |yl| at
// most 15/16 of half a spacing, at least 1/32 ULP from the midpoint.
constexpr double kGuardScale = 16.0 / 15.0;
// Where |p log x| <= 16 the library's pow lies within 0.0097 ULP of v
// before its last rounding, and 1/48 ULP leaves the same room: yh + yl
// (24/23) must round to yh.
constexpr double kNearExponent = 16.0;
constexpr double kNearGuardScale = 24.0 / 23.0;

// Per interval of z: c, and -log c as a pair (a row of 32 bytes, read in
// two aligned halves).
struct alignas(32) LogRow
{
    double c, hi, lo, spare;
};
constexpr int kLogRowBits = 5;
static_assert(sizeof(LogRow) == 1 << kLogRowBits, "log rows of 32 bytes");
// The byte offset of x's row: the bits of x plus 2^44 (see the kernel).
constexpr int kLogRowShift = 52 - kLogBits - kLogRowBits;
constexpr int64_t kLogRowMask = (kLogSize - 1) << kLogRowBits;
// 2^(j/128) as a pair.
struct alignas(16) ExpRow
{
    double hi, lo;
};

struct Tables
{
    LogRow log[kLogSize];
    ExpRow exp[kExpSize];
    double ln2Hi, ln2Lo;                // ln 2; ln2Hi has 42 bits
    double stepHi, stepMid, stepLo;     // ln 2 / 128; stepHi has 36 bits
};

using Quad = KSVFloat128;

// ln((1 + s) / (1 - s)) = 2 (s + s^3/3 + s^5/5 + ...) for |s| <= 1/3: 40
// terms leave less than 3^-81 < 2^-128; each term's 2k + 1 roundings and
// the sum's leave a relative error below 2^-106.
Quad LogRatio(Quad s)
{
    const Quad s2 = s * s;
    Quad term = s, sum = 0;
    for (int k = 0; k < 40; ++k) {
        sum += term / static_cast<Quad>(2 * k + 1);
        term *= s2;
    }
    return 2 * sum;
}

// The leading bits of a positive double: `bits` significant bits kept.
double KeepBits(double v, int bits)
{
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    u &= ~((uint64_t{1} << (53 - bits)) - 1);
    std::memcpy(&v, &u, sizeof v);
    return v;
}

void Split(Quad v, double& hi, double& lo)
{
    hi = static_cast<double>(v);
    lo = static_cast<double>(v - static_cast<Quad>(hi));
}

__attribute__((noinline)) Tables BuildTables()
{
    Tables t;
    const Quad third = Quad(1) / Quad(3);
    const Quad ln2 = LogRatio(third);
    t.ln2Hi = KeepBits(static_cast<double>(ln2), 42);
    t.ln2Lo = static_cast<double>(ln2 - static_cast<Quad>(t.ln2Hi));
    const Quad step = ln2 / 128;
    t.stepHi = KeepBits(static_cast<double>(step), 36);
    const Quad rest = step - static_cast<Quad>(t.stepHi);
    Split(rest, t.stepMid, t.stepLo);
    // x = 2^k z with z in [1 - 2^-9, 2 - 2^-9): interval 0 is
    // [1 - 2^-9, 1 + 2^-8) with c = 1 (log x needs no table term near 1),
    // interval i > 0 is [1 + 2^-8 + (i-1)/128, 1 + 2^-8 + i/128) with c
    // near 1/z at its middle; |z c - 1| <= 2^-8 throughout. -log c keeps its
    // high part on a grid of 2^-42, as k ln2Hi does: their sum is exact.
    t.log[0] = {1.0, 0.0, 0.0, 0.0};
    for (int i = 1; i < kLogSize; ++i) {
        const double c = 1.0 / (1.0 + 0x1p-8 + (i - 0.5) / kLogSize);
        const Quad q = c;
        const Quad T = -LogRatio((q - 1) / (q + 1));
        const double hi = std::nearbyint(static_cast<double>(T) * 0x1p42) * 0x1p-42;
        t.log[i] = {c, hi, static_cast<double>(T - static_cast<Quad>(hi)), 0.0};
    }
    // e^(ln2/128) by its series (16 terms, the last below 2^-140), then
    // its powers: 127 products add at most 2^-106.
    Quad base = 1, term = 1;
    for (int k = 1; k < 16; ++k) {
        term = term * step / static_cast<Quad>(k);
        base += term;
    }
    Quad power = 1;
    for (int j = 0; j < kExpSize; ++j) {
        Split(power, t.exp[j].hi, t.exp[j].lo);
        power *= base;
    }
    return t;
}

const Tables& GetTables()
{
    static const Tables tables = BuildTables();
    return tables;
}

// The lane operations the kernel needs, on four doubles; M is a lane mask.
// (The kernel is written against them so that it reads as the arithmetic.)
// The shared four-double lanes, with AVX2's FMA and integer lanes and the
// table reads.
struct Avx2 : ksvlanes::Doubles4
{
    using I = __m256i;
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I SetI(int64_t v) { return _mm256_set1_epi64x(v); }
    // a b + c, a b - c and c - a b with one rounding.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D Fma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D Fms(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D Fnma(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I AsI(D a) { return _mm256_castpd_si256(a); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D AsD(I a) { return _mm256_castsi256_pd(a); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I AndI(I a, I b) { return _mm256_and_si256(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I OrI(I a, I b) { return _mm256_or_si256(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I AddI(I a, I b) { return _mm256_add_epi64(a, b); }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I SubI(I a, I b) { return _mm256_sub_epi64(a, b); }
    template <int N>
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I Shr(I a)
    {
        return _mm256_srli_epi64(a, N);
    }
    template <int N>
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static I Shl(I a)
    {
        return _mm256_slli_epi64(a, N);
    }
    // The rows at the lanes' byte offsets, turned into columns: two 16-byte
    // loads per lane and a shuffle per column cost less than a gather per
    // column.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void Rows(const LogRow* rows, I index, D& c, D& hi, D& lo)
    {
        const double *r0, *r1, *r2, *r3;
        Lanes(rows, index, r0, r1, r2, r3);
        const D a = Pair(r0, r2), b = Pair(r1, r3);  // (c, hi) of lanes 0 and 2, of 1 and 3
        c = _mm256_unpacklo_pd(a, b);
        hi = _mm256_unpackhi_pd(a, b);
        lo = _mm256_unpacklo_pd(Pair(r0 + 2, r2 + 2), Pair(r1 + 2, r3 + 2));
    }
    // The same with the offsets made from the bases' bits in scalar
    // registers, straight from memory: a shorter way to the loads.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void RowsOf(const LogRow* rows, const double* x, D& c, D& hi, D& lo)
    {
        const double* r[4];
        for (int l = 0; l < 4; ++l) {
            uint64_t b;
            std::memcpy(&b, x + l, sizeof b);
            r[l] = At(rows, static_cast<int64_t>((b + (uint64_t{1} << 44)) >> kLogRowShift) & kLogRowMask);
        }
        const D a = Pair(r[0], r[2]), bb = Pair(r[1], r[3]);
        c = _mm256_unpacklo_pd(a, bb);
        hi = _mm256_unpackhi_pd(a, bb);
        lo = _mm256_unpacklo_pd(Pair(r[0] + 2, r[2] + 2), Pair(r[1] + 2, r[3] + 2));
    }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void Rows(const ExpRow* rows, I index, D& hi, D& lo)
    {
        const double *r0, *r1, *r2, *r3;
        Lanes(rows, index, r0, r1, r2, r3);
        const D a = Pair(r0, r2), b = Pair(r1, r3);
        hi = _mm256_unpacklo_pd(a, b);
        lo = _mm256_unpackhi_pd(a, b);
    }
    template <typename Row>
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void Lanes(const Row* rows, I index, const double*& r0,
                                                       const double*& r1, const double*& r2, const double*& r3)
    {
        const __m128i low = _mm256_castsi256_si128(index), high = _mm256_extracti128_si256(index, 1);
        r0 = At(rows, _mm_cvtsi128_si64(low));
        r1 = At(rows, _mm_extract_epi64(low, 1));
        r2 = At(rows, _mm_cvtsi128_si64(high));
        r3 = At(rows, _mm_extract_epi64(high, 1));
    }
    // The doubles `offset` bytes into the rows (the kernel hands over byte
    // offsets, made in its vectors, rather than row numbers).
    template <typename Row>
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static const double* At(const Row* rows, int64_t offset)
    {
        return reinterpret_cast<const double*>(reinterpret_cast<const char*>(rows) + offset);
    }
    // Two doubles at p in the low half, two at q in the high half.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D Pair(const double* p, const double* q)
    {
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(p)), _mm_load_pd(q), 1);
    }
    // The first `count` lanes (count < kLanes), the others 1.
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static D LoadFirst(const double* p, int count)
    {
        const I lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
        return _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_maskload_pd(p, lanes), _mm256_castsi256_pd(lanes));
    }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void StoreFirst(double* p, D v, int count)
    {
        _mm256_maskstore_pd(p, _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)), v);
    }
    KSV_TARGET_AVX2 KSV_ALWAYS_INLINE static void Clean() { _mm256_zeroupper(); }
};

// The same four lanes with the AVX-512 extensions for them: twice the
// registers, so the kernel's constants stay in them, and masks of their own.
struct Avx512Vl : Avx2
{
    using M = __mmask8;
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Ge(D a, D b) { return _mm256_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Le(D a, D b) { return _mm256_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M Eq(D a, D b) { return _mm256_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static M And(M a, M b) { return static_cast<M>(a & b); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D Pick(M m, D a, D b) { return _mm256_mask_blend_pd(m, b, a); }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static int Bits(M m) { return m; }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static D LoadFirst(const double* p, int count)
    {
        return _mm256_mask_loadu_pd(_mm256_set1_pd(1.0), static_cast<M>((1u << count) - 1), p);
    }
    KSV_TARGET_AVX512 KSV_ALWAYS_INLINE static void StoreFirst(double* p, D v, int count)
    {
        _mm256_mask_storeu_pd(p, static_cast<M>((1u << count) - 1), v);
    }
};

namespace road4 {
using L = Avx2;
#define KSV_POW_TARGET KSV_TARGET_AVX2
#include "ksvlib/foundation/KSVMath_PowLanes_Kernel.h"
#undef KSV_POW_TARGET
}  // namespace road4

namespace road4v {
using L = Avx512Vl;
#define KSV_POW_TARGET KSV_TARGET_AVX512
#include "ksvlib/foundation/KSVMath_PowLanes_Kernel.h"
#undef KSV_POW_TARGET
}  // namespace road4v

// The widest road the level allows, asked without taking it: four lanes
// with AVX-512's registers and masks, else on AVX2 and FMA. (Eight AVX-512
// lanes were quicker on their own, but slowed the code around the calls by
// more.)
ksvmath::PowRoad WideRoad()
{
    using ksvmath::PowRoad;
    return ksvcpu::AtLeast(ksvcpu::kAvx512) ? PowRoad::Avx512Vl
           : ksvcpu::AtLeast(ksvcpu::kAvx2) ? PowRoad::Avx2
                                            : PowRoad::Plain;
}
#endif

}  // namespace

ksvmath::PowRoad ksvmath::PowEachRoad()
{
#if KSV_X86_TARGETS && KSV_HAS_FLOAT128
    return WideRoad();
#else
    return PowRoad::Plain;
#endif
}

int64_t ksvmath::PowEachOn(PowRoad road, const double* x, int64_t n, double y, double* out)
{
    if (road == PowRoad::Plain) return PowPlain(x, n, y, out);
#if KSV_X86_TARGETS && KSV_HAS_FLOAT128
    // Avx512Vl's processors have AVX2 and FMA too.
    if (!ksvcpu::Road(road == PowRoad::Avx512Vl ? ksvcpu::kAvx512 : ksvcpu::kAvx2)) return -1;
    if (!(y >= DBL_MIN && y <= kMaxPower)) return PowPlain(x, n, y, out);
    return road == PowRoad::Avx512Vl ? road4v::PowRuns(x, n, y, out) : road4::PowRuns(x, n, y, out);
#else
    return -1;
#endif
}

int64_t ksvmath::PowEach(const double* x, int64_t n, double y, double* out)
{
#if KSV_X86_TARGETS && KSV_HAS_FLOAT128
    // Fewer values than lanes are done sooner one by one.
    if (n >= 4 && y >= DBL_MIN && y <= kMaxPower) {
        if (ksvcpu::Road(ksvcpu::kAvx512)) return road4v::PowRuns(x, n, y, out);
        if (ksvcpu::Road(ksvcpu::kAvx2)) return road4::PowRuns(x, n, y, out);
    }
#endif
    return PowPlain(x, n, y, out);
}
