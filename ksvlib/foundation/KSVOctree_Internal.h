#pragma once
// Small helpers shared by the octree's build, cell and query files.
#include "ksvlib/foundation/KSVOctree.h"

namespace ksvoctree {

// Child index of a point relative to a centre: a coordinate on the centre
// plane goes to the + side.
inline uint8_t ChildIndexOf(const KSVVector3f& p, const KSVVector3f& c)
{
    return static_cast<uint8_t>((p.x >= c.x ? 1 : 0) | (p.y >= c.y ? 2 : 0) | (p.z >= c.z ? 4 : 0));
}

// One step per axis of a neighbour code: 0xA is minus, 0xB plus.
inline float CodeStep(int nibble, float s) { return nibble == 0xA ? -s : (nibble == 0xB ? s : 0.0f); }

inline KSVVector3f StepPoint(const KSVVector3f& c, int code, float s)
{
    return {c.x + CodeStep((code >> 8) & 0xF, s), c.y + CodeStep((code >> 4) & 0xF, s),
            c.z + CodeStep(code & 0xF, s)};
}

inline bool StrictlyInside(const KSVOctree::m_struct_Node* n, const KSVVector3f& q)
{
    return n->boxMin.x < q.x && q.x < n->boxMax.x && n->boxMin.y < q.y && q.y < n->boxMax.y && n->boxMin.z < q.z &&
           q.z < n->boxMax.z;
}

// The cell at `depth` that holds q, searched from the first ancestor (from
// `from` upwards) whose box strictly contains q; null when there is none or a
// child on the way down is missing.
inline void* LocateSameDepth(const KSVOctree::m_struct_Node* from, const KSVVector3f& q, int depth)
{
    while (from && !StrictlyInside(from, q)) from = from->parent;
    if (!from) return nullptr;
    for (;;) {
        void* child = from->children[ChildIndexOf(q, from->center)];
        if (!child || from->depth + 1 >= depth) return child;
        from = static_cast<const KSVOctree::m_struct_Node*>(child);
    }
}

// Neighbour slots are written by several threads during the parallel link
// pass (always with the same pointer); relaxed atomics keep that race-free.
inline void* LoadSlot(void* const& slot) { return __atomic_load_n(&slot, __ATOMIC_RELAXED); }
inline void StoreSlot(void*& slot, void* value) { __atomic_store_n(&slot, value, __ATOMIC_RELAXED); }

}  // namespace ksvoctree
