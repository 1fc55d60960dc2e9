// Triangulating hole caps without cutting along an edge the mesh already
// has: the cap of a hole whose loop passes two corners joined inside the
// mesh takes the other diagonal; a mesh without caps is the triangulation's;
// many crowded edges are mended as the plain rounds below mend them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ksvlib/meshops/KSVHoleCaps.h"
#include "mesh/mesh_fixtures.h"
#include "meshops/ops_util.h"

namespace {

using opsfix::Poly;

// A square sheet of two triangles joined along the diagonal 0-2 (the other
// side of the square is the hole), and with `tent` a tent over a second
// square hole beside it. Closing the holes gives square caps, which the
// triangulation cuts along 0-2 as well.
void Sheet(KSVGeometry& g, bool tent)
{
    std::vector<KSVVector3f> pos = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    std::vector<Poly> polys = {{0, 2, 1}, {0, 3, 2}};
    if (tent) {
        pos.insert(pos.end(), {{3, 0, 0}, {4, 0, 0}, {4, 1, 0}, {3, 1, 0}, {3.5f, 0.5f, 1}});
        polys.insert(polys.end(), {{4, 8, 5}, {5, 8, 6}, {6, 8, 7}, {7, 8, 4}});
    }
    opsfix::Build(g, pos, polys);
}

TEST(HoleCaps, ACapCutAlongAnInsideEdgeTakesTheOtherDiagonal)
{
    for (const bool tent : {false, true}) {
        SCOPED_TRACE(tent ? "beside a tent" : "alone");
        KSVGeometry plain, mended;
        Sheet(plain, tent);
        Sheet(mended, tent);
        const int firstCap = plain.numPoly;
        ASSERT_EQ(plain.Modify_CloseHoles(100.0f, 255), 0);
        ASSERT_EQ(mended.Modify_CloseHoles(100.0f, 255), 0);
        ASSERT_EQ(plain.numPoly, firstCap + (tent ? 2 : 1));
        // The fault: the cap's cut gives the inside edge four polygons.
        ASSERT_EQ(plain.Modify_Triangulate(nullptr, 0, false), 0);
        ASSERT_EQ(opsfix::MaxEdgeUse(plain), 4);

        ASSERT_EQ(ksvops::TriangulateMendingCaps(mended, firstCap), 0);
        EXPECT_EQ(mended.numPoly, plain.numPoly);
        EXPECT_EQ(opsfix::MaxEdgeUse(mended), 2);
        EXPECT_EQ(opsfix::BorderEdgeCount(mended), 0);
        EXPECT_TRUE(opsfix::ConsistentlyOriented(mended));
        // The sheet and the tent keep their triangles, the tent's cap the
        // triangulation's cut: two triangles differ.
        const std::vector<Poly> a = opsfix::Polys(plain), b = opsfix::Polys(mended);
        int differ = 0;
        for (size_t p = 0; p < a.size(); ++p) {
            if (p < size_t(firstCap)) {
                EXPECT_EQ(a[p], b[p]) << p;
            }
            differ += a[p] != b[p] ? 1 : 0;
        }
        EXPECT_EQ(differ, 2);
    }
}

TEST(HoleCaps, WithoutCapsTheTriangulations)
{
    KSVGeometry plain, mended;
    opsfix::Cube(plain);
    opsfix::Cube(mended);
    ASSERT_EQ(plain.Modify_Triangulate(nullptr, 0, false), 0);
    ASSERT_EQ(ksvops::TriangulateMendingCaps(mended, mended.numPoly), 0);
    EXPECT_TRUE(opsfix::SameBytes(plain, mended));
}

// The plain rounds of the mending, for comparison: every round takes all
// sides between corners of the caps afresh, sorted, and flips the flattest
// pair of the first crowded edge (in the order of its ends) that has one.
struct PlainSide
{
    int lo, hi, poly;
    bool up;
    bool operator<(const PlainSide& o) const
    {
        return lo != o.lo ? lo < o.lo : hi != o.hi ? hi < o.hi : poly != o.poly ? poly < o.poly : up < o.up;
    }
};

std::vector<PlainSide> PlainSides(const std::vector<Poly>& tris, const std::vector<bool>& ends)
{
    std::vector<PlainSide> sides;
    for (size_t p = 0; p < tris.size(); ++p)
        for (int j = 0; j < 3; ++j) {
            const int u = tris[p][size_t(j)], v = tris[p][size_t((j + 1) % 3)];
            if (ends[size_t(u)] && ends[size_t(v)]) sides.push_back({std::min(u, v), std::max(u, v), int(p), u < v});
        }
    std::sort(sides.begin(), sides.end());
    return sides;
}

bool PlainHas(const std::vector<PlainSide>& sides, int u, int v)
{
    const PlainSide key{std::min(u, v), std::max(u, v), -1, false};
    const auto it = std::lower_bound(sides.begin(), sides.end(), key);
    return it != sides.end() && it->lo == key.lo && it->hi == key.hi;
}

int PlainThird(const Poly& t, int a, int b)
{
    for (int j = 0; j < 3; ++j)
        if (t[size_t(j)] == a && t[size_t((j + 1) % 3)] == b) return t[size_t((j + 2) % 3)];
    return -1;
}

// Flips made.
int PlainMend(const std::vector<KSVVector3f>& pos, std::vector<Poly>& tris, int firstCap)
{
    std::vector<bool> ends(pos.size(), false);
    for (size_t p = size_t(firstCap); p < tris.size(); ++p)
        for (int c : tris[p]) ends[size_t(c)] = true;
    auto normal = [&](int a, int b, int c) {
        const KSVVector3f n = (pos[size_t(b)] - pos[size_t(a)]).Cross(pos[size_t(c)] - pos[size_t(a)]);
        const float len = n.Length();
        return len > 0.0f ? n * (1.0f / len) : KSVVector3f{0.0f, 0.0f, 0.0f};
    };
    std::vector<PlainSide> sides = PlainSides(tris, ends);
    int crowded = 0;
    for (size_t i = 0, e = 0; i < sides.size(); i = e) {
        for (e = i; e < sides.size() && sides[e].lo == sides[i].lo && sides[e].hi == sides[i].hi;) ++e;
        crowded += e - i > 2 ? 1 : 0;
    }
    int flips = 0;
    for (; flips < 4 * crowded; ++flips) {
        bool any = false;
        for (size_t i = 0, e = 0; i < sides.size() && !any; i = e) {
            for (e = i; e < sides.size() && sides[e].lo == sides[i].lo && sides[e].hi == sides[i].hi;) ++e;
            if (e - i <= 2) continue;
            const int lo = sides[i].lo, hi = sides[i].hi;
            int bt = -1, bu = -1, bx = -1, by = -1;
            float best = -2.0f;
            for (size_t a = i; a < e; ++a)
                for (size_t b = i; b < e; ++b) {
                    if (sides[a].poly < firstCap || !sides[a].up || sides[b].poly < firstCap || sides[b].up) continue;
                    const int t = sides[a].poly, u = sides[b].poly;
                    const int x = PlainThird(tris[size_t(t)], lo, hi), y = PlainThird(tris[size_t(u)], hi, lo);
                    if (x < 0 || y < 0 || x == y || PlainHas(sides, x, y)) continue;
                    const float flat = normal(lo, hi, x).Dot(normal(hi, lo, y));
                    if (flat > best) best = flat, bt = t, bu = u, bx = x, by = y;
                }
            if (bt < 0) continue;
            tris[size_t(bt)] = {lo, by, bx};
            tris[size_t(bu)] = {by, hi, bx};
            any = true;
        }
        if (!any) break;
        sides = PlainSides(tris, ends);
    }
    return flips;
}

// Random triangles on a few dozen vertices, then caps: pairs of triangles
// on edges the triangles have, one running each way, and a few more on
// edges the caps have: crowded edges whose flips take and block each
// other's diagonals.
TEST(HoleCaps, ManyCrowdedEdgesAreMendedAsThePlainRoundsMendThem)
{
    struct Case
    {
        int vertices, triangles, capPairs;
    };
    const Case cases[] = {{12, 10, 8}, {30, 40, 30}, {60, 150, 120}};
    int flipped = 0;
    for (const Case& c : cases)
        for (unsigned seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE(::testing::Message() << c.vertices << " vertices, seed " << seed);
            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            std::uniform_int_distribution<int> vert(0, c.vertices - 1);
            std::vector<KSVVector3f> pos;
            for (int v = 0; v < c.vertices; ++v) pos.push_back({u(rng), u(rng), 0.2f * u(rng)});
            auto triangle = [&](int a, int b) {
                int x = vert(rng);
                while (x == a || x == b) x = vert(rng);
                return Poly{a, b, x};
            };
            std::vector<Poly> tris;
            for (int t = 0; t < c.triangles; ++t) {
                const int a = vert(rng);
                int b = vert(rng);
                while (b == a) b = vert(rng);
                tris.push_back(triangle(a, b));
            }
            const int firstCap = int(tris.size());
            for (int k = 0; k < c.capPairs; ++k) {
                const Poly& on = tris[size_t(std::uniform_int_distribution<int>(0, int(tris.size()) - 1)(rng))];
                const int j = int(rng() % 3), a = on[size_t(j)], b = on[size_t((j + 1) % 3)];
                tris.push_back(triangle(a, b));
                tris.push_back(triangle(b, a));
            }
            KSVGeometry g;
            opsfix::Build(g, pos, tris);
            ASSERT_EQ(ksvops::TriangulateMendingCaps(g, firstCap), 0);
            std::vector<Poly> plain = tris;
            flipped += PlainMend(pos, plain, firstCap);
            EXPECT_EQ(opsfix::Polys(g), plain);
        }
    // Enough flips that their order shows.
    EXPECT_GT(flipped, 500);
}

}  // namespace
