#pragma once
// The input of fuzz_polygonizer_settings, read here and written by its seed
// writer (tools/polygonizer_settings_seeds.cpp): a small particle cloud and a
// settings record over every numeric field of KSVPolygonizer.
//
// The bytes (any input reads; a missing byte reads as 0):
//   0      the cloud's shape (Shape, modulo kShapes)
//   1      the particle count less one: 1 to 256 particles
//   2      the seed of the positions and of every per-particle value
//   3      the per-particle arrays hung on the build (the kHas... bits)
//   then entries of 6 bytes, applied in order over the defaults (a later
//   entry of a field wins; an incomplete last entry is ignored):
//     [field] an index into kFields, modulo its size
//     [how]   below 128: the value is a pool's entry (how modulo the pool's
//             size): kFloatPool for float and double fields, kIntPool for
//             integer fields (a narrow field takes its low bits);
//             128 and above: the value is the four bytes that follow
//     [4 bytes, little-endian] a float's bits; an int32's value; a narrow
//             integer's low bits; a double's high 32 bits (its low 32 are 0,
//             so every sign, exponent, NaN and infinity is reachable)
//
// The input arrays' pointers and counts are not fields: the cloud sets them
// (count n, or 1 for the values every particle shares). The memory record
// and the callbacks are the target's.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "ksvlib/particles/KSVPolygonizer.h"

namespace settingsfuzz {

enum Shape : uint8_t
{
    kCube,     // uniform in [-3, 3]^3
    kBlobs,    // two balls of radius 1 at x = -1.5 and 1.5, moving towards each other, a group each
    kPlane,    // uniform in [-3, 3]^2 at z = 0
    kBall,     // uniform in a ball of radius 1.5
    kLattice,  // on the sample points of resolution 3, in a block of 7^3
    kShapes
};
inline const char* const kShapeNames[kShapes] = {"cube", "blobs", "plane", "ball", "lattice"};

// Per-particle arrays (byte 3).
enum Has : uint8_t
{
    kHasVelocities = 1,
    kHasGroups = 2,          // two group ids (2 and 7)
    kHasBoxes = 4,           // scales and rotations: oriented boxes
    kHasColours = 8,
    kHasFilaments = 16,      // every second particle takes Record::lf, the others lfDefault
    kHasMotions = 32,        // every second particle takes Record::mp, the others mppDefault
    kHasOwnValues = 64,      // radius, falloff, value, opacity, falloff type and draw mode per particle
    kHasUserData = 128,      // a user colour, vector and float array
};
inline const char* const kHasNames[8] = {"velocities", "groups", "boxes", "colours",
                                         "filaments", "motions", "own-values", "user-data"};

// The cloud's values: every particle's (scattered around them with
// kHasOwnValues), and the scales of its positions and per-particle vectors.
struct Cloud
{
    float rad = 0.3f;
    float fof = 0.3f;
    float iso = 1.0f;
    float opa = 1.0f;
    uint8_t typ = KSVGrid::falloff_linear;
    uint8_t mod = KSVGrid::drawMode_add;
    float size = 1.0f;   // multiplies the positions
    float shift = 0.0f;  // added to every x, after the size
    float vel = 1.0f;    // multiplies the velocities
    float scl = 1.0f;    // multiplies the box scales
};

struct Record
{
    Shape shape = kCube;
    int count = 1;
    uint8_t seed = 0;
    uint8_t has = 0;
    Cloud cloud;
    KSVPolygonizer p;
    // The own properties of every second particle (kHasFilaments,
    // kHasMotions): on, else as the defaults.
    KSVPolygonizer::m_struct_lfProperty lf;
    KSVPolygonizer::m_struct_mpProperty mp;

    Record() : lf(p.lfDefault), mp(p.mppDefault)
    {
        lf.enabled = 1;
        mp.flags = 1;
    }
};

enum Kind : uint8_t
{
    kF32,
    kF64,
    kI32,
    kU8,
    kU16,
    kI16
};

template <typename T>
constexpr Kind KindOf()
{
    static_assert(std::is_same<T, float>::value || std::is_same<T, double>::value ||
                      std::is_same<T, int32_t>::value || std::is_same<T, uint8_t>::value ||
                      std::is_same<T, uint16_t>::value || std::is_same<T, int16_t>::value,
                  "a numeric field");
    return std::is_same<T, float>::value      ? kF32
           : std::is_same<T, double>::value   ? kF64
           : std::is_same<T, int32_t>::value  ? kI32
           : std::is_same<T, uint8_t>::value  ? kU8
           : std::is_same<T, uint16_t>::value ? kU16
                                              : kI16;
}

struct Field
{
    const char* name;  // a setting's as the polygonizer's own lines spell it
    Kind kind;
    void* (*at)(Record&);
    bool setting;  // a field of KSVPolygonizer, not of the cloud
};

#define KSV_ENTRY(name, path, setting)                                                                    \
    Field                                                                                                 \
    {                                                                                                     \
        name, KindOf<std::remove_reference_t<decltype(std::declval<Record&>().path)>>(),                 \
            [](Record& r) -> void* { return &r.path; }, setting                                           \
    }
#define KSV_FIELD(name, path) KSV_ENTRY(name, path, false)
#define KSV_SETTING(path) KSV_ENTRY(#path, p.path, true)

inline const Field kFields[] = {
    // the cloud
    KSV_FIELD("rad", cloud.rad), KSV_FIELD("fof", cloud.fof), KSV_FIELD("iso", cloud.iso),
    KSV_FIELD("opa", cloud.opa), KSV_FIELD("typ", cloud.typ), KSV_FIELD("mod", cloud.mod),
    KSV_FIELD("size", cloud.size), KSV_FIELD("shift", cloud.shift), KSV_FIELD("vel", cloud.vel),
    KSV_FIELD("scl", cloud.scl),
    // threading and the check's own
    KSV_SETTING(threading), KSV_SETTING(allowAbort), KSV_SETTING(validated),
    // surfacing
    KSV_SETTING(pzMethod), KSV_SETTING(pzOctreeRadii), KSV_SETTING(pzIsoValue), KSV_SETTING(pzResolution),
    KSV_SETTING(pzTileSize), KSV_SETTING(pzTileBorder), KSV_SETTING(pzBoxShape[0]), KSV_SETTING(pzBoxShape[1]),
    KSV_SETTING(pzBoxShape[2]), KSV_SETTING(pzBoxShape[3]), KSV_SETTING(pzBoxShape[4]), KSV_SETTING(pzMotions),
    KSV_SETTING(pzColors), KSV_SETTING(pzNormals), KSV_SETTING(mppActive), KSV_SETTING(pzGradientStep),
    KSV_SETTING(pzNormalBlur), KSV_SETTING(pzNormalBlurIterations),
    // denoise
    KSV_SETTING(dnStrength), KSV_SETTING(dnPower), KSV_SETTING(dnMaxNeighbors), KSV_SETTING(dnRadiusFactor),
    // anisotropy
    KSV_SETTING(pcaPower), KSV_SETTING(pcaMaxNeighbors), KSV_SETTING(pcaRadiusFactor),
    KSV_SETTING(pcaWeightThreshold), KSV_SETTING(pcaCenterMode), KSV_SETTING(pcaOrient), KSV_SETTING(pcaAxisA.x),
    KSV_SETTING(pcaAxisA.y), KSV_SETTING(pcaAxisA.z), KSV_SETTING(pcaAxisB.x), KSV_SETTING(pcaAxisB.y),
    KSV_SETTING(pcaAxisB.z), KSV_SETTING(pcaScaling), KSV_SETTING(pcaMinRatio), KSV_SETTING(pcaMaxStretch),
    // region
    KSV_SETTING(roMin.x), KSV_SETTING(roMin.y), KSV_SETTING(roMin.z), KSV_SETTING(roMax.x), KSV_SETTING(roMax.y),
    KSV_SETTING(roMax.z),
    // filaments and motion plotting
    KSV_SETTING(lfMaxNeighbors), KSV_SETTING(lfDefault.enabled), KSV_SETTING(lfDefault.connectSame),
    KSV_SETTING(lfDefault.connectOther), KSV_SETTING(lfDefault.acceptOther), KSV_SETTING(lfDefault.kind),
    KSV_SETTING(lfDefault.reach), KSV_SETTING(lfDefault.stepDensity), KSV_SETTING(lfDefault.opacity),
    KSV_SETTING(lfDefault.thickness), KSV_SETTING(lfDefault.fadeDistance), KSV_SETTING(lfDefault.budgetMode),
    KSV_SETTING(lfDefault.budget), KSV_SETTING(lfDefault.budgetFade), KSV_SETTING(mppDefault.flags),
    KSV_SETTING(mppDefault.samplesPerCell), KSV_SETTING(mppDefault.velocityScale), KSV_SETTING(mppDefault.offset),
    KSV_SETTING(mppDefault.shrink),
    // field filtering, merging, debugging
    KSV_SETTING(pzBlur), KSV_SETTING(pzBlurIterations), KSV_SETTING(pzWeldFactor), KSV_SETTING(pzBorderMerge),
    KSV_SETTING(allowSingleParticle), KSV_SETTING(debugMode), KSV_SETTING(doneBellFlag), KSV_SETTING(doneBellLevel),
    // mesh finishing
    KSV_SETTING(transferMode), KSV_SETTING(fixEdges), KSV_SETTING(fixNonManifold), KSV_SETTING(fixDoubleEdges),
    KSV_SETTING(closeHoles), KSV_SETTING(closeHolesValue), KSV_SETTING(closeHolesCount), KSV_SETTING(smooth),
    KSV_SETTING(smoothAmount), KSV_SETTING(smoothWeights[0]), KSV_SETTING(smoothWeights[1]),
    KSV_SETTING(smoothWeights[2]), KSV_SETTING(smoothAngles[0]), KSV_SETTING(smoothAngles[1]),
    KSV_SETTING(smoothAngles[2]), KSV_SETTING(smoothIterations), KSV_SETTING(quadrangulate),
    KSV_SETTING(quadAngles[0]), KSV_SETTING(quadAngles[1]), KSV_SETTING(removeInteriors),
    KSV_SETTING(removeInteriorsFlag), KSV_SETTING(pcaNormals), KSV_SETTING(pcaNormalsAmount),
    KSV_SETTING(pcaNormalsDistance), KSV_SETTING(pcaNormalsFactor), KSV_SETTING(pcaNormalsMinNeighbors),
    KSV_SETTING(pcaNormalsMaxNeighbors), KSV_SETTING(pcaNormalsParamA), KSV_SETTING(pcaNormalsParamB),
    KSV_SETTING(pcaNormalsParamC), KSV_SETTING(pcaNormalsFlag),
    // every second particle's own filament and motion properties
    KSV_FIELD("lf.enabled", lf.enabled), KSV_FIELD("lf.connectSame", lf.connectSame),
    KSV_FIELD("lf.connectOther", lf.connectOther), KSV_FIELD("lf.acceptOther", lf.acceptOther),
    KSV_FIELD("lf.kind", lf.kind), KSV_FIELD("lf.reach", lf.reach), KSV_FIELD("lf.stepDensity", lf.stepDensity),
    KSV_FIELD("lf.opacity", lf.opacity), KSV_FIELD("lf.thickness", lf.thickness),
    KSV_FIELD("lf.fadeDistance", lf.fadeDistance), KSV_FIELD("lf.budgetMode", lf.budgetMode),
    KSV_FIELD("lf.budget", lf.budget), KSV_FIELD("lf.budgetFade", lf.budgetFade), KSV_FIELD("mp.flags", mp.flags),
    KSV_FIELD("mp.samplesPerCell", mp.samplesPerCell), KSV_FIELD("mp.velocityScale", mp.velocityScale),
    KSV_FIELD("mp.offset", mp.offset), KSV_FIELD("mp.shrink", mp.shrink),
};
#undef KSV_SETTING
#undef KSV_FIELD
#undef KSV_ENTRY

constexpr int kFieldCount = int(sizeof(kFields) / sizeof(kFields[0]));
static_assert(kFieldCount <= 256, "a field is chosen by one byte");

// The ends of every range and the values the settings meet in use.
inline const float kFloatPool[] = {
    FLT_MAX, -FLT_MAX, 3.4e38f, -3.4e38f, 1e38f, -1e38f, 6e37f, -6e37f, 1e30f, -1e30f, 1e10f, 1e5f, 1e4f,
    1000.0f, 300.0f, 100.0f, 90.0f, 64.0f, 45.0f, 33.0f, 32.0f, 30.0f, 10.0f, 8.0f, 7.0f, 5.0f, 3.0f, 2.0f,
    1.5f, 1.0f, 0.6f, 0.5f, 0.3f, 0.2f, 0.1f, 0.01f, 0.005f, 1e-3f, 1e-6f, 1e-15f, 1e-30f, FLT_MIN,
    1e-40f /* denormal */, FLT_TRUE_MIN, 0.0f, -0.0f, -FLT_TRUE_MIN, -FLT_MIN, -1e-6f, -0.5f, -1.0f, -5.0f,
    -90.0f, -100.0f, -1e10f, NAN, -NAN, INFINITY, -INFINITY};
inline const int32_t kIntPool[] = {
    INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX - 1, -65536, -32768, -256, -5, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
    10, 11, 16, 17, 31, 32, 33, 48, 63, 64, 65, 128, 129, 255, 256, 1000, 4096, 16384, 16385, 32767, 65535, 65536,
    1 << 20, 1 << 24, 1 << 30, 100000};
constexpr int kFloatPoolSize = int(sizeof(kFloatPool) / sizeof(kFloatPool[0]));
constexpr int kIntPoolSize = int(sizeof(kIntPool) / sizeof(kIntPool[0]));

constexpr size_t kHeaderBytes = 4;
constexpr size_t kEntryBytes = 6;
constexpr uint8_t kRaw = 128;  // a `how` from here on: the four bytes are the value

// Writes one entry's value into its field.
inline void SetField(Record& r, const Field& f, uint8_t how, uint32_t raw)
{
    void* at = f.at(r);
    const bool pool = how < kRaw;
    const float poolFloat = kFloatPool[how % kFloatPoolSize];
    const int32_t value = pool ? kIntPool[how % kIntPoolSize] : int32_t(raw);
    switch (f.kind) {
        case kF32: {
            float v = poolFloat;
            if (!pool) std::memcpy(&v, &raw, sizeof v);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case kF64: {
            double v = poolFloat;
            const uint64_t bits = uint64_t(raw) << 32;
            if (!pool) std::memcpy(&v, &bits, sizeof v);
            std::memcpy(at, &v, sizeof v);
            break;
        }
        case kI32: std::memcpy(at, &value, sizeof value); break;
        case kU8: *static_cast<uint8_t*>(at) = uint8_t(value); break;
        case kU16: *static_cast<uint16_t*>(at) = uint16_t(value); break;
        case kI16: *static_cast<int16_t*>(at) = int16_t(uint16_t(value)); break;
    }
}

// Reads an input into r (a fresh record); calls seen(field index, how, raw)
// for every entry, after it is applied, when given.
template <typename Seen>
void Decode(const uint8_t* data, size_t size, Record& r, Seen seen)
{
    auto byte = [&](size_t k) -> uint8_t { return k < size ? data[k] : 0; };
    r.shape = Shape(byte(0) % kShapes);
    r.count = int(byte(1)) + 1;
    r.seed = byte(2);
    r.has = byte(3);
    for (size_t k = kHeaderBytes; k + kEntryBytes <= size; k += kEntryBytes) {
        const int index = data[k] % kFieldCount;
        const uint8_t how = data[k + 1];
        const uint32_t raw = uint32_t(data[k + 2]) | uint32_t(data[k + 3]) << 8 | uint32_t(data[k + 4]) << 16 |
                             uint32_t(data[k + 5]) << 24;
        SetField(r, kFields[index], how, raw);
        seen(index, how, raw);
    }
}

inline void Decode(const uint8_t* data, size_t size, Record& r)
{
    Decode(data, size, r, [](int, uint8_t, uint32_t) {});
}

// A field's value as the number it holds, for a description.
inline double FieldValue(Record& r, const Field& f)
{
    const void* at = f.at(r);
    switch (f.kind) {
        case kF32: return *static_cast<const float*>(at);
        case kF64: return *static_cast<const double*>(at);
        case kI32: return *static_cast<const int32_t*>(at);
        case kU8: return *static_cast<const uint8_t*>(at);
        case kU16: return *static_cast<const uint16_t*>(at);
        case kI16: return *static_cast<const int16_t*>(at);
    }
    return 0.0;
}

// An input as its cloud and its settings list, one entry after another:
// "cube, 200 particles, seed 3, velocities+groups; pzBlur = 6e+37, ...".
inline std::string Describe(const uint8_t* data, size_t size)
{
    Record r;
    std::string out, entries;
    Decode(data, size, r, [&](int index, uint8_t, uint32_t) {
        const Field& f = kFields[index];
        const double v = FieldValue(r, f);
        char text[96];
        if (std::isnan(v))  // the C library's spelling of a NaN varies
            std::snprintf(text, sizeof text, "%s = %snan", f.name, std::signbit(v) ? "-" : "");
        else
            std::snprintf(text, sizeof text, f.kind == kF32 || f.kind == kF64 ? "%s = %.9g" : "%s = %.0f", f.name, v);
        entries += (entries.empty() ? "" : ", ") + std::string(text);
    });
    out = std::string(kShapeNames[r.shape]) + ", " + std::to_string(r.count) +
          (r.count == 1 ? " particle" : " particles") + ", seed " + std::to_string(r.seed);
    std::string has;
    for (int b = 0; b < 8; ++b)
        if (r.has & (1 << b)) has += (has.empty() ? "" : "+") + std::string(kHasNames[b]);
    out += ", " + (has.empty() ? std::string("no per-particle arrays") : has);
    return out + "; " + (entries.empty() ? std::string("the defaults") : entries);
}

}  // namespace settingsfuzz
