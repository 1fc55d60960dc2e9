// The point-triangle distance eight triangles at a time: on AVX in one
// sweep of eight lanes, else in two of four (SSE2), else one at a time, as
// the level allows.
#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVLanes.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMath_TriangleLanes.h"
#include "ksvlib/foundation/KSVPlatform.h"

#if KSV_X86_TARGETS
namespace {
using Lanes4 = ksvlanes::Floats4;
}  // namespace
#endif

void KSVMath::GetSquareDistancesBetweenPointAndTriangles(const KSVVector3f& p, int count,
                                                         const KSVVector3f* const a[8],
                                                         const KSVVector3f* const b[8],
                                                         const KSVVector3f* const c[8], float sq[8],
                                                         KSVVector3f barycentric[8])
{
    using namespace ksvmath_lanes;
    constexpr int N = 8;
    if (count <= 0) return;
    if (count > N) count = N;
    alignas(32) float out[kOutRows * N];
    // The lanes in use, from the output rows.
    const auto take = [&] {
        for (int l = 0; l < count; ++l) {
            sq[l] = out[kSq * N + l];
            barycentric[l] = KSVVector3f{out[kWa * N + l], out[kWb * N + l], out[kWc * N + l]};
        }
    };
    const KSVVector3f* const* corners[3] = {a, b, c};
    if (ksvcpu::Road(ksvcpu::kAvx)) {
        // A lane not in use measures p from p.
        const float* at[3][N];
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < N; ++l) at[k][l] = &(l < count ? *corners[k][l] : p).x;
        if (DistancesAvx(at[0], at[1], at[2], &p.x, out)) {
            take();
            return;
        }
    }
#if KSV_X86_TARGETS
    // Sweeps of four lanes, as far as lanes are in use; a lane not in use
    // measures p from p.
    if (ksvcpu::Road(ksvcpu::kSse2)) {
        for (int h = 0; 4 * h < count; ++h) {
            alignas(16) float in4[kRows * 4];
            alignas(16) float out4[kOutRows * 4];
            for (int l = 0; l < 4; ++l) {
                const int lane = 4 * h + l;
                for (int k = 0; k < 3; ++k) {
                    const KSVVector3f& v = lane < count ? *corners[k][lane] : p;
                    in4[(3 * k) * 4 + l] = v.x;
                    in4[(3 * k + 1) * 4 + l] = v.y;
                    in4[(3 * k + 2) * 4 + l] = v.z;
                }
                in4[kPx * 4 + l] = p.x;
                in4[kPy * 4 + l] = p.y;
                in4[kPz * 4 + l] = p.z;
            }
            Distances<Lanes4>(in4, out4);
            for (int r = 0; r < kOutRows; ++r)
                for (int l = 0; l < 4; ++l) out[r * N + 4 * h + l] = out4[r * 4 + l];
        }
        take();
        return;
    }
#endif
    for (int l = 0; l < count; ++l)
        sq[l] = GetSquareDistanceBetweenPointAndTriangle(p, *a[l], *b[l], *c[l], nullptr, &barycentric[l]);
}
