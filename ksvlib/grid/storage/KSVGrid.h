#pragma once
// The dense voxel grid: a world-space box cut into resX * resY * resZ cubic
// cells of one storage width (signed 8-bit, KSVHalf or float). Cell (x, y, z)
// sits at linear index x + y * resX + z * sliceXY and has its centre at
// boxMin + (index + 0.5) * cellSize. Every allocation goes through `memory`.
//
// Operations return an int status (0 success, codes of KSVErrorCodes.h) and
// follow one frame: checks, controls into an index region, the threading
// decision, then one cell pass (KSVGrid_Passes.h). Members are declared here
// by topic; each topic lives in its own KSVGrid_<Topic>.cpp.
#include <cstdint>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVComponents.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVPlanes.h"
#include "ksvlib/foundation/KSVRay.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/grid/raster/KSVHLineObject.h"
#include "ksvlib/grid/raster/KSVTrace.h"
#include "ksvlib/interp/KSVInterpolation.h"

class KSVTurbulence;
class KSVGeometry;
struct KSVBox;
struct KSVLight;

class KSVGrid
{
public:
    // Bytes per cell.
    enum m_enum_bitDepths : int32_t
    {
        bitDepth8 = 1,   // signed 8-bit integer, read unscaled
        bitDepth16 = 2,  // KSVHalf
        bitDepth32 = 4   // float
    };

    // How the two-corner Set fills the cells.
    enum m_enum_init : int32_t
    {
        initNone = 0,      // whatever the allocator gave, or the reused cells
        initZero = 1,
        initValue = 2,     // every cell the given value
        initResample = 3   // the previous contents resampled into the new layout
    };

    // How a drawn value v with weight w meets a cell c. Each draw reads the
    // modes its own way (the shape draws blend for every mode but add).
    enum m_enum_drawModes : int32_t
    {
        drawMode_set = 0,    // c = v
        drawMode_blend = 1,  // c = (1 - w) c + w v
        drawMode_add = 2     // c = c + w v
    };

    // How grid math folds a source value s into a cell c with amount a, k = 1 - |a|.
    enum m_enum_mathModes : int32_t
    {
        mathBlend = 0,     // c k + s a
        mathAdd = 1,       // c + s a
        mathSubtract = 2,  // c - s a
        mathMultiply = 3   // c (s a + k)
    };

    // Ramp curves of a parameter P in 0..1; any other value is linear.
    enum m_enum_falloffTypes : int32_t
    {
        falloff_none = 0,    // the ramp is left out
        falloff_root = 1,    // sqrt(P)
        falloff_linear = 2,  // P
        falloff_square = 3,  // P^2
        falloff_cube = 4     // P^3
    };

    // Per-operation control: a weight grid (or vector triple), a noise term and
    // sphere and box falloffs. The caller fills everything after the six flags
    // at the head, which ControlParseAndSetIndexRegion computes. A
    // default-constructed control takes part in nothing.
    struct __ControlStruct
    {
        uint8_t active = 0;
        uint8_t valueActive = 0;   // weight or noise term active
        uint8_t weightActive = 0;
        uint8_t noiseActive = 0;
        uint8_t sphereActive = 0;
        uint8_t boxActive = 0;

        KSVGrid* weightGrid = nullptr;   // the weight, or x of a vector triple
        KSVGrid* weightGridY = nullptr;  // y and z: both set or both null
        KSVGrid* weightGridZ = nullptr;
        float weightAmount = 0.0f;
        int32_t weightMode = 0;  // 1..5 on the value, 31..35 on the noise amplitude
        uint8_t weightClamp = 0;
        uint8_t weightRemap = 0;
        float remapInLow = 0.0f;
        float remapInHigh = 0.0f;
        float remapOutLow = 0.0f;
        float remapOutHigh = 0.0f;

        uint8_t noiseAbsolute = 0;
        uint8_t noiseInvert = 0;
        uint8_t noiseNegate = 0;
        uint8_t noiseBuiltin = 0;  // simplex / Worley instead of the tile
        int16_t noiseWorley = 0;   // 0 simplex, else the Worley distance metric
        KSVTurbulence* turbulence = nullptr;
        float noiseTime = 0.0f;
        int32_t noiseOctaves = 0;
        float noisePersistence = 0.0f;
        float noiseAngle = 0.0f;  // degrees; read by the vector operations only
        float noiseAmplitude = 0.0f;
        KSVVector3f noiseOffset{0.0f, 0.0f, 0.0f};
        KSVVector3f noiseScale{0.0f, 0.0f, 0.0f};  // all non-zero for the noise to take part
        KSVVector3f noiseFrequency{0.0f, 0.0f, 0.0f};
        KSVInterpolation::m_enum_type noiseInterpolation = KSVInterpolation::INTERPOLATION_NEAREST;
        float noiseLow = 0.0f;
        float noiseGamma = 0.0f;
        float noiseHigh = 0.0f;

        float sphereAmount = 0.0f;  // <= 0: off
        uint8_t sphereInvert = 0;
        int32_t sphereFalloff = 0;  // 0 hard, 1 sqrt, 3 square, 4 cube, else linear
        KSVVector3f sphereCentre{0.0f, 0.0f, 0.0f};
        float sphereRadius = 0.0f;
        float sphereInvRadius = 0.0f;
        float sphereRadiusSq = 0.0f;

        float boxAmount = 0.0f;  // <= 0: off
        KSVVector3f boxMin{0.0f, 0.0f, 0.0f};
        KSVVector3f boxMax{0.0f, 0.0f, 0.0f};
        KSVVector3f boxInvSize{0.0f, 0.0f, 0.0f};
        uint8_t boxFade = 0;
        uint8_t boxExtend = 0;
        uint8_t boxInvert = 0;
        uint8_t boxAllZero = 0;
        uint8_t boxAllOne = 0;
        float boxCorners[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // (0,0,0), (1,0,0), (0,1,0), (1,1,0), (0,0,1), ...
    };

    // ---- Fields (public; callers set the two threading fields directly) ----
    KSVMemory memory;
    void* cells = nullptr;  // cellCount * bitDepth bytes, or null for a grid without cells
    KSVVector3i resolution = {0, 0, 0};
    int64_t sliceXY = 0;
    int64_t sliceYZ = 0;
    int64_t sliceXZ = 0;
    int64_t cellCount = 0;
    m_enum_bitDepths bitDepth = static_cast<m_enum_bitDepths>(0);
    char name[2048] = {};
    float cellSize = 0.0f;
    float invCellSize = 0.0f;  // 0 when cellSize is not positive
    KSVVector3f boxMin = {0.0f, 0.0f, 0.0f};
    KSVVector3f boxMax = {0.0f, 0.0f, 0.0f};
    uint32_t cwcCount = 0;  // cells-with-content lists
    int32_t* cwcIndices = nullptr;
    KSVVector3i* cwcCellIndices = nullptr;
    KSVVector3f* cwcPositions = nullptr;
    int64_t threadingThreshold = 0;
    int32_t threadingMode = 0;  // 0 never, 1 always, else from threadingThreshold cells on
    KSVGrid* mipgrids = nullptr;
    int32_t mipgridCount = 0;

    // ---- Layout and lifetime (KSVGrid.cpp, KSVGrid_Corners.cpp) ----
    KSVGrid() = default;
    // A deep copy that keeps the source's threading fields.
    KSVGrid(const KSVGrid& source);
    KSVGrid& operator=(const KSVGrid&) = delete;
    ~KSVGrid() { Clear(); }

    // Box (0,0,0)..resolution at cell size 1. Grids whose resX * resY reaches
    // 2^31 are refused (7).
    int Set(const KSVVector3i& resolution, m_enum_bitDepths bitDepth, const char* name, bool init, bool headerOnly);
    // The box spanned by two corners, snapped to the cell size.
    int Set(const KSVVector3f& cornerA, const KSVVector3f& cornerB, float cellSize, m_enum_bitDepths bitDepth,
            const char* name, m_enum_init init, float value, KSVInterpolation::m_enum_type interpolation,
            bool headerOnly);
    // Deep copy of layout, name, box and cells; the threading fields stay.
    int Set(const KSVGrid& source);
    // Cell values of a grid of the same resolution, between any two depths.
    // Taken by reference: a failed deep copy could only have been reported as
    // a grid without cells.
    int Copy(const KSVGrid& source);
    void Clear();
    // 1 on success or nothing to do, 0 on failure.
    int PutBitDepth(m_enum_bitDepths bitDepth);
    int PutCorners(const KSVVector3f& cornerA, const KSVVector3f& cornerB);

    // Whether this grid's passes run on the runtime's default team.
    bool IsThreaded() const
    {
        return threadingMode != 0 &&
               (threadingMode == 1 || (cells && threadingThreshold >= 2 && cellCount >= threadingThreshold));
    }

    // ---- Controls (KSVGrid_Controls.cpp) ----
    static bool ControlParseAndSetIndexRegion(KSVGrid& grid, __ControlStruct** controls, bool* shrink, int count,
                                              KSVVector3i& minIndex, KSVVector3i& maxIndex);
    static float ControlGetValueAndFalloff(float& value, const __ControlStruct* control, const KSVVector3f& position,
                                           long long cellIndex, KSVVector3f* noiseVector);

    // ---- Filling (KSVGrid_Put.cpp) ----
    int Put(float value, const __ControlStruct* control);
    // A ramp a * (b * coordinate) along one axis: the cell index with byIndex,
    // else the cell centre's world coordinate.
    int Put(float a, float b, const __ControlStruct* control, ksv_enum_components component, bool byIndex);
    // The model every controlled per-cell operation follows.
    int nop_template_(float value, const __ControlStruct* control);

    // ---- Scalar arithmetic (KSVGrid_Arithmetic.cpp, KSVGrid_AddGrid.cpp, KSVGrid_Flip.cpp) ----
    int AddInPlace(float value, const __ControlStruct* control);
    int SubInPlace(float value, const __ControlStruct* control);
    int ScaleInPlace(float value, const __ControlStruct* control);
    // value - cell; at 0 a sign flip on the stored bits.
    int InvertInPlace(float value);
    int AbsoluteInPlace();
    int ClampInPlace(float limitA, float limitB);
    int AddInPlace(KSVGrid& source);
    int SubInPlace(KSVGrid& source);
    // Adds the length of the vector (x, y, z) at each cell.
    int AddInPlace(KSVGrid& sourceX, KSVGrid& sourceY, KSVGrid& sourceZ);
    int FlipInPlace(bool flipX, bool flipY, bool flipZ);

    // ---- Sampling at world positions (KSVGrid_Sample.cpp) ----
    // Outside the grid counts 0 / the grid repeats on every axis.
    float GetCellContentInterpolated_zero(KSVVector3f position, KSVInterpolation::m_enum_type type) const;
    float GetCellContentInterpolated_loop(KSVVector3f position, KSVInterpolation::m_enum_type type) const;
    // f(p - h) - f(p + h) per axis with h = step cells: points down the slope.
    KSVVector3f& GetCellGradient_zero(const KSVVector3f& position, KSVVector3f& out, float step,
                                      KSVInterpolation::m_enum_type type) const;
    KSVVector3f& GetCellGradient_loop(const KSVVector3f& position, KSVVector3f& out, float step,
                                      KSVInterpolation::m_enum_type type) const;

    // ---- Statistics (KSVGrid_Stats.cpp) ----
    double GetCellContentSum(bool withBorder) const;
    static double GetCellContentSum(KSVGrid& x, KSVGrid& y, KSVGrid& z, bool withBorder);
    float GetMinMaxAverageValue(float* minimum, float* maximum, float* average, long long* minIndex,
                                KSVVector3i* minCell, long long* maxIndex, KSVVector3i* maxCell) const;
    static float GetMinMaxAverageLength(KSVGrid& x, KSVGrid& y, KSVGrid& z, float* minimum, float* maximum,
                                        float* average, long long* minIndex, KSVVector3i* minCell,
                                        long long* maxIndex, KSVVector3i* maxCell);
    bool GetNaNINF(long long& nanCount, KSVVector3i& firstNaN, long long& infCount, KSVVector3i& firstInf);

    // ---- Blur (KSVGrid_Blur.cpp) ----
    // Whole steps of (c + S6) / 7 and one partial step for the fraction.
    int BlurInPlace(float amount, KSVMemory::__TemporaryMemoryStruct* temp);
    // (c + weight * S6) / (6 weight + 1), iterations times, under a control;
    // at any weight above 0, up to an infinite one (the neighbours' mean).
    int BlurInPlace(float weight, const __ControlStruct* control, int iterations,
                    KSVMemory::__TemporaryMemoryStruct* temp);
    // This grid's cells become those of `source` (same resolution and depth)
    // blurred as BlurInPlace(weight, nullptr, iterations, temp) would after
    // Copy(source), without the copy.
    int BlurFrom(const KSVGrid& source, float weight, int iterations, KSVMemory::__TemporaryMemoryStruct* temp);
    // The same, where only the cells keepMin..keepMax will be read: those
    // come out as above, the others are left as they happen to be.
    int BlurFrom(const KSVGrid& source, float weight, int iterations, const KSVVector3i& keepMin,
                 const KSVVector3i& keepMax, KSVMemory::__TemporaryMemoryStruct* temp);

    // ---- Mip levels (KSVGrid_Mips.cpp) ----
    // Up to 10 levels, each of twice its parent's cell size over this grid's
    // box grown by 1 % of the level's cell size, filled by the volume mean.
    // keep leaves a level that already has its layout as it is.
    int MipgridsCreate(int count, bool keep);
    int MipgridsClear();
    // Whether every level has the layout MipgridsCreate gives it now.
    bool MipgridsValid() const;

    // ---- Cells with content (KSVGrid_Cwc.cpp) ----
    void CwcFree(bool indices, bool cellIndices, bool positions);
    // Counts the cells whose value (or, with gridY and gridZ, whose vector's
    // largest component or with useLength squared length against threshold^2)
    // is above threshold or NaN, optionally only those with a neighbour that
    // is not and only in a slab (centre and thickness as fractions of the
    // extent across `plane`), and keeps the requested lists in index order.
    // Every call first frees the earlier lists.
    int CwcCountAndAlloc(KSVGrid* gridY, KSVGrid* gridZ, float threshold, bool useAbsolute, bool useLength,
                         bool surfaceOnly, bool useSlab, ksv_enum_planes plane, float slabCentre,
                         float slabThickness, bool keepIndices, bool keepCellIndices, bool keepPositions,
                         KSVMemory::__TemporaryMemoryStruct* temporaryMemory);
    // The tight box of the cells outside background +- |tolerance| (a triple:
    // any component), grown by the cells the vectors carry at motionScale
    // world units per unit. 1 when a cell was found, else 0.
    int CwcGetBoundingBox(KSVGrid* gridY, KSVGrid* gridZ, float background, float tolerance, float motionScale,
                          KSVVector3f& worldMin, KSVVector3f& worldMax, KSVVector3i& indexMin,
                          KSVVector3i& indexMax);

    // ---- Values: remap, copies, grid math, combine, flatten, overlay ----
    // (KSVGrid_Remap.cpp, KSVGrid_WeightedCopy.cpp, KSVGrid_Math.cpp,
    // KSVGrid_Combine.cpp, KSVGrid_Flatten.cpp, KSVGrid_Overlay.cpp)

    // inA..inB onto outA..outB; clamp holds the results to the output range.
    int RescaleInPlace(float inA, float inB, float outA, float outB, bool clamp);
    // Levels with gamma on the distance from rangeStart, blended by amount.
    // Each control fades its parameter towards neutral (amount 0, low 0,
    // gamma 1, high 1).
    int LevelInPlace(float amount, const __ControlStruct* amountControl, float low, const __ControlStruct* lowControl,
                     float gamma, const __ControlStruct* gammaControl, float high, const __ControlStruct* highControl,
                     float rangeStart, float rangeEnd);
    // Every vector (x, y, z) scaled to `length`; shorter than 1e-15: fallback.
    static int NormalizeInPlace(KSVGrid& x, KSVGrid& y, KSVGrid& z, KSVVector3f fallback, float length);

    // Blends the source (or the length of source, sourceY, sourceZ) into this
    // grid of the same resolution by min(weightMax, weight) under a control.
    int Copy(float weight, const __ControlStruct* control, float weightMax, const KSVGrid* source,
             const KSVGrid* sourceY, const KSVGrid* sourceZ);

    // Folds a source of any placement, cell size and depth into this grid:
    // shifted by whole cells at equal cell sizes, the volume mean of the
    // covered source cells when these cells are larger (or interpolation is
    // nearest), else sampled at the cell centres. Without fillOutside only the
    // cells the source's box reaches change; with it every cell, outsideValue
    // standing for the source where it does not reach.
    int MathInPlace(const KSVGrid& source, float amount, m_enum_mathModes mode,
                    KSVInterpolation::m_enum_type interpolation, bool fillOutside, float outsideValue);

    // Linear remap of a combined value (a copy is normalised per call).
    struct __Rescale
    {
        int16_t active = 0;
        int16_t clamp = 0;  // clamp the normalised value to 0..1
        float inA = 0.0f, inB = 1.0f;
        float outA = 0.0f, outB = 1.0f;
    };
    // Levels of a combined value: low maps to 0, high to 1, exponent 1 / gamma.
    struct __Level
    {
        int32_t active = 0;
        float low = 0.0f;
        float gamma = 1.0f;
        float high = 1.0f;
    };
    // The reduction of Flatten along its collapsed axis.
    enum m_enum_combineModes : int32_t
    {
        combineAverage = 0,
        combineSum = 1,
        combineMinimum = 2,
        combineMaximum = 3
    };

    // Adds amount * shape(source) to every cell: an optional blurred copy of
    // the source, then rescale, levels and a lookup curve over 0..1. The draw
    // mode is accepted and not read.
    int CombineInPlace(const KSVGrid& source, float amount, m_enum_drawModes drawMode, float blur,
                       const __Rescale& rescale, const __Level& level, const float* curve, int curveCount,
                       KSVMemory::__TemporaryMemoryStruct* temp, KSVMemory::__TemporaryMemoryStruct* blurTemp);
    // The same with the length of the vector (sourceX, sourceY, sourceZ).
    int CombineInPlace(const KSVGrid& sourceX, const KSVGrid& sourceY, const KSVGrid& sourceZ, float amount,
                       m_enum_drawModes drawMode, float blur, const __Rescale& rescale, const __Level& level,
                       const float* curve, int curveCount, KSVMemory::__TemporaryMemoryStruct* temp,
                       KSVMemory::__TemporaryMemoryStruct* blurTemp);
    // This grid becomes a one-cell float slab on the source's middle cell
    // across the collapsed axis, each cell the reduction of its column.
    int Flatten(const KSVGrid& source, ksv_enum_planes plane, m_enum_combineModes mode, float scale, bool useAbsolute);

    // Composites value over this grid through the opacities of `alpha` (same
    // cell size, placed by whole cells), optionally times the mesh's U at the
    // closest surface point.
    int OverlayInPlace(const KSVGrid& alpha, float value, const __ControlStruct* control, KSVGeometry* mesh,
                       bool useMesh);
    // Adds source density (0..1) * weight, placed as OverlayInPlace places it.
    int AddInPlace(const KSVGrid& source, float weight, const __ControlStruct* control, KSVGeometry* mesh,
                   bool useMesh);
    // The vector forms: per cell the value vector under its controls, times
    // the mesh's normal / motion / UVW, turned by the rotation control's angle
    // about the value vector crossed with the control's noise direction.
    static int AddInPlace3D(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, const KSVGrid& sourceX,
                            const KSVGrid& sourceY, const KSVGrid& sourceZ, float weightX,
                            const __ControlStruct* controlX, float weightY, const __ControlStruct* controlY,
                            float weightZ, const __ControlStruct* controlZ, const __ControlStruct* rotationControl,
                            KSVGeometry* mesh, bool useNormal, bool useMotion, bool useUvw);
    static int OverlayInPlace3D(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, const KSVGrid& sourceX,
                                const KSVGrid& sourceY, const KSVGrid& sourceZ, float valueX,
                                const __ControlStruct* controlX, float valueY, const __ControlStruct* controlY,
                                float valueZ, const __ControlStruct* controlZ, const __ControlStruct* rotationControl,
                                KSVGeometry* mesh, bool useNormal, bool useMotion, bool useUvw);

    // ---- Gradient, outline, twist, borders, grid files ----
    // Face bits: 1 x = 0, 2 x = resX - 1, 4 y = 0, 8 y = resY - 1, 16 z = 0,
    // 32 z = resZ - 1. Per face zero wins over copy over negated copy, from one
    // layer inward (two with fromSecondLayer); edges and corners become the
    // average of their neighbours inward. Runs on the calling thread; grids of
    // 2 cells or fewer along an axis are left alone.
    int BorderInPlace(unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                      bool fromSecondLayer, bool edgesAndCorners);
    // The same for the border cells of one z slice. Slices 1 .. resZ - 2, then
    // 0, then resZ - 1 give the cells of the whole-grid form.
    int BorderInPlace(int slice, unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                      bool fromSecondLayer, bool edgesAndCorners);

    // Gradient and outline (KSVGrid_Gradient.cpp).
    // Called on the source: the differences v(behind) - v(ahead) per axis (a
    // neighbour outside reads 0), times scale or, with normalise, of length
    // scale (fallback below 1e-15), merged into the 16- or 32-bit triple by the
    // math mode with the amount, under an optional control. A source that is
    // one of the outputs is refused (42), as is a mode outside 0..3 (7).
    int Gradient(KSVGrid& gradientX, KSVGrid& gradientY, KSVGrid& gradientZ, float amount,
                 const __ControlStruct* control, m_enum_mathModes mode, float scale, bool normalise,
                 KSVVector3f fallback);
    // Called on the destination: marks the source's cells above threshold that
    // touch one at or below it, widens the shell to `width` (world units),
    // optionally inverts and blurs it, and merges the 0..1 mask in by the math
    // mode. The mask lives in temp1's buffer, the second widening buffer and
    // the blur's copy in temp2's (one record passed twice serves the mask only).
    int Outline(KSVGrid& source, float amount, m_enum_mathModes mode, float threshold, float width, bool invert,
                float blur, int blurIterations, KSVMemory::__TemporaryMemoryStruct* temp1,
                KSVMemory::__TemporaryMemoryStruct* temp2);

    // Turns the contents about the axis through centre (KSVGrid_Twist.cpp):
    // each cell takes the old value at its centre turned by strength times an
    // angle in degrees: innerAngle on and within innerRadius, outerAngle on and
    // beyond outerRadius, radialFalloff between them, plus twistPerLength per
    // unit of height along the axis. innerMode / outerMode 0 leave the cells
    // strictly within / beyond the radii alone, 1 (or negative) hold the
    // angle, 2 or more continue the band's slope. axialStrength fades the angle
    // from axialStart to axialEnd of height by axialFalloff. The old cells are
    // sampled from a copy in `temp` with the given kind, outside reading 0.
    int TwistInPlace(float strength, const KSVVector3f& centre, const KSVVector3f& axis, float innerAngle,
                     float outerAngle, float twistPerLength, float innerRadius, float outerRadius, short innerMode,
                     short outerMode, m_enum_falloffTypes radialFalloff, float axialStrength,
                     m_enum_falloffTypes axialFalloff, float axialStart, float axialEnd,
                     KSVInterpolation::m_enum_type interpolation, KSVMemory::__TemporaryMemoryStruct* temp);

    // Grid files (KSVGrid_Files.cpp), by the lower-cased last extension:
    // ".bafl" and ".vdb" go to their back ends, which this library does not
    // hold (they answer 29 and 169); any other extension is 51, a null path
    // 20. The flags, the float, the info outputs and `text` are handed on
    // unchanged for a back end to give a meaning to.
    static int FileLoad(const char* path, const char** gridNames, KSVGrid** grids, int count, bool flagA,
                        bool flagB, char* text);
    // Vector and single loads clear their grids before and after a failure.
    static int FileLoad(const char* path, KSVGrid& x, const char* nameX, KSVGrid& y, const char* nameY, KSVGrid& z,
                        const char* nameZ, char* text);
    int FileLoad(const char* path, const char* gridName, char* text);
    static int FileGetInfo(const char* path, float* cellSize, KSVVector3i* resolution, KSVVector3f* boxMin,
                           KSVVector3f* boxMax, char** gridNames, int* gridCount, const char** wantedNames,
                           int wantedCount, char* text);
    static int FileSave(KSVGrid** gridsA, KSVGrid** gridsB, KSVGrid** gridsC, int count, const char* path,
                        float value, bool flagA, bool flagB, bool flagC, char* text);
    static int BinaryAlchemy_Load(const char* path, const char** gridNames, KSVGrid** grids, int count, bool flagA,
                                  bool flagB, char* text);
    static int BinaryAlchemy_GetInfo(const char* path, float* cellSize, KSVVector3i* resolution,
                                     KSVVector3f* boxMin, KSVVector3f* boxMax, char** gridNames, int* gridCount,
                                     const char** wantedNames, int wantedCount, char* text);
    static int BinaryAlchemy_Save(KSVGrid** gridsA, KSVGrid** gridsB, KSVGrid** gridsC, int count,
                                  const char* path, float value, bool flagA, bool flagB, bool flagC, char* text);
    static int OpenVDB_Load(const char* path, const char** gridNames, KSVGrid** grids, int count, bool flagA,
                            bool flagB, char* text);
    static int OpenVDB_GetInfo(const char* path, float* cellSize, KSVVector3i* resolution, KSVVector3f* boxMin,
                               KSVVector3f* boxMax, char** gridNames, int* gridCount, const char** wantedNames,
                               int wantedCount, char* text);
    static int OpenVDB_Save(KSVGrid** gridsA, KSVGrid** gridsB, KSVGrid** gridsC, int count, const char* path,
                            bool flagA, bool flagB, char* text);
    // What names[index] stands for: 1, 2, 3 the x, y, z component of a vector
    // named baseName ("vel.3.y", or one of three neighbouring names whose last
    // characters run c, c + 1, c + 2), 4 a whole grid, 0 not usable. baseName
    // holds baseNameSize bytes; a longer base is cut to fit.
    static int OpenVDB_ParseGridname(const char** names, int count, int index, char* baseName,
                                     size_t baseNameSize);
    // The same with the caller's room for the longest name in baseName: no
    // base is longer than the name it comes from.
    static int OpenVDB_ParseGridname(const char** names, int count, int index, char* baseName);

    // ---- Drawing (ksvlib/grid/raster/) ----
    // Shape draws take (value, valueControl) and (weight, weightControl); the
    // weight is held to 0..1 and mode 0 blends at weight 1. The fractions place
    // a hollow (inner ramp from innerFraction to outerFraction) and a soft edge
    // (from edgeFraction to the surface) on the shape's normalised radius.
    // `drawn` (optional) tells whether any cell received a positive weight.

    // A point to draw. Only the value form of the grid's depth is read.
    struct __PlotStruct
    {
        KSVVector3f position;
        KSVVector3i index;
        float value;        // 32-bit grids
        KSVHalf valueHalf;  // 16-bit grids
        int8_t valueByte;   // 8-bit grids
        float weight;
    };

    // The run set of a voxelised solid (the record lives on its own so that
    // the host bridges can name it without the grid).
    using m_struct_hLineObject = KSVHLineObject;

    // Spheres (KSVGrid_Spheres.cpp). Spheres under 1.5 cells are drawn at 1.5
    // cells with the weight scaled by the volume ratio.
    int DrawSphere(const KSVVector3f& center, float radius, float innerFraction, float outerFraction,
                   float edgeFraction, float value, const __ControlStruct* valueControl, float weight,
                   const __ControlStruct* weightControl, m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff,
                   m_enum_falloffTypes edgeFalloff, bool* drawn);
    // radial: the value vector is taken times the unit direction to the centre.
    static int DrawSphere3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f& center, float radius,
                            float innerFraction, float outerFraction, float edgeFraction, float valueX,
                            const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                            float valueZ, const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                            float weightX, const __ControlStruct* weightXControl, float weightY,
                            const __ControlStruct* weightYControl, float weightZ, const __ControlStruct* weightZControl,
                            m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff,
                            m_enum_falloffTypes edgeFalloff, bool radial);
    // Unchecked: at least one grid, all of the first grid's layout, one value each.
    static void DrawSphereGridArray_unsecure(KSVGrid** grids, int gridCount, const KSVVector3f& center, float radius,
                                             float innerFraction, float outerFraction, float edgeFraction,
                                             const float* values, float weight, m_enum_drawModes drawMode,
                                             m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                                             bool* drawn);
    // Spheres drawn one after another on the calling thread.
    int DrawSphereSet(const KSVVector3f* positions, const float* radii, float radiusScale, const float* valueFactors,
                      const float* weightFactors, int count, float value, const __ControlStruct* valueControl,
                      float weight, const __ControlStruct* weightControl, m_enum_drawModes drawMode,
                      float innerFraction, float outerFraction, float edgeFraction, m_enum_falloffTypes innerFalloff,
                      m_enum_falloffTypes edgeFalloff);
    static int DrawSphereSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f* positions,
                               const float* radii, float radiusScale, const KSVVector3f* valueVectors,
                               const KSVVector3f* weightVectors, int count, float valueX,
                               const __ControlStruct* valueXControl, float valueY, const __ControlStruct* valueYControl,
                               float valueZ, const __ControlStruct* valueZControl,
                               const __ControlStruct* rotationControl, float weightX,
                               const __ControlStruct* weightXControl, float weightY,
                               const __ControlStruct* weightYControl, float weightZ,
                               const __ControlStruct* weightZControl, m_enum_drawModes drawMode, float innerFraction,
                               float outerFraction, float edgeFraction, m_enum_falloffTypes innerFalloff,
                               m_enum_falloffTypes edgeFalloff, bool radial);

    // Oriented boxes or their inscribed ellipsoids (KSVGrid_Boxes.cpp),
    // supersampled 1..5 times per box axis by size; rayAxis -2..2 picks the
    // direction of the column walk (0 z, 1 x, 2 y, -2 largest / -1 smallest
    // footprint). keepThin draws boxes thinner than 1.5 cells at 1.5 cells
    // with the weight scaled by the volume ratio.
    int DrawKSVBox(const KSVBox& box, float innerFraction, float outerFraction, float edgeFraction, float value,
                   const __ControlStruct* valueControl, float weight, const __ControlStruct* weightControl,
                   m_enum_drawModes drawMode, m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                   bool ellipsoid, int rayAxis, int samplesA, int samplesB, int coarseFromCells, int fineUpToCells,
                   bool keepThin, bool* drawn);
    static void DrawKSVBoxGridArray_unsecure(KSVGrid** grids, int gridCount, const KSVBox& box, float innerFraction,
                                             float outerFraction, float edgeFraction, const float* values,
                                             float weight, m_enum_drawModes drawMode,
                                             m_enum_falloffTypes innerFalloff, m_enum_falloffTypes edgeFalloff,
                                             bool ellipsoid, int rayAxis, int samplesA, int samplesB,
                                             int coarseFromCells, int fineUpToCells, bool keepThin, bool* drawn);

    // Horizontal-line sets (KSVGrid_HLineSet.cpp). n = 1 draws whole cells;
    // n > 1 adds 1/n^3 per covered sub-cell, or (blend) lays a coverage grid
    // on through OverlayInPlace.
    int DrawHLineSet(const m_struct_hLineObject& lineSet, float value, const __ControlStruct* valueControl,
                     float weight, const __ControlStruct* weightControl, m_enum_drawModes drawMode, KSVGeometry* mesh,
                     bool valueTimesUvw, bool weightTimesColor, KSVMemory::__TemporaryMemoryStruct* scratch,
                     bool* drawn);
    static int DrawHLineSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const m_struct_hLineObject& lineSet,
                              float valueX, const __ControlStruct* valueXControl, float valueY,
                              const __ControlStruct* valueYControl, float valueZ,
                              const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                              float weightX, const __ControlStruct* weightXControl, float weightY,
                              const __ControlStruct* weightYControl, float weightZ,
                              const __ControlStruct* weightZControl, m_enum_drawModes drawMode, KSVGeometry* mesh,
                              bool valueTimesNormal, bool valueTimesMotion, bool valueTimesUvw,
                              bool weightTimesNormal, bool weightTimesMotion, bool weightTimesColor,
                              KSVMemory::__TemporaryMemoryStruct* scratchX,
                              KSVMemory::__TemporaryMemoryStruct* scratchY,
                              KSVMemory::__TemporaryMemoryStruct* scratchZ);

    // Position sets (KSVGrid_PositionSet.cpp). The _Add1 forms splat weight
    // (times 1) trilinearly onto the eight cells around each point, on the
    // calling thread, trusting `positions`; the others splat into a density
    // grid and overlay (mode 1) or add it with the value.
    int DrawPositionSet_Add1_unsecure(const KSVVector3f* positions, int count, float weight,
                                      const __ControlStruct* weightControl, KSVGeometry* mesh, bool weightTimesColor);
    static int DrawPositionSet3D_Add1_unsecure(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ,
                                               const KSVVector3f* positions, int count, float weightX,
                                               const __ControlStruct* weightXControl, float weightY,
                                               const __ControlStruct* weightYControl, float weightZ,
                                               const __ControlStruct* weightZControl, KSVGeometry* mesh,
                                               bool weightTimesNormal, bool weightTimesColor);
    int DrawPositionSet(const KSVVector3f* positions, int count, float value, const __ControlStruct* valueControl,
                        float weight, const __ControlStruct* weightControl, m_enum_drawModes drawMode,
                        KSVGeometry* mesh, bool valueTimesUvw, bool weightTimesColor,
                        KSVMemory::__TemporaryMemoryStruct* scratch);
    static int DrawPositionSet3D(KSVGrid& gridX, KSVGrid& gridY, KSVGrid& gridZ, const KSVVector3f* positions,
                                 int count, float valueX, const __ControlStruct* valueXControl, float valueY,
                                 const __ControlStruct* valueYControl, float valueZ,
                                 const __ControlStruct* valueZControl, const __ControlStruct* rotationControl,
                                 float weightX, const __ControlStruct* weightXControl, float weightY,
                                 const __ControlStruct* weightYControl, float weightZ,
                                 const __ControlStruct* weightZControl, m_enum_drawModes drawMode, KSVGeometry* mesh,
                                 bool valueTimesNormal, bool valueTimesUvw, bool weightTimesNormal,
                                 bool weightTimesColor, KSVMemory::__TemporaryMemoryStruct* scratchX,
                                 KSVMemory::__TemporaryMemoryStruct* scratchY,
                                 KSVMemory::__TemporaryMemoryStruct* scratchZ);

    // Lines and plots (KSVGrid_Lines.cpp), on the calling thread. Lines: mode
    // 0 sets, 1 blends, 2 adds, other modes write nothing; the weight is not
    // clamped. PlotAntialiased blends in mode 1 and adds otherwise.
    // A face-connected line of cells; ties step y before z before x.
    int DrawLineByIndices(const __PlotStruct& from, const __PlotStruct& to, m_enum_drawModes drawMode,
                          bool includeEnd);
    // Clipped to the box; snapToGrid walks the major axis between the lattice
    // centres of the ends, else every cell the segment passes.
    int DrawLine(const __PlotStruct& from, const __PlotStruct& to, m_enum_drawModes drawMode, bool snapToGrid);
    int PlotAntialiased(const __PlotStruct& point, m_enum_drawModes drawMode);
    void PlotAddByIndices(const __PlotStruct& point);

    // ---- Surfacing and ray marching (ksvlib/grid/raster/) ----
    // (KSVGrid_Polygonize.cpp, KSVGrid_RayMarch.cpp)

    // The iso-surface of the cubes minIndex..maxIndex (each cube joins the
    // centres of 2 x 2 x 2 cells; bounds held to 1 .. res - 3, null for all of
    // them) as a triangle soup facing the lower values: three vertices per
    // triangle, cube after cube with x fastest, marching cubes or six
    // tetrahedra per cube. The arrays are charged to `memory` and belong to
    // the caller; null outVertices asks for the count only, null outNormals
    // for no normals (the six-sample trilinear difference of normalGrid, or of
    // this grid, at normalStep cells). countGrid receives each cube's
    // triangle count (8-bit). On failure the count is 0 and no array is left.
    int Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue, float normalStep,
                   const KSVGrid* normalGrid, KSVVector3f** outVertices, KSVVector3f** outNormals,
                   int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory, bool tetrahedral) const;
    // The same, calling ready(user, lo, hi) once the cubes are counted and
    // before the arrays are made (when they are asked for), with the cubes
    // the surface cuts lo..hi (hi below lo when there are none): the normals
    // read normalGrid only within |normalStep| + 2 cells of those cubes, so
    // it may be made then, there alone. A code from ready ends the call.
    // NormalGridMargin(normalStep) is that reach in whole cells, for a
    // finite step.
    using PolygonizeReadyFn = int (*)(void* user, const KSVVector3i& lo, const KSVVector3i& hi);
    int Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue, float normalStep,
                   const KSVGrid* normalGrid, KSVVector3f** outVertices, KSVVector3f** outNormals,
                   int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory, bool tetrahedral,
                   PolygonizeReadyFn ready, void* user) const;
    static int NormalGridMargin(float normalStep);

    // The shaping of one sampled value (density, colour or emission): remap,
    // gamma or threshold, lookup ramp; mip levels by distance.
    struct __RayMarchChannel
    {
        float multiplier = 0.0f;
        float threshold = 0.0f;     // density: a sample counts only above it
        float opacityLimit = 0.0f;  // density: the march ends on reaching it
        int16_t frontToBack = 0;    // density: weigh each sample by the transparency left
        int16_t mipLevelLimit = 0;
        int32_t mipFactor = 0;
        int32_t unused = 0;
        float mipDistance = 0.0f;  // mips from this distance on, one level per doubling
        int16_t remapOn = 0;
        int16_t remapClamp = 0;
        float remapInLow = 0.0f, remapInHigh = 0.0f, remapOutLow = 0.0f, remapOutHigh = 0.0f;
        int32_t gammaOn = 0;
        float gammaLow = 0.0f, gamma = 0.0f, gammaHigh = 0.0f;  // low == high: a threshold at low
        int32_t rampCount = 0;                                  // 0: no ramp; at most 256
        float ramp[256] = {};
    };

    struct __RayMarchSettings
    {
        float stepsPerCell = 0.0f;
        KSVInterpolation::m_enum_type densityInterpolation = KSVInterpolation::INTERPOLATION_NEAREST;
        float nearClip = 0.0f, farClip = 0.0f;  // bound the entry and the fades
        float maxDistance = 0.0f;
        float fadeIn = 0.0f, fadeOut = 0.0f;  // <= 0: no fade
        __RayMarchChannel density;
    };

    // A constant colour, optionally times three grids, lit or unlit.
    struct __RayMarchColor
    {
        float color[3] = {0.0f, 0.0f, 0.0f};
        KSVInterpolation::m_enum_type interpolation = KSVInterpolation::INTERPOLATION_NEAREST;
        KSVGrid* gridR = nullptr;  // used when all three are set and have cells
        KSVGrid* gridG = nullptr;
        KSVGrid* gridB = nullptr;
        __RayMarchChannel channel;
        float unlitWeight = 0.0f;  // the share that shows without light
        float litWeight = 0.0f;    // the share scaled by the light arriving
    };

    // A grid mapped through a colour ramp.
    struct __RayMarchEmission
    {
        float strength = 0.0f;
        KSVInterpolation::m_enum_type interpolation = KSVInterpolation::INTERPOLATION_NEAREST;
        KSVGrid* grid = nullptr;
        __RayMarchChannel channel;
        int32_t colorCount = 0;  // 1 .. 256 when emission is on
        float rampR[256] = {}, rampG[256] = {}, rampB[256] = {};
    };

    struct __RayMarchParams
    {
        KSVTransformation transformation = {{1.0f, 1.0f, 1.0f},
                                            {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f},
                                            {0.0f, 0.0f, 0.0f},
                                            {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        float selfShadowStrength = 0.0f;  // > 0 with lights: shadow rays also march this grid
        int32_t unused[2] = {0, 0};
        __RayMarchSettings settings;
        __RayMarchColor color1, color2;
        __RayMarchEmission emission;
        __RayMarchSettings shadowSettings;  // its density multiplier scales the primary one
        KSVTrace::m_struct_object* receiver = nullptr;  // this grid's object; set with `objects`
        KSVTrace::m_struct_object** objects = nullptr;  // other shadow casters, or null
        int32_t objectCount = 0;
        KSVLight* lights = nullptr;
        int32_t lightCount = 0;
    };

    // Marches `ray` (world space, unit direction) through this grid as a lit,
    // emitting density and returns the colour gathered and the opacity
    // reached (alpha), front to back; the march stops at the opacity limit,
    // the maximum distance or `limit`. pointMode evaluates the one shaded
    // sample at the ray's origin. Opens no parallel region: callers march
    // many rays at once.
    KSVColor4f RayMarch(const KSVRay& ray, const __RayMarchParams& params, bool pointMode, float limit) const;

    // ---- Fluid solver entries (ksvlib/grid/fluid/) ----
    // Fields are KSVHalf or float grids; velocity is three component grids of
    // one resolution and depth, stored per cell, in cells per unit of time.
    // Obstacles are KSVHalf grids of solid fractions (0 free, 1 solid). Face
    // masks use the bits of BorderInPlace.

    // Method of the linear solves behind the pressure projection.
    enum m_enum_linearSolveModes : int32_t
    {
        linearSolve_gaussSeidel = 0,
        linearSolve_retired = 1,  // answered with 15
        linearSolve_conjugateGradient = 2
    };

    // The seven-point system on the inner cells of this grid (the solution)
    // against rhs, the border layer rewritten from the inner cells by the
    // three face masks. Gauss-Seidel: X = (B + w * neighbours) / (d0 + d1 d2).
    // A rhs that is this grid or of another depth is solved from a copy held
    // in tempRhs. (KSVGrid_LinSolve.cpp)
    int LinSolve(const KSVGrid& rhs, m_enum_linearSolveModes mode, float w, int iterations, float d0, float d1,
                 float d2, float tolerance, unsigned short zeroFaces, unsigned short copyFaces,
                 unsigned short negatedFaces, KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct* tempRhs,
                 KSVMemory::__TemporaryMemoryStruct* tempResidual, KSVMemory::__TemporaryMemoryStruct* tempDirection,
                 KSVMemory::__TemporaryMemoryStruct* tempProduct);
    // In-place lexicographic sweeps on the calling thread.
    int LinSolveGaussSeidel(const KSVGrid& rhs, float w, int iterations, float d0, float d1, float d2,
                            unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                            KSVGrid* obstacle);
    // The same sweeps (they have no threaded form); `unused` is not touched.
    int LinSolveGaussSeidelMT(const KSVGrid& rhs, float w, int iterations, float d0, float d1, float d2,
                              unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                              KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct* unused);
    // Conjugate gradient from X = 0 for 6 X - neighbours = B, then
    // X = blend X + (1 - blend) B (blend < 1) or blend X (blend > 1).
    // (KSVGrid_LinSolvePCG.cpp)
    int LinSolvePCG(const KSVGrid& rhs, float blend, int iterations, float tolerance, unsigned short zeroFaces,
                    unsigned short copyFaces, unsigned short negatedFaces, KSVGrid* obstacle,
                    KSVMemory::__TemporaryMemoryStruct* tempResidual, KSVMemory::__TemporaryMemoryStruct* tempDirection,
                    KSVMemory::__TemporaryMemoryStruct* tempProduct);
    // Removes the divergence of (vx, vy, vz) on the inner cells by `amount`
    // (0..1); closed faces hold a zero pressure gradient, open ones a zero
    // pressure. Border cells of the velocity stay. (KSVGrid_Project.cpp)
    static int ProjectInPlace(m_enum_linearSolveModes mode, float amount, int iterations, float tolerance,
                              KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle, unsigned short closedFaces,
                              KSVMemory::__TemporaryMemoryStruct* tempPressure,
                              KSVMemory::__TemporaryMemoryStruct* tempDivergence,
                              KSVMemory::__TemporaryMemoryStruct* tempResidual,
                              KSVMemory::__TemporaryMemoryStruct* tempDirection,
                              KSVMemory::__TemporaryMemoryStruct* tempProduct);

    // Obstacle conditions on a velocity triple. (KSVGrid_Boundary.cpp)
    enum m_enum_boundaryConditionTypes : int32_t
    {
        boundary_blend = 0,          // toward the obstacle velocity by the solid fraction
        boundary_inflow = 10,        // also removes the inflow in partly solid cells
        boundary_interface = 20,     // normal component exchanged at the solid interface
        boundary_interfaceBlend = 30 // the same with three classes, blended by the fractions
    };
    // Types 20 and 30 need the normal triple (without it they act as 10) and
    // keep their cell flags in flagsTemp. Optional triples: all three or none,
    // of any depth.
    static int BoundaryConditionsInPlace(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, m_enum_boundaryConditionTypes type,
                                         KSVGrid& obstacle, KSVGrid* normalX, KSVGrid* normalY, KSVGrid* normalZ,
                                         KSVGrid* obstacleVx, KSVGrid* obstacleVy, KSVGrid* obstacleVz,
                                         KSVMemory::__TemporaryMemoryStruct* flagsTemp);

    // Adds strength * (S - ambient) along a direction to the velocity: mode
    // 0 the given direction, 1 the local flow, else their sum. S may be
    // remapped (inLow..inHigh onto outLow..outHigh) and clamped; a direction
    // control turns the direction away from its noise vector by its angle;
    // with limitStart and limitSpeed both >= 0 the force fades from full at
    // flow speed limitStart along it to none at limitSpeed. A positive
    // workCellSize other than the velocity's computes the force on working
    // grids of that cell size (temps: S, x, y, z) and adds it back.
    // (KSVGrid_Buoyancy.cpp)
    static int Buoyancy(float strength, const __ControlStruct* strengthControl, KSVGrid& source, float ambient,
                        const __ControlStruct* ambientControl, float limitStart, float limitSpeed, float inLow,
                        float inHigh, float outLow, float outHigh, bool clamp, KSVVector3f direction,
                        int directionMode, const __ControlStruct* directionControl, KSVGrid& vx, KSVGrid& vy,
                        KSVGrid& vz, float workCellSize, KSVMemory::__TemporaryMemoryStruct* tempSource,
                        KSVMemory::__TemporaryMemoryStruct* tempX, KSVMemory::__TemporaryMemoryStruct* tempY,
                        KSVMemory::__TemporaryMemoryStruct* tempZ);

    // Burns a share (burnRate) of each cell's fuel where it is hot enough
    // (temperatureScale * temperature >= ignitionTemperature) or ignited and
    // oxygen is left, at most the oxygen; a share (dissipation) of the rest
    // vanishes. Burned goes to output 1, yield * burned to output 2, the
    // dissipated share to output 3, each by its draw mode and weight. A null
    // fuel grid does nothing. An obstacle shields its solid fraction of the
    // fuel; surfaceOnly burns fuel at or above the threshold only where a
    // neighbour lies below it. (KSVGrid_Combustion.cpp)
    static int Combustion(float burnRate, const __ControlStruct* burnRateControl, float yield,
                          const __ControlStruct* yieldControl, float ignitionTemperature,
                          const __ControlStruct* ignitionControl, float dissipation,
                          const __ControlStruct* dissipationControl, bool burnRateControlKeepsRegion, KSVGrid* fuel,
                          KSVGrid* ignition, KSVGrid* temperature, float temperatureScale, float temperatureDefault,
                          KSVGrid* oxygen, float oxygenDefault, KSVGrid* output1, m_enum_drawModes mode1,
                          float weight1, KSVGrid* output2, m_enum_drawModes mode2, float weight2, KSVGrid* output3,
                          m_enum_drawModes mode3, float weight3, bool allIgnited, bool surfaceOnly,
                          float surfaceThreshold, bool zeroBorder, KSVGrid* obstacle,
                          KSVMemory::__TemporaryMemoryStruct* snapshotTemp);

    // Adds strength * (N x w) to the target triple on the cells 2 .. res - 3,
    // w the curl of the source triple (kept in the four float buffers) and N
    // the unit gradient of |w|. Obstacle cells get nothing; beside solid
    // neighbours the differences are one-sided. (KSVGrid_Vorticity.cpp)
    static int Vorticity(float strength, const __ControlStruct* control, KSVGrid& sourceX, KSVGrid& sourceY,
                         KSVGrid& sourceZ, KSVGrid* obstacle, KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ,
                         KSVMemory::__TemporaryMemoryStruct* tempCurlX, KSVMemory::__TemporaryMemoryStruct* tempCurlY,
                         KSVMemory::__TemporaryMemoryStruct* tempCurlZ,
                         KSVMemory::__TemporaryMemoryStruct* tempCurlLength);
    // Combines the curl of three animated simplex potentials (sizes per
    // potential, amplitude, world difference step) into the velocity by a
    // math mode, weighted by strength and a control. (KSVGrid_CurlNoise.cpp)
    static int CurlNoise(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, float strength, const __ControlStruct* control,
                         m_enum_mathModes mode, float amplitude, float step, float time, int octaves,
                         float persistence, const KSVVector3f& sizes);
    // Turns every vector away from the control's noise vector by the control's
    // angle (degrees), keeping its length; 8-bit grids too.
    static int TurbulizeVectorFieldInPlace(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, const __ControlStruct* control);
    // Pulls the cells toward the rest value by amount (0 keeps, 1 sets);
    // obstacle cells are damped harder by obstacleStrength; surfaceOnly damps
    // values at or above the threshold only where a neighbour lies below it.
    // (KSVGrid_Damp.cpp)
    int DampInPlace(float amount, const __ControlStruct* amountControl, float rest, const __ControlStruct* restControl,
                    float unused1, float unused2, bool surfaceOnly, float surfaceThreshold, KSVGrid* obstacle,
                    float obstacleStrength);

    // Advection of source into this grid along the velocity: each cell
    // samples the source (hold border) at its centre traced back by
    // timeStep * v, the velocity's length capped at speedLimit when that is
    // positive. blend 0 samples trilinearly, 1 Catmull-Rom, between a mix. A
    // control scales the time step per cell. (KSVGrid_AdvectSL.cpp)
    int AdvectSemiLangrange(KSVGrid& source, float timeStep, const __ControlStruct* control, float blend,
                            float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz);
    // The semi-Lagrangian step corrected by half the error of a forward and
    // backward pair, limited to the forward result's range around the
    // departure point and blended in by strength. (KSVGrid_AdvectMacCormack.cpp)
    int AdvectMacCormack(KSVGrid& source, float timeStep, const __ControlStruct* control, float strength,
                         float blend, float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle,
                         KSVMemory::__TemporaryMemoryStruct* tempForward,
                         KSVMemory::__TemporaryMemoryStruct* tempBackward);
    // MacCormack when strength > 0 (a NaN strength goes there and is refused
    // with kIllegalParameter), else semi-Lagrangian; a source that is this
    // grid or of another depth is advected from a copy held in temp1.
    // (KSVGrid_Advect.cpp)
    int Advect(KSVGrid& source, float timeStep, const __ControlStruct* control, float strength, float blend,
               float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle,
               KSVMemory::__TemporaryMemoryStruct* temp1, KSVMemory::__TemporaryMemoryStruct* temp2,
               KSVMemory::__TemporaryMemoryStruct* temp3);
    // Advects a vector triple (three targets distinct from the velocity, or
    // the velocity grids themselves in any order) and, with lengthRestore > 0,
    // pulls each advected vector towards its advected length by that weight.
    static int AdvectTrioInPlace(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, float timeStep,
                                 const __ControlStruct* control, float strength, float blend, float speedLimit,
                                 float lengthRestore, float lengthStrength, float lengthBlend, KSVGrid& vx,
                                 KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct* temp1,
                                 KSVMemory::__TemporaryMemoryStruct* temp2, KSVMemory::__TemporaryMemoryStruct* temp3,
                                 KSVMemory::__TemporaryMemoryStruct* temp4, KSVMemory::__TemporaryMemoryStruct* temp5,
                                 KSVMemory::__TemporaryMemoryStruct* temp6, KSVMemory& memory);
};

// A scene object that casts and receives shadows; the caller owns it and
// everything it points to.
struct KSVTrace::m_struct_object
{
    KSVGrid* grid = nullptr;      // density; a grid with cells wins over the mesh
    KSVGeometry* mesh = nullptr;
    m_struct_shadowFactors* shadowFactors = nullptr;  // without it the object takes no part
    KSVTransformation* transformation = nullptr;      // required; places a mesh
    KSVGrid::__RayMarchParams* rayMarchParams = nullptr;  // required with a grid
};
