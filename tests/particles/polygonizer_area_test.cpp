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

}  // namespace
