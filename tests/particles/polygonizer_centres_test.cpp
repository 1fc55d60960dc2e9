// Particle centres in a tile's cells: the rounding to the quantum, the hold
// within float range, and the lanes against one centre at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "support/scoped.h"

namespace {

uint32_t Bits(float v)
{
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

// The centres of pos taken through ids in a shuffled order, by either road.
std::vector<KSVVector3f> Centres(const std::vector<KSVVector3f>& pos, const std::vector<int>& ids, float cell,
                                 const double first[3], bool lanes)
{
    std::vector<KSVVector3f> out(ids.size());
    const ksvtest::ScopedLevel cap(lanes ? ksvcpu::kAvx512 : ksvcpu::kAvx2);
    ksvpoly::TileCentres(pos.data(), ids.data(), int(ids.size()), cell, first, out.data());
    return out;
}

}  // namespace

// Known answers on cells of half a unit (1 unit = 32768 quanta): halves of a
// quantum go away from zero on both sides, -0 keeps its sign, values past
// 2^52 quanta are whole already, and what lies beyond 1e30 cells (a NaN
// too) is held there. Every road, every block length.
TEST(PolygonizerCentres, RoundingAndHoldOnEveryRoad)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float q = 1.0f / 16384.0f;  // a quantum in cells
    struct Case
    {
        float x;
        double first;
        float want;
    };
    const Case cases[] = {
        {1.0f / 65536.0f, 0.0, q},               // half a quantum up
        {-1.0f / 65536.0f, 0.0, -q},             // and down
        {3.0f / 65536.0f, 0.0, 2.0f * q},        // one and a half
        {-5.0f / 65536.0f, 0.0, -3.0f * q},      // two and a half, down
        {1.4e-5f, 0.0, 0.0f},                    // below half a quantum (2^-16 units, 1.53e-5)
        {-0.0f, 0.0, -0.0f},                     // the sign kept
        {0.0f, 0.0, 0.0f},                       //
        {1.25f, 2.0, 0.5f},                      // 2.5 cells less the first 2
        {-3.0f, -10.0, 4.0f},                    // a negative first
        {137438953472.0f, 0.0, 274877906944.0f}, // 2^37 units: 2^52 quanta, whole
        {3e38f, 0.0, 1e30f},                     // held
        {inf, 0.0, 1e30f},
        {-inf, 0.0, -1e30f},
        {std::nanf(""), 0.0, 1e30f},             // a NaN ends high
        {1.0f, 3e30, -1e30f},                    // a first far beyond
    };
    for (const bool lanes : {true, false})
        for (const Case& c : cases) {
            // The case on every axis and at every place of a block of up to nineteen.
            for (int count = 1; count <= 19; count += 6) {
                std::vector<KSVVector3f> pos(size_t(count), KSVVector3f{0.5f, 0.5f, 0.5f});
                std::vector<int> ids(static_cast<size_t>(count));
                for (int k = 0; k < count; ++k) ids[size_t(k)] = count - 1 - k;
                for (int at = 0; at < count; ++at) {
                    pos[size_t(ids[size_t(at)])] = KSVVector3f{c.x, c.x, c.x};
                    const double first[3] = {c.first, c.first, c.first};
                    const std::vector<KSVVector3f> out = Centres(pos, ids, 0.5f, first, lanes);
                    SCOPED_TRACE(::testing::Message() << "x " << c.x << " first " << c.first << " lanes " << lanes
                                                      << " count " << count << " at " << at);
                    EXPECT_EQ(Bits(out[size_t(at)].x), Bits(c.want));
                    EXPECT_EQ(Bits(out[size_t(at)].y), Bits(c.want));
                    EXPECT_EQ(Bits(out[size_t(at)].z), Bits(c.want));
                    pos[size_t(ids[size_t(at)])] = KSVVector3f{0.5f, 0.5f, 0.5f};
                }
            }
        }
}

// Random centres near halves of a quantum and anywhere, on a cell size that
// is no power of two and tiles far from the origin: the lanes give the bits
// of one centre at a time.
TEST(PolygonizerCentres, LanesGiveTheBitsOfOneAtATime)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> quanta(-2000000, 2000000);
    const float cells[] = {1.0f / 3.0f, 0.1f, 0.5f};
    for (const float cell : cells)
        for (int trial = 0; trial < 20; ++trial) {
            const int count = 1 + int(rng() % 70);
            std::vector<KSVVector3f> pos(static_cast<size_t>(count));
            for (KSVVector3f& p : pos) {
                auto axis = [&]() {
                    switch (rng() % 3) {
                    case 0: return u(rng) * 1000.0f;
                    // Half a quantum from a whole one: the rounding's edge.
                    case 1: return static_cast<float>((quanta(rng) + 0.5) * double(cell) / 16384.0);
                    default: return std::nextafter(static_cast<float>(quanta(rng) * double(cell) / 16384.0), 0.0f);
                    }
                };
                p = {axis(), axis(), axis()};
            }
            std::vector<int> ids(static_cast<size_t>(count));
            for (int k = 0; k < count; ++k) ids[size_t(k)] = int(rng() % unsigned(count));
            const double first[3] = {std::floor(u(rng) * 5000.0), std::floor(u(rng) * 5000.0), -3.0};
            const std::vector<KSVVector3f> lanes = Centres(pos, ids, cell, first, true);
            const std::vector<KSVVector3f> plain = Centres(pos, ids, cell, first, false);
            for (int k = 0; k < count; ++k) {
                const KSVVector3f one = ksvpoly::TileCentre(pos[size_t(ids[size_t(k)])], cell, first);
                ASSERT_EQ(std::memcmp(&plain[size_t(k)], &one, sizeof(one)), 0) << k;
                ASSERT_EQ(std::memcmp(&lanes[size_t(k)], &one, sizeof(one)), 0)
                    << "cell " << cell << " trial " << trial << " centre " << k;
            }
        }
}
