// Douglas-Peucker polyline simplification, in place.
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVMath.h"

namespace {

constexpr uint32_t kDroppedBits = 0x7FBFFFFFu;  // a NaN no arithmetic produces

bool IsDropped(const KSVVector3f& p)
{
    uint32_t b;
    std::memcpy(&b, &p.x, 4);
    return b == kDroppedBits;
}

}  // namespace

void KSVMath::SimplifyLinearSpline_recursive(KSVVector3f* pts, int count, float tolerance)
{
    const float tol2 = tolerance * tolerance;
    // Recurse into the shorter part and loop on the longer one, so the
    // stack stays logarithmic whatever the shape of the polyline. The two
    // parts share only their end point, which is never dropped, so the
    // order of work does not change the result.
    while (count >= 3) {
        const KSVVector3f p0 = pts[0], pl = pts[count - 1];
        const KSVVector3f chord = pl - p0;
        const float len = chord.Length();
        const KSVVector3f u = chord * (1.0f / len);

        int far = -1;
        float farD2 = -1.0f;
        for (int i = 1; i < count - 1; ++i) {
            const KSVVector3f& pi = pts[i];
            float d2;
            if (len < 1e-15f) {
                d2 = (pi - p0).LengthSquared();
            } else {
                const float s = u.Dot(pi - p0);
                if (s < 0.0f)
                    d2 = (pi - p0).LengthSquared();
                else if (s > len)
                    d2 = (pi - pl).LengthSquared();
                else
                    d2 = ((p0 - pi) + u * s).LengthSquared();
            }
            if (d2 > farD2) {
                farD2 = d2;
                far = i;
            }
        }

        if (farD2 >= tol2) {
            if (count == 3) return;
            const int left = far + 1, right = count - far;
            if (left <= right) {
                SimplifyLinearSpline_recursive(pts, left, tolerance);
                pts += far;
                count = right;
            } else {
                SimplifyLinearSpline_recursive(pts + far, right, tolerance);
                count = left;
            }
            continue;
        }
        for (int i = 1; i < count - 1; ++i) std::memcpy(&pts[i].x, &kDroppedBits, 4);
        return;
    }
}

void KSVMath::SimplifyLinearSpline(KSVVector3f* pts, int& count, float tolerance)
{
    if (!pts || count <= 2 || !(tolerance > 0.0f)) return;
    SimplifyLinearSpline_recursive(pts, count, tolerance);
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (!IsDropped(pts[i])) pts[kept++] = pts[i];
    count = kept;
}
