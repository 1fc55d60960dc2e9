// The check's estimate of a build against the build: the memory it says
// the build holds must hold the build's peak (the memory records' peaks,
// and the process's resident growth where the system tells it) and stay
// within twice the growth; ordinary fine builds pass the check, records
// past the memory or the ceiling of processor time are refused with the
// code and the line that name them; the estimate stays defined for any
// settings. (The estimate's time against the build's is measured by
// bench/bench_polygonizer_bounds.cpp, never by a test.)
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "particles/polygonizer_bound_scenes.h"
#include "particles/polygonizer_util.h"
#include "support/sanitizers.h"
#include "support/scoped.h"

namespace {

const float kHuge = FLT_MAX;

using polytest::BoundCloud;
using polytest::BoundScene;
using polytest::BoundSettings;
using polytest::kBoundBlobs;
using polytest::kBoundCube;
using polytest::kBoundLiquid;
using polytest::Lines;

using ksvtest::kSanitized;

BoundSettings With(void (*set)(BoundSettings&))
{
    BoundSettings s;
    set(s);
    return s;
}

// In a process of its own, so that no earlier build's heap or threads lend
// it pages: the check, the build, and the estimate against the build's
// peak. Ends with 0 when the estimate holds the peak within twice it, else
// 1 after a line that says how it failed.
void EstimateAgainstPeak(const BoundScene& scene)
{
    const BoundCloud cloud(scene);
    KSVPolygonizer p;
    cloud.Attach(p, scene);
    polytest::CountOn(p);
    if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "refused by the check\n");
        std::_Exit(1);
    }
    const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
    KSVGeometry out;
    const polytest::BuildMeasure m = polytest::MeasureBuild(p, out);
    const double MiB = 1048576.0;
    if (m.code != 0) {
        std::fprintf(stderr, "the build ended with %d\n", m.code);
        std::_Exit(1);
    }
    // The records count what they were charged: the polygonizer's own
    // arrays, and the work mesh's (now the output's).
    if (e.bytes < double(m.recordPeak) || e.bytes < double(out.memory.peakBytes)) {
        std::fprintf(stderr, "estimate %.1f MiB below the records' peaks %.1f and %.1f MiB\n", e.bytes / MiB,
                     double(m.recordPeak) / MiB, double(out.memory.peakBytes) / MiB);
        std::_Exit(1);
    }
    // Under the address sanitizer the shadow memory and the quarantine of
    // freed blocks make the resident growth no measure of the build.
    if (!kSanitized && m.growth >= 0 && !(double(m.growth) <= e.bytes && e.bytes <= 2.0 * double(m.growth))) {
        std::fprintf(stderr, "estimate %.1f MiB against a growth of %.1f MiB\n", e.bytes / MiB, double(m.growth) / MiB);
        std::_Exit(1);
    }
    std::_Exit(0);
}

// Small scenes of every kind of build that holds memory of its own: tiles
// of 16 cells, seams open, surfacing only, an island-to-island transfer
// with colours, groups, streaks, filaments, denoise and anisotropy, PCA
// normals of many neighbours, a block of liquid; each built in a process of
// its own.
TEST(PolygonizerEstimateDeathTest, HoldsTheBuildsPeakWithinTwice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BoundScene scenes[] = {
        {"cube", kBoundCube, 6000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 5.0f; })},
        {"cube in tiles of 16", kBoundCube, 12000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.tile = 16;
         })},
        {"cube, seams open", kBoundCube, 6000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.borderMerge = 5;
         })},
        {"cube, surfacing only", kBoundCube, 12000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.surfacingOnly = true;
         })},
        {"cube, colours carried island to island", kBoundCube, 6000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.colours = true;
             s.transferMode = 1;
         })},
        {"blobs of two groups", kBoundBlobs, 3000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 6.0f; })},
        {"cube with streaks blurred 3 times", kBoundCube, 6000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.streaks = true;
             s.blurIterations = 3;
         })},
        {"cube with filaments", kBoundCube, 3000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.filamentThickness = 1.0f;
         })},
        {"cube with denoise and anisotropy", kBoundCube, 12000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 5.0f;
             s.denoise = s.anisotropy = true;
         })},
        {"cube with PCA normals of 4096 neighbours", kBoundCube, 1500, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 4.0f;
             s.pcaNormalsMinNeighbors = 4096;
             s.pcaNormalsDistance = 1e30f;
         })},
        {"block of liquid", kBoundLiquid, 4000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 12.0f; })},
    };
    for (const BoundScene& scene : scenes) {
        // Under the sanitizers only the records' peaks are compared: the
        // small clouds tell them.
        if (kSanitized && scene.n > 3000) continue;
        SCOPED_TRACE(scene.name);
        EXPECT_EXIT(EstimateAgainstPeak(scene), testing::ExitedWithCode(0), "");
    }
}

// What users mesh every day passes: a block of liquid particles (a lattice
// 0.5 apart, radius and falloff 0.3) of 100,000 at resolutions 24 and 32
// and of 25,000 at 40.
TEST(PolygonizerEstimate, OrdinaryFineBuildsPassTheCheck)
{
    if (kSanitized) GTEST_SKIP() << "clouds of 100,000 particles (the check alone takes most of a minute there)";
    const BoundScene scenes[] = {
        {"100,000 at 24", kBoundLiquid, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 24.0f; })},
        {"100,000 at 32", kBoundLiquid, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 32.0f; })},
        {"25,000 at 40", kBoundLiquid, 25000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 40.0f; })},
    };
    for (const BoundScene& scene : scenes) {
        const BoundCloud cloud(scene);
        KSVPolygonizer p;
        cloud.Attach(p, scene);
        int errors[8], count = 8;
        EXPECT_TRUE(p.CheckAndFix(false, nullptr, nullptr, errors, &count)) << scene.name;
        EXPECT_EQ(count, 0) << scene.name;
        const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
        // Well within the ceiling, a few million triangles.
        EXPECT_LT(e.Seconds(), 0.25 * p.pzMaxCoreSeconds) << scene.name;
        EXPECT_GT(e.triangles, 3e6) << scene.name;
    }
}

// A record refused by the check: its code, and the start of its line (the
// code's sentence, or for 299 the stage it names).
struct Refusal
{
    const char* name;
    BoundScene scene;
    void (*set)(KSVPolygonizer& p);
    int code;
    const char* line;
    bool heavy;  // a cloud of hundreds of thousands: not under the sanitizers
};

// The records that made the bounds, and clouds past the memory there is.
TEST(PolygonizerEstimate, RecordsPastTheBoundsAreRefused)
{
    const BoundScene cube800{"800", kBoundCube, 800, 0.3f, 0.3f, BoundSettings{}};
    const Refusal refusals[] = {
        {"filaments 300 thick", cube800, [](KSVPolygonizer& p) {
             p.lfDefault.enabled = 1;
             p.lfDefault.thickness = 300.0f;
         },
         299, "error 299: KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, most of it in the "
              "filament samples' drawing",
         false},
        {"resolution 1000", cube800, [](KSVPolygonizer& p) { p.pzResolution = 1000.0f; }, 300,
         "error 300: KSVPolygonizer: at this resolution", false},
        {"400,000 particles under a limit of 100 MiB",
         BoundScene{"400k", kBoundCube, 400000, 0.3f, 0.3f, BoundSettings{}},
         [](KSVPolygonizer& p) {
             p.memory.limitOn = 1;
             p.memory.limitBytes = int64_t(100) << 20;
         },
         300, "error 300: KSVPolygonizer: at this resolution", true},
        // About three times the memory of a machine of 24 GiB.
        {"a million particles at resolution 18",
         BoundScene{"1m", kBoundCube, 1000000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 18.0f; })},
         [](KSVPolygonizer& p) {
             p.memory.limitOn = 1;
             p.memory.limitBytes = int64_t(24) << 30;
         },
         300, "error 300: KSVPolygonizer: at this resolution", true},
        // A ceiling the caller lowers refuses what it would let through.
        {"the defaults within a core-second", cube800, [](KSVPolygonizer& p) { p.pzMaxCoreSeconds = 0.001f; }, 299,
         "error 299: KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, most of it in ", false},
    };
    for (const Refusal& r : refusals) {
        if (r.heavy && kSanitized) continue;
        const BoundCloud cloud(r.scene);
        KSVPolygonizer p;
        cloud.Attach(p, r.scene);
        r.set(p);
        Lines errors;
        p.errorFn = Lines::Fn;
        p.errorUser = &errors;
        int codes[8], count = 8;
        EXPECT_FALSE(p.CheckAndFix(true, nullptr, nullptr, codes, &count)) << r.name;
        EXPECT_EQ(std::vector<int>(codes, codes + count), std::vector<int>{r.code}) << r.name;
        ASSERT_EQ(errors.lines.size(), 2u) << r.name;
        EXPECT_EQ(errors.lines[0].compare(0, std::strlen(r.line), r.line), 0) << r.name << ": " << errors.lines[0];
        EXPECT_TRUE(polytest::SaysCode(errors.lines[0], r.code)) << r.name;
        // Then the estimate's numbers.
        EXPECT_EQ(errors.lines[1].compare(0, 16, "KSVPolygonizer: "), 0) << r.name;
        KSVGeometry out;
        EXPECT_EQ(p.BuildGeometry(out), 234) << r.name;
    }
}

// The PCA normals' neighbours, every vertex's up to the most the search
// keeps (16,384 at a search distance of 1e30), are priced vertex by
// vertex and pass by pass: the costliest stage, and 16 passes take about
// 16 times one.
TEST(PolygonizerEstimate, PricesThePcaNormalsNeighbours)
{
    if (kSanitized) GTEST_SKIP() << "a cloud of 100,000 particles";
    const BoundScene scene{"pca", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
                               s.pcaNormalsMinNeighbors = 16384;
                               s.pcaNormalsDistance = 1e30f;
                           })};
    const BoundCloud cloud(scene);
    double seconds[2] = {};
    for (const int passes : {1, 16}) {
        KSVPolygonizer p;
        cloud.Attach(p, scene);
        p.pcaNormals = passes;
        p.pzMaxCoreSeconds = FLT_MAX;
        ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
        const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
        EXPECT_EQ(e.Costliest(), ksvpoly::kStagePcaNormals);
        // Every vertex gathers the most it may keep.
        EXPECT_GT(e.seconds[ksvpoly::kStagePcaNormals], double(passes) * e.triangles / 2.0 * 16384.0 * 10e-9);
        seconds[passes > 1] = e.seconds[ksvpoly::kStagePcaNormals];
    }
    EXPECT_NEAR(seconds[1] / seconds[0], 16.0, 1e-6);
}

// The estimate is defined for any settings, those the check would refuse or
// cut too (a fuzzer calls it on any record): every product saturates.
// The check works its sample out on the team: the verdict must not depend
// on the machine. Particles with spheres of their own (more kinds than the
// sample keeps tables for, met first in different runs), long streaks (the
// domain's wide shapes) and a blur: the counts and the surface of the
// estimate bit for bit the same on one thread and on teams of 3 and 8
// (the bytes and seconds price the team itself).
TEST(PolygonizerEstimate, TheSampleIsTheSameOnEveryTeam)
{
    const ksvtest::SmallTeamGrain grain;
    const int threads = omp_get_max_threads();
    struct Restore
    {
        int threads;
        ~Restore() { omp_set_num_threads(threads); }
    } restore{threads};
    BoundSettings streaks;
    streaks.resolution = 6;
    streaks.streaks = true;
    streaks.velocityScale = 40.0f;
    streaks.blurIterations = 3;
    const BoundScene scenes[] = {{"spheres", kBoundCube, 20000, 0.3f, 0.15f, BoundSettings{}},
                                 {"streaks", kBoundCube, 3000, 0.3f, 0.3f, streaks}};
    for (const BoundScene& scene : scenes) {
        const BoundCloud cloud(scene);
        // Later particles bring kinds of sphere the first ones do not have.
        std::vector<float> rad(size_t(scene.n)), fof(size_t(scene.n));
        std::vector<uint8_t> curve(size_t(scene.n));
        for (int i = 0; i < scene.n; ++i) {
            const int kind = (i * 7 % 5) + 3 * (i / 1500);
            rad[size_t(i)] = 0.2f + 0.01f * float(kind);
            fof[size_t(i)] = 0.1f + 0.02f * float(kind % 4);
            curve[size_t(i)] = uint8_t(1 + kind % 3);
        }
        ksvpoly::BuildEstimate first;
        for (const int team : {1, 3, 8}) {
            omp_set_num_threads(team);
            KSVPolygonizer p;
            cloud.Attach(p, scene);
            p.rad = rad.data();
            p.fof = fof.data();
            p.typ = curve.data();
            p.radCount = p.fofCount = p.typCount = scene.n;
            p.threading = team > 1 ? 1 : 0;
            const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
            if (team == 1) {
                first = e;
                EXPECT_GT(e.triangles, 0.0) << scene.name;
                continue;
            }
            EXPECT_EQ(e.drawWork, first.drawWork) << scene.name << ", team of " << team;
            EXPECT_EQ(e.tileWork, first.tileWork) << scene.name << ", team of " << team;
            EXPECT_EQ(e.tiles, first.tiles) << scene.name << ", team of " << team;
            EXPECT_EQ(e.triangles, first.triangles) << scene.name << ", team of " << team;
        }
    }
}

TEST(PolygonizerEstimate, StaysDefinedForAnySettings)
{
    const BoundScene scene{"cube", kBoundCube, 200, 0.3f, 0.3f, BoundSettings{}};
    const BoundCloud cloud(scene);
    const struct
    {
        const char* name;
        void (*set)(KSVPolygonizer& p);
    } cases[] = {
        {"normal blur of 1.57e9 iterations", [](KSVPolygonizer& p) { p.pzNormalBlurIterations = 1570000000; }},
        {"tile of 28,685,569 cells", [](KSVPolygonizer& p) { p.pzTileSize = 28685569; }},
        {"tile and border of INT_MAX", [](KSVPolygonizer& p) { p.pzTileSize = p.pzTileBorder = INT_MAX; }},
        {"blur of INT_MAX iterations", [](KSVPolygonizer& p) { p.pzBlurIterations = INT_MAX; }},
        {"resolution of FLT_MAX", [](KSVPolygonizer& p) { p.pzResolution = FLT_MAX; }},
        {"radius of FLT_MAX", [](KSVPolygonizer& p) { p.rad = &kHuge; }},
        {"neighbour counts of INT_MAX", [](KSVPolygonizer& p) {
             p.dnStrength = 0.5f;
             p.pcaPower = 1.0;
             p.dnMaxNeighbors = p.pcaMaxNeighbors = p.pcaNormalsMaxNeighbors = INT_MAX;
             p.pcaNormals = INT_MAX;
         }},
    };
    for (const auto& c : cases) {
        KSVPolygonizer p;
        cloud.Attach(p, scene);
        c.set(p);
        EXPECT_GE(ksvpoly::TileGridBytes(p, p.pzTileSize), 0) << c.name;
        const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
        EXPECT_FALSE(std::isnan(e.bytes)) << c.name;
        EXPECT_FALSE(std::isnan(e.Seconds())) << c.name;
    }
    KSVPolygonizer p;
    p.pzTileSize = p.pzTileBorder = INT_MAX;
    p.pzBlurIterations = INT_MAX;
    EXPECT_EQ(ksvpoly::TileGridBytes(p, INT_MAX), INT64_MAX);
}

}  // namespace
