/*
 * Exercises KSVOctree builds and queries against exhaustive reference computations on small
 * hand-made and seeded random point sets. Opts collects the build parameters with defaults, and
 * BuildPts passes them to Build together with the shared position and float callbacks.
 * RandomPoints and ExpectNeighborsMatchBruteForce supply reproducible inputs and a brute-force
 * check of the sorted radius search. The tests cover tree layout, refused arguments, progress and
 * memory limits, threaded builds, capped, cone and nearest searches, masses, radius lists,
 * neighbour links and the angular-size split. Tests that change the OpenMP team size hold a
 * ThreadCountGuard for their whole body.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "octree_util.h"

namespace {

using Node = KSVOctree::m_struct_Node;
using Leaf = KSVOctree::m_struct_Leaf;

using octtest::PosCb;
// Radii and masses come through the user pointer.
using octtest::FloatCb;

// Each field feeds one Build argument in BuildPts; a default Opts asks for depth 6 with a leaf
// size derived from the extent, no snapping, no radius data and threading mode 0.
struct Opts
{
    float leafSize = 0.0f;
    int depth = 6;
    bool useLeafSize = false;
    bool snap = false;
    bool radiusBounds = false;
    bool leavesArray = false;
    bool radiusLists = false;
    float radiusExtra = 0.0f;
    // Cast to ksv_enum_threading; the tests use 0, which ignores the OpenMP team size, and 1,
    // which builds in parallel.
    int threading = 0;
    const float* radii = nullptr;  // radii and masses may not both be given (one user pointer)
    const float* masses = nullptr;
    // When false, leaves below the minimum depth get no element lists, so descents find no leaf;
    // giving masses switches it back on.
    bool allLevels = true;
    ksv_callback_progress progress = nullptr;
    void* progressUser = nullptr;
};

// Passes 12 as the element size, the stride of three packed floats, and returns Build's code: 0 on
// success, 7 for refused arguments, 10 when the memory limit is hit.
int BuildPts(KSVOctree& t, const std::vector<KSVVector3f>& p, const Opts& o = Opts())
{
    // Build takes a single user pointer, so radii win when both arrays are set, and FloatCb reads
    // whichever array was chosen.
    const void* user = o.radii ? static_cast<const void*>(o.radii) : static_cast<const void*>(o.masses);
    return t.Build(p.data(), static_cast<int>(p.size()), 12, user, o.leafSize, o.depth, o.useLeafSize, o.snap,
                   o.radiusBounds, o.leavesArray, o.radiusLists, o.radiusExtra,
                   static_cast<ksv_enum_threading>(o.threading), PosCb, o.radii ? FloatCb : nullptr,
                   o.masses ? FloatCb : nullptr, 0, o.progress, o.progressUser, o.allLevels, 0);
}

// A fixed seed makes every run place the same points, uniformly inside the cube from -scale to
// scale on each axis.
std::vector<KSVVector3f> RandomPoints(int n, unsigned seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<KSVVector3f> p(n);
    for (auto& v : p) v = {u(rng), u(rng), u(rng)};
    return p;
}

// Brute-force distances use the same squared-length-then-root path as the octree results they are
// compared with, so equal inputs give equal floats.
float Dist(const KSVVector3f& a, const KSVVector3f& b) { return std::sqrt((a - b).LengthSquared()); }

using octtest::ThreadCountGuard;

// Checks every radius search of a built tree against an exhaustive one.
void ExpectNeighborsMatchBruteForce(const KSVOctree& t, const std::vector<KSVVector3f>& p, float radius, int step)
{
    // Sized for every element so the output capacity never cuts a search short.
    std::vector<KSVOctree::m_struct_1xLONG_1xfloat> out(p.size());
    for (int e = 0; e < static_cast<int>(p.size()); e += step) {
        std::set<int> expect;
        for (int f = 0; f < static_cast<int>(p.size()); ++f)
            if (f != e && Dist(p[e], p[f]) < radius) expect.insert(f);
        // count is in/out: the capacity on entry, the number of records written on return.
        int count = static_cast<int>(out.size());
        // Arguments are element, radius, 1 for distance-sorted output and -1 for no cap; the brute
        // force keeps only distances strictly below the radius, which the octree must match.
        const int n = t.FindNeighbors(e, radius, 1, -1, out.data(), &count);
        ASSERT_EQ(n, static_cast<int>(expect.size())) << "element " << e << " radius " << radius;
        ASSERT_EQ(count, n);
        std::set<int> got;
        for (int j = 0; j < n; ++j) {
            got.insert(out[j].index);
            if (j) {
                EXPECT_LE(out[j - 1].distance, out[j].distance);
            }
        }
        EXPECT_EQ(got, expect) << "element " << e;
        // A cap of 0 means uncapped, so the count must equal the full search.
        EXPECT_EQ(t.GetNumNeighbors(e, radius, 0), n);
    }
}

TEST(KSVOctree, LayoutOfSmallBuilds)
{
    // Corners of the unit cube, depth 11, derived leaf size, no snapping.
    std::vector<KSVVector3f> cube;
    // Bits 0, 1 and 2 of i give x, y and z, so the eight values cover every corner once.
    for (int i = 0; i < 8; ++i) cube.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    // Extent 1.0 with a given leaf size 0.1 and snapping.
    std::vector<KSVVector3f> snapped = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.5f, 0.25f}};

    struct Case
    {
        const char* name;
        const std::vector<KSVVector3f>* pts;
        Opts opts;
        float leaf, root;
        KSVVector3f center;
        int minDepth, maxDepth;
    };
    Opts derived;
    derived.depth = 11;
    Opts given;
    given.useLeafSize = true;
    given.leafSize = 0.1f;
    given.snap = true;
    // Unit cube: leaf 2^-10 times 2^11 levels gives root 2.0, twice the extent. Snapped case: 0.1
    // times 2^4 = 1.6 covers extent 1, and the box centre (0.5, 0.25, 0.125) lands on multiples of
    // the leaf size as (0.5, 0.2, 0.1).
    const Case cases[] = {
        {"unit cube corners", &cube, derived, 0.0009765625f, 2.0f, {0.5f, 0.5f, 0.5f}, 1, 11},
        {"given leaf, snapped", &snapped, given, 0.1f, 1.6f, {0.5f, 0.2f, 0.1f}, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVOctree t;
        ASSERT_EQ(BuildPts(t, *c.pts, c.opts), 0);
        EXPECT_EQ(t.leafSize, c.leaf);
        EXPECT_FLOAT_EQ(t.rootSize, c.root);
        EXPECT_FLOAT_EQ(t.center.x, c.center.x);
        EXPECT_FLOAT_EQ(t.center.y, c.center.y);
        EXPECT_FLOAT_EQ(t.center.z, c.center.z);
        EXPECT_EQ(t.minDepth, c.minDepth);
        EXPECT_EQ(t.maxDepth, c.maxDepth);
        EXPECT_EQ(t.numLevels, c.maxDepth + 1);
        // Each level halves the edge: for the unit cube, depth 0 gives 2^-10 times 2^11 = 2.0 (the
        // root) and depth 11 gives the leaf size.
        for (int d = 0; d <= t.maxDepth; ++d) EXPECT_FLOAT_EQ(t.sizeTable[d], std::ldexp(c.leaf, t.maxDepth - d));
        // The root has no slot in a parent, marked by child index 255.
        EXPECT_EQ(t.root->childIndex, 255);
        EXPECT_EQ(t.root->parent, nullptr);
        // Every element sits in a leaf whose cube holds it.
        for (int i = 0; i < t.numElements; ++i) {
            const Leaf* l = t.elemLeaf[i];
            ASSERT_NE(l, nullptr);
            const KSVVector3f& q = (*c.pts)[i];
            // Half a leaf edge is the largest offset an element can have from the centre of the
            // leaf cube that holds it.
            EXPECT_LE(std::fabs(q.x - l->center.x), 0.5f * t.leafSize);
            EXPECT_LE(std::fabs(q.y - l->center.y), 0.5f * t.leafSize);
            EXPECT_LE(std::fabs(q.z - l->center.z), 0.5f * t.leafSize);
        }
    }
}

TEST(KSVOctree, AllElementsAtOnePoint)
{
    // Zero extent: leaf size 0, shallowest legal tree, everything goes to the
    // + side of every centre plane.
    std::vector<KSVVector3f> p(5, KSVVector3f{2.0f, -1.0f, 3.0f});
    KSVOctree t;
    ASSERT_EQ(BuildPts(t, p), 0);
    EXPECT_EQ(t.leafSize, 0.0f);
    EXPECT_EQ(t.rootSize, 0.0f);
    // With nothing to split, the tree stops one level below the minimum depth.
    EXPECT_EQ(t.maxDepth, t.minDepth + 1);
    EXPECT_EQ(t.numLeaves, 1);
    const Leaf* l = t.elemLeaf[0];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.elemLeaf[i], l);
    // Child index 7 has all three side bits set: the + side on every axis, as the opening comment
    // expects.
    EXPECT_EQ(l->childIndex, 7);
    for (const Node* n = l->parent; n != t.root; n = n->parent) EXPECT_EQ(n->childIndex, 7);
    EXPECT_EQ(l->numElem, 5);
    float d2 = -1.0f;
    // The second argument receives the squared distance, here 0 for a query on the shared point.
    EXPECT_GE(t.FindClosestElement({2.0f, -1.0f, 3.0f}, d2), 0);
    EXPECT_EQ(d2, 0.0f);
    // Neighbours at distance 0 are inside any positive radius.
    EXPECT_EQ(t.GetNumNeighbors(0, 0.5f, 0), 4);
}

TEST(KSVOctree, MinimumDepthFollowsThreadCount)
{
    ThreadCountGuard guard;
    const std::vector<KSVVector3f> p = RandomPoints(200, 7);
    // Rows give thread count and expected minimum depth; they fit the smallest depth whose 8^d
    // cells number at least four per thread, e.g. 17 threads need 68 cells, more than the 64 at
    // depth 2, so depth 3.
    const int table[][2] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {8, 2}, {16, 2}, {17, 3}};
    for (const auto& row : table) {
        omp_set_num_threads(row[0]);
        Opts o;
        o.threading = 1;
        KSVOctree t;
        ASSERT_EQ(BuildPts(t, p, o), 0);
        EXPECT_EQ(t.minDepth, row[1]) << row[0] << " threads";
        // depthMinCells holds every one of the 8^minDepth cells at the minimum depth, 1 << 3d of
        // them, none missing.
        for (int c = 0; c < (1 << (3 * t.minDepth)); ++c) {
            ASSERT_NE(t.depthMinCells[c], nullptr);
            EXPECT_EQ(t.depthMinCells[c]->depth, t.minDepth);
        }
        // Mode 0 never looks at the team.
        o.threading = 0;
        // Rebuilding into the same tree also checks that a second Build replaces the first.
        ASSERT_EQ(BuildPts(t, p, o), 0);
        EXPECT_EQ(t.minDepth, 1);
    }
}

TEST(KSVOctree, RefusedArgumentsAndBadInput)
{
    const std::vector<KSVVector3f> p = RandomPoints(10, 1);
    std::vector<KSVVector3f> inf = p;
    inf[3].y = std::numeric_limits<float>::infinity();
    std::vector<KSVVector3f> nan(3, KSVVector3f{NAN, NAN, NAN});

    std::vector<double> calls;
    auto record = [](void* user, double pct) { static_cast<std::vector<double>*>(user)->push_back(pct); };
    struct Case
    {
        const char* name;
        const void* elems;
        int count, size;
        bool callback;
        float leaf;
        int depth;
        bool useLeaf;
    };
    // Each row breaks one precondition: missing or empty input, zero stride, no position callback,
    // depth outside the accepted range, an unusable leaf size, or positions that are infinite or
    // all NaN.
    const Case cases[] = {
        {"null elements", nullptr, 10, 12, true, 0.0f, 6, false},
        {"no elements", p.data(), 0, 12, true, 0.0f, 6, false},
        {"element size 0", p.data(), 10, 0, true, 0.0f, 6, false},
        {"no position callback", p.data(), 10, 12, false, 0.0f, 6, false},
        {"depth 1", p.data(), 10, 12, true, 0.0f, 1, false},
        {"depth 31", p.data(), 10, 12, true, 0.0f, 31, false},
        {"leaf size 1e-12", p.data(), 10, 12, true, 1e-12f, 6, true},
        {"leaf size NaN", p.data(), 10, 12, true, NAN, 6, true},
        {"infinite position", inf.data(), 10, 12, true, 0.0f, 6, false},
        {"no position is a number", nan.data(), 3, 12, true, 0.0f, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVOctree t;
        calls.clear();
        // Called directly so the element pointer, count, stride and position callback can be made
        // invalid, which BuildPts cannot do.
        const int r = t.Build(c.elems, c.count, c.size, nullptr, c.leaf, c.depth, c.useLeaf, 0, 0, 0, 0, 0.0f,
                              ksv_threadingSingle, c.callback ? PosCb : nullptr, nullptr, nullptr, 0, record, &calls,
                              1, 0);
        // Refusal returns 7 and leaves the tree unbuilt with nothing allocated.
        EXPECT_EQ(r, 7);
        EXPECT_EQ(t.isBuilt, 0);
        EXPECT_EQ(t.root, nullptr);
        EXPECT_EQ(t.memory.currentBytes, 0);
        // Progress still reports its 0 and 100 end points when the arguments are refused.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front(), 0.0);
        EXPECT_EQ(calls.back(), 100.0);
    }
    // Depth 30 is the deepest accepted.
    KSVOctree t;
    Opts o;
    o.depth = 30;
    // Depth 31 is refused above, so 30 is the upper bound.
    EXPECT_EQ(BuildPts(t, p, o), 0);
    EXPECT_EQ(t.maxDepth, 30);
}

TEST(KSVOctree, ProgressMemoryAndRebuild)
{
    const std::vector<KSVVector3f> p = RandomPoints(2000, 3);
    std::vector<double> calls;
    Opts o;
    o.progressUser = &calls;
    o.progress = [](void* user, double pct) { static_cast<std::vector<double>*>(user)->push_back(pct); };
    KSVOctree t;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), 0.0);
    // The second report is the float 2.7777 widened to double, so the comparison is exact only if
    // that same float is what gets reported.
    EXPECT_EQ(calls[1], static_cast<double>(2.7777f));
    EXPECT_EQ(calls.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    EXPECT_GT(t.memory.currentBytes, 0);
    // Nothing has been freed yet after one fresh build, so the peak equals the current use.
    EXPECT_EQ(t.memory.peakBytes, t.memory.currentBytes);

    // A limit set on a built octree is dropped by the rebuild's clearing.
    t.memory.limitOn = 1;
    t.memory.limitBytes = 1;
    EXPECT_EQ(BuildPts(t, p), 0);
    t.Clear();
    EXPECT_EQ(t.memory.currentBytes, 0);
    EXPECT_EQ(t.numNodes, 0);
    EXPECT_EQ(t.numLeaves, 0);

    // A limit set on a cleared octree applies, in both threading modes; the
    // failed build leaves nothing charged.
    ThreadCountGuard guard;
    omp_set_num_threads(4);
    // Cells made by the threads of the parallel insertion are counted in
    // private records without a limit and merged afterwards.
    struct LimitCase
    {
        int mode;
        int64_t limit;
        int expect;
    };
    // Mode 0 fails with 10 at every limit; mode 1 fails at 100 and 30000 but passes at 200000
    // because its thread-private records escape the limit until they are merged.
    const LimitCase limits[] = {{0, 100, 10},    {0, 30000, 10},  {0, 200000, 10},
                                {1, 100, 10},    {1, 30000, 10},  {1, 200000, 0}};
    for (const LimitCase& c : limits) {
        t.Clear();
        t.memory.limitOn = 1;
        t.memory.limitBytes = c.limit;
        Opts m;
        m.threading = c.mode;
        EXPECT_EQ(BuildPts(t, p, m), c.expect) << "mode " << c.mode << " limit " << c.limit;
        if (c.expect) {
            EXPECT_EQ(t.isBuilt, 0);
            EXPECT_EQ(t.memory.currentBytes, 0);
            // A failed build also switches the limit off, so a plain retry would not hit it again.
            EXPECT_EQ(t.memory.limitOn, 0);
        } else {
            // The merged total lands over the limit that the parallel phase did not enforce.
            EXPECT_GT(t.memory.currentBytes, c.limit);
        }
    }
    t.Clear();
    EXPECT_EQ(t.memory.currentBytes, 0);
}

// A search held to fewer records than it finds keeps the nearest, at small
// capacities and at the large ones whose farthest record is found by blocks.
TEST(KSVOctree, CappedSearchKeepsTheNearest)
{
    std::vector<KSVVector3f> p = RandomPoints(6000, 23);
    // The first 1000 points form a 10 by 10 by 10 integer grid, so many distances tie; radius 20
    // exceeds the grid diagonal of about 15.6 plus the random spread, so every other element
    // qualifies.
    for (int i = 0; i < 1000; ++i) p[size_t(i)] = {float(i % 10), float(i / 10 % 10), float(i / 100)};  // ties
    KSVOctree t;
    Opts o;
    o.depth = 6;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    std::vector<KSVOctree::m_struct_1xLONG_1xfloat> out(p.size());
    for (int e : {0, 555, 3001, 5999})
        for (int cap : {100, 1023, 1024, 2000, 4999}) {
            std::vector<float> all;
            for (int f = 0; f < static_cast<int>(p.size()); ++f)
                if (f != e && Dist(p[size_t(e)], p[size_t(f)]) < 20.0f) all.push_back(Dist(p[size_t(e)], p[size_t(f)]));
            std::sort(all.begin(), all.end());
            int count = static_cast<int>(out.size());
            // A maxCount of cap with a larger output capacity makes cap the effective limit.
            const int n = t.FindNeighbors(e, 20.0f, 1, cap, out.data(), &count);
            ASSERT_EQ(n, std::min<int>(cap, static_cast<int>(all.size()))) << e << " " << cap;
            std::set<int> seen;
            for (int j = 0; j < n; ++j) {
                // Tied distances leave the order of indices open, so only distances are compared
                // position by position against the sorted brute force.
                EXPECT_EQ(out[size_t(j)].distance, all[size_t(j)]) << e << " " << cap << " " << j;
                seen.insert(out[size_t(j)].index);
            }
            // No element may be reported twice when records are replaced.
            EXPECT_EQ(static_cast<int>(seen.size()), n) << e << " " << cap;
        }
}

TEST(KSVOctree, ThreadedBuildFindsTheSameElements)
{
    ThreadCountGuard guard;
    const std::vector<KSVVector3f> p = RandomPoints(6000, 11);
    std::vector<float> radii(p.size());
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ur(0.0f, 0.08f);
    for (float& r : radii) r = ur(rng);

    // Radius lists need the leaves array, and radii up to 0.08 plus 0.01 extra make lists span
    // several leaves.
    auto buildIn = [&](KSVOctree& t, int mode, int threads) {
        omp_set_num_threads(threads);
        Opts o;
        o.threading = mode;
        o.depth = 7;
        o.radii = radii.data();
        o.leavesArray = true;
        o.radiusLists = true;
        o.radiusExtra = 0.01f;
        return BuildPts(t, p, o);
    };
    KSVOctree ref;
    // The single-threaded mode-0 build is the reference, itself checked against brute force at a
    // small and a large radius with sparse strides.
    ASSERT_EQ(buildIn(ref, 0, 1), 0);
    ExpectNeighborsMatchBruteForce(ref, p, 0.05f, 37);
    ExpectNeighborsMatchBruteForce(ref, p, 0.3f, 301);

    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        KSVOctree t;
        ASSERT_EQ(buildIn(t, 1, threads), 0);
        EXPECT_EQ(t.numLeaves, ref.numLeaves);
        std::vector<KSVOctree::m_struct_1xLONG_1xfloat> a(64), b(64);
        for (int e = 0; e < static_cast<int>(p.size()); e += 7) {
            for (float r : {0.02f, 0.07f, 0.5f}) {
                int na = 64, nb = 64;
                // Capacity 64 caps both searches equally, so the returned counts must match.
                ASSERT_EQ(ref.FindNeighbors(e, r, 1, -1, a.data(), &na), t.FindNeighbors(e, r, 1, -1, b.data(), &nb));
                // Distances rather than indices are compared because equal distances may come out
                // in either order.
                for (int j = 0; j < na; ++j) EXPECT_EQ(a[j].distance, b[j].distance);
            }
            // Each element must land in a leaf at the same centre as in the reference tree.
            EXPECT_EQ(ref.elemLeaf[e]->center, t.elemLeaf[e]->center);
        }
        std::mt19937 qr(9);
        std::uniform_real_distribution<float> uq(-1.5f, 1.5f);
        for (int q = 0; q < 200; ++q) {
            const KSVVector3f pos = {uq(qr), uq(qr), uq(qr)};
            float da = 0, db = 0;
            EXPECT_EQ(ref.FindClosestElement(pos, da), t.FindClosestElement(pos, db));
            EXPECT_EQ(da, db);
        }
        // Same leaves in the same order, with the same radius lists.
        for (int l = 0; l < ref.numLeaves; ++l) {
            const Leaf* x = ref.leaves[l];
            const Leaf* y = t.leaves[l];
            ASSERT_EQ(x->center, y->center);
            ASSERT_EQ(x->radiusListCount, y->radiusListCount);
            // A negative offset means the leaf keeps only a count and no stored list.
            ASSERT_EQ(x->radiusListOffset < 0, y->radiusListOffset < 0);
            if (x->radiusListOffset < 0) continue;
            for (int j = 0; j < x->radiusListCount; ++j)
                EXPECT_EQ(ref.radiusListStorage[x->radiusListOffset + j], t.radiusListStorage[y->radiusListOffset + j]);
        }
    }
}

TEST(KSVOctree, LatticeDistancesAtTheRadiusAreExcluded)
{
    // Integer lattice: many neighbours lie exactly on integer radii.
    std::vector<KSVVector3f> p;
    // Element index is x + 7y + 49z, so 171 = 3 + 21 + 147 is (3,3,3).
    for (int z = 0; z < 7; ++z)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x) p.push_back({float(x), float(y), float(z)});
    for (int depth : {3, 5, 8}) {
        SCOPED_TRACE(depth);
        KSVOctree t;
        Opts o;
        o.depth = depth;
        ASSERT_EQ(BuildPts(t, p, o), 0);
        for (float r : {1.0f, 2.0f, 3.0f, 1.5f})
            ExpectNeighborsMatchBruteForce(t, p, r, 5);
        // The six axis neighbours lie at exactly 1.0, which the strict comparison excludes.
        EXPECT_EQ(t.GetNumNeighbors(171, 1.0f, 0), 0);  // interior point (3,3,3)
        EXPECT_EQ(t.GetNumNeighbors(171, 1.0001f, 0), 6);
        // A cap of 4 stops the count at 4 of the 6 found.
        EXPECT_EQ(t.GetNumNeighbors(171, 1.0001f, 4), 4);  // capped
    }
}

TEST(KSVOctree, NearestSelectionAndArguments)
{
    // All in one leaf (snapped centre at the origin, leaf edge 8), found in
    // index order at distances 3, 1, 2 from element 0.
    const std::vector<KSVVector3f> p = {{0, 0, 0}, {3, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    KSVOctree t;
    std::vector<KSVOctree::m_struct_1xLONG_1xfloat> out(4);
    int count = 2;
    // An unbuilt tree returns -1 before looking at any argument.
    EXPECT_EQ(t.FindNeighbors(0, 5.0f, 0, -1, out.data(), &count), -1);  // not built
    Opts o;
    o.useLeafSize = true;
    o.leafSize = 8.0f;
    o.snap = true;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    ASSERT_EQ(t.elemLeaf[0], t.elemLeaf[1]);

    count = 2;
    // Unsorted mode, capacity 2: elements 1 (distance 3) and 2 (distance 1) fill the slots, then
    // element 3 (distance 2) takes the slot of the farthest, element 1, slot 0.
    ASSERT_EQ(t.FindNeighbors(0, 5.0f, 0, -1, out.data(), &count), 2);
    EXPECT_EQ(out[0].index, 3);  // the 2 replaced the 3
    EXPECT_EQ(out[1].index, 2);
    count = 4;
    // Sorted mode with maxCount 2 and capacity 4 returns the two nearest, element 2 at 1 then
    // element 3 at 2.
    ASSERT_EQ(t.FindNeighbors(0, 5.0f, 1, 2, out.data(), &count), 2);  // the smaller of maxCount and *count
    EXPECT_EQ(out[0].index, 2);
    EXPECT_EQ(out[1].index, 3);
    count = 4;
    // Element 1 at exactly 3.0 is left out, so only elements 2 and 3 remain.
    EXPECT_EQ(t.FindNeighbors(0, 3.0f, 1, -1, out.data(), &count), 2);  // 3 is exactly the radius
    EXPECT_EQ(count, 2);

    struct Bad
    {
        int element;
        float radius;
        bool nullOut, nullCount;
        int capacity, maxCount, expect;
    };
    // A bad element index or null pointer gives -1; a zero, negative or NaN radius, zero capacity
    // or zero maxCount gives 0 and sets count to 0.
    const Bad bad[] = {
        {-1, 5, false, false, 4, -1, -1}, {4, 5, false, false, 4, -1, -1}, {0, 5, true, false, 4, -1, -1},
        {0, 5, false, true, 4, -1, -1},   {0, 0, false, false, 4, -1, 0},  {0, -1, false, false, 4, -1, 0},
        {0, 5, false, false, 0, -1, 0},   {0, 5, false, false, 4, 0, 0},   {0, NAN, false, false, 4, -1, 0},
    };
    for (const Bad& b : bad) {
        count = b.capacity;
        EXPECT_EQ(t.FindNeighbors(b.element, b.radius, 1, b.maxCount, b.nullOut ? nullptr : out.data(),
                                  b.nullCount ? nullptr : &count),
                  b.expect)
            << b.element << " " << b.radius;
        if (!b.nullCount && b.expect == 0) {
            EXPECT_EQ(count, 0);
        }
    }
    // Element 4 is out of range for four elements, so the count call also returns -1.
    EXPECT_EQ(t.GetNumNeighbors(4, 1.0f, 0), -1);
    EXPECT_EQ(t.GetNumNeighbors(0, 0.0f, 0), 0);
}

TEST(KSVOctree, ConeSearch)
{
    // Seen from element 0 along +x: element 4 at 0.5 is almost straight ahead, element 3 at about
    // 1.414 is 45 degrees off, element 2 at 2 is straight ahead, and element 1 at 1 is straight
    // behind.
    const std::vector<KSVVector3f> p = {{0, 0, 0}, {-1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0.5f, 0.01f, 0}};
    KSVOctree t;
    ASSERT_EQ(BuildPts(t, p), 0);
    std::vector<KSVOctree::m_struct_1xLONG_2xfloat> out(8);
    struct Case
    {
        float maxAngle, inner;
        std::vector<int> expect;  // sorted by distance
    };
    // Angles are radians: 0.8 just exceeds pi/4, about 0.785, and 3.2 exceeds pi. Element 1 sits
    // at exactly 1.0 and is kept with inner 1.0, so the inner bound includes its edge.
    const Case cases[] = {
        {0.1f, 0.0f, {4, 2}},        // straight ahead only
        {0.8f, 0.0f, {4, 3, 2}},     // 45 degrees in
        {0.1f, 1.0f, {4, 1, 2}},     // the one behind is within the inner distance
        {3.2f, 0.0f, {4, 1, 3, 2}},  // every direction
    };
    for (const Case& c : cases) {
        int count = 8;
        // Arguments are element, direction, radius, maximum angle and inner distance, then the
        // same sort, cap, output and count as the plain search.
        const int n = t.FindNeighbors(0, {1, 0, 0}, 2.5f, c.maxAngle, c.inner, 1, -1, out.data(), &count);
        ASSERT_EQ(n, static_cast<int>(c.expect.size())) << c.maxAngle << " " << c.inner;
        for (int j = 0; j < n; ++j) EXPECT_EQ(out[j].index, c.expect[j]);
    }
    int count = 8;
    t.FindNeighbors(0, {1, 0, 0}, 2.5f, 3.2f, 0.0f, 1, -1, out.data(), &count);
    // In distance order out[1] is element 1 and out[3] is element 2, straight ahead.
    EXPECT_FLOAT_EQ(out[1].angle, 3.14159265f);  // element 1, straight behind
    EXPECT_FLOAT_EQ(out[3].angle, 0.0f);
    // A direction of the wrong length gives no angle; the element is kept.
    count = 8;
    // With a direction of length 3 no element is rejected for its angle, so all four within 2.5
    // come back despite the 0.1 limit.
    EXPECT_EQ(t.FindNeighbors(0, {3, 0, 0}, 2.5f, 0.1f, 0.0f, 1, -1, out.data(), &count), 4);

    // Straight behind along a unit direction whose cosine rounds to just
    // below -1: the angle is pi, not "no angle", and the element stays out.
    const KSVVector3f dir = {0.105878778f, -0.894744515f, 0.433845609f};
    const std::vector<KSVVector3f> behind = {{0, 0, 0}, {-0.179560155f, 1.51740003f, -0.735760152f}};
    // Asserts that the rounding this case depends on really happens on the running platform.
    ASSERT_LT(behind[1].Dot(dir) / behind[1].Length(), -1.0f);
    KSVOctree b;
    ASSERT_EQ(BuildPts(b, behind), 0);
    count = 8;
    // An angle of pi is over the 0.5 limit, so nothing is found.
    EXPECT_EQ(b.FindNeighbors(0, dir, 2.0f, 0.5f, 0.0f, 1, -1, out.data(), &count), 0);
    count = 8;
    ASSERT_EQ(b.FindNeighbors(0, dir, 2.0f, 3.2f, 0.0f, 1, -1, out.data(), &count), 1);
    EXPECT_FLOAT_EQ(out[0].angle, 3.14159265f);
}

TEST(KSVOctree, ClosestElement)
{
    const std::vector<KSVVector3f> p = RandomPoints(3000, 21, 4.0f);
    KSVOctree t;
    float d2 = -7.0f;
    // An unbuilt tree returns -1 and leaves the distance argument untouched.
    EXPECT_EQ(t.FindClosestElement({0, 0, 0}, d2), -1);
    EXPECT_EQ(d2, -7.0f);
    Opts o;
    o.depth = 8;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    for (int i = 0; i < static_cast<int>(p.size()); i += 13) {
        // Querying at an element's own position must return that element at squared distance 0.
        ASSERT_EQ(t.FindClosestElement(p[i], d2), i);
        EXPECT_EQ(d2, 0.0f);
    }
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-6.0f, 6.0f);
    std::vector<KSVVector3f> queries;
    for (int q = 0; q < 300; ++q) queries.push_back({u(rng), u(rng), u(rng)});
    // A query far outside the root cube still has to reach the true nearest element.
    queries.push_back({1e12f, -3e11f, 0.0f});  // far outside
    for (const KSVVector3f& q : queries) {
        float best = std::numeric_limits<float>::infinity();
        for (const KSVVector3f& e : p) best = std::min(best, (q - e).LengthSquared());
        const int i = t.FindClosestElement(q, d2);
        ASSERT_GE(i, 0);
        // The squared distance must equal the brute-force minimum exactly, not just closely.
        EXPECT_EQ(d2, best);
        EXPECT_EQ((q - p[i]).LengthSquared(), best);
    }
    // A NaN query position gives -1.
    EXPECT_EQ(t.FindClosestElement({NAN, 0, 0}, d2), -1);

    // Elements without a numeric position are never the answer, and do not
    // spoil the search when they share a leaf with the query.
    {
        // Leaf edge 1 and a root of edge 4 just around the points: the low
        // corner leaf holds elements 1 and 3, and element 0 sinks there too.
        std::vector<KSVVector3f> q = {
            {NAN, NAN, NAN}, {-1.95f, -1.95f, -1.95f}, {1.95f, 1.95f, 1.95f}, {-1.5f, -1.5f, -1.5f}};
        Opts lo;
        lo.useLeafSize = true;
        lo.leafSize = 1.0f;
        KSVOctree s;
        ASSERT_EQ(BuildPts(s, q, lo), 0);
        // Leaf edge 1 times 2^2 gives root 4, enough for points spanning 3.9.
        ASSERT_EQ(s.rootSize, 4.0f);
        ASSERT_EQ(s.elemLeaf[0], s.elemLeaf[1]);
        // The NaN element is first in the shared leaf's list, so it is met before the real ones.
        ASSERT_EQ(s.elemLeaf[0]->elemList[0], 0);
        EXPECT_EQ(s.FindClosestElement({-1.95f, -1.95f, -1.95f}, d2), 1);
        EXPECT_EQ(d2, 0.0f);
        EXPECT_EQ(s.FindClosestElement({0.5f, 0.5f, 0.5f}, d2), 2);
        // Element 0 has no numeric distance, so only elements 2 and 3 count.
        EXPECT_EQ(s.GetNumNeighbors(1, 10.0f, 0), 2);
    }

    // Without lists below the minimum depth the descent finds no leaf.
    o.allLevels = false;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    EXPECT_EQ(t.FindClosestElement(p[0], d2), -1);
    EXPECT_EQ(t.elemLeaf[0]->elemList, nullptr);
    EXPECT_EQ(t.elemLeaf[0]->numElem, 0);
}

TEST(KSVOctree, MassesAndCentresOfMass)
{
    const std::vector<KSVVector3f> p = RandomPoints(500, 8);
    std::vector<float> m(p.size());
    // Masses cycle from 0.5 to 6.5 so they are unequal and positive.
    for (size_t i = 0; i < m.size(); ++i) m[i] = 0.5f + float(i % 7);
    Opts o;
    o.masses = m.data();
    o.allLevels = false;  // masses need lists on every level and switch them on
    ThreadCountGuard guard;
    omp_set_num_threads(4);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        o.threading = mode;
        KSVOctree t;
        ASSERT_EQ(BuildPts(t, p, o), 0);
        double sum = 0, cx = 0, cy = 0, cz = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            sum += m[i];
            cx += p[i].x * m[i];
            cy += p[i].y * m[i];
            cz += p[i].z * m[i];
        }
        KSVVector3f com;
        float mass = 0;
        // The second argument is 1 for a node and 0 for a leaf, as CellOf also takes it.
        ASSERT_TRUE(t.GetMassAndCenterOfMass(t.root, 1, com, mass));
        // The tolerance is relative: one part in a thousand of the total mass.
        EXPECT_NEAR(mass, sum, 1e-3 * sum);
        // Offsets are half floats: about three decimal digits.
        EXPECT_NEAR(com.x, cx / sum, 2e-3);
        EXPECT_NEAR(com.y, cy / sum, 2e-3);
        EXPECT_NEAR(com.z, cz / sum, 2e-3);
        const Leaf* l = t.elemLeaf[0];
        // A leaf's mass is compared with the plain float sum over its own element list.
        ASSERT_TRUE(t.GetMassAndCenterOfMass(l, 0, com, mass));
        float lm = 0;
        for (int j = 0; j < l->numElem; ++j) lm += m[l->elemList[j]];
        EXPECT_FLOAT_EQ(mass, lm);
    }
    KSVOctree t;
    Opts plain;
    ASSERT_EQ(BuildPts(t, p, plain), 0);
    KSVVector3f com = {9, 9, 9};
    float mass = 9;
    // Without masses the call fails but still writes the node centre and zero mass.
    EXPECT_FALSE(t.GetMassAndCenterOfMass(t.root, 1, com, mass));
    EXPECT_EQ(com, t.root->center);
    EXPECT_EQ(mass, 0.0f);
    EXPECT_FALSE(t.GetMassAndCenterOfMass(nullptr, 1, com, mass));
}

TEST(KSVOctree, RadiusListsAndThreshold)
{
    // Ten elements; six large ones reach many leaves. Leaves reached by more
    // than (int)(10 * 0.3333333) = 3 elements keep no list, only the count.
    std::vector<KSVVector3f> p = RandomPoints(10, 2);
    // Six radii of 0.8 or more against four of 0.05.
    std::vector<float> r = {0.05f, 1.0f, 0.9f, 0.05f, 1.2f, 0.05f, 1.1f, 0.8f, 0.05f, 1.0f};
    Opts o;
    o.depth = 4;
    o.radii = r.data();
    o.radiusBounds = true;
    o.leavesArray = true;
    o.radiusLists = true;
    o.radiusExtra = 0.02f;
    KSVOctree t;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    int withoutList = 0;
    for (int l = 0; l < t.numLeaves; ++l) {
        const Leaf* leaf = t.leaves[l];
        const float h = 0.5f * t.leafSize;
        std::vector<int> expect;
        for (int i = 0; i < 10; ++i) {
            const float rr = o.radiusExtra + r[i];
            bool overlap = true;
            const float pc[3] = {p[i].x, p[i].y, p[i].z};
            const float lc[3] = {leaf->center.x, leaf->center.y, leaf->center.z};
            // Box overlap per axis with strict inequalities: the element's radius plus the extra
            // against the leaf's half edge h, so touching faces do not count.
            for (int a = 0; a < 3; ++a) overlap = overlap && pc[a] - rr < lc[a] + h && lc[a] - h < pc[a] + rr;
            if (overlap) expect.push_back(i);
        }
        // The count is kept whether or not the list itself is stored.
        ASSERT_EQ(leaf->radiusListCount, static_cast<int>(expect.size()));
        if (expect.size() > 3) {
            EXPECT_EQ(leaf->radiusListOffset, -1);
            ++withoutList;
        } else {
            ASSERT_GE(leaf->radiusListOffset, 0);
            for (size_t j = 0; j < expect.size(); ++j)
                EXPECT_EQ(t.radiusListStorage[leaf->radiusListOffset + j], expect[j]);
        }
    }
    EXPECT_GT(withoutList, 0);
    // Radius bounds grow the box and pre-create the reached cells.
    EXPECT_LE(t.boxMin.x, p[4].x - 1.2f);
    // More leaves than the ten elements shows cells were made for the radii, not only for
    // positions.
    EXPECT_GT(t.numLeaves, 10);

    // Lists asked for without the leaves array: built without them.
    o.leavesArray = false;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    EXPECT_EQ(t.radiusListStorage, nullptr);
    EXPECT_EQ(t.leaves, nullptr);
}

TEST(KSVOctree, NeighborLinksAndLookups)
{
    const std::vector<KSVVector3f> p = RandomPoints(4000, 13);
    ThreadCountGuard guard;
    omp_set_num_threads(4);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        KSVOctree t;
        Opts o;
        o.depth = 6;
        o.leavesArray = true;
        o.threading = mode;
        ASSERT_EQ(BuildPts(t, p, o), 0);
        int linked = 0;
        for (int l = 0; l < t.numLeaves; ++l) {
            const Leaf* leaf = t.leaves[l];
            for (int k = 0; k < 26; ++k) {
                // Each code has three nibbles, one per axis, where 0xA and 0xB step in opposite
                // directions and 0 does not move.
                const int code = KSVOctree::m_arrayOfNeighborIDs[k];
                int opposite = 0;
                for (int shift : {0, 4, 8}) {
                    const int nib = (code >> shift) & 0xF;
                    // Swapping 0xA and 0xB in every nibble gives the code for the opposite
                    // direction.
                    opposite |= (nib == 0xA ? 0xB : nib == 0xB ? 0xA : 0) << shift;
                }
                // The table is laid out so slot 25 - k holds the opposite of slot k.
                EXPECT_EQ(KSVOctree::m_arrayOfNeighborIDs[25 - k], opposite);
                // The second argument 0 marks a leaf; the stored neighbours[k] must match what the
                // lookup finds.
                const void* n = t.FindNeighborNodeLeaf(leaf, 0, code);
                ASSERT_EQ(n, leaf->neighbors[k]);
                if (!n) continue;
                ++linked;
                const Leaf* nl = static_cast<const Leaf*>(n);
                // Links are symmetric: the neighbour points back through the opposite slot.
                EXPECT_EQ(nl->neighbors[25 - k], leaf);
                const KSVVector3f d = nl->center - leaf->center;
                // steps counts the axes moved, so the Manhattan distance between centres is that
                // many leaf edges, e.g. 3 for a corner neighbour.
                const int steps = ((code >> 8) != 0) + (((code >> 4) & 0xF) != 0) + ((code & 0xF) != 0);
                EXPECT_NEAR(std::fabs(d.x) + std::fabs(d.y) + std::fabs(d.z), t.leafSize * steps, 1e-5f);
            }
        }
        // More links than leaves shows the links are not mostly empty.
        EXPECT_GT(linked, t.numLeaves);
        // From the root's boundary outwards there is nothing.
        const Node* corner = static_cast<const Node*>(t.root->children[0]);
        // Stepping with 0xA from child 0 leaves the root cube and finds nothing, while 0xB reaches
        // sibling child 1.
        EXPECT_EQ(t.FindNeighborNodeLeaf(corner, 1, 0xA00), nullptr);
        EXPECT_EQ(t.FindNeighborNodeLeaf(corner, 1, 0xB00), t.root->children[1]);
        EXPECT_EQ(t.FindNeighborNodeLeaf(t.root, 1, 0xB00), nullptr);
    }
}

TEST(KSVOctree, AngularSizeSplitCoversEveryElementOnce)
{
    const std::vector<KSVVector3f> p = RandomPoints(3000, 17);
    std::vector<float> r(p.size(), 0.01f);
    Opts o;
    o.depth = 6;
    o.radii = r.data();
    KSVOctree t;
    ASSERT_EQ(BuildPts(t, p, o), 0);
    // Far nodes fill from the front, far leaves follow them, and near leaves fill from the back.
    std::vector<const void*> out(4096);
    struct Case
    {
        int element;
        float accuracy, minDist, radiusScale;
    };
    // Rows give element, accuracy, minimum distance and radius scale; accuracy 1 in the last row
    // makes every cell near.
    const Case cases[] = {{0, 0.5f, 0.0f, 0.0f}, {100, 0.8f, 0.2f, 1.0f}, {2999, 0.0f, 0.0f, 2.0f}, {5, 1.0f, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        int fn = -1, fl = -1, nl = -1;
        t.FindNodesAndLeavesFromAngularSize(c.element, c.accuracy, c.minDist, c.radiusScale, out.data(),
                                            static_cast<int>(out.size()), &fn, &fl, &nl);
        // Staying under the capacity proves nothing was dropped for lack of room.
        ASSERT_LT(fn + fl + nl, static_cast<int>(out.size()));
        std::vector<int> seen(p.size(), 0);
        auto mark = [&](const void* cell, bool isNode) {
            const KSVOctree::m_struct_Cell* cc = KSVOctree::CellOf(cell, isNode);
            for (int j = 0; j < cc->numElem; ++j) ++seen[cc->elemList[j]];
        };
        // The first fn entries are nodes, the next fl are far leaves, and the last nl entries,
        // counted from the back, are near leaves.
        for (int i = 0; i < fn; ++i) mark(out[i], true);
        for (int i = fn; i < fn + fl; ++i) mark(out[i], false);
        for (int i = 0; i < nl; ++i) mark(out[out.size() - 1 - i], false);
        // Far and near cells together must cover each element exactly once.
        for (size_t i = 0; i < p.size(); ++i) ASSERT_EQ(seen[i], 1) << "element " << i;
        EXPECT_NE(std::find(out.end() - nl, out.end(), static_cast<const void*>(t.elemLeaf[c.element])), out.end())
            << "own leaf is a near leaf";
        // Accuracy 1 or more leaves no far cells; lower accuracies yield at least one far node.
        if (c.accuracy >= 1.0f) EXPECT_EQ(fn + fl, 0);
        else EXPECT_GT(fn, 0);
    }
    // A capacity of 1 is filled by the first stored cell.
    int fn, fl, nl;
    // With room for one entry, the count stops after the first stored cell, whichever list it went
    // to.
    t.FindNodesAndLeavesFromAngularSize(0, 0.5f, 0.0f, 0.0f, out.data(), 1, &fn, &fl, &nl);
    EXPECT_EQ(fn + fl + nl, 1);
}

}  // namespace
