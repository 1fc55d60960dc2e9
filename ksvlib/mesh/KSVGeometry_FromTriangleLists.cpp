// Meshes from triangle lists as a grid's surfacing emits them: every triangle
// has corners of its own, cell after cell. Corners of neighbouring cells that
// lie closer than the weld distance are merged into one averaged vertex.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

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
        lo_[0] = std::min(lo_[0], p.x);
        lo_[1] = std::min(lo_[1], p.y);
        lo_[2] = std::min(lo_[2], p.z);
        hi_[0] = std::max(hi_[0], p.x);
        hi_[1] = std::max(hi_[1], p.y);
        hi_[2] = std::max(hi_[2], p.z);
        // Not below: a NaN fails it too.
        big_ = std::max(big_, std::max(std::fabs(p.x), std::max(std::fabs(p.y), std::fabs(p.z))));
        finite_ = finite_ && std::fabs(p.x) <= kLargest && std::fabs(p.y) <= kLargest && std::fabs(p.z) <= kLargest;
    }

    // Grows the box by the reach of `merges` welds of `reach` among at most
    // `candidates` corners; false when the box cannot be used.
    bool Reach(double reach, int merges, int64_t candidates)
    {
        if (!finite_ || !(reach <= kLargest)) return false;
        // One step: the weld distance (with the float distance test's
        // rounding) and the rounding of a sum of candidates + 1 positions of
        // at most `big` and its division, each well within 2^-22 of big per term.
        const double room = double(merges + 1) * (2.0 * reach + 1.0);
        const double big = double(big_) + room;
        const double step = reach * (1.0 + 0x1p-10) + double(candidates + 2) * big * 0x1p-22 + 0x1p-126;
        const double grow = double(merges + 1) * step;
        // Every value the welds meet lies within the grown box, so within big.
        if (!(grow <= room)) return false;
        // Rounded outward to float (a conversion moves a value by at most
        // 2^-24 of it), so that the float tests keep every corner within.
        const double widen = grow + big * 0x1p-22 + 0x1p-126;
        for (int a = 0; a < 3; ++a) {
            flo_[a] = static_cast<float>(double(lo_[a]) - widen);
            fhi_[a] = static_cast<float>(double(hi_[a]) + widen);
        }
        return true;
    }

    const float* Low() const { return flo_; }
    const float* High() const { return fhi_; }

private:
    static constexpr float kLargest = 0x1p100f;
    float lo_[3] = {HUGE_VALF, HUGE_VALF, HUGE_VALF}, hi_[3] = {-HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
    float big_ = 0.0f;
    float flo_[3] = {0, 0, 0}, fhi_[3] = {0, 0, 0};
    bool finite_ = true;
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
    // Candidate i: corner `corner`, represented by o, which lies at p.
    void Put(int i, int corner, int o, const KSVVector3f& p)
    {
        cand_[i] = corner;
        o_[i] = o;
        x_[i] = p.x;
        y_[i] = p.y;
        z_[i] = p.z;
    }

    // Whether KeepWithin runs here.
    bool CanKeep() const { return keep_; }

#if KSV_X86_TARGETS
    // Drops the candidates from `from` on that lie outside the box, keeping
    // the order of the rest, sixteen at a time; returns the new count. With
    // a NaN among them (a NaN is taken, and turns the average it joins into
    // NaN, which then takes every corner) all are kept.
    __attribute__((target("avx512f"))) int KeepWithin(int from, int numCand, const CornerBox& box)
    {
        const __m512 lx = _mm512_set1_ps(box.Low()[0]), ly = _mm512_set1_ps(box.Low()[1]),
                     lz = _mm512_set1_ps(box.Low()[2]);
        const __m512 hx = _mm512_set1_ps(box.High()[0]), hy = _mm512_set1_ps(box.High()[1]),
                     hz = _mm512_set1_ps(box.High()[2]);
        __mmask16 keep[(kStackCandidates + 15) / 16];
        __mmask16 nan = 0;
        for (int i = from, q = 0; i < numCand; i += 16, ++q) {
            const __mmask16 live = numCand - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (numCand - i)) - 1u);
            const __m512 x = _mm512_maskz_loadu_ps(live, x_ + i), y = _mm512_maskz_loadu_ps(live, y_ + i),
                         z = _mm512_maskz_loadu_ps(live, z_ + i);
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
            const __m512 x = _mm512_maskz_loadu_ps(in, x_ + i), y = _mm512_maskz_loadu_ps(in, y_ + i),
                         z = _mm512_maskz_loadu_ps(in, z_ + i);
            const __m512i c = _mm512_maskz_loadu_epi32(in, cand_ + i), o = _mm512_maskz_loadu_epi32(in, o_ + i);
            // Whole vectors stored from w on (w <= i): the lanes past the kept
            // ones are written over by the next step or lie past the count.
            _mm512_storeu_ps(x_ + w, _mm512_maskz_compress_ps(in, x));
            _mm512_storeu_ps(y_ + w, _mm512_maskz_compress_ps(in, y));
            _mm512_storeu_ps(z_ + w, _mm512_maskz_compress_ps(in, z));
            _mm512_storeu_si512(cand_ + w, _mm512_maskz_compress_epi32(in, c));
            _mm512_storeu_si512(o_ + w, _mm512_maskz_compress_epi32(in, o));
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
        const int* cand = cand_;
        for (int k = 0; k < numCorners; ++k) {
            const int r = rep[corners[k]];
            const KSVVector3f centre = pos[r];
            KSVVector3f sumPos = centre, sumNrm = nrm[r];
            int merged = 1;
            auto take = [&](int i) {
                const int o = o_[i];
                sumPos += pos[o];
                sumNrm += nrm[o];
                ++merged;
                rep[cand[i]] = r;
                o_[i] = r;
            };
            int i = 0;
#if KSV_X86_TARGETS
            if (wide) i = ScanWide(numCand, centre, r, threshold, take);
#endif
#if defined(__SSE2__)
            const __m128 cx = _mm_set1_ps(centre.x), cy = _mm_set1_ps(centre.y), cz = _mm_set1_ps(centre.z);
            const __m128 t = _mm_set1_ps(threshold);
            const __m128i rr = _mm_set1_epi32(r);
            for (; i + 4 <= numCand; i += 4) {
                const __m128 dx = _mm_sub_ps(_mm_load_ps(x_ + i), cx), dy = _mm_sub_ps(_mm_load_ps(y_ + i), cy),
                             dz = _mm_sub_ps(_mm_load_ps(z_ + i), cz);
                const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                // Taken: not d >= threshold (NaN is taken), and another representative.
                const __m128i o = _mm_load_si128(reinterpret_cast<const __m128i*>(o_ + i));
                const __m128 skip = _mm_or_ps(_mm_cmpge_ps(d, t), _mm_castsi128_ps(_mm_cmpeq_epi32(o, rr)));
                int hits = _mm_movemask_ps(skip) ^ 0xf;
                while (hits) {
                    take(i + __builtin_ctz(static_cast<unsigned>(hits)));
                    hits &= hits - 1;
                }
            }
#endif
            for (; i < numCand; ++i) {
                if (o_[i] == r) continue;
                const KSVVector3f d{x_[i] - centre.x, y_[i] - centre.y, z_[i] - centre.z};
                if (d.LengthSquared() >= threshold) continue;
                take(i);
            }
            if (merged > 1) {
                const float m = static_cast<float>(merged);
                pos[r] = KSVVector3f{sumPos.x / m, sumPos.y / m, sumPos.z / m};
                nrm[r] = KSVVector3f{sumNrm.x / m, sumNrm.y / m, sumNrm.z / m};
                int j = 0;
#if KSV_X86_TARGETS
                if (wide) j = RefreshWide(numCand, r, pos[r]);
#endif
                for (; j < numCand; ++j)
                    if (o_[j] == r) {
                        x_[j] = pos[r].x;
                        y_[j] = pos[r].y;
                        z_[j] = pos[r].z;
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
    __attribute__((target("avx2"))) int ScanWide(int numCand, const KSVVector3f& centre, int r, float threshold,
                                                 Take& take)
    {
        const __m256 cx = _mm256_set1_ps(centre.x), cy = _mm256_set1_ps(centre.y), cz = _mm256_set1_ps(centre.z);
        const __m256 t = _mm256_set1_ps(threshold);
        const __m256i rr = _mm256_set1_epi32(r);
        int i = 0;
        for (; i + 8 <= numCand; i += 8) {
            const __m256 dx = _mm256_sub_ps(_mm256_load_ps(x_ + i), cx), dy = _mm256_sub_ps(_mm256_load_ps(y_ + i), cy),
                         dz = _mm256_sub_ps(_mm256_load_ps(z_ + i), cz);
            const __m256 d =
                _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
            const __m256i o = _mm256_load_si256(reinterpret_cast<const __m256i*>(o_ + i));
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
    __attribute__((target("avx2"))) int RefreshWide(int numCand, int r, const KSVVector3f& p)
    {
        const __m256i rr = _mm256_set1_epi32(r);
        const __m256 px = _mm256_set1_ps(p.x), py = _mm256_set1_ps(p.y), pz = _mm256_set1_ps(p.z);
        int j = 0;
        for (; j + 8 <= numCand; j += 8) {
            const __m256 is = _mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(o_ + j)), rr));
            _mm256_store_ps(x_ + j, _mm256_blendv_ps(_mm256_load_ps(x_ + j), px, is));
            _mm256_store_ps(y_ + j, _mm256_blendv_ps(_mm256_load_ps(y_ + j), py, is));
            _mm256_store_ps(z_ + j, _mm256_blendv_ps(_mm256_load_ps(z_ + j), pz, is));
        }
        return j;
    }
#endif

    const bool wide = ksvcpu::Road(ksvcpu::kAvx2);
    const bool keep_ = ksvcpu::Road(ksvcpu::kAvx512);
    // A vector of room past the candidates for KeepWithin's whole stores.
    int cand_[kStackCandidates + 16];
    alignas(32) int o_[kStackCandidates + 16];
    alignas(32) float x_[kStackCandidates + 16];
    alignas(32) float y_[kStackCandidates + 16];
    alignas(32) float z_[kStackCandidates + 16];
};

// The grid must describe the list exactly: a layout whose cell count matches
// its resolution, no negative cell counts, and counts that add up to the
// triangle count. Anything else would index past the lists.
bool GridMatchesList(const KSVGrid& grid, int triangleCount)
{
    const KSVVector3i& r = grid.resolution;
    if (r.x < 1 || r.y < 1 || r.z < 1) return false;
    const int64_t slice = static_cast<int64_t>(r.x) * r.y;
    if (slice > INT64_MAX / r.z || slice * r.z != grid.cellCount) return false;
    // One pass without an early way out, so that it runs in lanes: any
    // negative count leaves the sign bit in `signs`.
    const signed char* counts = static_cast<const signed char*>(grid.cells);
    int64_t sum = 0;
    int signs = 0;
    for (int64_t c = 0; c < grid.cellCount; ++c) {
        signs |= counts[c];
        sum += counts[c];
    }
    return signs >= 0 && sum == triangleCount;
}

}  // namespace

int KSVGeometry::Set(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                     const KSVGrid* grid, float weldDistance)
{
    return SetLists(positions, normals, triangleCount, grid, weldDistance, false, nullptr, nullptr);
}

int KSVGeometry::SetInPlace(KSVVector3f* positions, KSVVector3f* normals, int triangleCount, const KSVGrid* grid,
                            float weldDistance, const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys)
{
    return SetLists(positions, normals, triangleCount, grid, weldDistance, true, lattice, keys);
}

int KSVGeometry::SetLists(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                          const KSVGrid* grid, float weldDistance, bool inPlace,
                          const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys)
{
    Clear();
    if (keys) keys->used = false;
    auto fail = [this](int code) {
        Clear();
        return code;
    };

    if (triangleCount == 0) {
        // An empty surface is no error: a position array without vertices.
        vertPos = ksvmem::Alloc<KSVVector3f>(memory, 1);
        if (!vertPos) return fail(ksverr::kMemory);
    } else {
        if (!positions || triangleCount < 0) return fail(ksverr::kIllegalParameter);
        const int64_t corners = 3 * static_cast<int64_t>(triangleCount);
        if (corners > INT_MAX) return fail(ksverr::kTooManyVertices);
        const int n = static_cast<int>(corners);

        if (!grid || triangleCount <= 1 || !(weldDistance >= 0.0f)) {
            vertPos = ksvmem::Alloc<KSVVector3f>(memory, n);
            polyNumNodes = ksvmem::Alloc<unsigned char>(memory, triangleCount);
            polyVInd = ksvmem::Alloc<int>(memory, n);
            if (normals) nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, n);
            if (!vertPos || !polyNumNodes || !polyVInd || (normals && !nodeNrm)) return fail(ksverr::kMemory);
            std::memcpy(vertPos, positions, sizeof(KSVVector3f) * static_cast<size_t>(n));
            if (normals) std::memcpy(nodeNrm, normals, sizeof(KSVVector3f) * static_cast<size_t>(n));
            std::memset(polyNumNodes, 3, static_cast<size_t>(triangleCount));
            for (int k = 0; k < n; ++k) polyVInd[k] = k;
            numVert = n;
            numPoly = triangleCount;
            if (keys && keys->vertex) {
                std::memcpy(keys->vertex, keys->corner, sizeof(uint64_t) * static_cast<size_t>(n));
                keys->used = true;
            }
        } else {
            if (!grid->cells) return fail(ksverr::kInvalidState);
            if (grid->bitDepth != KSVGrid::bitDepth8) return fail(ksverr::kBitDepthMismatch);
            if (!GridMatchesList(*grid, triangleCount)) return fail(ksverr::kIllegalParameter);

            // Positions apart from normals: the candidates' gathers read only
            // positions. Copies of the lists unless they may be welded in.
            const bool ownPos = !inPlace, ownNrm = !inPlace || !normals;
            ksvdyn::TempArray<KSVVector3f> cornerPos(memory, ownPos ? n : 1, false);
            ksvdyn::TempArray<KSVVector3f> cornerNrm(memory, ownNrm ? n : 1, false);
            ksvdyn::TempArray<int> rep(memory, n, false);
            ksvdyn::TempArray<int> list(memory, n, false);
            ksvdyn::TempArray<int> vnum(memory, n, false);
            ksvdyn::TempArray<int> cellStart(memory, grid->cellCount, false);
            if (!cornerPos || !cornerNrm || !rep || !list || !vnum || !cellStart) return fail(ksverr::kMemory);
            KSVVector3f* P = ownPos ? cornerPos.get() : const_cast<KSVVector3f*>(positions);
            KSVVector3f* Nr = ownNrm ? cornerNrm.get() : const_cast<KSVVector3f*>(normals);

            // The copies start as the lists given (no normals: zero ones).
            const auto copyIn = [&] {
                const size_t bytes = sizeof(KSVVector3f) * static_cast<size_t>(n);
                if (ownPos) std::memcpy(P, positions, bytes);
                if (ownNrm) {
                    if (normals)
                        std::memcpy(Nr, normals, bytes);
                    else
                        std::memset(static_cast<void*>(Nr), 0, bytes);
                }
            };
            copyIn();
            for (int k = 0; k < n; ++k) {
                rep[k] = k;
                list[k] = k;
                vnum[k] = -1;
            }
            // Where each cell's corners start (empty ones too, so that a row
            // of cells finds its run of corners from its ends); runs of empty
            // cells are passed over in words.
            const signed char* cellCounts = static_cast<const signed char*>(grid->cells);
            int* starts = cellStart.get();
            int running = 0;
            for (int64_t c = 0; c < grid->cellCount; ++c) {
                if (c + 8 <= grid->cellCount) {
                    uint64_t eight;
                    std::memcpy(&eight, cellCounts + c, sizeof eight);
                    if (eight == 0) {
                        std::fill_n(starts + c, 8, running);
                        c += 7;
                        continue;
                    }
                }
                starts[c] = running;
                running += 3 * cellCounts[c];
            }

            const float threshold = weldDistance * weldDistance;
            const double reach = std::sqrt(double(threshold));
            const int rx = grid->resolution.x, ry = grid->resolution.y, rz = grid->resolution.z;
            const int64_t slice = static_cast<int64_t>(rx) * ry;
            NearCorners near;
            int* heapCandidates = nullptr;
            int64_t heapCapacity = 0;
            int rc = 0;

            int* R = rep.get();
            // By the corners' lattice keys when they come with them; else
            // group by group where that is shown to weld alike; otherwise
            // from the corners as given, cell by cell.
            const bool keyed = keys && ksvweld::WeldByKeys(memory, *keys, n, P, Nr, normals != nullptr, R);
            if (keys && !keyed)
                for (int k = 0; k < n; ++k) R[k] = k;
            const bool grouped = !keyed && ksvweld::GroupsEnabled() &&
                                 ksvweld::WeldByGroups(memory, cellCounts, grid->resolution, starts, n, positions, P, Nr, R,
                                                       threshold, lattice);
            // A weld in the lists themselves has put back what it changed.
            if (!keyed && !grouped && ksvweld::GroupsEnabled()) {
                copyIn();
                for (int k = 0; k < n; ++k) R[k] = k;
            }
            // The triangles keep their list places until the weld is done: a
            // cell's corners are the indices from its start on.
            for (int z = 0; z < rz && rc == 0 && !grouped && !keyed; ++z)
                for (int y = 0; y < ry && rc == 0; ++y) {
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
                        const int64_t cell = x + y * static_cast<int64_t>(rx) + z * slice;

                        // The neighbourhood's cells within the grid, a row
                        // of up to three at a time: the corners of a row's
                        // cells are one run of the list (the cell's own row
                        // two, before and after its own corners), and the runs
                        // in z, y order give the cells in z, y, x order. The
                        // candidate list is sized for all of them.
                        int runFrom[10], runTo[10], runs = 0;
                        const int zl = z > 0 ? -1 : 0, zh = z + 1 < rz ? 1 : 0;
                        const int yl = y > 0 ? -1 : 0, yh = y + 1 < ry ? 1 : 0;
                        const int xl = x > 0 ? -1 : 0, xh = x + 1 < rx ? 1 : 0;
                        const int start = starts[cell];
                        for (int dz = zl; dz <= zh; ++dz)
                            for (int dy = yl; dy <= yh; ++dy) {
                                const int64_t row = cell + dy * static_cast<int64_t>(rx) + dz * slice;
                                runFrom[runs] = starts[row + xl];
                                if ((dy | dz) == 0) {
                                    runTo[runs++] = start;
                                    runFrom[runs] = start + 3 * own;
                                }
                                runTo[runs++] = starts[row + xh] + 3 * cellCounts[row + xh];
                            }
                        int64_t need = 3 * own;
                        for (int a = 0; a < runs; ++a) need += runTo[a] - runFrom[a];
                        // put(corner, its representative) for the corners of
                        // the other cells' triangles, in cell order.
                        auto eachNearCorner = [&](auto&& put) {
                            for (int a = 0; a < runs; ++a)
                                for (int c = runFrom[a]; c < runTo[a]; c += 3) {
                                    const int r0 = R[c], r1 = R[c + 1], r2 = R[c + 2];
                                    // A triangle already welded into a point adds nothing.
                                    if (r0 == r1 && r1 == r2) continue;
                                    put(c, r0);
                                    put(c + 1, r1);
                                    put(c + 2, r2);
                                }
                        };

                        if (need <= kStackCandidates) {
                            // Gathered straight into the weld's lanes; the other
                            // cells' corners only when they lie in the reach box
                            // of the cell's own corners.
                            int numCand = 0;
                            CornerBox box;
                            for (int k = start; k < start + 3 * own; ++k) {
                                const KSVVector3f& p = P[R[k]];
                                near.Put(numCand++, k, R[k], p);
                                box.Add(p);
                            }
                            eachNearCorner([&](int c, int r) { near.Put(numCand++, c, r, P[r]); });
                            if (near.CanKeep() && box.Reach(reach, 3 * own, need))
                                numCand = near.KeepWithin(3 * own, numCand, box);
                            near.Weld(numCand, list.get() + start, 3 * own, R, P, Nr, threshold);
                            continue;
                        }

                        if (need > heapCapacity) {
                            if (!ksvmem::Resize(memory, &heapCandidates, need)) {
                                rc = ksverr::kMemory;
                                break;
                            }
                            heapCapacity = need;
                        }
                        int* cand = heapCandidates;
                        int numCand = 0;
                        for (int k = 0; k < 3 * own; ++k) cand[numCand++] = start + k;
                        eachNearCorner([&](int c, int) { cand[numCand++] = c; });

                        if (numCand <= kStackCandidates) {
                            for (int i = 0; i < numCand; ++i) near.Put(i, cand[i], R[cand[i]], P[R[cand[i]]]);
                            near.Weld(numCand, list.get() + start, 3 * own, R, P, Nr, threshold);
                            continue;
                        }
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
                }
            ksvmem::Free(memory, heapCandidates);
            if (rc != 0) return fail(rc);

            // Drop collapsed triangles; the last one fills the gap and is tested in turn.
            // A triangle kept has its place for good (those before it too), so its
            // corners are numbered as it is passed, in the order of the final list,
            // and their vertex numbers take their places in the list.
            int kept = triangleCount;
            int numV = 0;
            int* L = list.get();
            int* V = vnum.get();
            // Each vertex's corner (its representative), so that the vertices
            // are filled in without a walk over every corner: cellStart is
            // done with, when it has the room.
            ksvdyn::TempArray<int> ownOrder(memory, grid->cellCount >= n ? 1 : n, false);
            if (!ownOrder) return fail(ksverr::kMemory);
            int* const cornerOf = grid->cellCount >= n ? cellStart.get() : ownOrder.get();
            for (int t = 0; t < kept;) {
                int* tri = L + 3 * t;
                const int r[3] = {R[tri[0]], R[tri[1]], R[tri[2]]};
                if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) {
                    // Numbered without a branch: a vertex's first corner comes
                    // at no regular place among its others.
                    for (int j = 0; j < 3; ++j) {
                        const int v = V[r[j]];
                        const int num = v < 0 ? numV : v;
                        V[r[j]] = num;
                        // Written again alike when the vertex is numbered already.
                        cornerOf[num] = r[j];
                        tri[j] = num;
                        numV += v < 0;
                    }
                    ++t;
                    continue;
                }
                --kept;
                if (t != kept) std::memcpy(tri, L + 3 * kept, 3 * sizeof(int));
            }

            if (kept > 0) {
                vertPos = ksvmem::Alloc<KSVVector3f>(memory, numV);
                polyNumNodes = ksvmem::Alloc<unsigned char>(memory, kept);
                polyVInd = ksvmem::Alloc<int>(memory, 3 * static_cast<int64_t>(kept));
                if (normals) {
                    nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, 3 * static_cast<int64_t>(kept));
                    dynVertNrm = ksvmem::Alloc<KSVVector3f>(memory, numV);
                }
                if (!vertPos || !polyNumNodes || !polyVInd || (normals && (!nodeNrm || !dynVertNrm)))
                    return fail(ksverr::kMemory);
                if (keyed && keys->vertex) {
                    for (int v = 0; v < numV; ++v) keys->vertex[v] = keys->corner[cornerOf[v]];
                    keys->used = true;
                }
                for (int v = 0; v < numV; ++v) {
                    const int k = cornerOf[v];
                    vertPos[v] = P[k];
                    if (normals) {
                        KSVVector3f nv = Nr[k];
                        const float len = nv.Length();
                        if (len >= 1e-15f) nv = KSVVector3f{nv.x / len, nv.y / len, nv.z / len};
                        dynVertNrm[v] = nv;
                    }
                }
                std::memset(polyNumNodes, 3, static_cast<size_t>(kept));
                std::memcpy(polyVInd, L, sizeof(int) * 3 * static_cast<size_t>(kept));
                if (normals)
                    for (int k = 0; k < 3 * kept; ++k) nodeNrm[k] = dynVertNrm[L[k]];
                numVert = numV;
                numPoly = kept;
            }
        }
    }

    // Every vertex is some triangle's corner and no triangle repeats one
    // (the weld keeps only triangles of three representatives, each its own
    // vertex): the counts the clean would take are known, and it has nothing
    // to do.
    if (numVert > 0) {
        dynNumVertUsedCount = numVert;
        dynNumVertUnusedCount = 0;
        dynNumPolyIllegalCount = 0;
    }
    const int kept = numVert;
    const int rc = Modify_Clean(true, true, false);
    if (rc != 0) return fail(rc);
    // The vertex keys stand only while the clean kept every vertex.
    if (keys && numVert != kept) keys->used = false;
    return 0;
}
