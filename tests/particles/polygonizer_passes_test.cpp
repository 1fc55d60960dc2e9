// The particle passes before the surfacing: denoise, anisotropy and liquid
// filaments, seen through the debug boxes (debug mode 7 draws the particles
// as the surfacing would take them) and the log.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "particles/polygonizer_util.h"

namespace {

using polytest::Build;
using polytest::Cloud;
using polytest::Lines;
using LfProperty = KSVPolygonizer::m_struct_lfProperty;

// Centre of debug box k (the mean of its eight corners).
KSVVector3f BoxCentre(const KSVGeometry& g, int k)
{
    KSVVector3f c{0, 0, 0};
    for (int v = 8 * k; v < 8 * k + 8; ++v) c += g.vertPos[v];
    return 0.125f * c;
}

TEST(PolygonizerPasses, PcaScalesOfAFlatNeighbourhood)
{
    float values[3] = {0.0f, 1.0f, 1.0f};
    KSVVector3f axes[3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    ksvpoly::PcaScales(values, axes, 0.2, 1.5);
    EXPECT_NEAR(values[2], 1.5f, 1e-6f);
    EXPECT_NEAR(values[1], 1.5f, 1e-6f);
    EXPECT_NEAR(values[0], 0.4444444f, 1e-6f);

    // Negative values turn their axis; the pairs are sorted; no stretch limit above 1 keeps all at 1.
    float mixed[3] = {2.0f, -0.5f, 1.0f};
    KSVVector3f turned[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    ksvpoly::PcaScales(mixed, turned, 0.2, 1.5);
    EXPECT_EQ(turned[0].y, -1.0f);  // -0.5 became the smallest, 0.5
    EXPECT_EQ(turned[2].x, 1.0f);
    EXPECT_NEAR(double(mixed[0]) * mixed[1] * mixed[2], 1.0, 1e-5);
    float flat[3] = {3.0f, 2.0f, 1.0f};
    ksvpoly::PcaScales(flat, turned, 0.2, 1.0);
    EXPECT_EQ(flat[0], 1.0f);
    EXPECT_EQ(flat[2], 1.0f);
}

TEST(PolygonizerPasses, AnisotropyFlattensParticlesOnAPlane)
{
    Cloud cloud;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) cloud.pos.push_back({0.1f * x, 0.1f * y, 0.0f});
    KSVPolygonizer p;
    cloud.Attach(p);
    p.pcaPower = 1.0;
    p.debugMode = 7;
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    ASSERT_EQ(out.numVert, 8 * 81);
    // The middle particle: full weight, in-plane axes 1.5, the normal 0.444 of its reach 0.1.
    const int k = 40;
    const KSVVector3f c = BoxCentre(out, k);
    float zlo = 1e9f, zhi = -1e9f;
    for (int v = 8 * k; v < 8 * k + 8; ++v) {
        const KSVVector3f d = out.vertPos[v] - c;
        zlo = std::fmin(zlo, d.z);
        zhi = std::fmax(zhi, d.z);
        EXPECT_NEAR(std::sqrt(d.x * d.x + d.y * d.y), 0.15f * std::sqrt(2.0f), 1e-4f);
    }
    EXPECT_NEAR(zhi - zlo, 2.0f * 0.1f * 0.4444444f, 1e-4f);
    EXPECT_EQ(p.scl, nullptr);  // the computed scales were the build's own
    EXPECT_EQ(p.rot, nullptr);
    EXPECT_EQ(p.pos, cloud.pos.data());

    // A particle without neighbours in reach keeps scale 1.
    Cloud lone;
    lone.pos = {{0, 0, 0}, {5, 0, 0}};
    KSVPolygonizer q;
    lone.Attach(q);
    q.pcaPower = 1.0;
    q.debugMode = 7;
    ASSERT_EQ(Build(q, out), 0);
    KSVVector3f lo, hi;
    out.GetBoundingBox(lo, hi, false);
    EXPECT_NEAR(hi.z - lo.z, 0.2f, 1e-6f);
}

TEST(PolygonizerPasses, DenoisePullsTowardsTheNeighbours)
{
    const struct
    {
        float spacing, strength, rad, outer;  // outer: where the left particle ends up
    } cases[] = {
        {0.3f, 1.0f, 0.2f, -0.24f},  // (-0.3 + 0.25 * 0) / 1.25
        {0.3f, 0.5f, 0.2f, -0.27f},
        {1.0f, 1.0f, 0.5f, -1.0f},   // 1.0 apart, reach 1.0: not within
    };
    for (const auto& k : cases) {
        Cloud cloud;
        cloud.pos = {{-k.spacing, 0, 0}, {0, 0, 0}, {k.spacing, 0, 0}};
        cloud.rad = k.rad;
        for (int threading : {0, 1}) {
            KSVPolygonizer p;
            cloud.Attach(p);
            p.threading = threading;
            p.dnStrength = k.strength;
            p.debugMode = 7;
            std::vector<double> progress;
            p.denoiseProgressFn = [](void* user, double percent) {
                static_cast<std::vector<double>*>(user)->push_back(percent);
            };
            p.progressUser = &progress;
            KSVGeometry out;
            ASSERT_EQ(Build(p, out), 0);
            if (threading == 0) {
                EXPECT_EQ(progress, (std::vector<double>{25.0, 50.0, 75.0, 100.0}));  // of n + 1
            }
            EXPECT_NEAR(BoxCentre(out, 0).x, k.outer, 1e-6f);
            EXPECT_NEAR(BoxCentre(out, 1).x, 0.0f, 1e-6f);
            EXPECT_NEAR(BoxCentre(out, 2).x, -k.outer, 1e-6f);
            EXPECT_EQ(p.pos, cloud.pos.data());
        }
    }
}

// Radius factors far past the cloud: every search reaches the whole cloud,
// and the team's threads share what they read of the octree's large cells,
// each in its own order. Their particles (the debug boxes: positions and
// stretches as the surfacing takes them) must be the one thread's, bytes and
// all, on teams of 3 and 8.
TEST(PolygonizerPasses, FarReachingPassesGiveOneResultOnEveryTeam)
{
    Cloud cloud;
    cloud.pos = polytest::RandomCube(8000, 11);
    cloud.rad = 0.3f;
    cloud.fof = 0.3f;
    struct Restore
    {
        int threads = omp_get_max_threads();
        ~Restore() { omp_set_num_threads(threads); }
    } restore;
    for (const bool denoise : {true, false}) {
        SCOPED_TRACE(denoise ? "denoise" : "anisotropy");
        KSVGeometry meshes[3];
        const int teams[3] = {1, 3, 8};
        for (int t = 0; t < 3; ++t) {
            const int team = teams[t];
            omp_set_num_threads(team);
            KSVPolygonizer p;
            cloud.Attach(p);
            p.threading = team > 1 ? 1 : 0;
            if (denoise) {
                p.dnStrength = 0.5f;
                p.dnRadiusFactor = 1e30f;
            } else {
                p.pcaPower = 1.0;
                p.pcaRadiusFactor = 1e30f;
            }
            p.debugMode = 7;
            KSVGeometry& out = meshes[t];
            ASSERT_EQ(Build(p, out), 0);
            ASSERT_GT(out.numVert, 0);
            if (t > 0) {
                EXPECT_EQ(polytest::MeshDifference(meshes[0], out), "") << "team of " << team;
            }
        }
    }
}

// The filament sample count N from the log ("positions: N"), -1 when absent.
long Samples(const Lines& log)
{
    const int i = log.Index("    time (liquid filaments):");
    if (i < 0) return -1;
    const std::string& l = log.lines[i];
    return std::stol(l.substr(l.find("positions: ") + 11));
}

TEST(PolygonizerPasses, FilamentsJoinParticlesInReach)
{
    Cloud cloud;
    cloud.pos = {{0, 0, 0}, {1, 0, 0}};
    cloud.fof = 0.1f;  // reach 2 * 5 * 0.2 = 2
    Lines log, errors;
    KSVPolygonizer p;
    cloud.Attach(p);
    polytest::Listen(p, log, errors);
    p.lfDefault.enabled = 1;
    p.debugMode = 7;
    KSVGeometry out;
    ASSERT_EQ(Build(p, out), 0);
    const long N = Samples(log);
    ASSERT_GT(N, 0);
    EXPECT_EQ(N % 2, 0);  // one row from each end
    EXPECT_TRUE(log.Has("    #points: " + std::to_string(2 + N)));
    ASSERT_EQ(out.numVert, 8 * (2 + N));
    for (int k = 2; k < 2 + N; ++k) {
        const KSVVector3f c = BoxCentre(out, k);
        EXPECT_GT(c.x, 0.0f);
        EXPECT_LT(c.x, 1.0f);
        EXPECT_NEAR(c.y, 0.0f, 1e-6f);
    }

    // Other groups, or too far apart: nothing added, no nested build.
    std::vector<uint16_t> gid = {1, 2};
    p.gid = gid.data();
    p.gidCount = 2;
    log.lines.clear();
    ASSERT_EQ(Build(p, out), 0);
    EXPECT_EQ(Samples(log), 0);
    EXPECT_EQ(out.numVert, 16);
    p.gid = nullptr;
    p.gidCount = 0;
    cloud.pos[1].x = 3.0f;
    log.lines.clear();
    ASSERT_EQ(Build(p, out), 0);
    EXPECT_EQ(Samples(log), 0);
    EXPECT_EQ(log.Index("    #points:"), 0);
    EXPECT_EQ(out.numVert, 16);
}

TEST(PolygonizerPasses, FilamentBudgetCountsConnections)
{
    // A centre particle connects; its partners only accept.
    LfProperty centre = KSVPolygonizer().lfDefault, partner = centre;
    centre.enabled = 1;
    centre.budgetMode = 0;
    centre.budget = 2.0f;
    centre.budgetFade = 1.0f;
    partner.enabled = 1;
    partner.connectSame = 0;
    partner.connectOther = 0;
    auto samples = [&](int partners, float budget) {
        Cloud cloud;
        cloud.pos = {{0, 0, 0}, {0.5f, 0, 0}, {0, 0.6f, 0}, {-0.7f, 0, 0}, {0, -0.8f, 0}};
        cloud.pos.resize(1 + partners);
        cloud.fof = 0.1f;
        centre.budget = budget;
        std::vector<const LfProperty*> props(cloud.pos.size(), &partner);
        props[0] = &centre;
        Lines log, errors;
        KSVPolygonizer p;
        cloud.Attach(p);
        polytest::Listen(p, log, errors);
        p.lfp = props.data();
        p.lfpCount = static_cast<int32_t>(props.size());
        p.debugMode = 7;
        KSVGeometry out;
        EXPECT_EQ(Build(p, out), 0);
        return Samples(log);
    };
    const long two = samples(2, 2.0f);
    EXPECT_GT(two, 0);
    EXPECT_EQ(samples(4, 2.0f), two);  // the third partner reaches the limit 3
    EXPECT_GT(samples(4, 4.0f), two);
}

TEST(PolygonizerPasses, FilamentTables)
{
    const float* fade = KSVPolygonizer::lfPROFILEOVERALLFADE_VALUES;
    const float* profile = KSVPolygonizer::lfPROFILEOVERALLPROFILE_VALUES;
    const struct
    {
        int entry;
        float fade, profile;
    } rows[] = {{0, 0.0f, 1.0f},          {64, 0.013115f, 0.850136f},  {128, 0.055832f, 0.740277f},
                {192, 0.134281f, 0.672779f}, {256, 0.256065f, 0.650001f}, {320, 0.429002f, 0.673496f},
                {384, 0.653168f, 0.741674f}, {448, 0.888161f, 0.852176f}, {511, 1.0f, 1.0f}};
    for (const auto& r : rows) {
        EXPECT_EQ(fade[r.entry], r.fade) << r.entry;
        EXPECT_EQ(profile[r.entry], r.profile) << r.entry;
    }
    for (int k = 0; k < 511; ++k) EXPECT_LE(fade[k], fade[k + 1]) << k;
    for (int k = 0; k < 512; ++k) EXPECT_EQ(profile[k], profile[511 - k]) << k;

    EXPECT_EQ(ksvpoly::TableLookup(fade, -1.0f), 0.0f);
    EXPECT_EQ(ksvpoly::TableLookup(fade, std::nanf("")), 0.0f);
    EXPECT_EQ(ksvpoly::TableLookup(fade, 2.0f), 1.0f);
    EXPECT_NEAR(ksvpoly::TableLookup(profile, 0.5f), 0.650001f, 1e-6f);
    EXPECT_NEAR(ksvpoly::TableLookup(fade, 64.5f / 511.0f), 0.5f * (fade[64] + fade[65]), 1e-6f);
}

}  // namespace
