// Oriented boxes and their inscribed ellipsoids. Each candidate cell is
// covered by a small lattice of samples aligned with the box; the cell's
// coverage is the mean of the samples' inner-ramp times edge-ramp weights.
// Candidate cells come in runs along one grid axis: one ray per column through
// the box grown by a cell diagonal gives the run to visit.
//
// Grids laid on one lattice (the tiles of the particle surfacer, each with the
// centre in its own cells) must compute the same coverage on the cells they
// share. So everything that decides a cell's box coordinates is worked out
// relative to the box centre, never from where the grid starts: the run of a
// column is found by a ray from a cell a fixed number of cells before the
// centre's cell, through the ray box moved to the origin; the coordinates are
// computed exactly at the run's first cell and every kRestart cells after it,
// and advanced by the step in between, whether or not the grid's edge cuts
// the run; the axis of the runs is chosen from the box's own extents.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/raster/KSVGrid_Draw.h"

using namespace ksvgrid;

namespace {

// What the column pass needs of one box draw.
struct BoxDraw
{
    const KSVBox* box;  // the box whose coverage is measured
    KSVBox rayBox;      // grown by sqrt(3) cells, centred on the origin: finds the runs
    float fi, fo, fe, fi2, fo2, fe2, k1, k2;
    int innerCurve, edgeCurve;
    RadialRamps round;  // the ellipsoid's ramps on q = 4 (U^2 + V^2 + W^2)
    bool ellipsoid;
    int n[3];              // samples per box axis
    float start[3], d[3];  // first sample offset and spacing, box units
    float half[3];         // reach of the samples from the cell's coordinates
    // Both ramps are 1 for a radius (box) or q (ellipsoid) above fullMin up
    // to fullMax.
    float fullMin, fullMax;
    double sampleWeight;
    KSVVector3f step[3];  // box units per cell along grid x, y, z
    int rayAxis;          // grid axis of the runs: 0 x, 1 y, 2 z
    KSVVector3i mn, mx;
    // The rays start at cell rayStart on the run axis: `rayCells` cells before
    // the cell holding the centre, outside the ray box.
    int64_t rayStart, rayCells;

    float InnerBox(float r) const
    {
        if (r <= fi) return 0.0f;
        if (innerCurve == KSVGrid::falloff_none || r >= fo) return 1.0f;
        return FalloffCurve(innerCurve, (r - fi) * k1);
    }
    float EdgeBox(float r) const { return r <= fe ? 1.0f : FalloffCurve(edgeCurve, 1.0f - (r - fe) * k2); }
    // Mean sample weight around box coordinates (u, v, w); the offsets are
    // accumulated by adding the spacing. Cells whose samples all lie outside,
    // or all where both ramps are 1, are decided from the reach of the
    // samples (half) with a margin far above the rounding of the sample
    // coordinates: the sum would be 0, or one 1 per sample.
    double Coverage(float u, float v, float w) const
    {
        constexpr float kMargin = 1e-4f;
        const float a[3] = {std::fabs(u), std::fabs(v), std::fabs(w)};
        float near = 0.0f, far = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float lo = a[k] > half[k] ? a[k] - half[k] : 0.0f, hi = a[k] + half[k];
            if (ellipsoid) {
                near += lo * lo;
                far += hi * hi;
            } else {
                near = lo > near ? lo : near;
                far = hi > far ? hi : far;
            }
        }
        near = ellipsoid ? 4.0f * near : 2.0f * near;
        far = ellipsoid ? 4.0f * far : 2.0f * far;
        if (near > 1.0f + kMargin) return 0.0;
        if (far <= fullMax - kMargin && near > fullMin + kMargin) return double(n[0] * n[1] * n[2]) * sampleWeight;

        double sum = 0.0;
        float o2 = start[2];
        for (int k2 = 0; k2 < n[2]; ++k2, o2 += d[2]) {
            const float W = w + o2;
            float o1 = start[1];
            for (int k1 = 0; k1 < n[1]; ++k1, o1 += d[1]) {
                const float V = v + o1;
                float o0 = start[0];
                for (int k0 = 0; k0 < n[0]; ++k0, o0 += d[0]) {
                    const float U = u + o0;
                    if (ellipsoid) {
                        const float q = 4.0f * (U * U + V * V + W * W);
                        if (q <= 1.0f) sum += static_cast<double>(round.At(q));
                    } else {
                        const float au = std::fabs(U), av = std::fabs(V), aw = std::fabs(W);
                        const float r = 2.0f * (au > av ? (au > aw ? au : aw) : (av > aw ? av : aw));
                        if (r <= 1.0f) sum += static_cast<double>(InnerBox(r) * EdgeBox(r));
                    }
                }
            }
        }
        return sum * sampleWeight;
    }
};

KSVVector3f Axis(const KSVBox& b, int i)
{
    const float* m = &b.axes.m0 + 3 * i;
    return KSVVector3f{m[0], m[1], m[2]};
}

// Thin boxes grow to 1.5 cells on their thin axes; the weight scales by the
// volume ratio. False when the box is not thin (or keepThin is off).
bool ThinCopy(const KSVBox& box, float cellSize, bool keepThin, float& weight, KSVBox& thin)
{
    const KSVVector3f& s = box.sizes;
    const float minSize = s.x < s.y ? (s.x < s.z ? s.x : s.z) : (s.y < s.z ? s.y : s.z);
    const float grown = 1.5f * cellSize;
    if (!keepThin || !(grown > minSize)) return false;
    thin = box;
    const KSVVector3f t{s.x > grown ? s.x : grown, s.y > grown ? s.y : grown, s.z > grown ? s.z : grown};
    thin.SetSizes(t);
    const float before = s.x * s.y * s.z, after = t.x * t.y * t.z;
    weight = static_cast<float>(static_cast<double>(weight) * before / after);
    return true;
}

// The region of the box's bounds within mn..mx; false when the box lies
// outside (or its bounds are not finite). limitLess 1 also leaves a box out
// whose low bound lies within the grid's last cell, as the single-grid draw
// does; the array form (0) draws that cell, which a grid beside it on the
// same lattice draws too.
bool BoxRegion(const KSVBox& box, const KSVGrid& g, int limitLess, const KSVVector3i& mn, const KSVVector3i& mx,
               KSVVector3i& lo, KSVVector3i& hi)
{
    const int res[3] = {g.resolution.x, g.resolution.y, g.resolution.z};
    const int rmn[3] = {mn.x, mn.y, mn.z}, rmx[3] = {mx.x, mx.y, mx.z};
    int l[3], h[3];
    for (int a = 0; a < 3; ++a) {
        const float bl = (box.boundsMin.At(a) - g.boxMin.At(a)) * g.invCellSize;
        const float bh = (box.boundsMax.At(a) - g.boxMin.At(a)) * g.invCellSize;
        if (!std::isfinite(bl) || !std::isfinite(bh)) return false;
        if (bl >= float(res[a] - limitLess) || bh <= 0.0f) return false;
        const int tl = CellBound(bl, -1, res[a]), th = CellBound(bh, -1, res[a]);
        l[a] = tl > rmn[a] ? tl : rmn[a];
        h[a] = th < rmx[a] ? th : rmx[a];
    }
    lo = {l[0], l[1], l[2]};
    hi = {h[0], h[1], h[2]};
    return true;
}

// The box moved to the origin (its bounds then hold its extents alone).
KSVBox AtOrigin(const KSVBox& box)
{
    KSVBox b = box;
    b.centre = KSVVector3f{0.0f, 0.0f, 0.0f};
    b.SetSizes(box.sizes);
    return b;
}

// The grid axis of the runs for rayAxis -2..2 (-1 when out of range); the
// footprints come from the box's extents alone, the same wherever it lies.
int RunAxis(const KSVBox& box, int rayAxis)
{
    switch (rayAxis) {
    case 0: return 2;
    case 1: return 0;
    case 2: return 1;
    case -1:
    case -2: {
        const KSVBox b = AtOrigin(box);
        const KSVVector3f e = b.boundsMax - b.boundsMin;
        const float axy = e.x * e.y, ayz = e.y * e.z, axz = e.x * e.z;
        if (rayAxis == -2) {
            if (axy >= ayz && axy >= axz) return 2;
            if (ayz >= axy && ayz >= axz) return 0;
            return 1;
        }
        if (axy <= ayz && axy <= axz) return 2;
        if (ayz <= axy && ayz <= axz) return 0;
        return 1;
    }
    default: return -1;
    }
}

// Everything but the region: ramps, samples, steps and the ray box.
void PrepareBoxDraw(BoxDraw& b, const KSVBox& box, const KSVGrid& g, const DrawFractions& f, bool ellipsoid,
                    int runAxis, int samplesA, int samplesB, int coarseFromCells, int fineUpToCells)
{
    b.box = &box;
    b.fi = f.fi;
    b.fo = f.fo;
    b.fe = f.fe;
    b.fi2 = f.fi * f.fi;
    b.fo2 = f.fo * f.fo;
    b.fe2 = f.fe * f.fe;
    b.k1 = f.fo - f.fi > 0.0f ? 1.0f / (f.fo - f.fi) : 1.0f;
    b.k2 = f.fe >= 1.0f ? 1.0f : 1.0f / (1.0f - f.fe);
    b.innerCurve = f.innerCurve;
    b.edgeCurve = f.edgeCurve;
    b.round = RadialRamps{b.fi, b.fe, b.k1, b.k2, b.fi2, b.fo2, b.fe2, b.innerCurve, b.edgeCurve};
    b.ellipsoid = ellipsoid;
    b.rayAxis = runAxis;

    const int a = samplesA < 1 ? 1 : (samplesA > 5 ? 5 : samplesA);
    const int c = samplesB < 1 ? 1 : (samplesB > 5 ? 5 : samplesB);
    const int nLo = a < c ? a : c, nHi = a < c ? c : a;
    // Boxes up to h cells wide take the most samples, from h + span cells on
    // the fewest; 64 bits, as either bound may be near INT_MAX.
    const int64_t h = fineUpToCells > 1 ? fineUpToCells : 1;
    const int64_t span = (coarseFromCells > h + 1 ? coarseFromCells : h + 1) - h;
    const float sizes[3] = {box.sizes.x, box.sizes.y, box.sizes.z};
    for (int k = 0; k < 3; ++k) {
        const float t = (sizes[k] * 0.5f * g.invCellSize - float(h)) / float(span);
        float nf = static_cast<float>(double(nHi) + double(nLo - nHi) * double(t));
        // Held to the bounds before the conversion (a huge box gives nLo).
        if (!(nf > float(nLo))) nf = float(nLo);
        if (nf > float(nHi)) nf = float(nHi);
        b.n[k] = static_cast<int>(std::round(nf));
        b.d[k] = g.cellSize / (float(b.n[k]) * sizes[k]);
        b.start[k] = -(float(b.n[k] - 1) * 0.5f) * b.d[k];
        b.half[k] = -b.start[k];
    }
    const bool ramp = b.innerCurve != KSVGrid::falloff_none;
    b.fullMin = ellipsoid ? (ramp && b.fo2 > b.fi2 ? b.fo2 : b.fi2) : (ramp && b.fo > b.fi ? b.fo : b.fi);
    b.fullMax = ellipsoid ? b.fe2 : b.fe;
    b.sampleWeight = 1.0 / (double(b.n[0]) * b.n[1] * b.n[2]);
    const KSVVector3f a0 = Axis(box, 0), a1 = Axis(box, 1), a2 = Axis(box, 2);
    const float cs = g.cellSize;
    b.step[0] = KSVVector3f{cs * (a0.x / sizes[0]), cs * (a1.x / sizes[1]), cs * (a2.x / sizes[2])};
    b.step[1] = KSVVector3f{cs * (a0.y / sizes[0]), cs * (a1.y / sizes[1]), cs * (a2.y / sizes[2])};
    b.step[2] = KSVVector3f{cs * (a0.z / sizes[0]), cs * (a1.z / sizes[1]), cs * (a2.z / sizes[2])};
    b.rayBox = AtOrigin(box);
    const float grow = 1.7320508f * cs;
    b.rayBox.SetSizes(KSVVector3f{box.sizes.x + grow, box.sizes.y + grow, box.sizes.z + grow});
    // The rays start two cells past the ray box's reach before the centre's
    // cell (held where the cell indices stay exact in double).
    const int ra = runAxis;
    const double reach = (double(b.rayBox.boundsMax.At(ra)) - b.rayBox.boundsMin.At(ra)) * 0.5 * g.invCellSize;
    const double at = std::floor((double(box.centre.At(ra)) - g.boxMin.At(ra)) * g.invCellSize);
    constexpr double kFar = 0x1p40;
    b.rayCells = reach < kFar ? static_cast<int64_t>(std::ceil(reach)) + 2 : int64_t(kFar);
    b.rayStart = (at > -kFar ? (at < kFar ? static_cast<int64_t>(at) : int64_t(kFar)) : -int64_t(kFar)) - b.rayCells;
}

// Box coordinates are computed exactly at a run's first cell and every this
// many cells after it, and advanced by the step in between: a grid's edge
// that cuts a long run costs at most this many steps to reach.
constexpr int64_t kRestart = 256;

// The column pass: for every column of the region along the run axis, the run
// that the ray box leaves, and at each cell of it fn(index, centre, coverage)
// where the coverage is positive. Threads share rows (runs along z or x) or
// slices (runs along y); each cell belongs to one thread.
template <class Fn>
void ColumnPass(const KSVGrid& g, const BoxDraw& b, bool threaded, Fn&& fn)
{
    const int a = b.rayAxis;
    const int share = a == 1 ? 2 : 1;
    const int col = a == 2 ? 0 : (a == 0 ? 2 : 0);
    const int mn[3] = {b.mn.x, b.mn.y, b.mn.z}, mx[3] = {b.mx.x, b.mx.y, b.mx.z};
    const int64_t stride[3] = {1, g.resolution.x, g.sliceXY};
    const float gmin[3] = {g.boxMin.x, g.boxMin.y, g.boxMin.z};
    const float cs = g.cellSize, inv = g.invCellSize;
    const KSVBox& box = *b.box;
    const KSVVector3f a0 = Axis(box, 0), a1 = Axis(box, 1), a2 = Axis(box, 2);
    const KSVVector3f stepA = b.step[a];
    // The cell centre on the run axis relative to the box centre.
    const float ca = box.centre.At(a);
    auto along = [&](int64_t i) { return ((float(i) + 0.5f) * cs + gmin[a]) - ca; };
    const float rayFrom = along(b.rayStart);

    ForChunks(threaded, int64_t(mx[share]) - mn[share] + 1, [&](int64_t sb, int64_t se) {
        for (int64_t si = sb; si < se; ++si) {
            const int s = mn[share] + static_cast<int>(si);
            const float sc = (float(s) + 0.5f) * cs + gmin[share];
            float cc = (float(mn[col]) + 0.5f) * cs + gmin[col];
            for (int c = mn[col]; c <= mx[col]; ++c, cc += cs) {
                KSVVector3f q;
                q.At(share) = sc - box.centre.At(share);
                q.At(col) = cc - box.centre.At(col);
                KSVRay ray;
                ray.origin = q;
                ray.origin.At(a) = rayFrom;
                ray.direction = KSVVector3f{0.0f, 0.0f, 0.0f};
                ray.direction.At(a) = 1.0f;
                ray.length = 1.0f;
                ray.invDirection = KSVVector3f{INFINITY, INFINITY, INFINITY};
                ray.invDirection.At(a) = 1.0f;
                ray.sign[0] = ray.sign[1] = ray.sign[2] = 0;
                float tn, tf;
                if (!b.rayBox.RayIntersection(ray, tn, tf, 0.0f, FLT_MAX)) continue;
                // The run, in cells from the ray's first: the cells whose centres
                // lie past the entry, up to the exit.
                const double en = std::floor(double(tn * inv)) + 1.0, ex = std::floor(double(tf * inv));
                if (!(en <= ex) || !(ex < 0x1p41)) continue;
                const int64_t from = b.rayStart + static_cast<int64_t>(en), to = b.rayStart + static_cast<int64_t>(ex);
                const int64_t first = from > mn[a] ? from : mn[a], last = to < mx[a] ? to : mx[a];
                if (last < first) continue;

                // The coordinates at the restart at or before the first cell
                // the grid holds, advanced to it.
                int64_t i = from + (first - from) / kRestart * kRestart, restart = i + kRestart;
                q.At(a) = along(i);
                float u = q.Dot(a0) / box.sizes.x, v = q.Dot(a1) / box.sizes.y, w = q.Dot(a2) / box.sizes.z;
                for (; i < first; ++i) {
                    u += stepA.x;
                    v += stepA.y;
                    w += stepA.z;
                }
                KSVVector3f p;
                p.At(share) = sc;
                p.At(col) = cc;
                p.At(a) = (float(first) + 0.5f) * cs + gmin[a];
                int64_t index = first * stride[a] + s * stride[share] + c * stride[col];
                for (; i <= last; ++i) {
                    if (i == restart) {
                        restart += kRestart;
                        q.At(a) = along(i);
                        u = q.Dot(a0) / box.sizes.x;
                        v = q.Dot(a1) / box.sizes.y;
                        w = q.Dot(a2) / box.sizes.z;
                    }
                    const double cov = b.Coverage(u, v, w);
                    if (cov > 0.0) fn(index, static_cast<const KSVVector3f&>(p), cov);
                    u += stepA.x;
                    v += stepA.y;
                    w += stepA.z;
                    p.At(a) += cs;
                    index += stride[a];
                }
            }
        }
    });
}

// Visits weighed against the cost of a team: a cell costs about eight samples.
int64_t BoxWork(const BoxDraw& b) { return RegionCells(b.mn, b.mx) * (1 + b.n[0] * b.n[1] * b.n[2] / 8); }

}  // namespace

int KSVGrid::DrawKSVBox(const KSVBox& box, float innerFraction, float outerFraction, float edgeFraction, float value,
                        const __ControlStruct* valueControl, float weight, const __ControlStruct* weightControl,
                        m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                        bool ellipsoid, int rayAxis, int samplesA, int samplesB, int coarseFromCells,
                        int fineUpToCells, bool keepThin, bool* drawn)
{
    SetDrawn(drawn, false);
    if (!cells) return ksverr::kInvalidState;
    if (box.sizes.x <= 0.0f || box.sizes.y <= 0.0f || box.sizes.z <= 0.0f) return 0;
    DrawWeight pw = PrepareWeight(weight, drawMode);
    KSVBox thin;
    if (ThinCopy(box, cellSize, keepThin, pw.weight, thin))
        return DrawKSVBox(thin, innerFraction, outerFraction, edgeFraction, value, valueControl, pw.weight,
                          weightControl, static_cast<m_enum_drawModes>(pw.mode), innerFalloff, edgeFalloff, ellipsoid,
                          rayAxis, samplesA, samplesB, coarseFromCells, fineUpToCells, false, drawn);

    KSVVector3i mn, mx;
    const bool active = ParseControls(*this, {valueControl, weightControl}, {false, true}, mn, mx);
    if (mx.x < mn.x) return 0;
    const bool add = pw.mode == drawMode_add;
    if (ScalarDrawEmpty(active, value, valueControl, pw.weight, weightControl, add)) return 0;

    BoxDraw b;
    if (!BoxRegion(box, *this, 1, mn, mx, b.mn, b.mx)) return 0;
    const int runAxis = RunAxis(box, rayAxis);
    if (runAxis < 0) return ksverr::kIllegalParameter;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    PrepareBoxDraw(b, box, *this, fr, ellipsoid, runAxis, samplesA, samplesB, coarseFromCells, fineUpToCells);

    DrawnFlag flag;
    const float w0 = pw.weight;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int dd = decltype(D)::value;
        CellT<dd>* c = static_cast<CellT<dd>*>(cells);
        ColumnPass(*this, b, DrawTeam(*this, BoxWork(b)), [&](int64_t i, const KSVVector3f& p, double cov) {
            float v = value;
            const float f1 = ControlGetValueAndFalloff(v, valueControl, p, i, nullptr);
            float wt = w0;
            const float f2 = ControlGetValueAndFalloff(wt, weightControl, p, i, nullptr);
            float sw = f2 * wt;
            if (sw > 1.0f) sw = 1.0f;
            if (!(sw > 0.0f)) return;
            flag.Set();
            DrawCell<dd>(c[i], f1 * v, static_cast<float>(static_cast<double>(sw) * cov), add);
        });
    });
    SetDrawn(drawn, flag.Get());
    return 0;
}

void KSVGrid::DrawKSVBoxGridArray_unsecure(KSVGrid** grids, int gridCount, const KSVBox& box, float innerFraction,
                                           float outerFraction, float edgeFraction, const float* values,
                                           float weight, m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff,
                                           m_enum_falloffTypes edgeFalloff, bool ellipsoid, int rayAxis,
                                           int samplesA, int samplesB, int coarseFromCells, int fineUpToCells,
                                           bool keepThin, bool* drawn)
{
    SetDrawn(drawn, false);
    if (box.sizes.x <= 0.0f || box.sizes.y <= 0.0f || box.sizes.z <= 0.0f) return;
    DrawWeight pw = PrepareWeight(weight, drawMode);
    if (drawMode != drawMode_set && pw.weight <= 0.0f) return;
    const KSVGrid& g = *grids[0];
    KSVBox thin;
    if (ThinCopy(box, g.cellSize, keepThin, pw.weight, thin)) {
        DrawKSVBoxGridArray_unsecure(grids, gridCount, thin, innerFraction, outerFraction, edgeFraction, values,
                                     pw.weight, static_cast<m_enum_drawModes>(pw.mode), innerFalloff, edgeFalloff,
                                     ellipsoid, rayAxis, samplesA, samplesB, coarseFromCells, fineUpToCells, false,
                                     drawn);
        return;
    }
    BoxDraw b;
    const KSVVector3i whole{g.resolution.x - 1, g.resolution.y - 1, g.resolution.z - 1};
    if (!BoxRegion(box, g, 0, {0, 0, 0}, whole, b.mn, b.mx)) return;
    const int runAxis = RunAxis(box, rayAxis);
    if (runAxis < 0) return;
    const DrawFractions fr = PrepareFractions(innerFraction, outerFraction, edgeFraction, innerFalloff, edgeFalloff);
    PrepareBoxDraw(b, box, g, fr, ellipsoid, runAxis, samplesA, samplesB, coarseFromCells, fineUpToCells);

    // The rows of a small box lie far apart in a large grid: their lines are
    // requested together while the first columns are sampled.
    for (int k = 0; k < gridCount; ++k) PrefetchRegion(*grids[k], b.mn, b.mx);
    DrawnFlag flag;
    const bool add = pw.mode == drawMode_add;
    const double w0 = pw.weight;
    ColumnPass(g, b, DrawTeam(g, BoxWork(b)), [&](int64_t i, const KSVVector3f&, double cov) {
        flag.Set();
        const float w = static_cast<float>(w0 * cov);
        for (int k = 0; k < gridCount; ++k) DrawAt(*grids[k], i, values[k], w, add);
    });
    SetDrawn(drawn, flag.Get());
}
