// Laying a source grid of the same cell size onto a target by whole-cell
// offsets, the source acting as a coverage in 0..1: overlay blends the target
// toward a value where the source covers it, add adds the value there. The
// scalar forms can scale the value by the mesh's U at the closest surface
// point; the vector forms (a target triple and a source triple) by its normal,
// motion or UVW, and can turn the value vector by a control's angle.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"
#include "ksvlib/mesh/KSVGeometry.h"

using namespace ksvgrid;

namespace {

// Source cell (x + o.x, y + o.y, z + o.z) lies on target cell (x, y, z).
struct Placement
{
    int64_t o[3];
    KSVVector3i mn, mx;
};

// The offset of `src` on `dst` and the region mn..mx cut to the cells that
// have a source cell. False when nothing remains.
bool Place(const KSVGrid& dst, const KSVGrid& src, Placement& p)
{
    // The offset is (target boxMin - source boxMin) * target invCellSize, rounded half away from
    // zero; one inverse serves both grids because the callers require equal cell sizes first.
    // Example: target boxMin.x 0, source boxMin.x -2, cell size 1 gives o[0] = 2, so target cell 0
    // reads source cell 2.
    p.o[0] = CellOffset(dst.boxMin.x, src.boxMin.x, dst.invCellSize);
    p.o[1] = CellOffset(dst.boxMin.y, src.boxMin.y, dst.invCellSize);
    p.o[2] = CellOffset(dst.boxMin.z, src.boxMin.z, dst.invCellSize);
    int32_t* lo[3] = {&p.mn.x, &p.mn.y, &p.mn.z};
    int32_t* hi[3] = {&p.mx.x, &p.mx.y, &p.mx.z};
    const int64_t sres[3] = {src.resolution.x, src.resolution.y, src.resolution.z};
    // Per axis, keep the target cells x whose source cell x + o lies in 0..sres-1, i.e. x >= -o
    // and x <= sres - o - 1. Example: o 2, sres 5 and a control region 0..9 leave 0..2. The
    // arithmetic is 64-bit, so offsets near plus or minus 2^40 cannot overflow.
    for (int a = 0; a < 3; ++a) {
        const int64_t l = Max64(*lo[a], -p.o[a]);
        const int64_t h = Min64(*hi[a], sres[a] - p.o[a] - 1);
        // The bounds are narrowed only, so l and h stay inside the old int32 bounds and fit the
        // casts below. An empty axis ends the placement, and the callers then return 0 with no
        // cell written.
        if (h < l) return false;
        *lo[a] = static_cast<int32_t>(l);
        *hi[a] = static_cast<int32_t>(h);
    }
    return true;
}

// The row-major index of the offset cell in the source. It is in range only for cells inside the
// region Place produced.
inline int64_t SourceIndex(const KSVGrid& src, const Placement& p, const CellAt& c)
{
    return (c.x + p.o[0]) + int64_t(src.resolution.x) * (c.y + p.o[1]) + src.sliceXY * (c.z + p.o[2]);
}

// The coverage of a scalar source cell: above 1 counts 1; 0 or less (or NaN)
// covers nothing.
inline float Coverage(float t) { return t > 1.0f ? 1.0f : t; }

// A density of the vector forms, held to 0..1 (NaN counts 0).
inline float Density(float t) { return t > 1.0f ? 1.0f : (t > 0.0f ? t : 0.0f); }

// Overlay true blends the target toward the value, false adds to it. Both read the source as
// coverage t and the control as weight w per cell.
template <bool Overlay>
int ScalarPlaced(KSVGrid& g, const KSVGrid& src, float value, const KSVGrid::__ControlStruct* control,
                 KSVGeometry* mesh, bool useMesh)
{
    // Without useMesh the mesh is dropped, so neither its vertex check nor its prepare runs.
    if (!useMesh) mesh = nullptr;
    if (!g.cells || !src.cells) return ksverr::kInvalidState;
    // Placement is by whole cells, so the cell sizes must be equal. The negated compare also
    // rejects a NaN cell size.
    if (!(g.cellSize == src.cellSize)) return ksverr::kCellSizeMismatch;
    if (mesh && !mesh->vertPos) return ksverr::kInvalidState;
    // An added weight scales every reached cell; an overlay value is a value.
    if (!Overlay && std::isnan(value)) return ksverr::kIllegalParameter;
    // Touching or disjoint boxes leave nothing to do, and that counts as success.
    if (BoxesApart(g, src)) return 0;
    Placement p;
    // The region comes from the control, with shrinking allowed. Its activity result is not used
    // here: the per-cell falloff call below runs either way.
    ParseOne(g, control, true, p.mn, p.mx);
    if (p.mx.x < p.mn.x) return 0;
    if (!Place(g, src, p)) return 0;
    // The closest-point query is prepared once, before the threaded loop. Failure gives kDynFailed
    // before any cell is written.
    if (mesh && !mesh->GetClosestValueFromPosition_prepare(false, false, true, false, false, false, false, nullptr,
                                                           nullptr, nullptr, nullptr))
        return ksverr::kDynFailed;

    const bool threaded = g.IsThreaded();
    // Both depths are resolved once, outside the loops. For a depth other than 1, 2 or 4 no cell
    // is written, and 0 is still returned.
    ForDepthPair(g.bitDepth, src.bitDepth, [&](auto D, auto S) {
        using C = Cell<decltype(D)::value>;
        using CS = Cell<decltype(S)::value>;
        typename C::T* dst = static_cast<typename C::T*>(g.cells);
        const typename CS::T* sc = static_cast<const typename CS::T*>(src.cells);
        ForRegion(g, threaded, p.mn, p.mx, [&](const CellAt& c) {
            float t = CS::Read(sc[SourceIndex(src, p, c)]);
            // A source value of 0 or less, or NaN, leaves the target cell untouched. Above 1 it
            // counts as full coverage: 2.5 gives t = 1.
            if (!(t > 0.0f)) return;
            t = Coverage(t);
            float v = value;
            // The control may replace v, and it returns the weight w that the result is blended
            // by.
            const float w = KSVGrid::ControlGetValueAndFalloff(v, control, c.centre, c.index, nullptr);
            float m = 1.0f;
            if (mesh) {
                KSVVector3f uvw{0.0f, 0.0f, 0.0f};
                mesh->GetClosestValueFromPosition(c.centre, -1, nullptr, nullptr, nullptr, &uvw, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
                // m is the U of the closest surface point; without a mesh it stays 1.
                m = uvw.x;
            }
            const float old = C::Read(dst[c.index]);
            // Overlay moves old toward m*v by t, then blends that with old by w. Example: old 0, v
            // 10, t 0.5, m 1 gives 5 at w 1 and 2.5 at w 0.5. Add gives old + t*w*m*v, so old 1, v
            // 4, t 0.5, w 1 gives 3.
            if constexpr (Overlay)
                dst[c.index] = C::Store((1.0f - w) * old + ((1.0f - t) * old + t * m * v) * w);
            else
                dst[c.index] = C::Store(t * w * m * v + old);
        });
    });
    return 0;
}

// The vector triple's checks, then 159 for mixed cell sizes.
int SameTripleCode(const KSVGrid& x, const KSVGrid& y, const KSVGrid& z)
{
    // This checks that all three grids have cells, that their resolutions match and that their
    // depths match.
    if (const int code = VectorTripleCode(x, y, z)) return code;
    if (!(y.cellSize == x.cellSize) || !(z.cellSize == x.cellSize)) return ksverr::kCellSizeMismatch;
    return 0;
}

template <bool Overlay>
int VectorPlaced(KSVGrid& tx, KSVGrid& ty, KSVGrid& tz, const KSVGrid& sx, const KSVGrid& sy, const KSVGrid& sz,
                 const float value[3], const KSVGrid::__ControlStruct* const control[3],
                 const KSVGrid::__ControlStruct* rotation, KSVGeometry* mesh, bool useNormal, bool useMotion,
                 bool useUvw)
{
    // The mesh is used only when at least one of the normal, motion or UVW factors is asked for.
    if (!useNormal && !useMotion && !useUvw) mesh = nullptr;
    if (const int code = SameTripleCode(tx, ty, tz)) return code;
    if (const int code = SameTripleCode(sx, sy, sz)) return code;
    // The source triple may differ from the target triple in resolution and depth, but not in cell
    // size.
    if (!(sx.cellSize == tx.cellSize)) return ksverr::kCellSizeMismatch;
    if (mesh && !mesh->vertPos) return ksverr::kInvalidState;
    if (!Overlay && (std::isnan(value[0]) || std::isnan(value[1]) || std::isnan(value[2])))
        return ksverr::kIllegalParameter;
    if (BoxesApart(tx, sx)) return 0;

    // The parse writes the controls' activity flags into the callers' records.
    KSVGrid::__ControlStruct* list[4] = {const_cast<KSVGrid::__ControlStruct*>(control[0]),
                                         const_cast<KSVGrid::__ControlStruct*>(control[1]),
                                         const_cast<KSVGrid::__ControlStruct*>(control[2]),
                                         const_cast<KSVGrid::__ControlStruct*>(rotation)};
    // The three value controls may shrink the region; the rotation control may not.
    bool shrink[4] = {true, true, true, false};
    Placement p;
    p.mn = {0, 0, 0};
    p.mx = {0, 0, 0};
    KSVGrid::ControlParseAndSetIndexRegion(tx, list, shrink, 4, p.mn, p.mx);
    if (p.mx.x < p.mn.x) return 0;
    if (!Place(tx, sx, p)) return 0;
    if (mesh && !mesh->GetClosestValueFromPosition_prepare(false, useMotion, useUvw, false, false, false, false,
                                                           nullptr, nullptr, nullptr, nullptr))
        return ksverr::kDynFailed;
    // This is read after the parse, which sets the rotation control's activity flag.
    const bool turning = rotation && rotation->valueActive;

    const bool threaded = tx.IsThreaded();
    ForDepthPair(tx.bitDepth, sx.bitDepth, [&](auto D, auto S) {
        using C = Cell<decltype(D)::value>;
        using CS = Cell<decltype(S)::value>;
        typename C::T* dst[3] = {static_cast<typename C::T*>(tx.cells), static_cast<typename C::T*>(ty.cells),
                                 static_cast<typename C::T*>(tz.cells)};
        const typename CS::T* src[3] = {static_cast<const typename CS::T*>(sx.cells),
                                        static_cast<const typename CS::T*>(sy.cells),
                                        static_cast<const typename CS::T*>(sz.cells)};
        ForRegion(tx, threaded, p.mn, p.mx, [&](const CellAt& c) {
            const int64_t si = SourceIndex(sx, p, c);
            // One index serves all three source grids, since the triple shares one resolution.
            // Each density is held to 0..1, and NaN counts as 0.
            const float t[3] = {Density(CS::Read(src[0][si])), Density(CS::Read(src[1][si])),
                                Density(CS::Read(src[2][si]))};
            // The cell is skipped only when no component covers it.
            if (!(t[0] > 0.0f) && !(t[1] > 0.0f) && !(t[2] > 0.0f)) return;
            float v[3], w[3];
            for (int a = 0; a < 3; ++a) {
                v[a] = value[a];
                // Each axis has its own control, which may change that axis's value and gives that
                // axis's weight.
                w[a] = KSVGrid::ControlGetValueAndFalloff(v[a], control[a], c.centre, c.index, nullptr);
            }
            float angle = 0.0f;
            KSVVector3f dir{0.0f, 0.0f, 0.0f};
            if (turning) {
                // The angle starts from the control's noiseAngle. The control may change it and
                // also returns the turning direction in dir. The angle is then scaled by the
                // falloff, so 90 degrees at falloff 0.5 turns by 45.
                angle = rotation->noiseAngle;
                const float f = KSVGrid::ControlGetValueAndFalloff(angle, rotation, c.centre, c.index, &dir);
                angle = angle * f;
            }
            if (mesh) {
                KSVVector3f n{0, 0, 0}, m{0, 0, 0}, q{0, 0, 0};
                mesh->GetClosestValueFromPosition(c.centre, -1, nullptr, useNormal ? &n : nullptr,
                                                  useMotion ? &m : nullptr, useUvw ? &q : nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr);
                // The factors compound: with normal and motion both on, v.x becomes value.x * n.x
                // * m.x.
                if (useNormal) v[0] *= n.x, v[1] *= n.y, v[2] *= n.z;
                if (useMotion) v[0] *= m.x, v[1] *= m.y, v[2] *= m.z;
                if (useUvw) v[0] *= q.x, v[1] *= q.y, v[2] *= q.z;
            }
            // An angle of 0 returns v as it is, so without turning this step changes nothing.
            const KSVVector3f r = TurnVector({v[0], v[1], v[2]}, dir, angle);
            v[0] = r.x;
            v[1] = r.y;
            v[2] = r.z;
            for (int a = 0; a < 3; ++a) {
                const float old = C::Read(dst[a][c.index]);
                // This is the scalar blend rule, applied per axis with that axis's own density and
                // weight.
                if constexpr (Overlay)
                    dst[a][c.index] = C::Store((1.0f - w[a]) * old + (old * (1.0f - t[a]) + v[a] * t[a]) * w[a]);
                else
                    dst[a][c.index] = C::Store(old + t[a] * w[a] * v[a]);
            }
        });
    });
    return 0;
}

}  // namespace

int KSVGrid::OverlayInPlace(const KSVGrid& alpha, float value, const __ControlStruct* control, KSVGeometry* mesh,
                            bool useMesh)
{
    return ScalarPlaced<true>(*this, alpha, value, control, mesh, useMesh);
}

int KSVGrid::AddInPlace(const KSVGrid& source, float weight, const __ControlStruct* control, KSVGeometry* mesh,
                        bool useMesh)
{
    return ScalarPlaced<false>(*this, source, weight, control, mesh, useMesh);
}

// The per-axis weights and controls are packed into arrays for the shared vector pass.
int KSVGrid::AddInPlace3D(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, const KSVGrid& sourceX,
                          const KSVGrid& sourceY, const KSVGrid& sourceZ, float weightX,
                          const __ControlStruct* controlX, float weightY, const __ControlStruct* controlY,
                          float weightZ, const __ControlStruct* controlZ, const __ControlStruct* rotationControl,
                          KSVGeometry* mesh, bool useNormal, bool useMotion, bool useUvw)
{
    const float value[3] = {weightX, weightY, weightZ};
    const __ControlStruct* const control[3] = {controlX, controlY, controlZ};
    return VectorPlaced<false>(targetX, targetY, targetZ, sourceX, sourceY, sourceZ, value, control, rotationControl,
                               mesh, useNormal, useMotion, useUvw);
}

// Same packing as AddInPlace3D. Here the values are overlay targets, and NaN components are not
// rejected.
int KSVGrid::OverlayInPlace3D(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, const KSVGrid& sourceX,
                              const KSVGrid& sourceY, const KSVGrid& sourceZ, float valueX,
                              const __ControlStruct* controlX, float valueY, const __ControlStruct* controlY,
                              float valueZ, const __ControlStruct* controlZ, const __ControlStruct* rotationControl,
                              KSVGeometry* mesh, bool useNormal, bool useMotion, bool useUvw)
{
    const float value[3] = {valueX, valueY, valueZ};
    const __ControlStruct* const control[3] = {controlX, controlY, controlZ};
    return VectorPlaced<true>(targetX, targetY, targetZ, sourceX, sourceY, sourceZ, value, control, rotationControl,
                              mesh, useNormal, useMotion, useUvw);
}
