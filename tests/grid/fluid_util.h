#pragma once
// Velocity triples, obstacles and kept scratch buffers for the fluid tests.
#include <cmath>
#include <functional>

#include "grid/grid_util.h"
#include "ksvlib/foundation/KSVMemory.h"

namespace fluidtest {

using gridtest::Depth;

// A field given per cell (x, y, z).
using FieldFn = std::function<float(int, int, int)>;

inline void FillField(KSVGrid& g, KSVVector3i res, Depth depth, const FieldFn& f)
{
    ASSERT_EQ(g.Set(res, depth, nullptr, true, false), 0);
    for (int z = 0; z < res.z; ++z)
        for (int y = 0; y < res.y; ++y)
            for (int x = 0; x < res.x; ++x) gridtest::Poke(g, x, y, z, f(x, y, z));
}

struct Velocity
{
    KSVGrid x, y, z;
    Velocity() = default;
    Velocity(KSVVector3i res, Depth depth, const FieldFn& fx, const FieldFn& fy, const FieldFn& fz)
    {
        FillField(x, res, depth, fx);
        FillField(y, res, depth, fy);
        FillField(z, res, depth, fz);
    }
    // The same vector everywhere.
    static FieldFn Const(float v)
    {
        return [v](int, int, int) { return v; };
    }
    void SetThreading(int mode)
    {
        x.threadingMode = y.threadingMode = z.threadingMode = mode;
    }
};

// Smooth varied values, finite everywhere.
inline float Wavy(int x, int y, int z)
{
    return std::sin(0.7f * x + 0.3f) * std::cos(0.45f * y - 0.2f) + 0.3f * std::sin(0.9f * z + 0.25f * x);
}

// A scratch record with an owner, which keeps its buffer between calls;
// freed with the test.
struct OwnedTemp
{
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct rec;
    OwnedTemp() { rec.owner = &owner; }
    ~OwnedTemp()
    {
        if (rec.data) ksvmem::FreeBlock(owner, rec.data);
    }
    OwnedTemp(const OwnedTemp&) = delete;
    OwnedTemp& operator=(const OwnedTemp&) = delete;
    // The kept buffer read as cells of a grid laid out like `like`.
    float At(const KSVGrid& like, int x, int y, int z) const
    {
        const int64_t i = gridtest::Index(like, x, y, z);
        return like.bitDepth == 2 ? static_cast<const KSVHalf*>(rec.data)[i].ToFloat()
                                  : static_cast<const float*>(rec.data)[i];
    }
};

// A control whose value is its base angle (a weight grid of ones taken by
// multiplication), optionally with the built-in noise for its noise vector
// (amplitude 0: the value stays the angle).
inline KSVGrid::__ControlStruct AngleControl(KSVGrid& ones, float angle, bool noise)
{
    KSVGrid::__ControlStruct c;
    c.weightGrid = &ones;
    c.weightAmount = 1.0f;
    c.weightMode = 4;
    c.noiseAngle = angle;
    if (noise) gridtest::UseBuiltinNoise(c, {0.3f, 0.4f, 0.5f});
    return c;
}

inline bool SameVelocity(const Velocity& a, const Velocity& b)
{
    return gridtest::SameCells(a.x, b.x) && gridtest::SameCells(a.y, b.y) && gridtest::SameCells(a.z, b.z);
}

inline float MaxAbsDiff(const KSVGrid& a, const KSVGrid& b)
{
    float m = 0.0f;
    for (int64_t i = 0; i < a.cellCount; ++i) {
        const float d = std::fabs(gridtest::At(a, i) - gridtest::At(b, i));
        if (!(d <= m)) m = d;
    }
    return m;
}

}  // namespace fluidtest
