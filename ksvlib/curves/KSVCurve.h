#pragma once
// Control-point curve: an ordered list of points joined by straight segments,
// open or closed. Each point carries a position, radius, roll and up vector
// plus derived data (tangent, length of the segment to the next point), and
// the curve any number of named per-point user-data arrays.
//
// Derived data is refreshed lazily: a point's three flags say which of its
// own derived values are stale; the curve's three flags say whether any
// point may have such a flag set, so a clean curve skips the walk entirely.
// Whoever moves positions marks tangents and lengths, whoever changes up
// vectors marks them; GetControlPoints recomputes what is marked.
//
// A curve is unset (points null), empty (count 0, a one-record array) or set.
// Every block is charged to `memory`. Queries may refresh caches inside the
// curve, so a curve is used by one thread at a time.
#include <cstdint>

#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/interp/KSVInterpolation.h"

class KSVCurve
{
public:
    struct m_struct_ctrlPnt
    {
        KSVVector3f position = {0.0f, 0.0f, 0.0f};
        float radius = 1.0f;
        float roll = 0.0f;                         // radians about the tangent
        KSVVector3f tangent = {0.0f, 0.0f, 0.0f};  // derived
        KSVVector3f up = {0.0f, 1.0f, 0.0f};
        float segmentLength = 0.0f;                // derived: to the next point (closed: last to first)
        uint8_t tangentDirty = 1;
        uint8_t upDirty = 1;
        uint8_t segmentLengthDirty = 1;
        uint8_t spare = 0;                         // carried along, never interpreted
    };

    // One named per-point array; element i belongs to control point i.
    struct m_struct_userData
    {
        void* data;
        char name[64];  // 1 to 63 characters, case-sensitive, unique per curve
        int32_t type;   // ksv_enum_dataTypeFormats: 0, 1, 2, 3, 7, 8, 9, 14 or 15
    };

    // ---- fields, in this order ----
    uint64_t userWords[5] = {0, 0, 0, 0, 0};  // caller data, never interpreted here
    KSVMemory memory;
    int32_t count = 0;
    m_struct_ctrlPnt* points = nullptr;
    uint8_t closed = 0;
    uint8_t tangentsDirty = 1;
    uint8_t upVectorsDirty = 1;
    uint8_t lengthsDirty = 1;
    float length = -1.0f;  // cached total length; -1 = not computed
    int32_t userDataCount = 0;
    m_struct_userData* userData = nullptr;
    ksv_enum_threading threadingMode = ksv_threadingSingle;  // kept by Clear; not read by any curve operation

    KSVCurve() = default;
    ~KSVCurve() { Clear(); }
    KSVCurve(const KSVCurve&) = delete;
    KSVCurve& operator=(const KSVCurve&) = delete;
    // Moving hands the blocks over together with the bytes charged for them.
    KSVCurve(KSVCurve&& other) noexcept;
    KSVCurve& operator=(KSVCurve&& other) noexcept;

    // ---- building (every failure leaves the curve cleared) ----
    void Clear();
    int Prepare(int count);
    int Set(const KSVVector3f* positions, int count, const KSVVector3f* upVectors, int upCount);
    int Set(const m_struct_ctrlPnt* points, int count);
    int Set(const KSVCurve& other);
    // `count` points evenly spaced along source between the fractions start
    // and end of its length (count < 0: source's point count); user data is
    // interpolated along. The result is open.
    int Set(const KSVCurve& source, float start, float end, int count);

    void SetAsOpen();
    void SetAsClosed();
    float GetMaxRadius() const;

    // ---- user data ----
    int AddUserData(const char* name, int type);
    void RemoveUserData(int index);
    int RemoveUserData(const char* name);
    void RemoveUserData();
    // The array named `name` when it holds elements of `type`; null otherwise
    // (absent or of another type), so that a reader never runs past an
    // element smaller than it expects.
    void* GetUserData(const char* name, int type) const;
    // Bytes of one element of a user-data type; 0 for a type a curve refuses.
    static int GetUserDataElementSize(int type);

    // ---- simplification, smoothing, transformation ----
    int Simplify(const KSVCurve& source, float tolerance);
    // Marks the interior points the recursive split drops by writing the NaN
    // pattern 0x7FBFFFFF into position.x; first and last always stay.
    static void Simplify_recursive(m_struct_ctrlPnt* points, int count, float tolerance);
    void SmoothInPlace(float amount, bool smoothPositions, bool smoothUpVectors);
    void MulByTransformationInPlace(const KSVTransformation& transformation);

    // ---- evaluation ----
    m_struct_ctrlPnt* GetControlPoints(bool tangents, bool upVectors, bool lengths);
    float GetLength();
    void EvaluateDynamicData(bool markAll);
    void GenerateUpVectors();
    void GetDataOnCurveFromLength(float length, KSVVector3f* position, KSVVector3f* tangent, KSVVector3f* up,
                                  KSVInterpolation::m_enum_type positionKernel,
                                  KSVInterpolation::m_enum_type tangentKernel,
                                  KSVInterpolation::m_enum_type upKernel);

    // ---- spheres along the curve ----
    // Packs spheres with radii from `radii` (in list order from seed, in the
    // order of a Mersenne Twister seeded with seed, or always the first)
    // touching along the fractions start..end of the length, stretched to
    // fill it. With cornerTolerance > 0 the corners kept by the recursive
    // split get a sphere each (radiusScale times its radius) and the runs
    // between them are packed. One matrix per sphere: rows 0-2 the frame
    // axes with radius, stretch and radius index in column 3, row 3 the
    // centre with 1 for a corner sphere. The array is charged to `memory`
    // and owned by the caller.
    int DistributeSpheresAlongCurve(const float* radii, int radiusCount, int orientation,
                                    KSVInterpolation::m_enum_type positionKernel,
                                    KSVInterpolation::m_enum_type tangentKernel,
                                    KSVInterpolation::m_enum_type upKernel, float radiusScale, int radiusOrder,
                                    int seed, float cornerTolerance, float start, float end, int maxSpheres,
                                    KSVMemory& memory, KSVMatrix4f*& spheres, int& sphereCount);

    // True when the point's position.x carries the drop mark of the split.
    static bool IsMarkedRemoved(const m_struct_ctrlPnt& point);

private:
    // Clear, then `count` points (count 0: the one-record empty form), set to
    // the defaults unless the caller writes every record itself.
    int Allocate(int count, bool defaults = true);
    // Marks every derived value of every point and of the curve stale.
    void MarkAllDirty();
    void SwitchClosed(uint8_t value);
};

static_assert(sizeof(KSVCurve::m_struct_ctrlPnt) == 52, "control point layout");
