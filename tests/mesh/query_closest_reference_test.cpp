// The closest-value query against a plain reading of its steps: the vertex
// octree's closest vertex, then the nearest triangle of that vertex's fan,
// then the values mixed with that triangle's weights. The query's faster
// searches must not change a single bit of any answer.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "meshops/ops_util.h"

namespace {

// The five values a query returns; the colour is compared channel by channel.
struct Answer
{
    KSVVector3f pos{}, nrm{}, mot{}, nodeNrm{};
    KSVColor4f nodeCol{};
    bool operator==(const Answer& o) const
    {
        return pos == o.pos && nrm == o.nrm && mot == o.mot && nodeNrm == o.nodeNrm && nodeCol.r == o.nodeCol.r &&
               nodeCol.g == o.nodeCol.g && nodeCol.b == o.nodeCol.b && nodeCol.a == o.nodeCol.a;
    }
};

// Sum of the three entries i, j, k weighted by w.x, w.y and w.z.
KSVVector3f Mix(const KSVVector3f* a, int i, int j, int k, const KSVVector3f& w)
{
    return a[i] * w.x + a[j] * w.y + a[k] * w.z;
}

// Lengths below 1e-15 return v as it is, so a zero sum stays zero instead of being divided by
// zero.
KSVVector3f Unit(const KSVVector3f& v)
{
    const float len = v.Length();
    return len < 1e-15f ? v : KSVVector3f{v.x / len, v.y / len, v.z / len};
}

// pos starts as q, so when the octree finds no vertex (v < 0) the answer is the query point with
// all other values zero.
Answer Reference(const KSVGeometry& g, const KSVVector3f& q)
{
    Answer a;
    a.pos = q;
    float d2 = 0.0f;
    const int v = g.dynVertOctree->FindClosestElement(q, d2);
    if (v < 0) return a;
    // Node values come from v's corner in its first adjacent polygon; only the first three corners
    // are checked, and if none is v the first corner is used.
    auto vertexValues = [&]() {
        a.pos = g.vertPos[v];
        a.nrm = g.dynVertNrm[v];
        a.mot = g.vertMot[v];
        if (g.dynVertAdjPolyNum[v] <= 0) return;
        const int f = g.dynPolyVIndOffset[g.dynVertAdjPolyArr[v][0]];
        const int n = g.polyVInd[f] == v ? f : g.polyVInd[f + 1] == v ? f + 1 : g.polyVInd[f + 2] == v ? f + 2 : f;
        a.nodeNrm = g.nodeNrm[n];
        a.nodeCol = g.nodeCol[n];
    };
    // Within a squared distance of 1e-9 of the vertex, its own values are the answer and no
    // triangle is searched.
    if (d2 < 1e-9f) {
        vertexValues();
        return a;
    }
    int best = -1;
    float bestD2 = 0.0f;
    KSVVector3f bestW{};
    // Distances that are negative or at least 1e13 are skipped; a strict < keeps the earlier
    // triangle on a tie.
    for (int j = 0; j < g.dynVertAdjPolyNum[v]; ++j) {
        const int f = g.dynPolyVIndOffset[g.dynVertAdjPolyArr[v][j]];
        KSVVector3f w;
        const float t = KSVMath::GetSquareDistanceBetweenPointAndTriangle(
            q, g.vertPos[g.polyVInd[f]], g.vertPos[g.polyVInd[f + 1]], g.vertPos[g.polyVInd[f + 2]], nullptr, &w);
        if (t >= 0.0f && t < 1e13f && (best < 0 || t < bestD2)) {
            best = f;
            bestD2 = t;
            bestW = w;
        }
    }
    if (best < 0) {
        vertexValues();
        return a;
    }
    // Positions, normals, motions and colours are mixed with the same weights, but only the two
    // normals are made unit length again.
    const int i = g.polyVInd[best], j = g.polyVInd[best + 1], k = g.polyVInd[best + 2];
    a.pos = Mix(g.vertPos, i, j, k, bestW);
    a.nrm = Unit(Mix(g.dynVertNrm, i, j, k, bestW));
    a.mot = Mix(g.vertMot, i, j, k, bestW);
    a.nodeNrm = Unit(Mix(g.nodeNrm, best, best + 1, best + 2, bestW));
    const KSVColor4f& c0 = g.nodeCol[best];
    const KSVColor4f& c1 = g.nodeCol[best + 1];
    const KSVColor4f& c2 = g.nodeCol[best + 2];
    a.nodeCol = {c0.r * bestW.x + c1.r * bestW.y + c2.r * bestW.z, c0.g * bestW.x + c1.g * bestW.y + c2.g * bestW.z,
                 c0.b * bestW.x + c1.b * bestW.y + c2.b * bestW.z, c0.a * bestW.x + c1.a * bestW.y + c2.a * bestW.z};
    return a;
}

// Requests only the five values the reference computes and passes null for the other outputs.
Answer Query(const KSVGeometry& g, const KSVVector3f& q)
{
    Answer a;
    g.GetClosestValueFromPosition(q, -1, &a.pos, &a.nrm, &a.mot, nullptr, nullptr, &a.nodeNrm, nullptr, &a.nodeCol,
                                  nullptr, nullptr, nullptr);
    return a;
}

// Motions differ per vertex, e.g. vertex 8 gets (8, 1, -0.5), so a wrong triangle or weight shows
// up in the mixed motion; the prepare call must succeed before any query.
void Prepare(KSVGeometry& g)
{
    std::vector<KSVVector3f> mot(g.numVert);
    for (int i = 0; i < g.numVert; ++i) mot[i] = {float(i), 1.0f, -0.5f * float(i % 7)};
    g.vertMot = opsfix::Copy(g.memory, mot);
    opsfix::AddNodeData(g, true, false, true);
    ASSERT_TRUE(g.GetClosestValueFromPosition_prepare(false, true, false, false, true, false, true, nullptr, nullptr,
                                                      nullptr, nullptr));
}

int CountDifferences(const KSVGeometry& g, const std::vector<KSVVector3f>& queries)
{
    int differ = 0;
    for (const KSVVector3f& q : queries) differ += !(Query(g, q) == Reference(g, q));
    return differ;
}

// A gently waved triangle grid: queries above and below it, on its vertices,
// and on the half-way points between them (equally near vertices).
TEST(ClosestValueReference, WavedGridAnswersAsThePlainSteps)
{
    // Produces 41 x 41 vertices, raised to 0.25 where (3x + y) % 4 == 0, e.g. (0,0), (1,1) and
    // (4,0); each cell is cut along its v to v + side + 2 diagonal.
    const int side = 40;
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    for (int y = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x) pos.push_back({float(x), float(y), (x * 3 + y) % 4 == 0 ? 0.25f : 0.0f});
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int v = y * (side + 1) + x;
            polys.push_back({v, v + 1, v + side + 2});
            polys.push_back({v, v + side + 2, v + side + 1});
        }
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    Prepare(g);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2.0f, side + 2.0f), h(-1.5f, 1.5f);
    std::uniform_int_distribution<int> half(0, 2 * side);
    std::vector<KSVVector3f> queries;
    // Random points reach 2 past the grid's edges and 1.5 above and below it.
    for (int k = 0; k < 3000; ++k) queries.push_back({u(rng), u(rng), h(rng)});
    // Halves of 0 to 80 land on vertices or on midpoints between equally near vertices.
    for (int k = 0; k < 1000; ++k) queries.push_back({0.5f * half(rng), 0.5f * half(rng), 0.0f});
    // Exact vertex positions take the reference's distance-zero path.
    for (int k = 0; k < 300; ++k) queries.push_back(pos[std::uniform_int_distribution<size_t>(0, pos.size() - 1)(rng)]);
    EXPECT_EQ(CountDifferences(g, queries), 0);
}

// A bumpy closed sphere, queried inside, near and far outside.
TEST(ClosestValueReference, BumpySphereAnswersAsThePlainSteps)
{
    std::vector<KSVVector3f> pos;
    std::vector<opsfix::Poly> polys;
    opsfix::SphereArrays(pos, polys, {0, 0, 0}, 1.0f, 30, 50, false);
    // Scales each radius by 1 + 0.05 sin(7i), so it stays between 0.95 and 1.05.
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = pos[i] * (1.0f + 0.05f * std::sin(7.0f * i));
    KSVGeometry g;
    opsfix::Build(g, pos, polys);
    Prepare(g);

    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.5f, 1.5f), far(-40.0f, 40.0f);
    std::vector<KSVVector3f> queries;
    for (int k = 0; k < 3000; ++k) queries.push_back({u(rng), u(rng), u(rng)});
    // Far points, up to 40 away on each axis, and then the centre.
    for (int k = 0; k < 200; ++k) queries.push_back({far(rng), far(rng), far(rng)});
    queries.push_back({0, 0, 0});
    EXPECT_EQ(CountDifferences(g, queries), 0);
}

}  // namespace
