// Lines of cells and plotted points, on the calling thread. The value of a
// plot record is read in the form of the grid's depth (float, half or byte).
#include <cfloat>
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"

using namespace ksvgrid;

namespace {

// The record's value as the cell type of depth D, and as a float.
template <int D>
CellT<D> RawValue(const KSVGrid::__PlotStruct& p)
{
    // Picked at compile time, so each depth reads the field stored in its own form: byte for depth
    // 1, half for depth 2, the float otherwise.
    if constexpr (D == 1)
        return p.valueByte;
    else if constexpr (D == 2)
        return p.valueHalf;
    else
        return p.value;
}

template <int D>
float PlotValue(const KSVGrid::__PlotStruct& p)
{
    // Other depths pass their stored field through Cell<D>::Read, so blend and add see the value a
    // set would store.
    if constexpr (D == 4)
        return p.value;
    else
        return Cell<D>::Read(RawValue<D>(p));
}

// One cell by the line modes: 0 set, 1 blend, 2 add.
template <int D>
void LineCell(CellT<D>& c, const KSVGrid::__PlotStruct& p, float w, int mode)
{
    // Set copies the stored field unconverted and ignores the weight; blend and add pass the float
    // value and weight to DrawCell, flagged true only for add.
    if (mode == KSVGrid::drawMode_set)
        c = RawValue<D>(p);
    else
        DrawCell<D>(c, PlotValue<D>(p), w, mode == KSVGrid::drawMode_add);
}

int64_t Sign(int64_t d) { return d > 0 ? 1 : (d < 0 ? -1 : 0); }

}  // namespace

// Walks integer indices one axis per step, writing the from record's value and weight into each
// cell inside the grid; the to record gives only its index.
int KSVGrid::DrawLineByIndices(const __PlotStruct& from, const __PlotStruct& to, m_enum_drawModes drawMode,
                               bool includeEnd)
{
    if (!cells) return ksverr::kInvalidState;
    // Set mode never reads the weight, so a zero or negative weight still writes there.
    if (from.weight <= 0.0f && drawMode != drawMode_set) return 0;
    // Other modes write nothing, so there is nothing to walk.
    if (drawMode < drawMode_set || drawMode > drawMode_add) return 0;
    // 64 bits keep the differences and flat offsets from overflowing an int.
    const int64_t f[3] = {from.index.x, from.index.y, from.index.z};
    const int64_t t[3] = {to.index.x, to.index.y, to.index.z};
    const int64_t res[3] = {resolution.x, resolution.y, resolution.z};
    int64_t s[3], A[3];
    for (int a = 0; a < 3; ++a) {
        // Both ends past the same face on any axis means no cell of the line is inside.
        if ((f[a] < 0 && t[a] < 0) || (f[a] >= res[a] && t[a] >= res[a])) return 0;
        s[a] = Sign(t[a] - f[a]);
        A[a] = t[a] > f[a] ? t[a] - f[a] : f[a] - t[a];
    }
    // One axis moves per step, so the walk takes the sum of axis distances: (0,0,0) to (2,1,0)
    // gives n = 3, four cells with includeEnd.
    const int64_t n = A[0] + A[1] + A[2];
    const int64_t count = includeEnd ? n + 1 : n;
    // Tracing that example, these terms give the cells (0,0,0), (1,0,0), (1,1,0), (2,1,0).
    int64_t eyx = A[1] - A[0], ezx = A[2] - A[0], eyz = A[1] - A[2];
    int64_t p[3] = {f[0], f[1], f[2]};
    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* c = static_cast<CellT<dd>*>(cells);
        for (int64_t k = 0; k < count; ++k) {
            if (CellInside(*this, p[0], p[1], p[2])) {
                LineCell<dd>(c[p[0] + res[0] * p[1] + sliceXY * p[2]], from, from.weight, drawMode);
            } else {
                // Outside on an axis it does not walk back from: it cannot re-enter.
                for (int a = 0; a < 3; ++a)
                    if ((p[a] < 0 && s[a] <= 0) || (p[a] >= res[a] && s[a] >= 0)) return;
            }
            // y steps when eyx and eyz are both non-negative, x when eyx and ezx are both
            // negative, z otherwise; each step moves the affected terms by twice an axis distance.
            if (eyx >= 0 && eyz >= 0) {
                p[1] += s[1];
                eyx -= 2 * A[0];
                eyz -= 2 * A[2];
            } else if (eyx >= 0) {
                p[2] += s[2];
                ezx -= 2 * A[0];
                eyz += 2 * A[1];
            } else if (ezx < 0) {
                p[0] += s[0];
                eyx += 2 * A[1];
                ezx += 2 * A[2];
            } else {
                p[2] += s[2];
                ezx -= 2 * A[0];
                eyz += 2 * A[1];
            }
        }
    });
    // The return inside the lambda only ends the walk, so a line leaving the grid still returns 0.
    return 0;
}

// Clips the world segment to the box, converts it to cell units, then samples once per unit along
// the major axis (snapToGrid) or visits every crossed cell.
int KSVGrid::DrawLine(const __PlotStruct& from, const __PlotStruct& to, m_enum_drawModes drawMode, bool snapToGrid)
{
    if (!cells) return ksverr::kInvalidState;
    if (from.weight <= 0.0f && drawMode != drawMode_set) return 0;
    if (drawMode < drawMode_set || drawMode > drawMode_add) return 0;
    KSVVector3f a = from.position, b = to.position;
    if (snapToGrid) {
        a.SnapToGridInPlace(cellSize, true);
        b.SnapToGridInPlace(cellSize, true);
    }
    // Ends that are not finite give no segment to walk.
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.z) || !std::isfinite(b.x) ||
        !std::isfinite(b.y) || !std::isfinite(b.z))
        return 0;
    const KSVVector3f d = b - a;
    KSVRay ray;
    ray.origin = a;
    ray.SetDirection(d);
    float tNear = 0.0f, tFar = 0.0f;
    // A zero-length segment skips clipping and keeps t0 = t1 = 0, so both ends are a.
    if (ray.length > 0.0f) {
        if (!KSVMath::TestIntersectionBetweenRayAndBox(boxMin, boxMax, ray, tNear, tFar, 0.0f, 1.0f)) return 0;
    }
    const float t0 = tNear > 0.0f ? tNear : 0.0f, t1 = tFar < 1.0f ? tFar : 1.0f;
    // Cell units from boxMin: with boxMin.x 0 and cellSize 0.5, x = 1.3 gives 2.6, inside cell 2.
    float A[3] = {(a.x + t0 * d.x - boxMin.x) * invCellSize, (a.y + t0 * d.y - boxMin.y) * invCellSize,
                  (a.z + t0 * d.z - boxMin.z) * invCellSize};
    float B[3] = {(a.x + t1 * d.x - boxMin.x) * invCellSize, (a.y + t1 * d.y - boxMin.y) * invCellSize,
                  (a.z + t1 * d.z - boxMin.z) * invCellSize};
    const int res[3] = {resolution.x, resolution.y, resolution.z};
    for (int k = 0; k < 3; ++k) {
        if (!std::isfinite(A[k]) || !std::isfinite(B[k])) return 0;
        // A point of no length outside the box has no cell to draw; clipped
        // ends lie in the box, so holding them near it changes nothing else
        // and keeps the cell indices in range of an int.
        if (ray.length == 0.0f && !(A[k] >= 0.0f && A[k] < float(res[k]))) return 0;
        A[k] = A[k] < -1.0f ? -1.0f : (A[k] > float(res[k]) + 1.0f ? float(res[k]) + 1.0f : A[k]);
        B[k] = B[k] < -1.0f ? -1.0f : (B[k] > float(res[k]) + 1.0f ? float(res[k]) + 1.0f : B[k]);
    }

    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* c = static_cast<CellT<dd>*>(cells);
        auto visit = [&](int64_t x, int64_t y, int64_t z) {
            if (CellInside(*this, x, y, z))
                LineCell<dd>(c[x + int64_t(res[0]) * y + sliceXY * z], from, from.weight, drawMode);
        };
        if (snapToGrid) {
            // One cell per step along the major axis, toward increasing m.
            const float delta[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
            const float ad[3] = {std::fabs(delta[0]), std::fabs(delta[1]), std::fabs(delta[2])};
            const int m = (ad[0] >= ad[1] && ad[0] >= ad[2]) ? 0 : (ad[1] >= ad[2] ? 1 : 2);
            const float* lo = A;
            double dm = delta[m];
            double step[3] = {delta[0], delta[1], delta[2]};
            // Starting from the lower end on m makes dm non-negative, so it rounds to the step
            // count.
            if (A[m] > B[m]) {
                lo = B;
                dm = -dm;
                for (double& x : step) x = -x;
            }
            int64_t n = 0;
            if (dm == 0.0) {
                step[0] = step[1] = step[2] = 0.0;
            } else {
                for (int k = 0; k < 3; ++k) step[k] = k == m ? 1.0 : step[k] / dm;
                // A = (0.5,0.5,0.5), B = (3.5,1.5,0.5) gives m = 0, step (1, 1/3, 0), n = 3, and
                // cells (0,0,0), (1,0,0), (2,1,0), (3,1,0).
                n = static_cast<int64_t>(dm + 0.5);
            }
            double p[3] = {lo[0], lo[1], lo[2]};
            for (int64_t k = 0; k <= n; ++k) {
                // Casts truncate toward zero; visit drops cells outside the grid.
                visit(static_cast<int64_t>(p[0]), static_cast<int64_t>(p[1]), static_cast<int64_t>(p[2]));
                p[0] += step[0];
                p[1] += step[1];
                p[2] += step[2];
            }
            return;
        }
        // Every cell the segment passes, stepping the axis whose next face is nearest.
        const float dd3[3] = {d.x, d.y, d.z};
        int64_t i[3], s[3], end[3];
        float tMax[3], tDelta[3];
        for (int k = 0; k < 3; ++k) {
            // Multiplying a distance in cells by cellSize / d gives t: tDelta crosses one cell,
            // tMax reaches the first face ahead.
            i[k] = static_cast<int64_t>(std::floor(A[k]));
            s[k] = dd3[k] > 0.0f ? 1 : (dd3[k] < 0.0f ? -1 : 0);
            // One past the far end's cell, so the walk stops when the stepped axis leaves it.
            end[k] = static_cast<int64_t>(std::floor(B[k])) + s[k];
            tDelta[k] = std::fabs(cellSize / dd3[k]);
            // A still axis gets FLT_MAX and is not picked while another can be; with all three
            // still, z is picked and, its s being 0, equals end at once, so one cell is visited.
            tMax[k] = s[k] != 0 ? (cellSize / dd3[k]) * (float(s[k] > 0 ? i[k] + 1 : i[k]) - A[k]) : FLT_MAX;
        }
        for (;;) {
            visit(i[0], i[1], i[2]);
            // A = (0.5,0.5,0.5), B = (2.5,0.5,0.5) with d.x two cell sizes gives tMax.x 0.25,
            // tDelta.x 0.5, end.x 3: cells 0, 1, 2. Ties go to the later axis.
            const int k = (tMax[0] < tMax[1] && tMax[0] < tMax[2]) ? 0 : (tMax[1] < tMax[2] ? 1 : 2);
            i[k] += s[k];
            if (i[k] == end[k]) return;
            tMax[k] += tDelta[k];
        }
    });
    return 0;
}

// Shares one weighted value trilinearly over the eight cells around a position.
int KSVGrid::PlotAntialiased(const __PlotStruct& point, m_enum_drawModes drawMode)
{
    if (!cells) return ksverr::kInvalidState;
    if (point.weight <= 0.0f) return 0;
    // The 0.5 shift puts cell centres on whole numbers, so i is the lower corner of the eight and
    // f the distance past it.
    const float u[3] = {(point.position.x - boxMin.x) * invCellSize - 0.5f,
                        (point.position.y - boxMin.y) * invCellSize - 0.5f,
                        (point.position.z - boxMin.z) * invCellSize - 0.5f};
    const int res[3] = {resolution.x, resolution.y, resolution.z};
    int64_t i[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        // Written so that a NaN coordinate is outside too.
        if (!(u[a] > -1.0f && u[a] < float(res[a]))) return 0;
        // u = -0.25 gives f = 0.75 and i = -1, so cell 0 takes three quarters and the outside cell
        // -1 is skipped.
        f[a] = static_cast<float>(std::fabs(std::fmod(1.0 + double(u[a]), 1.0)));
        i[a] = static_cast<int64_t>(std::floor(u[a]));
    }
    // Weights above 1 are held to 1; the eight shares sum to W.
    const float W = point.weight > 1.0f ? 1.0f : point.weight;
    // Every mode but blend, set included, adds.
    const bool add = drawMode != drawMode_blend;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* c = static_cast<CellT<dd>*>(cells);
        const float v = PlotValue<dd>(point);
        for (int k = 0; k < 8; ++k) {
            const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
            const int64_t x = i[0] + dx, y = i[1] + dy, z = i[2] + dz;
            const float w = W * (dx ? f[0] : 1.0f - f[0]) * (dy ? f[1] : 1.0f - f[1]) * (dz ? f[2] : 1.0f - f[2]);
            // Corners with no share, as when f is exactly 0 on an axis, are skipped.
            if (!CellInside(*this, x, y, z) || !(w > 0.0f)) continue;
            DrawCell<dd>(c[x + int64_t(res[0]) * y + sliceXY * z], v, w, add);
        }
    });
    return 0;
}

// Adds into the one indexed cell; no cells, an index outside or a weight not above zero (NaN
// included) does nothing, and the weight is not capped.
void KSVGrid::PlotAddByIndices(const __PlotStruct& point)
{
    if (!cells || !CellInside(*this, point.index.x, point.index.y, point.index.z) || !(point.weight > 0.0f)) return;
    const int64_t i = point.index.x + int64_t(resolution.x) * point.index.y + sliceXY * point.index.z;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        AddCell<dd>(static_cast<CellT<dd>*>(cells)[i], PlotValue<dd>(point), point.weight);
    });
}
