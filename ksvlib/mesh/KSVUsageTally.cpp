#include "ksvlib/mesh/KSVUsageTally.h"

#include <climits>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

namespace ksvfmt {

namespace {

#if KSV_SSE2
// True when none of the eight triangles at idx can be illegal: every corner
// in range and no two corners of a triangle equal. Reads idx[0..25].
inline bool EightTrianglesClean(const int* idx, unsigned numVert)
{
    // Unsigned "corner >= numVert" as a signed compare on biased values.
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i last = _mm_set1_epi32(static_cast<int>((numVert - 1) ^ 0x80000000u));
    // Corner k against corners k + 1 and k + 2: lanes 3t and 3t + 1 of the
    // first, lane 3t of the second belong to triangle t.
    static const int32_t kNext[24] = {-1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0,
                                      -1, -1, 0, -1, -1, 0, -1, -1, 0, -1, -1, 0};
    static const int32_t kSecond[24] = {-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0,
                                        -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0};
    __m128i bad = _mm_setzero_si128();
    for (int i = 0; i < 24; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i + 2));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kNext + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSecond + i));
        bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_xor_si128(a, bias), last));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi32(a, b), next));
        bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi32(a, c), second));
    }
    return _mm_movemask_epi8(bad) == 0;
}

// True when none of the eight quads at idx can be illegal: every corner in
// range and the four corners of each quad distinct. Reads idx[0..31].
inline bool EightQuadsClean(const int* idx, unsigned numVert)
{
    const __m128i bias = _mm_set1_epi32(INT32_MIN);
    const __m128i last = _mm_set1_epi32(static_cast<int>((numVert - 1) ^ 0x80000000u));
    __m128i bad = _mm_setzero_si128();
    for (int i = 0; i < 32; i += 4) {
        // A quad against itself turned by one corner (a-b, b-c, c-d, d-a) and
        // by two (a-c, b-d): every pair of its corners.
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i));
        const __m128i by1 = _mm_shuffle_epi32(q, _MM_SHUFFLE(0, 3, 2, 1));
        const __m128i by2 = _mm_shuffle_epi32(q, _MM_SHUFFLE(1, 0, 3, 2));
        bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_xor_si128(q, bias), last));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi32(q, by1));
        bad = _mm_or_si128(bad, _mm_cmpeq_epi32(q, by2));
    }
    return _mm_movemask_epi8(bad) == 0;
}
#endif

}  // namespace

bool UsageTally::Start(int numVert)
{
    if (numVert <= 0) return false;
    m_mark = ksvmem::AllocZero<unsigned char>(m_rec, numVert);
    if (!m_mark) return false;
    m_numVert = numVert;
    return true;
}

void UsageTally::Advance(const unsigned char* counts, int64_t polysIn, const int* idx, int64_t nodesIn)
{
    if (!m_mark) return;
    unsigned char* const mark = m_mark;
    const unsigned V = static_cast<unsigned>(m_numVert);
    int64_t p = m_poly, k = m_node, illegal = 0, outside = 0;
    // Eight clean polygons at once with SSE2 where the level allows it; the
    // marks and counts are those of the polygon by polygon road.
    const bool wide = ksvcpu::Road(ksvcpu::kSse2);
#if !KSV_SSE2
    (void)wide;
#endif
    while (p < polysIn) {
        if (polysIn - p >= 8 && nodesIn - k >= 24 && ksvdyn::EightTriangles(counts + p)) {
            const int* t = idx + k;
#if KSV_SSE2
            if (wide && nodesIn - k >= 26 && EightTrianglesClean(t, V)) {
                for (int i = 0; i < 24; ++i) mark[t[i]] = 1;
                p += 8;
                k += 24;
                continue;
            }
#endif
            for (int i = 0; i < 8; ++i, t += 3) {
                const unsigned a = static_cast<unsigned>(t[0]), b = static_cast<unsigned>(t[1]),
                               c = static_cast<unsigned>(t[2]);
                const int out = (a >= V) + (b >= V) + (c >= V);
                if (out == 0) {
                    mark[a] = 1;
                    mark[b] = 1;
                    mark[c] = 1;
                } else {
                    outside += out;
                    if (a < V) mark[a] = 1;
                    if (b < V) mark[b] = 1;
                    if (c < V) mark[c] = 1;
                }
                illegal += (out | (a == b) | (a == c) | (b == c)) != 0;
            }
            p += 8;
            k += 24;
            continue;
        }
#if KSV_SSE2
        // Eight clean quads at once; any other block goes polygon by polygon.
        if (wide && polysIn - p >= 8 && nodesIn - k >= 32 && ksvdyn::EightQuads(counts + p) &&
            EightQuadsClean(idx + k, V)) {
            const int* t = idx + k;
            for (int i = 0; i < 32; ++i) mark[t[i]] = 1;
            p += 8;
            k += 32;
            continue;
        }
#endif
        const int c = counts[p];
        if (nodesIn - k < c) break;
        const int* t = idx + k;
        for (int i = 0; i < c; ++i) {
            if (ksvdyn::InRange(t[i], m_numVert))
                mark[t[i]] = 1;
            else
                ++outside;
        }
        illegal += ksvdyn::PolyIsIllegal(t, c, m_numVert) ? 1 : 0;
        k += c;
        ++p;
    }
    m_poly = p;
    m_node = k;
    m_illegal += illegal;
    m_outside += outside;
}

void HandUsageCounts(KSVGeometry& mesh, int64_t used, int64_t illegal)
{
    mesh.dynNumVertUsedCount = static_cast<int>(used);
    mesh.dynNumVertUnusedCount = mesh.numVert - static_cast<int>(used);
    mesh.dynNumPolyIllegalCount = static_cast<int>(illegal);
}

void UsageTally::Finish(KSVGeometry& mesh) const
{
    if (!m_mark || !mesh.vertPos || mesh.numVert != m_numVert || m_poly != (mesh.numPoly > 0 ? mesh.numPoly : 0))
        return;
    int64_t used = 0;
    for (int v = 0; v < m_numVert; ++v) used += m_mark[v];
    HandUsageCounts(mesh, used, m_illegal);
}

}  // namespace ksvfmt
