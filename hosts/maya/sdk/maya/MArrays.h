/*
 * Gives the host's array types as one vector-backed template, plus point, vector and colour
 * structs. Only setLength asks ArrayLengthAllowed, and on a refused length it returns
 * kInsufficientMemory with the array unchanged. append and clear always report success. operator[]
 * indexes the vector directly, so callers keep the index below length().
 */
#pragma once
// Stand-in arrays. setLength() can fail (the host refuses sizes beyond its
// array limit), as real host arrays can on exhaustion.
#include <vector>

#include <maya/MStatus.h>
#include <maya/MString.h>

namespace mayastandin {
bool ArrayLengthAllowed(unsigned int length);

template <typename T>
class HostArray
{
public:
    HostArray() = default;
    // Fills n copies of v, without asking ArrayLengthAllowed.
    explicit HostArray(unsigned int n, const T& v = T()) : v_(n, v) {}

    MStatus setLength(unsigned int n)
    {
        if (!ArrayLengthAllowed(n)) return MStatus::kInsufficientMemory;
        // Growing value-initialises the new elements, so int and float entries start at zero.
        v_.resize(n);
        return MStatus::kSuccess;
    }
    unsigned int length() const { return static_cast<unsigned int>(v_.size()); }
    MStatus append(const T& x)
    {
        v_.push_back(x);
        return MStatus::kSuccess;
    }
    MStatus clear()
    {
        v_.clear();
        return MStatus::kSuccess;
    }
    T& operator[](unsigned int i) { return v_[i]; }
    const T& operator[](unsigned int i) const { return v_[i]; }
    const std::vector<T>& vec() const { return v_; }

private:
    std::vector<T> v_;
};
}  // namespace mayastandin

struct MFloatPoint
{
    // w defaults to 1, so three-coordinate points are positions.
    float x = 0, y = 0, z = 0, w = 1;
    MFloatPoint() = default;
    MFloatPoint(float x_, float y_, float z_, float w_ = 1.0f) : x(x_), y(y_), z(z_), w(w_) {}
};

struct MVector
{
    double x = 0, y = 0, z = 0;
    MVector() = default;
    MVector(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
};

struct MColor
{
    enum MColorType { kRGB };
    // Alpha defaults to 1, so three-component colours are opaque.
    float r = 0, g = 0, b = 0, a = 1;
    MColor() = default;
    MColor(float r_, float g_, float b_, float a_ = 1.0f) : r(r_), g(g_), b(b_), a(a_) {}
    // The colour type is accepted and not stored; both constructors give the same colour.
    MColor(MColorType, float r_, float g_, float b_, float a_ = 1.0f) : r(r_), g(g_), b(b_), a(a_) {}
};

using MIntArray = mayastandin::HostArray<int>;
using MFloatArray = mayastandin::HostArray<float>;
using MStringArray = mayastandin::HostArray<MString>;
using MVectorArray = mayastandin::HostArray<MVector>;
using MColorArray = mayastandin::HostArray<MColor>;
using MFloatPointArray = mayastandin::HostArray<MFloatPoint>;
