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
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/foundation/KSVPlatform.h"

namespace ksvweld {
namespace {

// Positions past this (or NaN) leave the weld to the cell loop: squares and
// sums stay finite well below it.
constexpr float kLargest = 0x1p60f;
// Groups larger than this are left to the cell loop (a replay is quadratic).
constexpr int kMostInGroup = 512;

// A subgroup: the box of its corners, the next subgroup of its coarse box, its union-find parent.
struct Box
{
    float lo[3], hi[3];
    int next, parent;
};

// Coarse boxes of side S: corners closer than D (<= S / 32) lie in the same
// or a neighbouring box, and in a neighbouring one only across a face they
// lie within D of.
struct Coarse
{
    double inv, band;

    // The box's key; `near` gets two bits an axis: within the band of the low
    // face, of the high one.
    uint64_t Key(const KSVVector3f& p, unsigned* near) const
    {
        const double v[3] = {double(p.x) * inv, double(p.y) * inv, double(p.z) * inv};
        uint64_t key = 0;
        unsigned bits = 0;
        for (int a = 0; a < 3; ++a) {
            const double q = std::floor(v[a]);
            const double f = v[a] - q;
            bits |= (f < band ? 1u : 0u) << (2 * a);
            bits |= (f > 1.0 - band ? 2u : 0u) << (2 * a);
            key = (key << 21) | static_cast<uint64_t>(static_cast<int64_t>(q) + (int64_t(1) << 20));
        }
        *near = bits;
        return key;
    }
};

// Every corner's key, the top bit set for a corner near a face.
inline void Keys(const Coarse& coarse, const KSVVector3f* P, int n, uint64_t* keys)
{
    for (int k = 0; k < n; ++k) {
        unsigned nearBits;
        keys[k] = coarse.Key(P[k], &nearBits) | uint64_t(nearBits != 0) << 63;
    }
}

#if KSV_X86_TARGETS
// The same with the processor's own rounding down (no branches around it).
__attribute__((target("avx2"))) void KeysAvx2(const Coarse& coarse, const KSVVector3f* P, int n, uint64_t* keys)
{
    Keys(coarse, P, n, keys);
}
#endif

// The slots of an open-addressing table: 2^bits of them, every byte set
// (the tables' mark of an empty slot), three quarters of them to be filled.
// Freed with the table at the latest.
template <typename Slot>
struct Slots
{
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    ~Slots() { Free(); }

    bool Init(KSVMemory& memory, int bits)
    {
        Free();
        rec = &memory;
        room = int64_t(3) << (bits - 2);
        shift = 64 - bits;
        mask = (uint64_t(1) << bits) - 1;
        at = ksvmem::Alloc<Slot>(memory, int64_t(mask) + 1);
        if (!at) return false;
        std::memset(static_cast<void*>(at), 0xff, sizeof(Slot) * (mask + 1));
        return true;
    }
    void Free()
    {
        if (rec) ksvmem::Free(*rec, at);
    }

    KSVMemory* rec = nullptr;
    Slot* at = nullptr;
    int64_t room = 0;
    int shift = 60;
    uint64_t mask = 0;
};

// An open-addressing table of coarse boxes: key and the first of its subgroups.
class BoxTable
{
public:
    // Room for `most` boxes, a quarter of the slots staying empty.
    bool Init(KSVMemory& memory, int most)
    {
        int bits = 4;
        while ((int64_t(3) << (bits - 2)) <= int64_t(most)) ++bits;
        // No key is all ones: each axis holds at most 2^21 - 1.
        return s_.Init(memory, bits);
    }
    void Free() { s_.Free(); }
    // The head slot of the key's box, made (with head -1) when absent.
    int64_t& Head(uint64_t key)
    {
        uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> s_.shift;
        while (s_.at[i].key != key) {
            if (s_.at[i].key == ~uint64_t(0)) {
                s_.at[i].key = key;
                s_.at[i].head = -1;
                --s_.room;
                break;
            }
            i = (i + 1) & s_.mask;
        }
        return s_.at[i].head;
    }
    void Prefetch(uint64_t key) const { __builtin_prefetch(s_.at + ((key * 0x9E3779B97F4A7C15ull) >> s_.shift)); }
    // Whether three quarters of the slots are taken (an empty one must stay).
    bool Full() const { return s_.room <= 0; }
    // The head of the key's box, -1 when absent.
    int64_t Find(uint64_t key) const
    {
        uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> s_.shift;
        while (s_.at[i].key != key) {
            if (s_.at[i].key == ~uint64_t(0)) return -1;
            i = (i + 1) & s_.mask;
        }
        return s_.at[i].head;
    }

private:
    struct Slot
    {
        uint64_t key;
        int64_t head;
    };
    Slots<Slot> s_;
};

// An open-addressing table of exact positions (their bits) and the first
// corner found there. It only saves work: once it is full, new positions stay
// out and their corners take the box road.
class ExactTable
{
public:
    bool Init(KSVMemory& memory, int n)
    {
        // Most positions are shared by several corners: room for half the corners.
        int bits = 4;
        while ((int64_t(1) << bits) < int64_t(n) / 2) ++bits;
        return s_.Init(memory, bits);
    }
    void Free() { s_.Free(); }
    void Prefetch(const KSVVector3f& p) const
    {
        uint32_t b[3];
        std::memcpy(b, &p, sizeof b);
        __builtin_prefetch(s_.at + Home(b));
    }
    // The first corner at p's place; when there is none, -1 (and corner k
    // is kept as the first while there is room).
    int FirstAt(const KSVVector3f& p, int k)
    {
        uint32_t b[3];
        std::memcpy(b, &p, sizeof b);
        for (uint64_t i = Home(b);; i = (i + 1) & s_.mask) {
            Slot& s = s_.at[i];
            if (s.first < 0) {
                if (s_.room > 0) {
                    std::memcpy(s.b, b, sizeof b);
                    s.first = k;
                    --s_.room;
                }
                return -1;
            }
            if (s.b[0] == b[0] && s.b[1] == b[1] && s.b[2] == b[2]) return s.first;
        }
    }

private:
    struct Slot
    {
        uint32_t b[3];
        int first;
    };
    uint64_t Home(const uint32_t b[3]) const
    {
        const uint64_t h = (uint64_t(b[0]) | uint64_t(b[1]) << 32) * 0x9E3779B97F4A7C15ull ^ uint64_t(b[2]);
        return (h * 0xC2B2AE3D27D4EB4Full) >> s_.shift;
    }
    Slots<Slot> s_;
};

// The parent slots of the box road's subgroups, for FindUp and JoinUp.
struct BoxParents
{
    Box* b;
    int& operator()(int s) const { return b[s].parent; }
};

// p within d of the box on every axis, in float: d carries the rounding of
// the subtraction, so a corner within the linking distance of the box always
// passes (a generous test: linking more than needed only makes groups larger).
bool WithinReach(const Box& b, const KSVVector3f& p, float d)
{
    return p.x >= b.lo[0] - d && p.x <= b.hi[0] + d && p.y >= b.lo[1] - d && p.y <= b.hi[1] + d &&
           p.z >= b.lo[2] - d && p.z <= b.hi[2] + d;
}

void Grow(Box& b, const KSVVector3f& p)
{
    b.lo[0] = std::min(b.lo[0], p.x);
    b.lo[1] = std::min(b.lo[1], p.y);
    b.lo[2] = std::min(b.lo[2], p.z);
    b.hi[0] = std::max(b.hi[0], p.x);
    b.hi[1] = std::max(b.hi[1], p.y);
    b.hi[2] = std::max(b.hi[2], p.z);
}

// Corners into subgroups by their positions: sub[k] a subgroup (B its box
// and union-find parent), or -1 - an earlier corner at exactly its place.
// fresh and nearList: room for n. False on a memory failure or a full table.
bool BoxRoad(KSVMemory& memory, const Coarse& coarse, float linkF, int n, const KSVVector3f* P, int* sub, int* fresh,
             Box* B, int* nearList, int& numSub)
{
    BoxTable table;
    ExactTable exact;
    if (!exact.Init(memory, n)) return false;
    // A corner at exactly an earlier corner's place joins that corner's
    // subgroup (marked -1 - that corner for now): whatever is within reach of
    // it is within reach of that corner, whose own linking (or the other
    // corner's) covers it. The others (`fresh`) take the box road.
    int numFresh = 0;
    {
        constexpr int kAhead = 16;
        for (int k = 0; k < n; ++k) {
            if (k + kAhead < n) exact.Prefetch(P[k + kAhead]);
            const int first = exact.FirstAt(P[k], k);
            if (first >= 0)
                sub[k] = -1 - first;
            else
                fresh[numFresh++] = k;
        }
    }
    // Done with it before the box table is made (the two never add up).
    exact.Free();
    // Those into subgroups by box, within a box linked when within reach of
    // a subgroup's box; each box has at least one of them.
    if (!table.Init(memory, numFresh)) return false;
    // Keys a block at a time (with the next few, whose slots are fetched ahead).
    constexpr int kBlock = 256, kAhead = 16;
    uint64_t keys[kBlock + kAhead];
    KSVVector3f block[kBlock + kAhead];
    [[maybe_unused]] const bool avx2 = ksvcpu::Road(ksvcpu::kAvx2);
    int numNear = 0;
    numSub = 0;
    for (int i = 0; i < numFresh; ++i) {
        const int at = i % kBlock;
        if (at == 0) {
            const int count = std::min(kBlock + kAhead, numFresh - i);
            for (int j = 0; j < count; ++j) block[j] = P[fresh[i + j]];
#if KSV_X86_TARGETS
            if (avx2)
                KeysAvx2(coarse, block, count, keys);
            else
#endif
                Keys(coarse, block, count, keys);
        }
        if (i + kAhead < numFresh) table.Prefetch(keys[at + kAhead] & ~(uint64_t(1) << 63));
        const int k = fresh[i];
        const KSVVector3f p = block[at];
        const uint64_t key = keys[at];
        const bool nearBits = key >> 63;
        int64_t& head = table.Head(key & ~(uint64_t(1) << 63));
        int joined = -1;
        for (int s = int(head); s >= 0; s = B[s].next) {
            if (!WithinReach(B[s], p, linkF)) continue;
            if (joined < 0) {
                joined = s;
                Grow(B[s], p);
            } else {
                JoinUp(BoxParents{B}, joined, s);
            }
        }
        if (joined < 0) {
            joined = numSub++;
            B[joined] = Box{{p.x, p.y, p.z}, {p.x, p.y, p.z}, int(head), joined};
            head = joined;
        }
        sub[k] = joined;
        if (nearBits) nearList[numNear++] = k;
        if (table.Full()) return false;
    }
    // Corners near a box's face against the subgroups of the boxes across it.
    for (int i = 0; i < numNear; ++i) {
        const int k = nearList[i];
        const KSVVector3f p = P[k];
        unsigned nearBits;
        const uint64_t key = coarse.Key(p, &nearBits);
        int lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = (nearBits >> (2 * a)) & 1u ? -1 : 0;
            hi[a] = (nearBits >> (2 * a)) & 2u ? 1 : 0;
        }
        for (int dz = lo[2]; dz <= hi[2]; ++dz)
            for (int dy = lo[1]; dy <= hi[1]; ++dy)
                for (int dx = lo[0]; dx <= hi[0]; ++dx) {
                    if ((dx | dy | dz) == 0) continue;
                    // Neighbouring keys: an axis field moves by one (no
                    // field is at its ends: |q| <= 2^19).
                    const uint64_t other = key + (uint64_t(int64_t(dx)) << 42) + (uint64_t(int64_t(dy)) << 21) +
                                           uint64_t(int64_t(dz));
                    for (int s = int(table.Find(other)); s >= 0; s = B[s].next) {
                        if (!WithinReach(B[s], p, linkF)) continue;
                        JoinUp(BoxParents{B}, sub[k], s);
                    }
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
    const double reach = std::sqrt(double(threshold));
    if (!(reach <= double(kLargest))) return false;
    // No NaN, no huge position (a NaN fails the test too).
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
    const double spread = 2.0 * r;  // E: a group's most spread on an axis
    const double link = (r + 2.0 * spread) * (1.0 + 0x1p-20);
    // Keys fit 21 bits an axis.
    const double side = std::max(32.0 * link, double(big) * 0x1p-19);
    // The float test's rounding: at most 2^-24 of a value within big + link.
    float linkF = static_cast<float>(link + (double(big) + link) * 0x1p-22);
    if (double(linkF) < link + (double(big) + link) * 0x1p-22) linkF = std::nextafter(linkF, HUGE_VALF);
    Coarse coarse;
    coarse.inv = 1.0 / side;
    coarse.band = link * coarse.inv * (1.0 + 0x1p-20) + 0x1p-30;

    const int numTri = n / 3;
    ksvdyn::TempArray<uint32_t> triCell(memory, numTri, false);
    ksvdyn::TempArray<int> sub(memory, n, false);      // corner -> subgroup, later -> group
    ksvdyn::TempArray<int> dense(memory, n, false);    // the box road's corners, subgroup -> group, the groups' corners
    ksvdyn::TempArray<int> nearList(memory, n, false);  // near corners or the edge road's parents, later candidates
    ksvdyn::TempArray<int> groupStart(memory, int64_t(n) + 1, false);
    if (!triCell || !sub || !dense || !nearList || !groupStart) return false;
    // The groups' corners, once the subgroups are numbered.
    int* members = dense.get();

    // Each triangle's cell.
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

    // A surfacing's corners by the cube edges they lie on where it can be
    // shown; else by their positions.
    int numSub = 0;
    int* up = nearList.get();
    const bool byEdges =
        lattice && EdgeSubgroups(memory, *lattice, triCell.get(), resolution, n, P, link, sub.get(), up, numSub);
    // Each representative's start and normal are kept before its first
    // change when welding in the caller's lists (see below): in the boxes'
    // room once the box road is done with them, a start per subgroup on the
    // edge road (a subgroup's corners have one first representative in
    // practice; more leave the list to the cell loop).
    struct Kept
    {
        int r;
        KSVVector3f p, nr;
    };
    static_assert(sizeof(Kept) <= sizeof(Box), "a kept start fits a box's room");
    const int64_t keptRoom = byEdges ? numSub : n;
    ksvdyn::TempArray<Box> boxes(memory, byEdges ? (keptRoom * int64_t(sizeof(Kept))) / int64_t(sizeof(Box)) + 1 : n,
                                 false);
    if (!boxes) return false;
    Box* B = boxes.get();
    if (!byEdges && !BoxRoad(memory, coarse, linkF, n, P, sub.get(), dense.get(), B, nearList.get(), numSub))
        return false;
    auto rootOf = [&](int s) {
        return byEdges ? FindUp(up, s) : FindUp(BoxParents{B}, s);
    };

    // Groups numbered in the order of their first corners, their corners
    // listed in corner order (which is cell order).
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

    // A group too large leaves the list to the cell loop before anything moves.
    for (int g = 0; g < numGroups; ++g)
        if (groupStart[g + 1] - groupStart[g] > kMostInGroup) return false;

    // Welded in the caller's lists: each representative's start and normal
    // are kept before its first change, to check its averages against and to
    // put back on failure.
    const bool inPlace = start == P;
    Kept* kept = reinterpret_cast<Kept*>(boxes.get());
    int numKept = 0;
    auto undo = [&]() {
        for (int i = numKept - 1; i >= 0; --i) {
            P[kept[i].r] = kept[i].p;
            Nr[kept[i].r] = kept[i].nr;
        }
        return false;
    };

    // Representative r (a corner of the group from groupKept on) becomes the
    // average of `merged` sums; false when its start cannot be kept or the
    // average drifts too far from it.
    auto settle = [&](int groupKept, int r, const KSVVector3f& centre, const KSVVector3f& sumPos,
                      const KSVVector3f& sumNrm, int merged) {
        KSVVector3f s0 = start[r];
        if (inPlace) {
            int q = groupKept;
            while (q < numKept && kept[q].r != r) ++q;
            if (q == numKept) {
                if (numKept == keptRoom) return false;
                new (kept + numKept++) Kept{r, centre, Nr[r]};
            }
            s0 = kept[q].p;
        }
        const float m = static_cast<float>(merged);
        P[r] = KSVVector3f{sumPos.x / m, sumPos.y / m, sumPos.z / m};
        Nr[r] = KSVVector3f{sumNrm.x / m, sumNrm.y / m, sumNrm.z / m};
        return std::fabs(double(P[r].x) - double(s0.x)) <= spread &&
               std::fabs(double(P[r].y) - double(s0.y)) <= spread &&
               std::fabs(double(P[r].z) - double(s0.z)) <= spread;
    };

    // Each group replayed as the cell loop meets it.
    int* cand = nearList.get();  // done with the near corners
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
            __builtin_prefetch(P + k);
            __builtin_prefetch(Nr + k);
            __builtin_prefetch(triCell.get() + k / 3);
        }
        // A lone corner only meets itself.
        if (size < 2) continue;
        // A representative is a corner of its group: its start is kept there.
        const int groupKept = numKept;
        // Nearly every group is the copies of one surface vertex: its first
        // corner takes all the others, which lie in its cell's neighbourhood
        // within the weld distance. That is the whole replay: the first cell's
        // candidates are the group in corner order (every corner its own
        // representative, no triangle welded yet), and afterwards every
        // centre is that one representative. The sums run in the same order;
        // they count only when every corner passes (nothing is written before).
        {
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
            if (all) {
                for (int a = 1; a < size; ++a) R[mem[a]] = r;
                if (!settle(groupKept, r, centre, sumPos, sumNrm, size)) return undo();
                continue;
            }
        }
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
                    if (!settle(groupKept, r, centre, sumPos, sumNrm, merged)) return undo();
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
    }
    return true;
}

}  // namespace ksvweld
