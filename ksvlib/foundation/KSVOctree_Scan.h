#pragma once
// The search cells' positions in list order, for the capped radius searches
// of a tree with finer leaves (see KSVOctree::Build): a search reads the
// start of its start cell's list plainly, and these copies make that a
// stream of positions instead of a jump into the element array per element.
#include <cstdint>
#include <cstring>
#include <limits>

#include "ksvlib/foundation/KSVOctree.h"

namespace ksvoctree {

// x, y and z of every element in the order of the search depth's level
// list (three runs of numElements floats), charged to the tree's record.
struct ListPositions
{
    float* x = nullptr;
    float* y = nullptr;
    float* z = nullptr;
    const int* list = nullptr;  // the level list they follow
    int count = 0;
};

// Made where the tree has finer leaves and element lists at the search
// depth; false when they cannot be had (the searches then read the element
// array).
bool MakeListPositions(KSVOctree& t, int threads);
void FreeListPositions(KSVOctree& t);

// The least float at or above b (b at least 0, or not a number): a float
// d2 lies below it exactly when double(d2) lies below b.
inline float LeastFloatAtOrAbove(double b)
{
    if (b != b) return float(b);
    if (!(b <= double(std::numeric_limits<float>::max()))) return std::numeric_limits<float>::infinity();
    float t = float(b);
    uint32_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    bits += double(t) < b;  // t >= 0: the next float up
    std::memcpy(&t, &bits, sizeof bits);
    return t;
}

// An element found within a bound: its index and squared distance.
struct NearRecord
{
    int index;
    float d2;
};

// The elements at places [from, to) of the list positions (at most 64)
// whose squared distance from p, rounded as DistSq rounds it (the same
// steps in every lane), lies below `below` (a float: the least one at or
// above the search's bound), other than `self`, in list order into out;
// returns their count. SSE2 four and AVX2 eight lanes at a time, as the
// level allows, else one by one: the same records.
int ScanNear(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
             NearRecord* out);

}  // namespace ksvoctree
