// The weld by groups' subgroups by position: corners at exactly an earlier
// corner's place join its subgroup; the others are keyed by coarse boxes,
// and within a box (and across a face they lie near) linked when within
// reach of a subgroup's box. The keys have an AVX2 road and a plain one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups_Internal.h"

namespace ksvweld {
namespace groups {
namespace {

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
KSV_TARGET_AVX2 void KeysAvx2(const Coarse& coarse, const KSVVector3f* P, int n, uint64_t* keys)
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
        return m_s.Init(memory, bits);
    }
    void Free() { m_s.Free(); }
    // The head slot of the key's box, made (with head -1) when absent.
    int64_t& Head(uint64_t key)
    {
        uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> m_s.shift;
        while (m_s.at[i].key != key) {
            if (m_s.at[i].key == ~uint64_t(0)) {
                m_s.at[i].key = key;
                m_s.at[i].head = -1;
                --m_s.room;
                break;
            }
            i = (i + 1) & m_s.mask;
        }
        return m_s.at[i].head;
    }
    void Prefetch(uint64_t key) const { __builtin_prefetch(m_s.at + ((key * 0x9E3779B97F4A7C15ull) >> m_s.shift)); }
    // Whether three quarters of the slots are taken (an empty one must stay).
    bool Full() const { return m_s.room <= 0; }
    // The head of the key's box, -1 when absent.
    int64_t Find(uint64_t key) const
    {
        uint64_t i = (key * 0x9E3779B97F4A7C15ull) >> m_s.shift;
        while (m_s.at[i].key != key) {
            if (m_s.at[i].key == ~uint64_t(0)) return -1;
            i = (i + 1) & m_s.mask;
        }
        return m_s.at[i].head;
    }

private:
    struct Slot
    {
        uint64_t key;
        int64_t head;
    };
    Slots<Slot> m_s;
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
        return m_s.Init(memory, bits);
    }
    void Free() { m_s.Free(); }
    void Prefetch(const KSVVector3f& p) const
    {
        uint32_t b[3];
        std::memcpy(b, &p, sizeof b);
        __builtin_prefetch(m_s.at + Home(b));
    }
    // The first corner at p's place; when there is none, -1 (and corner k
    // is kept as the first while there is room).
    int FirstAt(const KSVVector3f& p, int k)
    {
        uint32_t b[3];
        std::memcpy(b, &p, sizeof b);
        for (uint64_t i = Home(b);; i = (i + 1) & m_s.mask) {
            Slot& s = m_s.at[i];
            if (s.first < 0) {
                if (m_s.room > 0) {
                    std::memcpy(s.b, b, sizeof b);
                    s.first = k;
                    --m_s.room;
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
        return (h * 0xC2B2AE3D27D4EB4Full) >> m_s.shift;
    }
    Slots<Slot> m_s;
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

// The box keys of a block of corners: Keys or KeysAvx2.
using KeysOf = void (*)(const Coarse& coarse, const KSVVector3f* P, int n, uint64_t* keys);

// One run of the box road: its inputs, the corners that take it (`fresh`,
// those at a place no earlier corner took) and those near a face of their
// box (`nearList`).
struct BoxRoad
{
    const Coarse& coarse;
    float linkF;
    int n;
    const KSVVector3f* P;
    int* sub;
    int* fresh;
    Box* B;
    int* nearList;
    int numFresh = 0, numNear = 0, numSub = 0;

    bool ExactPlaces(KSVMemory& memory);
    template <KeysOf keysOf>
    bool Subgroups(BoxTable& table);
    void JoinAcrossFaces(const BoxTable& table) const;
};

// A corner at exactly an earlier corner's place joins that corner's
// subgroup (marked -1 - that corner for now): whatever is within reach of
// it is within reach of that corner, whose own linking (or the other
// corner's) covers it. The others (`fresh`) take the box road. The table is
// done with before the box table is made (the two never add up).
bool BoxRoad::ExactPlaces(KSVMemory& memory)
{
    ExactTable exact;
    if (!exact.Init(memory, n)) return false;
    constexpr int kAhead = 16;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        if (k + kAhead < n) exact.Prefetch(P[k + kAhead]);
        const int first = exact.FirstAt(P[k], k);
        if (first >= 0)
            sub[k] = -1 - first;
        else
            fresh[count++] = k;
    }
    numFresh = count;
    return true;
}

// The fresh corners into subgroups by box, within a box linked when within
// reach of a subgroup's box; each box has at least one of them. False when
// the table fills.
template <KeysOf keysOf>
bool BoxRoad::Subgroups(BoxTable& table)
{
    const KSVVector3f* const P = this->P;
    int* const sub = this->sub;
    const int* const fresh = this->fresh;
    Box* const B = this->B;
    int* const nearList = this->nearList;
    const int numFresh = this->numFresh;
    const float linkF = this->linkF;
    // Keys a block at a time (with the next few, whose slots are fetched ahead).
    constexpr int kBlock = 256, kAhead = 16;
    uint64_t keys[kBlock + kAhead];
    KSVVector3f block[kBlock + kAhead];
    int numNear = 0, numSub = 0;
    for (int i = 0; i < numFresh; ++i) {
        const int at = i % kBlock;
        if (at == 0) {
            const int count = std::min(kBlock + kAhead, numFresh - i);
            for (int j = 0; j < count; ++j) block[j] = P[fresh[i + j]];
            keysOf(coarse, block, count, keys);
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
                JoinUp(BoxParents(B), joined, s);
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
    this->numNear = numNear;
    this->numSub = numSub;
    return true;
}

// Corners near a box's face against the subgroups of the boxes across it.
void BoxRoad::JoinAcrossFaces(const BoxTable& table) const
{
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
                        JoinUp(BoxParents(B), sub[k], s);
                    }
                }
    }
}

// The box keys' dispatch point: the AVX2 road where the level allows it.
bool SubgroupsOnRoad(BoxRoad& road, BoxTable& table)
{
    [[maybe_unused]] const bool avx2 = ksvcpu::Road(ksvcpu::kAvx2);
#if KSV_X86_TARGETS
    if (avx2) return road.Subgroups<KeysAvx2>(table);
#endif
    return road.Subgroups<Keys>(table);
}

}  // namespace

bool BoxSubgroups(KSVMemory& memory, const Coarse& coarse, float linkF, int n, const KSVVector3f* P, int* sub,
                  int* fresh, Box* B, int* nearList, int& numSub)
{
    BoxTable table;
    BoxRoad road{coarse, linkF, n, P, sub, fresh, B, nearList};
    if (!road.ExactPlaces(memory)) return false;
    if (!table.Init(memory, road.numFresh)) return false;
    numSub = 0;
    if (!SubgroupsOnRoad(road, table)) return false;
    numSub = road.numSub;
    road.JoinAcrossFaces(table);
    return true;
}

}  // namespace groups
}  // namespace ksvweld
