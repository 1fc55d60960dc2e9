// Spheres drawn with sub-cell accuracy, the public entries: each cell near
// the sphere gets the share of it that the sphere covers
// (KSVGrid_Spheres_Coverage.h), written by the draw mode. The scalar and
// vector draws and the sphere sets walk their regions cell by cell; a small
// sphere of the array draw and a run of spheres choose their road here, once
// per call: the masked batches (avx512, KSVGrid_Spheres_Masked.cpp), the
// four lanes (avx2, KSVGrid_Spheres_Four.cpp) or the cells one by one.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"
#include "ksvlib/grid/raster/KSVGrid_Spheres_Coverage.h"
#include "ksvlib/grid/raster/KSVGrid_Spheres_Lanes.h"

using namespace ksvgrid;
using namespace ksvspheres;

namespace {

// The shape of a sphere of `radius` cells around `centre` (world units) in the
// layout of g; false for a radius or centre that is not finite (nothing drawn).
bool PrepareSphere(SphereShape& s, const KSVGrid& g, const KSVVector3f& centre, float radius,
                   const DrawFractions& f)
{
    // Placement in g's layout comes first and its failure returns before ShapeRadius, so a shape
    // that fails here is never given its radius and fractions, and every caller then draws
    // nothing.
    if (!PlaceSphere(s, g, centre, radius)) return false;
    ShapeRadius(s, radius, f);
    return true;
}

// Value and weight of a scalar draw.
struct ScalarDraw
{
    // The cell's value is (f1 * valueFactor) * v, with v and f1 from the value control;
    // valueFactor is 1 for DrawSphere and the sphere's factor (default 1) in DrawSphereSet.
    float value, valueFactor;
    const KSVGrid::__ControlStruct* valueControl;
    // The written weight is (weightFactor * sw) * coverage, where sw is the controlled weight
    // capped at 1; weightFactor is s.q, or in DrawSphereSet s.q times the sphere's weight factor
    // capped at 1.
    float weight, weightFactor;
    const KSVGrid::__ControlStruct* weightControl;
    // True only in add mode; passed unchanged to DrawCell for every cell.
    bool add;
};

// One sphere into one grid: every cell of lo..hi has its controls evaluated;
// those with a positive control weight are written (by coverage, possibly 0).
void DrawScalarSphere(KSVGrid& g, const SphereShape& s, const KSVVector3i& lo, const KSVVector3i& hi, bool threaded,
                      const ScalarDraw& d, DrawnFlag* drawn)
{
    // ForDepth turns the grid's bit depth into the compile-time constant dd, so the cell type
    // CellT<dd> and DrawCell are fixed per depth rather than looked up per cell.
    ForDepth(g.bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* cells = static_cast<CellT<dd>*>(g.cells);
        // The region walk runs on a team when `threaded`, so the lambda touches only its own cell
        // plus the shared DrawnFlag.
        ForRegion(g, threaded, lo, hi, [&](const CellAt& at) {
            // Coverage is computed before the controls are read, so it is worked out even for
            // cells the weight test below then skips.
            const float cov = s.Coverage(at.x, at.y, at.z);
            float v = d.value;
            // ControlGetValueAndFalloff rewrites v in place and returns its factor; the weight
            // control below does the same with c.
            const float f1 = KSVGrid::ControlGetValueAndFalloff(v, d.valueControl, at.centre, at.index, nullptr);
            float c = d.weight;
            const float f2 = KSVGrid::ControlGetValueAndFalloff(c, d.weightControl, at.centre, at.index, nullptr);
            // The weight is capped at 1: c = 0.8 with f2 = 2 gives 1.6, written as 1.
            float sw = f2 * c;
            if (sw > 1.0f) sw = 1.0f;
            // Zero, negative and NaN weights all fail this test and leave the cell untouched.
            if (!(sw > 0.0f)) return;
            // Set for every cell that passes the weight test, even where its coverage is 0, so
            // drawn can be true when nothing changed.
            if (drawn) drawn->Set();
            // With weightFactor 0.5, sw 1 and coverage 0.25, the cell gets weight 0.125.
            DrawCell<dd>(cells[at.index], (f1 * d.valueFactor) * v, (d.weightFactor * sw) * cov, d.add);
        });
    });
}

// Values, weights and controls of a vector draw.
struct VectorDraw
{
    float value[3];
    const KSVGrid::__ControlStruct* valueControl[3];
    // The rotation control is stored only when Varies(rot) holds; otherwise no cell turns its
    // vector, which saves evaluating it per cell.
    const KSVGrid::__ControlStruct* rotationControl;  // null unless it varies
    float weight[3];
    const KSVGrid::__ControlStruct* weightControl[3];
    // radial: each component is scaled by the matching component of the unit direction from the
    // cell to the sphere's centre.
    bool add, radial;
};

// One sphere into a vector triple: no cell is skipped; the value vector goes
// through its controls, the direction to the centre (radial) and the turn.
void DrawVectorSphere(KSVGrid* grids[3], const SphereShape& s, const KSVVector3f& centre, const KSVVector3i& lo,
                      const KSVVector3i& hi, bool threaded, const VectorDraw& d, const float valueFactor[3],
                      const float weightFactor[3])
{
    // Bit depth and the region walk follow gridX alone; the callers reach this only after
    // VectorTripleCode has returned 0 for the three grids.
    const KSVGrid& g = *grids[0];
    ForDepth(g.bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* cells[3] = {static_cast<CellT<dd>*>(grids[0]->cells), static_cast<CellT<dd>*>(grids[1]->cells),
                               static_cast<CellT<dd>*>(grids[2]->cells)};
        ForRegion(g, threaded, lo, hi, [&](const CellAt& at) {
            const float cov = s.Coverage(at.x, at.y, at.z);
            float v[3], w[3];
            for (int k = 0; k < 3; ++k) {
                float x = d.value[k];
                const float f = KSVGrid::ControlGetValueAndFalloff(x, d.valueControl[k], at.centre, at.index, nullptr);
                v[k] = (f * valueFactor[k]) * x;
            }
            // Without a rotation control the angle stays 0 and the axis zero, and TurnVector below
            // still gets them.
            float angle = 0.0f;
            KSVVector3f axis{0.0f, 0.0f, 0.0f};
            if (d.rotationControl) {
                // The control's noiseAngle is the starting angle; the control call scales it and
                // fills in the axis.
                angle = d.rotationControl->noiseAngle;
                const float f =
                    KSVGrid::ControlGetValueAndFalloff(angle, d.rotationControl, at.centre, at.index, &axis);
                angle = f * angle;
            }
            for (int k = 0; k < 3; ++k) {
                float x = d.weight[k];
                const float f = KSVGrid::ControlGetValueAndFalloff(x, d.weightControl[k], at.centre, at.index, nullptr);
                // Each component's weight is clamped to 0..1; unlike the scalar draw, no cell is
                // skipped for a zero weight, so every cell in lo..hi is written.
                w[k] = KSVMath::Clamp01(f * x);
            }
            KSVVector3f vec{v[0], v[1], v[2]};
            if (d.radial) {
                KSVVector3f dir = centre - at.centre;
                const float len = dir.Length();
                // A cell whose centre lies within 1e-15 of the sphere's centre keeps the
                // unnormalised direction, avoiding a division by a zero length.
                if (len >= 1e-15f) dir = KSVVector3f{dir.x / len, dir.y / len, dir.z / len};
                vec = KSVVector3f{vec.x * dir.x, vec.y * dir.y, vec.z * dir.z};
            }
            // The turn comes after the radial scaling, so the radial vector is what gets rotated.
            vec = TurnVector(vec, axis, angle);
            const float out[3] = {vec.x, vec.y, vec.z};
            // Component k goes to grid k with weight (w[k] * weightFactor[k]) * coverage.
            for (int k = 0; k < 3; ++k) DrawCell<dd>(cells[k][at.index], out[k], (w[k] * weightFactor[k]) * cov, d.add);
        });
    });
}

// The vector draw's parameters after the weight rule, its seven controls
// parsed on gridX (none narrows). False when an early exit ends the call.
bool PrepareVectorDraw(VectorDraw& d, KSVGrid& gx, const float value[3], const KSVGrid::__ControlStruct* const vc[3],
                       const KSVGrid::__ControlStruct* rot, const float weight[3],
                       const KSVGrid::__ControlStruct* const wc[3], int mode, bool radial, KSVVector3i& mn,
                       KSVVector3i& mx)
{
    for (int k = 0; k < 3; ++k) {
        // Each component's weight goes through PrepareWeight on its own; the mode is turned into
        // the add flag below.
        const DrawWeight pw = PrepareWeight(weight[k], mode);
        d.weight[k] = pw.weight;
        d.value[k] = value[k];
        d.valueControl[k] = vc[k];
        d.weightControl[k] = wc[k];
    }
    // Set mode is drawn as blend, so add is true only for drawMode_add.
    if (mode == KSVGrid::drawMode_set) mode = KSVGrid::drawMode_blend;
    d.add = mode == KSVGrid::drawMode_add;
    d.radial = radial;
    // Seven controls in a fixed order: three values, the rotation, three weights; mn..mx comes
    // back as the region they allow.
    const bool active = ParseControls(gx, {vc[0], vc[1], vc[2], rot, wc[0], wc[1], wc[2]},
                                      {false, false, false, false, false, false, false}, mn, mx);
    // An inverted range (mx.x < mn.x) means the controls leave no cell, so the call ends before
    // any sphere is shaped.
    if (mx.x < mn.x) return false;
    d.rotationControl = Varies(rot) ? rot : nullptr;
    // False as well when VectorDrawEmpty finds the draw can change nothing.
    return !VectorDrawEmpty(active, d.value, d.weight, d.add);
}

}  // namespace

int KSVGrid::DrawSphere(const KSVVector3f& center, float radius, float innerFraction, float outerFraction,
                        float edgeFraction, float value, const __ControlStruct* valueControl, float weight,
                        const __ControlStruct* weightControl, m_enum_drawModes drawMode,
                        m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff, bool* drawn)
{
    // Cleared first, so every early return below leaves *drawn false.
    SetDrawn(drawn, false);
    if (!cells) return ksverr::kInvalidState;
    // A NaN radius passes this test; PrepareSphere then reports it not finite and the call returns
    // at the bounds step.
    if (radius <= 0.0f) return 0;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    SphereShape s;
    // The radius goes in cells: 2 world units with invCellSize 2 gives 4 cells. The result is kept
    // rather than returned on, and checked after the controls are parsed.
    const bool finite = PrepareSphere(s, *this, center, radius * invCellSize, fr);

    KSVVector3i mn, mx;
    // Only here is the weight control's flag true; the sphere sets and the vector draws pass false
    // for all controls.
    const bool active = ParseControls(*this, {valueControl, weightControl}, {false, true}, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool add = pw.mode == drawMode_add;
    // Returns 0 when ScalarDrawEmpty finds that value, weight and controls can change no cell in
    // this mode.
    if (ScalarDrawEmpty(active, value, valueControl, pw.weight, weightControl, add)) return 0;

    KSVVector3i lo, hi;
    // SphereBounds narrows the sphere's cells to the controls' mn..mx; false leaves nothing to
    // draw.
    if (!finite || !SphereBounds(s, *this, 1, mn, mx, lo, hi)) return 0;
    DrawnFlag flag;
    // valueFactor 1 and weightFactor s.q; the weight control's cap at 1 comes before s.q is
    // applied.
    const ScalarDraw d{value, 1.0f, valueControl, pw.weight, s.q, weightControl, add};
    // DrawTeam decides from the region's cell count whether the walk is threaded.
    DrawScalarSphere(*this, s, lo, hi, DrawTeam(*this, RegionCells(lo, hi)), d, &flag);
    SetDrawn(drawn, flag.Get());
    return 0;
}

int KSVGrid::DrawSphere3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f& center, float radius,
                          float innerFraction, float outerFraction, float edgeFraction, float valueX,
                          const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                          float valueZ, const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                          float weightX, const __ControlStruct* weightXControl, float weightY,
                          const __ControlStruct* weightYControl, float weightZ, const __ControlStruct* weightZControl,
                          m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff,
                          m_enum_falloffTypes edgeFalloff, bool radial)
{
    // All three grids must have cells, checked before the radius, so a missing grid is an error
    // even for a zero radius.
    if (!gridX.cells || !gridY.cells || !gridZ.cells) return ksverr::kInvalidState;
    if (radius <= 0.0f) return 0;
    // Any nonzero code from VectorTripleCode is returned to the caller as it is.
    const int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;

    const float values[3] = {valueX, valueY, valueZ};
    const float weights[3] = {weightX, weightY, weightZ};
    const __ControlStruct* const vc[3] = {valueXControl, valueYControl, valueZControl};
    const __ControlStruct* const wc[3] = {weightXControl, weightYControl, weightZControl};
    VectorDraw d;
    KSVVector3i mn, mx;
    if (!PrepareVectorDraw(d, gridX, values, vc, rotationControl, weights, wc, drawMode, radial, mn, mx)) return 0;

    SphereShape s;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    KSVVector3i lo, hi;
    // Unlike DrawSphere, a sphere that fails placement returns at once, after the controls were
    // parsed.
    if (!PrepareSphere(s, gridX, center, radius * gridX.invCellSize, fr) || !SphereBounds(s, gridX, 0, mn, mx, lo, hi))
        return 0;
    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    const float ones[3] = {1.0f, 1.0f, 1.0f};
    // Every component is drawn with value factor 1 and weight factor s.q.
    const float q[3] = {s.q, s.q, s.q};
    DrawVectorSphere(grids, s, center, lo, hi, DrawTeam(gridX, RegionCells(lo, hi)), d, ones, q);
    return 0;
}

void KSVGrid::DrawSphereGridArray_unsecure(KSVGrid** grids, int gridCount, const KSVVector3f& center, float radius,
                                           float innerFraction, float outerFraction, float edgeFraction,
                                           const float* values, float weight, m_enum_drawModes drawMode,
                                           m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                                           bool* drawn)
{
    SetDrawn(drawn, false);
    if (radius <= 0.0f) return;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    // A weight that PrepareWeight leaves at zero or below ends the call before any shaping; *drawn
    // stays false.
    if (pw.weight <= 0.0f) return;
    const KSVGrid& g = *grids[0];
    SphereShape s;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    // No controls here: the sphere is bounded only by the whole grid, 0..resolution-1 on each
    // axis.
    const KSVVector3i whole{g.resolution.x - 1, g.resolution.y - 1, g.resolution.z - 1};
    KSVVector3i lo, hi;
    if (!PrepareSphere(s, g, center, radius * g.invCellSize, fr) || !SphereBounds(s, g, 0, {0, 0, 0}, whole, lo, hi))
        return;
    // The per-cell weight is cov * w, the prepared weight times s.q, written to every grid with
    // its own values[i].
    const float w = pw.weight * s.q;
    const bool add = pw.mode == drawMode_add;
    auto write = [&](int64_t index, float cov) {
        for (int i = 0; i < gridCount; ++i) DrawAt(*grids[i], index, values[i], cov * w, add);
    };
    const int64_t cells = RegionCells(lo, hi);
    // Regions of at most kMinTeamCells cells take the single-threaded path with cell lists; larger
    // ones are split across z below.
    if (cells <= kMinTeamCells) {
        // A small sphere: its rows lie far apart in a large grid, so their
        // lines are requested first and the coverage computed while they
        // come in; the writes then find them in the cache.
        for (int i = 0; i < gridCount; ++i) PrefetchRegion(*grids[i], lo, hi);
        // Room for the coverage lanes' whole eights.
        int64_t index[kMinTeamCells + 7];
        float cover[kMinTeamCells + 7];
        int n = 0;
        // The road: the lanes (512-bit masks, else four-wide) for a sphere
        // at most four cells wide in x, else cell by cell.
        bool listed = false;
#if KSV_X86_TARGETS
        // hi.x - lo.x < 4 means at most four cells in x, the width the lane roads handle.
        if (hi.x - lo.x < 4) {
            if (ksvcpu::Road(ksvcpu::kAvx512)) {
                // The masked road writes a lone float grid itself and returns its count of covered
                // cells, so no list is made.
                if (gridCount == 1 && g.bitDepth == bitDepth32) {
                    n = DrawMasked(s, *grids[0], lo, hi, values[0], w, add);
                    SetDrawn(drawn, n > 0);
                    return;
                }
                // For several grids or another depth, the masked road only lists cells and
                // coverage, and the writes below do the rest.
                n = CoveredMasked(s, g, lo, hi, index, cover);
                listed = true;
            } else if (ksvcpu::Road(ksvcpu::kAvx2)) {
                n = CoveredFour(s, g, lo, hi, index, cover);
                listed = true;
            }
        }
#endif
        // Cell by cell when no lane road was taken, over the whole z range lo.z..hi.z.
        if (!listed)
            CoveredCells(s, g, lo, hi, lo.z, hi.z, [&](int64_t i, float cov) {
                index[n] = i;
                cover[n++] = cov;
            });
        if (gridCount == 1 && g.bitDepth == bitDepth32) {
            // One float grid (the polygonizer's field alone): its cells
            // straight, without the per-cell look at the depth.
            float* cells = static_cast<float*>(g.cells);
            const float v = values[0];
            // The add test is made once outside the loops, so each loop passes a constant to
            // DrawCell<4>.
            if (add)
                for (int k = 0; k < n; ++k) DrawCell<4>(cells[index[k]], v, cover[k] * w, true);
            else
                for (int k = 0; k < n; ++k) DrawCell<4>(cells[index[k]], v, cover[k] * w, false);
        } else {
            for (int k = 0; k < n; ++k) write(index[k], cover[k]);
        }
        // drawn is true when at least one covered cell was listed.
        SetDrawn(drawn, n > 0);
        return;
    }
    DrawnFlag flag;
    // The z slices are chunked half-open from 0: lo.z = 10, hi.z = 13 gives 4 slices, and a chunk
    // 0..2 draws z 10 and 11.
    ForChunks(DrawTeam(g, cells), int64_t(hi.z) - lo.z + 1, [&](int64_t zb, int64_t ze) {
        bool any = false;
        CoveredCells(s, g, lo, hi, lo.z + int(zb), lo.z + int(ze) - 1, [&](int64_t i, float cov) {
            // `any` is local to the chunk, so the shared flag is set at most once per chunk
            // instead of once per cell.
            any = true;
            write(i, cov);
        });
        if (any) flag.Set();
    });
    SetDrawn(drawn, flag.Get());
}

void ksvgrid::DrawSphereRun(KSVGrid& grid, const RunSphere* spheres, int count, KSVGrid::m_enum_drawModes mode,
                            KSVGrid::m_enum_falloffTypes edgeFalloff, bool* drawn)
{
    SetDrawn(drawn, false);
#if KSV_X86_TARGETS
    // With AVX-512 and a float grid the whole run goes to DrawRunMasked; otherwise each sphere is
    // one array draw, in order.
    if (grid.bitDepth == KSVGrid::bitDepth32 && ksvcpu::Road(ksvcpu::kAvx512)) {
        const bool d = DrawRunMasked(grid, spheres, count, mode, edgeFalloff);
        SetDrawn(drawn, d);
        return;
    }
#endif
    KSVGrid* one[1] = {&grid};
    bool any = false;
    for (int k = 0; k < count; ++k) {
        const RunSphere& q = spheres[k];
        bool d = false;
        // No inner ramp (fractions 0, falloff_none) and the grid's own units, matching what
        // DrawRunMasked is written to reproduce.
        KSVGrid::DrawSphereGridArray_unsecure(one, 1, q.center, q.radius, 0.0f, 0.0f, q.edgeFraction, &q.value,
                                              q.weight, mode, KSVGrid::falloff_none, edgeFalloff, &d);
        // The loop never stops early; `any` only gathers whether some sphere covered a cell.
        any = any || d;
    }
    SetDrawn(drawn, any);
}

int KSVGrid::DrawSphereSet(const KSVVector3f* positions, const float* radii, float radiusScale,
                           const float* valueFactors, const float* weightFactors, int count, float value,
                           const __ControlStruct* valueControl, float weight, const __ControlStruct* weightControl,
                           m_enum_drawModes drawMode, float innerFraction, float outerFraction, float edgeFraction,
                           m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff)
{
    // A grid without cells is an error first; a count below 1 or a scale that is not positive (NaN
    // too) then returns 0, even with null arrays.
    if (!cells) return ksverr::kInvalidState;
    if (count < 1 || !(radiusScale > 0.0f)) return 0;
    if (!positions || !radii) return ksverr::kNullPointer;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    KSVVector3i mn, mx;
    // The controls are parsed once for the whole set, and their mn..mx bounds each sphere.
    const bool active = ParseControls(*this, {valueControl, weightControl}, {false, false}, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool add = pw.mode == drawMode_add;
    if (ScalarDrawEmpty(active, value, valueControl, pw.weight, weightControl, add)) return 0;

    // One factor turns every radius into cells: radiusScale * invCellSize * radii[i].
    const float scale = radiusScale * invCellSize;
    for (int i = 0; i < count; ++i) {
        // A sphere without a positive finite radius has nothing to draw.
        const float r = scale * radii[i];
        if (!(r > 0.0f)) continue;
        SphereShape s;
        KSVVector3i lo, hi;
        if (!PrepareSphere(s, *this, positions[i], r, fr) || !SphereBounds(s, *this, 0, mn, mx, lo, hi)) continue;
        // With weight factors, s.q 0.5 and factor 3 give 1.5, capped at 1; a zero, negative or NaN
        // product skips the sphere.
        float p = s.q;
        if (weightFactors) {
            p = s.q * weightFactors[i];
            if (!(p > 0.0f)) continue;
            if (p > 1.0f) p = 1.0f;
        }
        // A null valueFactors gives each sphere factor 1.
        const ScalarDraw d{value, valueFactors ? valueFactors[i] : 1.0f, valueControl, pw.weight, p, weightControl,
                           add};
        // Spheres are drawn one after another on the calling thread, and no drawn flag is kept.
        DrawScalarSphere(*this, s, lo, hi, false, d, nullptr);
    }
    return 0;
}

int KSVGrid::DrawSphereSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f* positions,
                             const float* radii, float radiusScale, const KSVVector3f* valueVectors,
                             const KSVVector3f* weightVectors, int count, float valueX,
                             const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                             float valueZ, const __ControlStruct* valueZControl,
                             const __ControlStruct* rotationControl, float weightX,
                             const __ControlStruct* weightXControl, float weightY,
                             const __ControlStruct* weightYControl, float weightZ,
                             const __ControlStruct* weightZControl, m_enum_drawModes drawMode, float innerFraction,
                             float outerFraction, float edgeFraction, m_enum_falloffTypes innerFalloff,
                             m_enum_falloffTypes edgeFalloff, bool radial)
{
    // Same order of checks as DrawSphereSet: grid cells, then count and scale, then the arrays,
    // then the triple's code.
    if (!gridX.cells || !gridY.cells || !gridZ.cells) return ksverr::kInvalidState;
    if (count < 1 || !(radiusScale > 0.0f)) return 0;
    if (!positions || !radii) return ksverr::kNullPointer;
    const int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;

    const float values[3] = {valueX, valueY, valueZ};
    const float weights[3] = {weightX, weightY, weightZ};
    const __ControlStruct* const vc[3] = {valueXControl, valueYControl, valueZControl};
    const __ControlStruct* const wc[3] = {weightXControl, weightYControl, weightZControl};
    VectorDraw d;
    KSVVector3i mn, mx;
    if (!PrepareVectorDraw(d, gridX, values, vc, rotationControl, weights, wc, drawMode, radial, mn, mx)) return 0;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);

    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    const float scale = radiusScale * gridX.invCellSize;
    for (int i = 0; i < count; ++i) {
        const float r = scale * radii[i];
        if (!(r > 0.0f)) continue;
        SphereShape s;
        KSVVector3i lo, hi;
        if (!PrepareSphere(s, gridX, positions[i], r, fr) || !SphereBounds(s, gridX, 0, mn, mx, lo, hi)) continue;
        float p[3] = {s.q, s.q, s.q};
        if (weightVectors) {
            const KSVVector3f& wv = weightVectors[i];
            p[0] = s.q * wv.x;
            p[1] = s.q * wv.y;
            p[2] = s.q * wv.z;
            // A sphere is skipped only when all three weight factors are at most 0; otherwise each
            // is clamped to 0..1 and drawn.
            if (p[0] <= 0.0f && p[1] <= 0.0f && p[2] <= 0.0f) continue;
            for (float& x : p) x = KSVMath::Clamp01(x);
        }
        // A null valueVectors gives factor 1 on every axis.
        const float vf[3] = {valueVectors ? valueVectors[i].x : 1.0f, valueVectors ? valueVectors[i].y : 1.0f,
                             valueVectors ? valueVectors[i].z : 1.0f};
        // The sphere's own position is the centre the radial direction points to.
        DrawVectorSphere(grids, s, positions[i], lo, hi, false, d, vf, p);
    }
    return 0;
}
