// The platform header and the dispatch points built on it: each level's
// attribute enables what the level promises, the dispatch points take the
// road of every level the run can reach (debug builds keep the mark), the
// spin-wait hint and the wide float work, and the shared lane types agree
// with the plain comparisons at every width, NaNs and signed zeros included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMath_PowLanes.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "support/scoped.h"

namespace {

using ksvcpu::Level;

#if KSV_X86_TARGETS
// One instruction of each set a level promises (KSVCpu.h), built with the
// level's attribute: a set the attribute did not enable would not compile.
KSV_TARGET_AVX uint32_t AvxPromise()
{
    const __m256 sum = _mm256_add_ps(_mm256_set1_ps(1.5f), _mm256_set1_ps(2.0f));  // AVX
    const __m128 half = _mm_cvtph_ps(_mm_set1_epi16(0x3C00));                       // F16C: 1.0
    return static_cast<uint32_t>(_mm256_cvtss_f32(sum) + _mm_cvtss_f32(half));     // 4.5 -> 4
}
KSV_TARGET_AVX2 uint32_t Avx2Promise()
{
    const __m256i i = _mm256_add_epi32(_mm256_set1_epi32(3), _mm256_set1_epi32(4));  // AVX2: 7
    const __m256 f = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), _mm256_set1_ps(3.0f), _mm256_set1_ps(1.0f));  // FMA: 7
    const uint32_t bits = static_cast<uint32_t>(_mm_popcnt_u32(0xF0u));  // POPCNT: 4
    const uint32_t low = _tzcnt_u32(0x100u);                            // BMI1: 8
    const uint32_t deposit = _pdep_u32(0x3u, 0xF0u);                    // BMI2: 0x30
    return static_cast<uint32_t>(_mm256_cvtsi256_si32(i)) + static_cast<uint32_t>(_mm256_cvtss_f32(f)) + bits +
           low + deposit;
}
KSV_TARGET_AVX512 uint32_t Avx512Promise()
{
    // (Stored whole: the reductions and narrowing casts leave the compiler
    // warning of an undefined source.)
    float f[16];
    int8_t b[64];
    double d[8];
    _mm512_storeu_ps(f, _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_set1_ps(1.0f)));             // F: 2
    _mm512_storeu_si512(b, _mm512_add_epi8(_mm512_set1_epi8(1), _mm512_set1_epi8(2)));             // BW: 3
    _mm512_storeu_pd(d, _mm512_and_pd(_mm512_set1_pd(5.0), _mm512_set1_pd(5.0)));                  // DQ: 5
    const __mmask8 m = _mm256_cmp_ps_mask(_mm256_set1_ps(1.0f), _mm256_set1_ps(2.0f), _CMP_LT_OQ);  // VL: 0xFF
    return static_cast<uint32_t>(f[15]) + static_cast<uint32_t>(b[63]) + static_cast<uint32_t>(d[7]) + m;
}
#endif

TEST(Platform, EachLevelsAttributeEnablesWhatTheLevelPromises)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx)) {
        EXPECT_EQ(AvxPromise(), 4u);
    }
    if (ksvcpu::Road(ksvcpu::kAvx2)) {
        EXPECT_EQ(Avx2Promise(), 7u + 7u + 4u + 8u + 0x30u);
    }
    if (ksvcpu::Road(ksvcpu::kAvx512)) {
        EXPECT_EQ(Avx512Promise(), 2u + 3u + 5u + 0xFFu);
    }
#else
    GTEST_SKIP() << "no target attributes in this build";
#endif
}

// The dispatch points that ask the level through Road: at each level the
// run can reach, the road they mark is the one that level allows, and what
// they give is the plain road's.
TEST(Platform, DispatchPointsTakeTheirLevelsRoad)
{
    struct Site
    {
        const char* name;
        Level road[ksvcpu::kLevelCount];  // the road taken at each level
        std::function<std::vector<uint8_t>()> run;
    };
    const std::vector<Site> sites = {
        {"half to float",
         {ksvcpu::kPlain, ksvcpu::kPlain, ksvcpu::kAvx, ksvcpu::kAvx, ksvcpu::kAvx},
         [] {
             std::vector<uint16_t> h(37);
             for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint16_t>(0x3C00 + 977 * i);
             h[5] = 0x7E01;  // a NaN: its group takes the table
             std::vector<float> f(h.size());
             ksvhalf::ToFloats(h.data(), f.data(), static_cast<int64_t>(h.size()));
             std::vector<uint8_t> out(f.size() * sizeof(float));
             std::memcpy(out.data(), f.data(), out.size());
             return out;
         }},
        {"powers",
         {ksvcpu::kPlain, ksvcpu::kPlain, ksvcpu::kPlain, ksvcpu::kAvx2, ksvcpu::kAvx512},
         [] {
             std::vector<double> x(21), y(x.size());
             for (size_t i = 0; i < x.size(); ++i) x[i] = 0.37 + 1.93 * static_cast<double>(i);
             ksvmath::PowEach(x.data(), static_cast<int64_t>(x.size()), 2.7, y.data());
             std::vector<uint8_t> out(y.size() * sizeof(double));
             std::memcpy(out.data(), y.data(), out.size());
             return out;
         }},
        {"point-triangle lanes",
         {ksvcpu::kPlain, ksvcpu::kSse2, ksvcpu::kAvx, ksvcpu::kAvx, ksvcpu::kAvx},
         [] {
             KSVVector3f corners[3][8];
             const KSVVector3f* a[8];
             const KSVVector3f* b[8];
             const KSVVector3f* c[8];
             for (int l = 0; l < 8; ++l) {
                 const float s = 0.25f * static_cast<float>(l);
                 corners[0][l] = KSVVector3f{s, 0.0f, 0.0f};
                 corners[1][l] = KSVVector3f{1.0f, s, 0.5f};
                 corners[2][l] = KSVVector3f{0.0f, 1.0f, s};
                 a[l] = &corners[0][l];
                 b[l] = &corners[1][l];
                 c[l] = &corners[2][l];
             }
             float sq[8];
             KSVVector3f w[8];
             KSVMath::GetSquareDistancesBetweenPointAndTriangles(KSVVector3f{0.3f, 0.8f, -0.6f}, 7, a, b, c, sq, w);
             std::vector<uint8_t> out(7 * (sizeof(float) + sizeof(KSVVector3f)));
             std::memcpy(out.data(), sq, 7 * sizeof(float));
             std::memcpy(out.data() + 7 * sizeof(float), w, 7 * sizeof(KSVVector3f));
             return out;
         }},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        std::vector<uint8_t> plain;
        for (const Level level : ksvtest::LevelsUpToCurrent()) {
            SCOPED_TRACE(ksvcpu::LevelName(level));
            const ksvtest::ScopedLevel cap(level);
            ksvcpu::ResetTaken();
            const std::vector<uint8_t> out = site.run();
            if (level == ksvcpu::kPlain) plain = out;
            EXPECT_EQ(out, plain);
            if (ksvcpu::TakenIsKept()) {
                EXPECT_EQ(ksvcpu::HighestTaken(), site.road[level]);
            }
        }
    }
}

TEST(Platform, SpinPauseAndWideFloat)
{
    for (int i = 0; i < 4; ++i) KSVSpinPause();
#if KSV_HAS_FLOAT128
    // 113 bits: 1 + 2^-100 is kept, where a double would round it to 1.
    const KSVFloat128 one = 1;
    const KSVFloat128 tiny = static_cast<KSVFloat128>(std::ldexp(1.0, -100));
    EXPECT_NE(static_cast<double>(((one + tiny) - one) / tiny), 0.0);
    EXPECT_EQ(static_cast<double>(((one + tiny) - one) / tiny), 1.0);
#endif
}

#if KSV_X86_TARGETS
// Pairs a, b for the comparisons, NaNs and signed zeros among them.
struct Pair
{
    float a, b;
};
const Pair kPairs[8] = {
    {1.0f, 2.0f},
    {2.0f, 1.0f},
    {-0.0f, 0.0f},
    {3.5f, 3.5f},
    {std::numeric_limits<float>::quiet_NaN(), 1.0f},
    {1.0f, std::numeric_limits<float>::quiet_NaN()},
    {-std::numeric_limits<float>::infinity(), -1e30f},
    {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
};

// The plain answers: bit l of each mask for pair l; and Pick(Lt, a, b).
struct Answers
{
    int le = 0, ge = 0, lt = 0, gt = 0, eq = 0, notLess = 0, unordered = 0;
    float pick[8];
};
Answers Plain()
{
    Answers r;
    for (int l = 0; l < 8; ++l) {
        const float a = kPairs[l].a, b = kPairs[l].b;
        r.le |= (a <= b) << l;
        r.ge |= (a >= b) << l;
        r.lt |= (a < b) << l;
        r.gt |= (a > b) << l;
        r.eq |= (a == b) << l;
        r.notLess |= !(a < b) << l;
        r.unordered |= (std::isnan(a) || std::isnan(b)) << l;
        r.pick[l] = a < b ? a : b;
    }
    return r;
}

// (Built for the avx level, as the eight-float lanes need: a template's
// attribute cannot depend on its lane type.)
template <class L, int kFirst>
KSV_TARGET_AVX Answers FloatLanes(Answers r)
{
    using F = typename L::F;
    float a[L::kLanes], b[L::kLanes];
    for (int l = 0; l < L::kLanes; ++l) {
        a[l] = kPairs[kFirst + l].a;
        b[l] = kPairs[kFirst + l].b;
    }
    const F va = L::Load(a), vb = L::Load(b);
    r.le |= L::Bits(L::Le(va, vb)) << kFirst;
    r.ge |= L::Bits(L::Ge(va, vb)) << kFirst;
    r.lt |= L::Bits(L::Lt(va, vb)) << kFirst;
    r.gt |= L::Bits(L::Gt(va, vb)) << kFirst;
    r.eq |= L::Bits(L::Eq(va, vb)) << kFirst;
    r.notLess |= L::Bits(L::NotLess(va, vb)) << kFirst;
    r.unordered |= L::Bits(L::Unordered(va, vb)) << kFirst;
    L::Store(r.pick + kFirst, L::Pick(L::Lt(va, vb), va, vb));
    return r;
}
KSV_TARGET_AVX Answers Fours()
{
    return FloatLanes<ksvlanes::Floats4, 4>(FloatLanes<ksvlanes::Floats4, 0>(Answers{}));
}
KSV_TARGET_AVX Answers Eights() { return FloatLanes<ksvlanes::Floats8, 0>(Answers{}); }
// The doubles: the pairs widened (exactly), four at a time.
KSV_TARGET_AVX Answers Doubles()
{
    using L = ksvlanes::Doubles4;
    Answers r;
    for (int first = 0; first < 8; first += 4) {
        double a[4], b[4], pick[4];
        for (int l = 0; l < 4; ++l) {
            a[l] = kPairs[first + l].a;
            b[l] = kPairs[first + l].b;
        }
        const L::D va = L::Load(a), vb = L::Load(b);
        r.le |= L::Bits(L::Le(va, vb)) << first;
        r.ge |= L::Bits(L::Ge(va, vb)) << first;
        r.lt |= L::Bits(L::template Cmp<_CMP_LT_OQ>(va, vb)) << first;
        r.gt |= L::Bits(L::template Cmp<_CMP_GT_OQ>(va, vb)) << first;
        r.eq |= L::Bits(L::Eq(va, vb)) << first;
        r.notLess |= L::Bits(L::template Cmp<_CMP_NLT_UQ>(va, vb)) << first;
        r.unordered |= L::Bits(L::template Cmp<_CMP_UNORD_Q>(va, vb)) << first;
        L::Store(pick, L::Pick(L::template Cmp<_CMP_LT_OQ>(va, vb), va, vb));
        for (int l = 0; l < 4; ++l) r.pick[first + l] = static_cast<float>(pick[l]);
    }
    return r;
}

void ExpectSame(const Answers& got, const Answers& want)
{
    EXPECT_EQ(got.le, want.le);
    EXPECT_EQ(got.ge, want.ge);
    EXPECT_EQ(got.lt, want.lt);
    EXPECT_EQ(got.gt, want.gt);
    EXPECT_EQ(got.eq, want.eq);
    EXPECT_EQ(got.notLess, want.notLess);
    EXPECT_EQ(got.unordered, want.unordered);
    EXPECT_EQ(std::memcmp(got.pick, want.pick, sizeof got.pick), 0);
}
#endif

TEST(Lanes, ComparisonsAndPicksAreThePlainOnesAtEveryWidth)
{
#if KSV_X86_TARGETS
    if (!ksvcpu::AtLeast(ksvcpu::kAvx)) GTEST_SKIP() << "below the avx level";
    const Answers want = Plain();
    {
        SCOPED_TRACE("four floats");
        ExpectSame(Fours(), want);
        SCOPED_TRACE("eight floats");
        ExpectSame(Eights(), want);
        SCOPED_TRACE("four doubles");
        ExpectSame(Doubles(), want);
    }
#else
    GTEST_SKIP() << "no lane types in this build";
#endif
}

}  // namespace
