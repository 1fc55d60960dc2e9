// Queries of an open point-data file: bounding boxes, volumes, leaf limits,
// node centres and the colour conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/particles/KSVParticle.h"
#include "particles/pointdata_util.h"

using namespace pdtest;

namespace {

// The identity matrix with translation in elements 12 to 14, as Volume below builds it. An object
// with nothing open must hand it back from both matrix forms of GetDataBoundingBox.
const KSVMatrix4f kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The unit box scaled by s around c.
KSVMatrix4f Volume(KSVVector3f c, float s) { return KSVMatrix4f{s, 0, 0, 0, 0, s, 0, 0, 0, 0, s, 0, c.x, c.y, c.z, 1}; }

// Compares byte for byte, so every float must match bit for bit, including the sign of a zero.
bool Same(const KSVMatrix4f& a, const KSVMatrix4f& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Writes a temporary file, opens it in pd and deletes the file on destruction, so each test gets a
// fresh file under one fixed name.
struct Fixture
{
    std::string path = TempPath("query.pd");
    std::vector<KSVVector3f> points;
    KSVPointData pd;

    // 1000 points in -1..1 and one far corner at (3, 5, 7).
    explicit Fixture(bool withColors = true)
    {
        points = Cloud(1000);
        // With the cloud inside -1..1, this corner makes the data box -1..3, -1..5, -1..7. The
        // bounding box and volume tests rely on these numbers.
        points.push_back(KSVVector3f{3, 5, 7});
        std::vector<KSVColor4f> c = Colors(static_cast<int>(points.size()));
        // Three UInt8 components per colour, or none at all when withColors is false.
        EXPECT_EQ(Save(path, points, withColors ? c.data() : nullptr, 3, ksv_dataTypeUInt8), 0);
        EXPECT_EQ(pd.OpenFile(path.c_str(), true, true), 0);
    }
    ~Fixture() { std::remove(path.c_str()); }
};

}  // namespace

TEST(PointDataQuery, BoundingBoxForms)
{
    // Never opened: every form of the query returns 6 and puts known values into its output.
    KSVPointData none;
    // Starts away from zero so that the reset is visible.
    KSVVector3f lo{1, 2, 3}, hi{4, 5, 6};
    EXPECT_EQ(none.GetDataBoundingBox(lo, hi), 6);
    EXPECT_EQ(lo, (KSVVector3f{0, 0, 0}));
    EXPECT_EQ(hi, (KSVVector3f{0, 0, 0}));
    // On failure the particle form leaves its argument as it was, unlike the other three forms.
    KSVParticle untouched{};
    untouched.shape = 77;
    EXPECT_EQ(none.GetDataBoundingBox(untouched), 6);
    EXPECT_EQ(untouched.shape, 77);
    KSVTransformation t;
    // Fills the struct with garbage so the test shows each checked field is written, not just left
    // alone.
    std::memset(&t, 0x7F, sizeof t);
    EXPECT_EQ(none.GetDataBoundingBox(t), 6);
    EXPECT_EQ(t.scale[1], 1.0f);
    EXPECT_EQ(t.position[2], 0.0f);
    EXPECT_EQ(t.rotation.m4, 1.0f);
    EXPECT_EQ(t.rotation.m1, 0.0f);
    EXPECT_TRUE(Same(t.matrix, kIdentity));
    KSVMatrix4f m;
    std::memset(&m, 0x7F, sizeof m);
    EXPECT_EQ(none.GetDataBoundingBox(m), 6);
    EXPECT_TRUE(Same(m, kIdentity));

    Fixture f;
    ASSERT_EQ(f.pd.GetDataBoundingBox(lo, hi), 0);
    EXPECT_EQ(lo, (KSVVector3f{-1, -1, -1}));
    EXPECT_EQ(hi, (KSVVector3f{3, 5, 7}));
    KSVParticle box{};
    ASSERT_EQ(f.pd.GetDataBoundingBox(box), 0);
    // The data box as half extents and centre: scale (3-(-1))/2=2, (5+1)/2=3, (7+1)/2=4, and
    // position (-1+3)/2=1, 2 and 3.
    EXPECT_EQ(box.shape, 5);
    EXPECT_EQ(box.scale, (KSVVector3f{2, 3, 4}));
    EXPECT_EQ(box.position, (KSVVector3f{1, 2, 3}));
    // The same box as a matrix: half extents on the diagonal, centre in elements 12 to 14.
    const KSVMatrix4f dataBox{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1};
    EXPECT_TRUE(Same(box.matrix, dataBox));
    ASSERT_EQ(f.pd.GetDataBoundingBox(t), 0);
    EXPECT_EQ(t.scale[2], 4.0f);
    EXPECT_EQ(t.position[1], 2.0f);
    EXPECT_TRUE(Same(t.matrix, dataBox));
    ASSERT_EQ(f.pd.GetDataBoundingBox(m), 0);
    EXPECT_TRUE(Same(m, dataBox));
}

TEST(PointDataQuery, VolumesSelectLeavesByTheirCentres)
{
    Fixture f;
    KSVMemory mem;
    // Starts at -1 so the reset to 0 is visible.
    int n = -1;
    KSVVector3f* p = nullptr;
    KSVColor4f* c = nullptr;

    // Missing the data box: nothing selected, nothing read, not even the records.
    const KSVMatrix4f away = Volume({20, 20, 20}, 1);
    // The volume spans 19..21 on each axis and so misses the data box, whose maximum is (3, 5, 7).
    EXPECT_FALSE(f.pd.TestIntersectionBetweenDataBBoxAndBVols(&away, 1, false));
    EXPECT_EQ(f.pd.GetData(false, n, mem, &p, &c, &away, 1, false, 0), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(p, nullptr);
    // The miss is decided from the data box alone, so the octree records are never read.
    EXPECT_EQ(f.pd.records, nullptr);
    // A null volume list with a count of 1 is refused with 8.
    EXPECT_EQ(f.pd.GetData(false, n, mem, &p, &c, nullptr, 1, false, 0), 8);

    // A volume around the far corner: just that leaf, whose centre is near the point.
    const KSVMatrix4f corner = Volume({3, 5, 7}, 0.6f);
    EXPECT_TRUE(f.pd.TestIntersectionBetweenDataBBoxAndBVols(&corner, 1, false));
    ASSERT_EQ(f.pd.GetData(false, n, mem, &p, &c, &corner, 1, false, 0), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(p[0], (KSVVector3f{3, 5, 7}));
    // Output arrays come from the caller's KSVMemory and are freed through it.
    ksvmem::Free(mem, p);
    ksvmem::Free(mem, c);

    // The same volume given inverted selects the same; so does a list where only the second one hits.
    KSVMatrix4f inv = corner;
    ASSERT_TRUE(inv.InvertInPlace());
    const KSVMatrix4f both[2] = {away, corner};
    KSVMatrix4f bothInv[2] = {away, inv};
    // Both entries must be inverted, because the true flag in the next call says every matrix in
    // the list is already inverted.
    ASSERT_TRUE(bothInv[0].InvertInPlace());
    ASSERT_EQ(f.pd.GetData(false, n, mem, &p, nullptr, bothInv, 2, true, 0), 0);
    EXPECT_EQ(n, 1);
    ksvmem::Free(mem, p);
    ASSERT_EQ(f.pd.GetData(false, n, mem, &p, nullptr, both, 2, false, 0), 0);
    EXPECT_EQ(n, 1);
    ksvmem::Free(mem, p);

    // Points inside the volume but in a leaf whose centre lies outside are not delivered.
    // (Leaf centres lie on half-integers here: the root centre is (1, 2, 3), the leaf edge 1.)
    EXPECT_EQ(f.pd.leafCellSize, 1.0f);
    // Reaches only ±1e-4 around the origin. Every half-integer centre is at least 0.5 away on each
    // axis, so no leaf is selected.
    const KSVMatrix4f thin = Volume({0, 0, 0}, 1e-4f);
    ASSERT_EQ(f.pd.GetData(false, n, mem, &p, nullptr, &thin, 1, false, 0), 0);
    EXPECT_EQ(n, 0);

    // The unimplemented flag: refused with volumes (after the records), ignored without.
    EXPECT_EQ(f.pd.GetData(true, n, mem, &p, nullptr, &corner, 1, false, 0), 17);
    EXPECT_NE(f.pd.records, nullptr);
    ASSERT_EQ(f.pd.GetData(true, n, mem, &p, nullptr, nullptr, 0, false, 0), 0);
    EXPECT_EQ(n, 1001);
    ksvmem::Free(mem, p);
    // Every output array has been freed, so the caller's count is back to zero.
    EXPECT_EQ(mem.currentBytes, 0);
}

TEST(PointDataQuery, LeavesAboveTheLimitGiveTheirCentre)
{
    Fixture f;
    KSVMemory mem;
    int n = 0;
    KSVVector3f* p = nullptr;
    KSVColor4f* c = nullptr;
    // With a limit of 1, each leaf holding more than one point gives a single entry at its centre.
    ASSERT_EQ(f.pd.GetData(false, n, mem, &p, &c, nullptr, 0, false, 1), 0);
    ASSERT_NE(c, nullptr);
    // at walks the output. Leaves add one entry each, in leafList order, and empty leaves add
    // none.
    int64_t at = 0, centres = 0;
    for (int l = 0; l < f.pd.numLeaves; ++l) {
        const KSVPointData::m_struct_Node& leaf = f.pd.records[f.pd.leafList[l]];
        if (leaf.numPoints > 1) {
            EXPECT_EQ(p[at], leaf.center);
            // Centre entries carry this exact value in r and a instead of a point colour.
            EXPECT_EQ(c[at].r, -3.1415927f);
            EXPECT_EQ(c[at].a, -3.1415927f);
            EXPECT_FALSE(leaf.loaded);  // answered without reading its points
            ++centres;
        } else if (leaf.numPoints == 1) {
            EXPECT_TRUE(leaf.loaded);
            EXPECT_EQ(p[at], leaf.positions[0]);
            // The file has three components, so the alpha of a real point reads back as 1.
            EXPECT_EQ(c[at].a, 1.0f);
        }
        at += leaf.numPoints > 0 ? 1 : 0;
    }
    EXPECT_EQ(at, n);
    EXPECT_GT(centres, 0);
    ksvmem::Free(mem, p);
    ksvmem::Free(mem, c);

    // Without colours in the file, positions come alone.
    Fixture plain(false);
    // c still holds the address freed above, so the null check below shows GetData clears it when
    // there are no colours.
    ASSERT_EQ(plain.pd.GetData(false, n, mem, &p, &c, nullptr, 0, false, 0), 0);
    EXPECT_EQ(n, 1001);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(c, nullptr);
    ksvmem::Free(mem, p);
}

TEST(PointDataQuery, NodeCentresByDepth)
{
    Fixture f;
    KSVMemory mem;
    int n = 0;
    KSVVector3f* centres = nullptr;
    // A null output pointer is refused with 20.
    EXPECT_EQ(f.pd.GetCachedDataOctreeNodeCenters(false, 0, n, mem, nullptr, nullptr, 0, false), 20);
    const KSVMatrix4f away = Volume({20, 20, 20}, 1);
    EXPECT_EQ(f.pd.GetCachedDataOctreeNodeCenters(false, 0, n, mem, &centres, &away, 1, false), 0);
    // A volume that misses the data box ends the query before the records are read.
    EXPECT_EQ(f.pd.records, nullptr);

    // Depth -1 gives only the root: one centre, that of record 0.
    ASSERT_EQ(f.pd.GetCachedDataOctreeNodeCenters(false, -1, n, mem, &centres, nullptr, 0, false), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(centres[0], f.pd.records[0].center);
    ksvmem::Free(mem, centres);

    // A depth past the leaves gives the leaf centres, in leafList order.
    ASSERT_EQ(f.pd.GetCachedDataOctreeNodeCenters(false, 999, n, mem, &centres, nullptr, 0, false), 0);
    ASSERT_EQ(n, f.pd.numLeaves);
    for (int l = 0; l < n; ++l) EXPECT_EQ(centres[l], f.pd.records[f.pd.leafList[l]].center);
    ksvmem::Free(mem, centres);

    // Depth-1 centres inside a volume around the positive octant only.
    const KSVMatrix4f octant = Volume({f.pd.records[0].center.x + 10.001f, 0, 0}, 10);
    // As with GetData, the true first flag is refused with 17 when volumes are given.
    EXPECT_EQ(f.pd.GetCachedDataOctreeNodeCenters(true, 1, n, mem, &centres, &octant, 1, false), 17);
    ASSERT_EQ(f.pd.GetCachedDataOctreeNodeCenters(false, 1, n, mem, &centres, &octant, 1, false), 0);
    int want = 0;
    // Counts the expected centres straight from the cached depth-1 array: 4 of the 8 children lie
    // on the positive-x side.
    for (int i = 0; i < f.pd.recordsPerDepth[1]; ++i) {
        const KSVVector3f& c = f.pd.centersPerDepth[1][i];
        want += c.IsInsideBox(octant, 0) ? 1 : 0;
    }
    EXPECT_EQ(n, want);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(f.pd.recordsPerDepth[1], 8);
    ksvmem::Free(mem, centres);
    EXPECT_EQ(mem.currentBytes, 0);
}

TEST(PointDataQuery, ColourConversion)
{
    struct Case
    {
        int components;
        ksv_enum_dataTypeFormats type;
        KSVColor4f in, want;
    };
    // k is 1/255, the step of a UInt8 colour. h is 0.3 after rounding to half precision.
    const float k = 0.003921569f, h = KSVHalf(0.3f).ToFloat();
    // Half and float keep values outside 0..1, such as 2 and -1. UInt8 truncates: 0.5*255=127.5
    // gives 127, and 0.2*255=51 gives 51. With three components alpha reads back as 1. One
    // component stores the mean of r, g and b: (0.3+0.6+0.9)/3=0.6. For {1,1,1} the mean
    // 3*0.3333333 falls just below 1, and 255 times it truncates to 254.
    const Case cases[] = {
        {3, ksv_dataTypeHalf, {0.3f, 2, -1, 0.5f}, {h, 2, -1, 1}},
        {3, ksv_dataTypeFloat, {0.3f, 2, -1, 0.5f}, {0.3f, 2, -1, 1}},
        {3, ksv_dataTypeUInt8, {0.5f, 1, 0, 0.5f}, {127 * k, 255 * k, 0, 1}},
        {4, ksv_dataTypeHalf, {0.3f, 2, -1, 0.5f}, {h, 2, -1, 0.5f}},
        {4, ksv_dataTypeFloat, {0.3f, 2, -1, 0.25f}, {0.3f, 2, -1, 0.25f}},
        {4, ksv_dataTypeUInt8, {0.5f, 1, 0, 0.2f}, {127 * k, 255 * k, 0, 51 * k}},
        {1, ksv_dataTypeHalf, {0.3f, 0.3f, 0.3f, 0}, {KSVHalf(0.9f * 0.3333333f).ToFloat(), 0, 0, 1}},
        {1, ksv_dataTypeFloat, {0.3f, 0.6f, 0.9f, 0}, {1.8f * 0.3333333f, 0, 0, 1}},
        {1, ksv_dataTypeUInt8, {1, 1, 1, 0}, {254 * k, 0, 0, 1}},
    };
    const std::string path = TempPath("convert.pd");
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.components << " components of type " << t.type);
        const std::vector<KSVVector3f> p = {{0, 0, 0}};
        KSVColor4f c = t.in;
        ASSERT_EQ(Save(path, p, &c, t.components, t.type), 0);
        KSVPointData pd;
        // Only the last flag set, which is still enough for colours to come back.
        ASSERT_EQ(pd.OpenFile(path.c_str(), false, true), 0);
        KSVMemory mem;
        int n = 0;
        KSVVector3f* pos = nullptr;
        KSVColor4f* col = nullptr;
        ASSERT_EQ(pd.GetData(false, n, mem, &pos, &col, nullptr, 0, false, 0), 0);
        ASSERT_EQ(n, 1);
        // A one-component file reads back as grey: r in all three channels and alpha 1.
        const KSVColor4f want = t.components == 1 ? KSVColor4f{t.want.r, t.want.r, t.want.r, 1} : t.want;
        EXPECT_FLOAT_EQ(col[0].r, want.r);
        EXPECT_FLOAT_EQ(col[0].g, want.g);
        EXPECT_FLOAT_EQ(col[0].b, want.b);
        // Alpha is compared exactly, since it is either stored unchanged or set to exactly 1.
        EXPECT_EQ(col[0].a, want.a);
        ksvmem::Free(mem, pos);
        ksvmem::Free(mem, col);
    }
    std::remove(path.c_str());
}
