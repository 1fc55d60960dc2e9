#pragma once
// The weld by groups' subgroups by position (KSVGeometry_WeldGroups_Boxes.cpp),
// for its entry (KSVGeometry_WeldGroups.cpp). Not part of the public
// interface.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"

namespace ksvweld {
namespace groups {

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

// The parent slots of the box road's subgroups, for FindUp and JoinUp.
inline auto BoxParents(Box* b)
{
    return [b](int s) -> int& { return b[s].parent; };
}

// Corners into subgroups by their positions: sub[k] a subgroup (B its box
// and union-find parent), or -1 - an earlier corner at exactly its place.
// fresh and nearList: room for n. False on a memory failure or a full table.
bool BoxSubgroups(KSVMemory& memory, const Coarse& coarse, float linkF, int n, const KSVVector3f* P, int* sub,
                  int* fresh, Box* B, int* nearList, int& numSub);

}  // namespace groups
}  // namespace ksvweld
