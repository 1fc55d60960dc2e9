// Liquid filaments under hostile settings: every reach, density and budget
// at 1e30 and no neighbour cap on a small cloud connect every pair, and the
// build still ends with a surface within a bounded, accounted memory; where
// the samples would pass their cap, the build is refused before they are made.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"

namespace {

TEST(PolygonizerFilaments, HostileSettingsOnASmallCloudBuildWithinTheirMemory)
{
    polytest::Cloud cloud;
    cloud.pos = polytest::Ball(150, 1.0f);
    polytest::Lines log, errors;
    KSVPolygonizer p;
    cloud.Attach(p);
    polytest::Listen(p, log, errors);  // a log keeps the memory record tracked
    p.lfDefault.enabled = 1;
    p.lfDefault.reach = 1e30f;
    p.lfDefault.stepDensity = 1e30f;
    p.lfDefault.budget = 1e30f;
    p.lfMaxNeighbors = INT_MAX;
    p.memory.limitOn = 1;
    p.memory.limitBytes = int64_t(256) << 20;
    ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
    KSVGeometry out;
    ASSERT_EQ(p.BuildGeometry(out), 0) << (errors.lines.empty() ? "" : errors.lines[0]);
    EXPECT_TRUE(errors.lines.empty());
    // Every pair is joined: the samples outnumber the particles by far, and
    // the nested build that surfaces them counts in the build's peak.
    int nested = -1;  // the last count of points is the nested build's
    for (const std::string& line : log.lines)
        if (line.compare(0, 13, "    #points: ") == 0) nested = std::stoi(line.substr(13));
    EXPECT_GT(nested, 150 * 150);
    EXPECT_GT(p.memory.peakBytes, int64_t(nested) * 28);  // the samples' positions, radii, falloffs, values, opacities
    EXPECT_LT(p.memory.peakBytes, int64_t(256) << 20);
    ASSERT_GT(out.numVert, 100);
    EXPECT_EQ(polytest::EdgeFaults(out), "");
}

// Settings that would add far more samples than the cap are refused with
// 276 and its text while the connections are counted, before anything is
// allocated for the samples: every pair of a thousand particles, and one
// connection so long that its walk alone passes the cap. The same on one
// thread and on the team.
TEST(PolygonizerFilaments, SamplesPastTheCapAreRefusedBeforeTheyAreMade)
{
    struct Case
    {
        const char* what;
        std::vector<KSVVector3f> pos;
        float resolution;
    };
    const Case cases[] = {
        {"every pair of 1000 particles", polytest::Ball(1000, 1.0f), 3.0f},
        {"two particles 3e6 apart", {{-1.5e6f, 0.0f, 0.0f}, {1.5e6f, 0.0f, 0.0f}}, 1.0f},
    };
    for (const Case& c : cases) {
        for (int threading : {0, 1}) {
            polytest::Cloud cloud;
            cloud.pos = c.pos;
            polytest::Lines log, errors;
            KSVPolygonizer p;
            cloud.Attach(p);
            polytest::Listen(p, log, errors);
            p.threading = threading;
            p.pzResolution = c.resolution;
            p.lfDefault.enabled = 1;
            p.lfDefault.reach = 1e30f;
            p.lfDefault.stepDensity = 1e30f;
            p.lfDefault.budget = 1e30f;
            p.lfMaxNeighbors = INT_MAX;
            const std::string at = std::string(c.what) + " threading " + std::to_string(threading);
            ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) << at;
            KSVGeometry out;
            EXPECT_EQ(p.BuildGeometry(out), 276) << at;
            EXPECT_EQ(out.numVert, 0) << at;
            EXPECT_TRUE(errors.Has("error 276: KSVPolygonizer: the liquid filaments would add too many samples (over "
                                   "4096 per particle, or over 512 MiB of them)."))
                << at;
            // Only the connections counted so far were held.
            EXPECT_LT(p.memory.peakBytes, int64_t(64) << 20) << at;
        }
    }
}

// A reach whose search distance passes the float range searches as far as
// any reach past the cloud: the same mesh as a reach of 1e30, not the
// octree's refusal of a leaf of infinite size.
TEST(PolygonizerFilaments, AReachPastTheFloatRangeSearchesPastTheCloud)
{
    polytest::Cloud cloud;
    cloud.pos = polytest::Ball(40, 5.0f);
    cloud.rad = 1.0f;
    KSVGeometry meshes[2];
    const float reaches[2] = {1e30f, 3.4e38f};
    for (int k = 0; k < 2; ++k) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.lfDefault.enabled = 1;
        p.lfDefault.reach = reaches[k];
        p.lfDefault.budget = 1e30f;
        p.lfMaxNeighbors = INT_MAX;
        ASSERT_EQ(polytest::Build(p, meshes[k]), 0) << "reach " << reaches[k];
    }
    ASSERT_GT(meshes[0].numVert, 0);
    ASSERT_EQ(meshes[1].numVert, meshes[0].numVert);
    ASSERT_EQ(meshes[1].numPoly, meshes[0].numPoly);
    EXPECT_EQ(std::memcmp(meshes[1].vertPos, meshes[0].vertPos, sizeof(KSVVector3f) * meshes[0].numVert), 0);
}

// Per-particle values, colours and velocities at the bound the check holds
// them to (1e10, every other particle a little below, so that the samples
// blend different values) pass the check and build: the filament samples
// between them stay within it, or the nested build would refuse them.
TEST(PolygonizerFilaments, ValuesAtTheirBoundBuildWithSamplesBetweenThem)
{
    const std::vector<KSVVector3f> pos = polytest::Ball(60, 1.0f);
    const size_t n = pos.size();
    std::vector<float> iso(n);
    std::vector<KSVColor4f> col(n);
    std::vector<KSVVector3f> vel(n);
    for (size_t i = 0; i < n; ++i) {
        const float v = i % 2 ? 1e10f : 9.999999e9f, w = i % 3 ? 1e10f : 3e9f;
        iso[i] = v;
        col[i] = {v, w, 1e10f, w};
        vel[i] = {-v, w, -1e10f};
    }
    enum What { kValues, kColours, kVelocities };
    for (What what : {kValues, kColours, kVelocities}) {
        SCOPED_TRACE(what);
        polytest::Cloud cloud;
        cloud.pos = pos;
        cloud.rad = 0.3f;
        KSVPolygonizer p;
        cloud.Attach(p);
        p.lfDefault.enabled = 1;
        if (what == kValues) {
            p.iso = iso.data();
            p.isoCount = static_cast<int32_t>(n);
            p.pzIsoValue = 1e9f;
        } else if (what == kColours) {
            p.col = col.data();
            p.colCount = static_cast<int32_t>(n);
            p.pzColors = 1;
        } else {
            p.vel = vel.data();
            p.velCount = static_cast<int32_t>(n);
            p.pzMotions = 1;
        }
        polytest::Lines log, errors;
        polytest::Listen(p, log, errors);
        KSVGeometry out;
        ASSERT_EQ(polytest::Build(p, out), 0) << (errors.lines.empty() ? "" : errors.lines.back());
        EXPECT_GT(out.numPoly, 100);
        EXPECT_EQ(polytest::NonFiniteValues(out), 0);
    }
}

}  // namespace
