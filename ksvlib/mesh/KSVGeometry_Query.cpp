// Surface queries of a triangle or polygon mesh: the closest surface point to
// a position and the first hit of a ray, each with the mesh's attributes
// interpolated there.
//
// The queries read derived data straight from the cache fields and compute
// nothing: their _prepare companions fill the cache once, after which the
// queries are pure readers and may run on many threads at once.
#include <cmath>
#include <cstdio>
#include <new>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace {

// Room for the longest reason plus its terminator.
constexpr size_t kMessageSize = 40;

void SetMessage(char* message, const char* text)
{
    if (message) std::snprintf(message, kMessageSize, "%s", text);
}

bool Selected(const bool* sel, int i) { return sel && sel[i]; }

// The eleven output slots of both queries.
struct Slots
{
    KSVVector3f* pos;
    KSVVector3f* nrm;
    KSVVector3f* mot;
    KSVVector3f* uvw;
    KSVColor4f* col;
    KSVVector3f* nodeNrm;
    KSVVector3f* nodeUvw;
    KSVColor4f* nodeCol;
    KSVColor4f** usrCol;
    KSVVector3f** usrVec;
    float** usrFlt;

    // Every slot but the position starts at zero.
    void ZeroAttributes() const
    {
        const KSVVector3f z3{0.0f, 0.0f, 0.0f};
        const KSVColor4f z4{0.0f, 0.0f, 0.0f, 0.0f};
        if (nrm) *nrm = z3;
        if (mot) *mot = z3;
        if (uvw) *uvw = z3;
        if (col) *col = z4;
        if (nodeNrm) *nodeNrm = z3;
        if (nodeUvw) *nodeUvw = z3;
        if (nodeCol) *nodeCol = z4;
        if (usrCol && usrCol[0]) *usrCol[0] = z4;
        for (int c = 0; usrVec && c < 2; ++c)
            if (usrVec[c]) *usrVec[c] = z3;
        for (int c = 0; usrFlt && c < 4; ++c)
            if (usrFlt[c]) *usrFlt[c] = 0.0f;
    }
};

KSVVector3f Mix(const KSVVector3f* a, int i0, int i1, int i2, const KSVVector3f& w)
{
    return a[i0] * w.x + a[i1] * w.y + a[i2] * w.z;
}

KSVColor4f Mix(const KSVColor4f* a, int i0, int i1, int i2, const KSVVector3f& w)
{
    const KSVColor4f& p = a[i0];
    const KSVColor4f& q = a[i1];
    const KSVColor4f& r = a[i2];
    return {p.r * w.x + q.r * w.y + r.r * w.z, p.g * w.x + q.g * w.y + r.g * w.z, p.b * w.x + q.b * w.y + r.b * w.z,
            p.a * w.x + q.a * w.y + r.a * w.z};
}

// Divides by the length unless it is below 1e-15; a length that is not a
// number fails that test and divides too.
KSVVector3f Unit(const KSVVector3f& v)
{
    const float len = v.Length();
    if (len < 1e-15f) return v;
    return {v.x / len, v.y / len, v.z / len};
}

// Writes every slot from the triangle of nodes n0, n1, n2 with the corner
// weights w (position included).
void InterpolateSlots(const KSVGeometry& g, const Slots& s, int n0, int n1, int n2, const KSVVector3f& w)
{
    const int v0 = g.polyVInd[n0], v1 = g.polyVInd[n1], v2 = g.polyVInd[n2];
    if (s.pos) *s.pos = Mix(g.vertPos, v0, v1, v2, w);
    if (s.nrm && g.dynVertNrm) *s.nrm = Unit(Mix(g.dynVertNrm, v0, v1, v2, w));
    if (s.mot && g.vertMot) *s.mot = Mix(g.vertMot, v0, v1, v2, w);
    if (s.uvw && g.dynVertUvw) *s.uvw = Mix(g.dynVertUvw, v0, v1, v2, w);
    if (s.col && g.dynVertCol) *s.col = Mix(g.dynVertCol, v0, v1, v2, w);
    if (s.nodeNrm && g.nodeNrm) *s.nodeNrm = Unit(Mix(g.nodeNrm, n0, n1, n2, w));
    if (s.nodeUvw && g.nodeUvw) *s.nodeUvw = Mix(g.nodeUvw, n0, n1, n2, w);
    if (s.nodeCol && g.nodeCol) *s.nodeCol = Mix(g.nodeCol, n0, n1, n2, w);
    if (s.usrCol && s.usrCol[0] && g.vertUsrCol) *s.usrCol[0] = Mix(g.vertUsrCol, v0, v1, v2, w);
    for (int c = 0; s.usrVec && c < 2; ++c)
        if (s.usrVec[c] && g.vertUsrVec[c]) *s.usrVec[c] = Mix(g.vertUsrVec[c], v0, v1, v2, w);
    for (int c = 0; s.usrFlt && c < 4; ++c)
        if (s.usrFlt[c] && g.vertUsrFlt[c]) {
            const float* f = g.vertUsrFlt[c];
            *s.usrFlt[c] = f[v0] * w.x + f[v1] * w.y + f[v2] * w.z;
        }
}

// The vertex's own values; the node slots take the vertex's node in its first
// adjacent polygon (none: they stay zero).
void VertexSlots(const KSVGeometry& g, const Slots& s, int v)
{
    if (s.pos) *s.pos = g.vertPos[v];
    if (s.nrm && g.dynVertNrm) *s.nrm = g.dynVertNrm[v];
    if (s.mot && g.vertMot) *s.mot = g.vertMot[v];
    if (s.uvw && g.dynVertUvw) *s.uvw = g.dynVertUvw[v];
    if (s.col && g.dynVertCol) *s.col = g.dynVertCol[v];
    if (s.usrCol && s.usrCol[0] && g.vertUsrCol) *s.usrCol[0] = g.vertUsrCol[v];
    for (int c = 0; s.usrVec && c < 2; ++c)
        if (s.usrVec[c] && g.vertUsrVec[c]) *s.usrVec[c] = g.vertUsrVec[c][v];
    for (int c = 0; s.usrFlt && c < 4; ++c)
        if (s.usrFlt[c] && g.vertUsrFlt[c]) *s.usrFlt[c] = g.vertUsrFlt[c][v];

    if (!(s.nodeNrm || s.nodeUvw || s.nodeCol) || g.dynVertAdjPolyNum[v] <= 0) return;
    const int f = g.dynPolyVIndOffset[g.dynVertAdjPolyArr[v][0]];
    int n = f;
    if (g.polyVInd[f] == v) n = f;
    else if (g.polyVInd[f + 1] == v) n = f + 1;
    else if (g.polyVInd[f + 2] == v) n = f + 2;
    if (s.nodeNrm && g.nodeNrm) *s.nodeNrm = g.nodeNrm[n];
    if (s.nodeUvw && g.nodeUvw) *s.nodeUvw = g.nodeUvw[n];
    if (s.nodeCol && g.nodeCol) *s.nodeCol = g.nodeCol[n];
}

}  // namespace

bool KSVGeometry::GetClosestValueFromPosition_prepare(bool islands, bool motions, bool uvws, bool colors,
                                                      bool nodeNormals, bool nodeUVWs, bool nodeColors,
                                                      bool* userColorSel, bool* userVectorSel, bool* userFloatSel,
                                                      char* message)
{
    return _ClosestValuePrepare(islands, motions, uvws, colors, nodeNormals, nodeUVWs, nodeColors, userColorSel,
                                userVectorSel, userFloatSel, message, true);
}

bool KSVGeometry::_ClosestValuePrepare(bool islands, bool motions, bool uvws, bool colors, bool nodeNormals,
                                       bool nodeUVWs, bool nodeColors, bool* userColorSel, bool* userVectorSel,
                                       bool* userFloatSel, char* message, bool vertexTree, bool searchCopy)
{
    SetMessage(message, "");
    auto refuse = [&](const char* text) {
        SetMessage(message, text);
        return false;
    };
    if (_DynGetNumPolyTris() != numPoly) return refuse("One or more polygons are not triangles.");
    if (islands && !_DynGetVertIOctree()) return refuse("_DynGetVertIOctree() failed");
    if (motions && !vertMot) return refuse("GetVertMtn() == NULL");
    if (uvws && !_DynGetVertUvw()) return refuse("_DynGetVertUvw() failed");
    if (colors && !_DynGetVertCol()) return refuse("_DynGetVertCol() failed");
    char text[kMessageSize];
    if (Selected(userColorSel, 0) && !vertUsrCol) {
        std::snprintf(text, sizeof text, "GetVertUsrCol(%d) == NULL", 0);
        return refuse(text);
    }
    for (int c = 0; c < 2; ++c)
        if (Selected(userVectorSel, c) && !vertUsrVec[c]) {
            std::snprintf(text, sizeof text, "GetVertUsrVec(%d) == NULL", c);
            return refuse(text);
        }
    for (int c = 0; c < 4; ++c)
        if (Selected(userFloatSel, c) && !vertUsrFlt[c]) {
            std::snprintf(text, sizeof text, "GetVertUsrFlt(%d) == NULL", c);
            return refuse(text);
        }
    if (nodeNormals && !nodeNrm) return refuse("GetPolyNNrm() == NULL");
    if (nodeUVWs && !nodeUvw) return refuse("GetPolyNUvw() == NULL");
    if (nodeColors && !nodeCol) return refuse("GetPolyNCol() == NULL");
    // The vertex octree is made only when asked for or when its compact copy
    // cannot be had without it. The copy is made first, with the vertex
    // fans, the polygons' first nodes and the vertex normals beside it.
    const bool alone = !vertexTree && searchCopy && !_DynVertOctreeBuilt() && _DynVertNearestAlone(true);
    if (!_DynGetVertAdjPolyNum()) return refuse("_DynGetVertAdjPolyNum() failed");
    if (!_DynGetVertAdjPolyArr()) return refuse("_DynGetVertAdjPolyArr() failed");
    if (!_DynGetPolyVIndOffset()) return refuse("_DynGetPolyVIndOffset() failed");
    // The query never reads the polygon normals: the transfer's own
    // preparation (without vertexTree) leaves them unmade.
    if (vertexTree && !_DynGetPolyNrm()) return refuse("_DynGetPolyNrm() failed");
    if (!_DynGetVertNrm()) return refuse("_DynGetVertNrm() failed");
    if (alone || (!vertexTree && !searchCopy)) return true;
    if (!_DynGetOctree()) return refuse("_DynGetOctree() failed");
    // The compact copy of the vertex octree the query searches; without it
    // (it cannot always be made) the query searches the octree itself.
    if (!dynVertNearest) {
        dynVertNearest = new (std::nothrow) KSVOctreeNearest();
        if (dynVertNearest) dynVertNearest->Build(*dynVertOctree, memory, threading);
    } else if (dynVertNearest->IsBuilt() && !dynVertNearest->HasTree()) {
        dynVertNearest->AttachTree(*dynVertOctree);  // made from the same positions
    }
    return true;
}

void KSVGeometry::GetClosestValueFromPosition(const KSVVector3f& position, int island, KSVVector3f* outPos,
                                              KSVVector3f* outNrm, KSVVector3f* outMot, KSVVector3f* outUvw,
                                              KSVColor4f* outCol, KSVVector3f* outNodeNrm, KSVVector3f* outNodeUvw,
                                              KSVColor4f* outNodeCol, KSVColor4f** outUsrCol,
                                              KSVVector3f** outUsrVec, float** outUsrFlt, int hint) const
{
    _ClosestValue(position, island, outPos, outNrm, outMot, outUvw, outCol, outNodeNrm, outNodeUvw, outNodeCol,
                  outUsrCol, outUsrVec, outUsrFlt, -1, 0.0f, hint);
}

bool KSVGeometry::_ClosestValue(const KSVVector3f& position, int island, KSVVector3f* outPos, KSVVector3f* outNrm,
                                KSVVector3f* outMot, KSVVector3f* outUvw, KSVColor4f* outCol,
                                KSVVector3f* outNodeNrm, KSVVector3f* outNodeUvw, KSVColor4f* outNodeCol,
                                KSVColor4f** outUsrCol, KSVVector3f** outUsrVec, float** outUsrFlt, int vertex,
                                float vertexD2, int hint) const
{
    const Slots s{outPos,     outNrm,     outMot,     outUvw,    outCol,    outNodeNrm,
                  outNodeUvw, outNodeCol, outUsrCol, outUsrVec, outUsrFlt};
    if (s.pos) *s.pos = position;
    s.ZeroAttributes();

    int v = vertex;
    float d2 = vertex >= 0 ? vertexD2 : 0.0f;
    if (v < 0 && island >= 0 && island < dynNumVertI && dynVertIOctree && dynVertINum && dynVertIArr) {
        const int k = dynVertIOctree[island].FindClosestElement(position, d2);
        if (k >= 0 && k < dynVertINum[island]) v = dynVertIArr[island][k];
    }
    if (v < 0) {
        if (dynVertNearest && dynVertNearest->IsBuilt() && (!dynVertOctree || dynVertOctree->isBuilt)) {
            // The fan of each vertex that leads the search is asked for at
            // once: the last one to lead is the answer, read next.
            const int* adjNum = dynVertAdjPolyNum;
            int* const* adjArr = dynVertAdjPolyArr;
            v = dynVertNearest->FindClosestElementWith(position, d2, [&](int e) {
                if (e < 0 || e >= numVert || !adjNum || !adjArr) return;
                __builtin_prefetch(adjNum + e);
                __builtin_prefetch(adjArr + e);
            }, hint);
            if (v == KSVOctreeNearest::kUnsettled) return false;
        } else if (dynVertOctree) {
            v = dynVertOctree->FindClosestElement(position, d2);
        } else {
            return true;
        }
    }
    if (v < 0 || v >= numVert || !dynVertAdjPolyNum || !dynVertAdjPolyArr || !dynPolyVIndOffset) return true;

    if (d2 < 1e-9f) {
        VertexSlots(*this, s, v);
        return true;
    }

    // Only the fan around the closest vertex is searched, up to eight
    // triangles at once (their loads all under way together), then taken in
    // fan order. A triangle with a corner naming no vertex (it would read
    // outside the vertex arrays) is passed over. Where every polygon is a
    // triangle, the first node of polygon p is 3 p.
    int best = -1;
    float bestD2 = 0.0f;
    KSVVector3f bestW{0.0f, 0.0f, 0.0f};
    const int* fan = dynVertAdjPolyArr[v];
    const int fanSize = dynVertAdjPolyNum[v];
    const bool allTriangles = dynNumPolyTrisCount == numPoly;
    const KSVVector3f* normals = s.nrm ? dynVertNrm : nullptr;  // read for the triangle found
    constexpr int kLanes = 8;
    for (int j = 0; j < fanSize;) {
        const KSVVector3f* pa[kLanes];
        const KSVVector3f* pb[kLanes];
        const KSVVector3f* pc[kLanes];
        int node[kLanes];
        int n = 0;
        for (; j < fanSize && n < kLanes; ++j) {
            const int f = allTriangles ? 3 * fan[j] : dynPolyVIndOffset[fan[j]];
            const int a = polyVInd[f], b = polyVInd[f + 1], c = polyVInd[f + 2];
            if (!ksvdyn::InRange(a, numVert) || !ksvdyn::InRange(b, numVert) || !ksvdyn::InRange(c, numVert)) continue;
            if (normals) {
                __builtin_prefetch(normals + a);
                __builtin_prefetch(normals + b);
                __builtin_prefetch(normals + c);
            }
            node[n] = f;
            pa[n] = vertPos + a;
            pb[n] = vertPos + b;
            pc[n] = vertPos + c;
            ++n;
        }
        float d2s[kLanes];
        KSVVector3f ws[kLanes];
        KSVMath::GetSquareDistancesBetweenPointAndTriangles(position, n, pa, pb, pc, d2s, ws);
        for (int l = 0; l < n; ++l) {
            const float t = d2s[l];
            if (t >= 0.0f && t < 1e13f && (best < 0 || t < bestD2)) {
                best = node[l];
                bestD2 = t;
                bestW = ws[l];
            }
        }
    }
    if (best < 0) {
        VertexSlots(*this, s, v);
        return true;
    }
    InterpolateSlots(*this, s, best, best + 1, best + 2, bestW);
    return true;
}

bool KSVGeometry::GetIntersectionWithRay_prepare(bool motions, bool uvws, bool colors, bool nodeNormals,
                                                 bool nodeUVWs, bool nodeColors, bool* userColorSel,
                                                 bool* userVectorSel, bool* userFloatSel)
{
    if (_DynGetNumPolyIllegal() > 0) return false;
    if (motions && !vertMot) return false;
    if (uvws && !_DynGetVertUvw()) return false;
    if (colors && !_DynGetVertCol()) return false;
    if (Selected(userColorSel, 0) && !vertUsrCol) return false;
    for (int c = 0; c < 2; ++c)
        if (Selected(userVectorSel, c) && !vertUsrVec[c]) return false;
    for (int c = 0; c < 4; ++c)
        if (Selected(userFloatSel, c) && !vertUsrFlt[c]) return false;
    if ((nodeNormals && !nodeNrm) || (nodeUVWs && !nodeUvw) || (nodeColors && !nodeCol)) return false;
    return _DynGetPolyVIndOffset() && _DynGetPolyNrm() && _DynGetVertNrm();
}

float KSVGeometry::GetIntersectionWithRay(const KSVRay& ray, const KSVTransformation& transformation, float tMin,
                                          float tMax, int& polygon, KSVVector3f* outPos, KSVVector3f* outNrm,
                                          KSVVector3f* outMot, KSVVector3f* outUvw, KSVColor4f* outCol,
                                          KSVVector3f* outNodeNrm, KSVVector3f* outNodeUvw, KSVColor4f* outNodeCol,
                                          KSVColor4f** outUsrCol, KSVVector3f** outUsrVec, float** outUsrFlt) const
{
    const Slots s{outPos,     outNrm,     outMot,     outUvw,    outCol,    outNodeNrm,
                  outNodeUvw, outNodeCol, outUsrCol, outUsrVec, outUsrFlt};
    polygon = -1;
    s.ZeroAttributes();
    if (!vertPos || !polyNumNodes || !polyVInd || !dynPolyVIndOffset || !dynPolyNrm) return -1.0f;

    // Into the mesh's space. The direction keeps its length, so a ray
    // parameter names the same point in both spaces.
    const KSVMatrix3f& R = transformation.rotation;
    const KSVVector3f rows[3] = {{R.m0, R.m1, R.m2}, {R.m3, R.m4, R.m5}, {R.m6, R.m7, R.m8}};
    const KSVVector3f P{transformation.position[0], transformation.position[1], transformation.position[2]};
    const KSVVector3f o = ray.origin - P;
    float origin[3], direction[3];
    for (int i = 0; i < 3; ++i) {
        const float sc = transformation.scale[i];
        const float inv = sc == 0.0f ? 1.0f : 1.0f / sc;
        origin[i] = o.Dot(rows[i]) * inv;
        direction[i] = ray.direction.Dot(rows[i]) * inv;
    }
    KSVRay local = ray;
    local.origin = {origin[0], origin[1], origin[2]};
    local.SetDirection({direction[0], direction[1], direction[2]});

    // Every polygon is tested; the accepted range shrinks at each hit, and a
    // later polygon at exactly the current bound takes the hit over.
    float bound = tMax;
    int hitFirst = -1, hitK = 0;
    KSVVector3f hitPoint{0.0f, 0.0f, 0.0f}, hitW{0.0f, 0.0f, 0.0f};
    for (int p = 0; p < numPoly; ++p) {
        const int c = polyNumNodes[p];
        if (c < 3) continue;
        const int f = dynPolyVIndOffset[p];
        const KSVVector3f& a = vertPos[polyVInd[f]];
        for (int k = 2; k < c; ++k) {
            KSVVector3f hit, w;
            const float t = KSVMath::TestIntersectionBetweenRayAndTriangle(
                local, dynPolyNrm[p], a, vertPos[polyVInd[f + k - 1]], vertPos[polyVInd[f + k]], tMin, bound, hit, w);
            if (t < 0.0f) continue;
            polygon = p;
            hitFirst = f;
            hitK = k;
            hitPoint = hit;
            hitW = w;
            bound = t;
            break;
        }
    }
    if (polygon < 0) return -1.0f;

    InterpolateSlots(*this, s, hitFirst, hitFirst + hitK - 1, hitFirst + hitK, hitW);
    if (s.pos) *s.pos = hitPoint;
    return bound;
}
