// The radius searches against a plain reading of the cells they stand for:
// the start cell, its neighbour slots, then every other cell of that depth,
// every element of each in list order, offered to a keeper that appends
// while it has room and then lets a strictly nearer record replace the first
// of the farthest. The searches pass over what they can no longer take, and
// trees may go on below the searches' cells; neither may change a record or
// its place, and no element within the radius may be missed (against brute
// force), however far from the origin the floats round the cells.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVOctree_WindowCache.h"
#include "octree_util.h"
#include "support/scoped.h"

namespace {

using Node = KSVOctree::m_struct_Node;
using Cell = KSVOctree::m_struct_Cell;
using Near = KSVOctree::m_struct_1xLONG_1xfloat;
using Cone = KSVOctree::m_struct_1xLONG_2xfloat;
using octtest::PosCb;

struct Tree
{
    float leafSize = 0.0f;  // 0: from the depth
    int depth = 4;
    float finer = 0.0f;
    int threading = 0;
};

int Build(KSVOctree& t, const std::vector<KSVVector3f>& p, const Tree& s)
{
    return t.Build(p.data(), static_cast<int>(p.size()), 12, nullptr, s.leafSize, s.depth, s.leafSize > 0.0f, 0, 0,
                   0, 0, 0.0f, static_cast<ksv_enum_threading>(s.threading), PosCb, nullptr, nullptr, 0, nullptr,
                   nullptr, 1, 0, s.finer);
}

float DistSq(const KSVVector3f& a, const KSVVector3f& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// The cells at `depth` below n, depth first (children 0 to 7).
void CellsAtDepth(const KSVOctree& t, const Node* n, int depth, std::vector<const Cell*>& out)
{
    for (int c = 0; c < 8; ++c) {
        const void* ch = n->children[c];
        if (!ch) continue;
        if (n->depth + 1 < depth)
            CellsAtDepth(t, static_cast<const Node*>(ch), depth, out);
        else
            out.push_back(KSVOctree::CellOf(ch, depth < t.maxDepth));
    }
}

// The elements a search around e with radius r reads, in order: the cell of
// e at the search depth, or above it the smallest whose edge exceeds r
// (never the root), then its neighbour slots 0 to 25 (each cell once), then
// every other cell of that depth, depth first; each cell's list in order.
// (The searches pass over the cells that hold nothing within the radius.)
std::vector<int> RegionOrder(const KSVOctree& t, int e, float r)
{
    const Cell* start = t.elemLeaf[e];
    int depth = t.maxDepth;
    for (; depth > t.searchDepth; --depth) start = start->parent;
    if (r >= t.sizeTable[t.searchDepth]) {
        for (const Node* c = start->parent; c && c != t.root; c = c->parent) {
            start = c;
            depth = c->depth;
            if (t.sizeTable[depth] > r) break;
        }
    }
    const bool nodes = depth < t.maxDepth;
    std::vector<const Cell*> cells = {start};
    for (int k = 0; k < 26; ++k) {
        const void* n = start->neighbors[k];
        if (n && std::find(cells.begin(), cells.end(), KSVOctree::CellOf(n, nodes)) == cells.end())
            cells.push_back(KSVOctree::CellOf(n, nodes));
    }
    std::vector<const Cell*> all;
    CellsAtDepth(t, t.root, depth, all);
    const auto regionEnd = long(cells.size());
    for (const Cell* c : all)
        if (std::find(cells.begin(), cells.begin() + regionEnd, c) == cells.begin() + regionEnd) cells.push_back(c);
    std::vector<int> order;
    for (const Cell* c : cells)
        for (int j = 0; j < c->numElem; ++j)
            if (c->elemList[j] != e) order.push_back(c->elemList[j]);
    return order;
}

// Appends while there is room; then a strictly nearer record replaces the
// first of the farthest held, found again by a scan from the start.
template <typename Record>
struct PlainKeeper
{
    int capacity;
    std::vector<Record> held;
    size_t far = 0;

    void Offer(const Record& r)
    {
        if (static_cast<int>(held.size()) < capacity) {
            held.push_back(r);
            if (r.distance > held[far].distance) far = held.size() - 1;
            return;
        }
        if (!(r.distance < held[far].distance)) return;
        held[far] = r;
        far = 0;
        for (size_t j = 1; j < held.size(); ++j)
            if (held[j].distance > held[far].distance) far = j;
    }
};

std::vector<Near> PlainNear(const KSVOctree& t, const std::vector<int>& order, int e, float r, int capacity, bool sort)
{
    PlainKeeper<Near> keep{capacity, {}};
    for (int f : order) {
        const float d = std::sqrt(DistSq(t.elemPos[e], t.elemPos[f]));
        if (d < r) keep.Offer({f, d});
    }
    std::vector<Near>& held = keep.held;
    if (sort && held.size() > 1)
        std::qsort(held.data(), held.size(), sizeof(Near), KSVOctree::qsortCompare_FindNeighbors_1xLONG_1xfloat);
    return held;
}

const KSVVector3f kAxis = {0.6f, 0.0f, 0.8f};
constexpr float kMaxAngle = 0.9f, kInner = 1.5f;

std::vector<Cone> PlainCone(const KSVOctree& t, const std::vector<int>& order, int e, float r, int capacity)
{
    PlainKeeper<Cone> keep{capacity, {}};
    const KSVVector3f p = t.elemPos[e];
    for (int f : order) {
        const float d2 = DistSq(p, t.elemPos[f]);
        if (!(d2 < r * r)) continue;
        const float d = std::sqrt(d2);
        float cosine = (t.elemPos[f] - p).Dot(kAxis) / d;
        if (cosine > 1.0f && cosine < 1.00001f) cosine = 1.0f;
        if (cosine < -1.0f && cosine > -1.00001f) cosine = -1.0f;
        const float angle = std::acos(cosine);
        if (d <= kInner || angle < kMaxAngle || std::isnan(angle)) keep.Offer({f, d, angle});
    }
    return keep.held;
}

template <typename Record>
void ExpectSameRecords(const std::vector<Record>& want, const Record* got, int n)
{
    ASSERT_EQ(n, static_cast<int>(want.size()));
    for (int j = 0; j < n; ++j) {
        ASSERT_EQ(got[j].index, want[size_t(j)].index) << "record " << j;
        ASSERT_EQ(got[j].distance, want[size_t(j)].distance) << "record " << j;
    }
}

// Every search of the tree at the sampled elements, radii and capacities
// against the plain reading, records and their order: the kept set, which
// of equally far records is replaced, and the place each new record takes.
// (A radius and every how many elements to search with it.)
struct Radius
{
    float r;
    int step;
};

void ExpectPlainReading(const KSVOctree& t, const std::vector<Radius>& radii)
{
    const int capacities[] = {1, 7, 31, 32, 100, 256, 1024, 1025, 3000};
    std::vector<Near> near(3000);
    std::vector<Cone> cone(3000);
    for (const Radius& radius : radii) {
        const float r = radius.r;
        for (int e = 0; e < t.numElements; e += radius.step) {
            SCOPED_TRACE(testing::Message() << "element " << e << " radius " << r);
            const std::vector<int> order = RegionOrder(t, e, r);
            // Brute force: every element within the radius, each once.
            int within = 0;
            for (int f = 0; f < t.numElements; ++f) within += f != e && std::sqrt(DistSq(t.elemPos[e], t.elemPos[f])) < r;
            for (int cap : capacities) {
                SCOPED_TRACE(cap);
                for (bool sort : {false, true}) {
                    int count = cap;
                    const int n = t.FindNeighbors(e, r, sort, -1, near.data(), &count);
                    ExpectSameRecords(PlainNear(t, order, e, r, cap, sort), near.data(), n);
                }
                int count = cap;
                const int n = t.FindNeighbors(e, kAxis, r, kMaxAngle, kInner, 0, -1, cone.data(), &count);
                const std::vector<Cone> want = PlainCone(t, order, e, r, cap);
                ExpectSameRecords(want, cone.data(), n);
                // Coincident elements have an angle that is not a number.
                for (int j = 0; j < n; ++j)
                    ASSERT_EQ(std::memcmp(&cone[size_t(j)].angle, &want[size_t(j)].angle, sizeof(float)), 0);
                ASSERT_EQ(t.GetNumNeighbors(e, r, cap), std::min(within, cap));
            }
        }
    }
}

// A shuffled integer lattice with doubled points: many distances tie.
std::vector<KSVVector3f> Lattice(int side, float spacing, const KSVVector3f& origin, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<KSVVector3f> p;
    for (int x = 0; x < side; ++x)
        for (int y = 0; y < side; ++y)
            for (int z = 0; z < side; ++z) {
                const KSVVector3f v = {origin.x + spacing * x, origin.y + spacing * y, origin.z + spacing * z};
                p.push_back(v);
                if ((x * 7 + y * 3 + z) % 11 == 0) p.push_back(v);
            }
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

std::vector<KSVVector3f> Uniform(int n, float half, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-half, half);
    std::vector<KSVVector3f> p(size_t(n), KSVVector3f{0, 0, 0});
    for (auto& v : p) v = {u(rng), u(rng), u(rng)};
    return p;
}

// Trees whose cells follow a huge leaf size hold the cloud in a few cells,
// as a particle pass's tree at a radius factor of 1e30 does; with finer
// leaves below them the searches pass over most of each, on one thread or on
// the team. The large cloud's start cell is longer than the part of it a
// search reads whole from the positions kept in list order, so the walk goes
// on from there.
TEST(KSVOctreeSearch, CappedSearchesMatchThePlainReading)
{
    octtest::ThreadCountGuard guard;
    omp_set_num_threads(4);
    const std::vector<KSVVector3f> lattice = Lattice(14, 1.0f, {-7.0f, -6.5f, -7.25f}, 3);
    const std::vector<KSVVector3f> cloud = Uniform(3000, 6.0f, 4);
    const std::vector<KSVVector3f> large = Uniform(20000, 11.3f, 5);
    Tree byDepth, huge, hugeFiner, hugeFinerTeam;
    huge.leafSize = 1e30f;
    hugeFiner = huge;
    hugeFiner.finer = 1.2f;
    hugeFinerTeam = hugeFiner;
    hugeFinerTeam.threading = 1;
    struct Case
    {
        const char* name;
        const std::vector<KSVVector3f>& pts;
        Tree tree;
        int step;
    };
    const Case cases[] = {
        {"lattice by depth", lattice, byDepth, 97},      {"lattice, huge cells", lattice, huge, 211},
        {"lattice, finer leaves", lattice, hugeFiner, 97}, {"lattice, finer leaves, team", lattice, hugeFinerTeam, 211},
        {"cloud by depth", cloud, byDepth, 131},         {"cloud, finer leaves", cloud, hugeFiner, 131},
        {"large cloud, finer leaves", large, hugeFiner, 997}, {"large cloud, finer leaves, team", large, hugeFinerTeam, 1999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KSVOctree t;
        ASSERT_EQ(Build(t, c.pts, c.tree), 0);
        ExpectPlainReading(t, {{2.5f, c.step}, {4.0f, c.step}, {1e30f, 5 * c.step}});
    }
}

// A pass's searches share a window cache, one element after another in the
// order of the deepest list (leaf by leaf, as the particle passes go): the
// same records in the same order as without it (and as the plain reading),
// at capacities below the cloud, with ties and doubled points, on trees
// built one after another in the same place (what the cache kept for one
// must not serve the next).
TEST(KSVOctreeSearch, CachedWindowsKeepTheRecords)
{
    octtest::ThreadCountGuard guard;
    omp_set_num_threads(4);
    Tree finer;
    finer.leafSize = 1e30f;
    finer.finer = 1.2f;
    Tree finerTeam = finer;
    finerTeam.threading = 1;
    const std::vector<KSVVector3f> lattice = Lattice(14, 1.0f, {-7.0f, -6.5f, -7.25f}, 3);
    const std::vector<KSVVector3f> shifted = Lattice(14, 1.0f, {-6.5f, -7.0f, -7.25f}, 8);
    const std::vector<KSVVector3f> large = Uniform(20000, 11.3f, 5);
    struct Case
    {
        const char* name;
        const std::vector<KSVVector3f>& pts;
        Tree tree;
        int runs;       // searches from the first elements of the deepest list
        int plainStep;  // every how many also against the plain reading
    };
    const Case cases[] = {{"lattice", lattice, finer, 800, 13},
                          {"large cloud", large, finerTeam, 400, 97},
                          {"shifted lattice, same tree", shifted, finer, 400, 13}};
    ksvoctree::WindowCache cache;
    std::vector<Near> got(1025), want(1025);
    KSVOctree t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Build(t, c.pts, c.tree), 0);
        const int* order = t.levelLists[t.maxDepth];
        const int runs = std::min(t.numElements, c.runs);
        for (const float r : {2.5f, 1e30f})
            for (const int cap : {7, 256, 1025})
                for (int k = 0; k < runs; ++k) {
                    const int e = order[k];
                    SCOPED_TRACE(testing::Message() << "element " << e << " radius " << r << " capacity " << cap);
                    int n = cap, m = cap;
                    t.FindNeighbors(e, r, 0, -1, got.data(), &n, &cache);
                    t.FindNeighbors(e, r, 0, -1, want.data(), &m);
                    ExpectSameRecords(std::vector<Near>(want.begin(), want.begin() + m), got.data(), n);
                    if (k % c.plainStep == 0)
                        ExpectSameRecords(PlainNear(t, RegionOrder(t, e, r), e, r, cap, false), got.data(), n);
                }
    }
    // The windows were read from the cache: it gathered some.
    EXPECT_GT(cache.scratch.capacity(), 0u);
}

// Far from the origin the squared distances round: what a search passes
// over must still lie at or beyond its farthest record in those roundings.
TEST(KSVOctreeSearch, RoundedDistancesFarFromTheOrigin)
{
    for (const float offset : {1.0e5f, 3.0e6f}) {
        SCOPED_TRACE(offset);
        const float spacing = offset * 2e-6f;
        const std::vector<KSVVector3f> p = Lattice(12, spacing, {offset, -offset, 0.5f * offset}, 5);
        Tree finer;
        finer.leafSize = 1e30f;
        finer.finer = 2.0f * spacing;
        KSVOctree t;
        ASSERT_EQ(Build(t, p, finer), 0);
        ExpectPlainReading(t, {{3.0f * spacing, 157}, {1e30f, 607}});
    }
}

// Far from the origin a cell's centre plus or minus half its edge rounds
// off the planes its elements were sorted by, and cells below the floats'
// spacing stand on rounded centres whose links miss their neighbours: every
// element within the radius is still found, each once. (The spacing is one
// float step at 1e6.)
TEST(KSVOctreeSearch, FarLatticesReachEveryElementWithinTheRadius)
{
    const float spacing = 0.0625f;
    Tree depth3, depth5, bySpacing, belowSpacing, huge, hugeFiner, team;
    depth3.depth = 3;
    depth5.depth = 5;
    bySpacing.leafSize = spacing;
    belowSpacing.leafSize = 0.01f * spacing;
    huge.leafSize = 1e30f;
    hugeFiner = huge;
    hugeFiner.finer = 2.0f * spacing;
    team = depth5;
    team.threading = 1;
    struct Case
    {
        float offset;
        Tree tree;
    };
    const Case cases[] = {{1e5f, depth3},       {1e5f, depth5},   {1e6f, depth3},    {1e6f, depth5},
                          {1e6f, bySpacing},    {1e6f, belowSpacing}, {1e6f, huge}, {1e6f, hugeFiner},
                          {1e6f, team},         {0.0f, huge},     {1e5f, hugeFiner}, {3e6f, hugeFiner}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " depth " << c.tree.depth << " leaf "
                                        << c.tree.leafSize << " finer " << c.tree.finer);
        const std::vector<KSVVector3f> p = Lattice(12, spacing, {c.offset, -0.5f * c.offset, 0.25f * c.offset}, 9);
        KSVOctree t;
        ASSERT_EQ(Build(t, p, c.tree), 0);
        ExpectPlainReading(t, {{0.5f * spacing, 17}, {1.5f * spacing, 7}, {2.5f * spacing, 17}});
    }
}

// Below the searches' cells: the cells down to the search depth are those of
// the tree without finer leaves, every list holds its elements in index
// order (the searches' walk relies on it), and a cloud far smaller than the
// searches' cells costs about what a tree of the same leaves alone costs.
TEST(KSVOctreeSearch, FinerLeavesKeepTheSearchesCells)
{
    const std::vector<KSVVector3f> p = Uniform(4000, 5.0f, 6);
    for (const bool insertionRoad : {false, true}) {
        SCOPED_TRACE(insertionRoad);
        const ksvtest::ScopedValue<bool> road(ksvoctree::plainRoadOnly, insertionRoad);
        for (const float leaf : {3.0f, 1e30f}) {
            Tree plain, finer, alone;
            plain.leafSize = finer.leafSize = leaf;
            finer.finer = 0.7f;
            KSVOctree a, b, c;
            ASSERT_EQ(Build(a, p, plain), 0);
            ASSERT_EQ(Build(b, p, finer), 0);
            alone.leafSize = b.leafSize;
            ASSERT_EQ(Build(c, p, alone), 0);
            EXPECT_EQ(b.searchDepth, a.maxDepth);
            EXPECT_GT(b.maxDepth, a.maxDepth);
            EXPECT_LE(b.leafSize, 0.7f);
            EXPECT_EQ(b.rootSize, a.rootSize);
            EXPECT_EQ(b.center, a.center);
            for (int d = 0; d <= a.maxDepth; ++d) EXPECT_EQ(b.sizeTable[d], a.sizeTable[d]);
            for (int e = 0; e < a.numElements; ++e) {
                const Cell* x = a.elemLeaf[e];
                const Cell* y = b.elemLeaf[e];
                for (int d = b.maxDepth; d > a.maxDepth; --d) y = y->parent;
                for (; x; x = x->parent, y = y->parent) {
                    ASSERT_EQ(x->center, y->center);
                    ASSERT_EQ(x->numElem, y->numElem);
                    ASSERT_TRUE(std::equal(x->elemList, x->elemList + x->numElem, y->elemList));
                }
                for (const Cell* z = b.elemLeaf[e]; z; z = z->parent)
                    ASSERT_TRUE(std::is_sorted(z->elemList, z->elemList + z->numElem));
            }
            // The levels of a chain of single children share one list.
            EXPECT_LT(b.memory.peakBytes, c.memory.peakBytes * 5 / 4);
            b.Clear();
            EXPECT_EQ(b.memory.currentBytes, 0);
        }
    }
}

}  // namespace
