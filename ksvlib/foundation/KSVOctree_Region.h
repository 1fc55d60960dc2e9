#pragma once
// The region a radius search reads: which cells, and in which order their
// elements reach the search. A search that already holds what it can take
// near the element need not read a large cell whole: the walk here passes
// over the parts of it that lie beyond what the search can still take,
// while every element it can take reaches it in the same order as in a
// plain reading of the lists.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_Internal.h"
#include "ksvlib/foundation/KSVOctree_Scan.h"
#include "ksvlib/foundation/KSVOctree_WindowCache.h"

namespace ksvoctree {

// The squared distance every radius search compares (one expression for all
// of them, so that each sees the same bits).
inline float DistSq(const KSVVector3f& a, const KSVVector3f& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// True when no element at squared distance gapSq or more (exact) from a
// search's centre can have a DistSq below boundSq: room for the roundings of
// DistSq (relative steps of 2^-24, and below the smallest normal float the
// absolute steps of squares that lose their bits).
inline bool AtOrBeyond(double gapSq, double boundSq) { return gapSq >= (boundSq + 1e-44) * (1.0 + 1e-6); }

// The gap from q to the span l..h on one axis (0 within it), exact but for
// the last bits of a double.
inline double AxisGap(float q, float l, float h)
{
    const double below = double(l) - q, above = double(q) - h;
    return below > 0.0 ? below : (above > 0.0 ? above : 0.0);
}

// Reads the elements of one cell in list order for a search around element
// `self` at p. The search (Search) answers:
//   bool Visit(int f, float d2)  false stops the search
//   double BoundSq() const       no element whose squared distance is at or
//                                above this can be taken any more
//   int Taken() const            the elements taken so far
// Lists hold their elements in index order, on every level, so a part of a
// cell is a range of each list below it. A large cell is read in windows of
// its list: of each window only the subcells that reach within the bound are
// opened, their elements within it are gathered, put back in index order and
// handed on. A cell the search takes most elements of is read plainly, and
// so is the start of the start cell's list where the tree keeps its
// positions in list order (a tree with finer leaves): a stream of positions
// read whole costs less there than finding what lies within the bound. In
// such a tree a search given a WindowCache reads each window from the
// elements the cache keeps for the parent of the element's leaf, and fills
// the cache where it keeps none that reach the search's bound.
template <typename Search>
class RegionWalk
{
public:
    RegionWalk(const KSVOctree& tree, int self, Search& search, WindowCache* cache = nullptr)
        : m_t(tree),
          m_p(tree.elemPos[self]),
          m_self(self),
          m_search(search),
          m_allLists(tree.levelLists && tree.levelLists[tree.maxDepth]),
          m_cache(tree.listPositions ? cache : nullptr)
    {
    }

    // Every element of the cell but the search's own, in list order; false
    // when the search stopped. chainEnd, when known, is ChainEnd(cell).
    bool Cell(const void* cell, bool isNode, const KSVOctree::m_struct_Node* chainEnd = nullptr)
    {
        const bool startCell = m_cellsRead++ == 0;
        const KSVOctree::m_struct_Cell* c = KSVOctree::CellOf(cell, isNode);
        if (!isNode || c->numElem < kWalkFrom || !m_allLists) return Read(c->elemList, 0, c->numElem);
        // The elements lie within the cell's box and within the box of all
        // elements (the one that is small for a cell far larger than the cloud).
        const auto* n = static_cast<const KSVOctree::m_struct_Node*>(cell);
        KSVVector3f lo, hi;
        HeldBox(m_t, n, true, lo, hi);
        lo = {std::max(lo.x, m_t.boxMin.x), std::max(lo.y, m_t.boxMin.y), std::max(lo.z, m_t.boxMin.z)};
        hi = {std::min(hi.x, m_t.boxMax.x), std::min(hi.y, m_t.boxMax.y), std::min(hi.z, m_t.boxMax.z)};
        if (Beyond(lo, hi)) {
            m_read += c->numElem;
            return true;
        }
        const KSVOctree::m_struct_Node* top = chainEnd ? chainEnd : ChainEnd(n);
        HeldBox(m_t, top, true, m_topBox[0], m_topBox[1]);
        const int* list = c->elemList;
        const int count = c->numElem;
        const int* stream = startCell ? StreamedList(n) : nullptr;
        int pos = 0;
        while (pos < count) {
            if (Beyond(m_topBox[0], m_topBox[1])) {
                m_read += count - pos;
                return true;
            }
            // The start of the start cell's list is streamed where its
            // positions are at hand in list order: reading it whole costs
            // less than finding what lies within the bound.
            if (stream && pos < kStreamUpTo) {
                const int end = std::min(count, kStreamUpTo);
                if (!Read(stream, pos, end)) return false;
                pos = end;
                continue;
            }
            // The share of what was read that the search took: about the
            // share of the next window within its bound.
            const int64_t taken = m_search.Taken();
            if (taken * kGatherBelow >= m_read) {
                const int end = std::min(count, pos + kReadStep);
                if (!Read(list, pos, end)) return false;
                pos = end;
                continue;
            }
            const int64_t wanted = kWindowGathers * (m_read + 1) / (taken + 1);
            int end = static_cast<int>(std::min<int64_t>(count, pos + std::max<int64_t>(kReadStep, wanted)));
            const int cached = m_cache ? ReadCached(top, list, pos, end) : -1;
            if (cached == 0) return false;
            if (cached > 0) {
                m_read += end - pos;
                pos = end;
                continue;
            }
            while (!Gather(top, list, pos, end)) end = pos + (end - pos) / 2;
            if (!HandOn()) return false;
            m_read += end - pos;
            pos = end;
        }
        return true;
    }

private:
    // Cells with fewer elements are read plainly.
    static constexpr int kWalkFrom = 256;
    // A search that took one in this many of what it read or more reads on plainly.
    static constexpr int kGatherBelow = 8;
    // Elements read plainly between two looks at the share.
    static constexpr int kReadStep = 64;
    // The elements a window should gather, and what it can hold.
    static constexpr int kWindowGathers = 256;
    static constexpr int kGathered = 512;
    // Ranges this short are gathered without opening their cell.
    static constexpr int kShortRange = 64;
    // Elements whose distances are taken together before any reaches the search.
    static constexpr int kReadBlock = 64;
    // The list places of the start cell that are read plainly where its
    // positions are streamed.
    static constexpr int kStreamUpTo = 8192;
    // Gatherings this small are put in order by insertion.
    static constexpr int kInsertionUpTo = 32;
    // A window the cache keeps holds the elements within this many times
    // the squared bound of the search that fills it (about 1.1 times its
    // radius), so that the next searches from the same cell, whose bounds
    // differ a little, find it; and at most this many (else the window is
    // gathered).
    static constexpr double kCacheReach = 1.2;
    static constexpr size_t kCacheMost = 4096;
    // Bounds this large (a search not yet full, with a radius near the
    // float range) take most of a window: the cache does not serve them.
    static constexpr double kFarSq = 1e60;

    const KSVOctree& m_t;
    const KSVVector3f m_p;
    const int m_self;
    Search& m_search;
    const bool m_allLists;  // the walk below a cell reads the lists of every level
    int64_t m_read = 0;  // list places read or passed over so far
    int m_cellsRead = 0;
    using Found = NearRecord;
    Found m_found[kGathered + 1];  // one past the store: Keep writes before it counts
    Found m_sorted[kGathered];
    int m_numFound = 0;

    // The list of the node n's elements, in its order, whose positions are
    // streamed: its own, or that of the cell of the search depth on the
    // chain of single children below it that holds all of them (the same
    // elements in the same order); null when there is none.
    const int* StreamedList(const KSVOctree::m_struct_Node* n) const
    {
        const ListPositions* lp = m_t.listPositions;
        if (!lp) return nullptr;
        while (n->depth < m_t.searchDepth) {
            n = SoleHolder(n);
            if (!n) return nullptr;
        }
        const int* list = n->elemList;
        return n->depth == m_t.searchDepth && list >= lp->list && list < lp->list + lp->count ? list : nullptr;
    }

    // Reads list places [from, to) in blocks. The distances of a block come
    // first, with no branch between their loads, so that the loads overlap
    // (a branch on each distance mispredicts and serialises them); then the
    // elements within the bound as it stood at the block's start reach the
    // search in list order. The bound only shrinks, so an element it turns
    // away could not have been taken later in the block either. A list
    // whose positions are streamed is read from them (ScanNear).
    bool Read(const int* list, int from, int to)
    {
        const ListPositions* lp = m_t.listPositions;
        const int64_t at = lp ? list - lp->list : -1;
        const bool streamed = lp && at >= 0 && at < lp->count;
        for (int start = from; start < to; start += kReadBlock) {
            const int end = std::min(to, start + kReadBlock);
            const double bound = m_search.BoundSq();
            Found near[kReadBlock];
            int numNear = 0;
            if (streamed) {
                numNear = ScanNear(*lp, int(at + start), int(at + end), m_p, LeastFloatAtOrAbove(bound), m_self,
                                   near);
            } else {
                for (int j = start; j < end; ++j) {
                    const int f = list[j];
                    const float d2 = DistSq(m_p, m_t.elemPos[f]);
                    near[numNear] = {f, d2};
                    numNear += (double(d2) < bound) & (f != m_self);
                }
            }
            for (int k = 0; k < numNear; ++k)
                if (!m_search.Visit(near[k].index, near[k].d2)) return false;
        }
        m_read += to - from;
        return true;
    }

    // The deepest cell below `n` that holds all of its elements: a cell far
    // larger than its elements' spread hangs on a chain of single children.
    const KSVOctree::m_struct_Node* ChainEnd(const KSVOctree::m_struct_Node* n) const
    {
        while (!m_t.ChildrenAreLeaves(n->depth)) {
            const KSVOctree::m_struct_Node* only = SoleHolder(n);
            if (!only) return n;
            n = only;
        }
        return n;
    }

    // The child node of n (whose children are nodes) that holds all of its
    // elements, or null.
    static const KSVOctree::m_struct_Node* SoleHolder(const KSVOctree::m_struct_Node* n)
    {
        const KSVOctree::m_struct_Node* only = nullptr;
        for (int c = 0; c < 8 && !only; ++c) {
            const auto* child = static_cast<const KSVOctree::m_struct_Node*>(n->children[c]);
            if (child && child->numElem > 0) only = child;
        }
        return only && only->numElem == n->numElem ? only : nullptr;
    }

    // True when no element in the box lo..hi can be taken any more: the
    // squared distance to the box (BoxDistSq, no larger than any of its
    // elements') lies at or beyond the bound.
    bool Beyond(const KSVVector3f& lo, const KSVVector3f& hi) const
    {
        return !(double(BoxDistSq(m_p, lo, hi)) < m_search.BoundSq());
    }

    // Gathers the elements at list places [from, to) of the cell that lies
    // within the bound; false when more than the store holds.
    bool Gather(const KSVOctree::m_struct_Node* top, const int* list, int from, int to)
    {
        m_numFound = 0;
        m_bound = m_search.BoundSq();
        m_first = list[from];
        m_last = list[to - 1];
        return Beyond(m_topBox[0], m_topBox[1]) || GatherIn(top, true, m_topBox, from, to);
    }

    // A cell whose box (lo, hi) reaches within the bound. A child's box comes
    // from the cell's centre alone, so a child beyond the bound is passed
    // over before its memory is touched or its list searched.
    bool GatherIn(const void* cell, bool isNode, const KSVVector3f box[2], int from, int to)
    {
        if (from >= to) return true;
        const KSVOctree::m_struct_Cell* c = KSVOctree::CellOf(cell, isNode);
        if (!isNode || to - from <= kShortRange) return Keep(c->elemList, from, to);
        const auto* n = static_cast<const KSVOctree::m_struct_Node*>(cell);
        const KSVVector3f &lo = box[0], &hi = box[1], &m = n->center;
        // Each axis' bounds (low, centre, high) and the squared gaps to its
        // two halves; a child's squared distance sums its halves' gaps as
        // BoxDistSq does (with no branch on where the query lies).
        const float xs[3] = {lo.x, m.x, hi.x}, ys[3] = {lo.y, m.y, hi.y}, zs[3] = {lo.z, m.z, hi.z};
        float gx[2], gy[2], gz[2];
        for (int h = 0; h < 2; ++h) {
            gx[h] = HalfGapSq(m_p.x, xs[h], xs[h + 1]);
            gy[h] = HalfGapSq(m_p.y, ys[h], ys[h + 1]);
            gz[h] = HalfGapSq(m_p.z, zs[h], zs[h + 1]);
        }
        const bool leafChildren = m_t.ChildrenAreLeaves(n->depth);
        const bool whole = from == 0 && to == c->numElem;  // then so are the children's
        for (int k = 0; k < 8; ++k) {
            const void* child = n->children[k];
            if (!child) continue;
            const int bx = k & 1, by = (k >> 1) & 1, bz = (k >> 2) & 1;
            if (!(double(gx[bx] + gy[by] + gz[bz]) < m_bound)) continue;
            const KSVOctree::m_struct_Cell* cc = KSVOctree::CellOf(child, !leafChildren);
            if (cc->numElem <= 0) continue;
            int a, b;
            ChildRange(c, cc, whole, from, to, a, b);
            const KSVVector3f childBox[2] = {{xs[bx], ys[by], zs[bz]}, {xs[bx + 1], ys[by + 1], zs[bz + 1]}};
            if (!GatherIn(child, !leafChildren, childBox, a, b)) return false;
        }
        return true;
    }

    // The places [a, b) of child cc's list that hold the elements at places
    // [from, to) of the list of its parent c (whose first and last are
    // m_first and m_last; all of the child's where the parent's are whole).
    void ChildRange(const KSVOctree::m_struct_Cell* c, const KSVOctree::m_struct_Cell* cc, bool whole, int from,
                    int to, int& a, int& b) const
    {
        a = from;
        b = to;
        if (whole) {
            a = 0;
            b = cc->numElem;
        } else if (cc->numElem != c->numElem) {  // else the same list
            const int* l = cc->elemList;
            a = static_cast<int>(std::lower_bound(l, l + cc->numElem, m_first) - l);
            b = static_cast<int>(std::upper_bound(l + a, l + cc->numElem, m_last) - l);
        }
    }

    // The squared gap from q to the span l..h as BoxDistSq takes it (0
    // within it).
    static float HalfGapSq(float q, float l, float h)
    {
        const float g = std::max(std::max(l - q, q - h), 0.0f);
        return g * g;
    }

    // Elements within the bound: a squared distance at or above the bound
    // (exact in double) has a rounded root at or above the bound's root.
    // Each element is written to the next place and the count moves on only
    // for those within the bound: no branch on the distance (see Read).
    bool Keep(const int* list, int from, int to)
    {
        for (int j = from; j < to; ++j) {
            const int f = list[j];
            const float d2 = DistSq(m_p, m_t.elemPos[f]);
            m_found[m_numFound] = {f, d2};
            m_numFound += (double(d2) < m_bound) & (f != m_self);
            if (m_numFound > kGathered) return false;
        }
        return true;
    }

    // The gathered elements in list order (index order) to the search: a
    // few by insertion, more by a radix sort of their offsets from the
    // window's first index, a byte at a time (gathered indices may crowd
    // into a small part of the window where the cloud's order follows
    // space).
    bool HandOn()
    {
        const int n = m_numFound;
        Found* from = m_found;
        if (n <= kInsertionUpTo) {
            for (int j = 1; j < n; ++j) {
                const Found f = from[j];
                int k = j;
                for (; k > 0 && from[k - 1].index > f.index; --k) from[k] = from[k - 1];
                from[k] = f;
            }
        } else {
            const uint32_t span = uint32_t(m_last - m_first);
            Found* to = m_sorted;
            for (int shift = 0; shift < 32 && (span >> shift); shift += 8) {
                int at[257] = {};
                for (int j = 0; j < n; ++j) ++at[((uint32_t(from[j].index - m_first) >> shift) & 255) + 1];
                for (int b = 0; b < 256; ++b) at[b + 1] += at[b];
                for (int j = 0; j < n; ++j) to[at[(uint32_t(from[j].index - m_first) >> shift) & 255]++] = from[j];
                std::swap(from, to);
            }
        }
        for (int j = 0; j < n; ++j)
            if (!m_search.Visit(from[j].index, from[j].d2)) return false;
        return true;
    }

    // Reads the window at list places [from, to) of the cell (chain end
    // `top`) from the elements the cache keeps for the parent of the
    // element's leaf (the group: the searches one after another come from
    // its elements), filling the entry first where it has none that reach
    // the bound: 1 read, 0 the search stopped, -1 the cache cannot serve it
    // (the caller gathers the window). The entry holds every element of the
    // window whose squared gap to the group's box is not at or beyond its
    // reach, and the element lies in that box: an element left out lies at
    // or beyond the reach from the element, and so beyond any bound within
    // it.
    int ReadCached(const KSVOctree::m_struct_Node* top, const int* list, int from, int to)
    {
        const KSVOctree::m_struct_Node* group = m_t.elemLeaf[m_self]->parent;
        if (!m_groupBoxMade) {
            m_groupBoxMade = true;
            HeldBox(m_t, group, true, m_groupBox[0], m_groupBox[1]);
            const KSVVector3f &lo = m_groupBox[0], &hi = m_groupBox[1];
            m_inGroupBox = lo.x <= m_p.x && m_p.x <= hi.x && lo.y <= m_p.y && m_p.y <= hi.y && lo.z <= m_p.z &&
                           m_p.z <= hi.z;
        }
        const double bound = m_search.BoundSq();
        if (!m_inGroupBox || !(bound < kFarSq)) return -1;
        WindowCache::Entry* entry = m_cache->Find(m_t.buildStamp, group, list, from, to, bound);
        if (!entry) {
            WindowCache::Entry& fresh = m_cache->Refill(m_t.buildStamp, group, list, from, to);
            m_reachSq = bound * kCacheReach;
            m_first = list[from];
            m_last = list[to - 1];
            std::vector<WindowCache::Candidate>& items = m_cache->scratch;
            items.clear();
            if (!Collect(top, true, m_topBox, from, to, items)) {
                fresh.stamp = 0;  // incomplete: never found again
                return -1;
            }
            std::sort(items.begin(), items.end(),
                      [](const WindowCache::Candidate& a, const WindowCache::Candidate& b) { return a.index < b.index; });
            fresh.Take(items);
            fresh.reachSq = m_reachSq;
            entry = &fresh;
        }
        ListPositions kept;
        kept.x = entry->x.data();
        kept.y = entry->y.data();
        kept.z = entry->z.data();
        kept.list = entry->index.data();
        kept.count = static_cast<int>(entry->index.size());
        for (int start = 0; start < kept.count; start += kReadBlock) {
            const int end = std::min(kept.count, start + kReadBlock);
            Found near[kReadBlock];
            const int numNear =
                ScanNear(kept, start, end, m_p, LeastFloatAtOrAbove(m_search.BoundSq()), m_self, near);
            for (int k = 0; k < numNear; ++k)
                if (!m_search.Visit(near[k].index, near[k].d2)) return 0;
        }
        return 1;
    }

    // The squared gap from the box lo..hi to the group's box (double, as AxisGap).
    double GapToGroupSq(const KSVVector3f& lo, const KSVVector3f& hi) const
    {
        auto axis = [](float l, float h, float ll, float lh) {
            const double below = double(ll) - h, above = double(l) - lh;
            return below > 0.0 ? below : (above > 0.0 ? above : 0.0);
        };
        const double gx = axis(lo.x, hi.x, m_groupBox[0].x, m_groupBox[1].x);
        const double gy = axis(lo.y, hi.y, m_groupBox[0].y, m_groupBox[1].y);
        const double gz = axis(lo.z, hi.z, m_groupBox[0].z, m_groupBox[1].z);
        return gx * gx + gy * gy + gz * gz;
    }

    // The elements at list places [from, to) of the cell (box as GatherIn
    // takes it) whose squared gap to the group's box is not at or beyond the
    // reach, appended to items; false when more than kCacheMost.
    bool Collect(const void* cell, bool isNode, const KSVVector3f box[2], int from, int to,
                 std::vector<WindowCache::Candidate>& items)
    {
        if (from >= to) return true;
        const KSVOctree::m_struct_Cell* c = KSVOctree::CellOf(cell, isNode);
        if (!isNode || to - from <= kShortRange) {
            for (int j = from; j < to; ++j) {
                const int f = c->elemList[j];
                const KSVVector3f& q = m_t.elemPos[f];
                if (!AtOrBeyond(GapToGroupSq(q, q), m_reachSq)) items.push_back({f, q});
            }
            return items.size() <= kCacheMost;
        }
        const auto* n = static_cast<const KSVOctree::m_struct_Node*>(cell);
        const KSVVector3f &lo = box[0], &hi = box[1], &m = n->center;
        const float xs[3] = {lo.x, m.x, hi.x}, ys[3] = {lo.y, m.y, hi.y}, zs[3] = {lo.z, m.z, hi.z};
        const bool leafChildren = m_t.ChildrenAreLeaves(n->depth);
        const bool whole = from == 0 && to == c->numElem;
        for (int k = 0; k < 8; ++k) {
            const void* child = n->children[k];
            if (!child) continue;
            const int bx = k & 1, by = (k >> 1) & 1, bz = (k >> 2) & 1;
            const KSVVector3f childBox[2] = {{xs[bx], ys[by], zs[bz]}, {xs[bx + 1], ys[by + 1], zs[bz + 1]}};
            if (AtOrBeyond(GapToGroupSq(childBox[0], childBox[1]), m_reachSq)) continue;
            const KSVOctree::m_struct_Cell* cc = KSVOctree::CellOf(child, !leafChildren);
            if (cc->numElem <= 0) continue;
            int a, b;
            ChildRange(c, cc, whole, from, to, a, b);
            if (!Collect(child, !leafChildren, childBox, a, b, items)) return false;
        }
        return true;
    }

    double m_bound = 0.0;
    int m_first = 0, m_last = 0;
    KSVVector3f m_topBox[2];  // HeldBox of the chain end of the cell being read
    WindowCache* const m_cache;
    bool m_groupBoxMade = false, m_inGroupBox = false;
    KSVVector3f m_groupBox[2];  // HeldBox of the parent of the element's leaf
    double m_reachSq = 0.0;
};

// The cell a radius search starts from: the element's cell at the search
// depth, or the smallest cell around it whose edge exceeds the radius (never
// the root). Null when the element has no cell.
struct RegionStart
{
    const void* cell;
    bool isNode;
};

inline RegionStart StartOf(const KSVOctree& tree, int element, float radius)
{
    const void* start = tree.elemLeaf[element];
    bool startIsNode = false;
    for (int d = tree.maxDepth; d > tree.searchDepth && start; --d) {
        start = KSVOctree::CellOf(start, startIsNode)->parent;
        startIsNode = true;
    }
    if (!start) return {nullptr, false};
    if (radius >= tree.sizeTable[tree.searchDepth]) {
        const KSVOctree::m_struct_Node* cell = KSVOctree::CellOf(start, startIsNode)->parent;
        while (cell && cell != tree.root) {
            start = cell;
            startIsNode = true;
            if (tree.sizeTable[cell->depth] > radius) break;
            cell = cell->parent;
        }
    }
    return {start, startIsNode};
}

// True when the cell holds no element within the radius of p (r2 its
// square): on some axis the box that holds the cell's elements lies at or
// beyond the radius with room for the roundings of DistSq. A node's box is
// its own (HeldBox); a leaf's is its centre plus or minus half its edge,
// grown by twice the grid slack (its centre and its parent's planes each lie
// within the slack of the exact grid), which spares reading the parent.
inline bool CellApart(const KSVOctree& tree, const void* cell, bool isNode, const KSVVector3f& p, double r2)
{
    KSVVector3f lo, hi;
    double gx, gy, gz;
    if (isNode) {
        HeldBox(tree, cell, true, lo, hi);
        gx = AxisGap(p.x, lo.x, hi.x);
        gy = AxisGap(p.y, lo.y, hi.y);
        gz = AxisGap(p.z, lo.z, hi.z);
    } else {
        const KSVVector3f& c = KSVOctree::CellOf(cell, false)->center;
        const double reach = 0.5 * double(tree.leafSize) + 2.0 * tree.gridSlack;
        gx = std::fabs(double(p.x) - c.x) - reach;
        gy = std::fabs(double(p.y) - c.y) - reach;
        gz = std::fabs(double(p.z) - c.z) - reach;
    }
    return (gx > 0.0 && AtOrBeyond(gx * gx, r2)) || (gy > 0.0 && AtOrBeyond(gy * gy, r2)) ||
           (gz > 0.0 && AtOrBeyond(gz * gz, r2));
}

// True when the start cell at `depth` and its neighbours hold every element
// within the radius: the cells of that depth lie within the tree's grid
// slack of the exact grid, so that each neighbour link is the adjacent cell
// (it was found from the cell's centre one edge away), and the radius with
// room for the roundings stays within the adjacent cells. The root's
// children are one another's neighbours: from them the whole tree is read.
// Nothing is within a radius that is not a number.
inline bool RegionHoldsBall(const KSVOctree& tree, int depth, float radius)
{
    if (radius != radius) return true;
    const double edge = tree.sizeTable[depth], slack = tree.gridSlack;
    if (!(edge > 4.0 * slack)) return false;
    if (depth == 1) return true;
    const double reach = edge - 2.0 * slack;
    return reach > 0.0 && AtOrBeyond(reach * reach, double(radius) * radius);
}

// True when neighbour slot k of the start cell names a cell already read
// through the start cell or an earlier slot (links the grid slack spoils).
inline bool SlotRepeats(const void* start, const KSVOctree::m_struct_Cell* startCell, int k)
{
    const void* n = startCell->neighbors[k];
    if (n == start) return true;
    for (int j = 0; j < k; ++j)
        if (startCell->neighbors[j] == n) return true;
    return false;
}

// The cells at `depth` below node n whose elements may lie within the
// radius, depth first, except the start cell and its neighbours: what a
// region whose links or reach the grid slack spoils (RegionHoldsBall) has
// not read. False when the search stopped.
template <typename Search>
bool VisitRest(const KSVOctree& tree, const KSVOctree::m_struct_Node* n, int depth, const void* start,
               const KSVOctree::m_struct_Cell* startCell, const KSVVector3f& p, double r2, RegionWalk<Search>& walk)
{
    const bool leafChildren = tree.ChildrenAreLeaves(n->depth);
    for (int c = 0; c < 8; ++c) {
        const void* child = n->children[c];
        if (!child || KSVOctree::CellOf(child, !leafChildren)->numElem <= 0) continue;
        KSVVector3f lo, hi;
        ChildHeldBox(tree, n, c, lo, hi);
        const double gx = AxisGap(p.x, lo.x, hi.x), gy = AxisGap(p.y, lo.y, hi.y), gz = AxisGap(p.z, lo.z, hi.z);
        if (AtOrBeyond(gx * gx + gy * gy + gz * gz, r2)) continue;
        if (n->depth + 1 < depth) {
            if (!VisitRest(tree, static_cast<const KSVOctree::m_struct_Node*>(child), depth, start, startCell, p, r2,
                           walk))
                return false;
            continue;
        }
        if (child == start || std::find(startCell->neighbors, startCell->neighbors + 26, child) !=
                                  startCell->neighbors + 26)
            continue;
        if (!walk.Cell(child, !leafChildren)) return false;
    }
    return true;
}

// The start cell's chain end (see RegionWalk::ChainEnd): the lowest
// ancestor of the element's leaf that holds all of the start cell's
// elements.
inline const KSVOctree::m_struct_Node* StartChainEnd(const KSVOctree& tree, int element,
                                                     const KSVOctree::m_struct_Cell* startCell)
{
    const int all = startCell->numElem;
    const KSVOctree::m_struct_Node* chainEnd = tree.elemLeaf[element]->parent;
    while (chainEnd->numElem != all) chainEnd = chainEnd->parent;
    return chainEnd;
}

// The cells a radius search reads: the start cell (StartOf), then those of
// its 26 neighbours that may hold an element within the radius (CellApart),
// each cell's elements in list order (RegionWalk). Where the grid's slack
// leaves that region short of the radius (RegionHoldsBall), a slot that
// repeats a cell is passed over and the cells beyond the region follow
// (VisitRest).
template <typename Search>
void VisitRegion(const KSVOctree& tree, int element, float radius, Search& search, WindowCache* cache = nullptr)
{
    const RegionStart start = StartOf(tree, element, radius);
    if (!start.cell) return;
    const bool startIsNode = start.isNode;
    const int startDepth =
        startIsNode ? static_cast<const KSVOctree::m_struct_Node*>(start.cell)->depth : tree.maxDepth;

    const KSVVector3f p = tree.elemPos[element];
    const double r2 = double(radius) * radius;
    const KSVOctree::m_struct_Cell* startCell = KSVOctree::CellOf(start.cell, startIsNode);
    // The neighbours live far apart in memory: request them all before the
    // first is read.
    for (int k = 0; k < 26; ++k) {
        const void* n = startCell->neighbors[k];
        if (n) __builtin_prefetch(&KSVOctree::CellOf(n, startIsNode)->elemList);
    }
    const bool whole = RegionHoldsBall(tree, startDepth, radius);
    const KSVOctree::m_struct_Node* chainEnd = startIsNode ? StartChainEnd(tree, element, startCell) : nullptr;
    RegionWalk<Search> walk(tree, element, search, cache);
    if (!walk.Cell(start.cell, startIsNode, chainEnd)) return;
    for (int k = 0; k < 26; ++k) {
        const void* cellPtr = startCell->neighbors[k];
        if (!cellPtr || (!whole && SlotRepeats(start.cell, startCell, k)) ||
            CellApart(tree, cellPtr, startIsNode, p, r2))
            continue;
        if (!walk.Cell(cellPtr, startIsNode)) return;
    }
    if (!whole) VisitRest(tree, tree.root, startDepth, start.cell, startCell, p, r2, walk);
}

}  // namespace ksvoctree
