// Finished polygonizer meshes without polygons of zero area, and what the
// chain keeps for a transfer of attributes island by island.
#include <gtest/gtest.h>

#include <string>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_scenes.h"
#include "particles/polygonizer_util.h"

namespace {

// A scene on the sample lattice whose field touches the iso value at a few
// samples alone: the surfacing gives a piece of fourteen vertices at one
// place there. The chain removes it, but where the smoothed copy takes its
// motions from the unsmoothed mesh island by island (transfer modes 2 and
// 3), which must find every island: there it stays, and the build holds
// (before, those modes failed with the island count's code).
TEST(PolygonizerArea, PiecesWithoutAreaGoButForAnIslandTransfer)
{
    polytest::Scene s = polytest::MakeScene(polytest::kIsoLattice, 206, false);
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
    for (const int mode : {-1, 0, 1, 2, 3}) {
        SCOPED_TRACE("transfer mode " + std::to_string(mode));
        KSVPolygonizer p;
        s.Apply(p, true);
        p.transferMode = mode;
        KSVGeometry out;
        ASSERT_EQ(polytest::Build(p, out), 0);
        EXPECT_TRUE(out.vertMot != nullptr);
        const polytest::Closure c = polytest::CheckClosed(out);
        EXPECT_TRUE(c.Closed()) << c.Text();
        if (mode < 2) {
            EXPECT_EQ(polytest::ZeroAreaPolygons(out), 0);
            EXPECT_EQ(out.numVert, surfaced.numVert - 14);
        } else {
            EXPECT_EQ(out.numVert, surfaced.numVert);
        }
    }
}

}  // namespace
