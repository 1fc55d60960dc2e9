// The feature smoother's class directions: at each vertex the unit sum of
// its polygons' normals, from walks over the polygons that reach each
// thread's range of vertices (a team's first walk notes its runs for the
// walks after), and the polygons' normal corners that the walks take the
// normals at, chosen once from the start positions.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_PolyGeometry.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_ClassWalk.h"

namespace ksvsmooth {

namespace {

// Where a polygon whose corners are all vertices (c >= 3) takes its normal
// at these positions: its first corner whose cosine does not read back as
// +-1 (else corner 0), in bits 0-7, and in bit 8 whether that corner is
// reflex, which turns the normal over. It is what the polygon's node flags
// tell ksvdyn::PolygonNormalFromNodeFlags, in two bytes a polygon instead of
// four a corner, and mostly without the corners' cosines past the first.
uint16_t NormalCorner(const int* idx, int c, const KSVVector3f* pos)
{
    auto at = [&](int k) -> const KSVVector3f& { return pos[idx[k]]; };
    auto prev = [&](int k) -> const KSVVector3f& { return pos[idx[k > 0 ? k - 1 : c - 1]]; };
    auto next = [&](int k) -> const KSVVector3f& { return pos[idx[k + 1 < c ? k + 1 : 0]]; };
    int j = 0;
    for (int k = 0; k < c; ++k)
        if (ksvdyn::CornerCosineBelowOne(prev(k), at(k), next(k))) {
            j = k;
            break;
        }
    if (c <= 3) return static_cast<uint16_t>(j);
    KSVVector3f cross[255];
    unsigned char convex[255];
    for (int k = 0; k < c; ++k) {
        cross[k] = ksvdyn::CornerCross(prev(k), at(k), next(k));
        convex[k] = 1;
    }
    ksvdyn::CornerConvexity(idx, c, pos, cross, convex, 1);
    return static_cast<uint16_t>(j | (convex[j] ? 0 : 0x100));
}

// NormalCorner of four triangles in a row (corners idx[0 .. 11], all
// vertices): corner 0 wherever its cosine is clearly below 1, four lanes
// at once.
#if KSV_SSE2
// The sides at corner 0 of four triangles in a row (corners idx[0 .. 11]),
// one lane per triangle: u towards corner 2 (the one before), v towards
// corner 1 (the one after).
// Each corner is read as one row of 16 bytes (x, y, z and a lane to
// ignore; the last vector of the array, whose 16 bytes would reach past its
// end, coordinate by coordinate), the sides are taken row by row, and the
// four rows of each side are turned into lanes: fewer reads and shuffles
// than gathering each coordinate, and the same subtractions.
struct CornerZeroSides4
{
    __m128 ux, uy, uz, vx, vy, vz;
    CornerZeroSides4(const int* idx, const KSVVector3f* pos, int last)
    {
        auto row = [&](int i) {
            if (i != last) return _mm_loadu_ps(reinterpret_cast<const float*>(pos + i));
            return _mm_setr_ps(pos[i].x, pos[i].y, pos[i].z, 0.0f);
        };
        __m128 u[4], v[4];
        for (int t = 0; t < 4; ++t) {
            const __m128 a = row(idx[3 * t]);
            u[t] = _mm_sub_ps(row(idx[3 * t + 2]), a);
            v[t] = _mm_sub_ps(row(idx[3 * t + 1]), a);
        }
        Lanes(u, ux, uy, uz);
        Lanes(v, vx, vy, vz);
    }
    // x, y and z of four rows as lanes.
    static void Lanes(const __m128* r, __m128& x, __m128& y, __m128& z)
    {
        const __m128 lo01 = _mm_unpacklo_ps(r[0], r[1]), lo23 = _mm_unpacklo_ps(r[2], r[3]);
        const __m128 hi01 = _mm_unpackhi_ps(r[0], r[1]), hi23 = _mm_unpackhi_ps(r[2], r[3]);
        x = _mm_movelh_ps(lo01, lo23);
        y = _mm_movehl_ps(lo23, lo01);
        z = _mm_movelh_ps(hi01, hi23);
    }
};
#endif

void TriangleNormalCorners4(const int* idx, const KSVVector3f* pos, int last, uint16_t* out, bool fours)
{
#if KSV_SSE2
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        const int clear = ksvdyn::CornersDecideAtOnce4(s.ux, s.uy, s.uz, s.vx, s.vy, s.vz);
        for (int t = 0; t < 4; ++t) out[t] = (clear >> t) & 1 ? uint16_t(0) : NormalCorner(idx + 3 * t, 3, pos);
        return;
    }
#else
    (void)fours;
#endif
    (void)last;
    for (int t = 0; t < 4; ++t) out[t] = NormalCorner(idx + 3 * t, 3, pos);
}

// The normal of a polygon whose corners are all vertices, taken where
// `corner` (from NormalCorner) says: the same operations as
// ksvdyn::PolygonNormalFromNodeFlags, so the same bits.
inline KSVVector3f NormalAt(const int* idx, int c, uint16_t corner, const KSVVector3f* pos)
{
    const int j = corner & 0xFF;
    KSVVector3f n = ksvdyn::CornerCross(pos[idx[j > 0 ? j - 1 : c - 1]], pos[idx[j]], pos[idx[j + 1 < c ? j + 1 : 0]]);
    const float len = n.Length();
    if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
    if (corner & 0x100) n = -n;
    return n;
}

#if KSV_SSE2
// The four triangles' normals from their sides at corner 0, where that is
// their normal corner, else each as NormalAt.
inline void NormalsFromSides4(const CornerZeroSides4& s, const int* idx, const uint16_t* corner,
                              const KSVVector3f* pos, KSVVector3f* out)
{
    const __m128 nx = _mm_sub_ps(_mm_mul_ps(s.uz, s.vy), _mm_mul_ps(s.uy, s.vz));
    const __m128 ny = _mm_sub_ps(_mm_mul_ps(s.ux, s.vz), _mm_mul_ps(s.uz, s.vx));
    const __m128 nz = _mm_sub_ps(_mm_mul_ps(s.uy, s.vx), _mm_mul_ps(s.ux, s.vy));
    alignas(16) float r[3][4];
    ksvdyn::UnitCrosses4(nx, ny, nz, r);
    for (int t = 0; t < 4; ++t)
        out[t] = corner[t] == 0 ? KSVVector3f{r[0][t], r[1][t], r[2][t]} : NormalAt(idx + 3 * t, 3, corner[t], pos);
}
#endif

// Normals of four triangles in a row (corners idx[0 .. 11], all vertices),
// each as NormalAt: those taken at corner 0 (nearly every one) four lanes
// wide, the very same operations.
__attribute__((always_inline)) inline void TriangleNormals4(const int* idx, const uint16_t* corner,
                                                            const KSVVector3f* pos, int last, KSVVector3f* out,
                                                            bool fours)
{
#if KSV_SSE2
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        NormalsFromSides4(s, idx, corner, pos, out);
        return;
    }
#else
    (void)fours;
#endif
    (void)last;
    for (int t = 0; t < 4; ++t) out[t] = NormalAt(idx + 3 * t, 3, corner[t], pos);
}

// TriangleNormalCorners4 and TriangleNormals4 of the same four triangles at
// the same positions, the corners at corner 0 gathered once for both.
void TriangleNormalsAndCorners4(const int* idx, const KSVVector3f* pos, int last, uint16_t* corner, KSVVector3f* out,
                                bool fours)
{
#if KSV_SSE2
    if (fours) {
        const CornerZeroSides4 s(idx, pos, last);
        const int clear = ksvdyn::CornersDecideAtOnce4(s.ux, s.uy, s.uz, s.vx, s.vy, s.vz);
        for (int t = 0; t < 4; ++t) corner[t] = (clear >> t) & 1 ? uint16_t(0) : NormalCorner(idx + 3 * t, 3, pos);
        NormalsFromSides4(s, idx, corner, pos, out);
        return;
    }
#endif
    TriangleNormalCorners4(idx, pos, last, corner, fours);
    TriangleNormals4(idx, corner, pos, last, out, fours);
}

// One thread's walk for the class directions of the vertices lo .. hi - 1:
// the sum of the normals of each vertex's polygons (a polygon once for each
// corner it has there), added in polygon order, adding only at its own
// vertices. `count`: the first walk, which also counts the corners at each
// vertex (the same in every walk); `choose`: also choose the normal corners,
// on one thread, which walks every polygon once. The normals come from the
// positions `pos` at the corners NormalCorner chose at the start positions.
template <bool count, bool choose>
class ClassNormalWalk
{
public:
    ClassNormalWalk(KSVVector3f* sums, unsigned char* many, uint16_t* corner, const unsigned char* counts,
                    const int* polyVInd, const KSVVector3f* pos, int n, int lo, int hi, bool fours)
        : m_sums(sums),
          m_many(many),
          m_corner(corner),
          m_counts(counts),
          m_polyVInd(polyVInd),
          m_pos(pos),
          m_n(n),
          m_base(static_cast<unsigned>(lo)),
          m_width(static_cast<unsigned>(hi - lo)),
          // A thread that owns every vertex adds at every corner of a
          // polygon whose corners are all vertices without testing each, and
          // meets no polygon without a corner of its own but one that adds
          // nothing.
          m_whole(lo == 0 && hi == n),
          m_fours(fours)
    {
        // Later walks find their sums cleared by the last pass that read them.
        if constexpr (count)
            for (int v = lo; v < hi; ++v) {
                sums[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
                many[v] = 0;
            }
    }

    // The polygons of the runs a walk before noted.
    void Runs(const std::vector<PolygonRun>& known)
    {
        for (const PolygonRun& r : known) {
            const int* idx = m_polyVInd + r.node;
            for (int p = r.first; p < r.end;) {
                if (AddFour(p, r.end, idx)) {
                    p += 4;
                    idx += 12;
                    continue;
                }
                Add(p, idx);
                idx += m_counts[p];
                ++p;
            }
        }
    }

    // The polygons of the stretches [stretch, stretchEnd) that touch the
    // range, each joining the runs in `note` (when given; on one thread none
    // are noted). False when a run could not be noted.
    bool Stretches(const PolygonRun* stretch, const PolygonRun* stretchEnd, std::vector<PolygonRun>* note)
    {
        bool noted = true;
        // Polygons p .. p + num - 1 join the runs.
        auto noteRun = [&](int p, int num, int64_t node) {
            if (note && !note->empty() && note->back().end == p) {
                note->back().end = p + num;
            } else if (note) {
                try {
                    note->push_back(PolygonRun{p, p + num, node});
                } catch (const std::bad_alloc&) {
                    noted = false;
                    note = nullptr;
                }
            }
        };
        const unsigned char* const counts = m_counts;
        for (; stretch != stretchEnd; ++stretch) {
            const int* idx = m_polyVInd + stretch->node;
            int64_t node = stretch->node;
            for (int p = stretch->first; p < stretch->end; ++p) {
                // Four triangles in lanes where each reaches the range.
                const bool four = stretch->end - p >= 4 && counts[p] == 3 && counts[p + 1] == 3 &&
                                  counts[p + 2] == 3 && counts[p + 3] == 3;
                if (four && Touches(idx, 3) && Touches(idx + 3, 3) && Touches(idx + 6, 3) && Touches(idx + 9, 3) &&
                    AddFour(p, stretch->end, idx)) {
                    noteRun(p, 4, node);
                    p += 3;
                    idx += 12;
                    node += 12;
                    continue;
                }
                const int c = counts[p];
                if (Touches(idx, c)) {
                    Add(p, idx);
                    noteRun(p, 1, node);
                }
                idx += c;
                node += c;
            }
        }
        return noted;
    }

    // The counted corners become the bit of the vertices that may measure.
    void Finish(const int* adjNum, int lo, int hi)
    {
        if constexpr (count)
            for (int v = lo; v < hi; ++v) m_many[v] = adjNum[v] > 1 && m_many[v] > 1 ? 2 : 0;
    }

private:
    void AddNormal(const int* idx, int c, const KSVVector3f& nrm, bool valid)
    {
        KSVVector3f* const sums = m_sums;
        unsigned char* const many = m_many;
        if (m_whole && valid) {
            for (int k = 0; k < c; ++k) {
                sums[idx[k]] += nrm;
                if constexpr (count) many[idx[k]] = static_cast<unsigned char>(std::min(2, many[idx[k]] + 1));
            }
            return;
        }
        const unsigned base = m_base, width = m_width;
        for (int k = 0; k < c; ++k)
            if (static_cast<unsigned>(idx[k]) - base < width) {
                sums[idx[k]] += nrm;
                if constexpr (count) many[idx[k]] = static_cast<unsigned char>(std::min(2, many[idx[k]] + 1));
            }
    }
    void Add(int p, const int* idx)
    {
        const int c = m_counts[p];
        const bool valid = ksvdyn::CornersInRange(idx, c, m_n);
        if constexpr (choose) m_corner[p] = c >= 3 && valid ? NormalCorner(idx, c, m_pos) : 0;
        KSVVector3f nrm{0.0f, 0.0f, 0.0f};
        if (valid) nrm = NormalAt(idx, c, m_corner[p], m_pos);
        AddNormal(idx, c, nrm, valid);
    }
    // Polygons p .. p + 3 (before `end`) when they are triangles whose
    // corners are all vertices: their normals four lanes wide, added in the
    // same order.
    bool AddFour(int p, int end, const int* idx)
    {
        const unsigned char* const counts = m_counts;
        if (end - p < 4 || counts[p] != 3 || counts[p + 1] != 3 || counts[p + 2] != 3 || counts[p + 3] != 3 ||
            !ksvdyn::CornersInRange(idx, 12, m_n))
            return false;
        KSVVector3f four[4];
        if constexpr (choose)
            TriangleNormalsAndCorners4(idx, m_pos, m_n - 1, m_corner + p, four, m_fours);
        else
            TriangleNormals4(idx, m_corner + p, m_pos, m_n - 1, four, m_fours);
        for (int q = 0; q < 4; ++q) AddNormal(idx + 3 * q, 3, four[q], true);
        return true;
    }
    bool Touches(const int* idx, int c) const
    {
        bool any = m_whole;
        for (int k = 0; k < c && !any; ++k) any = static_cast<unsigned>(idx[k]) - m_base < m_width;
        return any;
    }

    KSVVector3f* const m_sums;
    unsigned char* const m_many;  // while counting: corners at the vertex, up to 2
    uint16_t* const m_corner;
    const unsigned char* const m_counts;
    const int* const m_polyVInd;
    const KSVVector3f* const m_pos;
    const int m_n;
    const unsigned m_base, m_width;
    const bool m_whole;
    const bool m_fours;
};

}  // namespace

ClassDirections::ClassDirections(const KSVGeometry& g, const KSVVector3f* pos, KSVVector3f* sums,
                                 unsigned char* measured, int usable, int team, bool fours)
    : m_g(g),
      m_pos(pos),
      m_sums(sums),
      m_measured(measured),
      m_n(g.numVert),
      m_usable(usable),
      m_team(team),
      m_fours(fours),
      m_runs(static_cast<size_t>(team))
{
}

void ClassDirections::BuildReach() { m_reach.Build(m_usable, m_g.polyNumNodes, m_g.polyVInd, m_n, m_team); }


// The corners the normals are taken at, from the start positions.
void ClassDirections::ChooseCorners(uint16_t* corner) const
{
    uint16_t* const out = corner;
    const unsigned char* const counts = m_g.polyNumNodes;
    const int* const polyVInd = m_g.polyVInd;
    const KSVVector3f* const own = m_pos;
    const int n = m_n;
    const bool fours = m_fours;
    ksvthread::ForPolygonBlocks(m_g.threading, m_usable, counts, [&](int lo, int hi, int64_t first) {
        const int* idx = polyVInd + first;
        for (int p = lo; p < hi;) {
            if (hi - p >= 4 && counts[p] == 3 && counts[p + 1] == 3 && counts[p + 2] == 3 && counts[p + 3] == 3 &&
                ksvdyn::CornersInRange(idx, 12, n)) {
                TriangleNormalCorners4(idx, own, n - 1, out + p, fours);
                p += 4;
                idx += 12;
                continue;
            }
            const int c = counts[p];
            out[p] = c >= 3 && ksvdyn::CornersInRange(idx, c, n) ? NormalCorner(idx, c, own) : 0;
            idx += c;
            ++p;
        }
    });
}

void ClassDirections::Take(bool choose, uint16_t* corner, const int* adjNum)
{
    const bool count = !m_counted;
    const int known = m_runThreads;
    const int n = m_n;
    int threadsUsed = 0;
    bool noted = true;
#pragma omp parallel num_threads(m_team)
    {
        const int threads = omp_get_num_threads(), t = omp_get_thread_num();
        int64_t lo, hi;
        ksvthread::ThreadShare(n, threads, t, lo, hi);
        const bool useRuns = threads > 1 && threads == known;
        std::vector<PolygonRun>* note = threads > 1 && !useRuns ? &m_runs[static_cast<size_t>(t)] : nullptr;
        const std::vector<PolygonRun>* runs = useRuns ? &m_runs[static_cast<size_t>(t)] : nullptr;
        bool mine = true;
        if (note) note->clear();
        const int l = static_cast<int>(lo), h = static_cast<int>(hi);
        if (lo < hi && choose)
            Walk<true, true>(threads, t, l, h, note, runs, mine, corner, adjNum);
        else if (lo < hi && count)
            Walk<true, false>(threads, t, l, h, note, runs, mine, corner, adjNum);
        else if (lo < hi)
            Walk<false, false>(threads, t, l, h, note, runs, mine, corner, adjNum);
        if (!mine) {
#pragma omp atomic write
            noted = false;
        }
        if (t == 0) threadsUsed = threads;
    }
    if (threadsUsed != known) m_runThreads = threadsUsed > 1 && noted ? threadsUsed : 0;
    m_counted = true;
}

// Thread t's walk over the polygons that reach its range lo .. hi - 1: the
// runs `known` noted before, else the stretches of the blocks that reach the
// range (else every polygon), noting its runs in `note`.
template <bool count, bool choose>
void ClassDirections::Walk(int threads, int t, int lo, int hi, std::vector<PolygonRun>* note,
                           const std::vector<PolygonRun>* known, bool& noted, uint16_t* corner, const int* adjNum)
{
    ClassNormalWalk<count, choose> walk(m_sums, m_measured, corner, m_g.polyNumNodes, m_g.polyVInd, m_pos, m_n, lo,
                                        hi, m_fours);
    if (known) {
        walk.Runs(*known);
    } else {
        const int usable = m_usable;
        const PolygonRun every{0, usable, 0};
        std::vector<PolygonRun> blocks;
        try {
            m_reach.ForThread(usable, threads, t, [&](int begin, int end, int64_t node) {
                blocks.push_back(PolygonRun{begin, end, node});
            });
        } catch (const std::bad_alloc&) {
            blocks.clear();
        }
        const PolygonRun* stretch = blocks.empty() ? &every : blocks.data();
        const PolygonRun* const stretchEnd = blocks.empty() ? &every + 1 : blocks.data() + blocks.size();
        if (!walk.Stretches(stretch, stretchEnd, note)) noted = false;
    }
    walk.Finish(adjNum, lo, hi);
}

}  // namespace ksvsmooth
