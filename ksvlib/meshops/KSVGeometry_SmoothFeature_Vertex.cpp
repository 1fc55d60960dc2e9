// The feature smoother's per-vertex math out of line: the class thresholds
// and weights of a call's settings, and the sum of a vertex's edge terms.
#include <algorithm>
#include <cmath>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Vertex.h"

namespace ksvsmooth {

float ClassThreshold(float angleDeg)
{
    // Whole turns first (exactly, and nothing changes within one): past
    // about 1e38 degrees the argument would overflow to an infinity, whose
    // cosine is not a number.
    const float turn = std::fmod(angleDeg, 360.0f);
    const float arg = (turn + 90.0f) * 3.14159265358979323846f / 180.0f;
    return static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(arg)));
}

float ClassWeight(float factor)
{
    if (factor > 1.0f) return 0.0f;
    if (factor < 0.0f) return 1.0f;
    return 1.0f - factor;
}

float EdgeAngleSum(const KSVVector3f* in, int centre, const int* nb, int k, const KSVVector3f& unitN,
                   float degenerate, bool fours)
{
    const KSVVector3f c = in[centre];
    float acc = 0.0f;
#if KSV_SSE2
    if (fours) {
        const __m128 nx = _mm_set1_ps(unitN.x), ny = _mm_set1_ps(unitN.y), nz = _mm_set1_ps(unitN.z);
        const __m128 cx = _mm_set1_ps(c.x), cy = _mm_set1_ps(c.y), cz = _mm_set1_ps(c.z);
        const __m128 deg = _mm_set1_ps(degenerate);
        // The last group of fewer than four edges fills its spare lanes with its
        // first edge and leaves their terms out of the sum.
        for (int j = 0; j < k; j += 4) {
            const int lanes = std::min(4, k - j);
            const KSVVector3f& p0 = in[nb[j]];
            const KSVVector3f& p1 = lanes > 1 ? in[nb[j + 1]] : p0;
            const KSVVector3f& p2 = lanes > 2 ? in[nb[j + 2]] : p0;
            const KSVVector3f& p3 = lanes > 3 ? in[nb[j + 3]] : p0;
            const __m128 ex = _mm_sub_ps(_mm_setr_ps(p0.x, p1.x, p2.x, p3.x), cx);
            const __m128 ey = _mm_sub_ps(_mm_setr_ps(p0.y, p1.y, p2.y, p3.y), cy);
            const __m128 ez = _mm_sub_ps(_mm_setr_ps(p0.z, p1.z, p2.z, p3.z), cz);
            float t[4];
            _mm_storeu_ps(t, EdgeTerms4(ex, ey, ez, nx, ny, nz, deg));
            for (int l = 0; l < lanes; ++l) acc += t[l];
        }
        return acc;
    }
#else
    (void)fours;
#endif
    for (int j = 0; j < k; ++j) {
        const KSVVector3f e = in[nb[j]] - c;
        const float lenE = e.Length();
        acc += lenE < 1e-15f ? degenerate : 0.5f - 0.5f * Unit(e, lenE).Dot(unitN);
    }
    return acc;
}

}  // namespace ksvsmooth
