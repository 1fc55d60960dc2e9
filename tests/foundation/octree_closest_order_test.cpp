// The closest-element search visits cells nearest first and starts from the
// best element of its first leaf; the answer, ties included, must stay the one
// of the plain search below: the first guess (first element of the greedy leaf)
// while nothing is strictly nearer, else the element met first depth-first
// (children 0 to 7, list order) among the nearest.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "octree_util.h"

namespace {

using Node = KSVOctree::m_struct_Node;
using Leaf = KSVOctree::m_struct_Leaf;
using Cell = KSVOctree::m_struct_Cell;

using octtest::PosCb;

// Squared distance from q to the box lo..hi, zero when q is inside or on it; an axis adds only
// when q lies beyond that side. For q=(3,0,0) and the box (0,0,0)..(1,1,1): x = max(2,-3) = 2 adds
// 4, while y and z give max(-1,0) = 0 and add nothing, so 4. A NaN coordinate of q makes fmax NaN
// on that axis, which fails the > 0 test and adds nothing.
float BoxD2(const KSVVector3f& q, const KSVVector3f& lo, const KSVVector3f& hi)
{
    float d = 0.0f;
    const float x = std::fmax(q.x - hi.x, lo.x - q.x), y = std::fmax(q.y - hi.y, lo.y - q.y),
                z = std::fmax(q.z - hi.z, lo.z - q.z);
    if (x > 0.0f) d += x * x;
    if (y > 0.0f) d += y * y;
    if (z > 0.0f) d += z * z;
    return d;
}

// Computed in float, so it overflows to infinity once an axis difference passes about 1.8e19, and
// it is NaN when either point has a NaN coordinate.
float D2(const KSVVector3f& a, const KSVVector3f& b)
{
    const float x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return x * x + y * y + z * z;
}

// Reference search over the octree's public cells: Run descends greedily to a first guess, then
// Visit walks the whole tree depth-first, children 0 to 7 and list order, replacing the best only
// on a strictly smaller distance. With prune set, a cell whose box is no nearer than the best is
// skipped.
struct Plain
{
    const KSVOctree& t;
    KSVVector3f q;
    bool prune = true;  // false: every cell is opened
    int best = -1;
    float bestD2 = std::numeric_limits<float>::infinity();

    // Node boxes come stored; leaf boxes are rebuilt in float from the centre plus and minus half
    // of t.leafSize.
    void Box(const void* p, bool isNode, KSVVector3f& lo, KSVVector3f& hi) const
    {
        if (isNode) {
            lo = static_cast<const Node*>(p)->boxMin;
            hi = static_cast<const Node*>(p)->boxMax;
            return;
        }
        const KSVVector3f& c = static_cast<const Leaf*>(p)->center;
        const float h = 0.5f * t.leafSize;
        lo = {c.x - h, c.y - h, c.z - h};
        hi = {c.x + h, c.y + h, c.z + h};
    }

    void Visit(const void* p, bool isNode)
    {
        // Once the best is at distance zero nothing can be strictly nearer, so the walk stops,
        // even with prune off. Empty cells are skipped except the root, which is always entered.
        if (bestD2 == 0.0f || !p) return;
        const Cell* c = KSVOctree::CellOf(p, isNode);
        if (p != t.root && c->numElem <= 0) return;
        KSVVector3f lo, hi;
        Box(p, isNode, lo, hi);
        // "Not less than" also skips a box at exactly the best distance, or at a NaN one; it could
        // hold only ties, which the strict update below would not take.
        if (prune && !(BoxD2(q, lo, hi) < bestD2)) return;
        if (isNode) {
            const Node* n = static_cast<const Node*>(p);
            for (int k = 0; k < 8; ++k) Visit(n->children[k], !t.ChildrenAreLeaves(n->depth));
            return;
        }
        for (int j = 0; j < c->numElem; ++j) {
            const float d = D2(q, t.elemPos[c->elemList[j]]);
            // The strict test keeps the element met first among equal distances, and a NaN
            // distance never passes it.
            if (d < bestD2) {
                bestD2 = d;
                best = c->elemList[j];
            }
        }
    }

    int Run(float& d2)
    {
        // An unbuilt tree, a missing root or a query with a NaN coordinate gives -1 and leaves d2
        // untouched.
        if (!t.isBuilt || !t.root || std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z)) return -1;
        const Node* n = t.root;
        const Leaf* leaf = nullptr;
        // One child per level: the first non-empty child whose box holds q, else the non-empty
        // child with the smallest box distance, the lower index winning equal distances. For q =
        // (-inf,1,1) or (1e30,0,0) every box distance is infinite, so the descent takes the
        // lowest-numbered non-empty child at each level.
        while (!leaf) {
            const bool leaves = t.ChildrenAreLeaves(n->depth);
            const void* next = nullptr;
            float nextD = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const void* ch = n->children[k];
                if (!ch || KSVOctree::CellOf(ch, !leaves)->numElem <= 0) continue;
                KSVVector3f lo, hi;
                Box(ch, !leaves, lo, hi);
                const float d = BoxD2(q, lo, hi);
                if (d == 0.0f) {
                    next = ch;
                    break;
                }
                if (std::isnan(d)) continue;
                if (!next || d < nextD) {
                    next = ch;
                    nextD = d;
                }
            }
            // The search gives up only when a node has no non-empty child at a non-NaN distance.
            if (!next) return -1;
            if (leaves)
                leaf = static_cast<const Leaf*>(next);
            else
                n = static_cast<const Node*>(next);
        }
        // The first guess is the leaf's first element at a non-NaN distance. For the infinite
        // queries above, that is its first element at infinity; Visit then prunes the root, since
        // no box is below infinity, so that element is the answer.
        for (int j = 0; j < leaf->numElem; ++j) {
            const float d = D2(q, t.elemPos[leaf->elemList[j]]);
            if (std::isnan(d)) continue;
            best = leaf->elemList[j];
            bestD2 = d;
            break;
        }
        Visit(t.root, true);
        // With no element at a numeric distance, best stays -1 and d2 keeps the caller's value.
        if (best >= 0) d2 = bestD2;
        return best;
    }
};

// Builds t from p by depth or, when leafSize is positive, by leaf size, with the remaining
// arguments fixed across these tests; the tests require 0 back.
int Build(KSVOctree& t, const std::vector<KSVVector3f>& p, int depth, float leafSize, bool snap, int threading,
          float finer = 0.0f)
{
    return t.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, leafSize, depth, leafSize > 0.0f, snap, 0, 0,
                   0, 0.0f, static_cast<ksv_enum_threading>(threading), PosCb, nullptr, nullptr, 0, nullptr, nullptr,
                   1, 0, finer);
}

// Every query of both searches, queried from a team of threads in threading
// mode 1; returns the number of answers that differ.
int CountDifferences(const KSVOctree& t, const std::vector<KSVVector3f>& queries, int threading)
{
    int differ = 0;
#pragma omp parallel for if (threading == 1) reduction(+ : differ) schedule(dynamic, 16)
    for (int i = 0; i < static_cast<int>(queries.size()); ++i) {
        // Each query gets its own Plain, so the threads share only the read-only tree. The outputs
        // start at -1, so an answer that writes no distance must be matched by one that writes
        // none.
        Plain ref{t, queries[i]};
        float da = -1.0f, db = -1.0f;
        const int a = ref.Run(da);
        const int b = t.FindClosestElement(queries[i], db);
        // Distances must be equal, or both NaN.
        if (a != b || !(da == db || (std::isnan(da) && std::isnan(db)))) ++differ;
    }
    return differ;
}

// One tree shape under test: depth counts when leafSize is zero, and snap and finer go to the
// build as they stand.
struct Layout
{
    int depth;
    float leafSize;  // > 0: build from the leaf size
    bool snap;
    float finer = 0.0f;
};

// Grids with holes and doubled points, in shuffled order, queried on the grid,
// half way between its points and off it: most queries see exact ties.
TEST(KSVOctreeClosestOrder, LatticeTiesMatchThePlainSearch)
{
    const Layout layouts[] = {{3, 0.0f, false}, {5, 0.0f, false}, {7, 0.0f, true}, {0, 1.0f, false},
                              {0, 0.5f, true},  {0, 2.0f, false}, {0, 0.7f, false}, {0, 3.0f, true}};
    std::mt19937 rng(77);
    for (int side : {4, 9, 14}) {
        std::vector<KSVVector3f> p;
        // About 70 percent of grid points are kept, leaving holes, and about one kept point in ten
        // is pushed twice, so two elements share a position.
        std::bernoulli_distribution keep(0.7), twice(0.1);
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y)
                for (int z = 0; z < side; ++z) {
                    if (!keep(rng)) continue;
                    const KSVVector3f v = {float(x), float(y), float(z)};
                    p.push_back(v);
                    if (twice(rng)) p.push_back(v);
                }
        // Shuffling makes list order differ from coordinate order, so the tie rule is checked
        // against the order the tree stores.
        std::shuffle(p.begin(), p.end(), rng);
        std::vector<KSVVector3f> queries;
        std::uniform_int_distribution<int> half(-4, 2 * side + 4);
        std::uniform_real_distribution<float> off(-3.0f, float(side) + 3.0f);
        // For side 4, half runs from -4 to 12, giving coordinates -2, -1.5, ..., 6: on points,
        // midway between them, and outside the grid.
        for (int k = 0; k < 1500; ++k) queries.push_back({0.5f * half(rng), 0.5f * half(rng), 0.5f * half(rng)});
        for (int k = 0; k < 300; ++k) queries.push_back({off(rng), off(rng), off(rng)});
        // Squared distances from these two overflow to infinity; Run above traces the answer both
        // searches must share.
        queries.push_back({1e30f, 0.0f, 0.0f});
        queries.push_back({-INFINITY, 1.0f, 1.0f});
        // With 1 the tree is built in that threading mode and queried from an OpenMP team; with 0
        // everything runs on one thread.
        for (int threading : {0, 1}) {
            for (const Layout& l : layouts) {
                SCOPED_TRACE(testing::Message() << "side " << side << " threading " << threading << " depth "
                                                << l.depth << " leaf " << l.leafSize);
                KSVOctree t;
                ASSERT_EQ(Build(t, p, l.depth, l.leafSize, l.snap, threading), 0);
                EXPECT_EQ(CountDifferences(t, queries, threading), 0);
            }
        }
    }
}

// Random clouds (uniform, two far clusters, a thin sheet) with a few elements
// without a numeric position, queried inside, near and far outside.
TEST(KSVOctreeClosestOrder, RandomCloudsMatchThePlainSearch)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int shape = 0; shape < 3; ++shape) {
        std::vector<KSVVector3f> p(4000);
        for (size_t i = 0; i < p.size(); ++i) {
            KSVVector3f v = {u(rng), u(rng), u(rng)};
            // Shape 1 moves odd elements into a small cluster around (50,-20,0); shape 2 squeezes
            // z into a sheet 0.02 thick.
            if (shape == 1 && (i & 1)) v = {v.x * 0.1f + 50.0f, v.y * 0.1f - 20.0f, v.z * 0.1f};
            if (shape == 2) v.z *= 0.01f;
            p[i] = v;
        }
        // Five draws set elements to NaN; a repeated draw leaves fewer.
        for (int i = 0; i < 5; ++i) p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)] = {NAN, NAN, NAN};
        std::vector<KSVVector3f> queries;
        for (int k = 0; k < 2000; ++k) {
            // The first 1500 queries lie within 1.2 of the origin on each axis, the next 500 up to
            // 80 out.
            const float s = k < 1500 ? 1.2f : 80.0f;
            queries.push_back({s * u(rng), s * u(rng), s * u(rng)});
        }
        // Queries at element positions, possibly at NaN ones, which both searches must answer
        // alike.
        for (int k = 0; k < 200; ++k) queries.push_back(p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng)]);
        for (int threading : {0, 1}) {
            for (const Layout& l : {Layout{4, 0.0f, false}, Layout{8, 0.0f, false}, Layout{11, 0.0f, true},
                                    Layout{0, 0.013f, false}, Layout{0, 0.37f, true}}) {
                SCOPED_TRACE(testing::Message() << "shape " << shape << " threading " << threading << " depth "
                                                << l.depth << " leaf " << l.leafSize);
                KSVOctree t;
                ASSERT_EQ(Build(t, p, l.depth, l.leafSize, l.snap, threading), 0);
                EXPECT_EQ(CountDifferences(t, queries, threading), 0);
            }
        }
    }
}

// Far from the origin the cells' centres round off their grid, down to
// cells below the floats' spacing whose boxes no longer nest: the search and
// its compact copy still answer as the plain search that opens every cell.
// (The lattice's spacing is one float step at 1e6; it holds doubled points.)
TEST(KSVOctreeClosestOrder, FarLatticesMatchTheSearchOfEveryCell)
{
    // The lattice step is 1/16.
    const float s = 0.0625f;
    const Layout layouts[] = {{3, 0.0f, false}, {5, 0.0f, false},     {0, s, false},
                              {0, 0.01f * s, true}, {0, 1e30f, false}, {0, 1e30f, false, 2.0f * s}};
    std::mt19937 rng(12);
    // At 3e6 the spacing of floats is 0.25, so o.x + s*x rounds neighbouring x columns together
    // and more points coincide.
    for (const float offset : {1e5f, 1e6f, 3e6f}) {
        const KSVVector3f o = {offset, -0.5f * offset, 0.25f * offset};
        std::vector<KSVVector3f> p, queries;
        for (int x = 0; x < 12; ++x)
            for (int y = 0; y < 12; ++y)
                for (int z = 0; z < 12; ++z) {
                    p.push_back({o.x + s * x, o.y + s * y, o.z + s * z});
                    // Points where (7x+3y+z) is a multiple of 11 are stored twice.
                    if ((x * 7 + y * 3 + z) % 11 == 0) p.push_back(p.back());
                }
        std::shuffle(p.begin(), p.end(), rng);
        std::uniform_real_distribution<float> u(-3.0f * s, 14.0f * s);
        for (int k = 0; k < 300; ++k) queries.push_back({o.x + u(rng), o.y + u(rng), o.z + u(rng)});
        // Every fifth element of the shuffled list, so these queries hit elements at distance
        // zero.
        for (int k = 0; k < 300; ++k) queries.push_back(p[size_t(k) * 5]);
        for (const Layout& l : layouts) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " depth " << l.depth << " leaf " << l.leafSize
                                            << " finer " << l.finer);
            KSVOctree t;
            ASSERT_EQ(Build(t, p, l.depth, l.leafSize, l.snap, 0, l.finer), 0);
            KSVMemory rec;
            KSVOctreeNearest copy;
            // The compact copy may decline to build; it is compared only when built.
            const bool copied = copy.Build(t, rec);
            int differ = 0;
            for (const KSVVector3f& q : queries) {
                // With prune off every cell is opened, so this answer does not depend on the boxes
                // nesting.
                Plain every{t, q, false};
                float da = -1.0f, db = -1.0f, dc = -1.0f;
                const int a = every.Run(da);
                const int b = t.FindClosestElement(q, db);
                // A plain != suffices here, since every point and query is finite.
                differ += a != b || da != db;
                if (copied) differ += copy.FindClosestElement(q, dc) != a || dc != da;
            }
            EXPECT_EQ(differ, 0);
        }
    }
}

}  // namespace
