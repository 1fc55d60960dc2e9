// Closest-vertex ties settled as a vertex octree settles them, by small
// octrees over the vertices around them.
#include "ksvlib/mesh/KSVGeometry_TransferTies.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// The vertex at each side of the bounding box of positions lo .. hi - 1 as
// the octree takes them (a coordinate that is not a number is passed over;
// the first of several at a side), -1 where none, with its coordinate there.
struct Span
{
    int side[6] = {-1, -1, -1, -1, -1, -1};
    float at[6] = {0, 0, 0, 0, 0, 0};
    bool unnumbered = false;  // some coordinate was not a number

    // Works on a copy: the members share cache lines with the spans other
    // threads take, and a float store could alias the positions, so updates
    // to them would go to memory at every step.
    void Take(const KSVVector3f* pos, int lo, int hi)
    {
        Span s = *this;
        for (int i = lo; i < hi; ++i)
            for (int a = 0; a < 3; ++a) {
                const float x = pos[i].At(a);
                if (x != x) {
                    s.unnumbered = true;
                    continue;
                }
                if (s.side[2 * a] < 0 || x < s.at[2 * a]) s.side[2 * a] = i, s.at[2 * a] = x;
                if (s.side[2 * a + 1] < 0 || x > s.at[2 * a + 1]) s.side[2 * a + 1] = i, s.at[2 * a + 1] = x;
            }
        *this = s;
    }
    // Folds in the span of later positions: a side moves only to a strictly
    // farther one, so the first of several stays, as over all in order.
    void Then(const Span& later)
    {
        unnumbered = unnumbered || later.unnumbered;
        for (int k = 0; k < 6; ++k) {
            const int j = later.side[k];
            if (j < 0) continue;
            const float x = later.at[k];
            if (side[k] < 0 || (k % 2 ? x > at[k] : x < at[k])) side[k] = j, at[k] = x;
        }
    }
};

// The vertices SpanningVertices finds, through a copy (or grid) holding them
// all whose elements span lo..hi: at each side the first of those on its
// plane. False when the copy's search ran out of room.
template <typename Search>
bool SpanningVerticesIn(const Search& copy, const KSVVector3f& lo, const KSVVector3f& hi, int side[6])
{
    for (int k = 0; k < 6; ++k) {
        KSVVector3f a = lo, b = hi;
        const float plane = (k % 2 ? hi : lo).At(k / 2);
        a.At(k / 2) = b.At(k / 2) = plane;
        side[k] = -1;
        if (!copy.ForEachInBox(a, b, [&](int e) {
                if (side[k] < 0 || e < side[k]) side[k] = e;
            }))
            return false;
    }
    return side[0] >= 0;
}

// The vertices the local octrees of the tie settling may hold on any mesh
// (on a small one the attempts cost little either way), and the most
// queries whose boxes a look at every vertex finds.
constexpr size_t kSettledLocally = 16384;
constexpr size_t kLookedOverAll = 64;

}  // namespace

namespace ksvtransfer {

bool SpanningVertices(const KSVVector3f* pos, int count, int side[6], ksv_enum_threading threading)
{
    const int team = ksvthread::TeamFor(threading, count) > 1 ? omp_get_max_threads() : 1;
    constexpr int kMaxRanges = 256;
    const int ranges = std::min(kMaxRanges, 4 * team);
    Span part[kMaxRanges];
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int r = 0; r < ranges; ++r) {
        int64_t lo, hi;
        ksvthread::ThreadShare(count, ranges, r, lo, hi);
        part[r].Take(pos, static_cast<int>(lo), static_cast<int>(hi));
    }
    for (int r = 1; r < ranges; ++r) part[0].Then(part[r]);
    for (int k = 0; k < 6; ++k) side[k] = part[0].side[k];
    return part[0].unnumbered;
}

int BuildVertexOctree(KSVOctree& t, const KSVVector3f* pos, int count, int depth, ksv_enum_threading threading)
{
    t.Clear();
    const int code = t.Build(pos, count, static_cast<int>(sizeof(KSVVector3f)), nullptr, 0.0f, depth, 0, 0, 0, 0, 0,
                             0.0f, threading, KSVGeometry::_DynHelper_GetElementPosForOctree, nullptr, nullptr, 0,
                             nullptr, nullptr, 1, 0);
    return code ? code : t.root ? 0 : 7;
}

// A tie is settled by the octree's order: the first-guess leaf of the
// descent, then the depth-first order of the leaves. An octree over the
// vertices in a box around the query (and those spanning the bounding box,
// so that its cells are the full octree's) gives the full octree's answer
// when its descent cannot be changed by vertices outside the box and the box
// holds every vertex at the tie's distance. One octree serves all the
// queries (each box's vertices are in it); the boxes of the queries it could
// not settle grow, and a new one is made for those.
bool SettleClosest(const TieSource& s, const KSVVector3f* q, int count, int* vertex, float* d2)
{
    for (int k = 0; k < count; ++k) vertex[k] = -1;
    // Without the ties' distances the copy finds them and the vertices in
    // the boxes; with them, the grid (if any) finds those, else a look at
    // every vertex does.
    const float* tieD2 = s.tieD2;
    const KSVOctreeNearest* copy = tieD2 ? nullptr : s.copy;
    const KSVNearestGrid* grid = tieD2 && s.grid && s.grid->IsBuilt() ? s.grid : nullptr;
    const KSVVector3f* const vertPos = s.pos;
    const int numVert = s.count;
    if ((!tieD2 && (!copy || !copy->IsBuilt())) || !vertPos || numVert <= 0 || count <= 0) return true;
    // Vertices without numbers take cells of their own in the octree: a box
    // cannot tell those. The copy (or grid) holds every other vertex.
    int side[6];
    auto spanning = [&](const auto& search) {
        KSVVector3f spanLo, spanHi;
        if (search.NumLeftOut() > 0 || !search.ElementBox(spanLo, spanHi)) return false;
        return SpanningVerticesIn(search, spanLo, spanHi, side) ||
               (!SpanningVertices(vertPos, numVert, side, ksv_threadingSingle) && side[0] >= 0);
    };
    const bool spanned = copy   ? spanning(*copy)
                         : grid ? spanning(*grid)
                                : !SpanningVertices(vertPos, numVert, side, ksv_threadingSingle) && side[0] >= 0;
    if (!spanned) return true;
    float extent = 0.0f;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, vertPos[side[2 * a + 1]].At(a) - vertPos[side[2 * a]].At(a));
    try {
        std::vector<float> best(static_cast<size_t>(count)), reach(static_cast<size_t>(count));
        std::vector<int> open;
        for (int k = 0; k < count; ++k) {
            float b = tieD2 ? tieD2[k] : -1.0f;
            const int found = copy ? copy->FindClosestElement(q[k], b) : KSVOctreeNearest::kUnsettled;
            if (found != KSVOctreeNearest::kUnsettled) {
                vertex[k] = found;
                d2[k] = b;
                continue;
            }
            if (!(b >= 0.0f) || !std::isfinite(b)) continue;
            best[size_t(k)] = b;
            // At least a leaf's edge.
            reach[size_t(k)] = std::max(2.0f * std::sqrt(b), std::ldexp(extent, 1 - s.depth));
            open.push_back(k);
        }
        // The local octrees hold at most half the vertices in all (or a few
        // thousand): past that the full octree costs less, and the queries
        // still open are left to it (a query on a plane of the octree's
        // cells, as at a twin vertex's own place, may need a box near the
        // whole mesh's). So is a look at every vertex for many queries.
        const size_t budget = std::max<size_t>(kSettledLocally, static_cast<size_t>(numVert) / 2);
        size_t held = 0;
        std::vector<int> index;
        std::vector<KSVVector3f> pos, boxLo, boxHi;
        for (int attempt = 0; attempt < 8 && !open.empty(); ++attempt) {
            auto box = [&](int k, KSVVector3f& lo, KSVVector3f& hi) {
                const float r = reach[size_t(k)];
                lo = {q[k].x - r, q[k].y - r, q[k].z - r};
                hi = {q[k].x + r, q[k].y + r, q[k].z + r};
            };
            // The boxes once per round, and the box around them all, which
            // turns most vertices away with one test.
            boxLo.resize(open.size());
            boxHi.resize(open.size());
            KSVVector3f allLo{0.0f, 0.0f, 0.0f}, allHi{0.0f, 0.0f, 0.0f};
            for (size_t o = 0; o < open.size(); ++o) {
                box(open[o], boxLo[o], boxHi[o]);
                allLo = o ? KSVVector3f{std::min(allLo.x, boxLo[o].x), std::min(allLo.y, boxLo[o].y),
                                        std::min(allLo.z, boxLo[o].z)}
                          : boxLo[o];
                allHi = o ? KSVVector3f{std::max(allHi.x, boxHi[o].x), std::max(allHi.y, boxHi[o].y),
                                        std::max(allHi.z, boxHi[o].z)}
                          : boxHi[o];
            }
            auto inside = [](const KSVVector3f& p, const KSVVector3f& lo, const KSVVector3f& hi) {
                return p.x >= lo.x && p.y >= lo.y && p.z >= lo.z && p.x <= hi.x && p.y <= hi.y && p.z <= hi.z;
            };
            // The vertices in the boxes, found through the copy or grid (it
            // holds every vertex: none lacks a number) or, without either,
            // over all, in index order as the octree takes them.
            index.assign(side, side + 6);
            // Every box's vertices, or none of the octree: one without them
            // cannot settle that box's query. Overlapping boxes list a
            // vertex many times, so the list sheds its repeats when it grows
            // past the budget, and the round ends only when it still passes.
            bool found = true, over = false;
            auto take = [&](int e) { index.push_back(e); };
            for (size_t o = 0; o < open.size() && found && !over; ++o) {
                found = copy ? copy->ForEachInBox(boxLo[o], boxHi[o], take)
                             : grid && grid->ForEachInBox(boxLo[o], boxHi[o], take);
                if (found && held + index.size() > 2 * budget) {
                    std::sort(index.begin(), index.end());
                    index.erase(std::unique(index.begin(), index.end()), index.end());
                    over = held + index.size() > budget;
                }
            }
            if (over || (!found && open.size() > kLookedOverAll)) break;
            if (found) {
                std::sort(index.begin(), index.end());
                index.erase(std::unique(index.begin(), index.end()), index.end());
            } else {
                index.clear();
                for (int i = 0; i < numVert; ++i) {
                    const KSVVector3f& p = vertPos[i];
                    bool in = std::find(side, side + 6, i) != side + 6;
                    if (!in && !inside(p, allLo, allHi)) continue;
                    for (size_t o = 0; o < open.size() && !in; ++o) in = inside(p, boxLo[o], boxHi[o]);
                    if (in) index.push_back(i);
                }
            }
            held += index.size();
            if (held > budget) break;
            pos.clear();
            for (const int i : index) pos.push_back(vertPos[i]);
            // Made on this thread: an octree answers as the team's does, and
            // these are small.
            KSVOctree local;
            local.Clear();
            if (const int code =
                    BuildVertexOctree(local, pos.data(), static_cast<int>(pos.size()), s.depth, ksv_threadingSingle))
                return !OutOfMemory(code);
            std::vector<int> still;
            for (const int k : open) {
                KSVVector3f lo, hi;
                box(k, lo, hi);
                if (!local.DescentKeptWithin(q[k], lo, hi)) {
                    reach[size_t(k)] *= 2.0f;
                    if (std::isfinite(reach[size_t(k)])) still.push_back(k);
                    continue;
                }
                float dk = -1.0f;
                const int e = local.FindClosestElement(q[k], dk);
                if (e < 0 || !(dk == best[size_t(k)])) continue;  // never so: left to the full octree
                vertex[k] = index[static_cast<size_t>(e)];
                d2[k] = dk;
            }
            open.swap(still);
        }
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace ksvtransfer
