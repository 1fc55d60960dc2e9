// Reading a curve along its length: the lazy refresh of tangents, up vectors
// and segment lengths, the total length, carried up vectors and the values at
// a distance from the start.
#include <cmath>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/curves/KSVCurve_Kernels.h"

using ksvcurve::Blend;
using ksvcurve::IsSmoothKernel;
using ksvcurve::kTiny;
using ksvcurve::NormalisedOr;

// Walks the points once, refreshing only those values whose point flag is set, and only when a
// requested kind is marked on the curve. A request for lengths re-sums the total from every
// segment. Returns null for an unset curve.
KSVCurve::m_struct_ctrlPnt* KSVCurve::GetControlPoints(bool tangents, bool upVectors, bool lengths)
{
    if (!points) return nullptr;
    const bool full = (tangents && tangentsDirty) || (upVectors && upVectorsDirty);
    if (!full && !(lengths && lengthsDirty)) return points;
    const bool doTangents = full && tangents, doUps = full && upVectors;
    const int n = count;
    const bool isClosed = closed != 0;
    const KSVVector3f zero = {0.0f, 0.0f, 0.0f};

    // The total is rebuilt from zero during the walk, adding the cached segment lengths of clean
    // points as well.
    if (lengths) length = 0.0f;
    int degenerate = 0;
    for (int i = 0; i < n; ++i) {
        m_struct_ctrlPnt& p = points[i];
        const m_struct_ctrlPnt* next = i + 1 < n ? &points[i + 1] : (isClosed ? &points[0] : nullptr);
        if (doTangents && p.tangentDirty) {
            const m_struct_ctrlPnt* prev = i > 0 ? &points[i - 1] : (isClosed ? &points[n - 1] : nullptr);
            // The tangent direction is the sum of the incoming and outgoing chords, and an open
            // curve's end uses its one chord. For example, neighbours (0,0,0) and (1,1,0) around
            // (1,0,0) give (1,0,0)+(0,1,0), which normalises to (0.707,0.707,0). Coincident points
            // or a reversal give a near-zero sum.
            const KSVVector3f sum = (prev ? p.position - prev->position : zero) +
                                    (next ? next->position - p.position : zero);
            const float len = sum.Length();
            if (len < kTiny) {
                p.tangent = sum;  // stays marked; repaired from its neighbours below
                ++degenerate;
            } else {
                p.tangent = KSVVector3f{sum.x / len, sum.y / len, sum.z / len};
                p.tangentDirty = 0;
            }
        }
        if (doUps && p.upDirty) {
            p.up = NormalisedOr(p.up, KSVVector3f{0.0f, 1.0f, 0.0f});
            p.upDirty = 0;
        }
        if (lengths) {
            if (p.segmentLengthDirty) {
                // The last point of an open curve has no segment, so it adds 0 to the total.
                p.segmentLength = next ? (next->position - p.position).Length() : 0.0f;
                p.segmentLengthDirty = 0;
            }
            length += p.segmentLength;
        }
    }

    if (doTangents && degenerate > 0) {
        // Every point before the one repaired is valid by now (computed or
        // repaired in this pass); the nearest valid one after it is found by
        // a cursor that only moves forward.
        int following = 0;
        for (int i = 0; i < n; ++i) {
            m_struct_ctrlPnt& p = points[i];
            if (!p.tangentDirty) continue;
            while (following < n && (following <= i || points[following].tangentDirty)) ++following;
            // Averages the previous tangent (none for point 0, even on a closed curve) with the
            // following one. It falls back to (1,0,0) when both are missing or cancel.
            const KSVVector3f sum =
                (i > 0 ? points[i - 1].tangent : zero) + (following < n ? points[following].tangent : zero);
            p.tangent = NormalisedOr(sum, KSVVector3f{1.0f, 0.0f, 0.0f});
            p.tangentDirty = 0;
        }
    }

    // Only the requested kinds are cleared on the curve, so a later request for another kind still
    // walks.
    if (tangents) tangentsDirty = 0;
    if (upVectors) upVectorsDirty = 0;
    if (lengths) lengthsDirty = 0;
    return points;
}

float KSVCurve::GetLength()
{
    if (!points) return 0.0f;
    if (!lengthsDirty && length >= 0.0f) return length;
    const bool walked = lengthsDirty != 0;
    GetControlPoints(false, false, true);
    // When lengths were clean but the total was reset to -1, GetControlPoints returns without
    // walking, so the total is summed here from the cached segment lengths.
    if (!walked) {
        float sum = 0.0f;
        for (int i = 0; i < count; ++i) sum += points[i].segmentLength;
        length = sum;
    }
    return length;
}

void KSVCurve::EvaluateDynamicData(bool markAll)
{
    if (!points || count <= 0) return;
    // markAll forces every value to be recomputed even where the flags claim it is current.
    if (markAll) MarkAllDirty();
    GetControlPoints(true, true, true);
}

void KSVCurve::GenerateUpVectors()
{
    if (!points || count <= 0) return;
    // Tangents must be current because each up vector is built from them.
    GetControlPoints(true, false, false);
    const KSVVector3f z = {0.0f, 0.0f, 1.0f};
    const KSVVector3f t0 = points[0].tangent;
    // (t × z) × t equals z minus its part along the unit tangent t, so the first up is world z
    // made perpendicular to t. A tangent along z falls back to (0,1,0).
    points[0].up = NormalisedOr(t0.Cross(z).Cross(t0), KSVVector3f{0.0f, 1.0f, 0.0f});
    points[0].upDirty = 0;
    for (int i = 1; i < count; ++i) {
        m_struct_ctrlPnt& p = points[i];
        // The previous up vector without its component along this tangent.
        const KSVVector3f v = p.tangent.Cross(points[i - 1].up).Cross(p.tangent);
        const float len = v.Length();
        // Where the previous up is parallel to this tangent the projection vanishes; the refresh
        // then normalises the short vector with the fallback (0,1,0).
        if (len < kTiny) {
            p.up = v;  // the next refresh of up vectors replaces it
            p.upDirty = 1;
            upVectorsDirty = 1;
        } else {
            p.up = KSVVector3f{v.x / len, v.y / len, v.z / len};
            p.upDirty = 0;
        }
    }
}

void KSVCurve::GetDataOnCurveFromLength(float at, KSVVector3f* position, KSVVector3f* tangent, KSVVector3f* up,
                                        KSVInterpolation::m_enum_type positionKernel,
                                        KSVInterpolation::m_enum_type tangentKernel,
                                        KSVInterpolation::m_enum_type upKernel)
{
    // Outputs get their defaults first, so an unset or empty curve still leaves the position at
    // the origin, the tangent (1,0,0) and the up (0,1,0).
    if (!position && !tangent && !up) return;
    if (position) *position = KSVVector3f{0.0f, 0.0f, 0.0f};
    if (tangent) *tangent = KSVVector3f{1.0f, 0.0f, 0.0f};
    if (up) *up = KSVVector3f{0.0f, 1.0f, 0.0f};
    if (!points || count <= 0) return;
    // Lengths are always refreshed because the walk below reads segmentLength; tangents and ups
    // are refreshed only if their output is wanted.
    GetControlPoints(tangent != nullptr, up != nullptr, true);

    const auto takePoint = [&](const m_struct_ctrlPnt& p) {
        if (position) *position = p.position;
        if (tangent) *tangent = p.tangent;
        if (up) *up = p.up;
    };
    // This test catches negatives and NaN as well as 0.
    if (!(at > 0.0f)) return takePoint(points[0]);
    const int n = count;
    const bool isClosed = closed != 0;
    // A closed curve's full length ends back at its first point.
    if (at >= GetLength()) return takePoint(isClosed ? points[0] : points[n - 1]);

    // Linear walk over the segments (a closed curve's closing one comes last).
    const int segments = isClosed ? n : n - 1;
    // Defaults to the last segment in case rounding leaves the running sum just under at. segments
    // is 0 for a single open point, which leaves -1 and is handled below.
    int i = segments - 1;
    float e = 0.0f;
    for (int s = 0; s < segments; ++s) {
        e += points[s].segmentLength;
        if (e >= at) {
            i = s;
            break;
        }
    }
    if (i < 0) return takePoint(points[0]);
    const m_struct_ctrlPnt& pi = points[i];
    if (!(pi.segmentLength > 0.0f)) return takePoint(pi);
    // Fraction within segment i, taken from its end distance e. With segment lengths 2 and 3 and
    // at 3.5, this gives i 1, e 5 and t = 1 - 1.5/3 = 0.5.
    const float t = 1.0f - (e - at) / pi.segmentLength;

    const int end = (i + 1) % n;
    // Open ends clamp the outer neighbours to the segment's own endpoints (point 0 for the first
    // segment, n-1 for the last); closed curves wrap.
    const int before = isClosed ? (i + n - 1) % n : (i > 0 ? i - 1 : 0);
    const int after = isClosed ? (end + 1) % n : (end + 1 < n ? end + 1 : n - 1);
    const m_struct_ctrlPnt &pa = points[before], &pe = points[end], &pb = points[after];

    if (position) *position = Blend(positionKernel, t, pa.position, pi.position, pe.position, pb.position);
    if (tangent) {
        // Step kernels take the segment's chord direction instead, and a degenerate result falls
        // back to the start point's tangent.
        const KSVVector3f v = IsSmoothKernel(tangentKernel)
                                  ? Blend(tangentKernel, t, pa.tangent, pi.tangent, pe.tangent, pb.tangent)
                                  : pe.position - pi.position;
        *tangent = NormalisedOr(v, pi.tangent);
    }
    if (up) {
        *up = IsSmoothKernel(upKernel) ? NormalisedOr(Blend(upKernel, t, pa.up, pi.up, pe.up, pb.up), pi.up) : pi.up;
    }
}
