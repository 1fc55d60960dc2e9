#pragma once
// The input of fuzz_polygonizer_settings, read here and written by its seed
// writer (tools/polygonizer_settings_seeds.cpp): a small particle cloud, its
// faults, and a settings record over every numeric field of KSVPolygonizer
// (the list of KSVPolygonizer_Fields.h).
//
// The first byte chooses the cloud's per-particle arrays (Cloud::has; none
// when the input is empty), so that a setting read only with an array is
// one entry away from any input. Then entries, read until the bytes end,
// each applied over the last (the empty input is the default cloud at the
// polygonizer's defaults, but for the tile size, Record()):
//   [field]  an index into kFields, modulo its size
//   [how]    below 128: the value is a pool's entry (PoolIndex): kFloatPool
//            for float and double fields, kIntPool for integer fields (a
//            narrow one takes its low bits);
//            128 and above: the value is the four bytes that follow
//   [4 bytes, little-endian, only after a `how` of 128 or above] a float's
//            bits; an int32's value; a narrow integer's low bits; a double's
//            high 32 bits (its low 32 are 0, so that every sign, exponent,
//            NaN and infinity is reachable)
// A byte missing at the end reads as 0: one byte sets a field to its pool's
// first value, two bytes to any pool value. So the shortest inputs already
// set fields, and libFuzzer reaches every setting from an empty corpus.
//
// The input arrays' pointers and counts are not settings: the cloud sets
// them (count n, or 1 for the values every particle shares), then its
// outlier and its miscount. The callbacks are the target's.
#include <algorithm>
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
#include <vector>

#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Fields.h"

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

// Per-particle arrays (Cloud::has).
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

// The input arrays, for an outlier value or a count other than the cloud's
// (an array the cloud does not hang on the build takes neither).
enum Array : uint8_t
{
    kNoArray,
    kPos,
    kRad,
    kFof,
    kIso,
    kOpa,
    kTyp,
    kMod,
    kVel,
    kCol,
    kScl,
    kRot,
    kLfp,
    kMpp,
    kGid,
    kUsrCol,
    kUsrVec,
    kUsrFlt,
    kArrays
};
inline const char* const kArrayNames[kArrays] = {"none", "pos", "rad", "fof", "iso", "opa", "typ", "mod", "vel",
                                                 "col", "scl", "rot", "lfp", "mpp", "gid", "usrCol", "usrVec",
                                                 "usrFlt"};

// The cloud: its shape, size and arrays, and the values every particle
// takes (scattered around them with kHasOwnValues).
struct Cloud
{
    uint8_t shape = kCube;  // modulo kShapes
    uint8_t count = 63;     // the particles less one: 1 to 256
    uint8_t seed = 0;       // of the positions and of every per-particle value
    uint8_t has = 0;        // the Has bits: the input's first byte
    float rad = 0.3f;
    float fof = 0.3f;
    float iso = 1.0f;
    float opa = 1.0f;
    uint8_t typ = KSVGrid::falloff_linear;
    uint8_t mod = KSVGrid::drawMode_add;
    float size = 1.0f;    // multiplies the positions
    float shift = 0.0f;   // added to every x, after the size
    float vel = 1.0f;     // multiplies the velocities
    float scl = 1.0f;     // multiplies the box scales
    float colour = 1.0f;  // multiplies the colours and the user colours
};

// One particle's value of one array replaced: a NaN, a radius of 1e30, a
// falloff of 0. An array of one value for all becomes one per particle.
struct Outlier
{
    uint8_t array = kNoArray;  // modulo kArrays
    uint8_t particle = 0;      // modulo the count
    uint8_t part = 0;          // the component of a vector, colour or matrix, modulo their count
    float value = NAN;         // an integer array takes it saturated and wrapped
};

// An array hung with another count than the cloud's (the array holds as
// many entries, and n where it says fewer), or without its pointer.
struct Miscount
{
    uint8_t array = kNoArray;  // modulo kArrays
    int32_t delta = 0;         // the count is n + delta, held to -1 .. n + 64
    uint8_t null = kNoArray;   // this array's pointer is null, its count kept
};

// The build's memory record.
struct Limit
{
    uint8_t on = 1;
    float mib = 512.0f;  // the limit in MiB (saturated to 0 .. 2^62 bytes)
};

struct Record
{
    Cloud cloud;
    Outlier bad;
    Miscount miscount;
    Limit memory;
    KSVPolygonizer p;
    // The own properties of every second particle (kHasFilaments,
    // kHasMotions): on, else as the defaults.
    KSVPolygonizer::m_struct_lfProperty lf;
    KSVPolygonizer::m_struct_mpProperty mp;

    Record() : lf(p.lfDefault), mp(p.mppDefault)
    {
        lf.enabled = 1;
        mp.flags = 1;
        // Tiles of 16 cells: the cube's eight (it lies across the origin,
        // where tiles meet) are mostly filled, where the polygonizer's 48
        // would leave nine cells in ten empty and a record take five times
        // as long.
        p.pzTileSize = 16;
    }

    Shape shape() const { return Shape(cloud.shape % kShapes); }
    int count() const { return int(cloud.count) + 1; }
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
#define KSV_FIELD(name, path) KSV_ENTRY(name, path, false),
#define KSV_SETTING(field, stage, finite) KSV_ENTRY(#field, p.field, true),

inline const Field kFields[] = {
    // the cloud, its faults and the memory record
    KSV_FIELD("shape", cloud.shape) KSV_FIELD("count", cloud.count) KSV_FIELD("seed", cloud.seed)
    KSV_FIELD("rad", cloud.rad) KSV_FIELD("fof", cloud.fof)
    KSV_FIELD("iso", cloud.iso) KSV_FIELD("opa", cloud.opa) KSV_FIELD("typ", cloud.typ)
    KSV_FIELD("mod", cloud.mod) KSV_FIELD("size", cloud.size) KSV_FIELD("shift", cloud.shift)
    KSV_FIELD("vel", cloud.vel) KSV_FIELD("scl", cloud.scl) KSV_FIELD("colour", cloud.colour)
    KSV_FIELD("bad.array", bad.array) KSV_FIELD("bad.particle", bad.particle) KSV_FIELD("bad.part", bad.part)
    KSV_FIELD("bad.value", bad.value) KSV_FIELD("miscount.array", miscount.array)
    KSV_FIELD("miscount.delta", miscount.delta) KSV_FIELD("miscount.null", miscount.null)
    KSV_FIELD("memory.on", memory.on) KSV_FIELD("memory.mib", memory.mib)
    // every numeric setting
    KSV_POLYGONIZER_FIELDS(KSV_SETTING)
    // every second particle's own filament and motion properties
    KSV_FIELD("lf.enabled", lf.enabled) KSV_FIELD("lf.connectSame", lf.connectSame)
    KSV_FIELD("lf.connectOther", lf.connectOther) KSV_FIELD("lf.acceptOther", lf.acceptOther)
    KSV_FIELD("lf.kind", lf.kind) KSV_FIELD("lf.reach", lf.reach) KSV_FIELD("lf.stepDensity", lf.stepDensity)
    KSV_FIELD("lf.opacity", lf.opacity) KSV_FIELD("lf.thickness", lf.thickness)
    KSV_FIELD("lf.fadeDistance", lf.fadeDistance) KSV_FIELD("lf.budgetMode", lf.budgetMode)
    KSV_FIELD("lf.budget", lf.budget) KSV_FIELD("lf.budgetFade", lf.budgetFade) KSV_FIELD("mp.flags", mp.flags)
    KSV_FIELD("mp.samplesPerCell", mp.samplesPerCell) KSV_FIELD("mp.velocityScale", mp.velocityScale)
    KSV_FIELD("mp.offset", mp.offset) KSV_FIELD("mp.shrink", mp.shrink)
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

constexpr uint8_t kRaw = 128;  // a `how` from here on: the four bytes after it are the value
constexpr size_t kRawEntryBytes = 6;

// The pool entry a `how` below 128 names: a quarter of them name the
// pool's first four entries, the ends of the ranges, where the faults of
// arithmetic lie; the others the whole pool in turn.
inline int PoolIndex(uint8_t how, int poolSize)
{
    return how < 32 ? how % 4 : (how - 32) % poolSize;
}

// Writes one entry's value into its field.
inline void SetField(Record& r, const Field& f, uint8_t how, uint32_t raw)
{
    void* at = f.at(r);
    const bool pool = how < kRaw;
    const float poolFloat = kFloatPool[PoolIndex(how, kFloatPoolSize)];
    const int32_t value = pool ? kIntPool[PoolIndex(how, kIntPoolSize)] : int32_t(raw);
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

constexpr size_t kHeaderBytes = 1;  // the cloud's arrays

// Reads an input into r (a fresh record); calls seen(field index, how, raw)
// for every entry, after it is applied, when given.
template <typename Seen>
void Decode(const uint8_t* data, size_t size, Record& r, Seen seen)
{
    auto byte = [&](size_t k) -> uint8_t { return k < size ? data[k] : 0; };
    r.cloud.has = byte(0);
    for (size_t k = kHeaderBytes; k < size;) {
        const int index = data[k] % kFieldCount;
        const uint8_t how = byte(k + 1);
        uint32_t raw = 0;
        k += 2;
        if (how >= kRaw) {
            for (int b = 0; b < 4; ++b) raw |= uint32_t(byte(k + size_t(b))) << (8 * b);
            k += 4;
        }
        SetField(r, kFields[index], how, raw);
        seen(index, how, raw);
    }
}

inline void Decode(const uint8_t* data, size_t size, Record& r)
{
    Decode(data, size, r, [](int, uint8_t, uint32_t) {});
}

// Where the entries of an input start, then its end.
inline std::vector<size_t> EntryStarts(const uint8_t* data, size_t size)
{
    std::vector<size_t> starts;
    for (size_t k = kHeaderBytes; k < size;) {
        starts.push_back(k);
        k += k + 1 < size && data[k + 1] >= kRaw ? kRawEntryBytes : 2;
    }
    starts.push_back(std::max(size, kHeaderBytes));
    return starts;
}

// A value for an entry at `at` (room for `room` bytes): its `how`, and the
// raw bytes after it one time in eight; of the pool values, seven in
// sixteen are the ends of the ranges (PoolIndex), the others spread over
// the whole pool: once a field has met the four ends, the magnitudes
// between them are what it has yet to meet. Returns the bytes written.
template <typename Next>
size_t NewValue(uint8_t* at, size_t room, Next&& next)
{
    if (next() % 8 == 0 && room >= kRawEntryBytes - 1) {
        at[0] = uint8_t(kRaw + next() % kRaw);
        for (int b = 1; b <= 4; ++b) at[b] = uint8_t(next());
        return kRawEntryBytes - 1;
    }
    at[0] = uint8_t(next() % 4 == 0 ? next() % 32 : next() % kRaw);
    return 1;
}

// One change to an input that keeps it a cloud byte and whole entries, in
// place (at most maxSize bytes; the new size returned): a new entry at the
// end (any field, a value of NewValue's), another value or another field
// for an entry, an entry less, or an array more or less for the cloud.
// next() gives random numbers. libFuzzer's own changes work on bytes and
// mostly make values no field was meant to take; these try every field at
// every pool value as often.
template <typename Next>
size_t MutateEntries(uint8_t* data, size_t size, size_t maxSize, Next&& next)
{
    if (size < kHeaderBytes) {
        if (maxSize < kHeaderBytes) return size;
        data[0] = uint8_t(1u << (next() % 8));
        return kHeaderBytes;
    }
    const std::vector<size_t> starts = EntryStarts(data, size);
    const size_t entries = starts.size() - 1;
    // Half of the changes add an entry: each tries a field at a value the
    // input has not (the others mostly undo or move what it has).
    const uint32_t op = next() % 8;
    if (op == 7) {  // the cloud
        data[0] ^= uint8_t(1u << (next() % 8));
        return size;
    }
    if (op <= 3 || entries == 0) {  // a new entry
        if (size + 2 > maxSize) return size;
        data[size] = uint8_t(next() % kFieldCount);
        return size + 1 + NewValue(data + size + 1, maxSize - size - 1, next);
    }
    const size_t e = next() % entries, at = starts[e], end = starts[e + 1];
    if (op == 4) {  // another field
        data[at] = uint8_t(next() % kFieldCount);
        return size;
    }
    if (op == 5) {  // another value
        if (end - at == 1) {  // a field alone at the end
            if (size + 1 > maxSize) return size;
            return size + NewValue(data + size, 1, next);
        }
        NewValue(data + at + 1, 1, next);
        std::memmove(data + at + 2, data + end, size - end);  // raw bytes go
        return size - (end - at - 2);
    }
    // An entry less.
    std::memmove(data + at, data + end, size - end);
    return size - (end - at);
}

// Two inputs crossed: the first's cloud byte and its entries up to one of
// them, then the second's from one of its entries on (its settings over
// the first's), within maxSize.
template <typename Next>
size_t CrossEntries(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize, uint8_t* out, size_t maxSize,
                    Next&& next)
{
    if (maxSize < kHeaderBytes) return 0;
    out[0] = aSize ? a[0] : bSize ? b[0] : 0;
    const std::vector<size_t> as = EntryStarts(a, aSize), bs = EntryStarts(b, bSize);
    const size_t cut = as[next() % as.size()], from = std::min(bs[next() % bs.size()], bSize);
    const size_t head = std::min(cut, aSize) - std::min(kHeaderBytes, aSize);
    size_t size = kHeaderBytes;
    const size_t keep = std::min(head, maxSize - size);
    std::memcpy(out + size, a + kHeaderBytes, keep);
    size += keep;
    const size_t take = std::min(bSize - from, maxSize - size);
    std::memcpy(out + size, b + from, take);
    return size + take;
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

// The classes of a field's value, 16 a sign: for a float whether it is not
// a number, infinite, the largest float, 0, subnormal or in which band of
// magnitudes it lies (the bands' ends: 1e-30, 1e-6, 1, 10, 100, 1e4, 1e10,
// 1e30, 1e37, 1e38); for an integer 0, the end of its type's range, or
// the bit length of its size, two bits a class up to 2^26.
constexpr int kValueClasses = 32;

inline int ValueClass(double v, Kind kind)
{
    if (std::isnan(v)) return 0;
    const int sign = std::signbit(v) ? 16 : 0;
    const double a = std::fabs(v);
    if (kind != kF32 && kind != kF64) {
        const double end = kind == kI32 ? (v < 0 ? 2147483648.0 : 2147483647.0)
                           : kind == kI16 ? (v < 0 ? 32768.0 : 32767.0)
                           : kind == kU16 ? 65535.0
                                          : 255.0;
        if (a == 0.0) return 1;
        if (a == end) return sign + 2;
        int bits = 0;
        for (double m = a; m >= 1.0 && bits < 13; m /= 4.0) ++bits;
        return sign + 2 + bits;  // at most 15
    }
    if (std::isinf(a)) return sign + 1;
    if (a == double(FLT_MAX)) return sign + 2;
    if (a == 0.0) return sign + 3;
    if (a < double(FLT_MIN)) return sign + 4;
    const double ends[] = {1e-30, 1e-6, 1.0, 10.0, 100.0, 1e4, 1e10, 1e30, 1e37, 1e38};
    int band = 0;
    while (band < 10 && a >= ends[band]) ++band;
    return sign + 5 + band;  // at most 15
}

// The field of that name, or null.
inline const Field* FindField(const std::string& name)
{
    for (const Field& f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

// An input as its cloud and its entries, one after another:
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
    out = std::string(kShapeNames[r.shape()]) + ", " + std::to_string(r.count()) +
          (r.count() == 1 ? " particle" : " particles") + ", seed " + std::to_string(r.cloud.seed);
    std::string has;
    for (int b = 0; b < 8; ++b)
        if (r.cloud.has & (1 << b)) has += (has.empty() ? "" : "+") + std::string(kHasNames[b]);
    out += ", " + (has.empty() ? std::string("no per-particle arrays") : has);
    return out + "; " + (entries.empty() ? std::string("the defaults") : entries);
}

}  // namespace settingsfuzz
