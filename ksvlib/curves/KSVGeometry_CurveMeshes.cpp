// Tubes and ribbons along curves: rings of vertices at the control points
// and at even subdivisions between them, each ring oriented by the frame of
// its interpolated tangent, up vector and roll, joined ring to ring by quads
// and, for open tubes, closed by fan caps.
#include <algorithm>
#include <cmath>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/curves/KSVCurve_Kernels.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVMeshBuild.h"

namespace {

using ksvmesh::MeshBuilder;
using ksvmesh::NearestClamped;
using Point = KSVCurve::m_struct_ctrlPnt;

// More extra rings per segment than a mesh could hold are never needed: the
// count refuses the curve long before.
constexpr int64_t kMaxExtraRings = INT32_MAX;

// Options of one SetGeometryFromCurves call, read by every CurveWalk without change.
struct Settings
{
    bool ribbon;
    bool motions, colors, profile, uvws;
    bool absoluteAlong;
    float alongScale, aroundScale, alongOffset, aroundOffset;
    bool capStart, capEnd;
    int kernel;
    float lengthDensity;
    const float* lengthFactors;
    float sidesDensity;
    const float* sidesFactors;
    // Side-count limits: lo is at least 1 for ribbons and 3 for tubes, and both are at most 255.
    int lo, hi;
    // Per-curve selection: a zero entry skips that curve.
    const char* mask;
    bool skipThin;
    float thinRadius;
};

// The values of one ring.
struct Ring
{
    // profile.x scales the ring along its Y axis and profile.y along its Z axis.
    KSVVector3f centre, tangent, up, motion, profile;
    float radius, roll;
    KSVColor4f nearColor;
};

// Used when a curve has no "C" colours: the near colour goes on the first two nodes of each quad
// and the far colour on the last two.
const KSVColor4f kNearDefault = {0.2f, 0.0f, 0.2f, 1.0f};
const KSVColor4f kFarDefault = {1.0f, 0.0f, 1.0f, 1.0f};

// One curve as the walk sees it.
class CurveWalk
{
public:
    CurveWalk(KSVGeometry& mesh, const Settings& s, const KSVCurve& curve, int index) : m_mesh(&mesh), m_s(s)
    {
        KSVCurve& c = const_cast<KSVCurve&>(curve);  // the refresh writes the curve's caches
        m_pts = c.GetControlPoints(true, true, true);
        m_count = c.count;
        m_closed = c.closed != 0;
        const float maxRadius = c.GetMaxRadius();
        const float len = c.GetLength();
        // Divisor for the along coordinate: in absolute mode, or when the length is zero or not a
        // number, 1 is used, so v grows with distance itself.
        m_length = (s.absoluteAlong || !(len > 0.0f)) ? 1.0f : len;

        // A negative product fixes the extra rings per segment (for example -2.4 gives about 2); a
        // non-negative product is a density per unit of segment length, and m_fixedExtra = -1
        // marks that case.
        const double g = static_cast<double>(s.lengthDensity) * (s.lengthFactors ? s.lengthFactors[index] : 1.0f);
        m_fixedExtra = g < 0.0 ? NearestClamped(-g, 0, kMaxExtraRings) : -1;
        m_density = g;

        const double h = static_cast<double>(s.sidesDensity) * (s.sidesFactors ? s.sidesFactors[index] : 1.0f);
        // A negative product fixes the side count; otherwise tubes use h·π·maxRadius (h = 2,
        // radius 1 gives about 6) and ribbons use twice h times maxRadius, each clamped to the
        // limits.
        if (h < 0.0)
            m_sides = static_cast<int>(NearestClamped(-h, s.lo, s.hi));
        else if (!s.ribbon)
            m_sides = static_cast<int>(NearestClamped(h * M_PI * maxRadius, s.lo, s.hi));
        else
            m_sides = static_cast<int>(NearestClamped(2.0 * h * maxRadius, 1, s.hi));
        // A ribbon ring holds n + 1 vertices from edge to edge, while a tube ring closes on itself
        // with n.
        m_ringSize = s.ribbon ? m_sides + 1 : m_sides;

        // Optional arrays are found by name and type; a missing array or a wrong type leaves null,
        // and the defaults are used instead.
        m_motion = s.motions ? static_cast<const KSVVector3f*>(c.GetUserData("M", ksv_dataTypeVector3f)) : nullptr;
        m_color = s.colors ? static_cast<const KSVColor4f*>(c.GetUserData("C", ksv_dataTypeColor4f)) : nullptr;
        m_profile =
            s.profile ? static_cast<const KSVVector3f*>(c.GetUserData("PS", ksv_dataTypeVector3f)) : nullptr;
    }

    int Sides() const { return m_sides; }

    // Both walks run this: blocks are taken in output order, and written
    // when filling. circle is null while counting.
    int Walk(MeshBuilder& b, const float* circle)
    {
        const bool fill = b.Filling();
        // Caps exist only on open tubes; ribbons and closed curves never get them.
        const bool caps = !m_s.ribbon && !m_closed;
        const int n = m_sides;
        m_circle = circle;
        m_alongV = -m_s.alongOffset * m_s.alongScale;

        // The start cap is taken before the first ring, so its centre vertex is directly followed
        // by that ring, which StartCap reaches as b.v + 1.
        if (caps && m_s.capStart) {
            if (!b.Take(1, n, 3 * n)) return b.TakeFailure();
            if (fill) StartCap(b);
        }
        int64_t firstRingVertex = -1;
        // A closed curve has one segment per point, the last one wrapping back to point 0.
        const int segments = m_closed ? m_count : m_count - 1;
        for (int i = 0; i < segments; ++i) {
            // A segment emits its ring at point i plus its extra rings; the ring at point i + 1
            // belongs to the next segment, or to the final ring below on an open curve.
            const int64_t rings = Extra(i) + 1;
            if (!b.Take(rings * m_ringSize, rings * n, rings * 4 * n)) return b.TakeFailure();
            // b.v is the start of the block just taken; the first segment's value is kept so the
            // closing segment can join its last ring back to it.
            if (firstRingVertex < 0) firstRingVertex = b.v;
            if (fill) Segment(b, i, rings, firstRingVertex, i == segments - 1);
        }
        if (!m_closed) {
            // The final ring at the last point of an open curve owns no quads; the quads of the
            // previous segment reach into it.
            if (!b.Take(m_ringSize, 0, 0)) return b.TakeFailure();
            if (fill) RingVertices(PointRing(m_count - 1), b.v);
            const int64_t lastRing = b.v;
            if (caps && m_s.capEnd) {
                if (!b.Take(1, n, 3 * n)) return b.TakeFailure();
                if (fill) EndCap(b, lastRing);
            }
        }
        return 0;
    }

private:
    int64_t Extra(int i) const
    {
        if (m_fixedExtra >= 0) return m_fixedExtra;
        // For example, a density of 0.5 and a segment length of 6 give 3 extra rings, 4 rings in
        // all.
        return NearestClamped(m_density * m_pts[i].segmentLength, 0, kMaxExtraRings);
    }

    // Index of point i + d, wrapped on a closed curve and held at the ends of
    // an open one.
    int At(int i, int d) const
    {
        const int j = i + d;
        // The second modulo keeps negative offsets in range: j = -1 with 5 points gives ((-1 % 5)
        // + 5) % 5 = 4.
        if (m_closed) return ((j % m_count) + m_count) % m_count;
        return j < 0 ? 0 : (j >= m_count ? m_count - 1 : j);
    }

    KSVColor4f ColorAt(int i, float t) const
    {
        if (!m_color) return kNearDefault;
        // Blends the colours at the previous, current, next and next-but-one points at parameter
        // t.
        return ksvcurve::Blend(m_s.kernel, t, m_color[At(i, -1)], m_color[i], m_color[At(i, 1)], m_color[At(i, 2)]);
    }

    // A ring at a control point takes the point's own values.
    Ring PointRing(int i) const
    {
        const Point& p = m_pts[i];
        Ring r;
        r.centre = p.position;
        r.radius = p.radius;
        r.roll = p.roll;
        r.tangent = p.tangent;
        r.up = p.up;
        r.motion = m_motion ? m_motion[i] : KSVVector3f{0.0f, 0.0f, 0.0f};
        r.profile = m_profile ? m_profile[i] : KSVVector3f{1.0f, 1.0f, 1.0f};
        r.nearColor = m_color ? m_color[i] : kNearDefault;
        return r;
    }

    Ring RingAt(int i, float t) const
    {
        // At t = 0 the ring copies the control point exactly, with no blending.
        if (t == 0.0f) return PointRing(i);
        const int ia = At(i, -1), ic = At(i, 1), id = At(i, 2);
        const Point &a = m_pts[ia], &pb = m_pts[i], &c = m_pts[ic], &d = m_pts[id];
        const int k = m_s.kernel;
        using ksvcurve::Blend;
        Ring r;
        r.centre = Blend(k, t, a.position, pb.position, c.position, d.position);
        r.radius = Blend(k, t, a.radius, pb.radius, c.radius, d.radius);
        r.roll = Blend(k, t, a.roll, pb.roll, c.roll, d.roll);
        // Blended tangent and up vectors are normalised again, with point i's own vector passed as
        // the alternative.
        r.tangent = ksvcurve::NormalisedOr(Blend(k, t, a.tangent, pb.tangent, c.tangent, d.tangent), pb.tangent);
        r.up = ksvcurve::NormalisedOr(Blend(k, t, a.up, pb.up, c.up, d.up), pb.up);
        r.motion = m_motion ? Blend(k, t, m_motion[ia], m_motion[i], m_motion[ic], m_motion[id])
                            : KSVVector3f{0.0f, 0.0f, 0.0f};
        r.profile = m_profile ? Blend(k, t, m_profile[ia], m_profile[i], m_profile[ic], m_profile[id])
                              : KSVVector3f{1.0f, 1.0f, 1.0f};
        r.nearColor = ColorAt(i, t);
        return r;
    }

    float U(int j) const
    {
        // u runs from the offset start at j = 0 to aroundScale·(1 − offset) at j = n, so the seam
        // gets two distinct u values.
        return m_s.aroundScale * (static_cast<float>(j) / static_cast<float>(m_sides) - m_s.aroundOffset);
    }

    void RingVertices(const Ring& r, int64_t first) const
    {
        KSVMatrix3f f;
        f.SetRotationFromDirectionAndUpVector(r.tangent, r.up, r.roll, true);
        // The middle and last triples of the frame built from tangent, up and roll serve as the
        // two cross-section axes.
        const KSVVector3f Y = {f.m3, f.m4, f.m5}, Z = {f.m6, f.m7, f.m8};
        KSVGeometry& g = *m_mesh;
        KSVVector3f* out = g.vertPos + first;
        const int n = m_sides;
        if (m_s.ribbon) {
            for (int j = 0; j <= n; ++j) {
                // across goes from -1 at j = 0 to +1 at j = n, so the ribbon spans
                // radius·profile.x on each side of the centre.
                const float across = 2.0f * static_cast<float>(j) / static_cast<float>(n) - 1.0f;
                out[j] = r.centre + Y * (r.radius * r.profile.x * across);
            }
        } else {
            for (int j = 0; j < n; ++j) {
                // The table holds two floats per side, taken from the one fetched for this side
                // count.
                const float sy = r.radius * r.profile.x * m_circle[2 * j];
                const float sz = r.radius * r.profile.y * m_circle[2 * j + 1];
                out[j] = r.centre + Y * sy + Z * sz;
            }
        }
        // Motion is written only if the mesh was built with a motion array.
        if (g.vertMot)
            for (int j = 0; j < m_ringSize; ++j) g.vertMot[first + j] = r.motion;
    }

    // The rings of segment i and their quads, each ring joined to the next
    // (the closing segment's last ring to the curve's first ring).
    void Segment(const MeshBuilder& b, int i, int64_t rings, int64_t firstRing, bool lastSegment)
    {
        KSVGeometry& g = *m_mesh;
        const int n = m_sides;
        const float inv = 1.0f / static_cast<float>(rings);
        // v step per ring; for example, segment length 4, 2 rings, m_length 8 and scale 1 give
        // 0.25, so in relative mode the whole curve spans alongScale.
        const float dv = m_s.alongScale * m_pts[i].segmentLength / (static_cast<float>(rings) * m_length);
        for (int64_t k = 0; k < rings; ++k) {
            const float t = static_cast<float>(k) * inv;
            const Ring r = RingAt(i, t);
            const int64_t a = b.v + k * m_ringSize;
            // Each ring joins the vertices directly after it, which for a segment's last ring is
            // the next segment's first ring or the final ring; only the closing ring of a closed
            // curve joins back to the first.
            const int64_t nextRing = (m_closed && lastSegment && k == rings - 1) ? firstRing : a + m_ringSize;
            RingVertices(r, a);
            // The far colour is taken at the next ring's parameter, which for the last ring is t =
            // 1.
            const KSVColor4f farColor = m_color ? ColorAt(i, static_cast<float>(k + 1) * inv) : kFarDefault;
            const float v0 = m_alongV, v1 = m_alongV + dv;
            const int64_t p0 = b.p + k * n, c0 = b.k + k * 4 * n;
            for (int j = 0; j < n; ++j) {
                const int64_t c = c0 + 4 * j;
                // Ribbon quads run from j to j + 1 up to n, while on a tube the last quad wraps to
                // vertex 0.
                const int jn = m_s.ribbon ? j + 1 : (j + 1) % n;
                g.polyNumNodes[p0 + j] = 4;
                int* idx = g.polyVInd + c;
                idx[0] = static_cast<int>(a + jn);
                idx[1] = static_cast<int>(a + j);
                idx[2] = static_cast<int>(nextRing + j);
                idx[3] = static_cast<int>(nextRing + jn);
                if (g.nodeCol) {
                    g.nodeCol[c] = g.nodeCol[c + 1] = r.nearColor;
                    g.nodeCol[c + 2] = g.nodeCol[c + 3] = farColor;
                }
                if (g.nodeUvw) {
                    const float u0 = U(j), u1 = U(j + 1);
                    g.nodeUvw[c] = {u1, v0, 0.0f};
                    g.nodeUvw[c + 1] = {u0, v0, 0.0f};
                    g.nodeUvw[c + 2] = {u0, v1, 0.0f};
                    g.nodeUvw[c + 3] = {u1, v1, 0.0f};
                }
            }
            // The along coordinate carries over from segment to segment, and EndCap reads its
            // final value.
            m_alongV = v1;
        }
    }

    // A centre vertex and n triangles; ring vertex j of the fan is `ring + j`.
    void Cap(const MeshBuilder& b, const Ring& r, int64_t ring, bool start, float w)
    {
        KSVGeometry& g = *m_mesh;
        const int n = m_sides;
        const int64_t c = b.v;
        g.vertPos[c] = r.centre;
        if (g.vertMot) g.vertMot[c] = r.motion;
        // The centre's u sits half a side past the seam.
        const float uc = m_s.aroundScale * (0.5f / static_cast<float>(n) - m_s.aroundOffset);
        for (int j = 0; j < n; ++j) {
            const int jn = (j + 1) % n;
            const int64_t k = b.k + 3 * j;
            g.polyNumNodes[b.p + j] = 3;
            int* idx = g.polyVInd + k;
            idx[0] = static_cast<int>(c);
            // The start cap takes its ring vertices in the opposite order from the end cap, so the
            // two fans have opposite winding.
            idx[1] = static_cast<int>(ring + (start ? j : jn));
            idx[2] = static_cast<int>(ring + (start ? jn : j));
            if (g.nodeCol) g.nodeCol[k] = g.nodeCol[k + 1] = g.nodeCol[k + 2] = r.nearColor;
            if (g.nodeUvw) {
                g.nodeUvw[k] = {uc, w, 0.0f};
                g.nodeUvw[k + 1] = {U(start ? j : j + 1), w, 0.0f};
                g.nodeUvw[k + 2] = {U(start ? j + 1 : j), w, 0.0f};
            }
        }
    }

    void StartCap(const MeshBuilder& b) { Cap(b, PointRing(0), b.v + 1, true, 0.0f); }
    // The end cap's v is the along coordinate reached after the last segment.
    void EndCap(const MeshBuilder& b, int64_t lastRing) { Cap(b, PointRing(m_count - 1), lastRing, false, m_alongV); }

    KSVGeometry* m_mesh;
    const Settings& m_s;
    const Point* m_pts;
    int m_count;
    bool m_closed;
    float m_length;
    int64_t m_fixedExtra;
    double m_density;
    int m_sides, m_ringSize;
    const KSVVector3f* m_motion;
    const KSVColor4f* m_color;
    const KSVVector3f* m_profile;

    const float* m_circle = nullptr;
    float m_alongV = 0.0f;
};

bool Skipped(const Settings& s, const KSVCurve& c, int index)
{
    if (s.mask && s.mask[index] == 0) return true;
    if (!c.points || c.count < 2) return true;
    // A curve is also skipped when it is no thicker than thinRadius.
    return s.skipThin && s.thinRadius >= c.GetMaxRadius();
}

}  // namespace

int KSVGeometry::SetGeometryFromCurves(const KSVCurve* curves, int curveCount, int ribbon,
                                       unsigned char createNormals, unsigned char createMotions,
                                       unsigned char createColors, unsigned char useProfileScale,
                                       unsigned char createUVWs, unsigned char absoluteAlong, float alongScale,
                                       float aroundScale, float alongOffset, float aroundOffset,
                                       unsigned char capStart, unsigned char capEnd,
                                       KSVInterpolation::m_enum_type kernel, float lengthDensity,
                                       const float* lengthDensityFactors, float sidesDensity,
                                       const float* sidesDensityFactors, int minSides, int maxSides,
                                       const char* curveMask, unsigned char skipThin, float thinRadius)
{
    Clear();
    // No curves, or a mask with nothing selected, gives an empty mesh and success; a null array
    // with a positive count is an error.
    if (curveCount < 1) return 0;
    if (!curves) return ksverr::kNullPointer;
    if (!ksvmesh::AnySelected(curveMask, curveCount)) return 0;

    Settings s;
    s.ribbon = ribbon > 0;
    s.motions = createMotions != 0;
    s.colors = createColors != 0;
    s.profile = useProfileScale != 0;
    s.uvws = createUVWs != 0;
    s.absoluteAlong = absoluteAlong != 0;
    s.alongScale = alongScale;
    s.aroundScale = aroundScale;
    s.alongOffset = alongOffset;
    s.aroundOffset = aroundOffset;
    s.capStart = capStart != 0;
    s.capEnd = capEnd != 0;
    s.kernel = kernel;
    s.lengthDensity = lengthDensity;
    s.lengthFactors = lengthDensityFactors;
    s.sidesDensity = sidesDensity;
    s.sidesFactors = sidesDensityFactors;
    const int floor = s.ribbon ? 1 : 3;
    // For example, minSides 0 becomes 3 for a tube, maxSides 1000 becomes 255, and a maximum below
    // the minimum is raised to it.
    s.lo = std::max(std::min(minSides, 255), floor);
    s.hi = std::max(std::min(maxSides, 255), s.lo);
    s.mask = curveMask;
    // A negative thinRadius turns thin skipping off.
    s.skipThin = skipThin != 0 && !(thinRadius < 0.0f);
    s.thinRadius = thinRadius;

    ksvmesh::UnitCircles circles(memory);
    MeshBuilder b(*this);
    // Runs for both walks; the circle table is fetched only while filling, and a failed fetch ends
    // the build with a memory error.
    const auto walkAll = [&]() -> int {
        for (int c = 0; c < curveCount; ++c) {
            if (Skipped(s, curves[c], c)) continue;
            CurveWalk w(*this, s, curves[c], c);
            const float* circle = nullptr;
            if (b.Filling() && !s.ribbon && !(circle = circles.Get(w.Sides()))) return ksverr::kMemory;
            if (const int code = w.Walk(b, circle)) return code;
        }
        return 0;
    };

    int code = b.Build(MeshBuilder::ExtrasOf(s.motions, false, s.uvws, s.colors), walkAll);
    // Normals are only made when vertices exist; any failure clears the mesh, so a partial result
    // is never returned.
    if (code == 0 && createNormals && numVert > 0) code = RegeneratePolygonNodeNormalsFromVertexNormals();
    if (code != 0) Clear();
    return code;
}
