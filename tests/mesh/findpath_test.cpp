/*
 * Tests KSVGeometry::FindPath on small meshes: shortest routes by edge length, a caller's buffer
 * against an array the call allocates, the path-length cap, error codes for bad input, separate
 * islands, and scratch buffers kept across calls. Each mesh must go through FindPath_prepare
 * before searching, and _DynClear(resetAll) undoes that preparation. The Find helper makes one
 * call, copies the path into a Search and checks the KSVMemory charges. Whatever the outcome, only
 * the returned path array may stay charged, and freeing it must bring the charge back to zero.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Holds the outcome of one Find call. error starts at -99, a value no case expects, so a call that
// never sets it shows up as a mismatch.
struct Search
{
    bool found = false;
    int error = -99;
    // Goes in as the largest path length allowed (0 in most calls) and comes back as the number of
    // vertices written.
    int count = 0;
    std::vector<int> path;
};

// Runs FindPath with a path array allocated by the call (count <= 0) or a
// caller's buffer (bufferSize > 0), per-call scratch buffers, and checks that
// nothing but the returned path stays charged.
Search Find(const KSVGeometry& g, int from, int to, int count = 0, const char* mask = nullptr, int mode = 0,
            int bufferSize = 0)
{
    Search s;
    KSVMemory mem;
    // Filled with -7 so that slots FindPath did not write stay recognisable. The vector is empty
    // when the call is to allocate the path itself.
    std::vector<int> buffer(bufferSize > 0 ? bufferSize : 0, -7);
    int* path = bufferSize > 0 ? buffer.data() : nullptr;
    s.count = count;
    // The three null scratch pointers make the call take its dist, pred and open buffers from mem
    // for this call only, so they must be released again before it returns.
    s.found = g.FindPath(from, to, path, s.count, mode, mask, s.error, mem, nullptr, nullptr, nullptr);
    // With a caller's buffer the path must be written in place, not through a new pointer, and
    // nothing may be charged to mem.
    if (path && bufferSize > 0) {
        EXPECT_EQ(path, buffer.data());
        s.path.assign(path, path + s.count);
        EXPECT_EQ(mem.currentBytes, 0);
    } else if (path) {
        s.path.assign(path, path + s.count);
        EXPECT_EQ(mem.currentBytes, static_cast<int64_t>(ksvmem::RealSize(path)));
        ksvmem::Free(mem, path);
    }
    // This also holds on failure, when path stays null.
    EXPECT_EQ(mem.currentBytes, 0);
    return s;
}

// 3 x 1 quads: bottom row 0..3, top row 4..7.
void Strip(KSVGeometry& g) { ksvtest::MakeGrid(g, 3, 1); }

}  // namespace

TEST(FindPath, ShortestPaths)
{
    KSVGeometry g;
    Strip(g);
    ASSERT_TRUE(g.FindPath_prepare(false));
    // A 0 entry shuts vertex 1 out, so 0 to 2 has to go up through the top row: 0, 4, 5, 6, 2.
    const char noOne[8] = {1, 0, 1, 1, 1, 1, 1, 1};
    struct Case
    {
        const char* what;
        int from, to;
        const char* mask;
        std::vector<int> path;
    };
    const Case cases[] = {
        {"along the bottom", 0, 3, nullptr, {0, 1, 2, 3}},
        {"backwards", 3, 0, nullptr, {3, 2, 1, 0}},
        {"one step", 5, 6, nullptr, {5, 6}},
        {"around a masked vertex", 0, 2, noOne, {0, 4, 5, 6, 2}},
        // Two routes of equal length: the one through the lower index was reached first.
        {"tie", 0, 5, nullptr, {0, 1, 5}},
    };
    for (const Case& c : cases) {
        const Search s = Find(g, c.from, c.to, 0, c.mask);
        EXPECT_TRUE(s.found) << c.what;
        EXPECT_EQ(s.error, 0) << c.what;
        EXPECT_EQ(s.count, static_cast<int>(c.path.size())) << c.what;
        EXPECT_EQ(s.path, c.path) << c.what;
    }

    // Edges count by length, not by steps: a long bottom edge makes the way over the top shorter.
    g.vertPos[1] = {1, -5, 0};
    // Moving vertex 1 far below the strip stretches both bottom edges at it, so the four-edge
    // route over the top now costs less than the two-edge bottom route.
    const Search s = Find(g, 0, 2);
    EXPECT_EQ(s.path, (std::vector<int>{0, 4, 5, 6, 2}));
}

TEST(FindPath, CallersBufferAndCapacity)
{
    KSVGeometry g;
    Strip(g);
    ASSERT_TRUE(g.FindPath_prepare(false));
    // The count of 10 matches the buffer size, so the path cap equals the room the caller
    // provides.
    Search s = Find(g, 0, 2, 10, nullptr, 0, 10);  // a caller's buffer of 10
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.path, (std::vector<int>{0, 1, 2}));

    // The cap is inclusive: a 4-vertex path fails with 146 at a cap of 3 and succeeds at a cap of
    // 4. A refused path leaves count at 0 and returns no array.
    s = Find(g, 0, 3, 3);  // a path of 4 vertices, at most 3 allowed: no array
    EXPECT_FALSE(s.found);
    EXPECT_EQ(s.error, 146);
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.path.empty());
    s = Find(g, 0, 3, 4);
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.count, 4);
}

TEST(FindPath, Errors)
{
    KSVGeometry g;
    Strip(g);
    KSVGeometry unprepared;
    Strip(unprepared);
    KSVGeometry noPositions;
    Strip(noPositions);
    ASSERT_TRUE(noPositions.FindPath_prepare(false));
    // Freeing vertPos after preparing gives a mesh that is prepared but has no positions, which is
    // the case that yields error 6.
    ksvmem::Free(noPositions.memory, noPositions.vertPos);
    ASSERT_TRUE(g.FindPath_prepare(false));
    const char toMasked[8] = {1, 1, 1, 0, 1, 1, 1, 1};
    const char fromMasked[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    struct Case
    {
        const char* what;
        const KSVGeometry* mesh;
        int from, to, mode;
        const char* mask;
        int error;
    };
    // from equal to to is refused with -2 rather than returning a one-vertex path. An index out of
    // range (7) wins over a mesh that is not prepared (20).
    const Case cases[] = {
        {"from equals to", &g, 2, 2, 0, nullptr, -2},
        {"mode 1", &g, 0, 3, 1, nullptr, 21},
        {"to outside", &g, 0, 8, 0, nullptr, 7},
        {"from negative", &g, -1, 3, 0, nullptr, 7},
        {"not prepared", &unprepared, 0, 3, 0, nullptr, 20},
        {"not prepared and outside: the later test wins", &unprepared, 0, 99, 0, nullptr, 7},
        {"no positions", &noPositions, 0, 3, 0, nullptr, 6},
        {"masked target", &g, 0, 3, 0, toMasked, 28},
        {"masked start", &g, 0, 3, 0, fromMasked, 28},
    };
    // Every failure must leave count at 0 and return no path, and Find also checks that no scratch
    // memory stays charged.
    for (const Case& c : cases) {
        const Search s = Find(*c.mesh, c.from, c.to, 0, c.mask, c.mode);
        EXPECT_FALSE(s.found) << c.what;
        EXPECT_EQ(s.error, c.error) << c.what;
        EXPECT_EQ(s.count, 0) << c.what;
        EXPECT_TRUE(s.path.empty()) << c.what;
    }

    // The cache cleared after the preparation: 20.
    g._DynClear(KSVGeometry::resetAll);
    EXPECT_EQ(Find(g, 0, 3).error, 20);
}

TEST(FindPath, SeparateIslands)
{
    KSVGeometry g;
    // Two triangles far apart, vertices 0 to 2 and 3 to 5, share no edge, so no path leads from 0
    // to 4.
    ksvtest::SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 0, 0}, {6, 0, 0}, {5, 1, 0}}, {3, 3},
                     {0, 1, 2, 3, 4, 5});
    // With island ids the call refuses before taking any buffer; without them the search runs dry.
    for (bool islands : {true, false}) {
        g._DynClear(KSVGeometry::resetAll);
        ASSERT_TRUE(g.FindPath_prepare(islands));
        KSVMemory owner, mem;
        // Kept scratch buffers whose owner is a separate KSVMemory, so whatever they grow to is
        // charged to owner and not to mem.
        KSVMemory::__TemporaryMemoryStruct dist, pred, open;
        dist.owner = pred.owner = open.owner = &owner;
        int* path = nullptr;
        int count = 0, error = 0;
        EXPECT_FALSE(g.FindPath(0, 4, path, count, 0, nullptr, error, mem, &dist, &pred, &open));
        EXPECT_EQ(error, 28);
        EXPECT_EQ(path, nullptr);
        // dist.data is null only when island ids were prepared. This shows the early refusal
        // happens before any buffer is taken, while a search that runs dry has already grown dist.
        EXPECT_EQ(dist.data != nullptr, !islands);
        ksvmem::Free(owner, dist.data);
        ksvmem::Free(owner, pred.data);
        ksvmem::Free(owner, open.data);
        EXPECT_EQ(owner.currentBytes, 0);
    }
}

TEST(FindPath, KeptScratchBuffersAreReused)
{
    KSVGeometry g;
    Strip(g);
    ASSERT_TRUE(g.FindPath_prepare(true));
    KSVMemory owner, mem;
    KSVMemory::__TemporaryMemoryStruct dist, pred, open;
    dist.owner = pred.owner = open.owner = &owner;
    int64_t held = -1;
    // Over three runs the owner's charge must stay at the first run's value, so the kept buffers
    // are reused and not grown again.
    for (int run = 0; run < 3; ++run) {
        int* path = nullptr;
        int count = 0, error = -1;
        ASSERT_TRUE(g.FindPath(0, 5, path, count, 0, nullptr, error, mem, &dist, &pred, &open));
        ASSERT_EQ(count, 3);
        EXPECT_EQ(path[1], 1);
        ksvmem::Free(mem, path);
        EXPECT_EQ(mem.currentBytes, 0);  // kept buffers are charged to their owner only
        if (held < 0) held = owner.currentBytes;
        EXPECT_EQ(owner.currentBytes, held);
        // The dist buffer must hold at least 4 bytes for each of the strip's 8 vertices.
        EXPECT_GE(dist.capacityBytes, 4 * 8);
    }
    ksvmem::Free(owner, dist.data);
    ksvmem::Free(owner, pred.data);
    ksvmem::Free(owner, open.data);

    // A limit that refuses the per-call buffers: 10, nothing left charged.
    KSVMemory tight;
    tight.limitOn = 1;
    // A 16-byte limit is too small for the per-call scratch for 8 vertices. The call fails with 10
    // and must release whatever it took before failing.
    tight.limitBytes = 16;
    int* path = nullptr;
    int count = 0, error = 0;
    EXPECT_FALSE(g.FindPath(0, 7, path, count, 0, nullptr, error, tight, nullptr, nullptr, nullptr));
    EXPECT_EQ(error, 10);
    EXPECT_EQ(tight.currentBytes, 0);
}
