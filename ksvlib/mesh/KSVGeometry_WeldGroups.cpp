// The tile weld by groups. Almost every corner's only partners are the copies
// of the same surface vertex in the cells around it, at (nearly) the same
// place; the cell loop finds them by scanning every cell's whole
// neighbourhood. Here corners are linked when they lie within a linking
// distance of each other (copies at exactly one place through a hash of their
// bits, the first of each place through a hash of coarse boxes; a
// marching-cubes surfacing's corners by the cube edges they lie on, see
// KSVGeometry_WeldEdges.cpp), and each group of linked corners is replayed on
// its own.
//
// Why the replay is the cell loop's weld: a representative's position is
// always one its group's replay produces (an own corner's start, or an average
// written by one of the group's welds). When every average stays within E on
// each axis of its representative's start (checked as the replay writes it),
// and corners of different groups start at least D = r + 2E apart on some
// axis, positions of different groups stay at least r apart there, and r (the
// weld distance with the float test's rounding) is beyond any take. So the
// cell loop never takes a corner across groups, and within a group it meets
// the same centres and candidates, in the same order, as the replay. A
// triangle whose corners lie in two groups can never collapse (their
// representatives differ), so the skip of collapsed triangles is decided
// within a group too.
//
// This file: the entry and its steps, and the replay; the subgroups by
// position are in KSVGeometry_WeldGroups_Boxes.cpp.
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups_Internal.h"

namespace ksvweld {
namespace {

using groups::Box;
using groups::BoxParents;
using groups::Coarse;

// Positions past this (or NaN) leave the weld to the cell loop: squares and
// sums stay finite well below it.
constexpr float kLargest = 0x1p60f;
// Groups larger than this are left to the cell loop (a replay is quadratic).
constexpr int kMostInGroup = 512;

// The distances the grouping works with, from the weld's threshold and the
// largest coordinate.
struct Reach
{
    double spread;  // E: a group's most spread on an axis
    double link;    // D: corners of different groups start at least this far apart
    float linkF;    // the link in float with the float test's rounding
    Coarse coarse;
};

// False for a NaN or huge position (a NaN fails the test too) or a weld
// distance past kLargest.
bool MeasureReach(const KSVVector3f* P, int n, float threshold, Reach& out)
{
    const double reach = std::sqrt(double(threshold));
    if (!(reach <= double(kLargest))) return false;
    float big = 0.0f;
    bool sane = true;
    for (int k = 0; k < n; ++k) {
        const float x = std::fabs(P[k].x), y = std::fabs(P[k].y), z = std::fabs(P[k].z);
        sane &= x <= kLargest && y <= kLargest && z <= kLargest;
        big = std::max(big, std::max(x, std::max(y, z)));
    }
    if (!sane) return false;

    // r: beyond it on one axis, the float test d.LengthSquared() < threshold
    // fails (the subtraction, squares and sum round by far less than 2^-10;
    // the absolute term keeps squares out of underflow).
    const double r = reach * (1.0 + 0x1p-10) + 0x1p-70;
    const double spread = 2.0 * r;
    const double link = (r + 2.0 * spread) * (1.0 + 0x1p-20);
    // Keys fit 21 bits an axis.
    const double side = std::max(32.0 * link, double(big) * 0x1p-19);
    // The float test's rounding: at most 2^-24 of a value within big + link.
    float linkF = static_cast<float>(link + (double(big) + link) * 0x1p-22);
    if (double(linkF) < link + (double(big) + link) * 0x1p-22) linkF = std::nextafter(linkF, HUGE_VALF);
    out.spread = spread;
    out.link = link;
    out.linkF = linkF;
    out.coarse.inv = 1.0 / side;
    out.coarse.band = link * out.coarse.inv * (1.0 + 0x1p-20) + 0x1p-30;
    return true;
}

// Each triangle's cell, packed ten bits an axis.
void TriangleCells(const signed char* counts, int rx, int ry, int rz, const int* starts, uint32_t* triCell)
{
    const int64_t slice = int64_t(rx) * ry;
    for (int z = 0; z < rz; ++z)
        for (int y = 0; y < ry; ++y) {
            const int64_t row = int64_t(y) * rx + z * slice;
            for (int x = 0; x < rx; ++x) {
                if (x + 8 <= rx) {
                    uint64_t eight;
                    std::memcpy(&eight, counts + row + x, sizeof eight);
                    if (eight == 0) {
                        x += 7;
                        continue;
                    }
                }
                const int c = counts[row + x];
                if (c <= 0) continue;
                const uint32_t packed = uint32_t(x) | uint32_t(y) << 10 | uint32_t(z) << 20;
                const int t0 = starts[row + x] / 3;
                for (int t = t0; t < t0 + c; ++t) triCell[t] = packed;
            }
        }
}

// Groups numbered in the order of their first corners (the roots of the
// subgroups, through `up` on the edge road, else through the boxes), their
// corners listed in corner order (which is cell order): sub[k] becomes
// corner k's group, members the groups' corners, groupStart[g] group g's
// first. The groups' count; -1 when a group is too large, which leaves the
// list to the cell loop before anything moves.
int NumberGroups(bool byEdges, int* up, Box* B, int n, int numSub, int* sub, int* dense, int* members,
                 int* groupStart)
{
    auto rootOf = [&](int s) { return byEdges ? FindUp(up, s) : FindUp(BoxParents(B), s); };
    for (int s = 0; s < numSub; ++s) dense[s] = -1;
    int numGroups = 0;
    for (int k = 0; k < n; ++k) {
        if (sub[k] < 0) {
            // The earlier corner at its place is numbered already.
            sub[k] = sub[-1 - sub[k]];
        } else {
            const int root = rootOf(sub[k]);
            if (dense[root] < 0) {
                dense[root] = numGroups;
                groupStart[numGroups++] = 0;
            }
            sub[k] = dense[root];
        }
        ++groupStart[sub[k]];
    }
    int running = 0;
    for (int g = 0; g < numGroups; ++g) {
        const int c = groupStart[g];
        groupStart[g] = running;
        running += c;
    }
    groupStart[numGroups] = running;
    for (int k = 0; k < n; ++k) members[groupStart[sub[k]]++] = k;
    for (int g = numGroups; g > 0; --g) groupStart[g] = groupStart[g - 1];
    groupStart[0] = 0;
    for (int g = 0; g < numGroups; ++g)
        if (groupStart[g + 1] - groupStart[g] > kMostInGroup) return -1;
    return numGroups;
}

// A representative's start and normal, kept before its first change when
// welding in the caller's lists.
struct Kept
{
    int r;
    KSVVector3f p, nr;
};
static_assert(sizeof(Kept) <= sizeof(Box), "a kept start fits a box's room");

// Each group replayed alone as the cell loop meets it. Welded in the
// caller's lists, each representative's start and normal are kept before its
// first change, to check its averages against and to put back on failure.
class GroupReplay
{
public:
    GroupReplay(const KSVVector3f* start, KSVVector3f* P, KSVVector3f* Nr, int* R, const uint32_t* triCell,
                float threshold, double spread, Kept* kept, int64_t keptRoom)
        : m_start(start), m_pos(P), m_nrm(Nr), m_rep(R), m_triCell(triCell), m_threshold(threshold), m_spread(spread),
          m_inPlace(start == P), m_kept(kept), m_keptRoom(keptRoom)
    {
    }

    // False when an average drifted too far (what changed is put back).
    bool Run(int n, int numGroups, const int* members, const int* groupStart, int* cand);

private:
    enum class FirstTakes
    {
        kAll,     // the group is welded
        kNotAll,  // the cell replay decides
        kDrift,   // an average drifted too far
    };
    FirstTakes TakeAllIntoFirst(const int* mem, int size, int groupKept, uint32_t* cellOf);
    bool ReplayCells(const int* mem, int size, int groupKept, const uint32_t* cellOf, int* cand);
    bool Settle(int groupKept, int r, const KSVVector3f& centre, const KSVVector3f& sumPos, const KSVVector3f& sumNrm,
                int merged);
    bool Undo();

    const KSVVector3f* m_start;
    KSVVector3f* m_pos;
    KSVVector3f* m_nrm;
    int* m_rep;
    const uint32_t* m_triCell;
    float m_threshold;
    double m_spread;
    bool m_inPlace;
    Kept* m_kept;
    int64_t m_keptRoom;
    int m_numKept = 0;
};

// Puts back every kept start and normal, latest first; false.
bool GroupReplay::Undo()
{
    for (int i = m_numKept - 1; i >= 0; --i) {
        m_pos[m_kept[i].r] = m_kept[i].p;
        m_nrm[m_kept[i].r] = m_kept[i].nr;
    }
    return false;
}

// Representative r (a corner of the group from groupKept on) becomes the
// average of `merged` sums; false when its start cannot be kept or the
// average drifts too far from it.
bool GroupReplay::Settle(int groupKept, int r, const KSVVector3f& centre, const KSVVector3f& sumPos,
                         const KSVVector3f& sumNrm, int merged)
{
    KSVVector3f s0 = m_start[r];
    if (m_inPlace) {
        int q = groupKept;
        while (q < m_numKept && m_kept[q].r != r) ++q;
        if (q == m_numKept) {
            if (m_numKept == m_keptRoom) return false;
            new (m_kept + m_numKept++) Kept{r, centre, m_nrm[r]};
        }
        s0 = m_kept[q].p;
    }
    const float m = static_cast<float>(merged);
    m_pos[r] = KSVVector3f{sumPos.x / m, sumPos.y / m, sumPos.z / m};
    m_nrm[r] = KSVVector3f{sumNrm.x / m, sumNrm.y / m, sumNrm.z / m};
    return std::fabs(double(m_pos[r].x) - double(s0.x)) <= m_spread &&
           std::fabs(double(m_pos[r].y) - double(s0.y)) <= m_spread &&
           std::fabs(double(m_pos[r].z) - double(s0.z)) <= m_spread;
}

bool GroupReplay::Run(int n, int numGroups, const int* members, const int* groupStart, int* cand)
{
    uint32_t cellOf[kMostInGroup];
    // The corners of the next few groups are fetched ahead: a group's corners
    // lie in cells rows and slices apart, so its loads rarely hit the cache.
    constexpr int kFetchAhead = 32;
    int fetched = 0;
    for (int g = 0; g < numGroups; ++g) {
        const int* mem = members + groupStart[g];
        const int size = groupStart[g + 1] - groupStart[g];
        for (const int ahead = std::min(n, groupStart[g + 1] + kFetchAhead); fetched < ahead; ++fetched) {
            const int k = members[fetched];
            __builtin_prefetch(m_pos + k);
            __builtin_prefetch(m_nrm + k);
            __builtin_prefetch(m_triCell + k / 3);
        }
        // A lone corner only meets itself.
        if (size < 2) continue;
        // A representative is a corner of its group: its start is kept there.
        const int groupKept = m_numKept;
        const FirstTakes first = TakeAllIntoFirst(mem, size, groupKept, cellOf);
        if (first == FirstTakes::kDrift) return Undo();
        if (first == FirstTakes::kAll) continue;
        if (!ReplayCells(mem, size, groupKept, cellOf, cand)) return Undo();
    }
    return true;
}

// Nearly every group is the copies of one surface vertex: its first corner
// takes all the others, which lie in its cell's neighbourhood within the weld
// distance. That is the whole replay: the first cell's candidates are the
// group in corner order (every corner its own representative, no triangle
// welded yet), and afterwards every centre is that one representative. The
// sums run in the same order; they count only when every corner passes
// (nothing is written before). Fills cellOf with the corners' cells.
GroupReplay::FirstTakes GroupReplay::TakeAllIntoFirst(const int* mem, int size, int groupKept, uint32_t* cellOf)
{
    const KSVVector3f* const P = m_pos;
    const KSVVector3f* const Nr = m_nrm;
    int* const R = m_rep;
    const uint32_t* const triCell = m_triCell;
    const float threshold = m_threshold;
    const int r = mem[0];
    const KSVVector3f centre = P[r];
    const uint32_t cell = triCell[r / 3];
    cellOf[0] = cell;
    const int cx = int(cell & 1023u), cy = int(cell >> 10 & 1023u), cz = int(cell >> 20);
    KSVVector3f sumPos = centre, sumNrm = Nr[r];
    bool all = true;
    for (int a = 1; a < size; ++a) {
        const int w = mem[a];
        const uint32_t o = triCell[w / 3];
        cellOf[a] = o;
        const KSVVector3f q = P[w];
        const KSVVector3f d{q.x - centre.x, q.y - centre.y, q.z - centre.z};
        all &= (std::abs(int(o & 1023u) - cx) <= 1) & (std::abs(int(o >> 10 & 1023u) - cy) <= 1) &
               (std::abs(int(o >> 20) - cz) <= 1) & !(d.LengthSquared() >= threshold);
        sumPos += q;
        sumNrm += Nr[w];
    }
    if (!all) return FirstTakes::kNotAll;
    for (int a = 1; a < size; ++a) R[mem[a]] = r;
    return Settle(groupKept, r, centre, sumPos, sumNrm, size) ? FirstTakes::kAll : FirstTakes::kDrift;
}

// The group's replay cell by cell, as the cell loop meets it; false when an
// average drifted too far.
bool GroupReplay::ReplayCells(const int* mem, int size, int groupKept, const uint32_t* cellOf, int* cand)
{
    const KSVVector3f* const P = m_pos;
    const KSVVector3f* const Nr = m_nrm;
    int* const R = m_rep;
    const float threshold = m_threshold;
    bool welded = false;
    for (int i = 0; i < size;) {
        const uint32_t cell = cellOf[i];
        int j = i;
        while (j < size && cellOf[j] == cell) ++j;
        // The candidates: the cell's own corners, then those of its
        // neighbours in cell order but for triangles welded into a point.
        int numCand = 0;
        for (int a = i; a < j; ++a) cand[numCand++] = mem[a];
        const int cx = int(cell & 1023u), cy = int(cell >> 10 & 1023u), cz = int(cell >> 20);
        for (int a = 0; a < size; ++a) {
            if (a == i) {
                a = j - 1;
                continue;
            }
            const uint32_t o = cellOf[a];
            if (std::abs(int(o & 1023u) - cx) > 1 || std::abs(int(o >> 10 & 1023u) - cy) > 1 ||
                std::abs(int(o >> 20) - cz) > 1)
                continue;
            // Until the group's first weld every corner is its own representative.
            const int t = mem[a] - mem[a] % 3;
            if (welded && R[t] == R[t + 1] && R[t + 1] == R[t + 2]) continue;
            cand[numCand++] = mem[a];
        }
        for (int a = i; a < j; ++a) {
            const int r = R[mem[a]];
            const KSVVector3f centre = P[r];
            KSVVector3f sumPos = centre, sumNrm = Nr[r];
            int merged = 1;
            for (int c = 0; c < numCand; ++c) {
                const int w = cand[c];
                const int o = R[w];
                if (o == r) continue;
                const KSVVector3f d{P[o].x - centre.x, P[o].y - centre.y, P[o].z - centre.z};
                if (d.LengthSquared() >= threshold) continue;
                sumPos += P[o];
                sumNrm += Nr[o];
                ++merged;
                R[w] = r;
            }
            if (merged > 1) {
                welded = true;
                if (!Settle(groupKept, r, centre, sumPos, sumNrm, merged)) return false;
            }
        }
        i = j;
        // Once one representative stands for the whole group, every later
        // centre is it and every candidate already its own: nothing moves.
        if (i < size) {
            const int r = R[mem[0]];
            bool one = true;
            for (int a = 1; a < size; ++a) one &= R[mem[a]] == r;
            if (one) break;
        }
    }
    return true;
}

}  // namespace

bool& GroupsEnabled()
{
    static bool enabled = true;
    return enabled;
}

bool WeldByGroups(KSVMemory& memory, const signed char* counts, const KSVVector3i& resolution, const int* starts,
                  int n, const KSVVector3f* start, KSVVector3f* P, KSVVector3f* Nr, int* R, float threshold,
                  const CubeLattice* lattice)
{
    const int rx = resolution.x, ry = resolution.y, rz = resolution.z;
    // Cells packed ten bits an axis.
    if (rx > 1024 || ry > 1024 || rz > 1024 || n < 3) return false;
    Reach reach;
    if (!MeasureReach(P, n, threshold, reach)) return false;

    const int numTri = n / 3;
    ksvdyn::TempArray<uint32_t> triCell(memory, numTri, false);
    ksvdyn::TempArray<int> sub(memory, n, false);      // corner -> subgroup, later -> group
    ksvdyn::TempArray<int> dense(memory, n, false);    // the box road's corners, subgroup -> group, the groups' corners
    ksvdyn::TempArray<int> nearList(memory, n, false);  // near corners or the edge road's parents, later candidates
    ksvdyn::TempArray<int> groupStart(memory, int64_t(n) + 1, false);
    if (!triCell || !sub || !dense || !nearList || !groupStart) return false;
    TriangleCells(counts, rx, ry, rz, starts, triCell.get());

    // A surfacing's corners by the cube edges they lie on where it can be
    // shown; else by their positions.
    int numSub = 0;
    int* up = nearList.get();
    const bool byEdges = lattice && EdgeSubgroups(memory, *lattice, triCell.get(), resolution, n, P, reach.link,
                                                  sub.get(), up, numSub);
    // The representatives' starts are kept (see GroupReplay) in the boxes'
    // room once the box road is done with them, a start per subgroup on the
    // edge road (a subgroup's corners have one first representative in
    // practice; more leave the list to the cell loop).
    const int64_t keptRoom = byEdges ? numSub : n;
    ksvdyn::TempArray<Box> boxes(memory, byEdges ? (keptRoom * int64_t(sizeof(Kept))) / int64_t(sizeof(Box)) + 1 : n,
                                 false);
    if (!boxes) return false;
    Box* B = boxes.get();
    if (!byEdges && !groups::BoxSubgroups(memory, reach.coarse, reach.linkF, n, P, sub.get(), dense.get(), B,
                                          nearList.get(), numSub))
        return false;

    // The groups' corners go where the box road kept its own.
    int* members = dense.get();
    const int numGroups = NumberGroups(byEdges, up, B, n, numSub, sub.get(), dense.get(), members, groupStart.get());
    if (numGroups < 0) return false;

    GroupReplay replay(start, P, Nr, R, triCell.get(), threshold, reach.spread, reinterpret_cast<Kept*>(B), keptRoom);
    // The candidates go where the near corners were.
    return replay.Run(n, numGroups, members, groupStart.get(), nearList.get());
}

}  // namespace ksvweld
