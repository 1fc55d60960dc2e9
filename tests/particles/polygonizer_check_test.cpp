// The polygonizer's validation pass: error and warning lists, repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Cloud;

// Holds fixed arrays of 64 slots for the warning and error codes. The counts start at 64 because
// CheckAndFix reads them as the capacity and writes back how many codes it stored. W() and E()
// copy only that many entries, so a test compares exactly the codes reported.
struct Codes
{
    int warnings[64], errors[64];
    int numWarnings = 64, numErrors = 64;
    std::vector<int> W() const { return std::vector<int>(warnings, warnings + numWarnings); }
    std::vector<int> E() const { return std::vector<int>(errors, errors + numErrors); }
};

// Passes false as the first argument, so no log callback is called. The result is true only when
// the check finds no error, and c is left holding both code lists.
bool Check(KSVPolygonizer& p, Codes& c)
{
    return p.CheckAndFix(false, c.warnings, &c.numWarnings, c.errors, &c.numErrors);
}

bool Contains(const std::vector<int>& v, int code) { return std::find(v.begin(), v.end(), code) != v.end(); }

// A cloud of 1000 positions; the array lengths of 999, 1000 and 1001 in the tests below are
// measured against this count.
Cloud Thousand()
{
    Cloud c;
    c.pos = polytest::Ball(1000, 1.0f);
    return c;
}

// SetDefaults clears the arrays and the validated flag. A build on an object that was never
// checked is refused with 234, and the output geometry is emptied.
TEST(PolygonizerCheck, TheBuildRefusesAnUncheckedObject)
{
    const KSVVector3f one{1, 2, 3};
    KSVPolygonizer p;
    p.pos = &one;
    p.posCount = 1;
    p.validated = 1;
    p.pzResolution = 9.0f;
    p.SetDefaults();  // everything back: no arrays, not validated, counting off
    EXPECT_EQ(p.pos, nullptr);
    EXPECT_EQ(p.validated, 0);
    EXPECT_EQ(p.pzResolution, 3.0f);
    KSVGeometry out;
    // The box gives out vertices beforehand, so the zero count after the refused build shows the
    // build clears the geometry rather than leaving it as it was.
    ASSERT_EQ(out.CreateBox({0, 0, 0}, {1, 1, 1}), 0);
    EXPECT_EQ(p.BuildGeometry(out), 234);
    EXPECT_EQ(out.numVert, 0);
    EXPECT_EQ(out.vertPos, nullptr);
    EXPECT_EQ(p.memory.track, 0);

    // Checked without particles: nothing to build, and no error either.
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    // Once checked, an object with no positions builds successfully and produces no vertices.
    EXPECT_EQ(p.BuildGeometry(out), 0);
    EXPECT_EQ(out.numVert, 0);
}

// With allowSingleParticle off, one particle passes the check without any radius array and builds
// nothing. With it on, that particle is examined, the missing radius array becomes error 237, and
// the build is refused with 234.
TEST(PolygonizerCheck, ASingleParticleIsNotLookedAtUnlessAllowed)
{
    const KSVVector3f one{1, 2, 3};
    KSVPolygonizer p;
    p.pos = &one;
    p.posCount = 1;  // no radius or any other array
    Codes c;
    EXPECT_TRUE(Check(p, c));
    EXPECT_EQ(c.numErrors, 0);
    EXPECT_EQ(c.numWarnings, 0);
    KSVGeometry out;
    EXPECT_EQ(p.BuildGeometry(out), 0);
    EXPECT_EQ(out.numVert, 0);

    p.allowSingleParticle = 1;
    Codes d;
    EXPECT_FALSE(Check(p, d));
    EXPECT_TRUE(Contains(d.E(), 237));
    EXPECT_EQ(p.BuildGeometry(out), 234);
}

// Either one radius shared by all particles or exactly one per particle is accepted. Too few
// radii, a null array or a zero count is error 237. One more than the particle count is accepted
// with warning 252. validated is set only when the check passes.
TEST(PolygonizerCheck, PerParticleValueCounts)
{
    const Cloud cloud = Thousand();
    std::vector<float> radii(1001, 0.1f);
    const struct
    {
        const float* array;
        int count;
        bool ok;
        int error, warning;  // 0: none expected
    } cases[] = {
        {radii.data(), 1, true, 0, 0},      // one radius for all
        {radii.data(), 1000, true, 0, 0},
        {radii.data(), 999, false, 237, 0},
        {radii.data(), 1001, true, 0, 252},
        {nullptr, 0, false, 237, 0},
        {nullptr, 1000, false, 237, 0},
        {radii.data(), 0, false, 237, 0},
    };
    // Each case gets a new polygonizer, so repairs made in one case cannot carry over into the
    // next.
    for (const auto& k : cases) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.rad = k.array;
        p.radCount = k.count;
        Codes c;
        EXPECT_EQ(Check(p, c), k.ok) << k.count;
        EXPECT_EQ(p.validated, k.ok ? 1 : 0);
        EXPECT_EQ(c.E(), k.error ? std::vector<int>{k.error} : std::vector<int>{}) << k.count;
        EXPECT_EQ(c.W(), k.warning ? std::vector<int>{k.warning} : std::vector<int>{}) << k.count;
    }
}

TEST(PolygonizerCheck, ScaleAndRotationGoTogether)
{
    const Cloud cloud = Thousand();
    std::vector<KSVVector3f> scl(1000, KSVVector3f{1, 1, 1});
    std::vector<KSVMatrix3f> rot(1000, KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1});
    {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.scl = scl.data();
        p.sclCount = 1000;
        p.rot = rot.data();
        // One rotation short of the scales is error 246 with warning 266, and the check drops both
        // arrays and zeroes both counts.
        p.rotCount = 999;
        Codes c;
        EXPECT_FALSE(Check(p, c));
        EXPECT_EQ(c.E(), std::vector<int>{246});
        EXPECT_EQ(c.W(), std::vector<int>{266});
        EXPECT_EQ(p.scl, nullptr);
        EXPECT_EQ(p.rot, nullptr);
        EXPECT_EQ(p.sclCount + p.rotCount, 0);
    }
    {
        // Given scales and rotations switch the anisotropy off.
        KSVPolygonizer p;
        cloud.Attach(p);
        p.scl = scl.data();
        p.sclCount = 1000;
        p.rot = rot.data();
        p.rotCount = 1000;
        // A nonzero pcaPower alongside given scales and rotations passes with warning 267, and
        // pcaPower is set to 0.
        p.pcaPower = 1.0;
        Codes c;
        EXPECT_TRUE(Check(p, c));
        EXPECT_EQ(c.W(), std::vector<int>{267});
        EXPECT_EQ(p.pcaPower, 0.0);
    }
}

TEST(PolygonizerCheck, TileBorderWarnings)
{
    const Cloud cloud = Thousand();
    const struct
    {
        int border, tile;
        float blur;
        int normals;
        std::vector<int> warnings;
    } cases[] = {
        {3, 48, 1.0f, 1, {273}},  // normal blur reach 3 needs a border of 4
        {4, 48, 1.0f, 1, {}},
        {12, 48, 1.0f, 1, {274}},
        {3, 48, 1.0f, 0, {}},     // without normals the field blur (2) decides
        {1, 48, 0.0f, 0, {}},     // no blur at all
        {0, 4, 0.0f, 0, {}},      // raised to 1 and 8 first
    };
    // Border 3 warns 273 only while normals are on, and a border of 12 on tiles of 48 warns 274.
    // Every case passes, and the border and tile size end at least 1 and 8.
    for (const auto& k : cases) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.pzTileBorder = k.border;
        p.pzTileSize = k.tile;
        p.pzBlur = k.blur;
        p.pzNormals = static_cast<uint8_t>(k.normals);
        Codes c;
        EXPECT_TRUE(Check(p, c));
        EXPECT_EQ(c.W(), k.warnings) << k.border << " " << k.tile;
        EXPECT_GE(p.pzTileBorder, 1);
        EXPECT_GE(p.pzTileSize, 8);
    }
}

TEST(PolygonizerCheck, CodeListsKeepWhatFits)
{
    Cloud cloud = Thousand();
    std::vector<float> big(1001, 0.1f);
    std::vector<uint8_t> bytes(1001, 1);
    KSVPolygonizer p;
    cloud.Attach(p);
    p.rad = p.fof = p.iso = big.data();
    p.typ = p.mod = bytes.data();
    // All five arrays are one longer than the 1000 positions, and each array gives its own
    // warning.
    p.radCount = p.fofCount = p.typCount = p.modCount = p.isoCount = 1001;  // five warnings
    // The warning array holds two codes, so only the first two codes, 252 and 253, are kept. A
    // negative error capacity still comes back as 0 because no error occurs.
    int warnings[2] = {0, 0}, numWarnings = 2, errors[1], numErrors = -3;
    EXPECT_TRUE(p.CheckAndFix(false, warnings, &numWarnings, errors, &numErrors));
    EXPECT_EQ(numWarnings, 2);
    EXPECT_EQ(warnings[0], 252);
    EXPECT_EQ(warnings[1], 253);
    EXPECT_EQ(numErrors, 0);

    int count = 5;
    // A null array with a count of 5 is read as capacity 0, and the count is written back as 0.
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, &count, nullptr, nullptr));  // no array: capacity 0
    EXPECT_EQ(count, 0);
}

TEST(PolygonizerCheck, CallbacksReceiveTheCodeSentence)
{
    Cloud cloud = Thousand();
    polytest::Lines warnings, errors;
    KSVPolygonizer p;
    cloud.Attach(p);
    p.radCount = 999;
    p.logPrefix = "[pz] ";
    p.errorFn = polytest::Lines::Fn;
    p.errorUser = &errors;
    // With the switch on, the error callback gets one line: the log prefix, the word error, code
    // 237 and its message.
    EXPECT_FALSE(p.CheckAndFix(true, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(errors.lines,
              std::vector<std::string>{"[pz] error 237: KSVPolygonizer: corrupt, illegal or missing radius array."});

    // A missing warning callback is itself a warning, told to no one; with the
    // switch off nothing is called.
    p.warningFn = polytest::Lines::Fn;
    p.warningUser = &warnings;
    p.errorFn = nullptr;
    p.radCount = 1;
    // With the error callback null and the switch on, code 235 is sent through the warning
    // callback, still worded as an error, and the check passes.
    EXPECT_TRUE(p.CheckAndFix(true, nullptr, nullptr, nullptr, nullptr));
    const std::string missing = "[pz] error 235: KSVPolygonizer: one or more pointers at log functions are NULL.";
    EXPECT_EQ(warnings.lines, std::vector<std::string>{missing});
    p.radCount = 999;
    // With the switch off, neither the new radius error nor the missing error callback reaches the
    // warning callback, which keeps its single line.
    EXPECT_FALSE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(warnings.lines.size(), 1u);
}

TEST(PolygonizerCheck, ZeroResolutionBuildsNothing)
{
    Cloud cloud = Thousand();
    KSVPolygonizer p;
    cloud.Attach(p);
    p.pzResolution = 0.0f;
    // A resolution of 0 passes the check but drops the positions, so the build returns 0 with no
    // vertices.
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(p.pos, nullptr);
    EXPECT_EQ(p.posCount, 0);
    KSVGeometry out;
    EXPECT_EQ(p.BuildGeometry(out), 0);
    EXPECT_EQ(out.numVert, 0);
}

TEST(PolygonizerCheck, FilamentPropertiesAreRepaired)
{
    Cloud cloud = Thousand();
    // Both entries start as copies of the default filament property. Only bad has a negative
    // budget, and it is placed at index 500.
    KSVPolygonizer::m_struct_lfProperty good = KSVPolygonizer().lfDefault, bad = good;
    good.enabled = 1;
    bad.enabled = 1;
    bad.budget = -1.0f;
    std::vector<const KSVPolygonizer::m_struct_lfProperty*> entries(1000, &good);
    entries[500] = &bad;
    {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.lfp = entries.data();
        p.lfpCount = 1000;
        p.lfDefault.enabled = 1;
        p.lfDefault.reach = 7.0f;
        Codes c;
        EXPECT_TRUE(Check(p, c));
        // One bad entry is warning 268. The entries are dropped, the default is disabled, and its
        // reach of 7 is reset to 5.
        EXPECT_EQ(c.W(), std::vector<int>{268});
        EXPECT_EQ(p.lfp, nullptr);
        EXPECT_EQ(p.lfDefault.enabled, 0);
        EXPECT_EQ(p.lfDefault.reach, 5.0f);
    }
    {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.lfDefault.enabled = 1;
        p.lfDefault.fadeDistance = -0.5f;
        Codes c;
        EXPECT_TRUE(Check(p, c));
        // A negative fade distance on the default is warning 269, which disables the default and
        // sets the fade distance to 0.4.
        EXPECT_EQ(c.W(), std::vector<int>{269});
        EXPECT_EQ(p.lfDefault.enabled, 0);
        EXPECT_EQ(p.lfDefault.fadeDistance, 0.4f);
    }
    {
        // No active entry and an inactive default: the entries are dropped, silently.
        entries[500] = &good;
        // Every entry is set to null here, so the assignment on the line above has no effect on
        // this case.
        for (auto& e : entries) e = nullptr;
        KSVPolygonizer p;
        cloud.Attach(p);
        p.lfp = entries.data();
        p.lfpCount = 1000;
        Codes c;
        EXPECT_TRUE(Check(p, c));
        EXPECT_EQ(c.numWarnings, 0);
        EXPECT_EQ(p.lfp, nullptr);
    }
}

TEST(PolygonizerCheck, SettingsAreRepairedInPlace)
{
    Cloud cloud = Thousand();
    std::vector<uint16_t> gid(1000, 3);
    KSVPolygonizer p;
    cloud.Attach(p);
    p.pzMethod = 7;
    p.pzGradientStep = 0.0f;
    p.roMin = {1, -1, 5};
    p.roMax = {-1, 1, 2};
    p.dnStrength = 3.0f;
    p.dnMaxNeighbors = 100000;
    p.pcaPower = 2.0;
    p.pcaMinRatio = 4.0;
    p.pcaMaxStretch = 0.3;
    p.pcaAxisA = {0, 0, 2};
    p.closeHolesCount = 2;
    p.smoothWeights[0] = p.smoothWeights[1] = p.smoothWeights[2] = 0.0f;
    p.quadAngles[0] = -1.0f;
    p.pzBorderMerge = 40;
    p.pcaNormalsMinNeighbors = 40;
    p.pcaNormalsMaxNeighbors = 20;
    p.gid = gid.data();
    p.gidCount = 1000;
    p.mppDefault.flags = 3;
    p.mppDefault.offset = 2.0f;
    p.mppDefault.shrink = -1.0f;
    std::vector<KSVVector3f> vel(1000, KSVVector3f{1, 0, 0});
    p.vel = vel.data();
    p.velCount = 1000;
    Codes c;
    EXPECT_TRUE(Check(p, c));
    // Method 7 becomes 1 and a gradient step of 0 becomes 0.001. Region bounds are swapped per
    // axis where min exceeds max: x from 1 and -1, z from 5 and 2.
    EXPECT_EQ(p.pzMethod, 1);
    EXPECT_FLOAT_EQ(p.pzGradientStep, 0.001f);
    EXPECT_EQ(p.roMin.x, -1.0f);
    EXPECT_EQ(p.roMax.x, 1.0f);
    EXPECT_EQ(p.roMin.z, 2.0f);
    EXPECT_EQ(p.dnStrength, 1.0f);
    // Strength 3 is held to 1, and 100000 neighbours are held to 16384. The axis (0,0,2) comes
    // back as (0,0,1).
    EXPECT_EQ(p.dnMaxNeighbors, 16384);
    EXPECT_EQ(p.pcaMinRatio, 0.3);  // the two swapped
    EXPECT_EQ(p.pcaMaxStretch, 4.0);
    EXPECT_EQ(p.pcaAxisA.z, 1.0f);
    EXPECT_EQ(p.pcaPower, 2.0);
    EXPECT_EQ(p.closeHoles, 0);
    EXPECT_EQ(p.smooth, 0);
    EXPECT_EQ(p.quadrangulate, 0);
    EXPECT_EQ(p.pzBorderMerge, 32);
    EXPECT_EQ(p.transferMode, 2);
    // A minimum of 40 neighbours over a maximum of 20 raises the maximum to 40. The motion
    // defaults clamp flags 3 to 1, offset 2 to 0.5 and shrink -1 to 0.
    EXPECT_EQ(p.pcaNormalsMaxNeighbors, 40);
    EXPECT_EQ(p.mppDefault.flags, 1);
    EXPECT_EQ(p.mppDefault.offset, 0.5f);
    EXPECT_EQ(p.mppDefault.shrink, 0.0f);
    EXPECT_EQ(p.mppActive, 1);

    // Motion plotting and motions both need the velocities.
    p.vel = nullptr;
    p.velCount = 0;
    Codes d;
    EXPECT_FALSE(Check(p, d));
    EXPECT_EQ(d.E(), std::vector<int>{243});
    // Each feature that needs the velocities reports its own 243, so turning motions on as well
    // gives the code twice.
    p.pzMotions = 1;
    Codes e;
    EXPECT_FALSE(Check(p, e));
    EXPECT_EQ(e.E(), (std::vector<int>{243, 243}));

    // Without normals nothing blurs or computes them.
    KSVPolygonizer q;
    cloud.Attach(q);
    q.pzNormals = 0;
    // With pzNormals 0, the check zeroes normal blur, its iterations, PCA normals and their
    // amount, and leaves transferMode at 0.
    EXPECT_TRUE(q.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(q.pzNormalBlur, 0.0f);
    EXPECT_EQ(q.pzNormalBlurIterations, 0);
    EXPECT_EQ(q.pcaNormals, 0);
    EXPECT_EQ(q.pcaNormalsAmount, 0.0f);
    EXPECT_EQ(q.transferMode, 0);
}

}  // namespace
