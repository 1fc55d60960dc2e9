#pragma once
// Road curves for the road tests, and the checks every road mesh must pass.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace roadtest {

using Settings = KSVGeometry::m_struct_roadSettings;

// A road along the points with `lanes` lanes and the given radius everywhere.
inline void MakeRoad(KSVCurve& c, const std::vector<KSVVector3f>& pts, int lanes, float radius = 1.0f)
{
    curvetest::Make(c, pts);
    for (int i = 0; i < c.count; ++i) c.points[i].radius = radius;
    Settings s = KSVGeometry::GetRoadSettings(c);
    s.laneCount = static_cast<uint16_t>(lanes);
    KSVGeometry::SetRoadSettings(c, s);
}

template <typename F>
inline void EditSettings(KSVCurve& c, F edit)
{
    Settings s = KSVGeometry::GetRoadSettings(c);
    edit(s);
    KSVGeometry::SetRoadSettings(c, s);
}

// Sidewalk "swL" or "swR": width, offset, inner height, outer height per point
// (one value for all points when a single one is given).
inline void SetWalk(KSVCurve& c, const char* name, const std::vector<KSVColor4f>& w)
{
    ASSERT_EQ(c.AddUserData(name, 2), 0);
    KSVColor4f* d = curvetest::Data<KSVColor4f>(c, name, 2);
    for (int i = 0; i < c.count; ++i) d[i] = w.size() == 1 ? w[0] : w[i];
}

inline void SetBothWalks(KSVCurve& c)
{
    SetWalk(c, "swL", {{1.0f, 0.25f, 0.2f, 0.2f}});
    SetWalk(c, "swR", {{1.0f, 0.25f, 0.2f, 0.2f}});
}

// Snap distance and type of the first and last point.
inline void SetSnap(KSVCurve& c, float startDist, float endDist, unsigned char startType = 0,
                    unsigned char endType = 0)
{
    ASSERT_EQ(c.AddUserData("snpD", 14), 0);
    ASSERT_EQ(c.AddUserData("snpT", 9), 0);
    float* d = curvetest::Data<float>(c, "snpD", 14);
    unsigned char* t = curvetest::Data<unsigned char>(c, "snpT", 9);
    d[0] = startDist;
    d[c.count - 1] = endDist;
    t[0] = startType;
    t[c.count - 1] = endType;
}

// Unit direction in the ground plane; exact on the axes.
inline KSVVector3f Dir(float degrees)
{
    const int quarter = static_cast<int>(degrees / 90.0f);
    if (quarter * 90.0f == degrees) {
        const KSVVector3f axes[4] = {{1, 0, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -1}};
        return axes[((quarter % 4) + 4) % 4];
    }
    const float a = degrees * 3.14159265f / 180.0f;
    return KSVVector3f{std::cos(a), 0.0f, std::sin(a)};
}

// Every corner names a vertex, every polygon has 3 or 4 distinct corners,
// and the library's own cleaning finds nothing illegal, degenerate or unused.
inline void ExpectValidRoadMesh(KSVGeometry& g)
{
    ASSERT_GT(g.numPoly, 0);
    int64_t k = 0;
    for (int p = 0; p < g.numPoly; ++p) {
        const int n = g.polyNumNodes[p];
        ASSERT_TRUE(n == 3 || n == 4) << "polygon " << p;
        for (int i = 0; i < n; ++i) ASSERT_TRUE(g.polyVInd[k + i] >= 0 && g.polyVInd[k + i] < g.numVert);
        k += n;
    }
    EXPECT_EQ(g._DynGetNumPolyIllegal(), 0);
    const int nv = g.numVert, np = g.numPoly;
    ASSERT_EQ(g.Modify_Clean(true, true, true), 0);
    EXPECT_EQ(g.numPoly, np) << "degenerate polygons";
    EXPECT_EQ(g.numVert, nv) << "unused vertices";
}

// The corners of polygon p.
inline std::vector<int> Corners(const KSVGeometry& g, int p)
{
    int64_t k = 0;
    for (int q = 0; q < p; ++q) k += g.polyNumNodes[q];
    return std::vector<int>(g.polyVInd + k, g.polyVInd + k + g.polyNumNodes[p]);
}

inline int64_t FirstNode(const KSVGeometry& g, int p)
{
    int64_t k = 0;
    for (int q = 0; q < p; ++q) k += g.polyNumNodes[q];
    return k;
}

}  // namespace roadtest
