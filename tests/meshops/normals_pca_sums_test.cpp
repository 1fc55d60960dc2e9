// A centre's weight bases, moment sums and neighbour normal sums (with the
// moments, or over the records facing the centre alone), the lanes' road
// against the plain one, bit for bit, on random records with the edge values
// mixed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

using Record = KSVGeometry::pcaNrm_record;

// The same bits, or both not numbers (a NaN's payload may come from either
// operand of an addition).
bool Same(double a, double b)
{
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

// A random record at vertex v: offsets from `special` (picks below 6) or
// uniform, a uniform distance, and a zero weight (picks below 4, as outside
// the ball) or one of every size with every bit of a power's result in use.
template <typename Rng, typename Unit, typename Pick, typename Mantissa>
void RandomRecord(Record& r, int v, const float (&special)[6], int weightBias, Rng& rng, Unit& unit, Pick& pick,
                  Mantissa& mantissa)
{
    r.vertex = v;
    for (float& o : r.offset) {
        const int k = pick(rng);
        o = k < 6 ? special[k] : unit(rng);
    }
    r.distance = unit(rng);
    const int k = pick(rng);
    r.weight = k < 4 ? 0.0 : std::ldexp(mantissa(rng), k - weightBias);
}

// The one-pass sums of records[0, count) with their weights handed over side
// by side, and the records' own weights spoilt (not numbers): the weights
// must be read from the array alone.
void CentreSumsOfWeights(const std::vector<Record>& recs, int count, const KSVVector3f* normals,
                         const KSVVector3f& nv, double moments[7], KSVVector3f& sum, double& A)
{
    std::vector<double> weights(count);
    std::vector<Record> spoilt(recs.begin(), recs.begin() + count);
    for (int i = 0; i < count; ++i) {
        weights[i] = recs[i].weight;
        spoilt[i].weight = std::numeric_limits<double>::quiet_NaN();
    }
    ksvpca::CentreSums(spoilt.data(), weights.data(), count, normals, nv, moments, sum, A);
}

TEST(NormalsViaPCASums, WeightBasesAreThePlainOnes)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 15);
    const double radii[] = {1.0, 0.75, 1.0 / 3.0, 3.7, 1e-3, 0.5};
    const int capacity = 67;
    std::vector<Record> recs(capacity);
    std::vector<double> fast(capacity), plain(capacity);
    int inside = 0;
    for (int n = 0; n < 6000; ++n) {
        const double radius = radii[n % 6];
        const double r2 = radius * radius;
        // Centres, rims and beyond, zero, tiny and huge squared distances.
        const float special[] = {0.0f, -0.0f, static_cast<float>(r2), std::nextafter(static_cast<float>(r2), 0.0f),
                                 static_cast<float>(r2 / 4.0), 1e-40f, 3e38f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
        const int count = n % 3 == 0 ? n % 9 : 1 + static_cast<int>(unit(rng) * (capacity - 1));
        for (int i = 0; i < capacity; ++i) {
            const int k = pick(rng);
            recs[i].distance = k < 9 ? special[k] : static_cast<float>(r2) * 1.2f * unit(rng);
        }
        // A run of records from any place, as the centre's own first
        // record is left out of it.
        const int from = pick(rng) < 8 ? 0 : pick(rng) % 3;
        const int numBases = std::max(0, count - from);
        std::fill(fast.begin(), fast.end(), -1.0);
        std::fill(plain.begin(), plain.end(), -1.0);
        ksvpca::WeightBases(recs.data() + from, numBases, radius, fast.data());
        ksvpca::WeightBasesPlain(recs.data() + from, numBases, radius, plain.data());
        for (int j = 0; j < capacity; ++j) {
            ASSERT_TRUE(Same(fast[j], plain[j])) << "case " << n << " base " << j;
            inside += j < numBases && plain[j] > 0.0;
        }
        // The plain road is the one-record formula, record by record.
        for (int j = 0; j < numBases; ++j)
            ASSERT_TRUE(Same(plain[j], ksvpca::WeightBase(recs[from + j].distance, radius)))
                << "case " << n << " base " << j;
    }
    EXPECT_GT(inside, 40000);
}

TEST(NormalsViaPCASums, MomentSumsAreThePlainOnes)
{
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 19);
    const float special[] = {0.0f, -0.0f, 1e-30f, -3e37f, 3e37f, 1e-41f};
    const int capacity = 515;
    std::vector<Record> recs(capacity);
    // The moments come from the centre's one pass; its normal sums have
    // tests of their own.
    const KSVVector3f up{0.0f, 0.0f, 1.0f};
    const std::vector<KSVVector3f> normals(capacity, up);
    for (int n = 0; n < 4000; ++n) {
        // No records, one, a few, and a full buffer.
        const int count = n % 4 == 0 ? n % 3 : (n % 4 == 1 ? capacity : 1 + static_cast<int>(pick(rng) * 13.5f));
        for (int i = 0; i < count; ++i) RandomRecord(recs[i], i, special, 10, rng, unit, pick, mantissa);
        if (n % 50 == 7) recs[count / 2].offset[n % 3] = std::numeric_limits<float>::quiet_NaN();
        double fast[7], plain[7];
        KSVVector3f sum{0.0f, 0.0f, 0.0f};
        double A = 0.0;
        CentreSumsOfWeights(recs, count, normals.data(), up, fast, sum, A);
        ksvpca::MomentSumsPlain(recs.data(), count, plain);
        for (int k = 0; k < 7; ++k) ASSERT_TRUE(Same(fast[k], plain[k])) << "case " << n << " sum " << k;
    }
}

TEST(NormalsViaPCASums, NeighbourNormalSumIsThePlainOne)
{
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 23);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int numNormals = 97, capacity = 67;
    std::vector<KSVVector3f> normals(numNormals);
    std::vector<Record> recs(capacity);
    int facing = 0, away = 0, below = 0;
    for (int n = 0; n < 4000; ++n) {
        // The centre's normal along an axis now and then, so that the dot
        // products hit 0.5 and 0 exactly.
        const KSVVector3f nv =
            n % 3 == 0 ? KSVVector3f{1.0f, 0.0f, 0.0f} : KSVVector3f{unit(rng), unit(rng), unit(rng)};
        for (KSVVector3f& k : normals) {
            const int c = pick(rng);
            if (c == 0) k = {0.5f, unit(rng), unit(rng)};
            else if (c == 1) k = {0.0f, -0.0f, unit(rng)};
            else if (c == 2) k = {-0.0f, -0.0f, -0.0f};
            else if (c == 3 && n % 40 == 1) k = {inf, 0.0f, 0.0f};
            else if (c == 3 && n % 40 == 2) k = {-inf, 0.0f, 0.0f};
            else if (c == 3 && n % 40 == 3) k = {nan, 0.0f, 0.0f};
            else k = {unit(rng), unit(rng), unit(rng)};
        }
        // No records, a few, and every count between up to a full buffer.
        const int count = n % 5 == 0 ? n % 7 : 1 + static_cast<int>(pick(rng) * 2.8f);
        for (int i = 0; i < count; ++i) {
            recs[i].vertex = static_cast<int>(unit(rng) * 48.0f) + 48;
            const int k = pick(rng);
            recs[i].weight = k < 3 ? 0.0 : std::ldexp(mantissa(rng), k - 12);
        }
        // From zero, as the operation starts, and from sums already made.
        const KSVVector3f start = n % 2 ? KSVVector3f{0.0f, 0.0f, 0.0f} : KSVVector3f{unit(rng), unit(rng), unit(rng)};
        const double startA = n % 2 ? 0.0 : mantissa(rng);
        KSVVector3f fast = start, plain = start;
        double fastA = startA, plainA = startA;
        double moments[7];
        CentreSumsOfWeights(recs, count, normals.data(), nv, moments, fast, fastA);
        ksvpca::NeighbourNormalSumPlain(recs.data(), count, normals.data(), nv, plain, plainA);
        ASSERT_TRUE(Same(fast.x, plain.x) && Same(fast.y, plain.y) && Same(fast.z, plain.z) && Same(fastA, plainA))
            << "case " << n;
        // The records facing nv gathered side by side with their weights,
        // then summed.
        std::vector<int> place(count);
        std::vector<float> dots(count);
        std::vector<KSVVector3f> faced(count);
        std::vector<double> weights(count);
        const ksvpca::FacingRecords f{place.data(), dots.data(), faced.data(), weights.data()};
        const int facingCount = ksvpca::GatherFacing(recs.data(), count, normals.data(), nv, f);
        for (int k = 0; k < facingCount; ++k) weights[k] = recs[place[k]].weight;
        KSVVector3f alone = start;
        double aloneA = startA;
        ksvpca::FacingSum(f, facingCount, alone, aloneA);
        ASSERT_TRUE(Same(alone.x, plain.x) && Same(alone.y, plain.y) && Same(alone.z, plain.z) && Same(aloneA, plainA))
            << "case " << n;
        for (int i = 0; i < count; ++i) {
            const float dot = normals[recs[i].vertex].Dot(nv);
            facing += dot >= 0.5f;
            below += dot > 0.0f && dot < 0.5f;
            away += dot <= 0.0f;
        }
    }
    // Every branch of the plain road taken often.
    EXPECT_GT(facing, 5000);
    EXPECT_GT(below, 5000);
    EXPECT_GT(away, 10000);
}

// Both sums in one pass give the bits of each plain road, for every count of
// records (each remainder of four, up to a full buffer), with zero and
// outsized weights and offsets, normals facing away, at the ramp's ends and
// not numbers, and sums started from zero or from values already made.
TEST(NormalsViaPCASums, CentreSumsAreThePlainOnes)
{
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<double> mantissa(1.0, 2.0);
    std::uniform_int_distribution<int> pick(0, 23);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0.0f, -0.0f, 1e-30f, -3e37f, 3e37f, 1e-41f};
    const int numNormals = 211, capacity = 515;
    std::vector<KSVVector3f> normals(numNormals);
    std::vector<Record> recs(capacity);
    for (int n = 0; n < 3000; ++n) {
        const KSVVector3f nv =
            n % 3 == 0 ? KSVVector3f{0.0f, 1.0f, 0.0f} : KSVVector3f{unit(rng), unit(rng), unit(rng)};
        for (KSVVector3f& k : normals) {
            const int c = pick(rng);
            if (c == 0) k = {unit(rng), 0.5f, unit(rng)};
            else if (c == 1) k = {unit(rng), -0.0f, unit(rng)};
            else if (c == 2 && n % 30 == 1) k = {nan, 0.0f, 0.0f};
            else k = {unit(rng), unit(rng), unit(rng)};
        }
        const int count = n % 3 == 0 ? n % 13 : (n % 3 == 1 ? capacity - n % 5 : 1 + pick(rng) * 9);
        for (int i = 0; i < count; ++i) {
            const int v = static_cast<int>((unit(rng) + 1.0f) * 0.5f * (numNormals - 1));
            RandomRecord(recs[i], v, special, 14, rng, unit, pick, mantissa);
        }
        const KSVVector3f start = n % 2 ? KSVVector3f{0.0f, 0.0f, 0.0f} : KSVVector3f{unit(rng), unit(rng), unit(rng)};
        const double startA = n % 2 ? 0.0 : mantissa(rng);
        double fast[7], plain[7];
        KSVVector3f fastSum = start, plainSum = start;
        double fastA = startA, plainA = startA;
        CentreSumsOfWeights(recs, count, normals.data(), nv, fast, fastSum, fastA);
        ksvpca::CentreSumsPlain(recs.data(), count, normals.data(), nv, plain, plainSum, plainA);
        for (int k = 0; k < 7; ++k) ASSERT_TRUE(Same(fast[k], plain[k])) << "case " << n << " moment " << k;
        ASSERT_TRUE(Same(fastSum.x, plainSum.x) && Same(fastSum.y, plainSum.y) && Same(fastSum.z, plainSum.z) &&
                    Same(fastA, plainA))
            << "case " << n;
    }
}

}  // namespace
