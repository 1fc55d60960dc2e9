#include "ksvlib/foundation/KSVOctreeNearest.h"

#include <omp.h>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool HasNaN(const KSVVector3f& p) { return std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z); }

}  // namespace

struct KSVOctreeNearest::Box
{
    KSVVector3f lo = {kInf, kInf, kInf};
    KSVVector3f hi = {-kInf, -kInf, -kInf};

    // Positions here have numbers (those without stay out of the copy).
    void Add(const KSVVector3f& p)
    {
        lo = {p.x < lo.x ? p.x : lo.x, p.y < lo.y ? p.y : lo.y, p.z < lo.z ? p.z : lo.z};
        hi = {p.x > hi.x ? p.x : hi.x, p.y > hi.y ? p.y : hi.y, p.z > hi.z ? p.z : hi.z};
    }
    void Add(const Box& b)
    {
        Add(b.lo);
        Add(b.hi);
    }
};

// Turns the elements into nodes and blocks. The answer does not depend on
// the copy's shape (it finds the true nearest distance and every element at
// it), so the shape is chosen for the search alone: a balanced binary split
// of the elements at the median of their widest axis, every block full but
// the last, and nodes gathering up to eight blocks or nodes (see Join).
// The shape depends on counts alone (see ShapeOf): the arrays are sized by
// it before the fill sorts and fills them.
struct KSVOctreeNearest::Filler
{
    KSVOctreeNearest& out;
    // An element with its position at hand: the splits reorder these in
    // place without reaching into the tree's arrays.
    struct Elem
    {
        KSVVector3f p;
        int index;
    };
    Elem* elems;
    // The rank sort's SSE2 road, as the level allows it (asked once per build).
    bool wide;
    // The next node and block numbers: a subtree filled on another thread
    // starts from the numbers the one-thread fill would reach it with.
    int nextNode = 0;
    int nextBlock = 0;

    // The first part of a split of n > kLanes elements: whole blocks, at
    // least half of them.
    static int LeftCount(int n) { return kLanes * ((n + 2 * kLanes - 1) / (2 * kLanes)); }

    // Sorts a few elements by key without a branch on any comparison (a
    // selection among a few elements mispredicts most of its branches):
    // each element's place is the count of those before it in key order,
    // ties in index order. Keys are numbers here. `wide`: four keys at a
    // time with SSE2 (lanes past n hold NaN, before nothing), else one by
    // one; the same ranks.
    static constexpr int kRanked = 32;
    template <typename Key>
    static void SortByRank(Elem* first, int n, Key key, bool wide)
    {
        alignas(16) float k[kRanked];
        Elem sorted[kRanked];
        for (int i = 0; i < n; ++i) k[i] = key(first[i]);
        const int padded = (n + 3) & ~3;
        for (int i = n; i < padded; ++i) k[i] = std::numeric_limits<float>::quiet_NaN();  // before nothing
        for (int i = 0; i < n; ++i) {
#if KSV_SSE2
            if (wide) {
                const __m128 ki = _mm_set1_ps(k[i]);
                const __m128i at = _mm_set1_epi32(i);
                __m128i index = _mm_setr_epi32(0, 1, 2, 3), count = _mm_setzero_si128();
                for (int j = 0; j < padded; j += 4) {
                    const __m128 kj = _mm_load_ps(k + j);
                    const __m128 before = _mm_or_ps(
                        _mm_cmplt_ps(kj, ki),
                        _mm_and_ps(_mm_cmpeq_ps(kj, ki), _mm_castsi128_ps(_mm_cmplt_epi32(index, at))));
                    count = _mm_sub_epi32(count, _mm_castps_si128(before));
                    index = _mm_add_epi32(index, _mm_set1_epi32(4));
                }
                count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(1, 0, 3, 2)));
                count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(2, 3, 0, 1)));
                sorted[_mm_cvtsi128_si32(count)] = first[i];
                continue;
            }
#else
            (void)wide;
#endif
            int rank = 0;
            for (int j = 0; j < n; ++j) rank += (k[j] < k[i]) | ((k[j] == k[i]) & (j < i));
            sorted[rank] = first[i];
        }
        std::copy(sorted, sorted + n, first);
    }

    // The largest range Select searches in the caches.
    static constexpr ptrdiff_t kNear = 4096;

    // Puts the element of nth's rank by key at nth, those before it at no
    // greater key and those after at no smaller one, as std::nth_element
    // does. A few elements are sorted by rank. Large ranges are first cut in
    // three by two keys read off a sample just below and above the rank: one
    // pass leaves the rank in a small middle part (or, rarely, in an outer
    // one), which is all that is searched further. Keys are numbers here.
    template <typename Key>
    static void Select(Elem* first, Elem* nth, Elem* last, Key key, bool wide)
    {
        if (last - first <= kRanked) {
            SortByRank(first, static_cast<int>(last - first), key, wide);
            return;
        }
        constexpr ptrdiff_t kDirect = kNear;
        constexpr int kSample = 128, kMargin = 6;
        while (last - first > kDirect) {
            const ptrdiff_t n = last - first;
            float sample[kSample];
            for (int k = 0; k < kSample; ++k) sample[k] = key(first[(n * (2 * k + 1)) / (2 * kSample)]);
            std::sort(sample, sample + kSample);
            const int at = static_cast<int>((nth - first) * kSample / n);
            const float a = sample[std::max(0, at - kMargin)], b = sample[std::min(kSample - 1, at + kMargin)];
            Elem* lt = first;
            Elem* i = first;
            Elem* gt = last;
            while (i < gt) {
                const float k = key(*i);
                if (k < a) std::swap(*lt++, *i++);
                else if (k > b) std::swap(*i, *--gt);
                else ++i;
            }
            if (nth < lt) last = lt;
            else if (nth >= gt) first = gt;
            else {
                first = lt;
                last = gt;
                break;
            }
        }
        // (A middle part of many equal keys may be larger.)
        if (last - first <= kNear)
            SelectNear(first, nth, last, key, wide);
        else
            std::nth_element(first, nth, last, [&](const Elem& u, const Elem& v) { return key(u) < key(v); });
    }

    // Select's search within a range of at most kNear elements, which fits
    // the caches (as does its room, on the stack). The range is cut in three
    // by the key of the sample's element nearest the rank (below, at and
    // above it) in one pass with no branch on a key: each element is written
    // to the next place of each part and only its own part's place moves on
    // (those below and above go to the room, from its two ends; those at the
    // key stay, moved up), then the parts are put back in order. Only the
    // part holding the rank is searched further; when that is the middle
    // one, all its keys are one: the rank is placed.
    template <typename Key>
    static void SelectNear(Elem* first, Elem* nth, Elem* last, Key key, bool wide)
    {
        constexpr int kFew = 31;
        Elem room[kNear];
        bool bracket = true;  // two keys, around the rank
        while (last - first > kRanked) {
            const ptrdiff_t n = last - first;
            const int count = n > 512 ? kFew : 15;
            float few[kFew];
            for (int k = 0; k < count; ++k) few[k] = key(first[(n * (2 * k + 1)) / (2 * count)]);
            std::sort(few, few + count);
            const int at = static_cast<int>((nth - first) * count / n);
            const float a = few[bracket ? std::max(0, at - 1) : at], b = few[bracket ? std::min(count - 1, at + 1) : at];
            Elem* lo = room;
            Elem* hi = room + n;
            Elem* mid = first;
            for (Elem* i = first; i < last; ++i) {
                const Elem e = *i;
                const float k = key(e);
                const bool below = k < a, above = k > b;
                *lo = e;
                hi[-1] = e;
                *mid = e;
                lo += below;
                hi -= above;
                mid += !(below | above);
            }
            const ptrdiff_t numLo = lo - room, numMid = mid - first, numHi = room + n - hi;
            std::memmove(first + numLo, first, sizeof(Elem) * size_t(numMid));
            std::memcpy(first, room, sizeof(Elem) * size_t(numLo));
            std::memcpy(first + numLo + numMid, hi, sizeof(Elem) * size_t(numHi));
            Elem* const lt = first + numLo;
            Elem* const gt = lt + numMid;
            if (nth < lt) {
                last = lt;
            } else if (nth >= gt) {
                first = gt;
            } else {
                if (a == b) return;  // all its keys are one
                // Every key between the two: one key from now on, which
                // leaves at least its own elements out of the other parts.
                bracket = lt > first || gt < last;
                first = lt;
                last = gt;
            }
        }
        if (last - first > 1) SortByRank(first, static_cast<int>(last - first), key, wide);
    }

    // Puts the left part's elements (the smaller ones along the widest axis
    // of bound, a box holding them all) before the others; narrows the
    // halves' bounds at the plane between them.
    void Partition(int s, int mid, int e, const Box& bound, Box* halfBound)
    {
        const KSVVector3f w = bound.hi - bound.lo;
        const int axis = w.x >= w.y && w.x >= w.z ? 0 : (w.y >= w.z ? 1 : 2);
        // Ties may fall either side: the copy's shape never changes an answer.
        Elem* const first = elems + s;
        Elem* const nth = elems + mid;
        Elem* const last = elems + e;
        if (axis == 0) Select(first, nth, last, [](const Elem& u) { return u.p.x; }, wide);
        else if (axis == 1) Select(first, nth, last, [](const Elem& u) { return u.p.y; }, wide);
        else Select(first, nth, last, [](const Elem& u) { return u.p.z; }, wide);
        const float plane = elems[mid].p.At(axis);
        halfBound[0] = halfBound[1] = bound;
        halfBound[0].hi.At(axis) = plane;
        halfBound[1].lo.At(axis) = plane;
    }

    static void SetCell(Cell& c, const Box& region)
    {
        for (int a = 0; a < 3; ++a) {
            c.lo[a] = region.lo.At(a);
            c.hi[a] = region.hi.At(a);
        }
        c.up = -1;
    }

    int NewBlock(int s, int e, Box& box, const Box& region)
    {
        const int b = nextBlock++;
        SetCell(out.m_blockCells[b], region);
        Block& bl = out.m_blocks[b];
        for (int l = 0; l < kLanes; ++l) {
            const int j = s + l;
            if (j < e) {
                const KSVVector3f& q = elems[j].p;
                bl.x[l] = q.x;
                bl.y[l] = q.y;
                bl.z[l] = q.z;
                bl.index[l] = elems[j].index;
                out.m_elemBlock[elems[j].index] = b;
                box.Add(q);
            } else {
                bl.x[l] = bl.y[l] = bl.z[l] = std::numeric_limits<float>::quiet_NaN();
                bl.index[l] = -1;
            }
        }
        return b;
    }

    struct Items
    {
        int ref[kWidth];
        Box box[kWidth];
        int count = 0;
        void Add(int r, const Box& b)
        {
            ref[count] = r;
            box[count++] = b;
        }
    };

    // A node over the items, split into region; returns its reference and box.
    void Wrap(const Items& items, const Box& region, int& ref, Box& box)
    {
        ref = nextNode++;
        for (int k = 0; k < items.count; ++k) box.Add(items.box[k]);
        SetCell(out.m_nodeCells[ref], region);
        for (int k = 0; k < items.count; ++k) {
            const int r = items.ref[k];
            (r < 0 ? out.m_blockCells[-1 - r] : out.m_nodeCells[r]).up = ref;
        }
        Node& nd = out.m_nodes[ref];
        nd.count = items.count;
        for (int k = 0; k < kWidth; ++k) {
            const Box& b = k < items.count ? items.box[k] : Box();
            nd.loX[k] = b.lo.x;
            nd.loY[k] = b.lo.y;
            nd.loZ[k] = b.lo.z;
            nd.hiX[k] = b.hi.x;
            nd.hiY[k] = b.hi.y;
            nd.hiZ[k] = b.hi.z;
            nd.child[k] = k < items.count ? items.ref[k] : 0;
        }
    }

    // When the two halves' items are more than a node holds, each half's
    // items become one node. Lists double per level, so a node spans about
    // three binary levels and holds four to eight items.
    void Join(Items* side, const Box* half, Items& items)
    {
        if (side[0].count + side[1].count > kWidth) {
            for (int h = 0; h < 2; ++h) {
                Items& it = side[h];
                if (it.count <= 1) continue;
                int ref;
                Box b;
                Wrap(it, half[h], ref, b);
                it.count = 0;
                it.Add(ref, b);
            }
        }
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < side[h].count; ++k) items.Add(side[h].ref[k], side[h].box[k]);
    }

    // The nodes, blocks and items Split makes of n elements, as Split and
    // Join count them. The halves of a split differ by at most a block, so
    // few sizes meet on the way down: each is worked out once.
    struct Shape
    {
        int nodes = 0, blocks = 0, items = 0;
    };
    struct ShapeMemo
    {
        static constexpr int kSize = 256;
        int n[kSize];
        Shape shape[kSize];
        int count = 0;
    };
    static Shape ShapeOf(int n, ShapeMemo& memo)
    {
        if (n <= kLanes) return {0, 1, 1};
        for (int k = 0; k < memo.count; ++k)
            if (memo.n[k] == n) return memo.shape[k];
        const int mid = LeftCount(n);
        const Shape l = ShapeOf(mid, memo), r = ShapeOf(n - mid, memo);
        Shape out{l.nodes + r.nodes, l.blocks + r.blocks, 0};
        int li = l.items, ri = r.items;
        if (li + ri > kWidth) {
            if (li > 1) ++out.nodes, li = 1;
            if (ri > 1) ++out.nodes, ri = 1;
        }
        out.items = li + ri;
        if (memo.count < ShapeMemo::kSize) {
            memo.n[memo.count] = n;
            memo.shape[memo.count++] = out;
        }
        return out;
    }
    static Shape ShapeOf(int n)
    {
        ShapeMemo memo;
        return ShapeOf(n, memo);
    }

    // The items standing for elements s .. e - 1, bottom up: blocks of at
    // most eight elements, split at medians. Below a split of at least
    // kTaskElements, `tasks` more levels fill their halves as separate tasks.
    static constexpr int kTaskElements = 16384;
    void Split(int s, int e, const Box& bound, Items& items, int tasks)
    {
        if (e - s <= kLanes) {
            Box b;
            const int blk = NewBlock(s, e, b, bound);
            items.Add(-1 - blk, b);
            return;
        }
        const int mid = s + LeftCount(e - s);
        Box half[2];
        Partition(s, mid, e, bound, half);
        Items side[2];
        if (tasks > 0 && e - s >= kTaskElements) {
            const Shape left = ShapeOf(mid - s);
            Filler right{out, elems, wide};
            right.nextNode = nextNode + left.nodes;
            right.nextBlock = nextBlock + left.blocks;
#pragma omp task default(none) shared(half, side) firstprivate(s, mid, tasks)
            Split(s, mid, half[0], side[0], tasks - 1);
            right.Split(mid, e, half[1], side[1], tasks - 1);
#pragma omp taskwait
            nextNode = right.nextNode;
            nextBlock = right.nextBlock;
        } else {
            Split(s, mid, half[0], side[0], 0);
            Split(mid, e, half[1], side[1], 0);
        }
        Join(side, half, items);
    }

    int Make(int n, const Box& bound, int tasks = 0)
    {
        Items items;
        Split(0, n, bound, items, tasks);
        if (items.count == 1) return items.ref[0];
        int ref;
        Box b;
        Wrap(items, bound, ref, b);
        return ref;
    }
};

void KSVOctreeNearest::Clear()
{
    if (m_memory) {
        ksvmem::Free(*m_memory, m_blocks);
        ksvmem::Free(*m_memory, m_nodes);
        ksvmem::Free(*m_memory, m_blockCells);
        ksvmem::Free(*m_memory, m_nodeCells);
        ksvmem::Free(*m_memory, m_elemBlock);
    }
    m_tree = nullptr;
    m_built = false;
    m_memory = nullptr;
    m_elemPos = nullptr;
    m_numElements = 0;
    m_numHeld = 0;
    m_numBlocks = 0;
    m_numNodes = 0;
}

bool KSVOctreeNearest::Build(const KSVOctree& t, KSVMemory& rec, ksv_enum_threading threading)
{
    Clear();
    // The tree's search needs its element lists; without them it answers
    // otherwise than a copy would.
    if (!t.isBuilt || !t.root || t.numElements <= 0 || !t.levelLists) return false;
    for (int d = 0; d <= t.maxDepth; ++d)
        if (!t.levelLists[d]) return false;
    void (*none)(void*) = nullptr;
    if (!Fill(t.elemPos, t.numElements, t.root->boxMin, t.root->boxMax, rec, threading, none, nullptr)) return false;
    m_tree = &t;
    return true;
}

bool KSVOctreeNearest::Build(const KSVVector3f* positions, int count, const KSVVector3f& cubeMin,
                             const KSVVector3f& cubeMax, KSVMemory& rec, ksv_enum_threading threading,
                             void (*beside)(void*), void* user)
{
    Clear();
    const bool made = positions && count > 0 && Fill(positions, count, cubeMin, cubeMax, rec, threading, beside, user);
    if (beside) beside(user);  // not taken by a team
    return made;
}

bool KSVOctreeNearest::Fill(const KSVVector3f* positions, int n, const KSVVector3f& lo, const KSVVector3f& hi,
                            KSVMemory& rec, ksv_enum_threading threading, void (*&beside)(void*), void* user)
{
    // Elements with no number are never the closest; they stay out. Outside
    // the root cube the tree's search could miss the nearest element (its
    // boxes would not hold it); that tree keeps its own search.
    using Elem = Filler::Elem;
    Elem* elems = ksvmem::Alloc<Elem>(rec, n);
    if (!elems) return false;
    m_memory = &rec;
    m_elemBlock = ksvmem::Alloc<int>(rec, n);
    if (!m_elemBlock) {
        ksvmem::Free(rec, elems);
        Clear();
        return false;
    }
    // On a team the positions are gathered by parts: each part's elements
    // counted first, then written from where the parts before it end, so
    // they lie in the order one pass over all would leave them.
    // The whole default team when there is work for more than one thread:
    // a team of another size would make the runtime end and start threads
    // between this fill and the team loops around it.
    const int team = ksvthread::TeamFor(threading, n) > 1 ? omp_get_max_threads() : 1;
    struct Part
    {
        int kept = 0;
        bool outside = false;
        Box box;
    };
    // A few parts a thread, handed out as threads come free: on a busy
    // machine a thread held up elsewhere holds up no fixed share.
    constexpr int kMaxParts = 256;
    Part part[kMaxParts];
    const int parts = std::min(team > 1 ? 4 * team : 1, kMaxParts);
    // Sized by the parts' counts (one thread, between the passes and the
    // fill, in the same team: on a busy machine each new team waits on
    // threads). On a team the halves of the upper splits are filled as
    // tasks (a few per thread); every element, block and node ends where
    // the one-thread fill puts it. The caller's work goes first, to a thread
    // that would wait for the first split.
    int tasks = 0;
    while (team > 1 && (1 << tasks) < 4 * team) ++tasks;
    void (*const job)(void*) = beside;
    bool jobTaken = false, made = false;
    int m = 0, wantNodes = 0, wantBlocks = 0;
    Box bound;
    Filler fill{*this, elems, ksvcpu::Road(ksvcpu::kSse2)};
#pragma omp parallel num_threads(team)
    {
#pragma omp for schedule(dynamic, 1)
        for (int r = 0; r < parts; ++r) {
            int64_t a, b;
            ksvthread::ThreadShare(n, parts, r, a, b);
            Part mine;
            for (int64_t i = a; i < b; ++i) {
                const KSVVector3f& p = positions[i];
                if (HasNaN(p)) continue;
                if (!(p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z)) {
                    mine.outside = true;
                    break;
                }
                ++mine.kept;
                mine.box.Add(p);
            }
            part[r] = mine;
        }
        bool any = false;
        for (int r = 0; r < parts; ++r) any = any || part[r].outside;
        if (!any) {
#pragma omp for schedule(dynamic, 1)
            for (int r = 0; r < parts; ++r) {
                int64_t a, b;
                ksvthread::ThreadShare(n, parts, r, a, b);
                int at = 0;
                for (int k = 0; k < r; ++k) at += part[k].kept;
                for (int64_t i = a; i < b; ++i) {
                    const KSVVector3f& p = positions[i];
                    if (HasNaN(p)) {
                        m_elemBlock[i] = -1;
                        continue;
                    }
                    elems[at++] = {p, static_cast<int>(i)};
                }
            }
        }
#pragma omp single
        {
            for (int r = 0; r < parts; ++r) {
                m += part[r].kept;
                if (part[r].kept > 0) bound.Add(part[r].box);
            }
            if (!any && m > 0) {
                const Filler::Shape shape = Filler::ShapeOf(m);
                wantNodes = shape.nodes + (shape.items > 1 ? 1 : 0);
                wantBlocks = shape.blocks;
                m_blocks = ksvmem::Alloc<Block>(rec, wantBlocks > 0 ? wantBlocks : 1);
                m_nodes = ksvmem::Alloc<Node>(rec, wantNodes > 0 ? wantNodes : 1);
                m_blockCells = ksvmem::Alloc<Cell>(rec, wantBlocks > 0 ? wantBlocks : 1);
                m_nodeCells = ksvmem::Alloc<Cell>(rec, wantNodes > 0 ? wantNodes : 1);
                made = m_blocks && m_nodes && m_blockCells && m_nodeCells;
            }
            if (made) {
                if (team > 1 && job) {
                    jobTaken = true;
#pragma omp task default(none) firstprivate(job, user)
                    job(user);
                }
                m_rootRef = fill.Make(m, bound, tasks);
            }
        }
    }
    if (jobTaken) beside = nullptr;
    if (!made) {
        ksvmem::Free(rec, elems);
        Clear();
        return false;
    }
    ksvmem::Free(rec, elems);
    m_numNodes = fill.nextNode;
    m_numBlocks = fill.nextBlock;
    if (m_numNodes > wantNodes || m_numBlocks > wantBlocks) std::abort();  // ShapeOf counts as the fill does
    m_elemPos = positions;
    m_numElements = n;
    m_numHeld = m;
    m_boxLo = bound.lo;
    m_boxHi = bound.hi;
    m_built = true;
    return true;
}

int KSVOctreeNearest::FindClosestElement(const KSVVector3f& position, float& distanceSquared) const
{
    return FindClosestElementWith(position, distanceSquared, [](int) {});
}
