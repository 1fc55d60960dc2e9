// The point-data writer: byte layout, octree records, colours, progress and
// failures that must leave an existing file alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVTools.h"
#include "particles/pointdata_util.h"

using namespace pdtest;

// Saves 500 points with the defaults: without reindex or colours the file must hold exactly five
// chunks, and the stored points must be the input points in some order.
TEST(PointDataWriter, LayoutWithoutReindexOrColors)
{
    const std::string path = TempPath("layout.pd");
    const std::vector<KSVVector3f> p = Cloud(500);
    ASSERT_EQ(Save(path, p), 0);
    const std::string file = ksvtest::ReadFile(path);
    // Both strings are built with length 24, so their final zero byte is compared too.
    EXPECT_EQ(file.substr(0, 24), std::string(" POINTDATA-File-Format\n\0", 24));
    EXPECT_EQ(file.substr(file.size() - 24), std::string("\n  >> END OF FILE <<   \0", 24));

    const std::vector<Chunk> chunks = Split(file);
    ASSERT_EQ(chunks.size(), 5u);
    const uint32_t ids[5] = {kIdVersion, kIdBox, kIdInfo, kIdOctree, kIdPositions};
    const char* names[5] = {"ksv class version", "bounding box", "info string", "octree", "positions"};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(chunks[k].id, ids[k]);
        EXPECT_EQ(chunks[k].name, names[k]);
    }
    // The version chunk's int32 is 4060, the number the info text reports.
    EXPECT_EQ(Read<int32_t>(chunks[0].payload, 0), 4060);
    const float box[6] = {-1, -1, -1, 1, 1, 1};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(Read<float>(chunks[1].payload, 4 * k), box[k]);
    // Info payload: a uint32 256 then a 256-byte text field, 4 + 256 = 260; the text is read up to
    // its first zero.
    ASSERT_EQ(chunks[2].payload.size(), 260u);
    EXPECT_EQ(Read<uint32_t>(chunks[2].payload, 0), 256u);
    EXPECT_EQ(std::string(chunks[2].payload.c_str() + 4),
              "\n{\n    KSVLIB_VERSION 4060\n    bounding box (-1, -1, -1) (1, 1, 1)\n    positions     500\n"
              "    colors        NO\n}\n");

    // Records depth first, nodes 23 bytes, leaves 30; leaves tile the point arrays in order.
    const std::string& oct = chunks[3].payload;
    // Octree header: leaf depth at offset 0, leaf size at 4, record count at 8, point count at 12.
    const int32_t leafDepth = Read<int32_t>(oct, 0);
    EXPECT_EQ(Read<int32_t>(oct, 12), 500);
    const std::vector<Record> recs = Records(oct);
    ASSERT_EQ(static_cast<int32_t>(recs.size()), Read<int32_t>(oct, 8));
    // Adding 23 or 30 per record to the 16-byte header, and comparing the sum with the size,
    // proves the records fill the payload exactly.
    size_t bytes = 16;
    int32_t next = 0;
    std::vector<int> depth(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
        const Record& r = recs[i];
        EXPECT_EQ(r.index, static_cast<int32_t>(i));
        bytes += r.kind ? 23 : 30;
        if (i == 0) {
            EXPECT_EQ(r.kind, 1);
            EXPECT_EQ(r.parent, -1);
            EXPECT_EQ(r.slot, 255);
            continue;
        }
        ASSERT_GE(r.parent, 0);
        // A parent always comes earlier, so depth[i] can be taken from the parent's depth that is
        // already counted.
        ASSERT_LT(r.parent, static_cast<int32_t>(i));
        EXPECT_EQ(recs[r.parent].kind, 1);
        depth[i] = depth[r.parent] + 1;
        // Nodes lie above leafDepth and leaves exactly at it; a stored node depth must equal the
        // depth counted from the root.
        EXPECT_EQ(r.kind == 1, depth[i] < leafDepth);
        if (r.kind) {
            EXPECT_EQ(r.depth, depth[i]);
        } else {
            // Leaves cover consecutive ranges: counts 3 then 5 need first 0 then 3, leaving next
            // at 8, and the last leaf must end at 500.
            EXPECT_EQ(r.first, next);
            next += r.count;
        }
    }
    EXPECT_EQ(bytes, oct.size());
    EXPECT_EQ(next, 500);

    // Every stored point is an input point, each leaf's points inside its cell.
    const std::string& pos = chunks[4].payload;
    // Positions payload: an int32 count, then 12 bytes per point, 4 + 6000 = 6004.
    ASSERT_EQ(pos.size(), 4u + 12u * 500u);
    EXPECT_EQ(Read<int32_t>(pos, 0), 500);
    std::vector<KSVVector3f> stored(500);
    std::memcpy(stored.data(), pos.data() + 4, 12 * 500);
    const float leafSize = Read<float>(oct, 4);
    for (const Record& r : recs) {
        if (r.kind) continue;
        for (int j = r.first; j < r.first + r.count; ++j) {
            // Only x and z are checked: each must lie within half a leaf of the leaf centre,
            // widened by 0.01% for float rounding.
            EXPECT_LE(std::fabs(stored[j].x - r.center.x), leafSize * 0.5f * 1.0001f);
            EXPECT_LE(std::fabs(stored[j].z - r.center.z), leafSize * 0.5f * 1.0001f);
        }
    }
    // The writer reorders points, so both sets are sorted by x, then y, then z; equality then
    // means no point was lost, doubled or changed.
    auto key = [](const KSVVector3f& a, const KSVVector3f& b) {
        return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
    };
    std::vector<KSVVector3f> in = p;
    std::sort(in.begin(), in.end(), key);
    std::sort(stored.begin(), stored.end(), key);
    EXPECT_TRUE(in == stored);
    std::remove(path.c_str());
}

// Reindex and four float colours add two chunks: the reindex table before the positions and the
// colours after them.
TEST(PointDataWriter, ReindexAndColorsFollowThePointOrder)
{
    const std::string path = TempPath("reindex.pd");
    const std::vector<KSVVector3f> p = Cloud(300);
    std::vector<KSVColor4f> c = Colors(300);
    ASSERT_EQ(Save(path, p, c.data(), 4, ksv_dataTypeFloat, true), 0);
    std::vector<Chunk> chunks = Split(ksvtest::ReadFile(path));
    ASSERT_EQ(chunks.size(), 7u);
    EXPECT_EQ(chunks[4].id, kIdReindex);
    EXPECT_EQ(chunks[5].id, kIdPositions);
    EXPECT_EQ(chunks[6].id, kIdColors);
    EXPECT_NE(std::string(chunks[2].payload.c_str() + 4).find("colors        YES"), std::string::npos);
    const std::string &ri = chunks[4].payload, &pos = chunks[5].payload, &col = chunks[6].payload;
    // Colour header: component count at offset 4, bytes per component at 8 (4 for float); values
    // start at 12, 16 bytes per point here.
    EXPECT_EQ(Read<int32_t>(col, 4), 4);
    EXPECT_EQ(Read<int32_t>(col, 8), 4);
    std::vector<int> seen(300, 0);
    for (int k = 0; k < 300; ++k) {
        // Entry k of the table, at 4 + 4k, is the input index of stored point k; position k and
        // colour k must then be that input's.
        const int i = Read<int32_t>(ri, 4 + 4 * k);
        ASSERT_GE(i, 0);
        ASSERT_LT(i, 300);
        ++seen[i];
        EXPECT_EQ(Read<float>(pos, 4 + 12 * k), p[i].x);
        EXPECT_EQ(Read<float>(pos, 4 + 12 * k + 8), p[i].z);
        EXPECT_EQ(Read<float>(col, 12 + 16 * k + 4), c[i].g);
        EXPECT_EQ(Read<float>(col, 12 + 16 * k + 12), c[i].a);
    }
    // Every index seen exactly once makes the table a permutation of 0..299.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 300);
    std::remove(path.c_str());
}

TEST(PointDataWriter, StoredColorValues)
{
    struct Case
    {
        int components;
        ksv_enum_dataTypeFormats type;
        KSVColor4f in;
        std::vector<float> want;  // stored components, as numbers
    };
    const float nan = std::nanf("");
    // One component stores r + g + b times 0.3333333, so white gives 0.9999999 and, in eight bits,
    // 254. Eight-bit values are scaled by 255 and cut down, not rounded (0.25 gives 63, 0.999
    // gives 254); 2.0 clamps to 255, and -0.5 and NaN store 0. Half stores 0.1 at half precision
    // and 65504, the largest finite half, exactly.
    const Case cases[] = {
        {1, ksv_dataTypeUInt8, {1, 1, 1, 1}, {254}},  // 3 x 0.3333333 = 0.9999999
        {1, ksv_dataTypeUInt8, {0.5f, 0.5f, 0.5f, 1}, {127}},
        {3, ksv_dataTypeUInt8, {2.0f, -0.5f, nan, 1}, {255, 0, 0}},
        {4, ksv_dataTypeUInt8, {0.25f, 0.999f, 1.0f, 0.0f}, {63, 254, 255, 0}},
        {3, ksv_dataTypeFloat, {0.1f, -2.0f, 7.5f, 1}, {0.1f, -2.0f, 7.5f}},
        {4, ksv_dataTypeHalf, {0.1f, -0.0f, 65504.0f, 1}, {KSVHalf(0.1f).ToFloat(), 0.0f, 65504.0f, 1.0f}},
        {1, ksv_dataTypeFloat, {0.3f, 0.6f, 0.9f, 0}, {(0.3f + 0.6f + 0.9f) * 0.3333333f}},
    };
    const std::string path = TempPath("colors.pd");
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.components << " components of type " << t.type);
        // One point at the origin, so the colours chunk holds exactly one colour; every case
        // overwrites the same path.
        const std::vector<KSVVector3f> p = {{0, 0, 0}};
        KSVColor4f c = t.in;
        ASSERT_EQ(Save(path, p, &c, t.components, t.type), 0);
        std::vector<Chunk> chunks = Split(ksvtest::ReadFile(path));
        const Chunk* col = Find(chunks, kIdColors);
        ASSERT_NE(col, nullptr);
        // The byte width stored in the file picks the decoding: 1 is eight-bit, 2 is half,
        // anything else is float.
        const int b = Read<int32_t>(col->payload, 8);
        ASSERT_EQ(Read<int32_t>(col->payload, 4), t.components);
        ASSERT_EQ(col->payload.size(), 12u + t.components * b);
        for (int k = 0; k < t.components; ++k) {
            float v;
            if (b == 1) v = static_cast<unsigned char>(col->payload[12 + k]);
            else if (b == 2) v = KSVHalf::FromBits(Read<uint16_t>(col->payload, 12 + 2 * k)).ToFloat();
            else v = Read<float>(col->payload, 12 + 4 * k);
            EXPECT_EQ(v, t.want[k]) << "component " << k;
        }
        if (t.type == ksv_dataTypeHalf) {
            // Bytes 14 and 15 are the second half value, given as -0; all its bits must be zero.
            EXPECT_EQ(Read<uint16_t>(col->payload, 14), 0);  // -0 stored as +0
        }
    }
    std::remove(path.c_str());
}

TEST(PointDataWriter, RefusedArgumentsCreateNoFileAndKeepAnExistingOne)
{
    const std::string path = TempPath("refused.pd");
    // With the file removed first, FileExists shows that the refused calls created nothing.
    std::remove(path.c_str());
    const std::vector<KSVVector3f> p = Cloud(10);
    std::vector<KSVColor4f> c = Colors(10);
    // Code 7 for combinations the writer refuses: 2 float components, 3 of a vector type, 5
    // eight-bit ones.
    EXPECT_EQ(Save(path, p, c.data(), 2, ksv_dataTypeFloat), 7);
    EXPECT_EQ(Save(path, p, c.data(), 3, ksv_dataTypeVector3f), 7);
    EXPECT_EQ(Save(path, p, c.data(), 5, ksv_dataTypeUInt8), 7);
    EXPECT_FALSE(KSVTools::FileExists(path.c_str()));

    KSVMemory mem;
    // A null path or null positions give 20, zero points give 7, and a folder that does not exist
    // gives 31.
    EXPECT_EQ(KSVPointData::SaveDataAsPointData(nullptr, nullptr, nullptr, ksv_threadingSingle, 4, nullptr, nullptr,
                                                p.data(), 10, nullptr, 0, ksv_dataTypeFloat, mem, false, false),
              20);
    EXPECT_EQ(KSVPointData::SaveDataAsPointData(path.c_str(), nullptr, nullptr, ksv_threadingSingle, 4, nullptr,
                                                nullptr, nullptr, 10, nullptr, 0, ksv_dataTypeFloat, mem, false, false),
              20);
    EXPECT_EQ(KSVPointData::SaveDataAsPointData(path.c_str(), nullptr, nullptr, ksv_threadingSingle, 4, nullptr,
                                                nullptr, p.data(), 0, nullptr, 0, ksv_dataTypeFloat, mem, false, false),
              7);
    EXPECT_EQ(Save(TempPath("no/such/folder.pd"), p), 31);

    // An octree that cannot be built (a point at infinity) fails the save, the old file stays.
    ksvtest::WriteFile(path, std::string("old contents"));
    std::vector<KSVVector3f> bad = p;
    bad[3].y = INFINITY;
    EXPECT_EQ(Save(path, bad), 7);
    // Refused components also leave an existing file as it was, as the read below checks.
    EXPECT_EQ(Save(path, p, c.data(), 2, ksv_dataTypeFloat), 7);
    EXPECT_EQ(ksvtest::ReadFile(path), "old contents");
    std::remove(path.c_str());
}

TEST(PointDataWriter, FailedWriteKeepsThePreviousFile)
{
    const std::string dir = TempPath("full");
    // A folder of its own, so the listing below sees only this test's file and whatever the writer
    // leaves.
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/full.pd";
    ksvtest::WriteFile(path, std::string("previous file"));
    // The positions of 20000 points alone take 4 + 12 x 20000 = 240004 bytes, far past the 64 KiB
    // limit, so the writes fail part-way.
    const std::vector<KSVVector3f> p = Cloud(20000);
    {
        ksvtest::FileSizeLimit limit(64 * 1024);  // the writes fail part-way, as on a full disk
        EXPECT_EQ(Save(path, p), 48);
    }
    // The limit has ended with its scope before the file is read back.
    EXPECT_EQ(ksvtest::ReadFile(path), "previous file");
    EXPECT_EQ(ksvtest::ListFolder(dir), std::vector<std::string>{"full.pd"});  // no temporary file left
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(PointDataWriter, FewSubdivisionsActAsFour)
{
    const std::vector<KSVVector3f> p = Cloud(2000);
    const std::string a = TempPath("sub4.pd"), b = TempPath("subN.pd");
    // Subdivision counts 0 to 3 must give a file byte for byte equal to the one for 4, while 6
    // must change the leaf depth at offset 0 of the octree, chunk 3 when there is no reindex or
    // colour chunk.
    ASSERT_EQ(Save(a, p, nullptr, 0, ksv_dataTypeFloat, false, 4), 0);
    const std::string four = ksvtest::ReadFile(a);
    for (int s = 0; s <= 3; ++s) {
        ASSERT_EQ(Save(b, p, nullptr, 0, ksv_dataTypeFloat, false, s), 0);
        EXPECT_EQ(ksvtest::ReadFile(b), four) << "subdivisions " << s;
    }
    ASSERT_EQ(Save(b, p, nullptr, 0, ksv_dataTypeFloat, false, 6), 0);
    EXPECT_NE(Read<int32_t>(Split(ksvtest::ReadFile(b))[3].payload, 0),
              Read<int32_t>(Split(four)[3].payload, 0));
    std::remove(a.c_str());
    std::remove(b.c_str());
}

namespace {
// Progress values in call order; Step ignores the user pointer, and each run clears the list
// first.
std::vector<double> g_steps;
void Step(void*, double v) { g_steps.push_back(v); }
}  // namespace

TEST(PointDataWriter, ProgressSteps)
{
    const std::string path = TempPath("progress.pd");
    const std::vector<KSVVector3f> p = Cloud(40);
    std::vector<KSVColor4f> c = Colors(40);
    KSVMemory mem;
    g_steps.clear();
    ASSERT_EQ(KSVPointData::SaveDataAsPointData(path.c_str(), Step, nullptr, ksv_threadingSingle, 4, nullptr,
                                                nullptr, p.data(), 40, nullptr, 0, ksv_dataTypeFloat, mem, false,
                                                false),
              0);
    // Head, three small chunks, octree; one before the positions; every 2 of
    // the 40 points; the end of the positions; after the tail; 100.
    std::vector<double> want;
    // 5 steps for head, small chunks and octree, 1 before the positions, 20 for the 40 points, 1
    // at their end and 1 after the tail give the counter values 0 to 27, then 100 once.
    for (int s = 0; s <= 27; ++s) want.push_back(s);
    want.push_back(100);
    EXPECT_EQ(g_steps, want);

    // Reindex and colours loops step the same counter.
    g_steps.clear();
    ASSERT_EQ(KSVPointData::SaveDataAsPointData(path.c_str(), Step, nullptr, ksv_threadingSingle, 4, nullptr,
                                                nullptr, p.data(), 40, c.data(), 3, ksv_dataTypeUInt8, mem, false,
                                                true),
              0);
    // Reindex and three eight-bit colours add 40 counter steps: 68 values, 0 to 67, and then the
    // final 100.
    ASSERT_EQ(g_steps.size(), 69u);
    EXPECT_EQ(g_steps[67], 67.0);
    EXPECT_EQ(g_steps[68], 100.0);
    std::remove(path.c_str());
}
