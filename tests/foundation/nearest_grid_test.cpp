// The grid of positions answers a query hinted with a nearby element as the
// compact search copy does: the same element and distance, or a tie where
// the copy meets one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "octree_util.h"

namespace {

// The copy made from the positions and the cube of an octree over them.
struct Copy
{
    KSVOctree tree;
    KSVMemory rec;
    KSVOctreeNearest alone;
    explicit Copy(const std::vector<KSVVector3f>& p)
    {
        tree.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, 0.0f, 9, 0, 0, 0, 0, 0, 0.0f,
                   ksv_threadingSingle, octtest::PosCb, nullptr, nullptr, 0, nullptr, nullptr, 1, 0);
        if (tree.root) alone.Build(p.data(), static_cast<int>(p.size()), tree.root->boxMin, tree.root->boxMax, rec);
    }
};

// Compares the grid's answer with the copy's; counts the grid's answers.
struct Tally
{
    int answered = 0, ties = 0, asked = 0;
};
// The grid filled beside other work on the team answers the same.
void ExpectAsTheCopy(const KSVNearestGrid& grid, const KSVNearestGrid& teamGrid, const KSVOctreeNearest& copy,
                     const KSVVector3f& q, int hint, Tally& t)
{
    float dg = -7.0f, dt = -7.0f, dc = -7.0f;
    const int g = grid.FindClosestElement(q, hint, dg);
    ASSERT_EQ(teamGrid.FindClosestElement(q, hint, dt), g);
    ASSERT_EQ(dt, dg);
    if (g == KSVNearestGrid::kAskCopy) {
        ++t.asked;
        return;
    }
    const int c = copy.FindClosestElementWith(q, dc, [](int) {});
    if (g == KSVNearestGrid::kTie) {
        ++t.ties;
        ASSERT_EQ(c, KSVOctreeNearest::kUnsettled) << q.x << " " << q.y << " " << q.z << " hint " << hint;
    } else {
        ++t.answered;
        ASSERT_EQ(c, g) << q.x << " " << q.y << " " << q.z << " hint " << hint;
    }
    ASSERT_EQ(dc, dg) << q.x << " " << q.y << " " << q.z << " hint " << hint;
}

// Clouds, a plane, a lattice (ties half way between its points), twins (ties
// at any distance) and points without numbers; each element's query moved
// from it by up to `off`, hinted with the element, a neighbour in the input
// order and any element.
TEST(KSVNearestGrid, HintedQueriesGiveTheCopysAnswers)
{
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> step(-1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int shape = 0; shape < 5; ++shape) {
        SCOPED_TRACE(shape);
        std::vector<KSVVector3f> p;
        const int n = shape == 4 ? 40 : 6000;
        for (int i = 0; i < n; ++i) {
            KSVVector3f v = {u(rng), u(rng), u(rng)};
            if (shape == 1) v.y = 0.25f;                                                                // a plane
            if (shape == 2) v = {std::round(8.0f * v.x), std::round(8.0f * v.y), std::round(4.0f * v.z)};  // a lattice
            if (shape == 3 && i % 7 == 3) v = p[size_t(i / 2)];                                         // twins
            if (shape == 3 && i % 11 == 5) v.y = nan;                                                   // no number
            p.push_back(v);
        }
        int unnumbered = 0;
        for (const KSVVector3f& v : p) unnumbered += std::isnan(v.y);
        Copy copy(p);
        ASSERT_TRUE(copy.alone.IsBuilt());
        KSVMemory rec;
        KSVNearestGrid grid, teamGrid;
        ASSERT_TRUE(grid.Build(p.data(), n, rec));
        int calls = 0;
        ASSERT_TRUE(teamGrid.Build(p.data(), n, rec, ksv_threadingMulti, [](void* c) { ++*static_cast<int*>(c); },
                                   &calls));
        ASSERT_EQ(calls, 1);
        std::uniform_int_distribution<int> any(0, n - 1);
        for (float off : {0.0f, 1e-4f, 0.02f, 0.1f, 0.5f}) {
            SCOPED_TRACE(off);
            Tally near;
            for (int i = 0; i < n; ++i) {
                const float s = shape == 2 ? 16.0f * off : off;
                KSVVector3f q = {p[size_t(i)].x + s * u(rng), p[size_t(i)].y + s * u(rng), p[size_t(i)].z + s * u(rng)};
                if (shape == 2 && i % 2)  // half way between lattice points
                    q = {p[size_t(i)].x + 0.5f * step(rng), p[size_t(i)].y + 0.5f * step(rng),
                         p[size_t(i)].z + 0.5f * step(rng)};
                ExpectAsTheCopy(grid, teamGrid, copy.alone, q, i, near);
                Tally other;
                ExpectAsTheCopy(grid, teamGrid, copy.alone, q, i > 0 ? i - 1 : n - 1, other);
                ExpectAsTheCopy(grid, teamGrid, copy.alone, q, any(rng), other);
                if (HasFatalFailure()) return;
            }
            // Near hints leave nothing to the copy but queries without numbers.
            if (off <= 0.02f) {
                EXPECT_EQ(near.asked, unnumbered);
            }
            if (shape == 2 && off == 0.0f) {
                EXPECT_GT(near.ties, n / 2);
            }
            if (shape == 3) {
                EXPECT_GT(near.ties, 0);
            }
            EXPECT_GT(near.answered, 0);
        }
    }
}

// The elements in a box, bounds included, are those a look at every one
// finds: boxes of every size, flat ones on a lattice plane, inverted ones,
// and points without numbers, which no box holds; the box of the elements
// held and the count left out are the copy's.
TEST(KSVNearestGrid, BoxesFindTheElementsInThem)
{
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> step(-8, 8);
    std::vector<KSVVector3f> p;
    for (int i = 0; i < 3000; ++i) {
        const KSVVector3f lattice = {step(rng) / 8.0f, step(rng) / 8.0f, 0.5f};
        p.push_back(i % 2 ? KSVVector3f{u(rng), u(rng), u(rng)} : lattice);
        if (i % 97 == 0) p.back().z = std::numeric_limits<float>::quiet_NaN();
    }
    const int n = static_cast<int>(p.size());
    KSVMemory rec;
    KSVNearestGrid grid;
    ASSERT_TRUE(grid.Build(p.data(), n, rec));
    Copy copy(p);
    KSVVector3f lo, hi, copyLo, copyHi;
    ASSERT_TRUE(grid.ElementBox(lo, hi));
    ASSERT_TRUE(copy.alone.ElementBox(copyLo, copyHi));
    EXPECT_TRUE(lo == copyLo && hi == copyHi);
    EXPECT_EQ(grid.NumLeftOut(), copy.alone.NumLeftOut());
    EXPECT_EQ(grid.NumLeftOut(), (n + 96) / 97);
    for (int b = 0; b < 300; ++b) {
        const float r = b % 3 == 0 ? 0.01f : (b % 3 == 1 ? 0.2f : 2.0f);
        const KSVVector3f c = {u(rng), u(rng), b % 5 == 0 ? 0.5f : u(rng)};
        KSVVector3f a = {c.x - r * std::fabs(u(rng)), c.y - r * std::fabs(u(rng)), c.z - r * std::fabs(u(rng))};
        KSVVector3f z = {c.x + r * std::fabs(u(rng)), c.y + r * std::fabs(u(rng)), c.z + r * std::fabs(u(rng))};
        if (b % 5 == 0) a.z = z.z = 0.5f;  // flat, on the lattice's plane
        if (b % 11 == 0) std::swap(a.x, z.x);  // inverted: nothing
        std::vector<int> want, got;
        for (int i = 0; i < n; ++i)
            if (p[size_t(i)].x >= a.x && p[size_t(i)].x <= z.x && p[size_t(i)].y >= a.y && p[size_t(i)].y <= z.y &&
                p[size_t(i)].z >= a.z && p[size_t(i)].z <= z.z)
                want.push_back(i);
        EXPECT_TRUE(grid.ForEachInBox(a, z, [&](int e) { got.push_back(e); }));
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "box " << b;
    }
}

// Queries and hints the grid leaves to the copy, and inputs it refuses.
TEST(KSVNearestGrid, OddInputs)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    KSVMemory rec;
    KSVNearestGrid grid;
    const std::vector<KSVVector3f> refused[] = {{}, {{nan, 0, 0}, {0, nan, 0}}, {{0, 0, 0}, {inf, 1, 1}},
                                                {{-3e38f, 0, 0}, {3e38f, 0, 0}}};
    for (const std::vector<KSVVector3f>& p : refused) {
        int calls = 0;  // the work beside runs all the same
        EXPECT_FALSE(grid.Build(p.data(), static_cast<int>(p.size()), rec, ksv_threadingMulti,
                                [](void* c) { ++*static_cast<int*>(c); }, &calls));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(rec.currentBytes, 0);
        float d = -7.0f;
        EXPECT_EQ(grid.FindClosestElement({0, 0, 0}, 0, d), KSVNearestGrid::kAskCopy);
    }

    // Refused memory at any allocation leaves nothing charged.
    std::vector<KSVVector3f> many(5000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = {float(i % 17), float(i % 13), float(i % 7)};
    for (int64_t limit : {0, 8000, 30000, 50000, 70000}) {
        KSVMemory small;
        small.limitOn = 1;
        small.limitBytes = limit;
        int calls = 0;
        EXPECT_FALSE(grid.Build(many.data(), 5000, small, ksv_threadingSingle, [](void* c) { ++*static_cast<int*>(c); },
                                &calls));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(small.currentBytes, 0) << limit;
    }

    // Three at one point and one without a number: every query there is a tie.
    const std::vector<KSVVector3f> p = {{1, 2, 3}, {1, 2, 3}, {nan, 0, 0}, {1, 2, 3}};
    ASSERT_TRUE(grid.Build(p.data(), 4, rec));
    struct Case
    {
        KSVVector3f q;
        int hint;
        int want;
        float d2;
    };
    const Case cases[] = {
        {{1, 2, 3}, 0, KSVNearestGrid::kTie, 0.0f},   {{1, 2, 5}, 3, KSVNearestGrid::kTie, 4.0f},
        {{1, 2, 3}, 2, KSVNearestGrid::kAskCopy, 0},  {{1, 2, 3}, -1, KSVNearestGrid::kAskCopy, 0},
        {{1, 2, 3}, 4, KSVNearestGrid::kAskCopy, 0},  {{nan, 2, 3}, 0, KSVNearestGrid::kAskCopy, 0},
        {{inf, 2, 3}, 0, KSVNearestGrid::kAskCopy, 0}, {{3e38f, 2, 3}, 0, KSVNearestGrid::kAskCopy, 0},
    };
    for (const Case& c : cases) {
        float d = -7.0f;
        EXPECT_EQ(grid.FindClosestElement(c.q, c.hint, d), c.want) << c.q.z << " hint " << c.hint;
        if (c.want == KSVNearestGrid::kTie) {
            EXPECT_EQ(d, c.d2);
        }
    }

    // One element, and two a denormal apart (squares of their differences
    // round to zero: a tie at zero, as the copy measures it).
    const std::vector<KSVVector3f> one = {{5, 5, 5}};
    ASSERT_TRUE(grid.Build(one.data(), 1, rec));
    float d = -7.0f;
    EXPECT_EQ(grid.FindClosestElement({5, 6, 5}, 0, d), 0);
    EXPECT_EQ(d, 1.0f);
    const std::vector<KSVVector3f> close = {{0, 0, 0}, {1e-40f, 0, 0}, {1, 1, 1}};
    ASSERT_TRUE(grid.Build(close.data(), 3, rec));
    EXPECT_EQ(grid.FindClosestElement({0, 0, 0}, 2, d), KSVNearestGrid::kTie);
    EXPECT_EQ(d, 0.0f);
    grid.Clear();
    EXPECT_EQ(rec.currentBytes, 0);
}

}  // namespace
