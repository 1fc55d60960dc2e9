// Buoyancy: a force along a direction (given, the local flow, or both) in
// proportion to how far a driving field lies from an ambient value, turned per
// cell by a noise control and faded out as the flow along it gets fast. It can
// be computed on working grids of another cell size and added back.
#include <cmath>
#include <optional>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

// Values fixed once per call and read by every cell of the pass.
struct BuoyancyArgs
{
    float strength;
    const KSVGrid::__ControlStruct* strengthControl;
    float ambient;
    const KSVGrid::__ControlStruct* ambientControl;
    const KSVGrid::__ControlStruct* directionControl;
    bool anyControl;
    bool turn;
    KSVVector3f direction;  // normalised
    int mode;
    // Speed limit: the force fades from full at speed N to none at speed L.
    bool limit;
    // N and L are the fade's start and end speeds, N2 and L2 their squares, and m is 1 / (L - N).
    // For example, N 2 and L 6 give m 0.25.
    double N, L, N2, L2, m;
    // Remap and clamp of the driving value.
    bool remap, clamp;
    float inLow, outLow, slope, lo, hi;
};

// Each cell in [mn, mx] adds d * W to its velocity, where W is the strength times the driving
// value's offset from the ambient value.
template <int D>
void Pass(const KSVGrid& s, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, const KSVVector3i& mn, const KSVVector3i& mx,
          const BuoyancyArgs& a)
{
    const AnyCells S(&s);
    const VectorCells<D> v(vx, vy, vz);
    ksvgrid::ForRegion(vx, vx.IsThreaded(), mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        float w = a.strength, ambient = a.ambient;
        // The strength control can zero a cell, which skips it; the ambient value may be replaced
        // by its control's value there.
        if (a.anyControl) {
            w = ControlledValue(w, a.strengthControl, c);
            if (w == 0.0f) return;
            KSVGrid::ControlGetValueAndFalloff(ambient, a.ambientControl, c.centre, i, nullptr);
        }
        float t = S.Read(i);
        // Example: in 0..10 mapped to out 0..1 gives slope 0.1, so t = 5 becomes 0.5.
        if (a.remap) t = (t - a.inLow) * a.slope + a.outLow;
        if (a.clamp) t = t < a.lo ? a.lo : (t > a.hi ? a.hi : t);
        const float dT = t - ambient;
        if (dT == 0.0f) return;
        float W = w * dT;

        const KSVVector3f vel = v.At(i);
        KSVVector3f d = a.direction;
        // Mode 0 keeps the given direction, mode 1 uses the local velocity, and other modes use
        // the velocity plus the direction. A near-zero sum is left unnormalised.
        if (a.mode != 0) {
            d = a.mode == 1 ? vel : vel + a.direction;
            const float len = d.Length();
            if (len >= 1e-15f) d = d * (1.0f / len);
        }
        if (a.turn) {
            KSVVector3f n{0.0f, 0.0f, 0.0f};
            const float angle = ControlledValue(a.directionControl->noiseAngle, a.directionControl, c, &n);
            d = ksvgrid::TurnVector(d, n, angle);
        }
        if (a.limit) {
            // The force is made positive so that X measures flow already moving along it. Flow
            // against the force is never faded.
            if (W < 0.0f) {
                W = -W;
                d = -d;
            }
            const float X = d.Dot(vel);
            if (X > 0.0f) {
                // With a unit d, x2 is X squared. For example, N 2, L 6 and X 4 scale W by (6 - 4)
                // * 0.25 = 0.5.
                const double x2 = static_cast<double>(X * d.x) * (X * d.x) + static_cast<double>(X * d.y) * (X * d.y) +
                                  static_cast<double>(X * d.z) * (X * d.z);
                // At or above L the cell gets no force. When L equals N this return is always
                // taken first, so m is never used then.
                if (x2 >= a.L2) return;
                if (x2 > a.N2) W = static_cast<float>(W * ((a.L - std::sqrt(x2)) * a.m));
            }
        }
        v.Put(i, vel + d * W);
    });
}

}  // namespace

int KSVGrid::Buoyancy(float strength, const __ControlStruct* strengthControl, KSVGrid& source, float ambient,
                      const __ControlStruct* ambientControl, float limitStart, float limitSpeed, float inLow,
                      float inHigh, float outLow, float outHigh, bool clamp, KSVVector3f direction, int directionMode,
                      const __ControlStruct* directionControl, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz,
                      float workCellSize, KSVMemory::__TemporaryMemoryStruct* tempSource,
                      KSVMemory::__TemporaryMemoryStruct* tempX, KSVMemory::__TemporaryMemoryStruct* tempY,
                      KSVMemory::__TemporaryMemoryStruct* tempZ)
{
    if (const int code = ksvgrid::TripleCode(source, vx, vy, vz)) return code;
    if (vx.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    // Equal input bounds would make the remap slope divide by zero.
    if (inLow == inHigh) return ksverr::kIllegalParameter;
    if (std::isnan(strength)) return ksverr::kIllegalParameter;  // the force of every cell would be NaN

    __ControlStruct* controls[3] = {const_cast<__ControlStruct*>(strengthControl),
                                    const_cast<__ControlStruct*>(ambientControl),
                                    const_cast<__ControlStruct*>(directionControl)};
    bool shrink[3] = {true, false, false};
    KSVVector3i mn, mx;
    const bool anyControl = ControlParseAndSetIndexRegion(vx, controls, shrink, 3, mn, mx);
    if (mx.x < mn.x) return 0;
    // A zero strength that no active strength control can change gives no force, so nothing is
    // done.
    if (strength == 0.0f && (!anyControl || (strengthControl && !strengthControl->valueActive))) return 0;
    const float len = direction.Length();
    // A zero or NaN direction is rejected before normalising.
    if (!(len >= 1e-15f)) return ksverr::kIllegalParameter;
    direction = direction * (1.0f / len);

    // The working grids cover the box widened by one working cell on each side. All four scratch
    // buffers must be distinct.
    if (workCellSize > 0.0f && workCellSize != vx.cellSize) {
        tempX = Unshared(tempX, {tempSource});
        tempY = Unshared(tempY, {tempSource, tempX});
        tempZ = Unshared(tempZ, {tempSource, tempX, tempY});
        const KSVVector3f lo{vx.boxMin.x - workCellSize, vx.boxMin.y - workCellSize, vx.boxMin.z - workCellSize};
        const KSVVector3f hi{vx.boxMax.x + workCellSize, vx.boxMax.y + workCellSize, vx.boxMax.z + workCellSize};
        KSVGrid* from[4] = {&source, &vx, &vy, &vz};
        KSVMemory::__TemporaryMemoryStruct* temps[4] = {tempSource, tempX, tempY, tempZ};
        ksvgrid::LentGrid work[4];
        // Per-call working cells are charged to no record.
        KSVMemory uncharged[4];
        std::optional<ksvgrid::Scratch> buffers[4];
        for (int k = 0; k < 4; ++k) {
            KSVGrid& w = work[k].grid;
            w.threadingMode = from[k]->threadingMode;
            w.threadingThreshold = from[k]->threadingThreshold;
            if (const int code = w.Set(lo, hi, workCellSize, from[k]->bitDepth, nullptr, initNone, 0.0f,
                                       KSVInterpolation::INTERPOLATION_NEAREST, true))
                return code;
            buffers[k].emplace(temps[k], uncharged[k], ksvgrid::CellBytes(w));
            if (!buffers[k]->data()) return ksverr::kMemory;
            w.cells = buffers[k]->data();
        }
        // The working cells are zeroed before the originals are added in by linear resampling.
        for (auto& w : work)
            if (const int code = w.grid.Put(0.0f, nullptr)) return code;
        const auto linear = KSVInterpolation::INTERPOLATION_LINEAR;
        // The working velocity starts from the velocity, so that the modes
        // that read it and the speed limit see the flow; only the change the
        // force makes is added back.
        for (int k = 0; k < 4; ++k)
            if (const int code = work[k].grid.MathInPlace(*from[k], 1.0f, mathAdd, linear, false, 0.0f)) return code;
        // A workCellSize of -1 makes the recursive call take the direct path with no scratch
        // memory.
        if (const int code = Buoyancy(strength, strengthControl, work[0].grid, ambient, ambientControl, limitStart,
                                      limitSpeed, inLow, inHigh, outLow, outHigh, clamp, direction, directionMode,
                                      directionControl, work[1].grid, work[2].grid, work[3].grid, -1.0f, nullptr,
                                      nullptr, nullptr, nullptr))
            return code;
        // Subtracting the originals leaves only the force's change in the working velocity. That
        // change is added back to the real grids, and the source is left untouched.
        for (int k = 1; k < 4; ++k)
            if (const int code = work[k].grid.MathInPlace(*from[k], 1.0f, mathSubtract, linear, false, 0.0f))
                return code;
        for (int k = 1; k < 4; ++k)
            if (const int code = from[k]->MathInPlace(work[k].grid, 1.0f, mathAdd, linear, false, 0.0f)) return code;
        return 0;
    }

    BuoyancyArgs a{};
    a.strength = strength;
    a.strengthControl = strengthControl;
    a.ambient = ambient;
    a.ambientControl = ambientControl;
    a.directionControl = directionControl;
    a.anyControl = anyControl;
    a.turn = directionControl && directionControl->valueActive;
    a.direction = direction;
    a.mode = directionMode;
    // The speed limit is active only when both speeds are non-negative, and L is held at no less
    // than N.
    a.limit = limitStart >= 0.0f && limitSpeed >= 0.0f;
    if (a.limit) {
        a.N = limitStart;
        a.L = limitStart > limitSpeed ? limitStart : limitSpeed;
        a.N2 = a.N * a.N;
        a.L2 = a.L * a.L;
        a.m = a.L == a.N ? 1.0 : 1.0 / (a.L - a.N);
    }
    // The remap runs only when the output range differs from the input range.
    a.remap = inLow != outLow || inHigh != outHigh;
    a.inLow = inLow;
    a.outLow = outLow;
    a.slope = (outHigh - outLow) / (inHigh - inLow);
    a.clamp = clamp;
    // The clamp bounds are ordered so that a reversed output range still clamps correctly.
    a.lo = outLow < outHigh ? outLow : outHigh;
    a.hi = outLow < outHigh ? outHigh : outLow;
    ForSolverDepth(vx.bitDepth, [&](auto D) { Pass<decltype(D)::value>(source, vx, vy, vz, mn, mx, a); });
    return 0;
}
