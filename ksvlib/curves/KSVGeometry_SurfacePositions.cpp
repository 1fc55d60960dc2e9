// Points spread over the triangles of a mesh at a density (points per unit
// area) in a fixed pattern: rows parallel to each triangle's first edge at
// the middles of equal bands of its height, points at the middles of equal
// pieces of each row. No random numbers: the same mesh and density always
// give the same points in the same order.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr float kTiny = 1e-15f;
constexpr float kIntRange = 2147483648.0f;  // 2^31: a count from here on does not fit an int

// A row or point count of the pattern: truncated toward zero, at least 1
// (also for a value that is not a finite number); -1 when it does not fit.
int PatternCount(float value)
{
    if (!std::isfinite(value) || !(value >= 1.0f)) return 1;
    if (value >= kIntRange) return -1;
    return static_cast<int>(value);
}

struct Triangle
{
    KSVVector3f p0, p1, p2;
    int rows;
    float inv, D;
};

// The rows and their length factor of one triangle, as the pattern defines them.
Triangle Layout(const KSVVector3f& p0, const KSVVector3f& p1, const KSVVector3f& p2, float s)
{
    Triangle t{p0, p1, p2, 0, 0.0f, 0.0f};
    const KSVVector3f e1 = p1 - p0, e2 = p2 - p0;
    const float base = e1.Length();
    const float area = e1.Cross(e2).Length() * 0.5f;
    t.rows = PatternCount(((area * 2.0f) / base) * s);
    t.inv = 1.0f / static_cast<float>(t.rows);
    t.D = base * s;
    return t;
}

// Points in row i of a triangle: ceil((1 - c) D), at least 1; -1 past int.
int RowPoints(const Triangle& t, int i, float& c)
{
    c = (static_cast<float>(i) + 0.5f) * t.inv;
    return PatternCount(std::ceil((1.0f - c) * t.D));
}

// Every polygon of the mesh is a legal triangle here.
int PositionsOnTriangles(KSVGeometry& g, float density, KSVVector3f*& positions, KSVVector3f** normals, int& count,
                         KSVMemory& memory)
{
    const KSVVector3f* vn = nullptr;
    if (normals && !(vn = g._DynGetVertNrm())) return ksverr::kDynVertNrm;
    const float s = std::sqrt(density);

    // Counting pass.
    int64_t total = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int* v = g.polyVInd + 3 * int64_t(p);
        const Triangle t = Layout(g.vertPos[v[0]], g.vertPos[v[1]], g.vertPos[v[2]], s);
        if (t.rows < 0) return ksverr::kTooManyPoints;
        for (int i = 0; i < t.rows; ++i) {
            float c;
            const int m = RowPoints(t, i, c);
            if (m < 0 || (total += m) > INT32_MAX) return ksverr::kTooManyPoints;
        }
    }

    KSVVector3f* pos = ksvmem::Alloc<KSVVector3f>(memory, total);
    if (!pos) return ksverr::kMemory;
    KSVVector3f* nrm = nullptr;
    if (normals && !(nrm = ksvmem::Alloc<KSVVector3f>(memory, total))) {
        ksvmem::Free(memory, pos);
        return ksverr::kMemory;
    }

    // Filling pass, in the same order.
    int64_t k = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int* v = g.polyVInd + 3 * int64_t(p);
        const Triangle t = Layout(g.vertPos[v[0]], g.vertPos[v[1]], g.vertPos[v[2]], s);
        for (int i = 0; i < t.rows; ++i) {
            float c;
            const int m = RowPoints(t, i, c);
            const float u = 1.0f / static_cast<float>(m);
            for (int j = 0; j < m; ++j, ++k) {
                const float tj = (static_cast<float>(j) + 0.5f) * u;
                const float w0 = (1.0f - c) * tj, w1 = (1.0f - c) * (1.0f - tj), w2 = c;
                pos[k] = t.p0 * w0 + t.p1 * w1 + t.p2 * w2;
                if (nrm) {
                    const KSVVector3f n = vn[v[0]] * w0 + vn[v[1]] * w1 + vn[v[2]] * w2;
                    const float len = n.Length();
                    nrm[k] = len < kTiny ? n : n * (1.0f / len);
                }
            }
        }
    }
    positions = pos;
    if (normals) *normals = nrm;
    count = static_cast<int>(total);
    return 0;
}

}  // namespace

int KSVGeometry::GeneratePositionsFromSurface(float density, KSVVector3f*& positions, KSVVector3f** normals,
                                              int& count, KSVMemory& memory)
{
    positions = nullptr;
    count = 0;
    if (normals) *normals = nullptr;
    if (!vertPos) return ksverr::kInvalidState;
    if (!(density > 0.0f) || numPoly <= 0) return 0;
    if (_DynGetNumPolyIllegal() == 0 && _DynGetNumPolyTris() == numPoly)
        return PositionsOnTriangles(*this, density, positions, normals, count, memory);

    // Other polygons: the points of a triangulated copy; this mesh stays as it is.
    KSVGeometry copy;
    int code = copy.Set(*this, nullptr, true);
    if (code == 0) code = copy.Modify_Triangulate(nullptr, 0, false);
    if (code == 0) code = copy.Modify_Clean(false, true, false);
    if (code == 0 && copy.numPoly > 0) {
        // Triangulation leaves only triangles; anything else is not walked.
        if (copy._DynGetNumPolyIllegal() != 0 || copy._DynGetNumPolyTris() != copy.numPoly)
            code = ksverr::kIllegalPolygons;
        else
            code = PositionsOnTriangles(copy, density, positions, normals, count, memory);
    }
    copy.Clear();
    return code;
}

int KSVGeometry::GeneratePositionsFromSurface(float density, KSVVector3f*& positions, int& count,
                                              KSVMemory& memory)
{
    return GeneratePositionsFromSurface(density, positions, nullptr, count, memory);
}
