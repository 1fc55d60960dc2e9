// The sphere coverage's eight-lane lens volume: its quotient estimate and the
// division it falls back to where the estimate lies near the middle between
// two floats. The fallback is rare (about one lane in half a million), so the
// quotients that take it are searched for here among those of real cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/grid/raster/KSVGrid_SphereQuotient.h"

#if KSV_X86_TARGETS

namespace {

constexpr double kPi = 3.141592653589793;
constexpr float kCellSphereRadius = 0.62035f;

// A lens of the coverage: the cell's own sphere (radius 0.62035 about its
// middle, dm from the sphere's centre) cut by a sphere of radius r, as
// numerator and denominator in the plain road's operations and order.
struct Lens
{
    double num, den;
};

Lens LensOf(float r, float dm)
{
    const double d = dm, rr = r, RR = double(kCellSphereRadius + r);
    const double poly = d * d + 2.0 * d * RR - 3.0 * (rr * rr + 0.384834141) + 3.7221 * rr;
    return {kPi * (RR - d) * (RR - d) * poly, 12.0 * d};
}

// The plain road's third of the lens volume.
float PlainThird(const Lens& l) { return static_cast<float>(0.33333 * (l.num / l.den)); }

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

uint64_t Bits(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Eight lenses through the lanes: the third and the volume of each.
KSV_TARGET_AVX512 void LanesThird(const Lens* l, unsigned unread, float* third,
                                   double* volume)
{
    alignas(64) double num[8], den[8];
    for (int i = 0; i < 8; ++i) {
        num[i] = l[i].num;
        den[i] = l[i].den;
    }
    __m512d V;
    _mm256_storeu_ps(third, ksvgrid::LensQuotient512::LensThird(_mm512_load_pd(num), _mm512_load_pd(den),
                                                                __mmask8(unread), V));
    _mm512_storeu_pd(volume, V);
}

// Which of eight lenses the lanes send to the division.
KSV_TARGET_AVX512 unsigned NearMiddle(const Lens* l)
{
    alignas(64) double num[8], den[8];
    for (int i = 0; i < 8; ++i) {
        num[i] = l[i].num;
        den[i] = l[i].den;
    }
    using Q = ksvgrid::LensQuotient512;
    const __m512d q = Q::NearQuotient(_mm512_load_pd(num), _mm512_load_pd(den));
    const __m512d t = _mm512_mul_pd(_mm512_set1_pd(0.33333), q);
    return Q::NearFloatMiddle(t);
}

// Lenses of cells that cut the sphere's surface (the lens road's: the middle
// between r - 0.62035 and r + 0.62035 from the centre) that the lanes send to
// the division, searched in a fixed sequence; `ordinary` gets as many that
// they do not.
void FindLenses(size_t want, std::vector<Lens>& near, std::vector<Lens>& ordinary)
{
    uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&s] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return float((s >> 40) & 0xFFFFFF) / float(0x1000000);
    };
    Lens batch[8];
    for (int64_t tries = 0; near.size() < want && tries < (int64_t(1) << 24); ++tries) {
        for (Lens& l : batch) {
            const float r = 1.5f + 14.0f * next();
            const float dm = std::sqrt((r - kCellSphereRadius) * (r - kCellSphereRadius) + 2.4814f * r * next());
            l = LensOf(r, dm);
        }
        const unsigned m = NearMiddle(batch);
        for (int i = 0; i < 8; ++i) {
            if (m >> i & 1) near.push_back(batch[i]);
            else if (ordinary.size() < want) ordinary.push_back(batch[i]);
        }
    }
}

}  // namespace

TEST(SphereQuotient, LanesNearAFloatMiddleDivideAndGiveThePlainBytes)
{
    if (ksvcpu::Native() < ksvcpu::kAvx512) GTEST_SKIP() << "the eight-lane road needs AVX-512";
    std::vector<Lens> near, ordinary;
    FindLenses(8, near, ordinary);
    ASSERT_EQ(near.size(), 8u) << "no lens found that takes the division";

    // A lane each near a middle among ordinary ones, then all eight near one:
    // every lane read gives the plain road's third, and where any lane took
    // the division the volume is the quotient itself.
    for (int k = 0; k <= 8; ++k) {
        Lens l[8];
        for (int i = 0; i < 8; ++i)
            l[i] = k == 8 ? near[size_t(i)] : (i == k ? near[size_t(k)] : ordinary[size_t(i)]);
        float third[8];
        double volume[8];
        LanesThird(l, 0u, third, volume);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(Bits(third[i]), Bits(PlainThird(l[i]))) << "set " << k << " lane " << i;
            EXPECT_EQ(Bits(volume[i]), Bits(l[i].num / l[i].den)) << "set " << k << " lane " << i;
        }
    }
}

TEST(SphereQuotient, OrdinaryLanesKeepTheEstimateAndStillGiveThePlainBytes)
{
    if (ksvcpu::Native() < ksvcpu::kAvx512) GTEST_SKIP() << "the eight-lane road needs AVX-512";
    std::vector<Lens> near, ordinary;
    FindLenses(8, near, ordinary);
    ASSERT_EQ(near.size(), 8u);
    // Eight ordinary lanes: no division, the estimate's third rounds to the
    // plain one. A lane near a middle that is not read (inside the sphere or
    // under the big share) sends nothing to the division either.
    for (int unreadNear = 0; unreadNear < 2; ++unreadNear) {
        Lens l[8];
        for (int i = 0; i < 8; ++i) l[i] = ordinary[size_t(i)];
        if (unreadNear) l[3] = near[0];
        float third[8];
        double volume[8];
        LanesThird(l, unreadNear ? 1u << 3 : 0u, third, volume);
        for (int i = 0; i < 8; ++i) {
            if (unreadNear && i == 3) continue;
            EXPECT_EQ(Bits(third[i]), Bits(PlainThird(l[i]))) << "lane " << i;
            EXPECT_NEAR(volume[i], l[i].num / l[i].den, 1e-14 * std::fabs(l[i].num / l[i].den)) << "lane " << i;
        }
    }
}

#endif
