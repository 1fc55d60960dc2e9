// Building, copying and clearing curves, the open/closed switch and the
// user-data store.
#include <cstring>
#include <string>
#include <utility>

#include "curves/curve_util.h"
#include "ksvlib/foundation/KSVMemory.h"

using curvetest::Make;

// A default curve has no points, length -1 as its uncomputed cache, every dirty flag set and
// memory tracking on.
TEST(CurveModel, FreshAndClearedCurvesAreUnset)
{
    KSVCurve c;
    EXPECT_EQ(c.points, nullptr);
    EXPECT_EQ(c.length, -1.0f);
    EXPECT_TRUE(c.tangentsDirty && c.upVectorsDirty && c.lengthsDirty);
    EXPECT_EQ(c.memory.track, 1);

    // threadingMode is expected to survive Clear, while points, user data and userWords do not.
    c.threadingMode = ksv_threadingMulti;
    Make(c, {{0, 0, 0}, {1, 0, 0}});
    c.userWords[2] = 99;
    ASSERT_EQ(c.AddUserData("M", 0), 0);
    EXPECT_GT(c.memory.currentBytes, 0);
    c.Clear();
    EXPECT_EQ(c.points, nullptr);
    EXPECT_EQ(c.userData, nullptr);
    EXPECT_EQ(c.userWords[2], 0u);
    EXPECT_EQ(c.memory.currentBytes, 0);
    EXPECT_EQ(c.threadingMode, ksv_threadingMulti);

    // An unset curve refuses user-data work and reports no radius.
    EXPECT_EQ(c.AddUserData("M", 0), 6);
    EXPECT_EQ(c.RemoveUserData("M"), 6);
    EXPECT_EQ(c.GetMaxRadius(), 0.0f);
}

TEST(CurveModel, EmptyCurvesCountAsSet)
{
    KSVCurve a, b;
    // Prepare(0), and Set with a null array and count 0, both give a non-null point block with
    // count 0, which counts as set.
    ASSERT_EQ(a.Prepare(0), 0);
    ASSERT_EQ(b.Set(static_cast<const KSVVector3f*>(nullptr), 0, nullptr, 0), 0);
    for (KSVCurve* c : {&a, &b}) {
        EXPECT_NE(c->points, nullptr);
        EXPECT_EQ(c->count, 0);
        // An empty set curve reports -1e32 rather than the 0 of an unset one, and it still accepts
        // user data.
        EXPECT_EQ(c->GetMaxRadius(), -1e32f);
        EXPECT_EQ(c->AddUserData("idx", 14), 0);
    }
}

TEST(CurveModel, BuildingFormsAndTheirRefusals)
{
    const KSVVector3f pos[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const KSVVector3f ups[2] = {{0, 0, 1}, {1, 0, 0}};
    KSVCurve c;

    // When there are fewer up vectors than points, the last one given repeats. One up fills all
    // three points; with two ups, point 2 gets the second.
    ASSERT_EQ(c.Set(pos, 3, ups, 1), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.points[i].up, (KSVVector3f{0, 0, 1}));
    ASSERT_EQ(c.Set(pos, 3, ups, 2), 0);  // the last given up vector repeats
    EXPECT_EQ(c.points[2].up, (KSVVector3f{1, 0, 0}));
    // Without up vectors, each point gets up (0, 1, 0), radius 1 and all three per-point dirty
    // flags.
    ASSERT_EQ(c.Set(pos, 3, nullptr, 0), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.points[i].position, pos[i]);
        EXPECT_EQ(c.points[i].up, (KSVVector3f{0, 1, 0}));
        EXPECT_EQ(c.points[i].radius, 1.0f);
        EXPECT_TRUE(c.points[i].tangentDirty && c.points[i].upDirty && c.points[i].segmentLengthDirty);
    }

    struct Case
    {
        const KSVVector3f* p;
        int n;
        const KSVVector3f* u;
        int un;
        int code;
    } cases[] = {{pos, 3, nullptr, 2, 8}, {nullptr, 3, nullptr, 0, 7}, {pos, -1, nullptr, 0, 7}};
    // A null up array with a positive up count gives 8, and null positions or a negative count
    // give 7. Each failure also clears the curve.
    for (const Case& k : cases) {
        EXPECT_EQ(c.Set(k.p, k.n, k.u, k.un), k.code);
        EXPECT_EQ(c.points, nullptr);  // a failed Set leaves the curve cleared
    }
    EXPECT_EQ(c.Prepare(-1), 7);
    EXPECT_EQ(c.points, nullptr);

    // The record form copies every carried field and marks the derived ones stale.
    KSVCurve::m_struct_ctrlPnt rec[2];
    rec[0].radius = 3.0f;
    rec[1].roll = 0.5f;
    rec[1].spare = 7;
    // A tangentDirty of 0 in the input comes back as 1, whatever the records say.
    rec[1].tangentDirty = 0;
    ASSERT_EQ(c.Set(rec, 2), 0);
    EXPECT_EQ(c.points[0].radius, 3.0f);
    EXPECT_EQ(c.points[1].spare, 7);
    EXPECT_EQ(c.points[1].tangentDirty, 1);
    EXPECT_EQ(c.GetMaxRadius(), 3.0f);
    EXPECT_EQ(c.Set(static_cast<const KSVCurve::m_struct_ctrlPnt*>(nullptr), 2), 7);
}

TEST(CurveModel, UserDataNamesTypesAndOrder)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});

    // Names of up to 63 characters are accepted; 64 characters give 156.
    const std::string n63(63, 'a'), n64(64, 'a');
    EXPECT_EQ(c.AddUserData(n63.c_str(), 14), 0);
    EXPECT_EQ(c.AddUserData(n64.c_str(), 14), 156);
    EXPECT_EQ(c.AddUserData("M", 0), 0);
    // Any repeated name gives 155.
    EXPECT_EQ(c.AddUserData("M", 0), 155);
    EXPECT_EQ(c.AddUserData("M", 2), 155);  // names are unique whatever the type
    EXPECT_EQ(c.AddUserData("m", 2), 0);    // case-sensitive
    // Empty and null names give 153. Types 4, 5, 10, 16 and -1 give 154, while these tests accept
    // types 0, 2, 9, 14 and 15.
    EXPECT_EQ(c.AddUserData("", 0), 153);
    EXPECT_EQ(c.AddUserData(nullptr, 0), 153);
    for (int type : {4, 5, 10, 16, -1}) EXPECT_EQ(c.AddUserData("q", type), 154) << type;
    // The name check comes before the type check.
    EXPECT_EQ(c.AddUserData(n64.c_str(), 4), 156);
    // Only the 63-character name, "M" and "m" were stored.
    ASSERT_EQ(c.userDataCount, 3);

    // New arrays are zero-filled and typed lookups refuse another type.
    const KSVVector3f* m = curvetest::Data<KSVVector3f>(c, "M", 0);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m[i], (KSVVector3f{0, 0, 0}));
    // GetUserData returns null for a type mismatch as well as for an unknown name.
    EXPECT_EQ(c.GetUserData("M", 2), nullptr);
    EXPECT_EQ(c.GetUserData("nope", 0), nullptr);

    // Removal keeps the order of the others.
    EXPECT_EQ(c.RemoveUserData("M"), 0);
    // Removing an absent name gives 157. Empty and over-long names give the same codes as in
    // AddUserData.
    EXPECT_EQ(c.RemoveUserData("M"), 157);
    EXPECT_EQ(c.RemoveUserData(""), 153);
    EXPECT_EQ(c.RemoveUserData(n64.c_str()), 156);
    ASSERT_EQ(c.userDataCount, 2);
    EXPECT_EQ(std::string(c.userData[0].name), n63);
    EXPECT_STREQ(c.userData[1].name, "m");
    // Removal by index ignores an out-of-range index, and removing the last entry frees the array.
    c.RemoveUserData(5);  // out of range: nothing
    c.RemoveUserData(0);
    EXPECT_STREQ(c.userData[0].name, "m");
    c.RemoveUserData(0);
    EXPECT_EQ(c.userDataCount, 0);
    EXPECT_EQ(c.userData, nullptr);

    // After Clear the store is gone with the points.
    ASSERT_EQ(c.AddUserData("x", 9), 0);
    c.Clear();
    // After Clear, AddUserData refuses with 6, as on a fresh curve.
    EXPECT_EQ(c.AddUserData("x", 9), 6);
}

TEST(CurveModel, MemoryLimitRefusesUserDataAndLeavesTheRestAlone)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {1, 0, 0}});
    ASSERT_EQ(c.AddUserData("a", 14), 0);
    c.memory.limitOn = 1;
    // The limit equals the bytes already in use, so any further allocation fails with 10. The
    // store and the points are left as they were.
    c.memory.limitBytes = c.memory.currentBytes;  // not one byte more
    EXPECT_EQ(c.AddUserData("b", 15), 10);
    EXPECT_EQ(c.userDataCount, 1);
    EXPECT_EQ(c.count, 2);
    // Building clears, which lifts the limit.
    Make(c, {{0, 0, 0}, {1, 0, 0}});
    EXPECT_EQ(c.memory.limitOn, 0);
}

TEST(CurveModel, CopiesCarryUserDataClosedAndWordsButNoCache)
{
    KSVCurve src;
    Make(src, {{0, 0, 0}, {3, 0, 0}, {3, 4, 0}}, true);
    src.userWords[0] = 0x1234;
    src.userWords[4] = 7;
    ASSERT_EQ(src.AddUserData("C", 2), 0);
    ASSERT_EQ(src.AddUserData("k", 9), 0);
    curvetest::Data<KSVColor4f>(src, "C", 2)[2] = {1, 2, 3, 4};
    curvetest::Data<unsigned char>(src, "k", 9)[1] = 200;
    // The closed 3-4-5 triangle has length 3 + 4 + 5 = 12.
    EXPECT_FLOAT_EQ(src.GetLength(), 12.0f);

    KSVCurve dst;
    ASSERT_EQ(dst.Set(src), 0);
    EXPECT_EQ(dst.count, 3);
    EXPECT_EQ(dst.closed, 1);
    EXPECT_EQ(dst.userWords[0], 0x1234u);
    EXPECT_EQ(dst.userWords[4], 7u);
    // The copy starts with length -1 and its lengths marked dirty, rather than taking the source's
    // cached length.
    EXPECT_EQ(dst.length, -1.0f);
    EXPECT_TRUE(dst.lengthsDirty && dst.points[0].segmentLengthDirty);
    ASSERT_EQ(dst.userDataCount, 2);
    EXPECT_STREQ(dst.userData[0].name, "C");
    EXPECT_EQ(curvetest::Data<KSVColor4f>(dst, "C", 2)[2].b, 3.0f);
    EXPECT_EQ(curvetest::Data<unsigned char>(dst, "k", 9)[1], 200);
    // The user-data arrays are copied into new blocks, not shared.
    EXPECT_NE(dst.userData[0].data, src.userData[0].data);

    // Copying an unset curve fails and clears.
    KSVCurve unset;
    EXPECT_EQ(dst.Set(unset), 6);
    EXPECT_EQ(dst.points, nullptr);

    // Copying a curve onto itself keeps its data.
    ASSERT_EQ(src.Set(src), 0);
    EXPECT_EQ(src.count, 3);
    EXPECT_EQ(src.closed, 1);
    EXPECT_EQ(src.userWords[0], 0x1234u);
    EXPECT_EQ(curvetest::Data<unsigned char>(src, "k", 9)[1], 200);
    EXPECT_FLOAT_EQ(src.GetLength(), 12.0f);
}

TEST(CurveModel, OpenClosedSwitchMarksOnlyTheEnds)
{
    KSVCurve c;
    Make(c, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    // EvaluateDynamicData fills the caches, so the checks below can tell whether each switch
    // clears them.
    c.EvaluateDynamicData(false);
    ASSERT_FLOAT_EQ(c.GetLength(), 2.0f);

    c.SetAsOpen();  // already open: nothing
    EXPECT_FLOAT_EQ(c.length, 2.0f);
    EXPECT_EQ(c.lengthsDirty, 0);

    // Closing adds the segment from point 2 back to point 0. Both end points' tangents and point
    // 2's segment length go stale, while point 1's tangent and point 0's segment length stay
    // clean. The new length is 2 + sqrt 2.
    c.SetAsClosed();
    EXPECT_EQ(c.length, -1.0f);
    EXPECT_TRUE(c.tangentsDirty && c.lengthsDirty);
    EXPECT_EQ(c.points[0].tangentDirty, 1);
    EXPECT_EQ(c.points[0].segmentLengthDirty, 0);
    EXPECT_EQ(c.points[1].tangentDirty, 0);
    EXPECT_TRUE(c.points[2].tangentDirty && c.points[2].segmentLengthDirty);
    EXPECT_NEAR(c.GetLength(), 2.0f + std::sqrt(2.0f), 1e-6f);

    const float cached = c.length;
    c.SetAsClosed();  // already closed: flags and cache untouched
    EXPECT_EQ(c.length, cached);
    EXPECT_EQ(c.lengthsDirty, 0);

    KSVCurve empty;
    ASSERT_EQ(empty.Prepare(0), 0);
    // A curve with no points stays open.
    empty.SetAsClosed();
    EXPECT_EQ(empty.closed, 0);
}

TEST(CurveModel, MovingHandsOverBlocksAndBytes)
{
    KSVCurve a;
    Make(a, {{0, 0, 0}, {1, 0, 0}});
    ASSERT_EQ(a.AddUserData("M", 0), 0);
    const int64_t bytes = a.memory.currentBytes;
    // The move leaves a with no points and zero bytes, and b takes both the blocks and their byte
    // count.
    KSVCurve b(std::move(a));
    EXPECT_EQ(a.points, nullptr);
    EXPECT_EQ(a.memory.currentBytes, 0);
    EXPECT_EQ(b.count, 2);
    EXPECT_EQ(b.memory.currentBytes, bytes);
    b.Clear();
    EXPECT_EQ(b.memory.currentBytes, 0);
}
