// KSVOctree: the cells of a build made from sorted cell keys.
//
// An element's key is its path from the root to its leaf, three bits (the
// child index) per level, found with the very float steps that place the
// cells' centres, so it sends every element where the insertion from the root
// would. A stable counting sort on one digit per level, started from the
// identity (the root's list), gives every level's element lists in the order
// the list-by-list split leaves them in; the cells are made as the sort splits
// each range, parents first. Where the float grid of centres is exact enough
// (ExactGrid), the neighbours of a new cell are the children of its parent's
// neighbours, which is what the point location of the link step finds there;
// elsewhere the link step runs as usual on the finished tree.
//
// With radius volumes, a cell also exists where an element's radius box
// reaches it. Which cells a box reaches depends only on the boxes and the
// centres of the cells on the way, not on the order in which cells are made:
// each depth-min cell gets the list of the boxes that reach it (in element
// order), and as its subtree is split every range carries the boxes that
// reach its cell, tested against the children with the volume step's own
// float bounds. The tree is the union of both kinds of cells, as on the
// element-by-element road.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVPlatform.h"

namespace ksvoctree {

namespace {

using Cell = KSVOctree::m_struct_Cell;

// Bit i of x moves to bit 3i (x below 2^21).
inline uint64_t Spread3(uint64_t x)
{
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// A growable scratch array that reports a failed allocation instead of
// throwing (it is used inside parallel regions).
template <typename T>
struct ScratchArray
{
    T* data = nullptr;
    size_t size = 0, capacity = 0;

    ScratchArray() = default;
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;
    ~ScratchArray() { std::free(data); }
    bool Resize(size_t n)
    {
        if (n > capacity) {
            const size_t want = std::max(n, capacity + capacity / 2 + 64);
            T* grown = static_cast<T*>(std::realloc(data, want * sizeof(T)));
            if (!grown) return false;
            data = grown;
            capacity = want;
        }
        size = n;
        return true;
    }
};

// Neighbour k of child c of a node lies in a parent-level cell (the node
// itself or its neighbour in slot `slot`) as that cell's child `child`. The 26
// neighbours of a child come from eight such cells; grouped by cell, a
// missing cell skips all of its entries at once. Tables made at compile time,
// so that the linking of each child index unrolls completely.
struct LinkStep
{
    int slot;  // -1: the node itself
    int child;
};

struct LinkGroup
{
    int slot;
    int count;
    int k[7];
    int child[7];
};

constexpr int AxisStep(int nibble) { return nibble == 0xA ? -1 : (nibble == 0xB ? 1 : 0); }

constexpr int SlotOf(int sx, int sy, int sz)
{
    for (int k = 0; k < 26; ++k) {
        const int code = KSVOctree::m_arrayOfNeighborIDs[k];
        if (AxisStep((code >> 8) & 0xF) == sx && AxisStep((code >> 4) & 0xF) == sy && AxisStep(code & 0xF) == sz)
            return k;
    }
    return -1;
}

constexpr LinkStep StepOf(int c, int k)
{
    const int code = KSVOctree::m_arrayOfNeighborIDs[k];
    const int s[3] = {AxisStep((code >> 8) & 0xF), AxisStep((code >> 4) & 0xF), AxisStep(code & 0xF)};
    int up[3] = {0, 0, 0}, child = 0;
    for (int a = 0; a < 3; ++a) {
        const int v = ((c >> a) & 1) + s[a];  // -1 .. 2 in units of the child's edge
        up[a] = v < 0 ? -1 : (v > 1 ? 1 : 0);
        child |= (v & 1) << a;
    }
    const bool self = !up[0] && !up[1] && !up[2];
    return {self ? -1 : SlotOf(up[0], up[1], up[2]), child};
}

struct ChildGroups
{
    LinkGroup group[8];
};

constexpr ChildGroups GroupsOf(int c)
{
    ChildGroups out{};
    int groups = 0;
    for (int k = 0; k < 26; ++k) {
        const LinkStep st = StepOf(c, k);
        int g = 0;
        while (g < groups && out.group[g].slot != st.slot) ++g;
        if (g == groups) {
            out.group[g].slot = st.slot;
            out.group[g].count = 0;
            ++groups;
        }
        LinkGroup& lg = out.group[g];
        lg.k[lg.count] = k;
        lg.child[lg.count] = st.child;
        ++lg.count;
    }
    return out;
}

struct StepTable
{
    LinkStep step[8][26];
    constexpr StepTable() : step{}
    {
        for (int c = 0; c < 8; ++c)
            for (int k = 0; k < 26; ++k) step[c][k] = StepOf(c, k);
    }
    constexpr const LinkStep* operator[](int c) const { return step[c]; }
};

constexpr StepTable kSteps;

constexpr ChildGroups kGroups[8] = {GroupsOf(0), GroupsOf(1), GroupsOf(2), GroupsOf(3),
                                    GroupsOf(4), GroupsOf(5), GroupsOf(6), GroupsOf(7)};

inline void* NeighbourVia(const Node* parent, const LinkStep& s)
{
    const Node* q = s.slot < 0 ? parent : static_cast<const Node*>(parent->neighbors[s.slot]);
    return q ? q->children[s.child] : nullptr;
}

// Links one new child (cell `self`, child index C of x) to its neighbours made
// before it, and those back to it: each pair is linked once, by the one made
// later. Writes every slot of self. CellKind is the child's type (Node or Leaf).
template <int C, int G, typename CellKind, size_t... I>
inline void LinkGroupOf(const Node* x, CellKind* self, std::index_sequence<I...>)
{
    constexpr LinkGroup g = kGroups[C].group[G];
    const Node* q = g.slot < 0 ? x : static_cast<const Node*>(x->neighbors[g.slot]);
    if (!q) {
        ((self->neighbors[g.k[I]] = nullptr), ...);
        return;
    }
    auto entry = [&](int k, int child) {
        CellKind* n = static_cast<CellKind*>(q->children[child]);
        self->neighbors[k] = n;
        if (n) n->neighbors[25 - k] = self;
    };
    (entry(g.k[I], g.child[I]), ...);
}

template <int C, typename CellKind, size_t... G>
inline void LinkChildOf(const Node* x, CellKind* self, std::index_sequence<G...>)
{
    (LinkGroupOf<C, G>(x, self, std::make_index_sequence<static_cast<size_t>(kGroups[C].group[G].count)>()), ...);
}

template <typename CellKind>
void LinkChild(const Node* x, int c, CellKind* self)
{
    switch (c) {
    case 0: return LinkChildOf<0>(x, self, std::make_index_sequence<8>());
    case 1: return LinkChildOf<1>(x, self, std::make_index_sequence<8>());
    case 2: return LinkChildOf<2>(x, self, std::make_index_sequence<8>());
    case 3: return LinkChildOf<3>(x, self, std::make_index_sequence<8>());
    case 4: return LinkChildOf<4>(x, self, std::make_index_sequence<8>());
    case 5: return LinkChildOf<5>(x, self, std::make_index_sequence<8>());
    case 6: return LinkChildOf<6>(x, self, std::make_index_sequence<8>());
    default: return LinkChildOf<7>(x, self, std::make_index_sequence<8>());
    }
}

}  // namespace

struct SortedBuild
{
    KSVOctree& t;
    int threads;
    bool linked;      // links made with the cells
    uint64_t* keys[2];  // by depth parity: the keys in the order of that level
    int* order[2];      // by depth parity: the element order of levels without a list
    std::vector<int> minStart;  // where each depth-min cell's range starts
    float half[64];             // half the edge of a cell, per depth
    KSVMemory scratch;          // the build's temporaries: not the octree's bytes
    bool volumes = false;       // cells are made where radius boxes reach
    int* minVolume = nullptr;   // the boxes reaching each depth-min cell, in element order
    std::vector<int64_t> minVolumeStart;  // where each depth-min cell's boxes start (one more entry)
};

// The centres, box bounds and link points of a build all lie within B of the
// origin, and each is made by at most maxDepth + 2 roundings of size ulp(B) / 2
// at most. Every link point, taken exactly, lies half a cell's edge (at least
// half the leaf size) away from every centre plane and box face it is tested
// against, so when the roundings add up to less than that the point location
// of the link step sees the grid as exact: the neighbour is the cell at the
// next grid position, the child of the parent's neighbour.
bool ExactGrid(const KSVOctree& t)
{
    if (!(t.leafSize >= 1e-30f)) return false;
    const double b = std::max(std::fabs(double(t.center.x)), std::max(std::fabs(double(t.center.y)),
                                                                      std::fabs(double(t.center.z)))) +
                     double(t.rootSize);
    if (!std::isfinite(b)) return false;
    const double ulp = std::ldexp(1.0, std::ilogb(b) - 23);
    return double(t.maxDepth + 3) * ulp < 0.5 * double(t.leafSize);
}

namespace {

// The keys of elements [begin, end). Written once for the compiler to build
// twice: plain and with AVX2's eight lanes; the same float steps (and so the
// same keys) on both roads.
__attribute__((always_inline)) inline void KeysBody(const KSVOctree& t, const float* half, uint64_t* keys, int begin,
                                                    int end)
{
    constexpr int B = 32;
    const int depth = t.maxDepth;
    for (int i0 = begin; i0 < end; i0 += B) {
        const int n = std::min(B, end - i0);
        float px[B], py[B], pz[B], cx[B], cy[B], cz[B];
        uint32_t kx[B], ky[B], kz[B];
        for (int j = 0; j < B; ++j) {
            const KSVVector3f p = j < n ? t.elemPos[i0 + j] : t.center;
            px[j] = p.x;
            py[j] = p.y;
            pz[j] = p.z;
            cx[j] = t.center.x;
            cy[j] = t.center.y;
            cz[j] = t.center.z;
            kx[j] = ky[j] = kz[j] = 0;
        }
        for (int d = 0; d < depth; ++d) {
            const float h = half[d + 1];
            // c + (+-1 * h) is c + h or c - h to the bit: branch-free, so it vectorizes.
            for (int j = 0; j < B; ++j) {
                const uint32_t bx = px[j] >= cx[j], by = py[j] >= cy[j], bz = pz[j] >= cz[j];
                cx[j] += (static_cast<float>(2 * bx) - 1.0f) * h;
                cy[j] += (static_cast<float>(2 * by) - 1.0f) * h;
                cz[j] += (static_cast<float>(2 * bz) - 1.0f) * h;
                kx[j] = kx[j] << 1 | bx;
                ky[j] = ky[j] << 1 | by;
                kz[j] = kz[j] << 1 | bz;
            }
        }
        for (int j = 0; j < n; ++j) keys[i0 + j] = Spread3(kx[j]) | Spread3(ky[j]) << 1 | Spread3(kz[j]) << 2;
    }
}

void ComputeKeysPlain(const KSVOctree& t, const float* half, uint64_t* keys, int begin, int end)
{
    KeysBody(t, half, keys, begin, end);
}

#if KSV_X86_TARGETS
KSV_TARGET_AVX2 void ComputeKeysAvx2(const KSVOctree& t, const float* half, uint64_t* keys, int begin, int end)
{
    KeysBody(t, half, keys, begin, end);
}
#endif

void ComputeKeys(const KSVOctree& t, const float* half, uint64_t* keys, int begin, int end)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) {
        ComputeKeysAvx2(t, half, keys, begin, end);
        return;
    }
#endif
    ComputeKeysPlain(t, half, keys, begin, end);
}

// The number of keys in [s, e) with each digit (key >> shift) & 7. Four
// tallies taken in turn: a run of equal digits (near elements are often
// neighbours in the list) would otherwise wait on the one counter it bumps.
inline void CountDigits(const uint64_t* key, int s, int e, int shift, int count[8])
{
    if (e - s < 64) {  // a short range is done before the tallies would be cleared
        for (int c = 0; c < 8; ++c) count[c] = 0;
        for (int j = s; j < e; ++j) ++count[(key[j] >> shift) & 7];
        return;
    }
    int tally[4][8] = {};
    int j = s;
    for (; j + 4 <= e; j += 4) {
        ++tally[0][(key[j] >> shift) & 7];
        ++tally[1][(key[j + 1] >> shift) & 7];
        ++tally[2][(key[j + 2] >> shift) & 7];
        ++tally[3][(key[j + 3] >> shift) & 7];
    }
    for (; j < e; ++j) ++tally[0][(key[j] >> shift) & 7];
    for (int c = 0; c < 8; ++c) count[c] = tally[0][c] + tally[1][c] + tally[2][c] + tally[3][c];
}

constexpr int kMaxRootBlocks = 64;

// The root's split on the team: the elements in blocks, one per thread; each
// block's child counts are taken with its keys, and each block writes a
// child's entries after the blocks before it, so every child's list is in
// the one-pass order. A list's largest radius is its first one that no later
// one beats: per block the first largest that is a number, folded in block
// order (a first radius that is not a number is never beaten either way).
struct RootBlocks
{
    int blocks = 0;  // 0: the root is split on the calling thread
    int count[kMaxRootBlocks][8];
    int largest[kMaxRootBlocks][8];  // the block's pick in each child's list (-1: none)
    int rootLargest[kMaxRootBlocks];  // the block's pick among the elements (-1: none)
    int run[kMaxRootBlocks][8];       // the block's entries in each child's list
    // The root's children split in the same blocks, when the top splits them
    // (each block's entries of a child are one run of the child's list): the
    // counts by grandchild, their totals, and the picks in the grandchildren.
    bool level1 = false, level1Done = false;
    int count1[kMaxRootBlocks][8][8];
    int total1[8][8];
    int largest1[kMaxRootBlocks][8][8];

    static int Fold(const float* r, const int* list, const int* picks, int stride, int blocks)
    {
        int at = 0;
        for (int b = 0; b < blocks; ++b) {
            const int k = picks[b * stride];
            if (k >= 0 && r[list[k]] > r[list[at]]) at = k;
        }
        return at;
    }
};

// What a split of a node at depth d over [s, e) of its level's order reads
// and writes.
struct SplitLevel
{
    int s, e;
    int childDepth;
    bool leafChildren;  // the children are leaves
    bool forced;        // children are made without elements (above the minimum depth)
    bool childLists;    // the children's level keeps element lists
    int shift;          // the children's digit in the keys
    const uint64_t* key;
    uint64_t* keyOut;
    const int* list;
    int* listOut;       // null for leaf children without lists
};

// Per child of a split: its elements and boxes and its cell.
struct ChildRanges
{
    int count[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int start[8];
    void* child[8];
    int reach[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // boxes reaching the child (for leaves: 1 or 0)
    const int* volume[8] = {};                // those boxes' elements
    int best[8];                              // the child's largest radius, found by the scatter
    bool bestFound = false;
};

// Splits the ranges of the cells below one start cell. One per thread.
struct Splitter
{
    SortedBuild& sb;
    KSVOctree& t;
    KSVMemory& rec;
    CellPool& pool;
    bool link;             // link new cells to the ones made before them
    int stopDepth;         // cells at this depth are made but not split
    int nodes = 0, leaves = 0;
    int depthMinCount = 0;  // depth-min cells met, in depth-first order
    // Per depth: the boxes reaching the children of the node being split at
    // the depth above, child by child (a stack: a node's children's lists stay
    // while its subtrees are split).
    ScratchArray<int> volume[64];
    ScratchArray<uint8_t> masks;  // the child mask of each box of the node being split
    RootBlocks* root = nullptr;   // the root's split on the team

    int* ListOf(int d) const { return t.levelLists[d] ? t.levelLists[d] : sb.order[d & 1]; }

    // Links the new child c of x to its neighbours made before it, and those
    // back to it; writes all 26 slots of the child.
    static void LinkNewChild(const Node* x, int c, bool leaf)
    {
        if (leaf)
            LinkChild(x, c, static_cast<Leaf*>(x->children[c]));
        else
            LinkChild(x, c, static_cast<Node*>(x->children[c]));
    }

    // A new child c of x at `depth` (a leaf at the maximum depth), entered
    // in x->children; null without memory.
    Cell* NewChild(Node* x, uint8_t c, int depth, bool leaf)
    {
        if (leaf) {
            Leaf* l = NewCell<Leaf>(rec, pool, link);
            if (!l) return nullptr;
            InitLeaf(l, x, c, sb.half[depth]);
            ++leaves;
            return l;
        }
        Node* n = NewCell<Node>(rec, pool, link);
        if (!n) return nullptr;
        InitNode(n, x, c, sb.half[depth], depth);
        ++nodes;
        return n;
    }

    // A range of one element below the minimum depth: one cell per level
    // down to its leaf, made without counting or scattering. Out of line, so
    // that the cells it makes in its loop are made inline.
    __attribute__((noinline)) int Chain(Node* x, int d, int s)
    {
        const int e = ListOf(d)[s];
        const uint64_t key = sb.keys[d & 1][s];
        for (int depth = d + 1;; ++depth) {
            const uint8_t c = static_cast<uint8_t>((key >> (3 * (t.maxDepth - depth))) & 7);
            const bool leaf = depth >= t.maxDepth;
            Cell* cell = NewChild(x, c, depth, leaf);
            if (!cell) return 10;
            if (leaf) t.elemLeaf[e] = static_cast<Leaf*>(cell);
            if (int* list = t.levelLists[depth]) {
                list[s] = e;
                cell->elemList = list + s;
                cell->numElem = 1;
                if (t.elemRadius) cell->largestRadiusPos = 0;
            }
            if (link) LinkNewChild(x, c, leaf);
            if (leaf) return 0;
            x = static_cast<Node*>(x->children[c]);
        }
    }

    // The scatter of the root's children (depth 1, ranges from `start`) into
    // theirs, in the blocks of the root's split: block b scatters its run of
    // each child after the runs of the blocks before it.
    void SplitChildrenOnTeam(RootBlocks& team, const int* start, int shift)
    {
        const int blocks = team.blocks;
        int first[8][8];
        for (int c = 0; c < 8; ++c)
            for (int g = 0, at = start[c]; g < 8; ++g) {
                first[c][g] = at;
                int total = 0;
                for (int b = 0; b < blocks; ++b) {
                    const int k = team.count1[b][c][g];
                    team.count1[b][c][g] = at + total;
                    total += k;
                }
                team.total1[c][g] = total;
                at += total;
            }
        const int* list = ListOf(1);
        const uint64_t* key = sb.keys[1];
        int* listOut = ListOf(2);
        uint64_t* keyOut = sb.keys[0];
        const float* r = t.levelLists[2] ? t.elemRadius : nullptr;
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < 8; ++c) {
                int to[8], best[8];
                for (int g = 0; g < 8; ++g) {
                    to[g] = team.count1[b][c][g];
                    best[g] = -1;
                }
                for (int j = team.count[b][c], end = j + team.run[b][c]; j < end; ++j) {
                    const int g = static_cast<int>((key[j] >> shift) & 7);
                    const int at = to[g]++;
                    const int el = list[j];
                    listOut[at] = el;
                    keyOut[at] = key[j];
                    if (r && !std::isnan(r[el]) && (best[g] < 0 || r[el] > r[listOut[best[g]]])) best[g] = at;
                }
                for (int g = 0; g < 8; ++g) team.largest1[b][c][g] = best[g] < 0 ? -1 : best[g] - first[c][g];
            }
        }
        team.level1Done = true;
    }

    // Node x at depth d holding range [s, e) of the level-d order, reached
    // by the nv radius boxes of elements v.
    int Split(Node* x, int d, int s, int e, const int* v = nullptr, int nv = 0)
    {
        if (e - s == 1 && nv == 0 && d >= t.minDepth && stopDepth >= t.maxDepth) return Chain(x, d, s);
        const SplitLevel L = LevelOf(d, s, e);
        if (link && e - s >= 128) AskForNeighbourChildren(x);
        RootBlocks* team =
            d == 0 && root && root->blocks > 0 && L.listOut && !L.leafChildren && nv == 0 ? root : nullptr;
        // A child of the root the team has already split.
        const RootBlocks* done = d == 1 && root && root->level1Done ? root : nullptr;
        ChildRanges ch;
        if (team) {
            for (int b = 0; b < team->blocks; ++b)
                for (int c = 0; c < 8; ++c) ch.count[c] += team->count[b][c];
        } else if (done) {
            for (int c = 0; c < 8; ++c) ch.count[c] = done->total1[x->childIndex][c];
        } else {
            CountDigits(L.key, s, e, L.shift, ch.count);
        }

        // Leaves are not split: whether a box reaches a leaf is all they need,
        // and only for a leaf without elements (the others are made anyway).
        const bool descend = !L.leafChildren && L.childDepth < stopDepth;
        size_t volumeBase = 0;
        if (nv > 0 && !descend)
            ReachLeaves(x, L, v, nv, ch);
        else if (nv > 0 && !DealVolumes(x, L, v, nv, ch, volumeBase))
            return 10;

        if (!MakeChildren(x, L, ch)) return 10;
        if (team)
            ScatterOnTeam(*team, L, ch);
        else if (!done)  // a child the team split was scattered with the root's
            Scatter(L, ch);
        if (L.leafChildren) SetElementLeaves(L, ch);
        if (L.childLists && t.elemRadius) LargestRadii(x, L, team, done, ch);

        int code = 0;
        if (descend) {
            for (int c = 0; c < 8 && !code; ++c) {
                if (!ch.child[c]) continue;
                code = Split(static_cast<Node*>(ch.child[c]), L.childDepth, ch.start[c], ch.start[c] + ch.count[c],
                             ch.volume[c], ch.reach[c]);
            }
        }
        if (nv > 0 && descend) volume[L.childDepth].size = volumeBase;
        return code;
    }

    // The arrays and flags of a split of a node at depth d over [s, e).
    SplitLevel LevelOf(int d, int s, int e) const
    {
        SplitLevel L;
        L.s = s;
        L.e = e;
        L.childDepth = d + 1;
        L.leafChildren = L.childDepth >= t.maxDepth;
        L.forced = L.childDepth <= t.minDepth;
        L.shift = 3 * (t.maxDepth - 1 - d);
        L.key = sb.keys[d & 1];
        L.keyOut = sb.keys[L.childDepth & 1];
        L.list = ListOf(d);
        L.listOut = L.leafChildren && !t.levelLists[L.childDepth] ? nullptr : ListOf(L.childDepth);
        L.childLists = t.levelLists[L.childDepth] != nullptr;
        return L;
    }

    // The children of x's neighbours are read when the new cells are linked,
    // far apart in memory: ask for them before counting (a short range is
    // counted before they would arrive, and the asking itself then costs
    // more than it saves).
    static void AskForNeighbourChildren(const Node* x)
    {
        for (void* n : x->neighbors) {
            if (!n) continue;
            const Node* q = static_cast<const Node*>(n);
            __builtin_prefetch(&q->children[0]);
            __builtin_prefetch(&q->children[7]);
        }
    }

    // Which leaf children of x the boxes reach (one each at most); the scan
    // ends once each leaf without elements is reached.
    void ReachLeaves(const Node* x, const SplitLevel& L, const int* v, int nv, ChildRanges& ch) const
    {
        const float edge = t.sizeTable[L.childDepth];
        unsigned any = 0;
        for (int c = 0; c < 8; ++c) any |= ch.count[c] ? 1u << c : 0u;
        for (int j = 0; j < nv && any != 0xFFu; ++j) {
            KSVVector3f lo, hi;
            VolumeBox(t, v[j], lo, hi);
            any |= VolumeMask(x->center, edge, lo, hi);
        }
        for (int c = 0; c < 8; ++c) ch.reach[c] = static_cast<int>((any >> c) & 1);
    }

    // The boxes reaching each child, child by child in element order, on the
    // volume stack of the child depth (from volumeBase); false without memory.
    bool DealVolumes(const Node* x, const SplitLevel& L, const int* v, int nv, ChildRanges& ch, size_t& volumeBase)
    {
        if (!masks.Resize(static_cast<size_t>(nv))) return false;
        const float edge = t.sizeTable[L.childDepth];
        int reach[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int j = 0; j < nv; ++j) {
            KSVVector3f lo, hi;
            VolumeBox(t, v[j], lo, hi);
            const unsigned m = VolumeMask(x->center, edge, lo, hi);
            masks.data[j] = static_cast<uint8_t>(m);
            for (int c = 0; c < 8; ++c) reach[c] += (m >> c) & 1;
        }
        ScratchArray<int>& out = volume[L.childDepth];
        volumeBase = out.size;
        size_t total = 0;
        for (int c = 0; c < 8; ++c) total += static_cast<size_t>(reach[c]);
        if (!out.Resize(volumeBase + total)) return false;
        size_t cursor[8];
        for (size_t c = 0, at = volumeBase; c < 8; ++c) {
            cursor[c] = at;
            ch.volume[c] = out.data + at;
            ch.reach[c] = reach[c];
            at += static_cast<size_t>(reach[c]);
        }
        for (int j = 0; j < nv; ++j)
            for (unsigned m = masks.data[j]; m; m &= m - 1) out.data[cursor[__builtin_ctz(m)]++] = v[j];
        return true;
    }

    // The children with elements or boxes (all of them above the minimum
    // depth), their places in the depth-min array, their lists and links;
    // false without memory.
    bool MakeChildren(Node* x, const SplitLevel& L, ChildRanges& ch)
    {
        for (int c = 0, at = L.s; c < 8; ++c) {
            ch.start[c] = at;
            at += ch.count[c];
            ch.child[c] = nullptr;
            if (!ch.count[c] && !ch.reach[c] && !L.forced) continue;
            Cell* cell = NewChild(x, static_cast<uint8_t>(c), L.childDepth, L.leafChildren);
            if (!cell) return false;
            ch.child[c] = x->children[c];
            if (!L.leafChildren && L.childDepth == t.minDepth) {
                const int numMin = 1 << (3 * t.minDepth);
                if (depthMinCount < numMin) {
                    t.depthMinCells[depthMinCount] = static_cast<Node*>(cell);
                    sb.minStart[depthMinCount] = ch.start[c];
                }
                ++depthMinCount;
            }
            if (L.childLists) {
                cell->elemList = t.levelLists[L.childDepth] + ch.start[c];
                cell->numElem = ch.count[c];
            }
        }
        if (link)
            for (int c = 0; c < 8; ++c)
                if (ch.child[c]) LinkNewChild(x, c, L.leafChildren);
        return true;
    }

    // Stable scatter of the range into the children's ranges, on the calling
    // thread.
    void Scatter(const SplitLevel& L, ChildRanges& ch) const
    {
        const uint64_t* key = L.key;
        const int* list = L.list;
        int* listOut = L.listOut;
        uint64_t* keyOut = L.keyOut;
        const int shift = L.shift, s = L.s, e = L.e;
        const bool leafChildren = L.leafChildren;
        // In locals: nothing the lists are written through can touch them.
        int at[8], best[8];
        for (int c = 0; c < 8; ++c) at[c] = ch.start[c];
        if (listOut && L.childLists && t.elemRadius) {
            // Each child's largest radius found as its list is laid out, as the
            // search along the list finds it: the first largest, or the first
            // entry when that is not a number (nothing beats it).
            const float* r = t.elemRadius;
            for (int c = 0; c < 8; ++c) best[c] = -1;
            for (int j = s; j < e; ++j) {
                const int c = static_cast<int>((key[j] >> shift) & 7);
                const int to = at[c]++;
                const int el = list[j];
                listOut[to] = el;
                if (!leafChildren) keyOut[to] = key[j];
                if (best[c] < 0 || r[el] > r[listOut[best[c]]]) best[c] = to;
            }
            for (int c = 0; c < 8; ++c) ch.best[c] = best[c];
            ch.bestFound = true;
        } else if (listOut) {
            for (int j = s; j < e; ++j) {
                const int c = static_cast<int>((key[j] >> shift) & 7);
                const int to = at[c]++;
                listOut[to] = list[j];
                if (!leafChildren) keyOut[to] = key[j];
            }
        }
    }

    // The root's scatter in the blocks that made its keys: each block writes
    // a child's entries after the blocks before it, and picks its largest
    // radius in each child (and counts the grandchildren when the top splits
    // the root's children too, which it then does).
    void ScatterOnTeam(RootBlocks& team, const SplitLevel& L, const ChildRanges& ch)
    {
        const int blocks = team.blocks;
        const int* start = ch.start;
        for (int c = 0; c < 8; ++c)
            for (int b = 0, to = start[c]; b < blocks; ++b) {
                const int k = team.count[b][c];
                team.count[b][c] = to;
                team.run[b][c] = k;
                to += k;
            }
        const uint64_t* key = L.key;
        const int* list = L.list;
        int* listOut = L.listOut;
        uint64_t* keyOut = L.keyOut;
        const int shift = L.shift, s = L.s, e = L.e;
        const float* r = L.childLists ? t.elemRadius : nullptr;
        const bool level1 = team.level1;
        RootBlocks* rows = &team;
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
        for (int b = 0; b < blocks; ++b) {
            int first, end;
            BlockRange(e - s, blocks, b, first, end);
            // In locals: the blocks' rows share cache lines.
            int to[8], best[8], below[8][8] = {};
            for (int c = 0; c < 8; ++c) {
                to[c] = rows->count[b][c];
                best[c] = -1;
            }
            for (int j = s + first; j < s + end; ++j) {
                const int c = static_cast<int>((key[j] >> shift) & 7);
                const int at = to[c]++;
                const int el = list[j];
                listOut[at] = el;
                keyOut[at] = key[j];
                if (r && !std::isnan(r[el]) && (best[c] < 0 || r[el] > r[listOut[best[c]]])) best[c] = at;
                if (level1) ++below[c][(key[j] >> (shift - 3)) & 7];
            }
            for (int c = 0; c < 8; ++c) {
                rows->largest[b][c] = best[c] < 0 ? -1 : best[c] - start[c];
                for (int g = 0; g < 8; ++g) rows->count1[b][c][g] = below[c][g];
            }
        }
        if (level1) SplitChildrenOnTeam(team, start, shift - 3);
    }

    // The leaf of each element of the range.
    void SetElementLeaves(const SplitLevel& L, const ChildRanges& ch) const
    {
        const uint64_t* key = L.key;
        const int* list = L.list;
        const int shift = L.shift;
        void* child[8];
        for (int c = 0; c < 8; ++c) child[c] = ch.child[c];
        for (int j = L.s; j < L.e; ++j) t.elemLeaf[list[j]] = static_cast<Leaf*>(child[(key[j] >> shift) & 7]);
    }

    // Each child's largest radius: from the team's blocks, from the blocks
    // that split the root's children, from the scatter, or searched along
    // the child's list.
    void LargestRadii(const Node* x, const SplitLevel& L, const RootBlocks* team, const RootBlocks* done,
                      const ChildRanges& ch) const
    {
        const float* r = t.elemRadius;
        for (int c = 0; c < 8; ++c) {
            if (!ch.count[c]) continue;
            Cell* cell = KSVOctree::CellOf(ch.child[c], !L.leafChildren);
            const int* l = cell->elemList;
            if (team) {
                cell->largestRadiusPos = RootBlocks::Fold(r, l, &team->largest[0][c], 8, team->blocks);
                continue;
            }
            if (done) {
                const int* picks = &done->largest1[0][x->childIndex][c];
                cell->largestRadiusPos = RootBlocks::Fold(r, l, picks, 64, done->blocks);
                continue;
            }
            if (ch.bestFound) {
                cell->largestRadiusPos = ch.best[c] - ch.start[c];
                continue;
            }
            int pick = 0;
            for (int j = 1; j < ch.count[c]; ++j)
                if (r[l[j]] > r[l[pick]]) pick = j;
            cell->largestRadiusPos = pick;
        }
    }

    int SplitDepthMin(int c)
    {
        const int numMin = 1 << (3 * t.minDepth);
        const int end = c + 1 < numMin ? sb.minStart[c + 1] : t.numElements;
        if (!sb.volumes) return Split(t.depthMinCells[c], t.minDepth, sb.minStart[c], end);
        const int64_t v0 = sb.minVolumeStart[c], v1 = sb.minVolumeStart[c + 1];
        return Split(t.depthMinCells[c], t.minDepth, sb.minStart[c], end, sb.minVolume + v0, static_cast<int>(v1 - v0));
    }

    // Every cell below x links its own slots; its parent's slots are set first.
    void LinkBelow(Node* x)
    {
        const bool leafChildren = x->depth + 1 >= t.maxDepth;
        for (int c = 0; c < 8; ++c) {
            if (!x->children[c]) continue;
            Cell* cell = KSVOctree::CellOf(x->children[c], !leafChildren);
            for (int k = 0; k < 26; ++k) cell->neighbors[k] = NeighbourVia(x, kSteps[c][k]);
        }
        if (leafChildren) return;
        for (int c = 0; c < 8; ++c)
            if (x->children[c]) LinkBelow(static_cast<Node*>(x->children[c]));
    }
};

// Calls fn(k) for every depth-min cell k (its place in the depth-min array)
// that element e's radius box reaches from node x (path index `index`),
// through the cells above the minimum depth, which all exist.
template <class Fn>
void ReachDepthMin(const KSVOctree& t, const Node* x, int index, const KSVVector3f& lo, const KSVVector3f& hi, Fn&& fn)
{
    const int childDepth = x->depth + 1;
    for (unsigned m = VolumeMask(x->center, t.sizeTable[childDepth], lo, hi); m; m &= m - 1) {
        const int c = __builtin_ctz(m);
        if (childDepth == t.minDepth)
            fn(index * 8 + c);
        else
            ReachDepthMin(t, static_cast<const Node*>(x->children[c]), index * 8 + c, lo, hi, fn);
    }
}

// The boxes reaching each depth-min cell, in element order: counted per block
// of elements, then written at the block's place within each cell's list.
int ListVolumesOfDepthMinCells(SortedBuild& sb)
{
    const KSVOctree& t = sb.t;
    const int n = t.numElements;
    const int numMin = 1 << (3 * t.minDepth);
    const int blocks = std::max(1, std::min(sb.threads, n));
    std::vector<int64_t> counts;
    try {
        counts.assign(static_cast<size_t>(blocks) * numMin, 0);
        sb.minVolumeStart.assign(static_cast<size_t>(numMin) + 1, 0);
    } catch (...) {
        return 10;
    }
    // Per element, the one depth-min cell its box reaches, -2 for none or -1
    // for more (walked again): most boxes reach one. Kept in the keys of the
    // level below the minimum depth, which nothing holds until the cells
    // below are made.
    int* only = reinterpret_cast<int*>(sb.keys[(t.minDepth + 1) & 1]);
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
    for (int b = 0; b < blocks; ++b) {
        int64_t* own = counts.data() + static_cast<size_t>(b) * numMin;
        int first, end;
        BlockRange(n, blocks, b, first, end);
        for (int e = first; e < end; ++e) {
            KSVVector3f lo, hi;
            VolumeBox(t, e, lo, hi);
            int reached = -2;
            ReachDepthMin(t, t.root, 0, lo, hi, [&](int k) {
                ++own[k];
                reached = reached == -2 ? k : -1;
            });
            only[e] = reached;
        }
    }
    // Cell-major, then block by block: element order within each cell.
    int64_t total = 0;
    for (int k = 0; k < numMin; ++k) {
        sb.minVolumeStart[k] = total;
        total = PlaceBlocks(counts.data(), blocks, numMin, k, total);
    }
    sb.minVolumeStart[numMin] = total;
    sb.minVolume = ksvmem::Alloc<int>(sb.scratch, total > 0 ? total : 1);
    if (!sb.minVolume) return 10;
#pragma omp parallel for schedule(static, 1) num_threads(blocks)
    for (int b = 0; b < blocks; ++b) {
        int64_t* cursor = counts.data() + static_cast<size_t>(b) * numMin;
        int* out = sb.minVolume;
        int first, end;
        BlockRange(n, blocks, b, first, end);
        for (int e = first; e < end; ++e) {
            const int k = only[e];
            if (k >= 0) {
                out[cursor[k]++] = e;
            } else if (k == -1) {
                KSVVector3f lo, hi;
                VolumeBox(t, e, lo, hi);
                ReachDepthMin(t, t.root, 0, lo, hi, [&](int c) { out[cursor[c]++] = e; });
            }
        }
    }
    return 0;
}

}  // namespace

bool plainRoadOnly = false;
int teamSortRange = 65536;

bool SortedRoadApplies(const KSVOctree& t, bool volumeCells)
{
    // Under a memory limit the volume cells are refused or not in the order
    // the element-by-element road makes them: that road decides.
    if (volumeCells && t.memory.limitOn) return false;
    return !plainRoadOnly && SortedKeysHold(t.maxDepth) && t.numElements > 0;
}

SortedBuild* StartSortedBuild(KSVOctree& t, bool listsOnAllLevels, bool volumeCells, int threads)
{
    SortedBuild* sb = new (std::nothrow) SortedBuild{t, threads, false, {}, {}, {}, {}, {}, volumeCells, nullptr, {}};
    if (!sb) return nullptr;
    const size_t n = static_cast<size_t>(t.numElements);
    for (int k = 0; k < 2; ++k) {
        sb->keys[k] = ksvmem::Alloc<uint64_t>(sb->scratch, static_cast<int64_t>(n));
        sb->order[k] = listsOnAllLevels ? nullptr : ksvmem::Alloc<int>(sb->scratch, static_cast<int64_t>(n));
    }
    bool ok = sb->keys[0] && sb->keys[1] && (listsOnAllLevels || (sb->order[0] && sb->order[1]));
    if (ok) {
        try {
            sb->minStart.assign(size_t(1) << (3 * t.minDepth), 0);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        EndSortedBuild(sb);
        return nullptr;
    }
    for (int d = 0; d <= t.maxDepth; ++d) sb->half[d] = 0.5f * t.sizeTable[d];
    sb->linked = ExactGrid(t);
    return sb;
}

void EndSortedBuild(SortedBuild* sb)
{
    if (!sb) return;
    for (int k = 0; k < 2; ++k) {
        ksvmem::Free(sb->scratch, sb->keys[k]);
        ksvmem::Free(sb->scratch, sb->order[k]);
    }
    ksvmem::Free(sb->scratch, sb->minVolume);
    delete sb;
}

bool SortedBuildLinked(const SortedBuild& sb) { return sb.linked; }

int SortedBuildVolumes(SortedBuild& sb) { return sb.volumes ? ListVolumesOfDepthMinCells(sb) : 0; }

int SortedBuildTop(SortedBuild& sb)
{
    KSVOctree& t = sb.t;
    const int n = t.numElements;
    // A long list is also laid out, counted for the root's children and
    // searched for its largest radius by the blocks that make its keys.
    std::unique_ptr<RootBlocks> root;
    int* rootList = t.levelLists[0];
    if (sb.threads > 1 && n >= teamSortRange && rootList && t.maxDepth >= 2) {
        root.reset(new (std::nothrow) RootBlocks);
        // The top splits the root's children too when the minimum depth is below them.
        if (root) root->level1 = t.minDepth >= 2 && t.maxDepth >= 3;
    }
    const int shift = 3 * (t.maxDepth - 1);
    const float* r = t.elemRadius;
#pragma omp parallel num_threads(std::min(sb.threads, kMaxRootBlocks))
    {
        int first, end;
        const int b = omp_get_thread_num();
        BlockRange(n, omp_get_num_threads(), b, first, end);
        ComputeKeys(t, sb.half, sb.keys[0], first, end);
        if (root) {
            if (b == 0) root->blocks = omp_get_num_threads();
            int count[8] = {0, 0, 0, 0, 0, 0, 0, 0}, best = -1;
            const uint64_t* key = sb.keys[0];
            for (int i = first; i < end; ++i) {
                rootList[i] = i;
                ++count[(key[i] >> shift) & 7];
                if (r && !std::isnan(r[i]) && (best < 0 || r[i] > r[best])) best = i;
            }
            for (int c = 0; c < 8; ++c) root->count[b][c] = count[c];
            root->rootLargest[b] = best;
        }
    }
    if (root) {
        // The root's list: every element in index order.
        t.root->elemList = rootList;
        t.root->numElem = n;
        t.root->largestRadiusPos = r ? RootBlocks::Fold(r, rootList, root->rootLargest, 1, root->blocks) : -1;
    } else {
        t.FillElementLists(t.root);  // the root's list: every element in index order
    }

    Splitter top{sb, t, t.memory, *t.cellPool, sb.linked, t.minDepth, 0, 0, 0, {}, {}};
    top.root = root.get();
    const int code = top.Split(t.root, 0, 0, n);
    t.numNodes += top.nodes;
    t.numLeaves += top.leaves;
    if (code) return code;
    return top.depthMinCount == (1 << (3 * t.minDepth)) ? 0 : -1;
}

int SortedBuildBelow(SortedBuild& sb, KSVOctree::m_struct_mtData_Build* mt)
{
    KSVOctree& t = sb.t;
    const int numMin = 1 << (3 * t.minDepth);
    if (!mt) {
        Splitter below{sb, t, t.memory, *t.cellPool, sb.linked, t.maxDepth, 0, 0, 0, {}, {}};
        int code = 0;
        for (int c = 0; c < numMin && !code; ++c)
            code = below.SplitDepthMin(c);
        t.numNodes += below.nodes;
        t.numLeaves += below.leaves;
        return code;
    }

    // Each depth-min cell's subtree is made by one thread, which counts its
    // cells and bytes in its own record; the links follow once every cell is
    // there, each cell writing only its own slots.
    const int threads = sb.threads;
    const int chunk = std::max(1, numMin / (4 * threads));
    int failed = 0;
#pragma omp parallel num_threads(threads)
    {
        KSVOctree::m_struct_mtData_Build& rec = mt[omp_get_thread_num()];
        Splitter below{sb, t, *rec.memory, *t.cellPool->ThreadPool(&rec), false, t.maxDepth, 0, 0, 0, {}, {}};
#pragma omp for schedule(dynamic, chunk)
        for (int c = 0; c < numMin; ++c) {
            if (rec.result) continue;
            rec.result = below.SplitDepthMin(c);
        }
        rec.numNodes += below.nodes;
        rec.numLeaves += below.leaves;
        if (rec.result) {
#pragma omp atomic write
            failed = 1;
        }
#pragma omp barrier
        int stop;
#pragma omp atomic read
        stop = failed;
        if (sb.linked && !stop) {
#pragma omp for schedule(dynamic, chunk)
            for (int c = 0; c < numMin; ++c) below.LinkBelow(t.depthMinCells[c]);
        }
    }
    return 0;
}

}  // namespace ksvoctree
