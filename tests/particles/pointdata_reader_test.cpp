// The point-data reader: round trips, the open/cached/loaded states, and
// files that lie about their contents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "particles/pointdata_util.h"

using namespace pdtest;

namespace {

// Orders points by x, then y, then z, so that point sets can be compared whatever order GetData
// delivers them in.
bool Less(const KSVVector3f& a, const KSVVector3f& b) { return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z); }

// Every point of the file through GetData, with its colour.
struct AllPoints
{
    // -99 marks a result that was never set.
    int rc = -99;
    std::vector<KSVVector3f> positions;
    std::vector<KSVColor4f> colors;
    bool hadColors = false;
};

// Runs one full query with no volumes and a leaf limit of 0, which delivers every point. It copies
// the arrays out, frees them through the caller's KSVMemory and checks that nothing is left
// charged.
AllPoints GetAll(KSVPointData& pd)
{
    AllPoints out;
    KSVMemory mem;
    KSVVector3f* p = nullptr;
    KSVColor4f* c = nullptr;
    int n = 0;
    out.rc = pd.GetData(false, n, mem, &p, &c, nullptr, 0, false, 0);
    if (p) out.positions.assign(p, p + n);
    if (c) out.colors.assign(c, c + n);
    out.hadColors = c != nullptr;
    ksvmem::Free(mem, p);
    ksvmem::Free(mem, c);
    EXPECT_EQ(mem.currentBytes, 0);
    return out;
}

}  // namespace

TEST(PointDataReader, RoundTripGivesTheSamePointsInBothThreadingModes)
{
    const std::vector<KSVVector3f> p = Cloud(3000);
    std::vector<KSVColor4f> c = Colors(3000);
    // Sorted copy of the input, compared with the sorted output at the end.
    std::vector<KSVVector3f> want = p;
    std::sort(want.begin(), want.end(), Less);
    for (ksv_enum_threading mode : {ksv_threadingSingle, ksv_threadingMulti}) {
        const std::string path = TempPath("roundtrip.pd");
        ASSERT_EQ(Save(path, p, c.data(), 4, ksv_dataTypeFloat, true, 5, mode), 0);
        KSVPointData pd;
        ASSERT_EQ(pd.OpenFile(path.c_str(), true, true), 0);
        // The version stored in the file, read back from its version chunk.
        EXPECT_EQ(pd.classVersion, 4060);
        EXPECT_EQ(pd.boxMin, (KSVVector3f{-1, -1, -1}));
        EXPECT_EQ(pd.boxMax, (KSVVector3f{1, 1, 1}));
        ASSERT_NE(pd.infoText, nullptr);
        // The info text must record the point count.
        EXPECT_NE(std::string(pd.infoText).find("positions     3000"), std::string::npos);
        AllPoints all = GetAll(pd);
        ASSERT_EQ(all.rc, 0);
        ASSERT_EQ(all.positions.size(), 3000u);
        ASSERT_EQ(all.colors.size(), 3000u);
        // Each point keeps its own colour, and its reindex names it.
        int checked = 0;
        for (int l = 0; l < pd.numLeaves; ++l) {
            const KSVPointData::m_struct_Node& leaf = pd.records[pd.leafList[l]];
            ASSERT_TRUE(leaf.loaded);
            for (int j = 0; j < leaf.numPoints; ++j, ++checked) {
                // reindex maps a slot within the leaf back to the point's index in the saved
                // input.
                const int i = leaf.reindex[j];
                EXPECT_EQ(leaf.positions[j], p[i]);
                // The output follows leafList order and then the slots within each leaf, so
                // checked indexes the output colour of the same point.
                EXPECT_EQ(all.colors[checked].b, c[i].b);
            }
        }
        EXPECT_EQ(checked, 3000);
        // Sorting both sides compares them as sets of positions.
        std::sort(all.positions.begin(), all.positions.end(), Less);
        EXPECT_TRUE(all.positions == want);
        std::remove(path.c_str());
    }
}

TEST(PointDataReader, OptionalChunksAndTheOpenState)
{
    const std::string path = TempPath("states.pd");
    const std::vector<KSVVector3f> p = Cloud(800);
    std::vector<KSVColor4f> c = Colors(800);
    ASSERT_EQ(Save(path, p, c.data(), 3, ksv_dataTypeUInt8, true), 0);

    KSVPointData pd;
    // With both flags off, the query below gives no colours and no reindex.
    ASSERT_EQ(pd.OpenFile(path.c_str(), false, false), 0);
    EXPECT_TRUE(pd.IsAlreadyOpen(path.c_str()));
    // IsAlreadyOpen compares path strings, so one extra character counts as another file.
    EXPECT_FALSE(pd.IsAlreadyOpen((path + "x").c_str()));
    EXPECT_EQ(pd.records, nullptr);  // records wait for the first query
    EXPECT_GE(pd.leafDepth, 1);
    AllPoints all = GetAll(pd);
    EXPECT_EQ(all.rc, 0);
    EXPECT_FALSE(all.hadColors);  // not wanted: no colours, no reindex
    EXPECT_EQ(pd.records[pd.leafList[0]].reindex, nullptr);

    // The same path again keeps everything cached.
    KSVPointData::m_struct_Node* records = pd.records;
    const int64_t bytes = pd.memory.currentBytes;
    EXPECT_EQ(pd.OpenFile(path.c_str(), true, true), 0);
    EXPECT_EQ(pd.records, records);
    EXPECT_EQ(pd.memory.currentBytes, bytes);
    // Leaves read by the earlier query stay loaded across the reopen.
    EXPECT_TRUE(pd.records[pd.leafList[0]].loaded);

    // Drops the leaf data but keeps the records. The next call drops the records and the leaf list
    // too.
    pd.ClearOctreeNodeDataCaches();
    EXPECT_FALSE(pd.records[pd.leafList[0]].loaded);
    EXPECT_EQ(pd.records[pd.leafList[0]].positions, nullptr);
    pd.ClearCachedOctreeChunk();
    EXPECT_EQ(pd.records, nullptr);
    EXPECT_EQ(pd.leafList, nullptr);

    // Another path (the same file by another name) starts over with colours.
    const std::string other = TempPath("states_link.pd");
    // Removes a link left by an earlier run, since symlink fails if the name exists.
    std::remove(other.c_str());
    ASSERT_EQ(symlink(path.c_str(), other.c_str()), 0);
    // A different path string reads everything again, this time with colours.
    ASSERT_EQ(pd.OpenFile(other.c_str(), true, true), 0);
    all = GetAll(pd);
    EXPECT_TRUE(all.hadColors);
    EXPECT_EQ(pd.colorComponents, 3);
    EXPECT_EQ(pd.colorBytes, 1);
    EXPECT_NE(pd.records[pd.leafList[0]].reindex, nullptr);
    // Clear releases every byte it charged and closes the file.
    pd.Clear();
    EXPECT_EQ(pd.memory.currentBytes, 0);
    EXPECT_EQ(pd.file, nullptr);

    // A file without colours asked for colours: none.
    const std::string plain = TempPath("states_plain.pd");
    ASSERT_EQ(Save(plain, p), 0);
    ASSERT_EQ(pd.OpenFile(plain.c_str(), true, true), 0);
    EXPECT_FALSE(GetAll(pd).hadColors);
    // Asking for colours from a file without a colour chunk or a reindex chunk gives neither, and
    // no error.
    EXPECT_FALSE(pd.colorsPresent);
    EXPECT_FALSE(pd.reindexPresent);

    // Without the info string and version chunks: null text, version 1.
    std::vector<Chunk> chunks = Split(ksvtest::ReadFile(plain));
    // The higher index goes first, so that index 0 still names the same chunk when it is erased.
    chunks.erase(chunks.begin() + 2);
    chunks.erase(chunks.begin());
    ksvtest::WriteFile(plain, Join(chunks));
    ASSERT_EQ(pd.OpenFile(path.c_str(), false, false), 0);  // elsewhere first, so the next open reads again
    ASSERT_EQ(pd.OpenFile(plain.c_str(), false, false), 0);
    EXPECT_EQ(pd.infoText, nullptr);
    // With no version chunk, the version defaults to 1.
    EXPECT_EQ(pd.classVersion, 1);
    EXPECT_EQ(GetAll(pd).positions.size(), 800u);
    std::remove(path.c_str());
    std::remove(other.c_str());
    std::remove(plain.c_str());
}

TEST(PointDataReader, FilesThatCannotOpen)
{
    KSVPointData pd;
    // A null path gives 20. Missing files, folders and FIFOs give 45.
    EXPECT_EQ(pd.OpenFile(nullptr, false, false), 20);
    EXPECT_EQ(pd.OpenFile(TempPath("missing.pd").c_str(), false, false), 45);
    EXPECT_EQ(pd.OpenFile(::testing::TempDir().c_str(), false, false), 45);  // a folder
    const std::string fifo = TempPath("fifo.pd");
    std::remove(fifo.c_str());
    // Opening a FIFO for reading could block until a writer appears. The expected 45 must come
    // back at once.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(pd.OpenFile(fifo.c_str(), false, false), 45);  // at once, no writer needed
    std::remove(fifo.c_str());
    const std::string longPath(2048, 'a');
    // 2048 characters is refused as too long with 7. 2047 passes the length check and fails only
    // because no such file exists.
    EXPECT_EQ(pd.OpenFile(longPath.c_str(), false, false), 7);
    EXPECT_EQ(pd.OpenFile(longPath.substr(0, 2047).c_str(), false, false), 45);
    // Failed opens leave no file held and an empty path.
    EXPECT_EQ(pd.file, nullptr);
    EXPECT_EQ(pd.path[0], '\0');
}

// One damaged file per row: what opening gives, then what the first query gives.
TEST(PointDataReader, DamagedFiles)
{
    const std::string good = TempPath("good.pd"), bad = TempPath("bad.pd");
    std::vector<KSVColor4f> c = Colors(200);
    // 200 points with four half-precision components, so 8 bytes of colour per point.
    ASSERT_EQ(Save(good, Cloud(200), c.data(), 4, ksv_dataTypeHalf, true), 0);
    const std::string file = ksvtest::ReadFile(good);
    const std::vector<Chunk> chunks = Split(file);
    // The good file splits into seven chunks. The octree records are parsed from chunk 3.
    ASSERT_EQ(chunks.size(), 7u);
    const std::vector<Record> recs = Records(chunks[3].payload);
    size_t firstLeaf = 0, secondLeaf = 0;
    // Picks the first two records of kind 0 as the two leaves. 0 doubles as "not yet found".
    for (size_t i = 0; i < recs.size(); ++i)
        if (!recs[i].kind) {
            if (!firstLeaf) firstLeaf = i;
            else if (!secondLeaf) secondLeaf = i;
        }
    ASSERT_GT(secondLeaf, 0u);

    using Edit = std::function<void(std::vector<Chunk>&)>;
    // Returns a reference, so the edits change the copied chunk in place.
    auto octree = [](std::vector<Chunk>& ch) -> std::string& { return Find(ch, kIdOctree)->payload; };
    // Byte offset of record i inside the octree payload. Each case writes at a fixed distance from
    // it.
    auto record = [&](size_t i) { return recs[i].offset; };
    struct Case
    {
        const char* what;
        Edit edit;
        // open is the expected OpenFile result. query is the expected result of the first GetData,
        // which runs only when the open succeeds.
        int open, query;
    };
    // Octree damage passes the open because records are read only at the first query. Size and
    // range errors there give 50, and broken structure gives -1. For example, 0x20000000 positions
    // at 12 bytes each far exceed their chunk, and 12+199*8 bytes of colour hold one point fewer
    // than the 200 saved.
    const Case cases[] = {
        {"info length past its chunk", [](std::vector<Chunk>& ch) { Write<uint32_t>(Find(ch, kIdInfo)->payload, 0, 257); }, 50, 0},
        {"info length 0xFFFFFFFF", [](std::vector<Chunk>& ch) { Write<uint32_t>(Find(ch, kIdInfo)->payload, 0, 0xFFFFFFFFu); }, 50, 0},
        {"no positions chunk", [](std::vector<Chunk>& ch) { ch.erase(ch.begin() + 5); }, 44, 0},
        {"bounding box too short", [](std::vector<Chunk>& ch) { Find(ch, kIdBox)->payload.resize(20); }, 50, 0},
        {"leaf depth 0", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 0, 0); }, 0, 50},
        {"leaf depth 256", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 0, 256); }, 0, 50},
        {"record count negative", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 8, -1); }, 0, 50},
        {"record count past the chunk", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 8, 0x7FFFFFFF); }, 0, 50},
        {"point count negative", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 12, -5); }, 0, 50},
        {"point count disagrees", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), 12, 199); }, 0, -1},
        {"record index", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(3) + 1, 4); }, 0, -1},
        {"parent after the record", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(3) + 5, 3); }, 0, -1},
        {"second root", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(3) + 5, -1); }, 0, -1},
        {"parent is a leaf", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(secondLeaf) + 5, int32_t(firstLeaf)); }, 0, -1},
        {"slot 8", [&](std::vector<Chunk>& ch) { octree(ch)[record(firstLeaf) + 9] = 8; }, 0, -1},
        {"slot 127", [&](std::vector<Chunk>& ch) { octree(ch)[record(1) + 9] = 127; }, 0, -1},
        {"slot taken twice", [&](std::vector<Chunk>& ch) { octree(ch)[record(secondLeaf) + 9] = octree(ch)[record(firstLeaf) + 9]; }, 0, -1},
        {"record kind 2", [&](std::vector<Chunk>& ch) { octree(ch)[record(1)] = 2; }, 0, -1},
        {"node depth skips", [&](std::vector<Chunk>& ch) { octree(ch)[record(1) + 22] = 5; }, 0, -1},
        {"leaf first negative", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(firstLeaf) + 22, -1); }, 0, -1},
        {"leaf count negative", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(firstLeaf) + 26, -1); }, 0, -1},
        {"leaf slice past the points", [&](std::vector<Chunk>& ch) { Write<int32_t>(octree(ch), record(firstLeaf) + 22, 0x7FFFFFFF); }, 0, -1},
        {"records run past the chunk", [&](std::vector<Chunk>& ch) { octree(ch).resize(octree(ch).size() - 3); }, 0, 50},
        {"positions n past its chunk", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdPositions)->payload, 0, 0x20000000); }, 0, 50},
        {"fewer reindex entries", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdReindex)->payload, 0, 150); }, 0, -1},
        {"colour components 2", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdColors)->payload, 4, 2); }, 0, 50},
        {"colour components huge", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdColors)->payload, 4, 0x40000000); }, 0, 50},
        {"colour bytes 3", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdColors)->payload, 8, 3); }, 0, 50},
        {"colour bytes 0", [](std::vector<Chunk>& ch) { Write<int32_t>(Find(ch, kIdColors)->payload, 8, 0); }, 0, 50},
        {"colour values cut", [](std::vector<Chunk>& ch) { Find(ch, kIdColors)->payload.resize(12 + 199 * 8); }, 0, 50},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        // Each case edits a fresh copy of the good chunks.
        std::vector<Chunk> ch = chunks;
        t.edit(ch);
        ksvtest::WriteFile(bad, Join(ch));
        KSVPointData pd;
        const int open = pd.OpenFile(bad.c_str(), true, true);
        EXPECT_EQ(open, t.open);
        // A failed open leaves no file and no charged memory.
        if (open != 0) {
            EXPECT_EQ(pd.file, nullptr);
            EXPECT_EQ(pd.memory.currentBytes, 0);
            continue;
        }
        // Bytes held after the open. A failing query must give back everything it allocated and
        // return to this count.
        const int64_t opened = pd.memory.currentBytes;
        KSVMemory mem;
        // Starts nonzero so the reset to 0 on failure is visible.
        int n = 7;
        KSVVector3f* p = nullptr;
        KSVColor4f* col = nullptr;
        EXPECT_EQ(pd.GetData(false, n, mem, &p, &col, nullptr, 0, false, 0), t.query);
        if (t.query != 0) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(pd.records, nullptr);
            EXPECT_EQ(pd.memory.currentBytes, opened);
        }
        ksvmem::Free(mem, p);
        ksvmem::Free(mem, col);
    }

    // Damage to the frame: a payload past the file, a wrong tail, a wrong head, a short file.
    struct Raw
    {
        const char* what;
        std::function<void(std::string&)> edit;
        int open;
    };
    // Edits to the raw bytes damage the framing around the chunks, and each one must fail in
    // OpenFile itself.
    const Raw raws[] = {
        {"payload size past the end", [](std::string& b) { Write<uint64_t>(b, 24 + 28, 1ull << 62); }, 129},
        {"payload size wraps", [](std::string& b) { Write<uint64_t>(b, 24 + 28, ~0ull); }, 129},
        {"wrong tail", [](std::string& b) { b[b.size() - 3] = 'x'; }, 50},
        {"wrong head", [](std::string& b) { b[1] = 'p'; }, 50},
        {"short file", [](std::string& b) { b.resize(20); }, 47},
        {"frames without the tail after them", [](std::string& b) { b.insert(b.size() - 24, "junk"); }, 47},
    };
    for (const Raw& t : raws) {
        SCOPED_TRACE(t.what);
        // Each edit starts from the good file's bytes.
        std::string b = file;
        t.edit(b);
        ksvtest::WriteFile(bad, b);
        KSVPointData pd;
        EXPECT_EQ(pd.OpenFile(bad.c_str(), true, true), t.open);
        EXPECT_EQ(pd.file, nullptr);
        EXPECT_EQ(pd.path[0], '\0');
    }
    std::remove(good.c_str());
    std::remove(bad.c_str());
}

TEST(PointDataReader, ALeafThatCannotBeReadIsRetriedLater)
{
    const std::string path = TempPath("shrink.pd");
    ASSERT_EQ(Save(path, Cloud(400)), 0);
    const std::string file = ksvtest::ReadFile(path);
    KSVPointData pd;
    ASSERT_EQ(pd.OpenFile(path.c_str(), false, false), 0);
    // Reads the records before the file shrinks, so only the leaf reads hit the missing bytes.
    ASSERT_EQ(pd.CacheOctreeChunk(true), 0);
    // The file shrinks under the open object: the leaf slices now lie past its end.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(pd.chunkOffsets[KSVPointData::chunkPositions] + 16)), 0);
    KSVMemory mem;
    int n = 0;
    KSVVector3f* p = nullptr;
    // The failing read gives 47 and leaves the caller's memory untouched.
    EXPECT_EQ(pd.GetData(false, n, mem, &p, nullptr, nullptr, 0, false, 0), 47);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(mem.currentBytes, 0);
    for (int l = 0; l < pd.numLeaves; ++l) {
        const KSVPointData::m_struct_Node& leaf = pd.records[pd.leafList[l]];
        // A leaf that failed to read is left unloaded and without positions. That is why the later
        // query tries it again.
        if (!leaf.loaded) {
            EXPECT_EQ(leaf.positions, nullptr);
        }
    }
    // Restored in place, the next query reads every leaf.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
    // The leaves that failed are read now, and all 400 points come back.
    EXPECT_EQ(pd.GetData(false, n, mem, &p, nullptr, nullptr, 0, false, 0), 0);
    EXPECT_EQ(n, 400);
    ksvmem::Free(mem, p);
    std::remove(path.c_str());
}

TEST(PointDataReader, MemoryLimitRefusesWithoutLeaving)
{
    const std::string path = TempPath("limit.pd");
    ASSERT_EQ(Save(path, Cloud(2000)), 0);
    int64_t need = 0;
    {
        KSVPointData pd;
        ASSERT_EQ(pd.OpenFile(path.c_str(), false, false), 0);
        // need is the number of bytes a full query adds on top of what the open holds.
        const int64_t opened = pd.memory.currentBytes;
        ASSERT_EQ(GetAll(pd).rc, 0);
        need = pd.memory.currentBytes - opened;
    }
    // The record counts the allocator's real sizes, which follow its free
    // lists: the same reads may be charged some bytes more or less another
    // time (up to a chunk step per block). So the largest limit is well below
    // the need, yet reached only after many leaves are read.
    for (int64_t limit : {int64_t(0), need / 3, 2 * need / 3, 7 * need / 8}) {
        KSVPointData pd;
        ASSERT_EQ(pd.OpenFile(path.c_str(), false, false), 0);
        pd.memory.limitOn = 1;
        // The limit counts from the bytes the open already holds, so limit is the room left for
        // the query.
        pd.memory.limitBytes = pd.memory.currentBytes + limit;
        KSVMemory mem;
        int n = 0;
        KSVVector3f* p = nullptr;
        // Each limit lies below need, so the query is refused with 10 however far it got.
        EXPECT_EQ(pd.GetData(false, n, mem, &p, nullptr, nullptr, 0, false, 0), 10) << limit;
        EXPECT_EQ(n, 0);
        // The refusal leaves nothing charged to the caller.
        EXPECT_EQ(mem.currentBytes, 0);
        // The caller's own limit refuses the output array.
        pd.memory.limitOn = 0;
        mem.limitOn = 1;
        // 100 bytes cannot hold 2000 positions, so the caller's own limit refuses the output array
        // with 10.
        mem.limitBytes = 100;
        EXPECT_EQ(pd.GetData(false, n, mem, &p, nullptr, nullptr, 0, false, 0), 10);
        EXPECT_EQ(mem.currentBytes, 0);
        mem.limitOn = 0;
        // With both limits off, the same object still delivers every point, so the refusals left
        // it usable.
        EXPECT_EQ(GetAll(pd).positions.size(), 2000u);
    }
    std::remove(path.c_str());
}
