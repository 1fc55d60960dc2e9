#include "ksvlib/grid/raster/KSVTrace.h"

#include <cfloat>
#include <cmath>

#include "ksvlib/grid/raster/KSVRayMarch_Internal.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

using Object = KSVTrace::m_struct_object;

// The opacity of a grid object's shadow march along the ray up to reach.
float MarchOpacity(const Object& o, const KSVRay& ray, float reach)
{
    KSVGrid::__RayMarchParams S;
    ksvmarch::MakeShadowParams(*o.rayMarchParams, S);
    S.settings.maxDistance = reach;
    return o.grid->RayMarch(ray, S, false, FLT_MAX).a;
}

// The distance of the first polygon of a mesh object hit in tMin..tMax
// (negative for none) and that polygon.
float MeshHit(const Object& o, const KSVRay& ray, float tMin, float tMax, int& polygon)
{
    return o.mesh->GetIntersectionWithRay(ray, *o.transformation, tMin, tMax, polygon, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Whether a hit on polygon `hit` shadows the receiving polygon `self` of the
// same mesh: not when the two meet at a vertex where the surface is smooth,
// or where it bends away from the ray.
bool HitCounts(const KSVGeometry& m, int self, int hit, const KSVVector3f& direction)
{
    if (self < 0 || self >= m.numPoly || !m.dynPolyVIndOffset || !m.dynPolyNrm) return true;
    const int nSelf = m.polyNumNodes[self], nHit = m.polyNumNodes[hit];
    if (nSelf == 0) return true;
    const int fSelf = m.dynPolyVIndOffset[self], fHit = m.dynPolyVIndOffset[hit];
    int cSelf = -1, cHit = -1;
    for (int a = 0; a < nSelf && cSelf < 0; ++a)
        for (int b = 0; b < nHit; ++b)
            if (m.polyVInd[fSelf + a] == m.polyVInd[fHit + b]) {
                cSelf = fSelf + a;
                cHit = fHit + b;
                break;
            }
    if (cSelf < 0) return true;
    const KSVVector3f& pSelf = m.dynPolyNrm[self];
    const KSVVector3f& pHit = m.dynPolyNrm[hit];
    const KSVVector3f& nA = m.nodeNrm ? m.nodeNrm[cSelf] : pSelf;
    const KSVVector3f& nB = m.nodeNrm ? m.nodeNrm[cHit] : pHit;
    if (nA.Dot(nB) > 0.999f) return false;
    return pHit.Dot(direction) < 0.0f || pSelf.Dot(pHit) < 0.99f;
}

// The next search start after a hit at t. A fixed 0.001 would round back to t
// from t = 32768 on and find the same hit forever; the step grows with t.
inline float After(float t)
{
    const float n = t + (0.001f + std::fabs(t) * 1e-6f);
    return n > 0.0f ? n : 0.0f;
}

}  // namespace

float KSVTrace::GetShadowDensity(KSVRay& ray, m_struct_object& self, int selfPolygon, bool selfShadow,
                                 bool selfFirst, m_struct_object** objects, int count, float maxDistance,
                                 bool accumulate)
{
    if ((!self.grid && !self.mesh) || !self.shadowFactors || !self.transformation) return 0.0f;
    if (self.grid ? (!self.rayMarchParams || !self.grid->cells) : !self.mesh->vertPos) return 0.0f;
    if (!(maxDistance > 0.0f) || (!objects && count > 0)) return 0.0f;
    const m_struct_shadowFactors& f = *self.shadowFactors;
    const bool selfPass = f.selfShadow > 0.0f && selfShadow;
    if (!selfPass && !(f.receive > 0.0f)) return 0.0f;

    float result = 0.0f;
    auto add = [&](float c) {
        if (!(c > 0.0f)) return;
        if (accumulate) c *= 1.0f - result;
        result += c;
        result = result > 1.0f ? 1.0f : (result < 0.0f ? 0.0f : result);
    };

    auto others = [&] {
        for (int i = 0; i < count; ++i) {
            const Object* o = objects[i];
            if (!o || (!o->grid && !o->mesh) || !o->shadowFactors || !o->transformation) continue;
            if ((o->grid && !o->rayMarchParams) || o == &self) continue;
            const float E = f.receive * o->shadowFactors->cast;
            if (o->grid && o->grid->cells) {
                if (E > 0.0f) add(E * MarchOpacity(*o, ray, maxDistance));
            } else if (o->mesh && o->mesh->vertPos) {
                int polygon = -1;
                if (E > 0.0f && MeshHit(*o, ray, 0.0f, maxDistance, polygon) >= 0.0f) add(E);
            }
        }
    };

    auto own = [&] {
        if (!selfPass) return;
        if (self.grid) {
            const float a = MarchOpacity(self, ray, maxDistance);
            if (a > 0.0f) add(a * f.selfShadow);
            return;
        }
        // Hits are passed over one by one, at most once per polygon.
        const KSVGeometry& m = *self.mesh;
        float from = 0.0f;
        for (int64_t tries = 0; tries <= m.numPoly; ++tries) {
            int polygon = -1;
            const float t = MeshHit(self, ray, from, maxDistance, polygon);
            if (!(t >= 0.0f) || polygon < 0) return;
            if (polygon != selfPolygon && HitCounts(m, selfPolygon, polygon, ray.direction)) {
                add(f.selfShadow);
                return;
            }
            from = After(t);
        }
    };

    if (selfFirst) {
        own();
        if (result < 1.0f && count > 0) others();
    } else {
        if (count > 0) others();
        if (result < 1.0f) own();
    }
    return result;
}
