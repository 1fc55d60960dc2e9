// Horizontal-line sets: runs of sub-cells of a lattice n times finer than the
// grid, anchored at the world origin. Adds give each cell 1/n^3 per covered
// sub-cell; a blend with n > 1 first gathers the coverage in a temporary grid
// and lays it on with the overlay.
//
// Runs of one cell row share cells (the n^2 sub-rows of a row, overlapping
// runs), so threads own whole cell rows: every thread walks the run list and
// draws the runs of its own rows. A cell's runs are then drawn in list order
// whatever the team, and threaded and inline draws give the same cells.
#include <omp.h>

#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/mesh/KSVGeometry.h"

using namespace ksvgrid;

namespace {

using Control = KSVGrid::__ControlStruct;
using LineSet = KSVGrid::m_struct_hLineObject;

// Teams pay off from this many runs on.
constexpr int kMinTeamRuns = 128;

int64_t FloorDiv(int64_t a, int64_t n)
{
    const int64_t q = a / n;
    return (a % n != 0 && a < 0) ? q - 1 : q;
}

// Lattice cell i lies at grid index i + offset: the nearest alignment of the
// grid's box minimum on the lattice, held far outside any grid when huge.
int64_t LatticeOffset(float boxMin, float cellSize, float invCellSize)
{
    double x = std::floor((double(boxMin) + double(cellSize) / 2.0) * double(invCellSize));
    if (!(x > double(-kFarCells))) x = double(-kFarCells);
    if (x > double(kFarCells)) x = double(kFarCells);
    return -static_cast<int64_t>(x);
}

// Grid axis of the runs for a plane: 0 z, 1 x, 2 y.
int RunAxis(uint32_t plane) { return plane == 0 ? 2 : (plane == 1 ? 0 : 1); }

// The record checks against grid g, in order; `draw` tells whether anything
// is left to draw when the result is 0.
int CheckLineSet(const KSVGrid& g, const LineSet& set, const KSVGeometry* mesh, bool& draw)
{
    draw = false;
    if (set.runCount <= 0) return 0;
    if (!set.runStarts || !set.runLengths) return ksverr::kNullPointer;
    if (set.subdivision < 0) return ksverr::kIllegalParameter;
    if (mesh && !mesh->vertPos) return ksverr::kInvalidState;
    if (set.plane > 2) return ksverr::kIllegalParameter;
    // A cell size that is not a positive number lies on no lattice.
    if (!(set.cellSize > 0.0f) || !std::isfinite(set.cellSize)) return ksverr::kCellSizeMismatch;
    if (std::fabs(1.0 - double(set.cellSize) / double(g.cellSize)) > 1e-4) return ksverr::kCellSizeMismatch;
    for (int a = 0; a < 3; ++a)
        if (g.boxMin.At(a) >= set.boxMax.At(a) || set.boxMin.At(a) >= g.boxMax.At(a)) return 0;
    draw = true;
    return 0;
}

// What one draw hands its pass: one (scalar) or three (vector) components.
struct LineDraw
{
    float value[3];
    const Control* valueControl[3];
    const Control* rotationControl;  // null unless it varies
    float weight[3];
    const Control* weightControl[3];
    int mode;
    KSVGeometry* mesh;  // null unless a mesh flag is set
    bool valueTimesNormal, valueTimesMotion, valueTimesUvw;
    bool weightTimesNormal, weightTimesMotion, weightTimesColor;
};

// The walk of one draw over the written grids' layout.
struct LineWalk
{
    const LineSet* set;
    int64_t n;
    float wSub;
    int a, b, c;          // run axis, the two others
    int64_t off[3];       // lattice cell -> written index
    int64_t mn[3], mx[3];  // region, written indices
    int64_t stride[3];
    float cellSize;
    KSVVector3f boxMin;
    // The controls read the cells of ctlGrid at written index + shift (-1
    // outside it): the target of a coverage grid, else the written grid.
    const KSVGrid* ctlGrid;
    int64_t shift[3];
};

// body(index, centre, subCells, controlIndex) for every cell of every run
// within the region, runs in list order; subCells is the number of the run's
// sub-cells in the cell. Threaded, each thread takes the runs of its rows.
template <class Body>
void WalkRuns(const LineWalk& w, bool threaded, Body&& body)
{
    const LineSet& set = *w.set;
    const int a = w.a, b = w.b, c = w.c;
    const int64_t rowsB = w.mx[b] - w.mn[b] + 1;
    const KSVGrid& cg = *w.ctlGrid;
    const int64_t cres[3] = {cg.resolution.x, cg.resolution.y, cg.resolution.z};
    const int64_t cstride[3] = {1, cg.resolution.x, cg.sliceXY};
    auto walk = [&](int T, int t) {
        for (int32_t k = 0; k < set.runCount; ++k) {
            const int64_t L = set.runLengths[k];
            if (L < 1) continue;
            const int32_t* st = set.runStarts + 3 * int64_t(k);
            int64_t g[3];
            for (int x = 0; x < 3; ++x) g[x] = (w.n > 1 ? FloorDiv(st[x], w.n) : int64_t(st[x])) + w.off[x];
            if (g[b] < w.mn[b] || g[b] > w.mx[b] || g[c] < w.mn[c] || g[c] > w.mx[c]) continue;
            if (T > 1 && ((g[c] - w.mn[c]) * rowsB + (g[b] - w.mn[b])) % T != t) continue;
            const int64_t sa = st[a], sEnd = sa + L - 1;
            const int64_t lo = g[a] > w.mn[a] ? g[a] : w.mn[a];
            const int64_t last = FloorDiv(sEnd, w.n) + w.off[a];
            const int64_t hi = last < w.mx[a] ? last : w.mx[a];
            if (lo > hi) continue;

            g[a] = lo;
            float p[3];
            for (int x = 0; x < 3; ++x) p[x] = (float(g[x]) + 0.5f) * w.cellSize + w.boxMin.At(x);
            KSVVector3f pos{p[0], p[1], p[2]};
            int64_t index = g[0] * w.stride[0] + g[1] * w.stride[1] + g[2] * w.stride[2];
            // The control grid's cell along the run: b and c fixed, a stepping.
            int64_t t3[3];
            for (int x = 0; x < 3; ++x) t3[x] = g[x] + w.shift[x];
            const bool rowIn = t3[b] >= 0 && t3[b] < cres[b] && t3[c] >= 0 && t3[c] < cres[c];
            int64_t ci = t3[0] * cstride[0] + t3[1] * cstride[1] + t3[2] * cstride[2];
            for (int64_t x = lo; x <= hi; ++x) {
                int64_t sub = w.n;
                if (x == lo || x == hi) {
                    const int64_t start = (x - w.off[a]) * w.n;
                    const int64_t e = start + w.n - 1 < sEnd ? start + w.n - 1 : sEnd;
                    sub = e - (start > sa ? start : sa) + 1;
                }
                const int64_t ta = t3[a] + (x - lo);
                body(index, static_cast<const KSVVector3f&>(pos), sub, rowIn && ta >= 0 && ta < cres[a] ? ci : -1);
                index += w.stride[a];
                ci += cstride[a];
                if (a == 0)
                    pos.x += w.cellSize;
                else if (a == 1)
                    pos.y += w.cellSize;
                else
                    pos.z += w.cellSize;
            }
        }
    };
    if (!threaded) {
        walk(1, 0);
        return;
    }
#pragma omp parallel
    walk(omp_get_num_threads(), omp_get_thread_num());
}

// The direct path into NC (1 or 3) grids of one layout, with the controls
// parsed on and read from ctlGrid: parse, early exits, mesh preparation, the
// pass; drawn becomes true once the pass has run.
template <int NC>
int DirectPath(KSVGrid* const grids[NC], KSVGrid& ctlGrid, const LineSet& set, LineDraw d, bool* drawn)
{
    KSVVector3i rmn, rmx;
    bool active;
    if constexpr (NC == 1) {
        active = ParseControls(ctlGrid, {d.valueControl[0], d.weightControl[0]}, {false, true}, rmn, rmx);
    } else {
        active = ParseControls(ctlGrid,
                               {d.valueControl[0], d.valueControl[1], d.valueControl[2], d.rotationControl,
                                d.weightControl[0], d.weightControl[1], d.weightControl[2]},
                               {false, false, false, false, true, true, true}, rmn, rmx);
    }
    if (rmx.x < rmn.x) return 0;
    const bool add = d.mode == KSVGrid::drawMode_add;
    if constexpr (NC == 1) {
        if (ScalarDrawEmpty(active, d.value[0], d.valueControl[0], d.weight[0], d.weightControl[0], add)) return 0;
    } else if (VectorDrawEmpty(active, d.value, d.weight, add)) {
        return 0;
    }
    d.rotationControl = Varies(d.rotationControl) ? d.rotationControl : nullptr;
    if (d.mesh && !d.mesh->GetClosestValueFromPosition_prepare(false, d.valueTimesMotion || d.weightTimesMotion,
                                                                d.valueTimesUvw, d.weightTimesColor, false, false,
                                                                false, nullptr, nullptr, nullptr, nullptr))
        return ksverr::kDynFailed;

    const KSVGrid& g = *grids[0];
    LineWalk w;
    w.set = &set;
    w.n = int64_t(set.subdivision) + 1;
    w.wSub = static_cast<float>(1.0 / std::pow(double(w.n), 3.0));
    w.a = RunAxis(set.plane);
    w.b = w.a == 0 ? 1 : 0;
    w.c = w.a == 2 ? 1 : 2;
    w.cellSize = g.cellSize;
    w.boxMin = g.boxMin;
    w.stride[0] = 1;
    w.stride[1] = g.resolution.x;
    w.stride[2] = g.sliceXY;
    w.ctlGrid = &ctlGrid;
    const int64_t res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    const int64_t cmn[3] = {rmn.x, rmn.y, rmn.z}, cmx[3] = {rmx.x, rmx.y, rmx.z};
    for (int x = 0; x < 3; ++x) {
        w.off[x] = LatticeOffset(g.boxMin.At(x), g.cellSize, g.invCellSize);
        w.shift[x] = LatticeOffset(ctlGrid.boxMin.At(x), ctlGrid.cellSize, ctlGrid.invCellSize) - w.off[x];
        w.mn[x] = cmn[x] - w.shift[x] > 0 ? cmn[x] - w.shift[x] : 0;
        w.mx[x] = cmx[x] - w.shift[x] < res[x] - 1 ? cmx[x] - w.shift[x] : res[x] - 1;
    }

    const bool constant = !active && !d.mesh;
    const bool threaded = g.IsThreaded() && set.runCount >= kMinTeamRuns;
    if (w.mn[0] <= w.mx[0] && w.mn[1] <= w.mx[1] && w.mn[2] <= w.mx[2]) {
        ForDepth(g.bitDepth, [&](auto D) {
            constexpr int dd = decltype(D)::value;
            CellT<dd>* cells[NC];
            for (int k = 0; k < NC; ++k) cells[k] = static_cast<CellT<dd>*>(grids[k]->cells);
            WalkRuns(w, threaded, [&](int64_t i, const KSVVector3f& pos, int64_t sub, int64_t ci) {
                float v[3], wt[3];
                float angle = 0.0f;
                KSVVector3f dir{0.0f, 0.0f, 0.0f};
                for (int k = 0; k < NC; ++k) {
                    v[k] = d.value[k];
                    wt[k] = d.weight[k];
                }
                if (!constant) {
                    for (int k = 0; k < NC; ++k) {
                        const float f = KSVGrid::ControlGetValueAndFalloff(v[k], d.valueControl[k], pos, ci, nullptr);
                        v[k] = f * v[k];
                    }
                    if (NC == 3 && d.rotationControl) {
                        angle = d.rotationControl->noiseAngle;
                        const float f = KSVGrid::ControlGetValueAndFalloff(angle, d.rotationControl, pos, ci, &dir);
                        angle = f * angle;
                    }
                    for (int k = 0; k < NC; ++k) {
                        const float f =
                            KSVGrid::ControlGetValueAndFalloff(wt[k], d.weightControl[k], pos, ci, nullptr);
                        wt[k] = f * wt[k];
                    }
                }
                bool any = false;
                for (int k = 0; k < NC; ++k) any = any || wt[k] > 0.0f;
                if (!any) return;
                if (d.mesh) {
                    KSVVector3f N{0, 0, 0}, M{0, 0, 0}, U{0, 0, 0};
                    KSVColor4f C{0, 0, 0, 0};
                    const bool wantN = d.valueTimesNormal || d.weightTimesNormal;
                    const bool wantM = d.valueTimesMotion || d.weightTimesMotion;
                    d.mesh->GetClosestValueFromPosition(pos, -1, nullptr, wantN ? &N : nullptr, wantM ? &M : nullptr,
                                                        d.valueTimesUvw ? &U : nullptr,
                                                        d.weightTimesColor ? &C : nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr);
                    const float n3[3] = {N.x, N.y, N.z}, m3[3] = {M.x, M.y, M.z}, u3[3] = {U.x, U.y, U.z};
                    const float c3[3] = {C.r, C.g, C.b};
                    for (int k = 0; k < NC; ++k) {
                        if (d.valueTimesNormal) v[k] *= n3[k];
                        if (d.valueTimesMotion) v[k] *= m3[k];
                        if (d.valueTimesUvw) v[k] *= u3[k];
                        if (d.weightTimesNormal) wt[k] *= n3[k];
                        if (d.weightTimesMotion) wt[k] *= m3[k];
                        if (d.weightTimesColor) wt[k] *= c3[k];
                    }
                }
                for (int k = 0; k < NC; ++k) wt[k] = KSVMath::Clamp01(wt[k]);
                if (NC == 3) {
                    if (wt[0] == 0.0f && wt[1] == 0.0f && wt[2] == 0.0f) return;
                    KSVVector3f vec{v[0], v[1], v[2]};
                    vec = TurnVector(vec, dir, angle);
                    v[0] = vec.x;
                    v[1] = vec.y;
                    v[2] = vec.z;
                }
                for (int k = 0; k < NC; ++k) {
                    CellT<dd>& cell = cells[k][i];
                    if (!add) {
                        BlendCell<dd>(cell, v[k], wt[k]);
                    } else if (w.n == 1) {
                        AddCell<dd>(cell, v[k], wt[k]);
                    } else {
                        const float inc = (wt[k] * v[k]) * w.wSub;
                        for (int64_t j = 0; j < sub; ++j) AddAmount<dd>(cell, inc);
                    }
                }
            });
        });
    }
    SetDrawn(drawn, true);
    return 0;
}

// The coverage grid of a blend: the part of `box`'s box that the record
// covers, on the record's lattice; 8-bit targets gather in floats.
int MakeCoverage(TempGrid& t, const KSVGrid& box, const KSVGrid& target, const LineSet& set,
                 KSVMemory::__TemporaryMemoryStruct* temp, KSVMemory* charged)
{
    const KSVVector3f lo{std::fmax(box.boxMin.x, set.boxMin.x), std::fmax(box.boxMin.y, set.boxMin.y),
                         std::fmax(box.boxMin.z, set.boxMin.z)};
    const KSVVector3f hi{std::fmin(box.boxMax.x, set.boxMax.x), std::fmin(box.boxMax.y, set.boxMax.y),
                         std::fmin(box.boxMax.z, set.boxMax.z)};
    return t.Make(lo, hi, set.cellSize, GatherDepth(box.bitDepth), target, temp, charged);
}

}  // namespace

int KSVGrid::DrawHLineSet(const m_struct_hLineObject& lineSet, float value, const __ControlStruct* valueControl,
                          float weight, const __ControlStruct* weightControl, m_enum_drawModes drawMode,
                          KSVGeometry* mesh, bool valueTimesUvw, bool weightTimesColor,
                          KSVMemory::__TemporaryMemoryStruct* scratch, bool* drawn)
{
    SetDrawn(drawn, false);
    if (!valueTimesUvw && !weightTimesColor) mesh = nullptr;
    if (!cells) return ksverr::kInvalidState;
    bool draw;
    int code = CheckLineSet(*this, lineSet, mesh, draw);
    if (code != 0 || !draw) return code;
    const DrawWeight pw = PrepareWeight(weight, drawMode);
    LineDraw d{};
    d.value[0] = value;
    d.valueControl[0] = valueControl;
    d.weight[0] = pw.weight;
    d.weightControl[0] = weightControl;
    d.mode = pw.mode;
    d.mesh = mesh;
    d.valueTimesUvw = valueTimesUvw;
    d.weightTimesColor = weightTimesColor;
    KSVGrid* self[1] = {this};
    if (lineSet.subdivision == 0 || pw.mode != drawMode_blend) return DirectPath<1>(self, *this, lineSet, d, drawn);

    // Coverage: value 1 added under the weight, then the overlay blends the
    // target toward the value by it.
    TempGrid cov;
    code = MakeCoverage(cov, *this, *this, lineSet, scratch, &memory);
    if (code != 0) return code;
    LineDraw cd = d;
    cd.value[0] = 1.0f;
    cd.valueControl[0] = nullptr;
    cd.mode = drawMode_add;
    cd.valueTimesUvw = false;
    cd.mesh = weightTimesColor ? mesh : nullptr;
    KSVGrid* tmp[1] = {&cov.grid};
    code = DirectPath<1>(tmp, *this, lineSet, cd, drawn);
    if (code != 0) return code;
    return OverlayInPlace(cov.grid, value, valueControl, mesh, valueTimesUvw);
}

int KSVGrid::DrawHLineSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const m_struct_hLineObject& lineSet,
                            float valueX, const __ControlStruct* valueXControl, float valueY,
                            const __ControlStruct* valueYControl, float valueZ, const __ControlStruct* valueZControl,
                            const __ControlStruct* rotationControl, float weightX,
                            const __ControlStruct* weightXControl, float weightY,
                            const __ControlStruct* weightYControl, float weightZ,
                            const __ControlStruct* weightZControl, m_enum_drawModes drawMode, KSVGeometry* mesh,
                            bool valueTimesNormal, bool valueTimesMotion, bool valueTimesUvw, bool weightTimesNormal,
                            bool weightTimesMotion, bool weightTimesColor,
                            KSVMemory::__TemporaryMemoryStruct* scratchX, KSVMemory::__TemporaryMemoryStruct* scratchY,
                            KSVMemory::__TemporaryMemoryStruct* scratchZ)
{
    if (!valueTimesNormal && !valueTimesMotion && !valueTimesUvw && !weightTimesNormal && !weightTimesMotion &&
        !weightTimesColor)
        mesh = nullptr;
    int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;
    if (gridY.cellSize != gridX.cellSize || gridZ.cellSize != gridX.cellSize) return ksverr::kCellSizeMismatch;
    bool draw;
    code = CheckLineSet(gridX, lineSet, mesh, draw);
    if (code != 0 || !draw) return code;

    LineDraw d{};
    const float values[3] = {valueX, valueY, valueZ};
    const float weights[3] = {weightX, weightY, weightZ};
    const __ControlStruct* vc[3] = {valueXControl, valueYControl, valueZControl};
    const __ControlStruct* wc[3] = {weightXControl, weightYControl, weightZControl};
    for (int k = 0; k < 3; ++k) {
        d.value[k] = values[k];
        d.valueControl[k] = vc[k];
        d.weight[k] = PrepareWeight(weights[k], drawMode).weight;
        d.weightControl[k] = wc[k];
    }
    d.rotationControl = rotationControl;
    d.mode = drawMode == drawMode_set ? int(drawMode_blend) : int(drawMode);
    d.mesh = mesh;
    d.valueTimesNormal = valueTimesNormal;
    d.valueTimesMotion = valueTimesMotion;
    d.valueTimesUvw = valueTimesUvw;
    d.weightTimesNormal = weightTimesNormal;
    d.weightTimesMotion = weightTimesMotion;
    d.weightTimesColor = weightTimesColor;
    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    if (lineSet.subdivision == 0 || d.mode != drawMode_blend) return DirectPath<3>(grids, gridX, lineSet, d, nullptr);

    // The per-call buffers of the vector form are charged to no record.
    TempGrid cx, cy, cz;
    KSVMemory::__TemporaryMemoryStruct* scratch[3] = {scratchX, scratchY, scratchZ};
    TempGrid* cov[3] = {&cx, &cy, &cz};
    for (int k = 0; k < 3; ++k) {
        code = MakeCoverage(*cov[k], gridX, *grids[k], lineSet, scratch[k], nullptr);
        if (code != 0) return code;
    }
    LineDraw cd = d;
    for (int k = 0; k < 3; ++k) {
        cd.value[k] = 1.0f;
        cd.valueControl[k] = nullptr;
    }
    cd.rotationControl = nullptr;
    cd.mode = drawMode_add;
    cd.valueTimesNormal = cd.valueTimesMotion = cd.valueTimesUvw = false;
    cd.mesh = (weightTimesNormal || weightTimesMotion || weightTimesColor) ? mesh : nullptr;
    KSVGrid* tmp[3] = {&cx.grid, &cy.grid, &cz.grid};
    code = DirectPath<3>(tmp, gridX, lineSet, cd, nullptr);
    if (code != 0) return code;
    return OverlayInPlace3D(gridX, gridY, gridZ, cx.grid, cy.grid, cz.grid, valueX, valueXControl,
                            valueY, valueYControl, valueZ, valueZControl, rotationControl, mesh, valueTimesNormal,
                            valueTimesMotion, valueTimesUvw);
}
