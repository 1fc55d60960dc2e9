#include "ksvlib/foundation/KSVNearestGrid.h"

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ksvlib/foundation/KSVCpu.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The next float above a finite x, as std::nextafter(x, inf) gives it,
// without a call into the math library (a query takes three or four).
float Up(float x)
{
    if (x == 0.0f) return std::numeric_limits<float>::denorm_min();
    if (!(x < kInf && x > -kInf)) return x;
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits += x > 0.0f ? 1 : -1;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// The next float below x.
float Down(float x) { return -Up(-x); }

}  // namespace

void KSVNearestGrid::Clear()
{
    if (m_memory) {
        ksvmem::Free(*m_memory, m_xs);
        ksvmem::Free(*m_memory, m_ys);
        ksvmem::Free(*m_memory, m_zs);
        ksvmem::Free(*m_memory, m_ids);
        ksvmem::Free(*m_memory, m_start);
    }
    m_memory = nullptr;
    m_elemPos = nullptr;
    m_numElements = 0;
    m_numHeld = 0;
    m_built = false;
}

bool KSVNearestGrid::Build(const KSVVector3f* positions, int count, KSVMemory& rec, ksv_enum_threading threading,
                           void (*beside)(void*), void* user)
{
    Clear();
    bool made = positions && count > 0 && Plan(positions, count, rec);
    // The fill on one thread, the caller's work on another of the default
    // team (a team of another size would have the runtime end and start
    // threads); the fill takes no memory meanwhile.
    const int team = made && beside && threading == ksv_threadingMulti ? omp_get_max_threads() : 1;
    int* cellOf = made ? ksvmem::Alloc<int>(rec, count) : nullptr;
    made = made && cellOf;
#pragma omp parallel num_threads(team)
    {
#pragma omp single nowait
        if (beside) beside(user);
#pragma omp single nowait
        if (made) Fill(positions, count, cellOf);
    }
    ksvmem::Free(rec, cellOf);
    if (!made) {
        Clear();
        return false;
    }
    m_elemPos = positions;
    m_numElements = count;
    m_built = true;
    return true;
}

bool KSVNearestGrid::Plan(const KSVVector3f* positions, int count, KSVMemory& rec)
{
    // Elements without a number are never the closest: they stay out.
    float spanLo[3] = {kInf, kInf, kInf}, spanHi[3] = {-kInf, -kInf, -kInf};
    int held = 0;
    for (int i = 0; i < count; ++i) {
        const float p[3] = {positions[i].x, positions[i].y, positions[i].z};
        if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
        for (int a = 0; a < 3; ++a) {
            if (std::isinf(p[a])) return false;
            spanLo[a] = p[a] < spanLo[a] ? p[a] : spanLo[a];
            spanHi[a] = p[a] > spanHi[a] ? p[a] : spanHi[a];
        }
        ++held;
    }
    if (held == 0 || !Size(spanLo, spanHi, held)) return false;
    const int64_t cells = int64_t(m_dims[0]) * m_dims[1] * m_dims[2];
    m_memory = &rec;
    m_numHeld = held;
    m_start = ksvmem::Alloc<int>(rec, cells + 2);
    m_xs = ksvmem::Alloc<float>(rec, held + kPad);
    m_ys = ksvmem::Alloc<float>(rec, held + kPad);
    m_zs = ksvmem::Alloc<float>(rec, held + kPad);
    m_ids = ksvmem::Alloc<int>(rec, held + kPad);
    return m_start && m_xs && m_ys && m_zs && m_ids;
}

void KSVNearestGrid::Fill(const KSVVector3f* positions, int count, int* cellOf)
{
    // Counts at m_start[c + 2], their running sums, then each element placed
    // at m_start[c + 1], which ends at cell c + 1's first place: the elements
    // of a cell in index order.
    const int64_t cells = int64_t(m_dims[0]) * m_dims[1] * m_dims[2];
    std::memset(m_start, 0, sizeof(int) * size_t(cells + 2));
    for (int i = 0; i < count; ++i) {
        const KSVVector3f& p = positions[i];
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
            cellOf[i] = -1;
            continue;
        }
        const int c = (CellAlong(2, p.z) * m_dims[1] + CellAlong(1, p.y)) * m_dims[0] + CellAlong(0, p.x);
        cellOf[i] = c;
        ++m_start[c + 2];
    }
    for (int64_t c = 2; c < cells + 2; ++c) m_start[c] += m_start[c - 1];
    for (int i = 0; i < count; ++i) {
        const int c = cellOf[i];
        if (c < 0) continue;
        const int at = m_start[c + 1]++;
        m_xs[at] = positions[i].x;
        m_ys[at] = positions[i].y;
        m_zs[at] = positions[i].z;
        m_ids[at] = i;
    }
    for (int k = 0; k < kPad; ++k) {
        m_xs[m_numHeld + k] = m_ys[m_numHeld + k] = m_zs[m_numHeld + k] = std::numeric_limits<float>::quiet_NaN();
        m_ids[m_numHeld + k] = -1;
    }
}

bool KSVNearestGrid::Size(const float spanLo[3], const float spanHi[3], int held)
{
    // Cubic cells, about as many as elements: the smallest edge (from a
    // 2048th of the longest extent up) that keeps them within that count.
    float extent[3], longest = 0.0f;
    for (int a = 0; a < 3; ++a) {
        extent[a] = spanHi[a] - spanLo[a];
        if (!(extent[a] < kInf)) return false;  // the span overflows
        longest = extent[a] > longest ? extent[a] : longest;
    }
    float edge = longest / 2048.0f;
    auto cellsAt = [&](float e) {
        double n = 1.0;
        for (int a = 0; a < 3; ++a) n *= e > 0.0f ? std::floor(double(extent[a]) / e) + 1.0 : 1.0;
        return n;
    };
    while (edge > 0.0f && cellsAt(edge) > double(held)) edge *= 1.25f;
    m_boxLo = {spanLo[0], spanLo[1], spanLo[2]};
    m_boxHi = {spanHi[0], spanHi[1], spanHi[2]};
    for (int a = 0; a < 3; ++a) {
        m_lo[a] = spanLo[a];
        m_scale[a] = edge > 0.0f ? 1.0f / edge : 0.0f;
        m_dims[a] = edge > 0.0f ? static_cast<int>(std::floor(double(extent[a]) / edge)) + 1 : 1;
    }
    return true;
}

bool KSVNearestGrid::CellsWithin(const KSVVector3f& q, float d2, int from[3], int to[3]) const
{
    // A reach whose square, rounded, exceeds d2. An element in a cell before
    // the one of a coordinate at least the reach below q (or after, above)
    // differs from q by more than the reach along that axis: its distance,
    // rounded, is beyond d2.
    float reach = std::sqrt(d2);
    if (reach < 1e-18f) reach = 1e-18f;  // its square stays a normal number
    while (!(reach * reach > d2)) reach = Up(reach);
    const float c[3] = {q.x, q.y, q.z};
    int opened = 1;
    for (int a = 0; a < 3; ++a) {
        from[a] = CellAlong(a, Down(c[a] - reach));
        to[a] = CellAlong(a, Up(c[a] + reach));
        opened *= to[a] - from[a] + 1;
        if (opened > kMaxCells) return false;
    }
    return true;
}

template <bool kWide>
void KSVNearestGrid::Scan(const KSVVector3f& q, const int from[3], const int to[3], Best& best) const
{
    // Lanes of four along each row of cells (one run of elements), with SSE2
    // on the wide road, else one lane after another; the distances
    // as the copy takes them, no multiply-add contracted, so both give the
    // same bits.
    for (int z = from[2]; z <= to[2]; ++z)
        for (int y = from[1]; y <= to[1]; ++y) {
            const int row = (z * m_dims[1] + y) * m_dims[0];
            const int b = m_start[row + from[0]], e = m_start[row + to[0] + 1];
            for (int j = b; j < e; j += 4) {
                float d[4];
                unsigned near = 0;
#if KSV_SSE2
                if constexpr (kWide) {
                    const __m128 dx = _mm_sub_ps(_mm_set1_ps(q.x), _mm_loadu_ps(m_xs + j));
                    const __m128 dy = _mm_sub_ps(_mm_set1_ps(q.y), _mm_loadu_ps(m_ys + j));
                    const __m128 dz = _mm_sub_ps(_mm_set1_ps(q.z), _mm_loadu_ps(m_zs + j));
                    const __m128 s =
                        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                    _mm_storeu_ps(d, s);
                    near = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(s, _mm_set1_ps(best.d2))));
                } else
#endif
                {
                    for (int l = 0; l < 4; ++l) {
                        const float dx = q.x - m_xs[j + l], dy = q.y - m_ys[j + l], dz = q.z - m_zs[j + l];
                        d[l] = dx * dx + dy * dy + dz * dz;
                        if (d[l] <= best.d2) near |= 1u << l;
                    }
                }
                if (e - j < 4) near &= (1u << (e - j)) - 1;  // lanes past the row
                for (; near; near &= near - 1) {
                    const int l = __builtin_ctz(near);
                    if (d[l] < best.d2) {
                        best = {d[l], m_ids[j + l], 1};
                    } else if (d[l] == best.d2 && m_ids[j + l] != best.index) {
                        ++best.count;
                    }
                }
            }
        }
}

int KSVNearestGrid::FindClosestElement(const KSVVector3f& q, int hint, float& distanceSquared) const
{
    if (!m_built || hint < 0 || hint >= m_numElements) return kAskCopy;
    if (!(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z))) return kAskCopy;
    const KSVVector3f& h = m_elemPos[hint];
    const float hx = q.x - h.x, hy = q.y - h.y, hz = q.z - h.z;
    Best best = {hx * hx + hy * hy + hz * hz, hint, 1};
    if (!(best.d2 < kInf)) return kAskCopy;  // no number, or too far to tell
    return ksvcpu::Road(ksvcpu::kSse2) ? Search<true>(q, best, distanceSquared)
                                       : Search<false>(q, best, distanceSquared);
}

template <bool kWide>
int KSVNearestGrid::Search(const KSVVector3f& q, Best best, float& distanceSquared) const
{
    // The cells within the hint's distance hold every element at the least
    // distance. When they are too many, q's own cell may bring the best
    // closer first; the cells within that are searched afresh.
    int from[3], to[3];
    if (!CellsWithin(q, best.d2, from, to)) {
        const int at[3] = {CellAlong(0, q.x), CellAlong(1, q.y), CellAlong(2, q.z)};
        Scan<kWide>(q, at, at, best);
        if (!CellsWithin(q, best.d2, from, to)) return kAskCopy;
        best.count = 1;
    }
    Scan<kWide>(q, from, to, best);
    distanceSquared = best.d2;
    return best.count > 1 ? kTie : best.index;
}
