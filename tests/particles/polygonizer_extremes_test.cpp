// Every numeric setting of the polygonizer at the ends of its range, one at
// a time, on a small cloud: floats at +-FLT_MAX, +-1e38, +-6e37, tiny and
// subnormal values (doubles at their own ends too), integers at INT_MIN,
// INT_MAX and -1 (the narrower ones at their own ends). Each gives a
// finished mesh whose positions, normals and attributes are finite numbers
// (closed where the seams are welded and the holes closed, and not empty
// without a warning unless the value rightly surfaces nothing), or a
// refusal with its code's sentence; never a non-finite mesh at code 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Fields.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Lines;
using polytest::Sentence;

// What a row turns on so that the build reads its field.
enum Needs : unsigned
{
    kPlain = 0,
    kBoxes = 1u << 0,        // scales and rotations: oriented boxes
    kStreaks = 1u << 1,      // velocities, streaks on by default
    kMotions = 1u << 2,      // motion vectors sampled onto the mesh
    kColours = 1u << 3,      // colours sampled onto the mesh
    kGroups = 1u << 4,       // two group ids
    kDenoise = 1u << 5,      // denoise on
    kAnisotropy = 1u << 6,   // anisotropy on
    kFilaments = 1u << 7,    // filaments on by default
    kInteriors = 1u << 8,    // interior removal on
    kUserData = 1u << 9,     // user colours, vectors and floats
    kRegion = 1u << 10,      // a region around half the cloud
    kSharpFlat = 1u << 11,   // the PCA normals' confidence full on flat ground alone
    kMayBeEmpty = 1u << 12,  // some values rightly surface nothing
};

// A ball of 200 particles 2 units in radius, each reaching 1.2 units (so
// that a factor times a length passes the float range where the factor
// alone does not), on tiles of 24 cells that meet in its middle, on one thread;
// with everything a row may turn on.
struct Cloud
{
    static constexpr int kCount = 200;
    std::vector<KSVVector3f> pos, vel, scl, usrVec;
    std::vector<KSVMatrix3f> rot;
    std::vector<KSVColor4f> col;
    std::vector<uint16_t> gid;
    std::vector<float> usrFlt;
    polytest::OneValue one;

    Cloud() : pos(polytest::Ball(kCount, 2.0f))
    {
        std::mt19937 rng(74);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), s(0.7f, 1.3f);
        for (int i = 0; i < kCount; ++i) {
            vel.push_back({2.0f * u(rng), 2.0f * u(rng), 2.0f * u(rng)});
            scl.push_back({s(rng), s(rng), s(rng)});
            const float a = u(rng) * 3.0f, c = std::cos(a), sn = std::sin(a);
            rot.push_back({c, -sn, 0.0f, sn, c, 0.0f, 0.0f, 0.0f, 1.0f});
            col.push_back({0.5f + 0.5f * u(rng), 0.5f, 0.25f, 1.0f});
            gid.push_back(uint16_t(pos[size_t(i)].x < 0.0f ? 3 : 8));
            usrVec.push_back({u(rng), 2.0f, -1.0f});
            usrFlt.push_back(u(rng));
        }
        one.rad = 0.6f;
        one.fof = 0.6f;
    }

    void Attach(KSVPolygonizer& p, unsigned needs) const
    {
        one.Attach(p, pos.data(), kCount);
        p.pzResolution = 1.5f;
        p.pzIsoValue = 0.6f;
        p.pzTileSize = 24;
        p.threading = ksv_threadingSingle;
        auto velocities = [&]() {
            p.vel = vel.data();
            p.velCount = kCount;
        };
        if (needs & kBoxes) {
            p.scl = scl.data();
            p.rot = rot.data();
            p.sclCount = p.rotCount = kCount;
        }
        if (needs & kStreaks) {
            velocities();
            p.mppDefault.flags = 1;
        }
        if (needs & kMotions) {
            velocities();
            p.pzMotions = 1;
        }
        if (needs & kColours) {
            p.col = col.data();
            p.colCount = kCount;
            p.pzColors = 1;
        }
        if (needs & kGroups) {
            p.gid = gid.data();
            p.gidCount = kCount;
        }
        if (needs & kDenoise) p.dnStrength = 0.5f;
        if (needs & kAnisotropy) p.pcaPower = 1.0;
        if (needs & kFilaments) {
            p.lfDefault.enabled = 1;
            p.lfMaxNeighbors = 8;  // a budget past it joins each particle to its nearest alone
        }
        if (needs & kInteriors) p.removeInteriors = 1;
        if (needs & kUserData) {
            p.usrCol = col.data();
            p.usrColCount = kCount;
            p.usrVec[1] = usrVec.data();
            p.usrVecCount[1] = kCount;
            p.usrFlt[2] = usrFlt.data();
            p.usrFltCount[2] = kCount;
        }
        if (needs & kRegion) {
            p.roMin = {-4.0f, -4.0f, -4.0f};
            p.roMax = {4.0f, 0.0f, 4.0f};
        }
        if (needs & kSharpFlat) p.pcaNormalsParamB = 0.0f;
    }
};

// The ends of a field type's range, and further values of the row.
template <typename T>
std::vector<double> Values(std::initializer_list<double> more)
{
    std::vector<double> v;
    if (std::is_floating_point<T>::value) {
        v = {FLT_MAX, -FLT_MAX, 1e38, -1e38, 6e37, -6e37, 1e-30, -1e-30, 1e-40, -1e-40};
        if (std::is_same<T, double>::value) v.insert(v.end(), {DBL_MAX, -DBL_MAX, 1e300, 1e-310});
    } else if (std::is_signed<T>::value) {
        v = {double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()), -1.0};
    } else {
        v = {double(std::numeric_limits<T>::max())};
    }
    v.insert(v.end(), more);
    return v;
}

// A row of the table: a field of the list at the ends of its type's range
// (and the values of kMore), with what the build needs to read it.
struct Field
{
    const char* name;
    ksvpoly::FieldStage stage;
    unsigned needs;
    void (*set)(KSVPolygonizer& p, double v);
    std::vector<double> values;
};

// What a row turns on so that the build reads a field of its stage.
unsigned StageNeeds(ksvpoly::FieldStage stage)
{
    using S = ksvpoly::FieldStage;
    switch (stage) {
        case S::kCheck:
        case S::kSurfacing:
        case S::kFinishing: return kPlain;
        case S::kBoxes: return kBoxes;
        case S::kMotions: return kMotions;
        case S::kColours: return kColours;
        case S::kRegion: return kRegion | kMayBeEmpty;
        case S::kDenoise: return kDenoise;
        case S::kAnisotropy: return kAnisotropy;
        case S::kFilaments: return kFilaments;
        case S::kStreaks: return kStreaks;
        case S::kInteriors: return kInteriors;
        case S::kTransfer: return kMotions | kColours | kUserData;
    }
    return kPlain;
}

// What some fields need besides their stage's, and values besides their
// type's ends.
struct Besides
{
    const char* name;
    unsigned needs;
    std::vector<double> values;
};
const Besides kBesides[] = {
    {"pzIsoValue", kMayBeEmpty, {}},
    {"pzResolution", kMayBeEmpty, {}},
    {"lfDefault.connectOther", kGroups, {}},
    {"lfDefault.acceptOther", kGroups, {}},
    {"pcaNormalsDistance", kSharpFlat, {}},
    {"pcaNormalsParamA", kSharpFlat, {}},
    {"pcaNormalsFactor", kPlain, {100, 300, 1000, 3000}},
};

template <typename T>
Field Row(const char* name, ksvpoly::FieldStage stage, void (*set)(KSVPolygonizer& p, double v))
{
    Field f{name, stage, StageNeeds(stage), set, Values<T>({})};
    for (const Besides& b : kBesides)
        if (std::string(b.name) == name) {
            f.needs |= b.needs;
            f.values.insert(f.values.end(), b.values.begin(), b.values.end());
        }
    return f;
}

// Every field of the list.
const std::vector<Field>& Fields()
{
#define KSV_ROW(field, stage, finite)                                                                           \
    Row<std::remove_reference_t<decltype(std::declval<KSVPolygonizer&>().field)>>(                              \
        #field, stage, [](KSVPolygonizer& p, double v) {                                                        \
            p.field = static_cast<std::remove_reference_t<decltype(p.field)>>(v);                              \
        }),
    static const std::vector<Field> fields = {KSV_POLYGONIZER_FIELDS(KSV_ROW)};
#undef KSV_ROW
    return fields;
}

// One field at one value: every code of the check with its sentence, and a
// refused build; or a build that ends with a finite mesh (a build that fails
// after a passing check is a fault).
void Try(const Cloud& cloud, const Field& f, double v)
{
    char at[96];
    std::snprintf(at, sizeof(at), "%s = %g", f.name, v);
    KSVPolygonizer p;
    cloud.Attach(p, f.needs);
    f.set(p, v);
    polytest::Checked check(p);
    for (const int code : check.warnings)
        EXPECT_TRUE(check.warningLines.HasCode(code)) << at << ": warning " << code;
    KSVGeometry out;
    if (!check.ok) {
        EXPECT_FALSE(check.errors.empty()) << at;
        for (const int code : check.errors)
            EXPECT_TRUE(check.errorLines.HasCode(code)) << at << ": error " << code;
        EXPECT_EQ(p.BuildGeometry(out), 234) << at;
        return;
    }
    Lines& errorLines = check.errorLines;
    errorLines.lines.clear();
    const int code = p.BuildGeometry(out);
    if (code != 0) {
        ADD_FAILURE() << at << ": the check passed, the build failed with " << code;
        ASSERT_FALSE(errorLines.lines.empty()) << at << ": " << code;
        EXPECT_TRUE(polytest::SaysCode(errorLines.lines.back(), code)) << at << ": " << errorLines.lines.back();
        EXPECT_EQ(out.numVert, 0) << at;
        return;
    }
    EXPECT_EQ(polytest::NonFiniteValues(out), 0) << at;
    if (!(f.needs & kMayBeEmpty) && check.warnings.empty()) {
        EXPECT_GT(out.numVert, 0) << at;
    }
    if (p.pzBorderMerge > 7 && p.closeHoles && p.debugMode == 0) {
        const polytest::Closure c = polytest::CheckClosed(out);
        EXPECT_TRUE(c.Closed()) << at << ": " << c.Text();
    }
}

// Every field of these stages at every value of its row.
void TryStages(std::initializer_list<ksvpoly::FieldStage> stages)
{
    const Cloud cloud;
    for (const Field& f : Fields())
        if (std::find(stages.begin(), stages.end(), f.stage) != stages.end())
            for (const double v : f.values) Try(cloud, f, v);
}

}  // namespace

using Stage = ksvpoly::FieldStage;

// The fields the check sets itself (validated, mppActive) have no row: the
// check overwrites what a caller gives them.
TEST(PolygonizerExtremes, SurfacingRegionAndTiles)
{
    TryStages({Stage::kSurfacing, Stage::kBoxes, Stage::kMotions, Stage::kColours, Stage::kRegion});
}

TEST(PolygonizerExtremes, DenoiseAndAnisotropy) { TryStages({Stage::kDenoise, Stage::kAnisotropy}); }

TEST(PolygonizerExtremes, FilamentsAndStreaks) { TryStages({Stage::kFilaments, Stage::kStreaks}); }

TEST(PolygonizerExtremes, FinishingChain) { TryStages({Stage::kFinishing, Stage::kInteriors, Stage::kTransfer}); }
