#pragma once
// The recursive split shared by the polyline and curve simplifications: marks
// the interior points it drops instead of moving them, so one compaction pass
// can follow (and carry any per-point data along with the points).
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVVector.h"

namespace ksvspline {

constexpr uint32_t kDroppedBits = 0x7FBFFFFFu;  // a NaN no arithmetic produces

inline bool IsDropped(float x)
{
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b == kDroppedBits;
}

inline void MarkDropped(float& x) { std::memcpy(&x, &kDroppedBits, 4); }

// Splits pts[0 .. count-1] at its farthest interior point until every
// interior point of a run lies strictly closer than tolerance to the run's
// chord, and marks those. Pos(element) gives an element's position.
template <typename T, typename Pos>
void MarkRecursive(T* pts, int count, float tolerance, Pos pos)
{
    const float tol2 = tolerance * tolerance;
    // Recurse into the shorter part and loop on the longer one, so the stack
    // stays logarithmic whatever the shape. The two parts share only their
    // end point, which is never dropped, so the order of work does not change
    // the result.
    while (count >= 3) {
        const KSVVector3f p0 = pos(pts[0]), pl = pos(pts[count - 1]);
        const KSVVector3f chord = pl - p0;
        const float len = chord.Length();
        const KSVVector3f u = chord * (1.0f / len);

        int far = -1;
        float farD2 = -1.0f;
        for (int i = 1; i < count - 1; ++i) {
            const KSVVector3f& pi = pos(pts[i]);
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
            if (d2 > farD2) {  // the first of equal maxima wins
                farD2 = d2;
                far = i;
            }
        }

        if (farD2 >= tol2) {
            if (count == 3) return;
            const int left = far + 1, right = count - far;
            if (left <= right) {
                MarkRecursive(pts, left, tolerance, pos);
                pts += far;
                count = right;
            } else {
                MarkRecursive(pts + far, right, tolerance, pos);
                count = left;
            }
            continue;
        }
        for (int i = 1; i < count - 1; ++i) MarkDropped(pos(pts[i]).x);
        return;
    }
}

}  // namespace ksvspline
