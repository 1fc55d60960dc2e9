// The polygonizer's settings at hostile values, on a cloud of 800 particles:
// a setting that costs memory or time is cut to its bound with a warning or
// refused with its code before anything is allocated, so that the build
// stays within its memory; a float setting that is not a number is refused
// with the code of its group; and every code reaches the callbacks as its
// line (its sentence, or what is said of the field it names), a failed
// build's as its last error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Fields.h"
#include "particles/polygonizer_util.h"
#include "support/resident.h"
#include "support/sanitizers.h"

namespace {

using polytest::Lines;
using polytest::Named;
using polytest::Sentence;
using MpProperty = KSVPolygonizer::m_struct_mpProperty;

const float kNaN = std::nanf("");
const float kInf = INFINITY;

using ksvtest::kSanitized;

// What no hostile setting may make a build of the cloud hold at once.
constexpr int64_t kMemoryBound = int64_t(1) << 30;

// The particles of the cloud, and what a row may change of them.
struct Scene
{
    int n;
    std::vector<KSVVector3f> pos, vel;
    std::vector<KSVColor4f> col;
    std::vector<float> weight;
    polytest::OneValue one;
    MpProperty own{1, 2.0f, 2.0f, 0.0f, 0.3f};
    std::vector<const MpProperty*> mpp;

    explicit Scene(int count) : n(count), mpp(size_t(count), nullptr)
    {
        std::mt19937 rng(69);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f), w(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            pos.push_back({u(rng), u(rng), u(rng)});
            vel.push_back({w(rng), w(rng), w(rng)});
            col.push_back({0.5f, 0.25f, 1.0f, 1.0f});
            weight.push_back(1.0f);
        }
        one.rad = 0.3f;
        one.fof = 0.3f;
    }

    void Attach(KSVPolygonizer& p) const
    {
        one.Attach(p, pos.data(), n);
        p.pzResolution = 3.0f;
        p.pzIsoValue = 0.6f;
        p.threading = 1;
    }

    // Streaks on for every particle by default.
    void Streaks(KSVPolygonizer& p, float samplesPerCell = 2.0f, float velocityScale = 2.0f) const
    {
        p.vel = vel.data();
        p.velCount = n;
        p.mppDefault.flags = 1;
        p.mppDefault.samplesPerCell = samplesPerCell;
        p.mppDefault.velocityScale = velocityScale;
    }

    // Particle 5 streaks by its own entry.
    void OwnStreak(KSVPolygonizer& p, float samplesPerCell, float velocityScale)
    {
        p.vel = vel.data();
        p.velCount = n;
        own.samplesPerCell = samplesPerCell;
        own.velocityScale = velocityScale;
        mpp[5] = &own;
        p.mpp = mpp.data();
        p.mppCount = n;
    }

    // The same cloud `factor` times larger (the cells with it).
    void Grow(KSVPolygonizer& p, float factor)
    {
        for (KSVVector3f& v : pos) v = v * factor;
        one.rad *= factor;
        one.fof *= factor;
        p.pzResolution /= factor;
    }

    // Every attribute the build samples onto the mesh, each a grid of its own.
    void EveryAttribute(KSVPolygonizer& p) const
    {
        p.pzMotions = 1;
        p.pzColors = 1;
        p.vel = vel.data();
        p.velCount = n;
        p.col = p.usrCol = col.data();
        p.colCount = p.usrColCount = n;
        for (int a = 0; a < 2; ++a) {
            p.usrVec[a] = vel.data();
            p.usrVecCount[a] = n;
        }
        for (int a = 0; a < 4; ++a) {
            p.usrFlt[a] = weight.data();
            p.usrFltCount[a] = n;
        }
    }

    // Filaments on by default, of that thickness and opacity.
    static void Thick(KSVPolygonizer& p, float thickness, float opacity)
    {
        p.lfDefault.enabled = 1;
        p.lfDefault.thickness = thickness;
        p.lfDefault.opacity = opacity;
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

// What one row does to the settings and what the check and build answer.
struct Row
{
    const char* name;
    int particles;
    void (*set)(KSVPolygonizer& p, Scene& s);
    std::vector<int> errors, warnings;
    int build;   // the build's result when the check passes
    bool heavy;  // a build of seconds on the team: run in Release, skipped under the sanitizers
    std::vector<const char*> named = {};  // the fields the lines of 278 to 283 and 295 name, in order
    const char* numbers = nullptr;  // the start of the line of numbers after a refusal's sentence
};

// The check's lines for `codes`, in order: each code's sentence, or where
// the code names a field, the next of `named`.
std::vector<std::string> CheckLines(const std::vector<int>& codes, const std::vector<const char*>& named, size_t& next)
{
    std::vector<std::string> lines;
    for (int code : codes) {
        const bool names = polytest::NamesField(code) && next < named.size();
        lines.push_back(names ? Named(code, named[next++]) : Sentence(code));
    }
    return lines;
}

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
    // A refusal of 299 or 300 is followed by a line of its numbers.
    std::vector<std::string> said = errorLines.lines;
    if (r.numbers) {
        const int at = errorLines.Index(r.numbers);
        EXPECT_GT(at, 0) << r.name;  // after the sentence
        if (at > 0) said.erase(said.begin() + at);
    }
    size_t named = 0;
    EXPECT_EQ(said, CheckLines(r.errors, r.named, named)) << r.name;
    EXPECT_EQ(warningLines.lines, CheckLines(r.warnings, r.named, named)) << r.name;

    KSVGeometry out;
    if (!ok) {
        // An unchecked object is refused by the build in words too.
        errorLines.lines.clear();
        EXPECT_EQ(p.BuildGeometry(out), 234) << r.name;
        EXPECT_EQ(errorLines.lines, std::vector<std::string>{Sentence(234)}) << r.name;
        return;
    }
    if (r.heavy && kSanitized) return;
    const bool measured = ksvtest::ResetResidentPeak();
    const int64_t before = ksvtest::StatusKiB("VmRSS:");
    errorLines.lines.clear();
    EXPECT_EQ(p.BuildGeometry(out), r.build) << r.name;
    const int64_t peak = ksvtest::StatusKiB("VmHWM:");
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
        // Tiles of 22 grids a thread (a field and every attribute) on 60 small
        // particles 180 cells apart: 128 cells and their borders would pass
        // 512 MiB on each thread.
        {"every attribute grid in tiles of INT_MAX cells", 60,
         [](KSVPolygonizer& p, Scene& s) {
             s.EveryAttribute(p);
             s.one.rad = s.one.fof = 0.1f;
             p.pzResolution = 30.0f;
             p.pzTileSize = INT_MAX;
             p.pzTileBorder = 31;
         },
         {}, {297}, 0, true},
        {"negative seam merge", 800, [](KSVPolygonizer& p, Scene&) { p.pzBorderMerge = -5; }, {}, {}, 0, false},
        {"streaks of 1e6 samples a cell", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 1e6f, 2.0f); },
         {285}, {}, 0, false},
        {"streaks of 1e30 samples a cell", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 1e30f, 2.0f); },
         {285}, {}, 0, false},
        {"one particle's own streak of 1e7 samples a cell", 800,
         [](KSVPolygonizer& p, Scene& s) { s.OwnStreak(p, 1e7f, 2.0f); },
         {285}, {}, 0, false},
        // Near the cap: about 2,400 samples along each of the 800 streaks.
        {"streaks near their cap", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 400.0f, 2.0f); },
         {}, {}, 0, true},
        {"streaks of 1e-30 samples a cell", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 1e-30f, 2.0f); },
         {291}, {}, 0, false},
        {"streaks scaled by 1e4", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 2.0f, 1e4f); },
         {284}, {}, 0, false},
        {"one particle's streak scaled by 1e4", 800, [](KSVPolygonizer& p, Scene& s) { s.OwnStreak(p, 2.0f, 1e4f); },
         {284}, {}, 0, false},
        {"a velocity of 1e9", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 2.0f, 1.0f); s.vel[9].y = 1e9f; },
         {243}, {}, 0, false},
        // A velocity too short to stretch a streak by itself, scaled into one
        // of 3e29 samples.
        {"a velocity of 1e-7 scaled by 1e6", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.OwnStreak(p, 1e30f, 1e6f);
             s.vel[5] = {1e-7f, 0.0f, 0.0f};
         },
         {285}, {}, 0, false},
        // A streak 1800 long (56 tiles each way) whose last step is 900 more:
        // the octree would lay 228^3 leaves around the particle, which the
        // check's count of the tiles refuses before the build (whose own
        // guard is 303).
        {"a streak of 56 tiles with a step of 56 more", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.OwnStreak(p, 1.0f / 2700.0f, 1800.0f);
             s.vel[5] = {1.0f, 0.0f, 0.0f};
         },
         {299}, {}, 0, false, {}, "KSVPolygonizer: the build would take about "},
        {"streaks scaled by -inf", 800, [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 2.0f, -kInf); },
         {283}, {}, 0, false, {"mppDefault.velocityScale"}},
        {"resolution NaN", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = kNaN; }, {277}, {}, 0, false},
        {"resolution inf", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = kInf; }, {277}, {}, 0, false},
        {"resolution 1e-40", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 1e-40f; }, {277}, {}, 0, false},
        // Finite resolutions whose cells are too fine for radius 0.3 (more
        // than 64 tiles): the resolution is refused, not the radii.
        {"resolution 1e4", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 1e4f; }, {301}, {}, 0, false},
        {"resolution 1e30", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 1e30f; }, {301}, {}, 0, false},
        {"a radius of 2e10", 800, [](KSVPolygonizer&, Scene& s) { s.one.rad = 2e10f; }, {237}, {}, 0, false},
        {"a position at 3e38", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].x = 3e38f; }, {275}, {}, 0, false},
        {"a position at -1e30", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].z = -1e30f; }, {275}, {}, 0, false},
        {"a position of NaN", 800, [](KSVPolygonizer&, Scene& s) { s.pos[3].y = kNaN; }, {236}, {}, 0, false},
        // Filaments whose samples no build can surface are refused by the check.
        {"filaments 1e30 thick", 800, [](KSVPolygonizer& p, Scene&) { Scene::Thick(p, 1e30f, 1.0f); }, {290}, {}, 0,
         false},
        {"filaments 1e9 thick", 800, [](KSVPolygonizer& p, Scene&) { Scene::Thick(p, 1e9f, 1.0f); }, {290}, {}, 0,
         false},
        {"filaments of opacity 1e30", 800, [](KSVPolygonizer& p, Scene&) { Scene::Thick(p, 1.0f, 1e30f); }, {290},
         {}, 0, false},
        {"filaments joining every pair", 800,
         [](KSVPolygonizer& p, Scene&) { Scene::Filaments(p, 1e30f, 1e30f, 1e30f, INT_MAX); }, {}, {}, 276, false},
        // Anisotropy: a ray axis the box drawing does not know; scaling asked
        // for but off, so that the covariance is the scale (on a cloud 1000
        // times larger, particles stretched past what can be tiled);
        // neighbour counts and PCA normal passes past their bounds.
        {"box ray axis 7", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.pcaPower = 1.0;
             p.pzBoxShape[0] = 7;
         },
         {292}, {}, 0, false},
        {"anisotropy unscaled on a cloud 1000 times larger", 800,
         [](KSVPolygonizer& p, Scene& s) {
             p.pcaPower = 1.0;
             p.pcaMinRatio = 0.0;
             s.Grow(p, 1000.0f);
         },
         {}, {294}, 293, false},
        {"anisotropy over INT_MAX neighbours", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.pcaPower = 1.0;
             p.pcaMaxNeighbors = INT_MAX;
         },
         {}, {295}, 0, true, {"pcaMaxNeighbors"}},
        {"PCA normals over INT_MAX neighbours", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.pzNormals = 1;
             p.pcaNormalsMinNeighbors = p.pcaNormalsMaxNeighbors = INT_MAX;
         },
         {}, {295, 295}, 0, true, {"pcaNormalsMinNeighbors", "pcaNormalsMaxNeighbors"}},
        {"denoise over INT_MAX neighbours", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.dnStrength = 0.5f;
             p.dnMaxNeighbors = INT_MAX;
         },
         {}, {295}, 0, true, {"dnMaxNeighbors"}},
        {"PCA normals of INT_MAX passes", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.pzNormals = 1;
             p.pcaNormals = INT_MAX;
             p.pcaNormalsParamC = INT16_MAX;
         },
         {}, {296, 302}, 0, true},
        // Settings taken together: the build's time and memory are estimated
        // by the check, which refuses filament samples too thick to draw in
        // time by a sample of them (the build counts them all before it makes
        // any, 298) and a build past its ceiling of processor time, naming
        // the stage that takes the longest.
        {"filaments 300 thick", 800, [](KSVPolygonizer& p, Scene&) { Scene::Thick(p, 300.0f, 1.0f); }, {299}, {}, 0,
         false, {"the filament samples' drawing (lfDefault.thickness, reach and budget)"},
         "KSVPolygonizer: the build would take about "},
        {"streaks scaled by 300, blurred 32 times, within 60 core-seconds", 800,
         [](KSVPolygonizer& p, Scene& s) {
             s.Streaks(p, 2.0f, 300.0f);
             p.pzBlurIterations = 32;
             p.pzMaxCoreSeconds = 60.0f;
         },
         {299}, {273}, 0, false, {"the tiles' drawing, blurs and surfacing (pzResolution, pzBlurIterations, the streaks)"},
         "KSVPolygonizer: the build would take about "},
        // Each streak's reach makes tiles over the cube around it.
        {"streaks scaled by 1000 at a sample a cell", 800,
         [](KSVPolygonizer& p, Scene& s) { s.Streaks(p, 1.0f, 1000.0f); }, {299}, {}, 0, false, {},
         "KSVPolygonizer: the build would take about "},
        {"resolution 1000 under a limit of 1 GiB", 800,
         [](KSVPolygonizer& p, Scene&) {
             p.pzResolution = 1000.0f;
             p.memory.limitOn = 1;
             p.memory.limitBytes = int64_t(1) << 30;
         },
         {300}, {}, 0, false, {}, "KSVPolygonizer: at pzResolution 1000 the build would hold about "},
        // No machine has the memory.
        {"resolution 3000", 800, [](KSVPolygonizer& p, Scene&) { p.pzResolution = 3000.0f; }, {300}, {}, 0, false, {},
         "KSVPolygonizer: at pzResolution 3000 the build would hold about "},
        // Past the memory their samples may take on 20,000 particles.
        {"filaments of 20,000 particles with 277 partners", 20000,
         [](KSVPolygonizer& p, Scene&) { Scene::Filaments(p, 1e6f, 1e6f, 270.0f, 1000); }, {}, {}, 276, true},
    };
    for (const Row& r : rows) RunRow(r);
}

// Each cut names what it cut: a neighbour count by its field, the PCA
// normals' passes and their smoothing by their own codes; the denoise count
// is held to its bound but told only where the denoise runs.
TEST(PolygonizerSettings, CutsNameWhatTheyCut)
{
    const struct
    {
        const char* name;
        void (*set)(KSVPolygonizer& p);
        std::vector<int> warnings;
        std::vector<const char*> named;
    } cases[] = {
        {"most PCA normal neighbours past the bound", [](KSVPolygonizer& p) { p.pcaNormalsMaxNeighbors = 20000; },
         {295}, {"pcaNormalsMaxNeighbors"}},
        {"PCA normals of 17 passes", [](KSVPolygonizer& p) { p.pcaNormals = 17; }, {296}, {}},
        {"PCA normal smoothing of 300 iterations", [](KSVPolygonizer& p) { p.pcaNormalsParamC = 300; }, {302}, {}},
        {"every neighbour count past the bound",
         [](KSVPolygonizer& p) {
             p.dnStrength = 0.5f;
             p.pcaPower = 1.0;
             p.dnMaxNeighbors = p.pcaMaxNeighbors = p.pcaNormalsMinNeighbors = p.pcaNormalsMaxNeighbors = INT_MAX;
         },
         {295, 295, 295, 295},
         {"dnMaxNeighbors", "pcaMaxNeighbors", "pcaNormalsMinNeighbors", "pcaNormalsMaxNeighbors"}},
        {"denoise neighbours past the bound without the denoise", [](KSVPolygonizer& p) { p.dnMaxNeighbors = INT_MAX; },
         {}, {}},
    };
    const Scene s(800);
    for (const auto& c : cases) {
        KSVPolygonizer p;
        s.Attach(p);
        p.pzNormals = 1;
        c.set(p);
        Lines warningLines;
        p.warningFn = p.errorFn = Lines::Fn;
        p.warningUser = p.errorUser = &warningLines;
        int warnings[16], numWarnings = 16;
        EXPECT_TRUE(p.CheckAndFix(true, warnings, &numWarnings, nullptr, nullptr)) << c.name;
        EXPECT_EQ(std::vector<int>(warnings, warnings + numWarnings), c.warnings) << c.name;
        size_t named = 0;
        EXPECT_EQ(warningLines.lines, CheckLines(c.warnings, c.named, named)) << c.name;
        EXPECT_LE(p.dnMaxNeighbors, 16384) << c.name;
    }
}

// The float settings of the list, each with the code the check answers a
// value that is not a number with: its group's (278 to 283), the
// resolution's own 277, or the filament default's warning 269 (reset).
struct FloatSetting
{
    const char* name;
    void (*set)(KSVPolygonizer& p, float v);
    int code;
};

template <typename T>
void AddFloat(std::vector<FloatSetting>& out, const char* name, void (*set)(KSVPolygonizer& p, float v), int finite)
{
    if (!std::is_floating_point<T>::value) return;
    const std::string field = name;
    const int code = finite                                    ? finite
                     : field == "pzResolution"                 ? 277
                     : field.compare(0, 10, "lfDefault.") == 0 ? 269
                                                               : 0;
    out.push_back({name, set, code});
}

std::vector<FloatSetting> FloatSettings()
{
    std::vector<FloatSetting> out;
#define KSV_FLOAT(field, stage, finite)                                                                          \
    AddFloat<std::remove_reference_t<decltype(std::declval<KSVPolygonizer&>().field)>>(                          \
        out, #field, [](KSVPolygonizer& p, float v) { p.field = static_cast<std::remove_reference_t<decltype(p.field)>>(v); }, \
        finite);
    KSV_POLYGONIZER_FIELDS(KSV_FLOAT)
#undef KSV_FLOAT
    return out;
}

TEST(PolygonizerSettings, EveryFloatSettingThatIsNotANumberIsRefusedByItsGroupAndNamed)
{
    const std::vector<FloatSetting> settings = FloatSettings();
    const Scene s(800);
    for (const FloatSetting& f : settings) {
        // A float setting the check takes as it is, whatever its value.
        EXPECT_NE(f.code, 0) << f.name << " has no code for a value that is not a number";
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
            const std::string line = f.code == 277 ? Sentence(277) : Named(f.code, f.name);
            EXPECT_EQ(errorLines.lines, std::vector<std::string>{line}) << at;
            KSVGeometry out;
            EXPECT_EQ(p.BuildGeometry(out), 234) << at;
        }
    }

    // Two of a group: one refusal, naming the first; each group its own.
    {
        KSVPolygonizer p;
        s.Attach(p);
        p.pzBlur = kNaN;
        p.pzIsoValue = kInf;
        p.smoothAngles[2] = kNaN;
        p.logPrefix = "[pz] ";
        Lines errorLines;
        p.errorFn = Lines::Fn;
        p.errorUser = &errorLines;
        int errors[16], numErrors = 16;
        EXPECT_FALSE(p.CheckAndFix(true, nullptr, nullptr, errors, &numErrors));
        EXPECT_EQ(std::vector<int>(errors, errors + numErrors), (std::vector<int>{278, 282}));
        EXPECT_EQ(errorLines.lines, (std::vector<std::string>{"[pz] " + Named(278, "pzIsoValue"),
                                                               "[pz] " + Named(282, "smoothAngles[2]")}));
    }

    // The streak default is not read while its bit is off.
    KSVPolygonizer p;
    s.Attach(p);
    p.mppDefault.samplesPerCell = kNaN;
    EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
}

// A build's own refusals name the field as the check does: a setting made
// not finite after the check meets the check of the region's nested build.
TEST(PolygonizerSettings, ANestedBuildsRefusalNamesTheField)
{
    const Scene s(800);
    KSVPolygonizer p;
    s.Attach(p);
    p.roMin = {-3.0f, -3.0f, -3.0f};
    p.roMax = {0.0f, 3.0f, 3.0f};
    ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    p.pzGradientStep = kNaN;
    Lines errorLines;
    p.errorFn = Lines::Fn;
    p.errorUser = &errorLines;
    KSVGeometry out;
    EXPECT_EQ(p.BuildGeometry(out), 278);
    EXPECT_EQ(errorLines.lines, std::vector<std::string>{Named(278, "pzGradientStep")});
}

// Sizes the check bounds, edited past their bounds after it: the build
// refuses the record as unchecked, before it lays out a tile.
TEST(PolygonizerSettings, SizesEditedPastTheCheckAreRefusedAsUnchecked)
{
    const struct
    {
        const char* name;
        void (*edit)(KSVPolygonizer& p);
    } edits[] = {
        {"border INT_MAX", [](KSVPolygonizer& p) { p.pzTileBorder = INT_MAX; }},
        {"border 0", [](KSVPolygonizer& p) { p.pzTileBorder = 0; }},
        {"tile INT_MAX", [](KSVPolygonizer& p) { p.pzTileSize = INT_MAX; }},
        {"tile 4", [](KSVPolygonizer& p) { p.pzTileSize = 4; }},
        {"blur INT_MAX iterations", [](KSVPolygonizer& p) { p.pzBlurIterations = INT_MAX; }},
    };
    const Scene s(800);
    for (const auto& e : edits) {
        KSVPolygonizer p;
        s.Attach(p);
        ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) << e.name;
        e.edit(p);
        Lines errorLines;
        p.errorFn = Lines::Fn;
        p.errorUser = &errorLines;
        KSVGeometry out;
        EXPECT_EQ(p.BuildGeometry(out), 234) << e.name;
        EXPECT_EQ(errorLines.lines, std::vector<std::string>{Sentence(234)}) << e.name;
        EXPECT_EQ(out.numVert, 0) << e.name;
    }
}

// Every data member of KSVPolygonizer after the first (memory), in order:
// the structured binding below takes exactly as many names as the record
// has members, so a member added to the record stops the test compiling
// until it is named here.
#define KSV_MEMBERS_AFTER_MEMORY(M) \
    M(threading) M(allowAbort) M(logFn) M(warningFn) M(errorFn) M(logPrefix) M(logUser) M(warningUser) \
    M(errorUser) M(octreeProgressFn) M(polygonizeProgressFn) M(denoiseProgressFn) M(pcaProgressFn) \
    M(progressUser) M(validated) M(pzMethod) M(pzOctreeRadii) M(pzIsoValue) M(pzResolution) \
    M(pzMaxCoreSeconds) M(pzTileSize) M(pzTileBorder) M(pzBoxShape) M(pzMotions) M(pzColors) M(pzNormals) M(mppActive) M(pzGradientStep) \
    M(pzNormalBlur) M(pzNormalBlurIterations) M(dnStrength) M(dnPower) M(dnMaxNeighbors) M(dnRadiusFactor) \
    M(pcaPower) M(pcaMaxNeighbors) M(pcaRadiusFactor) M(pcaWeightThreshold) M(pcaCenterMode) M(pcaOrient) \
    M(pcaAxisA) M(pcaAxisB) M(pcaScaling) M(pcaMinRatio) M(pcaMaxStretch) M(roMin) M(roMax) M(lfMaxNeighbors) \
    M(lfDefault) M(mppDefault) M(pzBlur) M(pzBlurIterations) M(pzWeldFactor) M(pzBorderMerge) \
    M(allowSingleParticle) M(debugMode) M(doneBellFlag) M(doneBellLevel) M(transferMode) M(fixEdges) \
    M(fixNonManifold) M(fixDoubleEdges) M(closeHoles) M(closeHolesValue) M(closeHolesCount) M(smooth) \
    M(smoothAmount) M(smoothWeights) M(smoothAngles) M(smoothIterations) M(quadrangulate) M(quadAngles) \
    M(removeInteriors) M(removeInteriorsFlag) M(pcaNormals) M(pcaNormalsAmount) M(pcaNormalsDistance) \
    M(pcaNormalsFactor) M(pcaNormalsMinNeighbors) M(pcaNormalsMaxNeighbors) M(pcaNormalsParamA) \
    M(pcaNormalsParamB) M(pcaNormalsParamC) M(pcaNormalsFlag) M(pos) M(posCount) M(rad) M(radCount) M(fof) \
    M(fofCount) M(typ) M(typCount) M(mod) M(modCount) M(iso) M(isoCount) M(opa) M(opaCount) M(vel) M(velCount) \
    M(col) M(colCount) M(scl) M(sclCount) M(rot) M(rotCount) M(lfp) M(lfpCount) M(mpp) M(mppCount) M(gid) \
    M(gidCount) M(usrCol) M(usrColCount) M(usrVec) M(usrVecCount) M(usrFlt) M(usrFltCount) M(hline) \
    M(hlineCount)

// Every numeric member of the record is held by fields of the list, byte
// for byte, unless it is not a setting (the memory record, the callbacks,
// the input arrays and their counts); and no field is listed twice.
TEST(PolygonizerSettings, TheFieldListHoldsEveryNumericSetting)
{
    KSVPolygonizer p;
    const char* base = reinterpret_cast<const char*>(&p);
    auto offset = [base](const void* at) { return size_t(static_cast<const char*>(at) - base); };
    // The bytes of the listed fields, each once.
    std::vector<int> listed(sizeof(KSVPolygonizer), 0);
#define KSV_LISTED(field, stage, finite)                                                      \
    for (size_t b = 0; b < sizeof(p.field); ++b) {                                            \
        EXPECT_EQ(listed[offset(&p.field) + b]++, 0) << #field " is listed twice, or overlaps"; \
    }
    KSV_POLYGONIZER_FIELDS(KSV_LISTED)
#undef KSV_LISTED

#define KSV_COMMA_NAME(member) , member
    auto& [memory KSV_MEMBERS_AFTER_MEMORY(KSV_COMMA_NAME)] = p;
#undef KSV_COMMA_NAME
    const struct
    {
        const char* name;
        const void* at;
        size_t size;
    } members[] = {
#define KSV_ROW(member) {#member, &member, sizeof(member)},
        KSV_ROW(memory) KSV_MEMBERS_AFTER_MEMORY(KSV_ROW)
#undef KSV_ROW
    };
    const std::vector<std::string> others = {
        "memory", "logFn", "warningFn", "errorFn", "logPrefix", "logUser", "warningUser", "errorUser",
        "octreeProgressFn", "polygonizeProgressFn", "denoiseProgressFn", "pcaProgressFn", "progressUser",
        "pos", "posCount", "rad", "radCount", "fof", "fofCount", "typ", "typCount", "mod", "modCount", "iso",
        "isoCount", "opa", "opaCount", "vel", "velCount", "col", "colCount", "scl", "sclCount", "rot", "rotCount",
        "lfp", "lfpCount", "mpp", "mppCount", "gid", "gidCount", "usrCol", "usrColCount", "usrVec", "usrVecCount",
        "usrFlt", "usrFltCount", "hline", "hlineCount"};
    for (const auto& m : members) {
        const bool other = std::find(others.begin(), others.end(), m.name) != others.end();
        int held = 0;
        for (size_t b = 0; b < m.size; ++b) held += listed[offset(m.at) + b] ? 1 : 0;
        if (other)
            EXPECT_EQ(held, 0) << m.name << " is not a setting, but listed";
        else
            EXPECT_EQ(size_t(held), m.size) << m.name << ": " << (m.size - size_t(held))
                                            << " of its bytes are missing from KSVPolygonizer_Fields.h";
    }
}
#undef KSV_MEMBERS_AFTER_MEMORY

}  // namespace
