// Finished polygonizer meshes without polygons of zero area, also where the
// chain transfers attributes island by island.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

// A scene on the sample lattice whose field touches the iso value at a few
// samples alone: the surfacing gives two pieces of fourteen vertices around
// samples there, with polygons without area, which the chain removes at
// every transfer mode, with motions and without. The smoothing's parting
// moves the corners of one of them a few float steps apart: it goes with
// the other (it stayed, its polygons with next to no area). Where the smoothed copy takes its motions from the
// unsmoothed mesh island by island (transfer modes 2 and 3), which must find
// every island, the pieces go only after the transfer (removed before it,
// those modes failed with the island count's code).
TEST(PolygonizerArea, PiecesWithoutAreaGoAtEveryTransferMode)
{
    const polytest::Scene still = polytest::MakeScene(polytest::kIsoLattice, 206, false);
    polytest::Scene s = still;
    for (int i = 0; i < s.Count(); ++i) s.vel.push_back({0.1f, 0.2f, 0.3f});
    s.motions = true;
    s.Finish();
    KSVGeometry surfaced;
    {
        KSVPolygonizer p;
        s.Apply(p, false);
        ASSERT_EQ(polytest::Build(p, surfaced), 0);
    }
    ASSERT_GT(polytest::ZeroAreaPolygons(surfaced), 0);
    {
        KSVPolygonizer p;
        still.Apply(p, true);
        KSVGeometry g;
        ASSERT_EQ(polytest::Build(p, g), 0);
        EXPECT_TRUE(polytest::CheckClosed(g).Closed());
        EXPECT_EQ(g.numVert, surfaced.numVert - 28) << "without motions";
    }
    for (const int mode : {-1, 0, 1, 2, 3}) {
        KSVGeometry out[2];
        for (const int threading : {0, 1}) {
            SCOPED_TRACE("transfer mode " + std::to_string(mode) + ", threading " + std::to_string(threading));
            KSVPolygonizer p;
            s.Apply(p, true);
            p.transferMode = mode;
            p.threading = threading;
            KSVGeometry& g = out[threading];
            ASSERT_EQ(polytest::Build(p, g), 0);
            ASSERT_TRUE(g.vertMot != nullptr);
            const polytest::Closure c = polytest::CheckClosed(g);
            EXPECT_TRUE(c.Closed()) << c.Text();
            EXPECT_EQ(polytest::ZeroAreaPolygons(g), 0);
            ASSERT_EQ(g.numVert, surfaced.numVert - 28);
        }
        // The team's mesh and motions are one thread's.
        const size_t bytes = sizeof(KSVVector3f) * size_t(out[0].numVert);
        EXPECT_EQ(out[0].numPoly, out[1].numPoly) << mode;
        EXPECT_EQ(std::memcmp(out[0].vertPos, out[1].vertPos, bytes), 0) << mode;
        EXPECT_EQ(std::memcmp(out[0].vertMot, out[1].vertMot, bytes), 0) << mode;
    }
}

// Quads whose halves (Q X P and Q P Y) face apart: two triangles folded onto
// one another, whose areas cancel.
int FoldedQuads(const KSVGeometry& g)
{
    int folded = 0;
    const int* c = g.polyVInd;
    for (int f = 0; f < g.numPoly; c += g.polyNumNodes[f], ++f) {
        if (g.polyNumNodes[f] != 4) continue;
        auto normal = [&](int a, int b, int d, double (&n)[3]) {
            const KSVVector3f &A = g.vertPos[c[a]], &B = g.vertPos[c[b]], &D = g.vertPos[c[d]];
            const double u[3] = {double(B.x) - A.x, double(B.y) - A.y, double(B.z) - A.z};
            const double w[3] = {double(D.x) - A.x, double(D.y) - A.y, double(D.z) - A.z};
            n[0] = u[1] * w[2] - u[2] * w[1];
            n[1] = u[2] * w[0] - u[0] * w[2];
            n[2] = u[0] * w[1] - u[1] * w[0];
        };
        double n1[3], n2[3];
        normal(0, 1, 2, n1);
        normal(0, 2, 3, n2);
        folded += n1[0] * n2[0] + n1[1] * n2[1] + n1[2] * n2[2] < 0.0;
    }
    return folded;
}

// A closedness scene of streaks whose motions are carried over the
// smoothing island to island where the counts agree (transfer mode 1): the
// smoothing leaves slivers folded flat onto their neighbours, pairs whose
// normals are too short to measure in floats. The quadrangulation took two
// such pairs for quads, their halves cancelling; it now leaves them
// triangles, on one thread and on the team.
TEST(PolygonizerArea, QuadsNeverFoldTwoTrianglesOntoOneAnother)
{
    polytest::Scene s = polytest::MakeScene(polytest::kStreaks, 107, false);
    s.motions = true;
    s.Finish();
    for (const int threading : {0, 1}) {
        SCOPED_TRACE(threading);
        KSVPolygonizer p;
        s.Apply(p, true);
        p.transferMode = 1;
        p.threading = threading;
        KSVGeometry g;
        ASSERT_EQ(polytest::Build(p, g), 0);
        ASSERT_GT(g.numPoly, 300);
        EXPECT_EQ(FoldedQuads(g), 0);
        EXPECT_EQ(polytest::ZeroAreaPolygons(g), 0);
        EXPECT_TRUE(polytest::CheckClosed(g).Closed());
    }
}

}  // namespace
