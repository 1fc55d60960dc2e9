// The eight-lane point-triangle distance, built for the avx level (see the
// build file); called only where the level (KSVCpu.h) is avx or above. Shares
// no inline function built for another level with the rest of the library:
// it includes nothing of it but the lane headers, and of the shared lanes
// uses only the eight floats, whose operations carry the avx level's
// attribute wherever they are built.
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_AVX_BUILD
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMath_TriangleLanes.h"

#if KSV_AVX_BUILD
namespace {

using Lanes8 = ksvlanes::Floats8;

}  // namespace

bool ksvmath_lanes::DistancesAvx(const float* const a[8], const float* const b[8], const float* const c[8],
                                 const float p[3], float* out)
{
    __m256 rows[kRows];
    const float* const* corners[3] = {a, b, c};
    for (int k = 0; k < 3; ++k)
        for (int d = 0; d < 3; ++d) {
            const float* const* v = corners[k];
            rows[3 * k + d] = _mm256_setr_ps(v[0][d], v[1][d], v[2][d], v[3][d], v[4][d], v[5][d], v[6][d], v[7][d]);
        }
    for (int d = 0; d < 3; ++d) rows[kPx + d] = _mm256_set1_ps(p[d]);
    DistancesOfRows<Lanes8>(rows, out);
    return true;
}
#else
bool ksvmath_lanes::DistancesAvx(const float* const*, const float* const*, const float* const*, const float*, float*)
{
    return false;
}
#endif
