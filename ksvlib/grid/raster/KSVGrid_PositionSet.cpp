// Position sets: each point splats its weight onto the eight cells around it
// with trilinear shares. The value forms splat into a density grid over the
// points' reach and lay it on the target by the overlay or the add.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"
#include "ksvlib/mesh/KSVGeometry.h"

using namespace ksvgrid;

namespace {

using Control = KSVGrid::__ControlStruct;

// A point in a grid's cell lattice: the base cell and the fractions.
struct Splat
{
    // Base cell on each axis, from -1 up to res - 1: a point within half a cell below the first
    // centre gets -1, and AddShares drops its corners that fall outside the grid.
    int64_t i[3];
    // Share of the upper corner on each axis, in [0, 1); the lower corner takes 1 - f.
    float f[3];
};

// False when the point lies out of reach (u <= -1 or u >= res on some axis,
// also for NaN). f is the fraction of u + 1 (summed in float): for a positive
// float s, s - floor(s) is exact and equals fmod(s, 1).
bool Locate(const KSVGrid& g, const KSVVector3f& p, Splat& s)
{
    // Subtracting 0.5 puts the cell centres on whole numbers: a point 1.5 cells above boxMin gives
    // u = 1.0, base cell 1 and fraction 0, so its whole weight goes to cell 1.
    const float u[3] = {(p.x - g.boxMin.x) * g.invCellSize - 0.5f, (p.y - g.boxMin.y) * g.invCellSize - 0.5f,
                        (p.z - g.boxMin.z) * g.invCellSize - 0.5f};
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    for (int a = 0; a < 3; ++a) {
        if (!(u[a] > -1.0f && u[a] < float(res[a]))) return false;
        s.i[a] = static_cast<int64_t>(std::floor(u[a]));
        // Example: u = -0.25 gives base cell -1 and t = 0.75, so f = 0.75 and cell 0 takes three
        // quarters of the weight.
        const float t = u[a] + 1.0f;
        s.f[a] = t - std::floor(t);
    }
    return true;
}

// The eight corner shares, (0,0,0), (1,0,0), (0,1,0), ... x fastest.
void Shares(const Splat& s, float w, float out[8])
{
    // Corner k uses f on axis a where bit a of k is set, else 1 - f; the eight products sum to w
    // up to rounding. Example: fx = 0.25, fy = fz = 0 gives out[0] = 0.75w, out[1] = 0.25w and
    // zero elsewhere.
    const float fx = s.f[0], fy = s.f[1], fz = s.f[2];
    const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;
    out[0] = ((gx * gy) * gz) * w;
    out[1] = (gz * (gy * fx)) * w;
    out[2] = (gz * (gx * fy)) * w;
    out[3] = (gz * (fx * fy)) * w;
    out[4] = (fz * (gx * gy)) * w;
    out[5] = (fz * (gy * fx)) * w;
    out[6] = (fz * (gx * fy)) * w;
    out[7] = (fz * (fx * fy)) * w;
}

// Adds the positive shares to the corners that lie inside g (its own
// resolution, slice size and depth).
template <int D>
void AddShares(KSVGrid& g, const Splat& s, const float share[8])
{
    CellT<D>* c = static_cast<CellT<D>*>(g.cells);
    for (int k = 0; k < 8; ++k) {
        // Bit 0 of k picks the upper x cell, bit 1 the upper y, bit 2 the upper z, the same order
        // Shares writes.
        const int64_t x = s.i[0] + (k & 1), y = s.i[1] + ((k >> 1) & 1), z = s.i[2] + ((k >> 2) & 1);
        // Corners at -1 or at res on any axis are skipped, so a point near the border loses the
        // shares that fall outside.
        if (!CellInside(g, x, y, z)) continue;
        // The negated test also skips NaN shares along with zero ones.
        if (!(share[k] > 0.0f)) continue;
        // Casting to int64 before the multiply keeps y times the row length in 64 bits.
        AddAmount<D>(c[x + int64_t(g.resolution.x) * y + g.sliceXY * z], share[k]);
    }
}

// Picks the cell depth from this grid at run time, so each of the three vector grids is written at
// its own depth.
void AddSharesAt(KSVGrid& g, const Splat& s, const float share[8])
{
    ForDepth(g.bitDepth, [&](auto D) { AddShares<decltype(D)::value>(g, s, share); });
}

// The points' bounds (NaN coordinates left out); false when the bounds grown
// by one cell miss the grid's box.
bool PointBounds(const KSVGrid& g, const KSVVector3f* p, int count, KSVVector3f& lo, KSVVector3f& hi)
{
    // NaN comparisons are false, so NaN coordinates never move the bounds; if every point is NaN,
    // mx stays -INFINITY and the first test below returns false.
    float mn[3] = {INFINITY, INFINITY, INFINITY}, mx[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int i = 0; i < count; ++i) {
        const float v[3] = {p[i].x, p[i].y, p[i].z};
        for (int a = 0; a < 3; ++a) {
            if (v[a] < mn[a]) mn[a] = v[a];
            if (v[a] > mx[a]) mx[a] = v[a];
        }
    }
    const float cs = g.cellSize;
    const float bmn[3] = {g.boxMin.x, g.boxMin.y, g.boxMin.z}, bmx[3] = {g.boxMax.x, g.boxMax.y, g.boxMax.z};
    // One cell of reach on each side: a point up to a cell outside the box can still add shares to
    // its border cells.
    for (int a = 0; a < 3; ++a)
        if (mx[a] + cs <= bmn[a]) return false;
    for (int a = 0; a < 3; ++a)
        if (mn[a] - cs >= bmx[a]) return false;
    // The box is clipped to the grid's own bounds, so the density grid is never larger than the
    // target.
    lo = {std::fmax(bmn[0], mn[0] - cs), std::fmax(bmn[1], mn[1] - cs), std::fmax(bmn[2], mn[2] - cs)};
    hi = {std::fmin(mx[0] + cs, bmx[0]), std::fmin(mx[1] + cs, bmx[1]), std::fmin(mx[2] + cs, bmx[2])};
    return true;
}

// Asks for the four cache lines that point p's corners fall in: the points of
// a set lie anywhere in the grid, and requesting a point's lines some points
// ahead overlaps their misses with the work on the points between.
void PrefetchCorners(const KSVGrid& g, const KSVVector3f& p)
{
    Splat s;
    if (!Locate(g, p, s)) return;
    // The index is clamped to 0..last, since a base cell of -1 or a far corner can fall outside
    // the array.
    const int64_t rx = g.resolution.x, last = g.cellCount - 1;
    const int64_t base = s.i[0] + rx * s.i[1] + g.sliceXY * s.i[2];
    const char* cells = static_cast<const char*>(g.cells);
    // Neighbouring x corners sit next to each other in memory, so only four lines are requested:
    // the base row, the next row, the next slice and the diagonal one.
    for (int64_t off : {int64_t(0), rx, g.sliceXY, rx + g.sliceXY}) {
        int64_t i = base + off;
        i = i < 0 ? 0 : (i > last ? last : i);
        // The cell's byte offset is its index times bitDepth; the lines are requested for writing
        // and with high locality.
        __builtin_prefetch(cells + i * g.bitDepth, 1, 3);
    }
}

}  // namespace

int KSVGrid::DrawPositionSet_Add1_unsecure(const KSVVector3f* positions, int count, float weight,
                                           const __ControlStruct* weightControl, KSVGeometry* mesh,
                                           bool weightTimesColor)
{
    // The mesh is only read for the colour factor, so without weightTimesColor it is dropped.
    if (!weightTimesColor) mesh = nullptr;
    const float w0 = KSVMath::Clamp01(weight);
    KSVVector3i mn, mx;
    // When the parsed range is empty (mx.x < mn.x), nothing is drawn.
    const bool active = ParseControls(*this, {weightControl}, {true}, mn, mx);
    if (mx.x < mn.x) return 0;
    // A non-positive base weight ends the call only when FixedByControl holds for the weight
    // control.
    if (FixedByControl(active, weightControl) && w0 <= 0.0f) return 0;
    // The mesh is prepared once before the loop; a failed prepare returns kDynFailed.
    if (mesh && !mesh->GetClosestValueFromPosition_prepare(false, false, false, true, false, false, false, nullptr,
                                                           nullptr, nullptr, nullptr))
        return ksverr::kDynFailed;
    if (count <= 0) return 0;
    // Points are prefetched 16 ahead of the one being splatted.
    constexpr int kAhead = 16;
    // The depth is fixed once here, so the loop calls AddShares without a per-point dispatch.
    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        for (int i = 0; i < count; ++i) {
            if (i + kAhead < count) PrefetchCorners(*this, positions[i + kAhead]);
            const KSVVector3f& p = positions[i];
            Splat s;
            // Points out of reach are skipped before the control or the mesh is queried.
            if (!Locate(*this, p, s)) continue;
            float w = w0;
            const float f = ControlGetValueAndFalloff(w, weightControl, p, -1, nullptr);
            w = f * w;
            // The negated test drops zero, negative and NaN weights.
            if (!(w > 0.0f)) continue;
            if (mesh) {
                KSVColor4f c{0, 0, 0, 0};
                mesh->GetClosestValueFromPosition(p, -1, nullptr, nullptr, nullptr, nullptr, &c, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
                // Only the red channel of the closest colour scales the weight.
                w *= c.r;
                if (!(w > 0.0f)) continue;
            }
            // The weight is capped at 1, so one point adds at most one unit, split across its
            // corners.
            if (w > 1.0f) w = 1.0f;
            float share[8];
            Shares(s, w, share);
            AddShares<dd>(*this, s, share);
        }
    });
    return 0;
}

int KSVGrid::DrawPositionSet3D_Add1_unsecure(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ,
                                             const KSVVector3f* positions, int count, float weightX,
                                             const __ControlStruct* weightXControl, float weightY,
                                             const __ControlStruct* weightYControl, float weightZ,
                                             const __ControlStruct* weightZControl, KSVGeometry* mesh,
                                             bool weightTimesNormal, bool weightTimesColor)
{
    if (!weightTimesNormal && !weightTimesColor) mesh = nullptr;
    // The layouts are the caller's to match, but a grid without cells has
    // nowhere to take a share.
    if (!gridX.cells || !gridY.cells || !gridZ.cells) return ksverr::kInvalidState;
    const float w0[3] = {KSVMath::Clamp01(weightX), KSVMath::Clamp01(weightY), KSVMath::Clamp01(weightZ)};
    const Control* wc[3] = {weightXControl, weightYControl, weightZControl};
    KSVVector3i mn, mx;
    // The range is parsed from gridX alone; the three grids are taken to share its layout.
    const bool active = ParseControls(gridX, {wc[0], wc[1], wc[2]}, {true, true, true}, mn, mx);
    if (mx.x < mn.x) return 0;
    // With no active control and all three base weights zero, nothing is drawn.
    if (!active && w0[0] <= 0.0f && w0[1] <= 0.0f && w0[2] <= 0.0f) return 0;
    if (mesh && !mesh->GetClosestValueFromPosition_prepare(false, false, false, weightTimesColor, false, false, false,
                                                           nullptr, nullptr, nullptr, nullptr))
        return ksverr::kDynFailed;
    if (count <= 0) return 0;
    KSVGrid* grids[3] = {&gridX, &gridY, &gridZ};
    for (int i = 0; i < count; ++i) {
        const KSVVector3f& p = positions[i];
        Splat s;
        // Each point is located once in gridX's lattice and the same splat is used for all three
        // grids.
        if (!Locate(gridX, p, s)) continue;
        float w[3];
        for (int k = 0; k < 3; ++k) {
            w[k] = w0[k];
            const float f = ControlGetValueAndFalloff(w[k], wc[k], p, -1, nullptr);
            w[k] = f * w[k];
        }
        if (!(w[0] > 0.0f) && !(w[1] > 0.0f) && !(w[2] > 0.0f)) continue;
        if (mesh) {
            KSVVector3f n{0, 0, 0};
            KSVColor4f c{0, 0, 0, 0};
            mesh->GetClosestValueFromPosition(p, -1, nullptr, weightTimesNormal ? &n : nullptr, nullptr, nullptr,
                                              weightTimesColor ? &c : nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
            // Axis k takes component k: x uses n.x and the red channel, y uses n.y and green, z
            // uses n.z and blue.
            const float n3[3] = {n.x, n.y, n.z}, c3[3] = {c.r, c.g, c.b};
            for (int k = 0; k < 3; ++k) {
                if (weightTimesNormal) w[k] *= n3[k];
                if (weightTimesColor) w[k] *= c3[k];
            }
        }
        // Clamping to 0..1 turns negative products, such as from a normal pointing down an axis,
        // into no share on that axis.
        for (float& x : w) x = KSVMath::Clamp01(x);
        if (w[0] == 0.0f && w[1] == 0.0f && w[2] == 0.0f) continue;
        for (int k = 0; k < 3; ++k) {
            float share[8];
            Shares(s, w[k], share);
            // AddSharesAt picks the depth per grid, since the three grids may store different
            // depths.
            AddSharesAt(*grids[k], s, share);
        }
    }
    return 0;
}

int KSVGrid::DrawPositionSet(const KSVVector3f* positions, int count, float value,
                             const __ControlStruct* valueControl, float weight, const __ControlStruct* weightControl,
                             m_enum_drawModes drawMode, KSVGeometry* mesh, bool valueTimesUvw, bool weightTimesColor,
                             KSVMemory::__TemporaryMemoryStruct* scratch)
{
    if (!valueTimesUvw && !weightTimesColor) mesh = nullptr;
    if (!cells) return ksverr::kInvalidState;
    if (count <= 0) return 0;
    // The null check comes after the count check, so a null array with count 0 returns 0.
    if (!positions) return ksverr::kNullPointer;
    if (mesh && !mesh->vertPos) return ksverr::kInvalidState;
    KSVVector3f lo, hi;
    // When no point reaches the grid, the call returns 0 without making a density grid.
    if (!PointBounds(*this, positions, count, lo, hi)) return 0;
    // Set and blend lay the density on by the overlay; any other mode adds it.
    const bool blend = drawMode == drawMode_set || drawMode == drawMode_blend;

    TempGrid density;
    // The density grid covers only the points' reach, at the target's cell size and the
    // GatherDepth of its depth, and its memory is charged to this grid's record.
    int code = density.Make(lo, hi, cellSize, GatherDepth(bitDepth), *this, scratch, &memory);
    if (code != 0) return code;
    // The weights are splatted into the density grid first; the value and value control are
    // applied only when it is laid on.
    code = density.grid.DrawPositionSet_Add1_unsecure(positions, count, weight, weightControl, mesh,
                                                      weightTimesColor);
    if (code != 0) return code;
    if (blend) return OverlayInPlace(density.grid, value, valueControl, mesh, valueTimesUvw);
    return AddInPlace(density.grid, value, valueControl, mesh, valueTimesUvw);
}

int KSVGrid::DrawPositionSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f* positions,
                               int count, float valueX, const __ControlStruct* valueXControl, float valueY,
                               const __ControlStruct* valueYControl, float valueZ,
                               const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                               float weightX, const __ControlStruct* weightXControl, float weightY,
                               const __ControlStruct* weightYControl, float weightZ,
                               const __ControlStruct* weightZControl, m_enum_drawModes drawMode, KSVGeometry* mesh,
                               bool valueTimesNormal, bool valueTimesUvw, bool weightTimesNormal,
                               bool weightTimesColor, KSVMemory::__TemporaryMemoryStruct* scratchX,
                               KSVMemory::__TemporaryMemoryStruct* scratchY,
                               KSVMemory::__TemporaryMemoryStruct* scratchZ)
{
    if (!valueTimesNormal && !valueTimesUvw && !weightTimesNormal && !weightTimesColor) mesh = nullptr;
    int code = VectorTripleCode(gridX, gridY, gridZ);
    if (code != 0) return code;
    // The cell sizes must be exactly equal as floats, since all three density grids are built at
    // gridX's cell size.
    if (gridY.cellSize != gridX.cellSize || gridZ.cellSize != gridX.cellSize) return ksverr::kCellSizeMismatch;
    if (count <= 0) return 0;
    if (!positions) return ksverr::kNullPointer;
    if (mesh && !mesh->vertPos) return ksverr::kInvalidState;
    KSVVector3f lo, hi;
    // The reach is taken from gridX's box and used for all three density grids.
    if (!PointBounds(gridX, positions, count, lo, hi)) return 0;
    const bool blend = drawMode == drawMode_set || drawMode == drawMode_blend;

    // The per-call buffers of the vector form are charged to no record.
    TempGrid dx, dy, dz;
    KSVGrid* targets[3] = {&gridX, &gridY, &gridZ};
    TempGrid* density[3] = {&dx, &dy, &dz};
    KSVMemory::__TemporaryMemoryStruct* scratch[3] = {scratchX, scratchY, scratchZ};
    for (int k = 0; k < 3; ++k) {
        // Density grid k is made against target k, but with gridX's cell size and the GatherDepth
        // of gridX's depth.
        code = density[k]->Make(lo, hi, gridX.cellSize, GatherDepth(gridX.bitDepth), *targets[k], scratch[k], nullptr);
        if (code != 0) return code;
    }
    // All three density grids are filled in one pass over the points, so the control and mesh
    // queries run once per point.
    code = DrawPositionSet3D_Add1_unsecure(dx.grid, dy.grid, dz.grid, positions, count, weightX, weightXControl,
                                           weightY, weightYControl, weightZ, weightZControl, mesh, weightTimesNormal,
                                           weightTimesColor);
    if (code != 0) return code;
    if (blend)
        return OverlayInPlace3D(gridX, gridY, gridZ, dx.grid, dy.grid, dz.grid, valueX, valueXControl, valueY,
                                valueYControl, valueZ, valueZControl, rotationControl, mesh, valueTimesNormal, false,
                                valueTimesUvw);
    return AddInPlace3D(gridX, gridY, gridZ, dx.grid, dy.grid, dz.grid, valueX, valueXControl, valueY, valueYControl,
                        valueZ, valueZControl, rotationControl, mesh, valueTimesNormal, false, valueTimesUvw);
}
