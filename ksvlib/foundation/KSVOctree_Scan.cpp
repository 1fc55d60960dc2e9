// KSVOctree: the search cells' positions in list order and the scan of them
// (see KSVOctree_Scan.h).
#include "ksvlib/foundation/KSVOctree_Scan.h"

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include <omp.h>

#include <new>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"

namespace ksvoctree {

bool MakeListPositions(KSVOctree& t, int threads)
{
    FreeListPositions(t);
    if (t.maxDepth <= t.searchDepth || !t.levelLists || !t.levelLists[t.searchDepth]) return false;
    ListPositions* lp = new (std::nothrow) ListPositions();
    if (!lp) return false;
    const int n = t.numElements;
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
    for (int j = 0; j < n; ++j) {
        const KSVVector3f& p = pos[list[j]];
        lp->x[j] = p.x;
        lp->y[j] = p.y;
        lp->z[j] = p.z;
    }
    t.listPositions = lp;
    return true;
}

void FreeListPositions(KSVOctree& t)
{
    if (!t.listPositions) return;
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
        out[n] = {f, d2};
        n += (d2 < below) & (f != self);
    }
    return n;
}

// The near lanes of a run of whole vectors come out as one mask, then in
// lane order: one branch per run, not one per vector (which the processor
// cannot foretell where a few lanes are near).
inline int TakeMasked(const ListPositions& lp, int j, uint64_t bits, const float* d, int self, NearRecord* out)
{
    int n = 0;
    for (; bits; bits &= bits - 1) {
        const int l = __builtin_ctzll(bits);
        const int f = lp.list[j + l];
        out[n] = {f, d[l]};
        n += f != self;
    }
    return n;
}

#if KSV_SSE2
int NearSse2(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
             NearRecord* out)
{
    const __m128 px = _mm_set1_ps(p.x), py = _mm_set1_ps(p.y), pz = _mm_set1_ps(p.z), limit = _mm_set1_ps(below);
    const int whole = from + ((to - from) & ~3);
    alignas(16) float d[64];
    uint64_t bits = 0;
    for (int j = from; j < whole; j += 4) {
        const __m128 dx = _mm_sub_ps(px, _mm_loadu_ps(lp.x + j));
        const __m128 dy = _mm_sub_ps(py, _mm_loadu_ps(lp.y + j));
        const __m128 dz = _mm_sub_ps(pz, _mm_loadu_ps(lp.z + j));
        const __m128 d2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
        _mm_store_ps(d + (j - from), d2);
        bits |= uint64_t(_mm_movemask_ps(_mm_cmplt_ps(d2, limit))) << (j - from);
    }
    const int n = TakeMasked(lp, from, bits, d, self, out);
    return n + NearPlain(lp, whole, to, p, below, self, out + n);
}
#endif

#if KSV_X86_TARGETS
KSV_TARGET_AVX2 int NearAvx2(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
                             NearRecord* out)
{
    const __m256 px = _mm256_set1_ps(p.x), py = _mm256_set1_ps(p.y), pz = _mm256_set1_ps(p.z),
                 limit = _mm256_set1_ps(below);
    const int whole = from + ((to - from) & ~7);
    alignas(32) float d[64];
    uint64_t bits = 0;
    for (int j = from; j < whole; j += 8) {
        const __m256 dx = _mm256_sub_ps(px, _mm256_loadu_ps(lp.x + j));
        const __m256 dy = _mm256_sub_ps(py, _mm256_loadu_ps(lp.y + j));
        const __m256 dz = _mm256_sub_ps(pz, _mm256_loadu_ps(lp.z + j));
        const __m256 d2 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
        _mm256_store_ps(d + (j - from), d2);
        bits |= uint64_t(_mm256_movemask_ps(_mm256_cmp_ps(d2, limit, _CMP_LT_OQ))) << (j - from);
    }
    const int n = TakeMasked(lp, from, bits, d, self, out);
    return n + NearPlain(lp, whole, to, p, below, self, out + n);
}
#endif

}  // namespace

int ScanNear(const ListPositions& lp, int from, int to, const KSVVector3f& p, float below, int self,
             NearRecord* out)
{
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) return NearAvx2(lp, from, to, p, below, self, out);
#endif
#if KSV_SSE2
    if (ksvcpu::Road(ksvcpu::kSse2)) return NearSse2(lp, from, to, p, below, self, out);
#endif
    return NearPlain(lp, from, to, p, below, self, out);
}

}  // namespace ksvoctree
