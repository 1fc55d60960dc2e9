#pragma once
// Checks for operations that build closed shells, computed from the static
// arrays only.
#include <cstdint>

#include "meshops/ops_util.h"

namespace shellfix {

// Signed volume enclosed by the polygons (fans from each polygon's first
// corner): positive when a closed surface faces outward.
inline double SignedVolume(const KSVGeometry& g)
{
    double vol = 0.0;
    for (const opsfix::Poly& p : opsfix::Polys(g))
        for (size_t i = 1; i + 1 < p.size(); ++i) {
            const KSVVector3f& a = g.vertPos[p[0]];
            const KSVVector3f& b = g.vertPos[p[i]];
            const KSVVector3f& c = g.vertPos[p[i + 1]];
            vol += (static_cast<double>(a.x) * (static_cast<double>(b.y) * c.z - static_cast<double>(b.z) * c.y) -
                    static_cast<double>(a.y) * (static_cast<double>(b.x) * c.z - static_cast<double>(b.z) * c.x) +
                    static_cast<double>(a.z) * (static_cast<double>(b.x) * c.y - static_cast<double>(b.y) * c.x)) /
                   6.0;
        }
    return vol;
}

// Closed (no border edge), every edge between two polygons of opposite
// direction, indices valid and the enclosed volume positive.
inline void ExpectOutwardShell(const KSVGeometry& g)
{
    EXPECT_TRUE(opsfix::IndicesValid(g));
    EXPECT_EQ(opsfix::BorderEdgeCount(g), 0);
    EXPECT_TRUE(opsfix::ConsistentlyOriented(g));
    EXPECT_GT(SignedVolume(g), 0.0);
}

}  // namespace shellfix
