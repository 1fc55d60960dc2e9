// Combustion: in each cell with fuel, heat (or ignition) and oxygen a share of
// the fuel burns, limited by the oxygen; a further share can dissipate. The
// burned and dissipated amounts go to up to three output grids by draw mode.
// Every fuel value the burn reads comes from a half-precision snapshot, so
// the result does not depend on the order of the cells.
#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

struct Output
{
    AnyCells cells;
    KSVGrid::m_enum_drawModes mode;
    float weight;
    bool given;
};

// value into cell i by the draw mode; 8-bit adds truncate the added term.
inline void Draw(const Output& o, int64_t i, float value)
{
    if (!o.given) return;
    switch (o.mode) {
    case KSVGrid::drawMode_set: o.cells.Store(i, value); break;
    case KSVGrid::drawMode_blend:
        o.cells.Store(i, (1.0f - o.weight) * o.cells.Read(i) + o.weight * value);
        break;
    case KSVGrid::drawMode_add:
        if (o.cells.depth == 1) {
            int8_t* c = static_cast<int8_t*>(o.cells.cells);
            c[i] = ksvgrid::AddInt8(c[i], ksvgrid::MakeInt8Addend(static_cast<double>(o.weight * value)));
        } else {
            o.cells.Store(i, o.cells.Read(i) + o.weight * value);
        }
        break;
    default: break;
    }
}

// The fuel as the snapshot holds it: half precision, held to the largest
// finite half so that large 32-bit fuel does not turn into inf.
inline KSVHalf SnapshotValue(float v)
{
    if (v > 65504.0f) v = 65504.0f;
    if (v < -65504.0f) v = -65504.0f;
    return KSVHalf(v);
}

struct BurnArgs
{
    float rate, yield, ignition, dissipation;
    const KSVGrid::__ControlStruct* rateControl;
    const KSVGrid::__ControlStruct* yieldControl;
    const KSVGrid::__ControlStruct* ignitionControl;
    const KSVGrid::__ControlStruct* dissipationControl;
    AnyCells ignited;
    AnyCells temperature;
    float temperatureScale, temperatureDefault;
    AnyCells oxygen;
    float oxygenDefault;
    Output out1, out2, out3;
    bool allIgnited, surfaceOnly;
    float threshold;
};

}  // namespace

int KSVGrid::Combustion(float burnRate, const __ControlStruct* burnRateControl, float yield,
                        const __ControlStruct* yieldControl, float ignitionTemperature,
                        const __ControlStruct* ignitionControl, float dissipation,
                        const __ControlStruct* dissipationControl, bool burnRateControlKeepsRegion, KSVGrid* fuel,
                        KSVGrid* ignition, KSVGrid* temperature, float temperatureScale, float temperatureDefault,
                        KSVGrid* oxygen, float oxygenDefault, KSVGrid* output1, m_enum_drawModes mode1, float weight1,
                        KSVGrid* output2, m_enum_drawModes mode2, float weight2, KSVGrid* output3,
                        m_enum_drawModes mode3, float weight3, bool allIgnited, bool surfaceOnly,
                        float surfaceThreshold, bool zeroBorder, KSVGrid* obstacle,
                        KSVMemory::__TemporaryMemoryStruct* snapshotTemp)
{
    if (!fuel) return 0;
    KSVGrid* optional[6] = {ignition, temperature, oxygen, output1, output2, output3};
    if (!fuel->cells) return ksverr::kInvalidState;
    for (const KSVGrid* g : optional)
        if (g && !g->cells) return ksverr::kInvalidState;
    for (const KSVGrid* g : optional)
        if (g && !(g->resolution == fuel->resolution)) return ksverr::kInvalidState;
    if (const int code = ObstacleCode(obstacle, *fuel)) return code;
    // Each scales what every cell burns, yields, loses or receives.
    if (std::isnan(burnRate) || std::isnan(yield) || std::isnan(dissipation) || (output1 && std::isnan(weight1)) ||
        (output2 && std::isnan(weight2)) || (output3 && std::isnan(weight3)))
        return ksverr::kIllegalParameter;
    if (zeroBorder) fuel->BorderInPlace(255, 0, 0, false, true);

    __ControlStruct* controls[4] = {
        const_cast<__ControlStruct*>(burnRateControl), const_cast<__ControlStruct*>(yieldControl),
        const_cast<__ControlStruct*>(ignitionControl), const_cast<__ControlStruct*>(dissipationControl)};
    bool shrink[4] = {!burnRateControlKeepsRegion, false, false, false};
    KSVVector3i mn, mx;
    const bool anyControl = ControlParseAndSetIndexRegion(*fuel, controls, shrink, 4, mn, mx);
    if (mx.x < mn.x) return 0;
    if (!anyControl && burnRate == 0.0f && dissipation == 0.0f) return 0;

    // Per-call snapshots are charged to no record.
    KSVMemory uncharged;
    ksvgrid::Scratch buffer(snapshotTemp, uncharged, fuel->cellCount * 2);
    if (!buffer.data()) return ksverr::kMemory;
    KSVHalf* snap = buffer.as<KSVHalf>();
    const bool threaded = fuel->IsThreaded();
    const AnyCells F(fuel);
    const KSVHalf* obst = HalfCells(obstacle);
    ksvgrid::ForChunks(threaded, fuel->cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            snap[i] = SnapshotValue(obst ? F.Read(i) * (1.0f - HalfAt(obst, i)) : F.Read(i));
    });

    const BurnArgs a{burnRate,
                     yield,
                     ignitionTemperature,
                     dissipation,
                     burnRateControl,
                     yieldControl,
                     ignitionControl,
                     dissipationControl,
                     AnyCells(ignition),
                     AnyCells(temperature),
                     temperatureScale,
                     temperatureDefault,
                     AnyCells(oxygen),
                     oxygenDefault,
                     {AnyCells(output1), mode1, weight1, output1 != nullptr},
                     {AnyCells(output2), mode2, weight2, output2 != nullptr},
                     {AnyCells(output3), mode3, weight3, output3 != nullptr},
                     allIgnited,
                     surfaceOnly,
                     surfaceThreshold};
    const int64_t sy = fuel->resolution.x, sz = fuel->sliceXY;
    ksvgrid::ForRegion(*fuel, threaded, mn, mx, [&](const ksvgrid::CellAt& c) {
        const int64_t i = c.index;
        const float f = snap[i].ToFloat();
        if (!(f > 0.0f)) return;
        if (a.surfaceOnly && f >= a.threshold) {
            // Only neighbours inside the region count.
            const bool below = (c.x > mn.x && snap[i - 1].ToFloat() < a.threshold) ||
                               (c.x < mx.x && snap[i + 1].ToFloat() < a.threshold) ||
                               (c.y > mn.y && snap[i - sy].ToFloat() < a.threshold) ||
                               (c.y < mx.y && snap[i + sy].ToFloat() < a.threshold) ||
                               (c.z > mn.z && snap[i - sz].ToFloat() < a.threshold) ||
                               (c.z < mx.z && snap[i + sz].ToFloat() < a.threshold);
            if (!below) return;
        }
        const float rate = KSVMath::Clamp01(ControlledValue(a.rate, a.rateControl, c));
        const float ignitionAt = ControlledValue(a.ignition, a.ignitionControl, c);
        const float ignited = a.allIgnited ? 1.0f : (a.ignited.cells ? a.ignited.Read(i) : 0.0f);
        const float T = a.temperatureScale * (a.temperature.cells ? a.temperature.Read(i) : a.temperatureDefault);
        const float ox = a.oxygen.cells ? a.oxygen.Read(i) : a.oxygenDefault;
        const float yieldAt = ControlledValue(a.yield, a.yieldControl, c);
        const float d = KSVMath::Clamp01(ControlledValue(a.dissipation, a.dissipationControl, c));
        if (d == 0.0f && (rate <= 0.0f || (T < ignitionAt && ignited == 0.0f) || ox <= 0.0f)) return;

        // Negative oxygen burns nothing rather than making fuel.
        float burned = rate * f < ox ? rate * f : ox;
        if (burned < 0.0f) burned = 0.0f;
        const float rest = f - burned;
        const float gone = d * rest;
        // A shielded share neither burns nor dissipates; it stays fuel.
        const float whole = obst ? SnapshotValue(F.Read(i)).ToFloat() : f;
        F.Store(i, whole - burned - gone);
        Draw(a.out3, i, gone);
        if (a.oxygen.cells) a.oxygen.Store(i, ox - burned);
        Draw(a.out1, i, burned);
        Draw(a.out2, i, yieldAt * burned);
    });
    return 0;
}
