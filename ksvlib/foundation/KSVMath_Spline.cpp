// Douglas-Peucker polyline simplification, in place.
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVSplineSimplify.h"

void KSVMath::SimplifyLinearSpline_recursive(KSVVector3f* pts, int count, float tolerance)
{
    ksvspline::MarkRecursive(pts, count, tolerance, [](KSVVector3f& p) -> KSVVector3f& { return p; });
}

// Null points, fewer than three points, or a tolerance not above zero (NaN included) leave
// everything untouched. Otherwise the points MarkRecursive flags are squeezed out in order and
// count shrinks to the rest.
void KSVMath::SimplifyLinearSpline(KSVVector3f* pts, int& count, float tolerance)
{
    if (!pts || count <= 2 || !(tolerance > 0.0f)) return;
    SimplifyLinearSpline_recursive(pts, count, tolerance);
    int kept = 0;
    for (int i = 0; i < count; ++i)
        if (!ksvspline::IsDropped(pts[i].x)) pts[kept++] = pts[i];
    count = kept;
}
