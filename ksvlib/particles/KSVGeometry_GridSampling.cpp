// Grid values onto a mesh: per-vertex user data, motions and corner colours
// sampled trilinearly (hold border) at the vertex positions from float grids
// over one layout, optionally divided by a weight grid; corner normals from
// the gradient of a scalar grid. Vertices are independent, so a mesh in
// threading mode 1 splits them over the default team with the same results.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/interp/KSVInterpolation_Dispatch.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

using I = KSVInterpolation;

bool HasSurface(const KSVGeometry& g) { return g.vertPos && g.numVert > 0 && g.numPoly > 0; }

// The checks of the samplers, in their order, over the value grids and the
// optional weight grid; 0 when all of them share the first grid's float layout.
int CheckGrids(const KSVGrid* const* values, int count, const KSVGrid* weight)
{
    const KSVGrid* all[5];
    int n = 0;
    for (int i = 0; i < count; ++i) all[n++] = values[i];
    if (weight) all[n++] = weight;
    for (int i = 0; i < n; ++i)
        if (!all[i]->cells) return ksverr::kInvalidState;
    const KSVGrid& first = *all[0];
    for (int i = 1; i < n; ++i)
        if (!(all[i]->resolution == first.resolution)) return ksverr::kGridResolutionMismatch;
    for (int i = 1; i < n; ++i)
        if (all[i]->bitDepth != first.bitDepth) return ksverr::kBitDepthMismatch;
    if (first.bitDepth != KSVGrid::bitDepth32) return ksverr::kUnsupportedBitDepth;
    for (int i = 1; i < n; ++i) {
        const KSVGrid& g = *all[i];
        if (g.cellSize != first.cellSize || !(g.boxMin == first.boxMin) || !(g.boxMax == first.boxMax))
            return ksverr::kGridPlacementMismatch;
    }
    return 0;
}

const float* Cells(const KSVGrid& g) { return static_cast<const float*>(g.cells); }

// World position to cell-index position: cell centres at whole numbers.
struct CellMap
{
    KSVVector3f min;
    float inv;

    explicit CellMap(const KSVGrid& g) : min(g.boxMin), inv(g.invCellSize) {}
    KSVVector3f operator()(const KSVVector3f& p) const
    {
        return {(p.x - min.x) * inv - 0.5f, (p.y - min.y) * inv - 0.5f, (p.z - min.z) * inv - 0.5f};
    }
};

// body(i) for every i in 0..count-1: equal consecutive chunks over the default
// team in threading mode 1, else on the calling thread.
template <typename F>
void ForEach(const KSVGeometry& g, int64_t count, F body)
{
    if (g.threading == ksv_threadingMulti) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < count; ++i) body(i);
    } else {
        for (int64_t i = 0; i < count; ++i) body(i);
    }
}

// The array `field` of `count` elements, allocated and charged to the mesh
// when absent. False when refused.
template <typename T>
bool Ensure(KSVGeometry& g, T*& field, int64_t count, bool* allocated = nullptr)
{
    if (allocated) *allocated = false;
    if (field) return true;
    field = ksvmem::Alloc<T>(g.memory, count);
    if (allocated) *allocated = field != nullptr;
    return field != nullptr;
}

// Node k takes the per-vertex value of the vertex it names (zero for a
// corner that names none).
template <typename T>
void SpreadToNodes(const KSVGeometry& g, const T* perVertex, T* nodes, int64_t nodeCount)
{
    const unsigned nv = static_cast<unsigned>(g.numVert);
    const int* idx = g.polyVInd;
    ForEach(g, nodeCount, [&](int64_t k) {
        const unsigned v = idx ? static_cast<unsigned>(idx[k]) : nv;
        nodes[k] = v < nv ? perVertex[v] : T{};
    });
}

// The trilinear samples of 1, 3 or 4 grids, normalised by the weight sample
// where it is above 0.
float Sample(const KSVGrid* const* grids, const KSVGrid* w, const KSVVector3i& res, const KSVVector3f& c, float*)
{
    float v = I::Trilinear_hold(Cells(*grids[0]), res, c);
    if (w) {
        const float s = I::Trilinear_hold(Cells(*w), res, c);
        if (s > 0.0f) v /= s;
    }
    return v;
}

KSVVector3f Sample(const KSVGrid* const* grids, const KSVGrid* w, const KSVVector3i& res, const KSVVector3f& c,
                   KSVVector3f*)
{
    KSVVector3f v;
    I::Trilinear_hold(Cells(*grids[0]), Cells(*grids[1]), Cells(*grids[2]), res, c, v);
    if (w) {
        const float s = I::Trilinear_hold(Cells(*w), res, c);
        if (s > 0.0f) v = v * (1.0f / s);
    }
    return v;
}

KSVColor4f Sample(const KSVGrid* const* grids, const KSVGrid* w, const KSVVector3i& res, const KSVVector3f& c,
                  KSVColor4f*)
{
    KSVColor4f v;
    I::Trilinear_hold(Cells(*grids[0]), Cells(*grids[1]), Cells(*grids[2]), Cells(*grids[3]), res, c, v);
    if (w) {
        const float s = I::Trilinear_hold(Cells(*w), res, c);
        if (s > 0.0f) {
            const float f = 1.0f / s;
            v = KSVColor4f{v.r * f, v.g * f, v.b * f, v.a * f};
        }
    }
    return v;
}

// The one procedure of the samplers: checks, the target (allocated when
// absent), then one sample per vertex. `count` grids of element type T.
template <typename T>
int SampleOntoVertices(KSVGeometry& g, T*& target, const KSVGrid* const* grids, int count, const KSVGrid* weight)
{
    if (const int code = CheckGrids(grids, count, weight)) return code;
    if (!Ensure(g, target, g.numVert)) return ksverr::kMemory;
    const CellMap map(*grids[0]);
    const KSVVector3i res = grids[0]->resolution;
    const KSVVector3f* pos = g.vertPos;
    T* out = target;
    ForEach(g, g.numVert,
            [&](int64_t i) { out[i] = Sample(grids, weight, res, map(pos[i]), static_cast<T*>(nullptr)); });
    return 0;
}

}  // namespace

int KSVGeometry::SetVertexUserFloatsFromGrids(int chunk, KSVGrid& values, KSVGrid* weight)
{
    if (!HasSurface(*this)) return 0;
    if (chunk < 0 || chunk > 3) return ksverr::kIllegalParameter;
    const KSVGrid* grids[] = {&values};
    return SampleOntoVertices(*this, vertUsrFlt[chunk], grids, 1, weight);
}

int KSVGeometry::SetVertexUserVectorsFromGrids(int chunk, KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVGrid* weight)
{
    if (!HasSurface(*this)) return 0;
    if (chunk < 0 || chunk > 1) return ksverr::kIllegalParameter;
    const KSVGrid* grids[] = {&x, &y, &z};
    return SampleOntoVertices(*this, vertUsrVec[chunk], grids, 3, weight);
}

int KSVGeometry::SetVertexUserColorsFromGrids(int chunk, KSVGrid& r, KSVGrid& g, KSVGrid& b, KSVGrid& a,
                                              KSVGrid* weight)
{
    if (!HasSurface(*this)) return 0;
    if (chunk != 0) return ksverr::kIllegalParameter;
    const KSVGrid* grids[] = {&r, &g, &b, &a};
    return SampleOntoVertices(*this, vertUsrCol, grids, 4, weight);
}

int KSVGeometry::SetVertexMotionsFromGrids(KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVGrid* weight)
{
    if (!HasSurface(*this)) return 0;
    const KSVGrid* grids[] = {&x, &y, &z};
    return SampleOntoVertices(*this, vertMot, grids, 3, weight);
}

int KSVGeometry::SetPolygonNodeColorsFromGrids(KSVGrid& r, KSVGrid& g, KSVGrid& b, KSVGrid& a, KSVGrid* weight)
{
    if (!HasSurface(*this)) return 0;
    const KSVGrid* grids[] = {&r, &g, &b, &a};
    if (const int code = CheckGrids(grids, 4, weight)) return code;
    const int64_t nodes = GetNumNodes();
    bool fresh = false;
    if (!Ensure(*this, nodeCol, nodes, &fresh)) return ksverr::kMemory;
    if (!dynVertCol) {
        // Nothing has been written to a node array made by this call: it goes again.
        if (!Ensure(*this, dynVertCol, numVert)) {
            if (fresh) ksvmem::Free(memory, nodeCol);
            return ksverr::kMemory;
        }
    }
    if (const int code = SampleOntoVertices(*this, dynVertCol, grids, 4, weight)) return code;
    SpreadToNodes(*this, dynVertCol, nodeCol, nodes);
    return 0;
}

int KSVGeometry::SetPolygonNodeNormalsFromGrid(KSVGrid& grid, float step, KSVInterpolation::m_enum_type kernel,
                                               bool meshNormalFallback)
{
    if (!HasSurface(*this)) return 0;
    if (!grid.cells) return ksverr::kInvalidState;
    if (grid.bitDepth != KSVGrid::bitDepth32) return ksverr::kUnsupportedBitDepth;
    const int64_t nodes = GetNumNodes();
    if (meshNormalFallback) {
        ksvmem::Free(memory, nodeNrm);
        _DynClear(resetVertNrm);
        if (!_DynGetVertNrm()) return ksverr::kDynVertNrm;
        if (!Ensure(*this, nodeNrm, nodes)) return ksverr::kMemory;
    } else {
        bool fresh = false;
        if (!Ensure(*this, nodeNrm, nodes, &fresh)) return ksverr::kMemory;
        if (!Ensure(*this, dynVertNrm, numVert)) {
            if (fresh) ksvmem::Free(memory, nodeNrm);
            return ksverr::kMemory;
        }
    }

    const float h = (step > 1e-6f ? step : 1e-6f) * grid.cellSize;
    const CellMap map(grid);
    const KSVVector3i res = grid.resolution;
    const float* cells = Cells(grid);
    const auto S = [&](float x, float y, float z) {
        return ksvinterp::SampleByKind<ksvinterp::Border::hold>(cells, res, KSVVector3f{x, y, z}, kernel);
    };
    const KSVVector3f* pos = vertPos;
    KSVVector3f* vn = dynVertNrm;
    ForEach(*this, numVert, [&](int64_t i) {
        const KSVVector3f c = map(pos[i]);
        // Down the slope: from high values towards low ones.
        const float gx = S(c.x - h, c.y, c.z) - S(c.x + h, c.y, c.z);
        const float gy = S(c.x, c.y - h, c.z) - S(c.x, c.y + h, c.z);
        const float gz = S(c.x, c.y, c.z - h) - S(c.x, c.y, c.z + h);
        const float len = std::sqrt(gx * gx + gy * gy + gz * gz);
        if (len >= 1e-15f)
            vn[i] = KSVVector3f{gx / len, gy / len, gz / len};
        else if (!meshNormalFallback)
            vn[i] = KSVVector3f{0.0f, 0.0f, 0.0f};
    });
    SpreadToNodes(*this, vn, nodeNrm, nodes);
    return 0;
}
