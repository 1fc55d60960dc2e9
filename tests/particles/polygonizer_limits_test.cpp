// The polygonizer's limits on its input: particle data that is not a finite
// number of a sane size, and scenes so far from the origin that a cell spans
// too few float steps, are refused by the check with the code of the bad
// input; scenes within the limit give the bytes of one thread and close.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Lines;

// Values no finiteness check passes; the cases below plant them in one particle's data.
const float kInf = INFINITY;
const float kNaN = std::nanf("");

// Bit-for-bit equality of two meshes, so a signed zero or a differing NaN payload counts as a
// difference. The counts are compared first so every memcmp reads only within both meshes. The
// index comparison uses a's corner total, which equals b's once the node counts have matched.
// Empty meshes compare equal without their arrays being touched.
bool SameBytes(const KSVGeometry& a, const KSVGeometry& b)
{
    if (a.numVert != b.numVert || a.numPoly != b.numPoly) return false;
    if (a.numVert && std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert))) return false;
    if (a.numPoly && std::memcmp(a.polyNumNodes, b.polyNumNodes, size_t(a.numPoly))) return false;
    int corners = 0;
    for (int f = 0; f < a.numPoly; ++f) corners += a.polyNumNodes[f];
    return !corners || !std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(corners));
}

// Nine particles of different sizes about `centre`, across a plane between
// two tiles (tiles of 10 cells at resolution 7 meet on multiples of 10/7).
struct FarCloud
{
    std::vector<KSVVector3f> pos;
    std::vector<float> rad, fof;
    float iso = 1.0f, opa = 1.0f;
    uint8_t typ = KSVGrid::falloff_linear, mod = KSVGrid::drawMode_add;

    // x is snapped down to a multiple of the 10/7 tile width, so the particles' x offsets, from
    // -1.3 to 1.2, straddle a tile plane. For x = 0.5, floor(0.35) = 0 puts the plane at x = 0.
    // Radii run from 0.25 to 0.49 and falloffs from 0.38 down to 0.22, so no two particles match.
    FarCloud(double x, double y, double z)
    {
        const double leaf = 10.0 / 7.0;
        const double cx = std::floor(x / leaf) * leaf, cy = std::floor(y / leaf) * leaf + 0.3,
                     cz = std::floor(z / leaf) * leaf + 0.9;
        const double offsets[9][3] = {{-0.9, 0.1, 0.2}, {-0.4, 0.5, -0.3}, {0.05, -0.2, 0.1},
                                      {0.45, 0.3, 0.4}, {0.8, -0.5, -0.2}, {-0.2, -0.7, 0.6},
                                      {0.3, 0.8, -0.6}, {1.2, 0.2, 0.3},   {-1.3, -0.1, -0.4}};
        for (int i = 0; i < 9; ++i) {
            pos.push_back({float(cx + offsets[i][0]), float(cy + offsets[i][1]), float(cz + offsets[i][2])});
            rad.push_back(0.25f + 0.03f * float(i));
            fof.push_back(0.2f + 0.02f * float(9 - i));
        }
    }

    // Only pointers into this cloud are stored, so the cloud must outlive the build. Resolution 7
    // with tiles of 10 cells gives the 10/7 tile width the constructor snaps to. With finish false
    // the five finishing passes are off, so only the surfacing output is compared.
    void Attach(KSVPolygonizer& p, bool finish) const
    {
        p.pos = pos.data();
        p.posCount = 9;
        p.rad = rad.data();
        p.radCount = 9;
        p.fof = fof.data();
        p.fofCount = 9;
        p.iso = &iso;
        p.isoCount = 1;
        p.opa = &opa;
        p.opaCount = 1;
        p.typ = &typ;
        p.typCount = 1;
        p.mod = &mod;
        p.modCount = 1;
        p.pzResolution = 7.0f;
        p.pzTileSize = 10;
        p.pzIsoValue = 0.3f;
        if (!finish) {
            p.fixEdges = 0;
            p.closeHoles = 0;
            p.smooth = 0;
            p.quadrangulate = 0;
            p.pcaNormals = 0;
        }
    }
};

// Each scene is built once on one thread into `one` and once on the team into `many`. Closure is
// checked on `one` alone, since the byte comparison already ties `many` to it.
TEST(PolygonizerLimits, FarScenesGiveOneThreadsBytesAndClose)
{
    // Near the origin, and where a cell spans from 18 down to 4.6 float
    // steps, the last just inside the limit.
    const double centres[][3] = {{0.5, 0.5, 0.5}, {1e5, 1e5, -1e5}, {-3e5, 3e5, -3e5}, {5.2e5, -5.2e5, 5.2e5}};
    for (const auto& c : centres) {
        const FarCloud cloud(c[0], c[1], c[2]);
        for (const bool finish : {false, true}) {
            KSVGeometry one, many;
            for (const int threading : {0, 1}) {
                KSVPolygonizer p;
                cloud.Attach(p, finish);
                p.threading = threading;
                // CheckAndFix must pass before each build: every centre here lies inside the
                // coordinate limit of resolution 7.
                ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) << c[0];
                ASSERT_EQ(p.BuildGeometry(threading ? many : one), 0) << c[0];
            }
            const std::string where = std::to_string(c[0]) + (finish ? " finished" : " surfacing only");
            ASSERT_GT(one.numVert, 100) << where;
            EXPECT_TRUE(SameBytes(one, many)) << where;
            const polytest::Closure closure = polytest::CheckClosed(one);
            // Open, repeated and pinched edges must all be zero for the surface to count as
            // closed.
            EXPECT_EQ(closure.open + closure.repeated + closure.pinched, 0) << where << ": " << closure.Text();
        }
    }
}

// A random cloud just inside the limit, where tiles laid out from their
// rounded centres had threads cut the tiles apart differently from one
// thread.
TEST(PolygonizerLimits, AFarCloudOfTheScenesGivesOneThreadsBytes)
{
    polytest::Scene s = polytest::MakeScene(polytest::kCloud, 26, false);
    s.resolution = 7.0f;
    // This is the far corner of the previous test, just inside resolution 7's limit of 524288 on
    // each axis. The resolution and origin are set before Finish is called.
    const double origin[3] = {5.2e5, -5.2e5, 5.2e5};
    std::copy(origin, origin + 3, s.origin);
    s.Finish();
    for (const bool finish : {false, true}) {
        KSVGeometry out[2];
        for (const int threading : {0, 1}) {
            KSVPolygonizer p;
            s.Apply(p, finish);
            p.threading = threading;
            // The threading value, 0 or 1, doubles as the index of the mesh each build writes.
            ASSERT_EQ(polytest::Build(p, out[threading]), 0) << s.Text();
        }
        EXPECT_TRUE(SameBytes(out[0], out[1])) << s.Text();
        EXPECT_EQ(polytest::EdgeFaults(out[0]), "") << s.Text();
    }
}

TEST(PolygonizerLimits, BeyondTheCoordinateLimitTheCheckRefuses)
{
    // A cell of 1/7 spans 4 float steps up to 2^19: the limit of resolution 7.
    EXPECT_EQ(ksvpoly::CoordinateLimit(1.0f / 7.0f), 524288.0);
    // These values agree with the limit being the top of the highest binade whose float step fits
    // at least four times in a cell. For a cell of 1, the step in [2^21, 2^22) is 1/4, exactly
    // four to a cell, so the limit is 2^22. For a cell of 1/3, the step in [2^19, 2^20) is 1/16,
    // about 5.3 to a cell, while the next binade has 2.7, so the limit is 2^20.
    EXPECT_EQ(ksvpoly::CoordinateLimit(1.0f / 3.0f), 1048576.0);
    EXPECT_EQ(ksvpoly::CoordinateLimit(1.0f), 4194304.0);
    // A zero cell gives a limit of zero.
    EXPECT_EQ(ksvpoly::CoordinateLimit(0.0f), 0.0);

    // A centre is refused once the cloud's coordinates pass the limit of its cell. For resolution
    // 28, the cell of 1/28 spans 4.6 steps of 1/128 below 2^17, but only 2.3 above it, so 3e5 is
    // refused. 5.2e5 plus the largest offset of 1.2 still stays under 524288.
    const struct
    {
        double centre;
        float resolution;
        bool refused;
    } cases[] = {
        {5.2e5, 7.0f, false}, {5.3e5, 7.0f, true}, {-5.3e5, 7.0f, true}, {1e7, 7.0f, true}, {1e7, 1.0f, true},
        {1e30, 7.0f, true},   {4e6, 1.0f, false},  {4.3e6, 1.0f, true},  {1e6, 3.0f, false}, {1.06e6, 3.0f, true},
        {3e5, 28.0f, true},
    };
    for (const auto& k : cases) {
        const FarCloud cloud(k.centre, 0.0, 0.0);
        KSVPolygonizer p;
        cloud.Attach(p, true);
        p.pzResolution = k.resolution;
        Lines errors;
        p.errorFn = Lines::Fn;
        p.errorUser = &errors;
        // count goes in as the room in codes and comes back as the number of codes written.
        int codes[4], count = 4;
        EXPECT_EQ(p.CheckAndFix(true, nullptr, nullptr, codes, &count), !k.refused) << k.centre;
        KSVGeometry out;
        if (!k.refused) {
            EXPECT_EQ(count, 0) << k.centre;
            continue;
        }
        ASSERT_EQ(count, 1) << k.centre;
        EXPECT_EQ(codes[0], 275);
        EXPECT_TRUE(errors.Has("error 275: KSVPolygonizer: the particles reach too far from the origin for the "
                               "resolution (a cell would span fewer than 4 float steps there)."))
            << k.centre;
        // A build after a refused check returns 234, not the check's own code, and leaves the mesh
        // empty.
        EXPECT_EQ(p.BuildGeometry(out), 234);
        EXPECT_EQ(out.numVert, 0);
    }
}

// 294 particles in a ball with one value per particle, one of them bad.
struct Particles
{
    // n must match the 294 every array is built with, because Attach passes it as each count.
    int n = 294;
    std::vector<KSVVector3f> pos = polytest::Ball(294, 1.0f);
    std::vector<float> rad = std::vector<float>(294, 0.15f), fof = std::vector<float>(294, 0.1f),
                       iso = std::vector<float>(294, 1.0f), opa = std::vector<float>(294, 1.0f),
                       user = std::vector<float>(294, 0.5f);
    // Velocities, colours, scales, rotations and user floats are not attached by Attach. Each case
    // hangs only the array it tests.
    std::vector<KSVVector3f> vel = std::vector<KSVVector3f>(294, KSVVector3f{0.1f, 0.0f, 0.0f});
    std::vector<KSVColor4f> col = std::vector<KSVColor4f>(294, KSVColor4f{1, 0, 0, 1});
    std::vector<KSVVector3f> scl = std::vector<KSVVector3f>(294, KSVVector3f{1, 1, 1});
    std::vector<KSVMatrix3f> rot = std::vector<KSVMatrix3f>(294, KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1});
    uint8_t typ = KSVGrid::falloff_linear, mod = KSVGrid::drawMode_add;

    // Five arrays get one value per particle, while the type and draw mode are single values
    // shared by every particle.
    void Attach(KSVPolygonizer& p) const
    {
        p.pos = pos.data();
        p.posCount = n;
        p.rad = rad.data();
        p.radCount = n;
        p.fof = fof.data();
        p.fofCount = n;
        p.iso = iso.data();
        p.isoCount = n;
        p.opa = opa.data();
        p.opaCount = n;
        p.typ = &typ;
        p.typCount = 1;
        p.mod = &mod;
        p.modCount = 1;
    }
};

TEST(PolygonizerLimits, BadParticleDataIsRefusedWithItsArraysCode)
{
    enum What { kPos, kRad, kFof, kIso, kOpa, kVel, kCol, kScl, kRot, kUser, kMotion };
    const struct
    {
        const char* name;
        What what;
        float value;
        int code;
    } cases[] = {
        {"infinite position", kPos, kInf, 236},  {"NaN position", kPos, kNaN, 236},
        {"position 1e30", kPos, 1e30f, 275},     {"infinite radius", kRad, kInf, 237},
        {"NaN radius", kRad, kNaN, 237},         {"radius 1e30", kRad, 1e30f, 237},
        {"radius -1e30", kRad, -1e30f, 237},     {"infinite falloff", kFof, kInf, 238},
        {"falloff 1e30", kFof, 1e30f, 238},      {"NaN value", kIso, kNaN, 241},
        {"infinite value", kIso, kInf, 241},     {"value 1e30", kIso, 1e30f, 241},
        {"NaN opacity", kOpa, kNaN, 242},        {"NaN velocity", kVel, kNaN, 243},
        {"velocity 1e30", kVel, 1e30f, 243},     {"infinite colour", kCol, kInf, 244},
        {"NaN scale", kScl, kNaN, 245},          {"scale 1e30", kScl, 1e30f, 245},
        {"infinite rotation", kRot, kInf, 246},  {"NaN user float", kUser, kNaN, 250},
        {"NaN streak scale", kMotion, kNaN, 248},
    };
    for (const auto& k : cases) {
        Particles d;
        // Only the one particle at index 7 carries the bad value in each case.
        const int bad = 7;
        KSVPolygonizer::m_struct_mpProperty own{1, 2.0f, 1.0f, 0.0f, 0.3f};
        // Every particle but the bad one has no per-particle streak property, so only that
        // particle's NaN velocity scale is seen.
        std::vector<const KSVPolygonizer::m_struct_mpProperty*> mpp(294, nullptr);
        switch (k.what) {
            case kPos: d.pos[bad].y = k.value; break;
            case kRad: d.rad[bad] = k.value; break;
            case kFof: d.fof[bad] = k.value; break;
            case kIso: d.iso[bad] = k.value; break;
            case kOpa: d.opa[bad] = k.value; break;
            case kVel: d.vel[bad].z = k.value; break;
            case kCol: d.col[bad].g = k.value; break;
            case kScl: d.scl[bad].x = k.value; break;
            case kRot: d.rot[bad].m4 = k.value; break;
            case kUser: d.user[bad] = k.value; break;
            case kMotion:
                own.velocityScale = k.value;
                mpp[bad] = &own;
                break;
        }
        KSVPolygonizer p;
        d.Attach(p);
        // The passes that search neighbours run too: the check refuses before them.
        p.dnStrength = 0.5f;
        // Scales and rotations are attached only for their own cases. The other cases set pcaPower
        // instead.
        if (k.what == kScl || k.what == kRot) {
            p.scl = d.scl.data();
            p.sclCount = d.n;
            p.rot = d.rot.data();
            p.rotCount = d.n;
        } else {
            p.pcaPower = 1.0;
        }
        // The velocities are drawn only in the velocity case. The streak case attaches them
        // without pzMotions, so only its bad scale can be refused.
        if (k.what == kVel) p.pzMotions = 1;
        if (k.what == kVel || k.what == kMotion) {
            p.vel = d.vel.data();
            p.velCount = d.n;
        }
        if (k.what == kMotion) {
            p.mpp = mpp.data();
            p.mppCount = d.n;
        }
        if (k.what == kCol) {
            p.pzColors = 1;
            p.col = d.col.data();
            p.colCount = d.n;
        }
        if (k.what == kUser) {
            p.usrFlt[2] = d.user.data();
            p.usrFltCount[2] = d.n;
        }
        Lines errors;
        p.errorFn = Lines::Fn;
        p.errorUser = &errors;
        int codes[8], count = 8;
        EXPECT_FALSE(p.CheckAndFix(true, nullptr, nullptr, codes, &count)) << k.name;
        // Exactly one code must come back, the one of the bad array, and no code from the passes
        // that would follow.
        EXPECT_EQ(std::vector<int>(codes, codes + count), std::vector<int>{k.code}) << k.name;
        char text[512];
        // The error text is the library's own description of the code, and the listener must have
        // received it unchanged.
        KSVTools::GetErrorDescription(k.code, text, true, nullptr, sizeof(text));
        EXPECT_TRUE(errors.Has(text)) << k.name;
        KSVGeometry out;
        EXPECT_EQ(p.BuildGeometry(out), 234) << k.name;
        EXPECT_EQ(out.numVert, 0) << k.name;

        // The same particles with the bad one mended surface whole.
        Particles good;
        KSVPolygonizer q;
        good.Attach(q);
        // The mended cloud uses fresh arrays and reuses the mesh the refused build left empty.
        ASSERT_TRUE(q.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
        ASSERT_EQ(q.BuildGeometry(out), 0);
        EXPECT_GT(out.numVert, 100);
    }
}

TEST(PolygonizerLimits, UnusedArraysAndSaneExtremesPass)
{
    Particles d;
    d.vel[3].x = kNaN;  // velocities nobody draws
    d.col[4].r = kInf;  // colours nobody draws
    d.iso[5] = 1e9f;    // large, but a number a field can hold
    d.rad[6] = -0.2f;   // a negative size draws nothing
    KSVPolygonizer p;
    d.Attach(p);
    p.vel = d.vel.data();
    p.velCount = d.n;
    p.col = d.col.data();
    p.colCount = d.n;
    // Unused NaN and infinite arrays, a large value and a negative radius produce no codes at all.
    int codes[8], count = 8;
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, codes, &count));
    EXPECT_EQ(count, 0);
    KSVGeometry out;
    EXPECT_EQ(p.BuildGeometry(out), 0);
    EXPECT_GT(out.numVert, 100);
}

// Where the bounds of the estimate come near the memory there is, the check
// counts the tiles one by one: the count is the tile octree's own. Streaks
// far apart in four directions reach cubes of tiles with much empty room
// between them, which the bounds take in; the memory limit is twice what
// the bounds hold, in one group and in two.
TEST(PolygonizerLimits, TheCheckCountsTheTilesTheBuildMakes)
{
    // The four streak starts and directions are far apart, so the bounds of the estimate take in
    // the empty room between them.
    const KSVVector3f at[4] = {{-60, 0, 0}, {60, 5, 0}, {0, 70, -3}, {4, -50, 60}};
    const KSVVector3f along[4] = {{20, 0, 0}, {0, 25, 0}, {0, 0, -30}, {12, 12, 12}};
    std::vector<KSVVector3f> pos, vel;
    std::vector<uint16_t> gid;
    // Each streak has six particles 0.2 apart in x, alternating 0 and 0.1 in y. Group ids
    // alternate between the streaks, giving two groups.
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 6; ++j) {
            pos.push_back(at[k] + KSVVector3f{0.2f * float(j), 0.1f * float(j % 2), 0.0f});
            vel.push_back(along[k]);
            gid.push_back(uint16_t(k % 2));
        }
    for (const bool groups : {false, true}) {
        polytest::OneValue one;
        one.rad = 0.3f;
        one.fof = 0.3f;
        KSVPolygonizer p;
        one.Attach(p, pos.data(), int(pos.size()));
        p.vel = vel.data();
        p.velCount = int(vel.size());
        if (groups) {
            p.gid = gid.data();
            p.gidCount = int(gid.size());
        }
        // Every particle takes this default streak property, so the velocities stretch each one.
        p.mppDefault = {1, 2.0f, 1.0f, 0.0f, 0.3f};
        p.debugMode = 1;  // the tiles' boxes: the octree is all that is asked of the build
        ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
        // With no memory limit the estimate stays bounded and does not count tiles.
        const ksvpoly::BuildEstimate bounded = ksvpoly::EstimateBuild(p);
        ASSERT_FALSE(bounded.counted);
        p.memory.limitOn = 1;
        // A limit of twice the bounded bytes brings the bounds near the memory there is, so the
        // estimate switches to counting the tiles one by one.
        p.memory.limitBytes = int64_t(2.0 * bounded.bytes);
        const ksvpoly::BuildEstimate counted = ksvpoly::EstimateBuild(p);
        ASSERT_TRUE(counted.counted) << groups;
        // The counted tiles must be fewer than half the bound, and their bytes must fit within the
        // limit.
        EXPECT_LT(counted.tiles, 0.5 * bounded.tiles) << groups;
        EXPECT_LE(counted.bytes, double(p.memory.limitBytes)) << groups;

        Lines log, errors;
        polytest::Listen(p, log, errors);
        // The check runs again with the limit and listeners in place before the build.
        ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) << groups;
        KSVGeometry out;
        ASSERT_EQ(p.BuildGeometry(out), 0) << groups;
        const int line = log.Index("    time (init octree/threads):");
        ASSERT_GE(line, 0);
        const std::string& text = log.lines[size_t(line)];
        // The 10 skipped characters are the length of "#leaves = ", and stol reads the count that
        // follows. The build's octree must report exactly the tiles the estimate counted.
        const long leaves = std::stol(text.substr(text.find("#leaves = ") + 10));
        EXPECT_EQ(double(leaves), counted.tiles) << groups;
    }
}

TEST(PolygonizerLimits, IllegalFilamentNumbersSwitchFilamentsOff)
{
    Particles d;
    KSVPolygonizer p;
    d.Attach(p);
    p.lfDefault.enabled = 1;
    // An infinite reach is not a number the check accepts, so warning 269 switches the default
    // filaments off and the check still passes.
    p.lfDefault.reach = kInf;
    int warnings[8], count = 8;
    EXPECT_TRUE(p.CheckAndFix(false, warnings, &count, nullptr, nullptr));
    EXPECT_EQ(std::vector<int>(warnings, warnings + count), std::vector<int>{269});
    EXPECT_EQ(p.lfDefault.enabled, 0);
    // The largest float is a number: legal, and the filaments stay on.
    for (float KSVPolygonizer::m_struct_lfProperty::*field :
         {&KSVPolygonizer::m_struct_lfProperty::reach, &KSVPolygonizer::m_struct_lfProperty::budget}) {
        KSVPolygonizer big;
        d.Attach(big);
        big.lfDefault.enabled = 1;
        big.lfDefault.*field = FLT_MAX;
        count = 8;
        EXPECT_TRUE(big.CheckAndFix(false, warnings, &count, nullptr, nullptr));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(big.lfDefault.enabled, 1);
    }

    // All 294 pointers share one record with a NaN budget. Warning 268 drops the whole
    // per-particle array by setting lfp to null.
    KSVPolygonizer::m_struct_lfProperty own = ksvpoly::DefaultLfProperty();
    own.enabled = 1;
    own.budget = kNaN;
    const std::vector<const KSVPolygonizer::m_struct_lfProperty*> lfp(294, &own);
    KSVPolygonizer q;
    d.Attach(q);
    q.lfp = lfp.data();
    q.lfpCount = d.n;
    count = 8;
    EXPECT_TRUE(q.CheckAndFix(false, warnings, &count, nullptr, nullptr));
    EXPECT_EQ(std::vector<int>(warnings, warnings + count), std::vector<int>{268});
    EXPECT_EQ(q.lfp, nullptr);

    // Legal numbers whose samples no build can surface: the check refuses
    // them before the build makes any.
    KSVPolygonizer r;
    d.Attach(r);
    r.lfDefault.enabled = 1;
    // A thickness of 1e30 is a finite number, but it is refused as error 290, so the check fails.
    r.lfDefault.thickness = 1e30f;
    Lines log, errors;
    polytest::Listen(r, log, errors);
    int codes[8];
    count = 8;
    ASSERT_FALSE(r.CheckAndFix(true, nullptr, nullptr, codes, &count));
    EXPECT_EQ(std::vector<int>(codes, codes + count), std::vector<int>{290});
    // Only the start of the text is matched, since the message goes on after it.
    EXPECT_TRUE(errors.HasStart("error 290: KSVPolygonizer: the liquid filament thickness or opacity is too large"));
    // The refused check leaves the particle arrays attached as they were.
    EXPECT_EQ(r.pos, d.pos.data());
}

}  // namespace
