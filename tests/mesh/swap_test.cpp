// Component swapping: permutations, duplication, kept components, and which
// derived data each data kind drops.
#include <gtest/gtest.h>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/build_test_util.h"

namespace {

using C = KSVGeometry::m_enum_components;
using D = KSVGeometry::m_enum_data;

// One triangle with every swappable array filled with distinct values.
void MakeTriangle(KSVGeometry& g)
{
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int idx[3] = {0, 1, 2};
    const float uvw[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const float col[12] = {.1f, .2f, .3f, .4f, .5f, .6f, .7f, .8f, .9f, 1.f, 1.1f, 1.2f};
    buildtest::SetArgs a;
    a.pos = pos;
    a.numVert = 3;
    a.polyFirst = idx;
    a.numPoly = 1;
    a.polyForm = 19;
    a.nodeNrm = {uvw, nullptr, 3, 0};
    a.nodeUvw = {uvw, nullptr, 3, 0};
    a.nodeCol = {col, nullptr, 3, 2};
    a.mot = {uvw, 3, 0};
    ASSERT_EQ(0, buildtest::SetFrom(g, a));
}

TEST(SwapComponents, RewritesEveryElementOfTheChosenKind)
{
    struct Case
    {
        D kind;
        int c[4];
        float first[4];  // expected components of element 0
    };
    const Case cases[] = {
        {KSVGeometry::dataNodeUvw, {2, 1, 0, 3}, {3, 2, 1}},
        {KSVGeometry::dataNodeUvw, {0, 0, 0, 3}, {1, 1, 1}},
        {KSVGeometry::dataNodeUvw, {7, -1, 0, 3}, {1, 2, 1}},  // 7 and -1 keep their component
        {KSVGeometry::dataNodeUvw, {1, 2, 3, 3}, {2, 3, 3}},   // 3 keeps z of a three-component kind
        {KSVGeometry::dataNodeNrm, {1, 2, 0, 0}, {2, 3, 1}},
        {KSVGeometry::dataVertMot, {2, 2, 2, 0}, {3, 3, 3}},
        {KSVGeometry::dataVertPos, {1, 0, 2, 0}, {0, 0, 0}},
        {KSVGeometry::dataNodeCol, {3, 2, 1, 0}, {.4f, .3f, .2f, .1f}},
        {KSVGeometry::dataNodeCol, {3, 3, 3, 9}, {.4f, .4f, .4f, .4f}},
    };
    for (const Case& k : cases) {
        KSVGeometry g;
        MakeTriangle(g);
        ASSERT_EQ(0, g.Modify_SwapComponents(k.kind, C(k.c[0]), C(k.c[1]), C(k.c[2]), C(k.c[3])));
        const float* e = nullptr;
        switch (k.kind) {
            case KSVGeometry::dataVertPos: e = &g.vertPos[1].x; break;
            case KSVGeometry::dataVertMot: e = &g.vertMot[0].x; break;
            case KSVGeometry::dataNodeNrm: e = &g.nodeNrm[0].x; break;
            case KSVGeometry::dataNodeUvw: e = &g.nodeUvw[0].x; break;
            default: e = &g.nodeCol[0].r; break;
        }
        const int width = k.kind == KSVGeometry::dataNodeCol ? 4 : 3;
        const float* expect = k.first;
        const float posSecond[3] = {0, 1, 0};  // vertex 1 (1,0,0) swapped x<->y
        if (k.kind == KSVGeometry::dataVertPos) expect = posSecond;
        for (int i = 0; i < width; ++i) EXPECT_EQ(expect[i], e[i]) << "kind " << k.kind << " component " << i;
    }
}

TEST(SwapComponents, IdentityAndNoWork)
{
    KSVGeometry g;
    MakeTriangle(g);
    ASSERT_NE(nullptr, g._DynGetVertUvw());
    ASSERT_NE(nullptr, g._DynGetVertCol());
    // The identity touches neither the data nor the cached per-vertex values.
    EXPECT_EQ(0, g.Modify_SwapComponents(KSVGeometry::dataNodeUvw, C(0), C(1), C(2), C(3)));
    EXPECT_EQ(0, g.Modify_SwapComponents(KSVGeometry::dataNodeCol, C(0), C(1), C(2), C(3)));
    EXPECT_NE(nullptr, g.dynVertUvw);
    EXPECT_NE(nullptr, g.dynVertCol);
    EXPECT_EQ(1.0f, g.nodeUvw[0].x);

    // A real swap drops only its own kind's per-vertex values.
    EXPECT_EQ(0, g.Modify_SwapComponents(KSVGeometry::dataNodeUvw, C(2), C(1), C(0), C(3)));
    EXPECT_EQ(nullptr, g.dynVertUvw);
    EXPECT_NE(nullptr, g.dynVertCol);
    EXPECT_EQ(0, g.Modify_SwapComponents(KSVGeometry::dataNodeCol, C(1), C(1), C(1), C(1)));
    EXPECT_EQ(nullptr, g.dynVertCol);

    // Positions invalidate everything.
    ASSERT_NE(nullptr, g._DynGetVertNrm());
    EXPECT_EQ(0, g.Modify_SwapComponents(KSVGeometry::dataVertPos, C(2), C(1), C(0), C(3)));
    EXPECT_EQ(nullptr, g.dynVertNrm);

    // Unknown kind: 7 on a mesh with vertices, 0 on an empty one.
    EXPECT_EQ(7, g.Modify_SwapComponents(static_cast<D>(5), C(2), C(1), C(0), C(3)));
    KSVGeometry empty;
    EXPECT_EQ(0, empty.Modify_SwapComponents(static_cast<D>(5), C(2), C(1), C(0), C(3)));

    // A missing array is no work.
    KSVGeometry bare;
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const int idx[3] = {0, 1, 2};
    buildtest::SetArgs a;
    a.pos = pos;
    a.numVert = 3;
    a.polyFirst = idx;
    a.numPoly = 1;
    a.polyForm = 19;
    ASSERT_EQ(0, buildtest::SetFrom(bare, a));
    EXPECT_EQ(0, bare.Modify_SwapComponents(KSVGeometry::dataVertMot, C(2), C(1), C(0), C(3)));
    EXPECT_EQ(0, bare.Modify_SwapComponents(KSVGeometry::dataNodeUvw, C(2), C(1), C(0), C(3)));
}

}  // namespace
