#pragma once
// Internal to the drawing sources: the vocabulary every draw shares, on top of
// the pass frame (KSVGrid_Passes.h: FalloffCurve, TurnVector, Scratch ...).
//
//  - PrepareWeight / PrepareFractions: the shape parameters of one call.
//  - BlendCell / AddCell / DrawCell: the draw stores per depth (8-bit adds in
//    integers); DrawAt picks the depth per grid for the array forms.
//  - DrawnFlag: the shared set-only flag of one pass.
//  - DrawTeam: the threading decision of a draw, which keeps small shapes on
//    the calling thread.
//  - CellBound: float cell bounds to int without undefined conversions;
//    CellInside: whether a cell index lies in the grid.
//  - ParseControls, Varies, ScalarDrawEmpty, VectorDrawEmpty: the control
//    parse of a draw and its early exits.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

namespace ksvgrid {

// ---- Curves and shape parameters ----

// The caller's weight held to 0..1 (NaN stays NaN); mode 0 blends at weight 1.
struct DrawWeight
{
    float weight;
    int mode;
};

inline DrawWeight PrepareWeight(float weight, int mode)
{
    if (mode == KSVGrid::drawMode_set) return {1.0f, KSVGrid::drawMode_blend};
    return {KSVMath::Clamp01(weight), mode};
}

// The ramp fractions on a shape's normalised size: fi <= fo <= 1 for the
// inner ramp; the edge start fe and its curve. An edge falloff of 0 means a
// linear edge from the shape's own default start (edgeDefault).
struct DrawFractions
{
    float fi, fo, fe;
    int innerCurve, edgeCurve;
    bool edgeDefault;
};

inline DrawFractions PrepareFractions(float inner, float outer, float edge, int innerFalloff, int edgeFalloff)
{
    DrawFractions f;
    f.fi = KSVMath::Clamp01(inner);
    f.fo = outer < 1.0f ? outer : 1.0f;
    if (f.fo < f.fi) f.fo = f.fi;
    f.innerCurve = innerFalloff;
    f.edgeDefault = edgeFalloff == KSVGrid::falloff_none;
    f.edgeCurve = f.edgeDefault ? int(KSVGrid::falloff_linear) : edgeFalloff;
    f.fe = f.edgeDefault ? 1.0f : KSVMath::Clamp01(edge);
    return f;
}

// The inner and edge ramps of a round shape on a radial measure d, given
// squared: the inner ramp is 0 up to a and rises to 1 at b; the edge ramp is
// 1 up to e and falls toward the surface. P in double, curves in float; the
// root is taken once and only where a ramp needs it.
struct RadialRamps
{
    float a, e, k1, k2;  // inner start, edge start, 1/(b - a), 1/(surface - e)
    float a2, b2, e2;
    int innerCurve, edgeCurve;

    float At(float d2) const
    {
        if (d2 <= a2) return 0.0f;
        const bool inner = innerCurve != KSVGrid::falloff_none && d2 < b2, edge = d2 > e2;
        if (!inner && !edge) return 1.0f;
        const double d = std::sqrt(static_cast<double>(d2));
        const float g = inner ? FalloffCurve(innerCurve, static_cast<float>((d - a) * k1)) : 1.0f;
        const float h = edge ? FalloffCurve(edgeCurve, static_cast<float>(1.0 - (d - e) * k2)) : 1.0f;
        return g * h;
    }
};

// ---- Draw stores ----

// (1 - w) old + w v through the depth's store.
template <int D>
inline void BlendCell(CellT<D>& c, float v, float w)
{
    c = Cell<D>::Store((1.0f - w) * Cell<D>::Read(c) + w * v);
}

// old + amount; 8-bit cells add the truncated amount in integers.
template <int D>
inline void AddAmount(CellT<D>& c, float amount)
{
    if constexpr (D == 1)
        c = AddInt8(c, MakeInt8Addend(amount));
    else
        c = Cell<D>::Store(Cell<D>::Read(c) + amount);
}

// old + w v.
template <int D>
inline void AddCell(CellT<D>& c, float v, float w)
{
    AddAmount<D>(c, w * v);
}

template <int D>
inline void DrawCell(CellT<D>& c, float v, float w, bool add)
{
    if (add)
        AddCell<D>(c, v, w);
    else
        BlendCell<D>(c, v, w);
}

// The same, for a grid of any depth (the array forms write grids of several
// depths from one pass).
inline void DrawAt(KSVGrid& g, int64_t i, float v, float w, bool add)
{
    switch (g.bitDepth) {
    case 1: DrawCell<1>(static_cast<CellT<1>*>(g.cells)[i], v, w, add); break;
    case 2: DrawCell<2>(static_cast<CellT<2>*>(g.cells)[i], v, w, add); break;
    case 4: DrawCell<4>(static_cast<CellT<4>*>(g.cells)[i], v, w, add); break;
    default: break;
    }
}

// ---- Shared flag, threading ----

// Set by any thread, never cleared during a pass.
class DrawnFlag
{
public:
    void Set()
    {
        if (!m_v.load(std::memory_order_relaxed)) m_v.store(true, std::memory_order_relaxed);
    }
    bool Get() const { return m_v.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_v{false};
};

inline void SetDrawn(bool* drawn, bool value)
{
    if (drawn) *drawn = value;
}

// A team costs more to start than a small shape costs to draw: threaded draws
// go to the team only from this many visited cells on. The cells are the same
// either way.
constexpr int64_t kMinTeamCells = 4096;

inline bool DrawTeam(const KSVGrid& g, int64_t cells) { return g.IsThreaded() && cells >= kMinTeamCells; }

inline int64_t RegionCells(const KSVVector3i& mn, const KSVVector3i& mx)
{
    if (mx.x < mn.x || mx.y < mn.y || mx.z < mn.z) return 0;
    return (int64_t(mx.x) - mn.x + 1) * (int64_t(mx.y) - mn.y + 1) * (int64_t(mx.z) - mn.z + 1);
}

// Asks for the cache lines of a small region before a draw works on it: the
// rows of a small shape lie far apart in a large grid, and their misses
// overlap when requested together instead of one row at a time.
inline void PrefetchRegion(const KSVGrid& g, const KSVVector3i& mn, const KSVVector3i& mx)
{
    if (RegionCells(mn, mx) > kMinTeamCells) return;
    const char* base = static_cast<const char*>(g.cells);
    const int64_t depth = g.bitDepth;
    for (int z = mn.z; z <= mx.z; ++z)
        for (int y = mn.y; y <= mx.y; ++y) {
            const int64_t row = (int64_t(g.resolution.x) * y + g.sliceXY * z) * depth;
            const char* first = base + row + int64_t(mn.x) * depth;
            const char* last = base + row + int64_t(mx.x) * depth;
            for (const char* p = first; p <= last; p += 64) __builtin_prefetch(p, 1, 3);
            __builtin_prefetch(last, 1, 3);
        }
}

// Whether cell (x, y, z) lies in g.
inline bool CellInside(const KSVGrid& g, int64_t x, int64_t y, int64_t z)
{
    return x >= 0 && y >= 0 && z >= 0 && x < g.resolution.x && y < g.resolution.y && z < g.resolution.z;
}

// A cell bound truncated toward zero, held to lo..hi in float first so that a
// huge bound cannot overflow the conversion; NaN gives lo.
inline int CellBound(float v, int lo, int hi)
{
    if (!(v > float(lo))) return lo;
    if (v >= float(hi)) return hi;
    return static_cast<int>(v);
}

// ---- Controls ----

// The parse of a draw's controls, each with its narrow flag; the parse writes
// the controls' activity flags into the caller's records.
inline bool ParseControls(KSVGrid& g, std::initializer_list<const KSVGrid::__ControlStruct*> controls,
                          std::initializer_list<bool> narrow, KSVVector3i& mn, KSVVector3i& mx)
{
    KSVGrid::__ControlStruct* list[8];
    bool flags[8];
    int n = 0;
    for (const KSVGrid::__ControlStruct* c : controls) list[n++] = const_cast<KSVGrid::__ControlStruct*>(c);
    n = 0;
    for (bool b : narrow) flags[n++] = b;
    mn = {0, 0, 0};
    mx = {0, 0, 0};
    return KSVGrid::ControlParseAndSetIndexRegion(g, list, flags, n, mn, mx);
}

// Whether a (parsed) control changes the value it is given: its weight grid or
// its noise takes part.
inline bool Varies(const KSVGrid::__ControlStruct* c) { return c && c->valueActive; }

// An early exit needs the value (or weight) to be fixed: no control takes
// part at all, or this one exists and only fades.
inline bool FixedByControl(bool anyActive, const KSVGrid::__ControlStruct* c)
{
    return !anyActive || (c && !Varies(c));
}

// A scalar draw that writes nothing: its weight is fixed at 0 or less, or it
// adds a fixed value of 0.
inline bool ScalarDrawEmpty(bool anyActive, float value, const KSVGrid::__ControlStruct* valueControl, float weight,
                            const KSVGrid::__ControlStruct* weightControl, bool add)
{
    return (FixedByControl(anyActive, weightControl) && weight <= 0.0f) ||
           (FixedByControl(anyActive, valueControl) && value == 0.0f && add);
}

// The same for a vector draw, decided only when no control takes part: every
// weight is 0 or less, or it adds the zero vector.
inline bool VectorDrawEmpty(bool anyActive, const float value[3], const float weight[3], bool add)
{
    if (anyActive) return false;
    return (weight[0] <= 0.0f && weight[1] <= 0.0f && weight[2] <= 0.0f) ||
           (add && value[0] == 0.0f && value[1] == 0.0f && value[2] == 0.0f);
}

// ---- Temporary grids ----

// A grid laid out over lo..hi (snapped to cellSize) for one call, its cells
// from a scratch buffer sized by its own cell count, zeroed. It takes the
// threading settings of `target`; the buffer is charged to `charged`, or to
// no record when that is null. The buffer belongs to the scratch record, so
// the grid lets go of it before it is cleared.
struct TempGrid
{
    LentGrid lent;
    KSVGrid& grid = lent.grid;
    KSVMemory uncharged;
    std::optional<Scratch> scratch;

    int Make(const KSVVector3f& lo, const KSVVector3f& hi, float cellSize, KSVGrid::m_enum_bitDepths depth,
             const KSVGrid& target, KSVMemory::__TemporaryMemoryStruct* temp, KSVMemory* charged)
    {
        if (!ValidDepth(depth)) return ksverr::kMemory;
        grid.threadingMode = target.threadingMode;
        grid.threadingThreshold = target.threadingThreshold;
        const int code = grid.Set(lo, hi, cellSize, depth, nullptr, KSVGrid::initNone, 0.0f,
                                  KSVInterpolation::INTERPOLATION_NEAREST, true);
        if (code != 0) return code;
        scratch.emplace(temp, charged ? *charged : uncharged, CellBytes(grid));
        if (!scratch->data()) return ksverr::kMemory;
        grid.cells = scratch->data();
        grid.Put(0.0f, nullptr);
        return 0;
    }
};

// The depth a coverage or density grid gathers in: an 8-bit grid would
// truncate every fractional increment to nothing, so it gathers in floats.
inline KSVGrid::m_enum_bitDepths GatherDepth(KSVGrid::m_enum_bitDepths target)
{
    return target == KSVGrid::bitDepth8 ? KSVGrid::bitDepth32 : target;
}

// ---- Vector values ----

}  // namespace ksvgrid
