// Changing a curve's points: simplification by recursive split, 1-2-1
// smoothing and transformation. Each marks the derived data it invalidates.
#include <climits>
#include <cmath>
#include <cstring>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVSplineSimplify.h"

void KSVCurve::Simplify_recursive(m_struct_ctrlPnt* pts, int n, float tolerance)
{
    if (!pts) return;
    ksvspline::MarkRecursive(pts, n, tolerance, [](m_struct_ctrlPnt& p) -> KSVVector3f& { return p.position; });
}

int KSVCurve::Simplify(const KSVCurve& source, float tolerance)
{
    if (!source.points) return ksverr::kInvalidState;
    if (source.count < 3 || !(tolerance > 0.0f)) return Set(source);

    // The split works on a copy, so simplifying a curve into itself is fine.
    KSVCurve tmp;
    int r = tmp.Set(source);
    if (r) return r;
    Simplify_recursive(tmp.points, tmp.count, tolerance);

    int kept = 0;
    for (int i = 0; i < tmp.count; ++i) {
        if (IsMarkedRemoved(tmp.points[i])) continue;
        if (kept != i) {
            tmp.points[kept] = tmp.points[i];
            for (int u = 0; u < tmp.userDataCount; ++u) {
                const size_t size = static_cast<size_t>(GetUserDataElementSize(tmp.userData[u].type));
                char* d = static_cast<char*>(tmp.userData[u].data);
                std::memcpy(d + kept * size, d + i * size, size);
            }
        }
        m_struct_ctrlPnt& p = tmp.points[kept++];
        p.tangentDirty = p.upDirty = p.segmentLengthDirty = 1;
    }
    tmp.count = kept;
    tmp.MarkAllDirty();
    return Set(tmp);
}

namespace {

// One smoothing pass over one vector of every point, in index order: each
// value becomes (P + N + 2 V) / 4 with P the previous point's value from
// before this pass and N the next point's current value; a fractional pass
// blends that with the old value by f.
void SmoothPass(KSVCurve::m_struct_ctrlPnt* pts, int n, bool closed, KSVVector3f KSVCurve::m_struct_ctrlPnt::*member,
                bool full, float f)
{
    const KSVVector3f first = pts[0].*member;
    KSVVector3f prev = closed ? pts[n - 1].*member : first;
    for (int i = 0; i < n; ++i) {
        KSVVector3f& slot = pts[i].*member;
        const KSVVector3f v = slot;
        const KSVVector3f next = i + 1 < n ? pts[i + 1].*member : (closed ? first : v);
        const KSVVector3f s = ((prev + next) + v * 2.0f) * 0.25f;
        slot = full ? s : v * (1.0f - f) + s * f;
        prev = v;
    }
}

}  // namespace

void KSVCurve::SmoothInPlace(float amount, bool smoothPositions, bool smoothUpVectors)
{
    if (!points || count <= 2 || !(amount > 0.0f) || (!smoothPositions && !smoothUpVectors)) return;
    const double whole = std::floor(static_cast<double>(amount));
    const int passes = whole >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(whole);
    const float fraction = static_cast<float>(static_cast<double>(amount) - whole);
    const bool isClosed = closed != 0;

    for (KSVVector3f m_struct_ctrlPnt::*member : {&m_struct_ctrlPnt::position, &m_struct_ctrlPnt::up}) {
        if (member == &m_struct_ctrlPnt::position ? !smoothPositions : !smoothUpVectors) continue;
        for (int p = 0; p < passes; ++p) SmoothPass(points, count, isClosed, member, true, 1.0f);
        if (fraction > 0.0f) SmoothPass(points, count, isClosed, member, false, fraction);
    }

    if (smoothPositions) {
        for (int i = 0; i < count; ++i) points[i].tangentDirty = points[i].segmentLengthDirty = 1;
        tangentsDirty = lengthsDirty = 1;
        length = -1.0f;
    }
    if (smoothUpVectors) {
        for (int i = 0; i < count; ++i) points[i].upDirty = 1;
        upVectorsDirty = 1;
    }
}

void KSVCurve::MulByTransformationInPlace(const KSVTransformation& t)
{
    if (!points || count <= 0) return;
    const KSVMatrix4f& m = t.matrix;
    const float radiusScale = (t.scale[0] + t.scale[1] + t.scale[2]) / 3.0f;
    for (int i = 0; i < count; ++i) {
        m_struct_ctrlPnt& p = points[i];
        p.position = TransformPoint(m, p.position);
        p.radius *= radiusScale;
        const KSVVector3f u = p.up;
        p.up = KSVVector3f{u.x * m.m0 + u.y * m.m4 + u.z * m.m8, u.x * m.m1 + u.y * m.m5 + u.z * m.m9,
                           u.x * m.m2 + u.y * m.m6 + u.z * m.m10};
        p.tangentDirty = p.upDirty = p.segmentLengthDirty = 1;
    }
    MarkAllDirty();
}
