// The weld of triangle lists cell by cell: each cell's corners against the
// corners of its neighbourhood, gathered into lanes and tested four or
// eight at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry_FromTriangleLists.h"

namespace {

// Room for 12 triangles in each of 27 cells; busier neighbourhoods spill to the heap.
constexpr int kStackCandidates = 972;

// Where the corners of other cells can lie to be welded into a cell's own:
// the box of the own corners' positions grown by what the cell's welds can
// reach. A corner is taken only within the weld distance of a centre (each
// axis apart), and a centre is an own corner's position, moved by each of the
// cell's merges (at most one per own corner) to an average of positions
// within that distance, give or take the rounding of a float sum. Corners
// outside are never taken, and leaving them out keeps the order of the rest,
// so the welds come out the same. A NaN corner stays in (a NaN is taken); a
// NaN or huge own corner leaves the box unused.
class CornerBox
{
public:
    void Add(const KSVVector3f& p)
    {
        m_lo[0] = std::min(m_lo[0], p.x);
        m_lo[1] = std::min(m_lo[1], p.y);
        m_lo[2] = std::min(m_lo[2], p.z);
        m_hi[0] = std::max(m_hi[0], p.x);
        m_hi[1] = std::max(m_hi[1], p.y);
        m_hi[2] = std::max(m_hi[2], p.z);
        // Not below: a NaN fails it too.
        m_big = std::max(m_big, std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z))));
        m_finite = m_finite && std::fabs(p.x) <= kLargest && std::fabs(p.y) <= kLargest && std::fabs(p.z) <= kLargest;
    }

    // Grows the box by the reach of `merges` welds of `reach` among at most
    // `candidates` corners; false when the box cannot be used.
    bool Reach(double reach, int merges, int64_t candidates)
    {
        if (!m_finite || !(reach <= kLargest)) return false;
        // One step: the weld distance (with the float distance test's
        // rounding) and the rounding of a sum of candidates + 1 positions of
        // at most `big` and its division, each well within 2^-22 of big per term.
        const double room = double(merges + 1) * (2.0 * reach + 1.0);
        const double big = double(m_big) + room;
        const double step = reach * (1.0 + 0x1p-10) + double(candidates + 2) * big * 0x1p-22 + 0x1p-126;
        const double grow = double(merges + 1) * step;
        // Every value the welds meet lies within the grown box, so within big.
        if (!(grow <= room)) return false;
        // Rounded outward to float (a conversion moves a value by at most
        // 2^-24 of it), so that the float tests keep every corner within.
        const double widen = grow + big * 0x1p-22 + 0x1p-126;
        for (int a = 0; a < 3; ++a) {
            m_flo[a] = static_cast<float>(double(m_lo[a]) - widen);
            m_fhi[a] = static_cast<float>(double(m_hi[a]) + widen);
        }
        return true;
    }

    const float* Low() const { return m_flo; }
    const float* High() const { return m_fhi; }

private:
    static constexpr float kLargest = 0x1p100f;
    float m_lo[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, m_hi[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    float m_big = 0.0f;
    float m_flo[3] = {0, 0, 0}, m_fhi[3] = {0, 0, 0};
    bool m_finite = true;
};

// The weld of one cell's corners against the candidates of its
// neighbourhood, as the plain loop does it (each corner's representative
// takes, in candidate order, every candidate representative closer than the
// threshold, then becomes their average), with the candidates'
// representatives and positions gathered once per cell and tested four at a
// time. Merges are rare: the few candidates they touch are refreshed.
class NearCorners
{
public:
    explicit NearCorners(const ksvweld::CellRoads& roads) : m_avx2(roads.avx2), m_keep(roads.avx512), m_sse2(roads.sse2)
    {
    }

    // Candidate i: corner `corner`, represented by o, which lies at p.
    void Put(int i, int corner, int o, const KSVVector3f& p)
    {
        m_cand[i] = corner;
        m_o[i] = o;
        m_x[i] = p.x;
        m_y[i] = p.y;
        m_z[i] = p.z;
    }

    // Whether KeepWithin runs here.
    bool CanKeep() const { return m_keep; }

#if KSV_X86_TARGETS
    // Drops the candidates from `from` on that lie outside the box, keeping
    // the order of the rest, sixteen at a time; returns the new count. With
    // a NaN among them (a NaN is taken, and turns the average it joins into
    // NaN, which then takes every corner) all are kept.
    KSV_TARGET_AVX512 int KeepWithin(int from, int numCand, const CornerBox& box)
    {
        const __m512 lx = _mm512_set1_ps(box.Low()[0]), ly = _mm512_set1_ps(box.Low()[1]),
                     lz = _mm512_set1_ps(box.Low()[2]);
        const __m512 hx = _mm512_set1_ps(box.High()[0]), hy = _mm512_set1_ps(box.High()[1]),
                     hz = _mm512_set1_ps(box.High()[2]);
        __mmask16 keep[(kStackCandidates + 15) / 16];
        __mmask16 nan = 0;
        for (int i = from, q = 0; i < numCand; i += 16, ++q) {
            const __mmask16 live = numCand - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (numCand - i)) - 1u);
            const __m512 x = _mm512_maskz_loadu_ps(live, m_x + i), y = _mm512_maskz_loadu_ps(live, m_y + i),
                         z = _mm512_maskz_loadu_ps(live, m_z + i);
            // (x, y) unordered: x or y is NaN.
            nan |= _mm512_cmp_ps_mask(x, y, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(z, z, _CMP_UNORD_Q);
            __mmask16 in = live & _mm512_cmp_ps_mask(x, lx, _CMP_GE_OQ) & _mm512_cmp_ps_mask(x, hx, _CMP_LE_OQ);
            in &= _mm512_cmp_ps_mask(y, ly, _CMP_GE_OQ) & _mm512_cmp_ps_mask(y, hy, _CMP_LE_OQ);
            keep[q] = in & _mm512_cmp_ps_mask(z, lz, _CMP_GE_OQ) & _mm512_cmp_ps_mask(z, hz, _CMP_LE_OQ);
        }
        if (nan) return numCand;
        int w = from;
        for (int i = from, q = 0; i < numCand; i += 16, ++q) {
            const __mmask16 in = keep[q];
            const __m512 x = _mm512_maskz_loadu_ps(in, m_x + i), y = _mm512_maskz_loadu_ps(in, m_y + i),
                         z = _mm512_maskz_loadu_ps(in, m_z + i);
            const __m512i c = _mm512_maskz_loadu_epi32(in, m_cand + i), o = _mm512_maskz_loadu_epi32(in, m_o + i);
            // Whole vectors stored from w on (w <= i): the lanes past the kept
            // ones are written over by the next step or lie past the count.
            _mm512_storeu_ps(m_x + w, _mm512_maskz_compress_ps(in, x));
            _mm512_storeu_ps(m_y + w, _mm512_maskz_compress_ps(in, y));
            _mm512_storeu_ps(m_z + w, _mm512_maskz_compress_ps(in, z));
            _mm512_storeu_si512(m_cand + w, _mm512_maskz_compress_epi32(in, c));
            _mm512_storeu_si512(m_o + w, _mm512_maskz_compress_epi32(in, o));
            w += __builtin_popcount(unsigned(in));
        }
        return w;
    }
#else
    int KeepWithin(int, int numCand, const CornerBox&) { return numCand; }
#endif

    // The weld of the corners against the numCand candidates put.
    void Weld(int numCand, const int* corners, int numCorners, int* rep, KSVVector3f* pos, KSVVector3f* nrm,
              float threshold)
    {
        const int* cand = m_cand;
        for (int k = 0; k < numCorners; ++k) {
            const int r = rep[corners[k]];
            const KSVVector3f centre = pos[r];
            KSVVector3f sumPos = centre, sumNrm = nrm[r];
            int merged = 1;
            auto take = [&](int i) {
                const int o = m_o[i];
                sumPos += pos[o];
                sumNrm += nrm[o];
                ++merged;
                rep[cand[i]] = r;
                m_o[i] = r;
            };
            int i = 0;
#if KSV_X86_TARGETS
            if (m_avx2) i = ScanAvx2(numCand, centre, r, threshold, take);
#endif
#if KSV_SSE2
            // Four at a time where the level allows it; the plain loop below
            // takes the rest (or all), with the same test.
            if (m_sse2) {
                const __m128 cx = _mm_set1_ps(centre.x), cy = _mm_set1_ps(centre.y), cz = _mm_set1_ps(centre.z);
                const __m128 t = _mm_set1_ps(threshold);
                const __m128i rr = _mm_set1_epi32(r);
                for (; i + 4 <= numCand; i += 4) {
                    const __m128 dx = _mm_sub_ps(_mm_load_ps(m_x + i), cx), dy = _mm_sub_ps(_mm_load_ps(m_y + i), cy),
                                 dz = _mm_sub_ps(_mm_load_ps(m_z + i), cz);
                    const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                    // Taken: not d >= threshold (NaN is taken), and another representative.
                    const __m128i o = _mm_load_si128(reinterpret_cast<const __m128i*>(m_o + i));
                    const __m128 skip = _mm_or_ps(_mm_cmpge_ps(d, t), _mm_castsi128_ps(_mm_cmpeq_epi32(o, rr)));
                    int hits = _mm_movemask_ps(skip) ^ 0xf;
                    while (hits) {
                        take(i + __builtin_ctz(static_cast<unsigned>(hits)));
                        hits &= hits - 1;
                    }
                }
            }
#endif
            for (; i < numCand; ++i) {
                if (m_o[i] == r) continue;
                const KSVVector3f d{m_x[i] - centre.x, m_y[i] - centre.y, m_z[i] - centre.z};
                if (d.LengthSquared() >= threshold) continue;
                take(i);
            }
            if (merged > 1) {
                const float m = static_cast<float>(merged);
                pos[r] = KSVVector3f{sumPos.x / m, sumPos.y / m, sumPos.z / m};
                nrm[r] = KSVVector3f{sumNrm.x / m, sumNrm.y / m, sumNrm.z / m};
                int j = 0;
#if KSV_X86_TARGETS
                if (m_avx2) j = RefreshAvx2(numCand, r, pos[r]);
#endif
                for (; j < numCand; ++j)
                    if (m_o[j] == r) {
                        m_x[j] = pos[r].x;
                        m_y[j] = pos[r].y;
                        m_z[j] = pos[r].z;
                    }
            }
        }
    }

private:
#if KSV_X86_TARGETS
    // Eight candidates at a time: the four-lane test on twice the lanes (each
    // lane's test reads only its own candidate, so the takes come out the
    // same in the same order). Returns the candidates done.
    template <class Take>
    KSV_TARGET_AVX2 int ScanAvx2(int numCand, const KSVVector3f& centre, int r, float threshold,
                                                 Take& take)
    {
        const __m256 cx = _mm256_set1_ps(centre.x), cy = _mm256_set1_ps(centre.y), cz = _mm256_set1_ps(centre.z);
        const __m256 t = _mm256_set1_ps(threshold);
        const __m256i rr = _mm256_set1_epi32(r);
        int i = 0;
        for (; i + 8 <= numCand; i += 8) {
            const __m256 dx = _mm256_sub_ps(_mm256_load_ps(m_x + i), cx),
                         dy = _mm256_sub_ps(_mm256_load_ps(m_y + i), cy),
                         dz = _mm256_sub_ps(_mm256_load_ps(m_z + i), cz);
            const __m256 d =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
            const __m256i o = _mm256_load_si256(reinterpret_cast<const __m256i*>(m_o + i));
            const __m256 skip =
                _mm256_or_ps(_mm256_cmp_ps(d, t, _CMP_GE_OQ), _mm256_castsi256_ps(_mm256_cmpeq_epi32(o, rr)));
            int hits = _mm256_movemask_ps(skip) ^ 0xff;
            while (hits) {
                take(i + __builtin_ctz(static_cast<unsigned>(hits)));
                hits &= hits - 1;
            }
        }
        return i;
    }

    // The positions of the candidates now represented by r, eight at a time.
    KSV_TARGET_AVX2 int RefreshAvx2(int numCand, int r, const KSVVector3f& p)
    {
        const __m256i rr = _mm256_set1_epi32(r);
        const __m256 px = _mm256_set1_ps(p.x), py = _mm256_set1_ps(p.y), pz = _mm256_set1_ps(p.z);
        int j = 0;
        for (; j + 8 <= numCand; j += 8) {
            const __m256 is = _mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(m_o + j)), rr));
            _mm256_store_ps(m_x + j, _mm256_blendv_ps(_mm256_load_ps(m_x + j), px, is));
            _mm256_store_ps(m_y + j, _mm256_blendv_ps(_mm256_load_ps(m_y + j), py, is));
            _mm256_store_ps(m_z + j, _mm256_blendv_ps(_mm256_load_ps(m_z + j), pz, is));
        }
        return j;
    }
#endif

    const bool m_avx2;
    const bool m_keep;
    const bool m_sse2;
    // A vector of room past the candidates for KeepWithin's whole stores.
    int m_cand[kStackCandidates + 16];
    alignas(32) int m_o[kStackCandidates + 16];
    alignas(32) float m_x[kStackCandidates + 16];
    alignas(32) float m_y[kStackCandidates + 16];
    alignas(32) float m_z[kStackCandidates + 16];
};

// The cell loop: cells in z, y, x order, each weld against its
// neighbourhood's corners. The triangles keep their list places until the
// weld is done: a cell's corners are the indices from its start on.
class CellWeld
{
public:
    CellWeld(KSVMemory& memory, const KSVGrid& grid, const int* starts, KSVVector3f* P, KSVVector3f* Nr, int* R,
             const int* list, float threshold, const ksvweld::CellRoads& roads)
        : m_memory(memory), m_counts(static_cast<const signed char*>(grid.cells)), m_rx(grid.resolution.x),
          m_ry(grid.resolution.y), m_rz(grid.resolution.z), m_slice(static_cast<int64_t>(m_rx) * m_ry),
          m_starts(starts), m_P(P), m_Nr(Nr), m_R(R), m_list(list), m_threshold(threshold),
          m_reach(std::sqrt(double(threshold))), m_near(roads)
    {
    }
    ~CellWeld() { ksvmem::Free(m_memory, m_heap); }
    CellWeld(const CellWeld&) = delete;
    CellWeld& operator=(const CellWeld&) = delete;

    // 0, or ksverr::kMemory.
    int Run()
    {
        const signed char* const cellCounts = m_counts;
        const int rx = m_rx, ry = m_ry, rz = m_rz;
        const int64_t slice = m_slice;
        for (int z = 0; z < rz; ++z)
            for (int y = 0; y < ry; ++y) {
                const signed char* row = cellCounts + y * static_cast<int64_t>(rx) + z * slice;
                for (int x = 0; x < rx; ++x) {
                    // Empty cells eight at a time.
                    if (x + 8 <= rx) {
                        uint64_t eight;
                        std::memcpy(&eight, row + x, sizeof eight);
                        if (eight == 0) {
                            x += 7;
                            continue;
                        }
                    }
                    const int own = row[x];
                    if (own <= 0) continue;
                    if (!WeldCell(x, y, z, own)) return ksverr::kMemory;
                }
            }
        return 0;
    }

private:
    // The neighbourhood's cells within the grid as runs of the list, up to
    // three cells to a run.
    struct Runs
    {
        int from[10], to[10];
        int count = 0;
    };

    // False when out of memory.
    bool WeldCell(int x, int y, int z, int own)
    {
        const int64_t cell = x + y * static_cast<int64_t>(m_rx) + z * m_slice;
        const int start = m_starts[cell];
        Runs runs;
        Neighbourhood(x, y, z, cell, own, runs);
        int64_t need = 3 * own;
        for (int a = 0; a < runs.count; ++a) need += runs.to[a] - runs.from[a];
        if (need <= kStackCandidates) {
            WeldGathered(start, own, runs, need);
            return true;
        }
        return WeldSpilled(start, own, runs, need);
    }

    // A row of up to three cells at a time: the corners of a row's cells are
    // one run of the list (the cell's own row two, before and after its own
    // corners), and the runs in z, y order give the cells in z, y, x order.
    // The candidate list is sized for all of them.
    void Neighbourhood(int x, int y, int z, int64_t cell, int own, Runs& runs) const
    {
        const signed char* const cellCounts = m_counts;
        const int* const starts = m_starts;
        const int rx = m_rx;
        const int64_t slice = m_slice;
        int* const runFrom = runs.from;
        int* const runTo = runs.to;
        int n = 0;
        const int zl = z > 0 ? -1 : 0, zh = z + 1 < m_rz ? 1 : 0;
        const int yl = y > 0 ? -1 : 0, yh = y + 1 < m_ry ? 1 : 0;
        const int xl = x > 0 ? -1 : 0, xh = x + 1 < rx ? 1 : 0;
        const int start = starts[cell];
        for (int dz = zl; dz <= zh; ++dz)
            for (int dy = yl; dy <= yh; ++dy) {
                const int64_t row = cell + dy * static_cast<int64_t>(rx) + dz * slice;
                runFrom[n] = starts[row + xl];
                if ((dy | dz) == 0) {
                    runTo[n++] = start;
                    runFrom[n] = start + 3 * own;
                }
                runTo[n++] = starts[row + xh] + 3 * cellCounts[row + xh];
            }
        runs.count = n;
    }

    // put(corner, its representative) for the corners of the other cells'
    // triangles, in cell order.
    template <class Put>
    void EachNearCorner(const Runs& runs, Put&& put) const
    {
        const int* const R = m_R;
        for (int a = 0; a < runs.count; ++a)
            for (int c = runs.from[a]; c < runs.to[a]; c += 3) {
                const int r0 = R[c], r1 = R[c + 1], r2 = R[c + 2];
                // A triangle already welded into a point adds nothing.
                if (r0 == r1 && r1 == r2) continue;
                put(c, r0);
                put(c + 1, r1);
                put(c + 2, r2);
            }
    }

    // Gathered straight into the weld's lanes; the other cells' corners only
    // when they lie in the reach box of the cell's own corners.
    void WeldGathered(int start, int own, const Runs& runs, int64_t need)
    {
        NearCorners& near = m_near;
        const KSVVector3f* const P = m_P;
        int* const R = m_R;
        int numCand = 0;
        CornerBox box;
        for (int k = start; k < start + 3 * own; ++k) {
            const KSVVector3f& p = P[R[k]];
            near.Put(numCand++, k, R[k], p);
            box.Add(p);
        }
        EachNearCorner(runs, [&](int c, int r) { near.Put(numCand++, c, r, P[r]); });
        if (near.CanKeep() && box.Reach(m_reach, 3 * own, need)) numCand = near.KeepWithin(3 * own, numCand, box);
        near.Weld(numCand, m_list + start, 3 * own, R, m_P, m_Nr, m_threshold);
    }

    // Busier neighbourhoods list their candidates on the heap first: those
    // that still fit the lanes go there, the rest are welded one by one.
    bool WeldSpilled(int start, int own, const Runs& runs, int64_t need)
    {
        if (need > m_heapCapacity) {
            if (!ksvmem::Resize(m_memory, &m_heap, need)) return false;
            m_heapCapacity = need;
        }
        int* const cand = m_heap;
        int numCand = 0;
        for (int k = 0; k < 3 * own; ++k) cand[numCand++] = start + k;
        EachNearCorner(runs, [&](int c, int) { cand[numCand++] = c; });

        if (numCand <= kStackCandidates) {
            NearCorners& near = m_near;
            const KSVVector3f* const P = m_P;
            int* const R = m_R;
            for (int i = 0; i < numCand; ++i) near.Put(i, cand[i], R[cand[i]], P[R[cand[i]]]);
            near.Weld(numCand, m_list + start, 3 * own, R, m_P, m_Nr, m_threshold);
            return true;
        }
        WeldOneByOne(start, own, cand, numCand);
        return true;
    }

    // The weld straight from its rules, for neighbourhoods past the lanes.
    void WeldOneByOne(int start, int own, const int* cand, int numCand)
    {
        KSVVector3f* const P = m_P;
        KSVVector3f* const Nr = m_Nr;
        int* const R = m_R;
        const float threshold = m_threshold;
        for (int k = 0; k < 3 * own; ++k) {
            const int r = R[start + k];
            const KSVVector3f centre = P[r];
            KSVVector3f sumPos = centre, sumNrm = Nr[r];
            int merged = 1;
            for (int i = 0; i < numCand; ++i) {
                const int w = cand[i];
                const int o = R[w];
                if (o == r || (P[o] - centre).LengthSquared() >= threshold) continue;
                sumPos += P[o];
                sumNrm += Nr[o];
                ++merged;
                R[w] = r;
            }
            if (merged > 1) {
                const float m = static_cast<float>(merged);
                P[r] = KSVVector3f{sumPos.x / m, sumPos.y / m, sumPos.z / m};
                Nr[r] = KSVVector3f{sumNrm.x / m, sumNrm.y / m, sumNrm.z / m};
            }
        }
    }

    KSVMemory& m_memory;
    const signed char* const m_counts;
    const int m_rx, m_ry, m_rz;
    const int64_t m_slice;
    const int* const m_starts;
    KSVVector3f* const m_P;
    KSVVector3f* const m_Nr;
    int* const m_R;
    const int* const m_list;
    const float m_threshold;
    const double m_reach;
    NearCorners m_near;
    int* m_heap = nullptr;  // the candidates of neighbourhoods past the lanes
    int64_t m_heapCapacity = 0;
};

}  // namespace

namespace ksvweld {

CellRoads ChooseCellRoads()
{
    CellRoads roads;
    roads.avx2 = ksvcpu::Road(ksvcpu::kAvx2);
    roads.avx512 = ksvcpu::Road(ksvcpu::kAvx512);
    roads.sse2 = ksvcpu::Road(ksvcpu::kSse2);
    return roads;
}

int WeldByCells(KSVMemory& memory, const KSVGrid& grid, const int* starts, KSVVector3f* P, KSVVector3f* Nr, int* R,
                const int* list, float threshold, const CellRoads& roads)
{
    CellWeld weld(memory, grid, starts, P, Nr, R, list, threshold, roads);
    return weld.Run();
}

}  // namespace ksvweld
