// The polygonizer's settings at hostile values, on a cloud of 800 particles:
// a setting that costs memory or time is cut to its bound with a warning or
// refused with its code before anything is allocated, so that the build
// stays within its memory; a float setting that is not a number is refused
// with the code of its group; and every code reaches the callbacks with its
// sentence, a failed build's as its last error line.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Lines;
using MpProperty = KSVPolygonizer::m_struct_mpProperty;

const float kNaN = std::nanf("");
const float kInf = INFINITY;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// What no hostile setting may make a build of the cloud hold at once.
constexpr int64_t kMemoryBound = int64_t(1) << 30;

// A field of /proc/self/status in KiB; -1 where the system does not tell.
int64_t StatusKiB(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t kib = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) kib = std::atoll(line + n);
    std::fclose(f);
    return kib;
}

// The resident peak from now on: false where it cannot be reset.
bool ResetResidentPeak()
{
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// The particles of the cloud, and what a row may change of them.
struct Scene
{
    int n;
    std::vector<KSVVector3f> pos, vel;
    float rad = 0.3f, fof = 0.3f, iso = 1.0f, opa = 1.0f;
    uint8_t typ = KSVGrid::falloff_linear, mod = KSVGrid::drawMode_add;
    MpProperty own{1, 2.0f, 2.0f, 0.0f, 0.3f};
    std::vector<const MpProperty*> mpp;

    explicit Scene(int count) : n(count), mpp(size_t(count), nullptr)
    {
        std::mt19937 rng(69);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f), w(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            pos.push_back({u(rng), u(rng), u(rng)});
            vel.push_back({w(rng), w(rng), w(rng)});
        }
    }

    void Attach(KSVPolygonizer& p) const
    {
        p.pos = pos.data();
        p.posCount = n;
        p.rad = &rad;
        p.radCount = 1;
        p.fof = &fof;
        p.fofCount = 1;
        p.iso = &iso;
        p.isoCount = 1;
        p.opa = &opa;
        p.opaCount = 1;
        p.typ = &typ;
        p.typCount = 1;
        p.mod = &mod;
        p.modCount = 1;
        p.pzResolution = 3.0f;
        p.pzIsoValue = 0.6f;
        p.threading = 1;
    }

    // Streaks on for every particle by default.
    void Streaks(KSVPolygonizer& p) const
    {
        p.vel = vel.data();
        p.velCount = n;
        p.mppDefault.flags = 1;
    }

    // Particle 5 streaks by its own entry.
    void OwnStreak(KSVPolygonizer& p)
    {
        p.vel = vel.data();
        p.velCount = n;
        mpp[5] = &own;
        p.mpp = mpp.data();
        p.mppCount = n;
    }

    // Every particle joined to its nearest partners.
    static void Filaments(KSVPolygonizer& p, float reach, float stepDensity, float budget, int neighbours)
    {
        p.lfDefault.enabled = 1;
        p.lfDefault.reach = reach;
        p.lfDefault.stepDensity = stepDensity;
        p.lfDefault.budget = budget;
        p.lfMaxNeighbors = neighbours;
    }
};

std::string Sentence(int code, const char* prefix = nullptr)
{
    char text[512];
    KSVTools::GetErrorDescription(code, text, true, prefix, sizeof(text));
    return text;
}

// What one row does to the settings and what the check and build answer.
struct Row
{
    const char* name;
    int particles;
    void (*set)(KSVPolygonizer& p, Scene& s);
    std::vector<int> errors, warnings;
    int build;   // the build's result when the check passes
    bool heavy;  // a build of seconds on the team: run in Release, skipped under the sanitizers
};

// The codes of the check in order, each with its sentence on its callback;
// a build within the memory bound that ends with its result, and when it
// fails with that code's sentence as its last error line.
void RunRow(const Row& r)
{
    Scene s(r.particles);
    KSVPolygonizer p;
    s.Attach(p);
    r.set(p, s);
    Lines log, warningLines, errorLines;
    p.logFn = Lines::Fn;  // counting on
    p.logUser = &log;
    p.warningFn = Lines::Fn;
    p.warningUser = &warningLines;
    p.errorFn = Lines::Fn;
    p.errorUser = &errorLines;
    int warnings[16], errors[16], numWarnings = 16, numErrors = 16;
    const bool ok = p.CheckAndFix(true, warnings, &numWarnings, errors, &numErrors);
    EXPECT_EQ(ok, r.errors.empty()) << r.name;
    EXPECT_EQ(std::vector<int>(errors, errors + numErrors), r.errors) << r.name;
    EXPECT_EQ(std::vector<int>(warnings, warnings + numWarnings), r.warnings) << r.name;
    for (int code : r.errors) EXPECT_TRUE(errorLines.Has(Sentence(code))) << r.name << ": " << code;
    for (int code : r.warnings) EXPECT_TRUE(warningLines.Has(Sentence(code))) << r.name << ": " << code;

    KSVGeometry out;
    if (!ok) {
        // An unchecked object is refused by the build in words too.
        errorLines.lines.clear();
        EXPECT_EQ(p.BuildGeometry(out), 234) << r.name;
        EXPECT_EQ(errorLines.lines, std::vector<std::string>{Sentence(234)}) << r.name;
        return;
    }
    if (r.heavy && kSanitized) return;
    const bool measured = ResetResidentPeak();
    const int64_t before = StatusKiB("VmRSS:");
    errorLines.lines.clear();
    EXPECT_EQ(p.BuildGeometry(out), r.build) << r.name;
    const int64_t peak = StatusKiB("VmHWM:");
    if (measured && before >= 0 && peak >= 0) {
        EXPECT_LT((peak - before) * 1024, kMemoryBound) << r.name;
    }
    EXPECT_LT(p.memory.peakBytes, kMemoryBound) << r.name;
    if (r.build == 0) {
        EXPECT_TRUE(errorLines.lines.empty()) << r.name << ": " << errorLines.lines[0];
        EXPECT_GT(out.numVert, 100) << r.name;
    } else {
        ASSERT_FALSE(errorLines.lines.empty()) << r.name;
        EXPECT_EQ(errorLines.lines.back(), Sentence(r.build)) << r.name;
        int said = 0;  // once, however many builds it passed through
        for (const std::string& line : errorLines.lines) said += line == Sentence(r.build) ? 1 : 0;
        EXPECT_EQ(said, 1) << r.name;
        EXPECT_EQ(out.numVert, 0) << r.name;
    }
}

TEST(PolygonizerSettings, CostlySettingsAreCutOrRefusedBeforeTheBuild)
{
    const Row rows[] = {
        {"tile 512", 800, [](KSVPolygonizer& p, Scene&) { p.pzTileSize = 512; }, {}, {286}, 0, false},
        {"tile 4096", 800, [](KSVPolygonizer& p, Scene&) { p.pzTileSize = 4096; }, {}, {286}, 0, false},
        {"tile INT_MAX", 800, [](KSVPolygonizer& p, Scene&) { p.pzTileSize = INT_MAX; }, {}, {286}, 0, false},
        {"border 100000", 800, [](KSVPolygonizer& p, Scene&) { p.pzTileBorder = 100000; }, {}, {287, 274}, 0, false},
        {"border INT_MAX", 800, [](KSVPolygonizer& p, Scene&) { p.pzTileBorder = INT_MAX; }, {}, {287, 274}, 0,
         false},
        {"blur 5000 iterations", 800, [](KSVPolygonizer& p, Scene&) { p.pzBlurIterations = 5000; }, {}, {288, 273},
         0, true},
        {"blur INT_MAX iterations", 800, [](KSVPolygonizer& p, Scene&) { p.pzBlurIterations = INT_MAX; }, {},
         {288, 273}, 0, true},
        {"normal blur INT_MAX iterations", 800,
         [](KSVPolygonizer& p, Scene&) { p.pzNormalBlurIterations = INT_MAX; }, {}, {288, 273}, 0, true},
        {"smoothing 1e30 passes", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.smoothAmount = 1e30;
             p.smoothIterations = INT_MAX;
         },
         {}, {289}, 0, true},
        {"negative seam merge", 800, [](KSVPolygonizer& p, Scene&) { p.pzBorderMerge = -5; }, {}, {}, 0, false},
        {"streaks of 1e6 samples a cell", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.samplesPerCell = 1e6f;
         },
         {285}, {}, 0, false},
        {"streaks of 1e30 samples a cell", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.samplesPerCell = 1e30f;
         },
         {285}, {}, 0, false},
        {"one particle's own streak of 1e7 samples a cell", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.OwnStreak(p);
             s.own.samplesPerCell = 1e7f;
         },
         {285}, {}, 0, false},
        // Near the cap: about 2,400 samples along each of the 800 streaks.
        {"streaks near their cap", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.samplesPerCell = 400.0f;
         },
         {}, {}, 0, true},
        {"streaks scaled by 1e4", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.velocityScale = 1e4f;
         },
         {284}, {}, 0, false},
        {"one particle's streak scaled by 1e4", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.OwnStreak(p);
             s.own.velocityScale = 1e4f;
         },
         {284}, {}, 0, false},
        {"a velocity of 1e9", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.velocityScale = 1.0f;
             s.vel[9].y = 1e9f;
         },
         {243}, {}, 0, false},
        {"streaks scaled by -inf", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p);
             p.mppDefault.velocityScale = -kInf;
         },
         {283}, {}, 0, false},
        {"resolution NaN", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = kNaN; }, {277}, {}, 0, false},
        {"resolution inf", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = kInf; }, {277}, {}, 0, false},
        {"resolution 1e-40", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 1e-40f; }, {277}, {}, 0, false},
        // A finite resolution makes every radius and falloff span 3e29 cells: more than 64 tiles.
        {"resolution 1e30", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 1e30f; }, {237, 238}, {}, 0,
         false},
        {"a position at 3e38", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].x = 3e38f; }, {275}, {}, 0, false},
        {"a position at -1e30", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].z = -1e30f; }, {275}, {}, 0, false},
        {"a position of NaN", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].y = kNaN; }, {236}, {}, 0, false},
        // Filaments whose samples no build can surface: the nested check's
        // refusal is the build's, in one line.
        {"filaments 1e30 thick", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.lfDefault.enabled = 1;
             p.lfDefault.thickness = 1e30f;
         },
         {}, {}, 237, false},
        {"filaments joining every pair", 800,
         [](KSVPolygonizer& p, Scene&) { Scene::Filaments(p, 1e30f, 1e30f, 1e30f, INT_MAX); }, {}, {}, 276, false},
        // Past the memory their samples may take on 20,000 particles.
        {"filaments of 20,000 particles with 277 partners", 20000,
         [](KSVPolygonizer& p, Scene&) { Scene::Filaments(p, 1e6f, 1e6f, 270.0f, 1000); }, {}, {}, 276, true},
    };
    for (const Row& r : rows) RunRow(r);
}

// The float settings, each set to a value that is not a number.
struct FloatSetting
{
    const char* name;
    void (*set)(KSVPolygonizer& p, float v);
    int code;  // the error; 269: the filament default is reset with that warning
};

TEST(PolygonizerSettings, EveryFloatSettingThatIsNotANumberIsRefusedByItsGroup)
{
    using P = KSVPolygonizer;
    const FloatSetting settings[] = {
        {"pzResolution", [](P& p, float v) { p.pzResolution = v; }, 277},
        {"pzIsoValue", [](P& p, float v) { p.pzIsoValue = v; }, 278},
        {"pzGradientStep", [](P& p, float v) { p.pzGradientStep = v; }, 278},
        {"pzNormalBlur", [](P& p, float v) { p.pzNormalBlur = v; }, 278},
        {"pzBlur", [](P& p, float v) { p.pzBlur = v; }, 278},
        {"pzWeldFactor", [](P& p, float v) { p.pzWeldFactor = v; }, 278},
        {"roMin.x", [](P& p, float v) { p.roMin.x = v; }, 279},
        {"roMax.z", [](P& p, float v) { p.roMax.z = v; }, 279},
        {"dnStrength", [](P& p, float v) { p.dnStrength = v; }, 280},
        {"dnPower", [](P& p, float v) { p.dnPower = v; }, 280},
        {"dnRadiusFactor", [](P& p, float v) { p.dnRadiusFactor = v; }, 280},
        {"pcaPower", [](P& p, float v) { p.pcaPower = v; }, 281},
        {"pcaRadiusFactor", [](P& p, float v) { p.pcaRadiusFactor = v; }, 281},
        {"pcaWeightThreshold", [](P& p, float v) { p.pcaWeightThreshold = v; }, 281},
        {"pcaAxisA.y", [](P& p, float v) { p.pcaAxisA.y = v; }, 281},
        {"pcaAxisB.z", [](P& p, float v) { p.pcaAxisB.z = v; }, 281},
        {"pcaMinRatio", [](P& p, float v) { p.pcaMinRatio = v; }, 281},
        {"pcaMaxStretch", [](P& p, float v) { p.pcaMaxStretch = v; }, 281},
        {"closeHolesValue", [](P& p, float v) { p.closeHolesValue = v; }, 282},
        {"smoothAmount", [](P& p, float v) { p.smoothAmount = v; }, 282},
        {"smoothWeights[0]", [](P& p, float v) { p.smoothWeights[0] = v; }, 282},
        {"smoothWeights[1]", [](P& p, float v) { p.smoothWeights[1] = v; }, 282},
        {"smoothWeights[2]", [](P& p, float v) { p.smoothWeights[2] = v; }, 282},
        {"smoothAngles[0]", [](P& p, float v) { p.smoothAngles[0] = v; }, 282},
        {"smoothAngles[1]", [](P& p, float v) { p.smoothAngles[1] = v; }, 282},
        {"smoothAngles[2]", [](P& p, float v) { p.smoothAngles[2] = v; }, 282},
        {"quadAngles[0]", [](P& p, float v) { p.quadAngles[0] = v; }, 282},
        {"quadAngles[1]", [](P& p, float v) { p.quadAngles[1] = v; }, 282},
        {"pcaNormalsAmount", [](P& p, float v) { p.pcaNormalsAmount = v; }, 282},
        {"pcaNormalsDistance", [](P& p, float v) { p.pcaNormalsDistance = v; }, 282},
        {"pcaNormalsFactor", [](P& p, float v) { p.pcaNormalsFactor = v; }, 282},
        {"pcaNormalsParamA", [](P& p, float v) { p.pcaNormalsParamA = v; }, 282},
        {"pcaNormalsParamB", [](P& p, float v) { p.pcaNormalsParamB = v; }, 282},
        {"mppDefault.samplesPerCell", [](P& p, float v) { p.mppDefault.samplesPerCell = v; }, 283},
        {"mppDefault.velocityScale", [](P& p, float v) { p.mppDefault.velocityScale = v; }, 283},
        {"mppDefault.offset", [](P& p, float v) { p.mppDefault.offset = v; }, 283},
        {"mppDefault.shrink", [](P& p, float v) { p.mppDefault.shrink = v; }, 283},
        {"lfDefault.reach", [](P& p, float v) { p.lfDefault.reach = v; }, 269},
        {"lfDefault.stepDensity", [](P& p, float v) { p.lfDefault.stepDensity = v; }, 269},
        {"lfDefault.opacity", [](P& p, float v) { p.lfDefault.opacity = v; }, 269},
        {"lfDefault.thickness", [](P& p, float v) { p.lfDefault.thickness = v; }, 269},
        {"lfDefault.fadeDistance", [](P& p, float v) { p.lfDefault.fadeDistance = v; }, 269},
        {"lfDefault.budget", [](P& p, float v) { p.lfDefault.budget = v; }, 269},
        {"lfDefault.budgetFade", [](P& p, float v) { p.lfDefault.budgetFade = v; }, 269},
    };
    const Scene s(800);
    for (const FloatSetting& f : settings)
        for (const float v : {kNaN, kInf, -kInf}) {
            const std::string at = std::string(f.name) + " = " + std::to_string(v);
            KSVPolygonizer p;
            s.Attach(p);
            // The streak and filament defaults are looked at when they are on.
            s.Streaks(p);
            p.lfDefault.enabled = 1;
            f.set(p, v);
            Lines warningLines, errorLines;
            p.warningFn = Lines::Fn;
            p.warningUser = &warningLines;
            p.errorFn = Lines::Fn;
            p.errorUser = &errorLines;
            int warnings[16], errors[16], numWarnings = 16, numErrors = 16;
            const bool ok = p.CheckAndFix(true, warnings, &numWarnings, errors, &numErrors);
            const std::vector<int> E(errors, errors + numErrors), W(warnings, warnings + numWarnings);
            if (f.code == 269) {
                EXPECT_TRUE(ok) << at;
                EXPECT_EQ(W, std::vector<int>{269}) << at;
                EXPECT_EQ(p.lfDefault.enabled, 0) << at;
                EXPECT_TRUE(warningLines.Has(Sentence(269))) << at;
                continue;
            }
            EXPECT_FALSE(ok) << at;
            EXPECT_EQ(E, std::vector<int>{f.code}) << at;
            EXPECT_TRUE(errorLines.Has(Sentence(f.code))) << at;
            KSVGeometry out;
            EXPECT_EQ(p.BuildGeometry(out), 234) << at;
        }

    // The streak default is not read while its bit is off.
    KSVPolygonizer p;
    s.Attach(p);
    p.mppDefault.samplesPerCell = kNaN;
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
