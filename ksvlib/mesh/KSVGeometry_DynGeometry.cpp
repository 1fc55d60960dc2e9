// Derived polygon and vertex geometry of the mesh: node flags (convexity and
// corner cosine), polygon flags, normals, signed areas and centres, and the
// per-vertex normals, UVWs and colours.
//
// A polygon with a corner outside the vertex range has no geometry: its corners
// are stored convex with cosine 1, its normal, area and centre are zero, and its
// out-of-range corners add nothing to any vertex.
#include <cmath>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

using ksvdyn::InRange;

namespace {

// Cross product at a corner: (next - P) x (prev - P), in the component order
// the stored convexity was decided with.
inline KSVVector3f CornerCross(const KSVVector3f& prev, const KSVVector3f& at, const KSVVector3f& next)
{
    const KSVVector3f u = prev - at;
    const KSVVector3f v = next - at;
    return {u.z * v.y - u.y * v.z, u.x * v.z - u.z * v.x, u.y * v.x - u.x * v.y};
}

inline float Component(const KSVVector3f& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

constexpr uint16_t kHalfOne = 0x3C00;  // 1.0 as a 16-bit float

}  // namespace

// ---------------------------------------------------------------------------
// Node flags
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyNodeFlags()
{
    const int V = numVert;
    const int P = _DynNumPolyUsable();
    const int64_t N = GetNumNodes();
    dynPolyNodeFlags = ksvmem::Alloc<unsigned char>(memory, N * 4);
    if (!dynPolyNodeFlags) return false;

    KSVVector3f cross[256];
    const int* idx = polyVInd;
    unsigned char* flags = dynPolyNodeFlags;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (!ksvdyn::CornersInRange(idx, c, V)) {
            for (int k = 0; k < c; ++k) {
                unsigned char* f = flags + 4 * k;
                f[0] = 0;
                f[1] = 1;
                f[2] = static_cast<unsigned char>(kHalfOne & 0xFF);
                f[3] = static_cast<unsigned char>(kHalfOne >> 8);
            }
            idx += c;
            flags += 4 * c;
            continue;
        }

        for (int k = 0; k < c; ++k) {
            const KSVVector3f& at = vertPos[idx[k]];
            const KSVVector3f& prev = vertPos[idx[k > 0 ? k - 1 : c - 1]];
            const KSVVector3f& next = vertPos[idx[k + 1 < c ? k + 1 : 0]];
            const KSVVector3f u = prev - at;
            const KSVVector3f v = next - at;
            cross[k] = CornerCross(prev, at, next);
            const float uu = u.LengthSquared();
            const float vv = v.LengthSquared();
            uint16_t cosBits = kHalfOne;
            if (!(uu < 1e-12) && !(vv < 1e-12)) {
                const float dot = u.Dot(v);
                const float cosine = static_cast<float>(static_cast<double>(dot) /
                                                        (std::sqrt(static_cast<double>(uu)) *
                                                         std::sqrt(static_cast<double>(vv))));
                cosBits = KSVHalf(cosine).bits;
            }
            unsigned char* f = flags + 4 * k;
            f[0] = 0;
            f[1] = 1;
            f[2] = static_cast<unsigned char>(cosBits & 0xFF);
            f[3] = static_cast<unsigned char>(cosBits >> 8);
        }

        if (c > 3) {
            // Dominant axis of the corner cross products.
            float mx = 0.0f, my = 0.0f, mz = 0.0f;
            for (int k = 0; k < c; ++k) {
                mx = std::fmax(mx, std::fabs(cross[k].x));
                my = std::fmax(my, std::fabs(cross[k].y));
                mz = std::fmax(mz, std::fabs(cross[k].z));
            }
            int axis;
            if (mz >= mx && mz >= my)
                axis = 2;
            else if (my >= mx && my >= mz)
                axis = 1;
            else
                axis = 0;
            int positive = 0, negative = 0;
            for (int k = 0; k < c; ++k) {
                const float s = Component(cross[k], axis);
                if (s > 0.0f) ++positive;
                if (s < 0.0f) ++negative;
            }
            if (positive > 0 && negative > 0) {
                // Orientation from the signed area projected across the axis.
                const int ia = axis == 0 ? 1 : (axis == 1 ? 2 : 0);
                const int ib = axis == 0 ? 2 : (axis == 1 ? 0 : 1);
                float area = 0.0f;
                for (int k = 0; k < c; ++k) {
                    const KSVVector3f& p0 = vertPos[idx[k]];
                    const KSVVector3f& p1 = vertPos[idx[k + 1 < c ? k + 1 : 0]];
                    area += Component(p0, ia) * Component(p1, ib) - Component(p1, ia) * Component(p0, ib);
                }
                const float orient = area >= 0.0f ? 1.0f : -1.0f;
                for (int k = 0; k < c; ++k) flags[4 * k + 1] = orient * Component(cross[k], axis) >= 0.0f ? 1 : 0;
            }
        }
        idx += c;
        flags += 4 * c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Polygon flags
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcPolyFlags()
{
    if (!_DynNeed(resetPolyNodeFlags) || !_DynNeed(resetNumPolyIllegal)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyFlags = ksvmem::Alloc<unsigned char>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyFlags) return false;
    const bool testLegality = dynNumPolyIllegalCount > 0;
    // Polygons whose corner arrays are missing are illegal.
    for (int p = P; p < numPoly; ++p) dynPolyFlags[p] = 0x80;

    const int* idx = polyVInd;
    const unsigned char* flags = dynPolyNodeFlags;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        unsigned char out;
        if (testLegality && ksvdyn::PolyIsIllegal(idx, c, numVert)) {
            out = 0x80;
        } else {
            out = 0x01;
            for (int k = 0; k < c; ++k)
                if (!(flags[4 * k + 1] & 1)) {
                    out = 0;
                    break;
                }
        }
        dynPolyFlags[p] = out;
        idx += c;
        flags += 4 * c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Polygon normals, areas and centres
// ---------------------------------------------------------------------------

// Taken at the first corner whose stored cosine is not +-1, and turned over at a
// reflex corner so that it follows the polygon's winding.
bool KSVGeometry::_DynCalcPolyNrm()
{
    if (!_DynNeed(resetPolyNodeFlags)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyNrm = ksvmem::AllocZero<KSVVector3f>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyNrm) return false;

    const int* idx = polyVInd;
    const unsigned char* flags = dynPolyNodeFlags;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert)) {
            int j = 0;
            for (int k = 0; k < c; ++k) {
                const uint16_t bits = static_cast<uint16_t>(flags[4 * k + 2] | (flags[4 * k + 3] << 8));
                if (std::fabs(KSVHalf::FromBits(bits).ToFloat()) < 1.0f) {
                    j = k;
                    break;
                }
            }
            KSVVector3f n = CornerCross(vertPos[idx[j > 0 ? j - 1 : c - 1]], vertPos[idx[j]],
                                        vertPos[idx[j + 1 < c ? j + 1 : 0]]);
            const float len = n.Length();
            if (!(len < 1e-15f)) n = KSVVector3f{n.x / len, n.y / len, n.z / len};
            if (!(flags[4 * j + 1] & 1)) n = -n;
            dynPolyNrm[p] = n;
        }
        idx += c;
        flags += 4 * c;
    }
    return true;
}

// Signed: half the winding's cross-product sum projected on the normal.
bool KSVGeometry::_DynCalcPolyAreas()
{
    if (!_DynNeed(resetPolyNrm)) return false;
    const int P = _DynNumPolyUsable();
    dynPolyAreas = ksvmem::AllocZero<float>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyAreas) return false;
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert)) {
            KSVVector3f s{0.0f, 0.0f, 0.0f};
            for (int k = 0; k < c; ++k) {
                const KSVVector3f& a = vertPos[idx[k]];
                const KSVVector3f& b = vertPos[idx[k + 1 < c ? k + 1 : 0]];
                s.x += a.y * b.z - b.y * a.z;
                s.y += a.z * b.x - b.z * a.x;
                s.z += a.x * b.y - b.x * a.y;
            }
            dynPolyAreas[p] = 0.5f * s.Dot(dynPolyNrm[p]);
        }
        idx += c;
    }
    return true;
}

bool KSVGeometry::_DynCalcPolyCenters()
{
    const int P = _DynNumPolyUsable();
    dynPolyCenters = ksvmem::AllocZero<KSVVector3f>(memory, numPoly > 0 ? numPoly : 0);
    if (!dynPolyCenters) return false;
    const int* idx = polyVInd;
    for (int p = 0; p < P; ++p) {
        const int c = polyNumNodes[p];
        if (c > 0 && ksvdyn::CornersInRange(idx, c, numVert)) {
            KSVVector3f s{0.0f, 0.0f, 0.0f};
            for (int k = 0; k < c; ++k) s += vertPos[idx[k]];
            dynPolyCenters[p] = s * (1.0f / static_cast<float>(c));
        }
        idx += c;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Per-vertex data from node data
// ---------------------------------------------------------------------------

bool KSVGeometry::_DynCalcVertNrm()
{
    if (!_DynNeed(resetVertAdjPoly)) return false;
    const int V = numVert;
    const KSVVector3f up{0.0f, 1.0f, 0.0f};
    if (nodeNrm) {
        dynVertNrm = ksvmem::Alloc<KSVVector3f>(memory, V);
        if (!dynVertNrm) return false;
        ksvdyn::AverageNodesAtVertices(dynVertNrm, nodeNrm, dynVertAdjPolyNum, _DynNumPolyUsable(), polyVInd,
                                       polyNumNodes, V, KSVVector3f{0.0f, 0.0f, 0.0f}, up);
        return true;
    }
    if (!_DynNeed(resetPolyNrm)) return false;
    dynVertNrm = ksvmem::Alloc<KSVVector3f>(memory, V);
    if (!dynVertNrm) return false;
    for (int v = 0; v < V; ++v) {
        const int n = dynVertAdjPolyNum[v];
        if (n == 0) {
            dynVertNrm[v] = up;
            continue;
        }
        const int* list = dynVertAdjPolyArr[v];
        KSVVector3f s{0.0f, 0.0f, 0.0f};
        for (int j = 0; j < n; ++j) s += dynPolyNrm[list[j]];
        const float len = s.Length();
        if (!(len < 1e-15f)) s = KSVVector3f{s.x / len, s.y / len, s.z / len};
        dynVertNrm[v] = s;
    }
    return true;
}

// Without node UVWs (or colours) there is nothing to derive: success with no array.
bool KSVGeometry::_DynCalcVertUvw()
{
    if (!nodeUvw) return true;
    if (!_DynNeed(resetVertAdjPoly)) return false;
    dynVertUvw = ksvmem::Alloc<KSVVector3f>(memory, numVert);
    if (!dynVertUvw) return false;
    const KSVVector3f zero{0.0f, 0.0f, 0.0f};
    ksvdyn::AverageNodesAtVertices(dynVertUvw, nodeUvw, dynVertAdjPolyNum, _DynNumPolyUsable(), polyVInd,
                                   polyNumNodes, numVert, zero, zero);
    return true;
}

bool KSVGeometry::_DynCalcVertCol()
{
    if (!nodeCol) return true;
    if (!_DynNeed(resetVertAdjPoly)) return false;
    dynVertCol = ksvmem::Alloc<KSVColor4f>(memory, numVert);
    if (!dynVertCol) return false;
    const KSVColor4f zero{0.0f, 0.0f, 0.0f, 0.0f};
    ksvdyn::AverageNodesAtVertices(dynVertCol, nodeCol, dynVertAdjPolyNum, _DynNumPolyUsable(), polyVInd,
                                   polyNumNodes, numVert, zero, zero);
    return true;
}
