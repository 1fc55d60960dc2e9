// Every numeric setting of the polygonizer at the ends of its range, one at
// a time, on a small cloud: floats at +-FLT_MAX, +-1e38, +-6e37, tiny and
// subnormal values (doubles at their own ends too), integers at INT_MIN,
// INT_MAX and -1 (the narrower ones at their own ends). Each gives a
// finished mesh whose positions, normals and attributes are finite numbers
// (closed where the seams are welded and the holes closed, and not empty
// without a warning unless the value rightly surfaces nothing), or a
// refusal with its code's sentence; never a non-finite mesh at code 0.
#include <gtest/gtest.h>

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

struct Field
{
    const char* name;
    unsigned needs;
    void (*set)(KSVPolygonizer& p, double v);
    std::vector<double> values;
};

// A row: the field, what it needs, and any values besides its type's ends.
#define KSV_FIELD(field, needs, ...)                                                                   \
    Field                                                                                              \
    {                                                                                                  \
        #field, needs,                                                                                 \
            [](KSVPolygonizer& p, double v) {                                                          \
                p.field = static_cast<std::remove_reference_t<decltype(p.field)>>(v);                 \
            },                                                                                         \
            Values<std::remove_reference_t<decltype(std::declval<KSVPolygonizer&>().field)>>({__VA_ARGS__}) \
    }

// One field at one value: every code of the check with its sentence, and a
// refused build; or a build that ends with its code's sentence, or with a
// finite mesh.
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

void TryAll(std::initializer_list<Field> fields)
{
    const Cloud cloud;
    for (const Field& f : fields)
        for (const double v : f.values) Try(cloud, f, v);
}

}  // namespace

TEST(PolygonizerExtremes, SurfacingRegionAndTiles)
{
    TryAll({
        KSV_FIELD(threading, kPlain),
        KSV_FIELD(allowAbort, kPlain),
        KSV_FIELD(pzMethod, kPlain),
        KSV_FIELD(pzOctreeRadii, kPlain),
        KSV_FIELD(pzIsoValue, kMayBeEmpty),
        KSV_FIELD(pzResolution, kMayBeEmpty),
        KSV_FIELD(pzTileSize, kPlain),
        KSV_FIELD(pzTileBorder, kPlain),
        KSV_FIELD(pzBoxShape[0], kBoxes),
        KSV_FIELD(pzBoxShape[1], kBoxes),
        KSV_FIELD(pzBoxShape[2], kBoxes),
        KSV_FIELD(pzBoxShape[3], kBoxes),
        KSV_FIELD(pzBoxShape[4], kBoxes),
        KSV_FIELD(pzMotions, kMotions),
        KSV_FIELD(pzColors, kColours),
        KSV_FIELD(pzNormals, kPlain),
        KSV_FIELD(pzGradientStep, kPlain),
        KSV_FIELD(pzNormalBlur, kPlain),
        KSV_FIELD(pzNormalBlurIterations, kPlain),
        KSV_FIELD(pzBlur, kPlain),
        KSV_FIELD(pzBlurIterations, kPlain),
        KSV_FIELD(pzWeldFactor, kPlain),
        KSV_FIELD(pzBorderMerge, kPlain),
        KSV_FIELD(allowSingleParticle, kPlain),
        KSV_FIELD(debugMode, kPlain),
        KSV_FIELD(doneBellFlag, kPlain),
        KSV_FIELD(doneBellLevel, kPlain),
        KSV_FIELD(roMin.x, kMayBeEmpty),
        KSV_FIELD(roMin.y, kRegion | kMayBeEmpty),
        KSV_FIELD(roMax.y, kRegion | kMayBeEmpty),
        KSV_FIELD(roMax.z, kMayBeEmpty),
    });
}

TEST(PolygonizerExtremes, DenoiseAndAnisotropy)
{
    TryAll({
        KSV_FIELD(dnStrength, kDenoise),
        KSV_FIELD(dnPower, kDenoise),
        KSV_FIELD(dnMaxNeighbors, kDenoise),
        KSV_FIELD(dnRadiusFactor, kDenoise),
        KSV_FIELD(pcaPower, kAnisotropy),
        KSV_FIELD(pcaMaxNeighbors, kAnisotropy),
        KSV_FIELD(pcaRadiusFactor, kAnisotropy),
        KSV_FIELD(pcaWeightThreshold, kAnisotropy),
        KSV_FIELD(pcaCenterMode, kAnisotropy),
        KSV_FIELD(pcaOrient, kAnisotropy),
        KSV_FIELD(pcaAxisA.x, kAnisotropy),
        KSV_FIELD(pcaAxisA.y, kAnisotropy),
        KSV_FIELD(pcaAxisB.z, kAnisotropy),
        KSV_FIELD(pcaScaling, kAnisotropy),
        KSV_FIELD(pcaMinRatio, kAnisotropy),
        KSV_FIELD(pcaMaxStretch, kAnisotropy),
    });
}

TEST(PolygonizerExtremes, FilamentsAndStreaks)
{
    TryAll({
        KSV_FIELD(lfMaxNeighbors, kFilaments),
        KSV_FIELD(lfDefault.enabled, kFilaments),
        KSV_FIELD(lfDefault.connectSame, kFilaments),
        KSV_FIELD(lfDefault.connectOther, kFilaments | kGroups),
        KSV_FIELD(lfDefault.acceptOther, kFilaments | kGroups),
        KSV_FIELD(lfDefault.kind, kFilaments),
        KSV_FIELD(lfDefault.reach, kFilaments),
        KSV_FIELD(lfDefault.stepDensity, kFilaments),
        KSV_FIELD(lfDefault.opacity, kFilaments),
        KSV_FIELD(lfDefault.thickness, kFilaments),
        KSV_FIELD(lfDefault.fadeDistance, kFilaments),
        KSV_FIELD(lfDefault.budgetMode, kFilaments),
        KSV_FIELD(lfDefault.budget, kFilaments),
        KSV_FIELD(lfDefault.budgetFade, kFilaments),
        KSV_FIELD(mppDefault.flags, kStreaks),
        KSV_FIELD(mppDefault.samplesPerCell, kStreaks),
        KSV_FIELD(mppDefault.velocityScale, kStreaks),
        KSV_FIELD(mppDefault.offset, kStreaks),
        KSV_FIELD(mppDefault.shrink, kStreaks),
    });
}

TEST(PolygonizerExtremes, FinishingChain)
{
    TryAll({
        KSV_FIELD(transferMode, kMotions | kColours | kUserData),
        KSV_FIELD(fixEdges, kPlain),
        KSV_FIELD(fixNonManifold, kPlain),
        KSV_FIELD(fixDoubleEdges, kPlain),
        KSV_FIELD(closeHoles, kPlain),
        KSV_FIELD(closeHolesValue, kPlain),
        KSV_FIELD(closeHolesCount, kPlain),
        KSV_FIELD(smooth, kPlain),
        KSV_FIELD(smoothAmount, kPlain),
        KSV_FIELD(smoothWeights[0], kPlain),
        KSV_FIELD(smoothWeights[1], kPlain),
        KSV_FIELD(smoothWeights[2], kPlain),
        KSV_FIELD(smoothAngles[0], kPlain),
        KSV_FIELD(smoothAngles[1], kPlain),
        KSV_FIELD(smoothAngles[2], kPlain),
        KSV_FIELD(smoothIterations, kPlain),
        KSV_FIELD(quadrangulate, kPlain),
        KSV_FIELD(quadAngles[0], kPlain),
        KSV_FIELD(quadAngles[1], kPlain),
        KSV_FIELD(removeInteriors, kPlain),
        KSV_FIELD(removeInteriorsFlag, kInteriors),
        KSV_FIELD(pcaNormals, kPlain),
        KSV_FIELD(pcaNormalsAmount, kPlain),
        KSV_FIELD(pcaNormalsDistance, kSharpFlat),
        KSV_FIELD(pcaNormalsFactor, kPlain, 100, 300, 1000, 3000),
        KSV_FIELD(pcaNormalsMinNeighbors, kPlain),
        KSV_FIELD(pcaNormalsMaxNeighbors, kPlain),
        KSV_FIELD(pcaNormalsParamA, kSharpFlat),
        KSV_FIELD(pcaNormalsParamB, kPlain),
        KSV_FIELD(pcaNormalsParamC, kPlain),
        KSV_FIELD(pcaNormalsFlag, kPlain),
    });
}

#undef KSV_FIELD
