// KSVOctree: the search cells' positions in list order and the scan of them
// (see KSVOctree_Scan.h).
#include "ksvlib/foundation/KSVOctree_Scan.h"

#include "ksvlib/foundation/KSVPlatform.h"

#include <omp.h>

#include <new>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMemory.h"

namespace ksvoctree {

bool MakeListPositions(KSVOctree& t, int threads)
{
    // Any earlier copy is released first, so a failed remake leaves t.listPositions null rather
    // than stale.
    FreeListPositions(t);
    // Copies are only made when the tree is deeper than the search depth and that depth keeps a
    // level list.
    if (t.maxDepth <= t.searchDepth || !t.levelLists || !t.levelLists[t.searchDepth]) return false;
    ListPositions* lp = new (std::nothrow) ListPositions();
    if (!lp) return false;
    const int n = t.numElements;
    // One block of 3n floats holds the x, y and z runs back to back, so freeing x later releases
    // all three.
    float* all = ksvmem::Alloc<float>(t.memory, 3 * int64_t(n));
    if (!all) {
        delete lp;
        return false;
    }
    lp->x = all;
    lp->y = all + n;
    lp->z = all + 2 * int64_t(n);
    lp->list = t.levelLists[t.searchDepth];
    lp->count = n;
    const int* list = lp->list;
    const KSVVector3f* pos = t.elemPos;
#pragma omp parallel for schedule(static) num_threads(threads)
    // Each iteration writes only slot j, from the element that list[j] names, so the static split
    // gives threads disjoint slots.
    for (int j = 0; j < n; ++j) {
        const KSVVector3f& p = pos[list[j]];
        lp->x[j] = p.x;
        lp->y[j] = p.y;
        lp->z[j] = p.z;
    }
    // The copies are attached to the tree only once they are filled.
    t.listPositions = lp;
    return true;
}

void FreeListPositions(KSVOctree& t)
{
    if (!t.listPositions) return;
    // x is the start of the single block allocated in MakeListPositions.
    ksvmem::Free(t.memory, t.listPositions->x);
    delete t.listPositions;
    t.listPositions = nullptr;
}

namespace {

// One lane: DistSq's steps.
inline int NearPlain(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
                     NearRecord* out)
{
    int n = 0;
    for (int j = from; j < to; ++j) {
        const float dx = p.x - lp.x[j], dy = p.y - lp.y[j], dz = p.z - lp.z[j];
        const float d2 = dx * dx + dy * dy + dz * dz;
        const int f = lp.list[j];
        // Every place writes out[n] and n only grows for a near non-self element, so the next
        // write overwrites a rejected one; with d2 {1,5,2} and below 3, records land at 0, 1, 1
        // and n ends at 2.
        out[n] = {f, d2};
        n += (d2 < below) & (f != self);
    }
    return n;
}

// The near lanes of the whole vectors, as a mask over places from.., in
// lane order.
inline int TakeMasked(const ListPositions& lp, int j, uint64_t bits, const float* d, int self, NearRecord* out)
{
    int n = 0;
    for (; bits; bits &= bits - 1) {
        // The lowest set bit is taken and then cleared, so bits 0b1010 yield lane 1, then lane 3.
        const int l = __builtin_ctzll(bits);
        const int f = lp.list[j + l];
        out[n] = {f, d[l]};
        n += f != self;
    }
    return n;
}

// The most places one scan reads (the mask's bits).
constexpr int kMostScan = 64;

#if KSV_X86_TARGETS
namespace sse2 {
using L = ksvlanes::Floats4;
#define KSV_SCAN_TARGET KSV_TARGET_SSE2
#include "ksvlib/foundation/KSVOctree_Scan_Kernel.h"
#undef KSV_SCAN_TARGET
}  // namespace sse2

namespace avx2 {
using L = ksvlanes::Floats8;
#define KSV_SCAN_TARGET KSV_TARGET_AVX2
#include "ksvlib/foundation/KSVOctree_Scan_Kernel.h"
#undef KSV_SCAN_TARGET
}  // namespace avx2
#endif

}  // namespace

int ScanNear(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
             NearRecord* out)
{
#if KSV_X86_TARGETS
    // The widest instruction set the processor reports is tried first, and the plain loop is the
    // fallback.
    if (ksvcpu::Road(ksvcpu::kAvx2)) return avx2::Near(lp, from, to, p, below, self, out);
    if (ksvcpu::Road(ksvcpu::kSse2)) return sse2::Near(lp, from, to, p, below, self, out);
#endif
    return NearPlain(lp, from, to, p, below, self, out);
}

}  // namespace ksvoctree
