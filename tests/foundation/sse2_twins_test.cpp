// The searches and the octree build steps that have an SSE2 road beside a
// plain twin (the nearest grid's and the search copy's distance lanes, the
// copy's rank sort, the octree's element box and its radius lists' box
// tests) give the same bits at every level this run can take. Off x86 only
// the plain twin is built, and these tests check it against the answers
// themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "octree_util.h"
#include "support/scoped.h"

namespace {

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// A cloud with twins (ties at any distance), a lattice (ties half way) and
// elements without numbers.
std::vector<KSVVector3f> Cloud(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> p;
    for (int i = 0; i < n; ++i) {
        KSVVector3f v = {u(rng), u(rng), u(rng)};
        const auto lattice = [](float c) { return std::round(6.0f * c) / 6.0f; };
        if (i % 5 == 1) v = {lattice(v.x), lattice(v.y), lattice(v.z)};
        if (i % 7 == 3) v = p[size_t(i / 2)];
        if (i % 13 == 6) v.z = std::numeric_limits<float>::quiet_NaN();
        p.push_back(v);
    }
    return p;
}

// Every answer of the grid and of the copy (made at the level too) as
// numbers: the element (or the tie or hand-over code) and the distance's bits.
std::vector<int64_t> NearestAnswers(const std::vector<KSVVector3f>& p, std::mt19937 rng)
{
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    KSVMemory rec;
    KSVNearestGrid grid;
    KSVOctreeNearest copy;
    const int n = static_cast<int>(p.size());
    EXPECT_TRUE(grid.Build(p.data(), n, rec, ksv_threadingSingle, nullptr, nullptr));
    EXPECT_TRUE(copy.Build(p.data(), n, {-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f}, rec));
    std::vector<int64_t> out;
    for (int k = 0; k < 3000; ++k) {
        const KSVVector3f q = k % 3 == 0 ? p[size_t(k) % p.size()] : KSVVector3f{u(rng), u(rng), u(rng)};
        float dg = -1.0f, dc = -1.0f, dh = -1.0f;
        out.push_back(grid.FindClosestElement(q, k % n, dg));
        out.push_back(Bits(dg));
        out.push_back(copy.FindClosestElement(q, dc));
        out.push_back(Bits(dc));
        out.push_back(copy.FindClosestElementWith(q, dh, [](int) {}, (7 * k) % n));
        out.push_back(Bits(dh));
    }
    return out;
}

TEST(Sse2Twins, NearestSearchesAnswerAlikeAtEveryLevel)
{
    std::mt19937 rng(66);
    for (const int n : {40, 5000}) {
        const std::vector<KSVVector3f> p = Cloud(rng, n);
        std::vector<int64_t> plain;
        for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
            const ksvtest::ScopedLevel scoped(level);
            const std::vector<int64_t> got = NearestAnswers(p, rng);
            if (level == ksvcpu::kPlain) plain = got;
            else EXPECT_EQ(got, plain) << n << " elements, level " << ksvcpu::LevelName(level);
        }
    }
}

// The tree's cube (from the element box) and every leaf's radius list, in
// leaf order, as numbers.
std::vector<int64_t> RadiusTree(const std::vector<KSVVector3f>& p, const std::vector<float>& radii, int threading)
{
    KSVOctree t;
    const int r = t.Build(p.data(), static_cast<int>(p.size()), 12, radii.data(), 0.0f, 6, 0, 0, 0, 1, 1, 0.01f,
                          static_cast<ksv_enum_threading>(threading), octtest::PosCb, octtest::FloatCb, nullptr, 0,
                          nullptr, nullptr, 1, 0);
    std::vector<int64_t> out = {r, Bits(t.center.x), Bits(t.center.y), Bits(t.center.z), Bits(t.rootSize)};
    for (int l = 0; l < t.numLeaves && t.leaves; ++l) {
        const KSVOctree::m_struct_Leaf& leaf = *t.leaves[l];
        out.push_back(leaf.radiusListCount);
        for (int k = 0; k < leaf.radiusListCount && leaf.radiusListOffset >= 0; ++k)
            out.push_back(t.radiusListStorage[leaf.radiusListOffset + k]);
    }
    return out;
}

TEST(Sse2Twins, OctreeBoxAndRadiusListsAlikeAtEveryLevel)
{
    std::mt19937 rng(67);
    std::uniform_real_distribution<float> u(0.0f, 0.2f);
    for (const int n : {7, 3001}) {
        std::vector<KSVVector3f> p = Cloud(rng, n);
        for (KSVVector3f& v : p)
            if (std::isnan(v.z)) v.z = 0.5f;  // every element has a box
        std::vector<float> radii;
        for (int i = 0; i < n; ++i) radii.push_back(i % 9 == 4 ? -u(rng) : u(rng));  // magnitudes count
        for (const int threading : {0, 1}) {
            std::vector<int64_t> plain;
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                const ksvtest::ScopedLevel scoped(level);
                const std::vector<int64_t> got = RadiusTree(p, radii, threading);
                if (level == ksvcpu::kPlain) plain = got;
                else EXPECT_EQ(got, plain) << n << " elements, threading " << threading << ", level "
                                           << ksvcpu::LevelName(level);
            }
            EXPECT_GT(plain.size(), 5u);
        }
    }
}

}  // namespace
