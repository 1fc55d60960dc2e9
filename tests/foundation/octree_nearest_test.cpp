// The compact search copy of an octree answers every closest-element query as
// the octree's own search does, ties and odd inputs included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "octree_util.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "support/scoped.h"

namespace {

using octtest::PosCb;

int Build(KSVOctree& t, const std::vector<KSVVector3f>& p, int depth, float leafSize, bool allLevels = true)
{
    return t.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, leafSize, depth, leafSize > 0.0f, 0, 0, 0, 0,
                   0.0f, ksv_threadingSingle, PosCb, nullptr, nullptr, 0, nullptr, nullptr, allLevels, 0);
}

// Queries near, on and far from the points, on half-way planes (ties), and
// at infinity.
std::vector<KSVVector3f> Queries(const std::vector<KSVVector3f>& p, float lo, float hi, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi), far(-50.0f * (hi - lo), 50.0f * (hi - lo));
    std::uniform_int_distribution<int> halfStep(static_cast<int>(2 * lo) - 2, static_cast<int>(2 * hi) + 2);
    std::vector<KSVVector3f> q;
    for (int k = 0; k < 1500; ++k) q.push_back({u(rng), u(rng), u(rng)});
    for (int k = 0; k < 500; ++k) q.push_back({0.5f * halfStep(rng), 0.5f * halfStep(rng), 0.5f * halfStep(rng)});
    for (int k = 0; k < 100; ++k) q.push_back({far(rng), far(rng), far(rng)});
    for (int k = 0; k < 200; ++k) q.push_back(p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)]);
    const float inf = std::numeric_limits<float>::infinity();
    q.push_back({inf, 0.0f, 0.0f});
    q.push_back({-inf, -inf, 3.0f});
    q.push_back({NAN, 1.0f, 1.0f});
    return q;
}

void ExpectSameAnswers(const std::vector<KSVVector3f>& p, int depth, float leafSize, float lo, float hi,
                       ksv_enum_threading threading = ksv_threadingSingle)
{
    KSVOctree t;
    ASSERT_EQ(Build(t, p, depth, leafSize), 0);
    KSVMemory rec;
    KSVOctreeNearest copy;
    ASSERT_TRUE(copy.Build(t, rec, threading));
    EXPECT_GT(rec.currentBytes, 0);
    // The copy made from the positions and the root cube alone: the tree's
    // answer, or unsettled where only the tree settles it; once the tree is
    // attached, the tree's answer everywhere. Hints: none, the answer itself,
    // any element (some without a position, some tied with the answer) and
    // numbers that name no element.
    KSVOctreeNearest alone;
    ASSERT_TRUE(alone.Build(p.data(), static_cast<int>(p.size()), t.root->boxMin, t.root->boxMax, rec, threading));
    const int n = static_cast<int>(p.size());
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> anyHint(-2, n + 1);
    for (int attached = 0; attached < 2; ++attached) {
        if (attached) alone.AttachTree(t);
        for (const KSVVector3f& q : Queries(p, lo, hi, 3)) {
            float da = -7.0f, db = -7.0f, dc = -7.0f;
            const int a = t.FindClosestElement(q, da);
            const int b = copy.FindClosestElement(q, db);
            ASSERT_EQ(a, b) << q.x << " " << q.y << " " << q.z;
            ASSERT_TRUE(da == db || (std::isnan(da) && std::isnan(db)));
            for (int hint : {a, anyHint(rng), anyHint(rng), static_cast<int>(std::numeric_limits<int>::max())}) {
                float dh = -7.0f;
                const int h = copy.FindClosestElementWith(q, dh, [](int) {}, hint);
                ASSERT_EQ(a, h) << q.x << " " << q.y << " " << q.z << " hint " << hint;
                ASSERT_TRUE(da == dh || (std::isnan(da) && std::isnan(dh)));
                float dl = -7.0f;
                const int l = alone.FindClosestElementWith(q, dl, [](int) {}, hint);
                if (!attached && l == KSVOctreeNearest::kUnsettled) continue;
                ASSERT_EQ(a, l) << q.x << " " << q.y << " " << q.z << " hint " << hint;
                ASSERT_TRUE(da == dl || (std::isnan(da) && std::isnan(dl)));
            }
            const int c = alone.FindClosestElement(q, dc);
            if (!attached && c == KSVOctreeNearest::kUnsettled) continue;
            ASSERT_EQ(a, c) << q.x << " " << q.y << " " << q.z;
            ASSERT_TRUE(da == dc || (std::isnan(da) && std::isnan(dc)));
        }
    }
    alone.Clear();
    copy.Clear();
    EXPECT_EQ(rec.currentBytes, 0);
}

TEST(KSVOctreeNearest, CloudsGiveTheTreesAnswers)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<KSVVector3f> p(3000);
        for (size_t i = 0; i < p.size(); ++i) {
            KSVVector3f v = {u(rng), u(rng), u(rng)};
            if (shape == 1 && (i & 1)) v = {0.1f * v.x + 20.0f, 0.1f * v.y, 0.1f * v.z - 5.0f};
            if (shape == 2) v.z = 0.0f;  // a plane: many equal heights
            p[i] = v;
        }
        for (int i = 0; i < 6; ++i) p[i * 97] = {NAN, 0.0f, NAN};
        for (int depth : {3, 7, 11}) {
            SCOPED_TRACE(testing::Message() << "shape " << shape << " depth " << depth);
            ExpectSameAnswers(p, depth, 0.0f, -1.5f, 1.5f);
        }
    }
}

// Counts around the block and node sizes: a split placed wrong loses or
// repeats elements at these edges.
TEST(KSVOctreeNearest, SmallCountsGiveTheTreesAnswers)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n : {1, 2, 7, 8, 9, 16, 17, 63, 64, 65, 129, 513}) {
        std::vector<KSVVector3f> p(n);
        for (KSVVector3f& v : p) v = {u(rng), u(rng), u(rng)};
        SCOPED_TRACE(n);
        ExpectSameAnswers(p, 5, 0.0f, -1.5f, 1.5f);
    }
}

// A lattice with doubled points, queried on it and half way between its
// points: ties everywhere, answered by the tree's order.
TEST(KSVOctreeNearest, LatticeTiesGiveTheTreesAnswers)
{
    std::mt19937 rng(2);
    std::bernoulli_distribution keep(0.7), twice(0.2);
    std::vector<KSVVector3f> p;
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            for (int z = 0; z < 12; ++z) {
                if (!keep(rng)) continue;
                p.push_back({float(x), float(y), float(z)});
                if (twice(rng)) p.push_back({float(x), float(y), float(z)});
            }
    std::shuffle(p.begin(), p.end(), rng);
    for (float leaf : {0.0f, 1.0f, 0.7f}) {
        SCOPED_TRACE(leaf);
        ExpectSameAnswers(p, 6, leaf, -1.0f, 12.0f);
    }
}

// Copies large enough for their upper splits to be filled as tasks on the
// team: a cloud, a plane of equal heights and a cloud with doubled points,
// each with a few points without numbers.
TEST(KSVOctreeNearest, TeamFillGivesTheTreesAnswers)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<KSVVector3f> p(70001);
        for (size_t i = 0; i < p.size(); ++i) {
            KSVVector3f v = {u(rng), u(rng), u(rng)};
            if (shape == 1) v.z = 0.0f;
            if (shape == 2 && i % 3 == 2) v = p[i - 1];
            if (i % 1009 == 5) v.y = NAN;  // left out, wherever the parts of the gather end
            p[i] = v;
        }
        SCOPED_TRACE(shape);
        ExpectSameAnswers(p, 8, 0.0f, -1.5f, 1.5f, ksv_threadingMulti);
    }
}

// Queries a little off the points, each hinted with its point (as a search
// after a smoothing is): the search then starts low in the copy, and must
// still meet every element as near as the hint, ties on the lattice included.
TEST(KSVOctreeNearest, HintsNearTheirQueriesGiveTheTreesAnswers)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> step(-1, 1);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<KSVVector3f> p;
        for (int i = 0; i < 9000; ++i) {  // the upper splits cut large ranges in three first
            KSVVector3f v = {u(rng), u(rng), u(rng)};
            if (shape == 1) v.y = 0.5f;  // a plane
            if (shape == 2) v = {std::round(8.0f * v.x), std::round(8.0f * v.y), std::round(8.0f * v.z)};  // ties
            p.push_back(v);
        }
        KSVOctree t;
        ASSERT_EQ(Build(t, p, 9, 0.0f), 0);
        KSVMemory rec;
        KSVOctreeNearest copy, alone;
        ASSERT_TRUE(copy.Build(t, rec));
        ASSERT_TRUE(alone.Build(p.data(), static_cast<int>(p.size()), t.root->boxMin, t.root->boxMax, rec));
        for (float off : {0.0f, 1e-4f, 0.01f, 0.05f, 0.2f, 0.5f}) {
            const float scale = shape == 2 ? 16.0f * off : off;
            for (int i = 0; i < static_cast<int>(p.size()); ++i) {
                KSVVector3f q = {p[i].x + scale * u(rng), p[i].y + scale * u(rng), p[i].z + scale * u(rng)};
                if (shape == 2 && i % 2)  // half way between lattice points
                    q = {p[i].x + 0.5f * step(rng), p[i].y + 0.5f * step(rng), p[i].z + 0.5f * step(rng)};
                float da = -7.0f, dh = -7.0f, dl = -7.0f;
                const int a = t.FindClosestElement(q, da);
                const int h = copy.FindClosestElementWith(q, dh, [](int) {}, i);
                ASSERT_EQ(a, h) << "shape " << shape << " off " << off << " query " << i;
                ASSERT_EQ(da, dh);
                const int l = alone.FindClosestElementWith(q, dl, [](int) {}, i);
                if (l == KSVOctreeNearest::kUnsettled) continue;
                ASSERT_EQ(a, l) << "shape " << shape << " off " << off << " query " << i;
                ASSERT_EQ(da, dl);
            }
        }
    }
}

// The elements in a box, bounds included, are those a look at every one
// finds: boxes of every size, flat ones on a lattice plane, and points
// without numbers, which no box holds.
TEST(KSVOctreeNearest, BoxesFindTheElementsInThem)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> p(20000);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = {u(rng), u(rng), u(rng)};
        if (i % 4 == 0) p[i] = {std::round(8.0f * p[i].x) / 8.0f, 0.25f, std::round(8.0f * p[i].z) / 8.0f};
        if (i % 997 == 0) p[i].y = NAN;
    }
    KSVMemory rec;
    KSVOctreeNearest copy;
    ASSERT_TRUE(copy.Build(p.data(), static_cast<int>(p.size()), {-2, -2, -2}, {2, 2, 2}, rec));
    for (int k = 0; k < 200; ++k) {
        const KSVVector3f c = {u(rng), u(rng), u(rng)};
        const float r = std::pow(10.0f, -3.0f + 3.5f * (0.5f + 0.5f * u(rng)));
        KSVVector3f lo = c - KSVVector3f{r, r, r}, hi = c + KSVVector3f{r, r, r};
        if (k % 3 == 0) {  // bounds on the lattice
            lo = {std::floor(8.0f * lo.x) / 8.0f, 0.25f, std::floor(8.0f * lo.z) / 8.0f};
            hi = {std::ceil(8.0f * hi.x) / 8.0f, 0.25f, std::ceil(8.0f * hi.z) / 8.0f};
        }
        std::vector<int> want, got;
        for (int i = 0; i < static_cast<int>(p.size()); ++i)
            if (p[i].x >= lo.x && p[i].x <= hi.x && p[i].y >= lo.y && p[i].y <= hi.y && p[i].z >= lo.z &&
                p[i].z <= hi.z)
                want.push_back(i);
        ASSERT_TRUE(copy.ForEachInBox(lo, hi, [&](int e) { got.push_back(e); }));
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << k;
    }
}

// The caller's work given to a build runs once, on the team or not, and
// when the copy is refused.
TEST(KSVOctreeNearest, WorkBesideTheFillRunsOnce)
{
    const ksvtest::SmallTeamGrain grain;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> p(50000);
    for (KSVVector3f& v : p) v = {u(rng), u(rng), u(rng)};
    auto count = [](void* n) { ++*static_cast<int*>(n); };
    for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti})
        for (float cube : {2.0f, 0.5f}) {  // the second leaves points outside: refused
            KSVMemory rec;
            KSVOctreeNearest copy;
            int calls = 0;
            const bool made = copy.Build(p.data(), static_cast<int>(p.size()), {-cube, -cube, -cube},
                                         {cube, cube, cube}, rec, mode, count, &calls);
            EXPECT_EQ(made, cube > 1.0f);
            EXPECT_EQ(calls, 1) << mode << " " << cube;
        }
}

TEST(KSVOctreeNearest, RefusedTreesKeepTheirOwnSearch)
{
    const std::vector<KSVVector3f> p = {{0, 0, 0}, {1, 2, 3}, {-4, 1, 0.5f}};
    KSVMemory rec;
    KSVOctreeNearest copy;
    KSVOctree empty;
    EXPECT_FALSE(copy.Build(empty, rec));
    KSVOctree noLeafLists;
    ASSERT_EQ(Build(noLeafLists, p, 5, 0.0f, false), 0);
    EXPECT_FALSE(copy.Build(noLeafLists, rec));
    EXPECT_FALSE(copy.IsBuilt());
    float d2 = 0.0f;
    EXPECT_EQ(copy.FindClosestElement({0, 0, 0}, d2), -1);
    EXPECT_EQ(rec.currentBytes, 0);
}

}  // namespace

namespace {

// A tree over the points inside lo..hi and the ones spanning the bounding
// box (so its cells are the full tree's), with the full indices of its elements.
struct BoxTree
{
    KSVOctree tree;
    std::vector<int> index;
    std::vector<KSVVector3f> pos;

    BoxTree(const std::vector<KSVVector3f>& p, const KSVVector3f& lo, const KSVVector3f& hi)
    {
        int side[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < static_cast<int>(p.size()); ++i)
            for (int a = 0; a < 3; ++a) {
                if (p[i].At(a) < p[side[2 * a]].At(a)) side[2 * a] = i;
                if (p[i].At(a) > p[side[2 * a + 1]].At(a)) side[2 * a + 1] = i;
            }
        for (int i = 0; i < static_cast<int>(p.size()); ++i) {
            const KSVVector3f& v = p[i];
            const bool in = v.x >= lo.x && v.y >= lo.y && v.z >= lo.z && v.x <= hi.x && v.y <= hi.y && v.z <= hi.z;
            if (!in && std::find(side, side + 6, i) == side + 6) continue;
            index.push_back(i);
            pos.push_back(v);
        }
        Build(tree, pos, 9, 0.0f);
    }
};

}  // namespace

// Where the descent of a tree over the points in a box is kept whatever lies
// outside the box, and the box holds every point at the nearest distance,
// that tree answers as the tree over all points: clustered points (empty
// cells the descent passes over) on a lattice (ties), boxes of every size.
TEST(KSVOctree, DescentKeptWithinABoxGivesTheFullTreesAnswer)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> cell(0, 31), cluster(0, 5), near(-2, 2);
    std::uniform_real_distribution<float> scale(1.02f, 4.0f);
    int kept = 0, notKept = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<KSVVector3f> centres(6), p;
        for (KSVVector3f& c : centres) c = {float(cell(rng)), float(cell(rng)), float(cell(rng))};
        for (int k = 0; k < 1500; ++k) {
            const KSVVector3f& c = centres[size_t(cluster(rng))];
            p.push_back({c.x + near(rng), c.y + near(rng), c.z + near(rng)});
        }
        KSVOctree full;
        ASSERT_EQ(Build(full, p, 9, 0.0f), 0);
        for (int k = 0; k < 200; ++k) {
            const KSVVector3f q = {0.5f * (2 * cell(rng) + near(rng)), 0.5f * (2 * cell(rng) + near(rng)),
                                   0.5f * (2 * cell(rng) + near(rng))};
            float best = 0.0f;
            const int want = full.FindClosestElement(q, best);
            ASSERT_GE(want, 0);
            const float r = scale(rng) * std::sqrt(best) + 0.01f;
            const KSVVector3f lo = {q.x - r, q.y - r, q.z - r}, hi = {q.x + r, q.y + r, q.z + r};
            BoxTree box(p, lo, hi);
            if (!box.tree.DescentKeptWithin(q, lo, hi)) {
                ++notKept;
                continue;
            }
            if (!(r * r > 1.01f * best)) continue;  // a point at the nearest distance may lie outside
            ++kept;
            float got = 0.0f;
            const int k2 = box.tree.FindClosestElement(q, got);
            ASSERT_GE(k2, 0);
            EXPECT_EQ(box.index[size_t(k2)], want) << q.x << " " << q.y << " " << q.z << " r " << r;
            EXPECT_EQ(got, best);
        }
    }
    EXPECT_GT(kept, 100);
    EXPECT_GT(notKept, 20);
}
