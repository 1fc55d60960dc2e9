#pragma once
// Stand-in of the host's basic types and the type and message numbers the
// reader object uses. Values not fixed by the plug-in's needs are this
// stand-in's own.
#include <cstdint>

using Int16 = int16_t;
using Int32 = int32_t;
using Int64 = int64_t;
using UInt32 = uint32_t;
using Float = double;
using Float32 = float;
using Bool = bool;

struct Vector
{
    Float x = 0.0, y = 0.0, z = 0.0;
    Vector() = default;
    Vector(Float x_, Float y_, Float z_) : x(x_), y(y_), z(z_) {}
    bool operator==(const Vector& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator!=(const Vector& o) const { return !(*this == o); }
};

// A polygon of the host: four corner indices; a triangle repeats c in d.
struct CPolygon
{
    Int32 a = 0, b = 0, c = 0, d = 0;
    CPolygon() = default;
    CPolygon(Int32 a_, Int32 b_, Int32 c_, Int32 d_) : a(a_), b(b_), c(c_), d(d_) {}
    bool operator==(const CPolygon& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

// Object and tag types.
enum : Int32
{
    Opolygon = 5100,
    Tphong = 5612,
    Tuvw = 5671,
    Tvertexmap = 5682,
    Tnormal = 5711,
};

// Registration flags of object plug-ins.
enum : Int32
{
    OBJECT_GENERATOR = 4,
};

// Dirty flags asked with BaseObject::IsDirty.
enum : Int32
{
    DIRTYFLAGS_DATA = 4,
};

// Node messages.
enum : Int32
{
    MSG_UPDATE = 5,
    MSG_MENUPREPARE = 22,
};

// Plug-in messages (PluginMessage ids).
enum : Int32
{
    C4DPL_INIT_SYS = 1,
};

// Text encodings of String::GetCString.
enum : Int32
{
    STRINGENCODING_UTF8 = 1,
};
