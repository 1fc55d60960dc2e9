// A build takes one of two roads to its cells: elements inserted one by one
// from the root, or elements sorted by their cell keys with the cells made as
// the ranges split. Both must give the same tree to the last field: the same
// cells in the same places, element lists, neighbour links, leaves, masses,
// radius lists, counts and bytes, so that every query answers the same.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "octree_util.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVOctree_Scan.h"
#include "support/scoped.h"

namespace {

using Node = KSVOctree::m_struct_Node;
using Leaf = KSVOctree::m_struct_Leaf;
using Cell = KSVOctree::m_struct_Cell;

using octtest::PosCb;
using octtest::FloatCb;

using octtest::ThreadCountGuard;

struct Layout
{
    int depth = 6;
    float leafSize = 0.0f;  // > 0: build from this leaf size
    bool snap = false;
    int threading = 0;
    const float* radii = nullptr;  // radii or masses (one user pointer)
    const float* masses = nullptr;
    bool leavesArray = false;
    bool radiusLists = false;
    bool allLevels = true;
    bool radiusBounds = false;  // cells wherever a radius box reaches
    float radiusExtra = 0.01f;
    float finer = 0.0f;  // > 0: finer leaves below the searches' cells
};

int Build(KSVOctree& t, const std::vector<KSVVector3f>& p, const Layout& s, bool insertionRoad)
{
    // A large array may be handed a freed block of up to a quarter more than
    // it asks for, which it is charged in full: both roads start from an
    // empty block cache, so that their bytes compare.
    ksvmem::ReleaseCachedBlocks();
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, insertionRoad);
    const void* user = s.radii ? static_cast<const void*>(s.radii) : static_cast<const void*>(s.masses);
    const int r = t.Build(p.data(), static_cast<int>(p.size()), 12, user, s.leafSize, s.depth, s.leafSize > 0.0f,
                          s.snap, s.radiusBounds, s.leavesArray, s.radiusLists, s.radiusExtra,
                          static_cast<ksv_enum_threading>(s.threading),
                          PosCb, s.radii ? FloatCb : nullptr, s.masses ? FloatCb : nullptr, 0, nullptr, nullptr,
                          s.allLevels, 0, s.finer);
    return r;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(const KSVVector3f& a, const KSVVector3f& b)
{
    return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z);
}

// Real block sizes are exact under the sanitizers; glibc's depend on the
// process's history (a block of the same size can come from the heap or from
// its own mapping), so there byte counts are compared through what they are
// made of: every array's real size plus each cell's charge.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kExactSizes = true;
#else
constexpr bool kExactSizes = false;
#endif

int64_t CellBytes(const KSVOctree& t)
{
    int64_t arrays = 0;
    for (const void* p : {static_cast<const void*>(t.elemPos), static_cast<const void*>(t.elemRadius),
                          static_cast<const void*>(t.elemMass), static_cast<const void*>(t.elemLeaf),
                          static_cast<const void*>(t.sizeTable), static_cast<const void*>(t.levelLists),
                          static_cast<const void*>(t.depthMinCells), static_cast<const void*>(t.leaves),
                          static_cast<const void*>(t.radiusListStorage),
                          static_cast<const void*>(t.listPositions ? t.listPositions->x : nullptr)})
        arrays += static_cast<int64_t>(ksvmem::RealSize(p));
    for (int d = 0; t.levelLists && d < t.numLevels; ++d)
        if (d == 0 || t.levelLists[d] != t.levelLists[d - 1])  // a level may share the one above
            arrays += static_cast<int64_t>(ksvmem::RealSize(t.levelLists[d]));
    return t.memory.currentBytes - arrays;
}

// The bytes of two trees with the same cells agree.
void ExpectSameBytes(const KSVOctree& a, const KSVOctree& b)
{
    if (kExactSizes) {
        EXPECT_EQ(a.memory.currentBytes, b.memory.currentBytes);
        EXPECT_EQ(a.memory.peakBytes, b.memory.peakBytes);
    }
    EXPECT_EQ(CellBytes(a), CellBytes(b));
    EXPECT_EQ(CellBytes(a), a.numNodes * ksvoctree::CellCharge<Node>() + a.numLeaves * ksvoctree::CellCharge<Leaf>());
}

// Numbers the cells of a tree depth first, children 0 to 7.
struct Ids
{
    std::unordered_map<const void*, int> id;
    std::vector<std::pair<const void*, bool>> cells;  // cell, is node

    explicit Ids(const KSVOctree& t) { Walk(t, t.root, true); }
    void Walk(const KSVOctree& t, const void* c, bool isNode)
    {
        id[c] = static_cast<int>(cells.size());
        cells.push_back({c, isNode});
        if (!isNode) return;
        const Node* n = static_cast<const Node*>(c);
        for (int k = 0; k < 8; ++k)
            if (n->children[k]) Walk(t, n->children[k], !t.ChildrenAreLeaves(n->depth));
    }
    int Of(const void* c) const
    {
        if (!c) return -1;
        auto it = id.find(c);
        return it == id.end() ? -2 : it->second;
    }
};

// Offset of a cell's list within its level's array, -1 without a list.
long ListOffset(const KSVOctree& t, const Cell* c, int depth)
{
    return c->elemList ? static_cast<long>(c->elemList - t.levelLists[depth]) : -1;
}

// Fails the test at the first field in which the two trees differ.
void ExpectSameTree(const KSVOctree& a, const KSVOctree& b)
{
    ASSERT_EQ(a.isBuilt, b.isBuilt);
    ASSERT_TRUE(SameBits(a.boxMin, b.boxMin));
    ASSERT_TRUE(SameBits(a.boxMax, b.boxMax));
    ASSERT_TRUE(SameBits(a.leafSize, b.leafSize));
    ASSERT_TRUE(SameBits(a.center, b.center));
    ASSERT_EQ(a.maxDepth, b.maxDepth);
    ASSERT_EQ(a.minDepth, b.minDepth);
    ASSERT_EQ(a.numNodes, b.numNodes);
    ASSERT_EQ(a.numLeaves, b.numLeaves);
    ExpectSameBytes(a, b);
    for (int d = 0; d <= a.maxDepth; ++d) {
        ASSERT_EQ(a.levelLists[d] != nullptr, b.levelLists[d] != nullptr) << "depth " << d;
        if (a.levelLists[d]) {
            ASSERT_EQ(std::memcmp(a.levelLists[d], b.levelLists[d], sizeof(int) * a.numElements), 0) << "depth " << d;
        }
    }

    const Ids ia(a), ib(b);
    ASSERT_EQ(ia.cells.size(), ib.cells.size());
    ASSERT_EQ(static_cast<int>(ia.cells.size()), a.numNodes + a.numLeaves);
    for (size_t i = 0; i < ia.cells.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "cell " << i);
        const bool isNode = ia.cells[i].second;
        ASSERT_EQ(isNode, ib.cells[i].second);
        const Cell* x = KSVOctree::CellOf(ia.cells[i].first, isNode);
        const Cell* y = KSVOctree::CellOf(ib.cells[i].first, isNode);
        ASSERT_TRUE(SameBits(x->center, y->center));
        ASSERT_EQ(ia.Of(x->parent), ib.Of(y->parent));
        for (int k = 0; k < 26; ++k) ASSERT_EQ(ia.Of(x->neighbors[k]), ib.Of(y->neighbors[k])) << "slot " << k;
        ASSERT_EQ(x->numElem, y->numElem);
        ASSERT_EQ(x->largestRadiusPos, y->largestRadiusPos);
        ASSERT_EQ(x->massValid, y->massValid);
        ASSERT_TRUE(SameBits(x->mass, y->mass));
        ASSERT_EQ(std::memcmp(&x->comOffset, &y->comOffset, sizeof x->comOffset), 0);
        if (isNode) {
            const Node* n = static_cast<const Node*>(ia.cells[i].first);
            const Node* m = static_cast<const Node*>(ib.cells[i].first);
            ASSERT_EQ(n->depth, m->depth);
            ASSERT_EQ(n->childIndex, m->childIndex);
            ASSERT_TRUE(SameBits(n->boxMin, m->boxMin));
            ASSERT_TRUE(SameBits(n->boxMax, m->boxMax));
            ASSERT_EQ(ListOffset(a, x, n->depth), ListOffset(b, y, m->depth));
            for (int k = 0; k < 8; ++k) ASSERT_EQ(ia.Of(n->children[k]), ib.Of(m->children[k]));
        } else {
            const Leaf* l = static_cast<const Leaf*>(ia.cells[i].first);
            const Leaf* m = static_cast<const Leaf*>(ib.cells[i].first);
            ASSERT_EQ(l->childIndex, m->childIndex);
            ASSERT_EQ(l->radiusListOffset, m->radiusListOffset);
            ASSERT_EQ(l->radiusListCount, m->radiusListCount);
            ASSERT_EQ(ListOffset(a, x, a.maxDepth), ListOffset(b, y, b.maxDepth));
        }
    }
    for (int e = 0; e < a.numElements; ++e) ASSERT_EQ(ia.Of(a.elemLeaf[e]), ib.Of(b.elemLeaf[e])) << "element " << e;
    for (int c = 0; c < (1 << (3 * a.minDepth)); ++c) ASSERT_EQ(ia.Of(a.depthMinCells[c]), ib.Of(b.depthMinCells[c]));
    ASSERT_EQ(a.leaves != nullptr, b.leaves != nullptr);
    for (int l = 0; a.leaves && l < a.numLeaves; ++l) ASSERT_EQ(ia.Of(a.leaves[l]), ib.Of(b.leaves[l]));
    ASSERT_EQ(a.radiusListStorage != nullptr, b.radiusListStorage != nullptr);
    if (a.radiusListStorage) {
        int total = 0;
        for (int l = 0; l < a.numLeaves; ++l)
            if (a.leaves[l]->radiusListOffset >= 0) total += a.leaves[l]->radiusListCount;
        ASSERT_EQ(std::memcmp(a.radiusListStorage, b.radiusListStorage, sizeof(int) * total), 0);
    }
}

// Builds on both roads and compares; `sortedExpected` says which road the
// automatic choice must take, `exactGrid` whether it links through parents.
void CompareRoads(const std::vector<KSVVector3f>& p, const Layout& s, bool exactGrid)
{
    KSVOctree sorted, inserted;
    ASSERT_EQ(Build(sorted, p, s, false), 0);
    ASSERT_EQ(Build(inserted, p, s, true), 0);
    ASSERT_TRUE(ksvoctree::SortedRoadApplies(sorted, s.radiusBounds && s.radii));
    EXPECT_EQ(ksvoctree::ExactGrid(sorted), exactGrid);
    ExpectSameTree(sorted, inserted);
}

std::vector<KSVVector3f> Cloud(int n, unsigned seed, int shape)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> p(n);
    for (int i = 0; i < n; ++i) {
        KSVVector3f v = {u(rng), u(rng), u(rng)};
        if (shape == 1 && (i & 1)) v = {0.05f * v.x + 3.0f, 0.05f * v.y - 2.0f, 0.05f * v.z};  // two clusters
        if (shape == 2) v.z *= 0.001f;                                                          // a thin sheet
        p[i] = v;
    }
    return p;
}

// Points on an integer lattice with holes and doubles, shuffled: many lie on
// cell planes and many share cells.
std::vector<KSVVector3f> Lattice(int side, unsigned seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution keep(0.6), twice(0.15);
    std::vector<KSVVector3f> p;
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            for (int z = 0; z < side; ++z) {
                if (!keep(rng)) continue;
                p.push_back({float(x), float(y), float(z)});
                if (twice(rng)) p.push_back({float(x), float(y), float(z)});
            }
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

TEST(KSVOctreeRoads, CloudsAndLatticesGiveTheSameTree)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    struct Case
    {
        const char* name;
        std::vector<KSVVector3f> pts;
        Layout setup;
        bool exactGrid;
    };
    Layout depth3, depth8, depth12, given, snapped, noLists;
    depth3.depth = 3;
    depth8.depth = 8;
    depth12.depth = 12;
    given.leafSize = 0.5f;
    snapped.leafSize = 0.37f;
    snapped.snap = true;
    noLists.depth = 7;
    noLists.allLevels = false;
    std::vector<KSVVector3f> withNan = Cloud(3000, 4, 0);
    for (int i = 0; i < 40; i += 7) withNan[i * 50] = {NAN, 0.5f, NAN};
    const Case cases[] = {
        {"uniform depth 3", Cloud(3000, 1, 0), depth3, true},
        {"uniform depth 8", Cloud(5000, 2, 0), depth8, true},
        {"two clusters depth 12", Cloud(4000, 3, 1), depth12, true},
        {"thin sheet depth 8", Cloud(4000, 5, 2), depth8, true},
        {"elements without a position", withNan, depth8, true},
        {"lattice, given leaf", Lattice(12, 6), given, true},
        {"lattice, snapped", Lattice(9, 7), snapped, true},
        {"lattice depth 8", Lattice(10, 8), depth8, true},
        {"no lists below the minimum depth", Cloud(3000, 9, 0), noLists, true},
        // At one point: leaf size 0, no grid to link through.
        {"one element", {{0.25f, -3.0f, 7.0f}}, depth8, false},
        {"one point", std::vector<KSVVector3f>(20, KSVVector3f{1.5f, 2.0f, -4.0f}), depth8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompareRoads(c.pts, c.setup, c.exactGrid);
    }
}

// Far from the origin the float steps between centres round: the links then
// come from the link step's point location, as on the other road.
TEST(KSVOctreeRoads, RoundedGridsLinkByPointLocation)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    for (const float offset : {3.0e4f, 1.0e6f}) {
        std::vector<KSVVector3f> p = Cloud(1000, 11, 0);
        for (KSVVector3f& v : p) v = {v.x + offset, v.y - offset, v.z};
        Layout deep;
        deep.depth = 18;
        SCOPED_TRACE(offset);
        CompareRoads(p, deep, false);
    }
    // The deepest tree the sorted keys hold.
    Layout deepest;
    deepest.depth = 21;
    CompareRoads(Cloud(1000, 12, 0), deepest, false);
}

TEST(KSVOctreeRoads, RadiiMassesLeavesAndRadiusLists)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    const std::vector<KSVVector3f> p = Cloud(4000, 13, 0);
    std::mt19937 rng(14);
    std::uniform_real_distribution<float> ur(0.0f, 0.1f), um(-1.0f, 2.0f);
    std::vector<float> radii(p.size()), masses(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        radii[i] = i % 17 == 0 ? 0.05f : ur(rng);  // repeated largest radii test the first-one rule
        masses[i] = i % 5 == 0 ? 0.0f : um(rng);
    }
    Layout withRadii;
    withRadii.depth = 7;
    withRadii.radii = radii.data();
    withRadii.leavesArray = true;
    withRadii.radiusLists = true;
    Layout withMasses;
    withMasses.depth = 7;
    withMasses.masses = masses.data();
    withMasses.allLevels = false;  // a mass callback gives lists on all levels anyway
    withMasses.leavesArray = true;
    for (const Layout& s : {withRadii, withMasses}) CompareRoads(p, s, true);
}

// Radius volumes: cells are also made wherever an element's radius box
// reaches, and the sorted road makes them while it splits. Radii of every kind:
// zero, negative (the volume takes |r|, the lists the signed value), not a
// number, and a few large enough to reach across many cells.
std::vector<float> VolumeRadii(size_t n, unsigned seed, float scale)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, scale);
    std::vector<float> r(n);
    for (size_t i = 0; i < n; ++i) {
        r[i] = u(rng);
        if (i % 11 == 0) r[i] = 0.0f;
        if (i % 13 == 0) r[i] = -r[i];
        if (i % 97 == 0) r[i] = 4.0f * scale;
    }
    if (n > 1) r[n / 2] = NAN;
    return r;
}

TEST(KSVOctreeRoads, RadiusVolumesGiveTheSameTree)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    struct Case
    {
        const char* name;
        std::vector<KSVVector3f> pts;
        float radiusScale;
        Layout setup;
        bool exactGrid;
        bool withMasses = false;  // the radii double as masses (one user pointer)
    };
    Layout lists, noLists, tiles, far, shallow;
    lists.depth = 7;
    lists.leavesArray = lists.radiusLists = true;
    noLists = lists;
    noLists.allLevels = false;
    // As the polygonizer sorts its tiles: given leaf size, snapped, radius lists with a margin.
    tiles.leafSize = 0.25f;
    tiles.snap = true;
    tiles.leavesArray = tiles.radiusLists = true;
    tiles.allLevels = false;
    tiles.radiusExtra = 0.1f;
    far.depth = 16;
    far.leavesArray = far.radiusLists = true;
    shallow = lists;
    shallow.depth = 4;  // one element's box is the whole root
    std::vector<KSVVector3f> farCloud = Cloud(800, 25, 0);
    for (KSVVector3f& v : farCloud) v = {v.x + 3.0e4f, v.y, v.z - 3.0e4f};
    std::vector<Case> cases = {
        {"uniform, lists on all levels", Cloud(700, 19, 0), 0.03f, lists, true},
        {"two clusters, no lists below the minimum depth", Cloud(700, 20, 1), 0.1f, noLists, true},
        {"thin sheet as tiles", Cloud(2000, 21, 2), 0.15f, tiles, true},
        {"lattice as tiles", Lattice(8, 22), 0.4f, tiles, true},
        {"with masses", Cloud(600, 23, 0), 0.03f, lists, true, true},
        {"one element", {{0.5f, 1.0f, -2.0f}}, 0.3f, shallow, true},
        {"rounded grid far from the origin", farCloud, 1e-4f, far, false},
    };
    // Boxes exactly on cell faces: lattice points with radii of whole tiles.
    cases.push_back({"lattice, boxes on the faces", Lattice(7, 26), 0.0f, tiles, true});
    cases.back().setup.radiusExtra = 0.0f;
    for (Case& c : cases) {
        std::vector<float> radii = VolumeRadii(c.pts.size(), 24, c.radiusScale);
        if (c.radiusScale == 0.0f)
            for (size_t i = 0; i < radii.size(); ++i) radii[i] = (i % 2 ? 0.25f : -0.25f) * static_cast<float>(i % 3);
        c.setup.radii = radii.data();
        c.setup.masses = c.withMasses ? radii.data() : nullptr;
        c.setup.radiusBounds = true;
        for (int team : {1, 3}) {
            omp_set_num_threads(team);
            c.setup.threading = team > 1 ? 1 : 0;
            SCOPED_TRACE(testing::Message() << c.name << ", " << team << " threads");
            CompareRoads(c.pts, c.setup, c.exactGrid);
        }
    }
}

// Random sets and layouts with radius volumes, on one thread and on teams:
// each build against the plain one with the same team, and the leaves and
// radius lists of a team's tree against the one-thread tree (the cells forced
// down to the minimum depth differ with the team, the leaves do not).
TEST(KSVOctreeRoads, RandomRadiusVolumesOnEveryTeam)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    std::mt19937 rng(31);
    for (int trial = 0; trial < 8; ++trial) {
        const int shape = trial % 4;
        std::vector<KSVVector3f> p =
            shape == 3 ? Lattice(6 + trial % 3, 40 + trial) : Cloud(1 + static_cast<int>(rng() % 1500), 40 + trial, shape);
        if (trial % 3 == 1) p[rng() % p.size()] = {NAN, 0.0f, NAN};  // an element without a position
        const std::vector<float> radii = VolumeRadii(p.size(), 50 + trial, std::ldexp(1.0f, -static_cast<int>(rng() % 6)));
        Layout s;
        s.depth = 4 + static_cast<int>(rng() % 5);
        if (trial % 4 == 1) {
            s.leafSize = shape == 3 ? 0.75f : 0.14f;
            s.snap = true;
        }
        s.radii = radii.data();
        s.masses = trial % 5 == 2 ? radii.data() : nullptr;
        s.radiusBounds = true;
        s.leavesArray = s.radiusLists = true;
        s.allLevels = rng() % 2 != 0;
        s.radiusExtra = std::uniform_real_distribution<float>(-0.02f, 0.2f)(rng);

        KSVOctree single;
        for (int team : {1, 3, 8}) {
            omp_set_num_threads(team);
            s.threading = team > 1 ? 1 : 0;
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << p.size() << " elements, " << team
                                            << " threads");
            CompareRoads(p, s, true);
            KSVOctree t;
            ASSERT_EQ(Build(team == 1 ? single : t, p, s, false), 0);
            if (team == 1) continue;
            if (t.maxDepth != single.maxDepth) continue;  // a shallow tree deepens for the team
            ASSERT_EQ(t.numLeaves, single.numLeaves);
            int total = 0;
            for (int l = 0; l < t.numLeaves; ++l) {
                const Leaf* a = t.leaves[l];
                const Leaf* b = single.leaves[l];
                ASSERT_TRUE(SameBits(a->center, b->center)) << "leaf " << l;
                ASSERT_EQ(a->radiusListOffset, b->radiusListOffset) << "leaf " << l;
                ASSERT_EQ(a->radiusListCount, b->radiusListCount) << "leaf " << l;
                if (a->radiusListOffset >= 0) total += a->radiusListCount;
            }
            ASSERT_EQ(std::memcmp(t.radiusListStorage, single.radiusListStorage, sizeof(int) * total), 0);
        }
    }
}

// Large sets fold their box on the team. The fold keeps the smallest and
// largest numbers whatever the order; a bound of zero (which zero?) or with no
// number at all is left to the one-pass fold.
TEST(KSVOctreeRoads, LargeSetsFoldTheSameBoxOnTeams)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    const int n = 70000;
    std::vector<KSVVector3f> p = Cloud(n, 60, 0);
    std::vector<float> radii = VolumeRadii(n, 61, 0.01f);
    std::vector<KSVVector3f> zeroBound = p;  // x from exactly zero, both signs of it
    for (int i = 0; i < n; ++i) zeroBound[i].x = std::fabs(zeroBound[i].x);
    for (int i = 0; i < n; i += 9973) zeroBound[i].x = (i / 9973) % 2 ? -0.0f : 0.0f;
    std::vector<KSVVector3f> withNan = p;
    for (int i = 0; i < n; i += 7001) withNan[i] = {NAN, withNan[i].y, NAN};
    withNan[0] = {NAN, NAN, NAN};  // the fold starts from element 0's position
    std::vector<float> zeroRadii(n, 0.0f);
    struct Case
    {
        const char* name;
        const std::vector<KSVVector3f>* pts;
        const float* radii;
        bool volumes;
    };
    const Case cases[] = {
        {"positions", &p, nullptr, false},
        {"radius volumes", &p, radii.data(), true},
        {"a bound at zero", &zeroBound, nullptr, false},
        {"a bound at zero, zero radii", &zeroBound, zeroRadii.data(), true},
        {"elements without a position", &withNan, radii.data(), true},
    };
    for (const Case& c : cases) {
        Layout s;
        s.depth = 4;
        s.allLevels = false;
        s.radii = c.radii;
        s.radiusBounds = c.volumes;
        for (int team : {3, 8}) {
            omp_set_num_threads(team);
            s.threading = 1;
            SCOPED_TRACE(testing::Message() << c.name << ", " << team << " threads");
            CompareRoads(*c.pts, s, true);
        }
    }
}

// On one thread the box is folded four elements at a time where no bound is
// zero and every axis has a number; elsewhere the one-pass fold decides.
TEST(KSVOctreeRoads, OneThreadFoldsTheSameBox)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    std::mt19937 rng(62);
    auto withRadii = [](std::vector<KSVVector3f> p, unsigned seed) {
        std::vector<float> r = VolumeRadii(p.size(), seed, 0.05f);
        return std::make_pair(std::move(p), std::move(r));
    };
    struct Case
    {
        const char* name;
        std::vector<KSVVector3f> pts;
        std::vector<float> radii;
    };
    std::vector<Case> cases;
    for (int n : {1, 3, 4, 5, 6, 7, 1000, 1001, 1002, 1003}) {
        auto [p, r] = withRadii(Cloud(n, 63 + n, n % 3), 64 + n);
        cases.push_back({"cloud", p, r});
    }
    {
        auto [p, r] = withRadii(Cloud(999, 65, 0), 66);
        for (int i = 0; i < 999; ++i) p[i].y = std::fabs(p[i].y) + 0.5f;
        for (int i = 0; i < 999; i += 101) p[i].y = (i / 101) % 2 ? -0.0f : 0.0f;  // the low y bound is zero
        cases.push_back({"a bound at zero, both signs", p, r});
        for (float& v : r) v = 0.0f;
        cases.push_back({"a bound at zero, zero radii", p, r});
    }
    {
        auto [p, r] = withRadii(Cloud(998, 67, 0), 68);
        p[0] = {NAN, NAN, NAN};  // the fold starts from element 0's position
        for (int i = 5; i < 998; i += 89) p[i].x = NAN;
        r[1] = r[997] = NAN;
        cases.push_back({"elements and radii without numbers", p, r});
        p[0] = {2.0f, -2.0f, 2.0f};
        r[0] = NAN;  // element 0's box is its bare position, outside the others
        cases.push_back({"element 0 outside, its radius not a number", p, r});
        p[7].z = INFINITY;
        cases.push_back({"an infinite position", p, r});
    }
    {
        std::vector<KSVVector3f> p(9, {1.0f, 2.0f, 3.0f});
        for (KSVVector3f& v : p) v.x = NAN;
        cases.push_back({"an axis without numbers", p, std::vector<float>(9, 0.5f)});
    }
    {
        auto [p, r] = withRadii(Cloud(1001, 69, 0), 70);
        const float big = static_cast<float>(rng() % 1000 + 1);
        for (float& v : r) v = -std::fabs(v) * big;  // negative radii fold by their size
        cases.push_back({"negative radii", p, r});
    }
    for (const Case& c : cases) {
        for (bool volumes : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << c.pts.size() << " elements, volumes " << volumes);
            Layout s;
            s.depth = 4;
            s.allLevels = false;
            s.radii = c.radii.data();
            s.radiusBounds = volumes;
            KSVOctree fast, plain;
            const int code = Build(fast, c.pts, s, false);
            ASSERT_EQ(code, Build(plain, c.pts, s, true));
            if (code == 0) ExpectSameTree(fast, plain);
        }
    }
}

// Threading mode 1 takes the sorted road on the team; the tree must be the one
// the threaded insertion makes, and answer as mode 0 does.
TEST(KSVOctreeRoads, ThreadedBuildsOnBothRoads)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    std::vector<float> radii(3000, 0.02f);
    for (int team : {1, 3, 4}) {
        omp_set_num_threads(team);
        for (const std::vector<KSVVector3f>& p : {Cloud(3000, 15, 0), Lattice(12, 16)}) {
            Layout s;
            s.depth = 9;
            s.threading = 1;
            s.radii = radii.data();
            s.leavesArray = true;
            s.radiusLists = true;
            SCOPED_TRACE(testing::Message() << team << " threads, " << p.size() << " points");
            CompareRoads(p, s, true);

            KSVOctree one, many;
            Layout single = s;
            single.threading = 0;
            ASSERT_EQ(Build(one, p, single, false), 0);
            ASSERT_EQ(Build(many, p, s, false), 0);
            std::mt19937 rng(17);
            std::uniform_real_distribution<float> u(-2.0f, 16.0f);
            for (int q = 0; q < 300; ++q) {
                const KSVVector3f pos = {u(rng), u(rng), u(rng)};
                float da = -1.0f, db = -2.0f;
                ASSERT_EQ(one.FindClosestElement(pos, da), many.FindClosestElement(pos, db));
                ASSERT_EQ(da, db);
            }
        }
    }
}

// Finer leaves below the searches' cells, on one thread and on a team.
TEST(KSVOctreeRoads, FinerLeavesGiveTheSameTree)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    Layout finer;
    finer.leafSize = 0.8f;
    finer.finer = 0.07f;
    for (int team : {1, 3}) {
        omp_set_num_threads(team);
        finer.threading = team > 1 ? 1 : 0;
        for (const std::vector<KSVVector3f>& p : {Cloud(3000, 27, 0), Lattice(10, 28)}) {
            SCOPED_TRACE(testing::Message() << team << " threads, " << p.size() << " points");
            CompareRoads(p, finer, true);
        }
    }
}

// Long ranges at the root are sorted on the team, the largest radius of each
// list picked by blocks: the range lowered so that small sets take that road.
// Radii with many ties, both zeros, and gaps that are not numbers (also at the
// head of lists) test the first-one rule across blocks.
TEST(KSVOctreeRoads, RootSortedOnTheTeamGivesTheSameTree)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    ThreadCountGuard threads;
    const ksvtest::ScopedValue<int> range(ksvoctree::teamSortRange, 1);
    std::mt19937 rng(71);
    for (int trial = 0; trial < 12; ++trial) {
        const int shape = trial % 3;
        const std::vector<KSVVector3f> p =
            shape == 2 ? Lattice(5 + trial % 4, 80 + trial) : Cloud(2 + static_cast<int>(rng() % 3000), 80 + trial, shape);
        std::vector<float> radii(p.size());
        for (size_t i = 0; i < p.size(); ++i) {
            const unsigned k = rng() % 16;
            radii[i] = k < 3 ? NAN : (k == 3 ? -0.0f : 0.01f * static_cast<float>(k % 6));
        }
        if (trial % 2) radii[0] = NAN;  // the root's list starts with a gap
        Layout s;
        s.depth = 2 + static_cast<int>(rng() % 6);
        s.threading = 1;
        s.radii = radii.data();
        s.leavesArray = true;
        s.radiusLists = trial % 3 != 1;
        s.allLevels = trial % 4 == 0;
        s.radiusBounds = trial % 5 == 2;
        for (int team : {2, 3, 8}) {
            omp_set_num_threads(team);
            SCOPED_TRACE(testing::Message() << "trial " << trial << ", " << p.size() << " elements, " << team
                                            << " threads");
            CompareRoads(p, s, true);
        }
    }
}

// Callers' callbacks need not be thread-safe: a threaded build of a set large
// enough for every team road still asks each callback on the calling thread,
// element by element in index order.
TEST(KSVOctreeRoads, CallbacksRunOnTheCallingThreadInOrder)
{
    ThreadCountGuard threads;
    omp_set_num_threads(4);
    struct Seen
    {
        const std::vector<KSVVector3f>* p;
        std::thread::id caller = std::this_thread::get_id();
        int next[3] = {0, 0, 0};
        bool strayed = false;
        void Take(int which, int i)
        {
            if (std::this_thread::get_id() != caller || i != next[which]) strayed = true;
            next[which] = i + 1;
        }
    };
    const std::vector<KSVVector3f> p = Cloud(70000, 23, 0);
    Seen seen{&p};
    auto pos = [](const void*, int i, const void* user, KSVVector3f& out) {
        Seen& s = *const_cast<Seen*>(static_cast<const Seen*>(user));
        s.Take(0, i);
        out = (*s.p)[static_cast<size_t>(i)];
    };
    auto radius = [](const void*, int i, const void* user, float& out) {
        const_cast<Seen*>(static_cast<const Seen*>(user))->Take(1, i);
        out = 0.01f;
    };
    auto mass = [](const void*, int i, const void* user, float& out) {
        const_cast<Seen*>(static_cast<const Seen*>(user))->Take(2, i);
        out = 1.0f;
    };
    KSVOctree t;
    ASSERT_EQ(t.Build(p.data(), static_cast<int>(p.size()), 12, &seen, 0.0f, 8, false, false, false, true, true,
                      0.01f, static_cast<ksv_enum_threading>(1), pos, radius, mass, 0, nullptr, nullptr, true, 0),
              0);
    EXPECT_FALSE(seen.strayed);
    for (int n : seen.next) EXPECT_EQ(n, static_cast<int>(p.size()));
}

// A memory limit refuses the same builds on both roads, and FreeBranch gives
// back the same bytes and counts.
TEST(KSVOctreeRoads, LimitsAndFreeBranchAccountTheSame)
{
    const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, false);
    const std::vector<KSVVector3f> p = Cloud(2500, 18, 0);
    Layout s;
    s.depth = 6;
    s.leavesArray = true;
    KSVOctree full;
    ASSERT_EQ(Build(full, p, s, false), 0);
    const int64_t need = full.memory.peakBytes;
    const int64_t leafCharge = ksvoctree::CellCharge<Leaf>();
    for (const int64_t limit : {int64_t(1000), need / 2, need - 4 * leafCharge, need - 1, need, need + 1}) {
        SCOPED_TRACE(limit);
        KSVOctree a, b;
        a.memory.limitOn = b.memory.limitOn = 1;
        a.memory.limitBytes = b.memory.limitBytes = limit;
        const int ra = Build(a, p, s, false);
        const int rb = Build(b, p, s, true);
        if (kExactSizes) {
            EXPECT_EQ(ra, rb);
            EXPECT_EQ(ra, limit >= need ? 0 : 10);
        }
        for (const KSVOctree* t : {&a, &b}) {
            if (!t->isBuilt) {
                EXPECT_EQ(t->memory.currentBytes, 0);
            }
        }
        if (ra == 0 && rb == 0) ExpectSameBytes(a, b);
    }

    // FreeBranch also on a tree with cells made for radius volumes.
    const std::vector<float> radii = VolumeRadii(p.size(), 19, 0.05f);
    Layout volumes = s;
    volumes.radii = radii.data();
    volumes.radiusBounds = true;
    for (const Layout& layout : {s, volumes}) {
        SCOPED_TRACE(layout.radiusBounds ? "radius volumes" : "positions");
        KSVOctree a, b;
        ASSERT_EQ(Build(a, p, layout, false), 0);
        ASSERT_EQ(Build(b, p, layout, true), 0);
        for (KSVOctree* t : {&a, &b}) {
            // A branch two levels down, then one of the root's children, then all.
            Node* child = static_cast<Node*>(t->root->children[3]);
            Node* grandChild = nullptr;
            for (int c = 0; c < 8 && !grandChild; ++c) grandChild = static_cast<Node*>(child->children[c]);
            ASSERT_NE(grandChild, nullptr);
            int nodes = 0, leaves = 0;
            std::vector<const Node*> stack = {grandChild};
            while (!stack.empty()) {
                const Node* n = stack.back();
                stack.pop_back();
                for (void* c : n->children) {
                    if (!c) continue;
                    if (t->ChildrenAreLeaves(n->depth)) {
                        ++leaves;
                    } else {
                        ++nodes;
                        stack.push_back(static_cast<Node*>(c));
                    }
                }
            }
            const int64_t before = t->memory.currentBytes;
            const int nodesBefore = t->numNodes, leavesBefore = t->numLeaves;
            t->FreeBranch(grandChild);
            EXPECT_EQ(t->numNodes, nodesBefore - nodes);
            EXPECT_EQ(t->numLeaves, leavesBefore - leaves);
            EXPECT_EQ(t->memory.currentBytes,
                      before - nodes * ksvoctree::CellCharge<Node>() - leaves * ksvoctree::CellCharge<Leaf>());
            for (void* c : grandChild->children) EXPECT_EQ(c, nullptr);
            t->FreeBranch(child);
            t->FreeBranch(t->root);
            EXPECT_EQ(t->numNodes, 1);
            EXPECT_EQ(t->numLeaves, 0);
        }
        ExpectSameBytes(a, b);
        a.Clear();
        EXPECT_EQ(a.memory.currentBytes, 0);
    }
}

}  // namespace
