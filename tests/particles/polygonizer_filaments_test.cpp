// Liquid filaments under hostile settings: every reach, density and budget
// at 1e30 and no neighbour cap on a small cloud connect every pair, and the
// build still ends with a surface within a bounded, accounted memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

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

}  // namespace
