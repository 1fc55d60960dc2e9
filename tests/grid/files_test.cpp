// The grid-file front end: dispatch by extension, grids cleared by the vector
// and single loads, and the grid-name parser.
#include <cstring>
#include <string>
#include <vector>

#include "grid/grid_util.h"

using namespace gridtest;

// Each path must give the same code from load, info and save. Case in the extension doesn't
// matter, and only the text after the last dot counts. So "smoke.bafl.tmp", "dir.vdb/x", a dotted
// directory, no extension, an empty path and extensions longer than ".vdb" or ".bafl" all give 51.
TEST(GridFiles, DispatchByTheLastExtension)
{
    const struct
    {
        const char* path;
        int code;
    } cases[] = {
        {"C:/data/Smoke.VDB", 169},  {"C:/data/smoke.vdb", 169},   {"a.bafl", 29},
        {"A.BaFl", 29},              {"C:/data/smoke", 51},         {"C:/data.old/smoke", 51},
        {"smoke.bafl.tmp", 51},      {"x.vdb0123456789ab", 51},     {"", 51},
        {"dir.vdb/x", 51},           {"x.abcdefghijklmn", 51},
    };
    // One null grid slot with one name keeps the counts at 1, so the calls get as far as choosing
    // by extension with no grid to fill.
    KSVGrid* none[1] = {nullptr};
    const char* names[1] = {"density"};
    for (const auto& c : cases) {
        EXPECT_EQ(KSVGrid::FileLoad(c.path, names, none, 1, false, true, nullptr), c.code) << c.path;
        EXPECT_EQ(KSVGrid::FileGetInfo(c.path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                       nullptr),
                  c.code)
            << c.path;
        EXPECT_EQ(KSVGrid::FileSave(none, none, none, 1, c.path, 1.0f, true, true, true, nullptr), c.code) << c.path;
    }
    // A null path gives 20 from all three entry points.
    EXPECT_EQ(KSVGrid::FileLoad(nullptr, names, none, 1, false, true, nullptr), 20);
    EXPECT_EQ(KSVGrid::FileSave(none, none, none, 1, nullptr, 1.0f, true, true, true, nullptr), 20);
    EXPECT_EQ(KSVGrid::FileGetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                   nullptr),
              20);
}

// Even loads that return a code free whatever the target grids held and leave the message buffer
// as it was.
TEST(GridFiles, LoadsLeaveTheirGridsCleared)
{
    KSVGrid g;
    FillConstant(g, {3, 3, 3}, KSVGrid::bitDepth32, 1.0f);
    char text[64] = "untouched";
    // The filled 3x3x3 grid comes back from the .bafl load with null cells and a cell count of 0.
    EXPECT_EQ(g.FileLoad("a.bafl", "density", text), 29);
    EXPECT_EQ(g.cells, nullptr);
    EXPECT_EQ(g.cellCount, 0);
    EXPECT_STREQ(text, "untouched");

    KSVGrid x, y, z;
    for (KSVGrid* v : {&x, &y, &z}) FillConstant(*v, {2, 2, 2}, KSVGrid::bitDepth16, 1.0f);
    // The three-grid form clears all three targets on its .vdb code 169.
    EXPECT_EQ(KSVGrid::FileLoad("vel.vdb", x, "vel.3.x", y, "vel.3.y", z, "vel.3.z", text), 169);
    EXPECT_EQ(x.cells, nullptr);
    EXPECT_EQ(y.cells, nullptr);
    EXPECT_EQ(z.cells, nullptr);
    // Only x is refilled, so the null-path call (20) shows it still clears a grid that held cells.
    FillConstant(x, {2, 2, 2}, KSVGrid::bitDepth16, 1.0f);
    EXPECT_EQ(KSVGrid::FileLoad(nullptr, x, "a", y, "b", z, "c", text), 20);
    EXPECT_EQ(x.cells, nullptr);
}

namespace {

struct Parsed
{
    int result;
    std::string base;
};

// Parse fills a buffer of size + 1 with '#', so a write past size chars shows up as a changed last
// byte. For sizes of 256 or more it also runs the unsized form in strlen(name) + 2 bytes, where
// byte need + 1 must stay '#': at most the name and its terminator. An out-of-range index or null
// name gives need 0, leaving room for the terminator only.
Parsed Parse(std::vector<const char*> names, int index, size_t size = 256)
{
    std::vector<char> base(size + 1, '#');
    const int r = KSVGrid::OpenVDB_ParseGridname(names.data(), int(names.size()), index, base.data(), size);
    EXPECT_EQ(base[size], '#');  // nothing written past the buffer
    // With size 0 the buffer need not hold a terminator, so it is not read and the base is taken
    // as empty.
    Parsed p{r, size ? std::string(base.data()) : std::string()};
    if (size >= 256) {
        // The unbounded form, in exactly the room of the name it parses.
        const size_t need = index >= 0 && index < int(names.size()) && names[index] ? std::strlen(names[index]) : 0;
        std::vector<char> room(need + 2, '#');
        EXPECT_EQ(KSVGrid::OpenVDB_ParseGridname(names.data(), int(names.size()), index, room.data()), r);
        EXPECT_EQ(std::string(room.data()), p.base);
        EXPECT_EQ(room[need + 1], '#');
    }
    return p;
}

}  // namespace

// In the list cases, codes 1 to 3 give the name's place in a run of three neighbours that share a
// base and end in x, y, z or consecutive digits. Code 4 takes the name whole, as when a neighbour
// is null, ends in q or has an extra letter. Out-of-range indexes, empty or null names give 0 and
// an empty base.
TEST(GridFiles, GridNames)
{
    const struct
    {
        std::vector<const char*> names;
        int index;
        int result;
        const char* base;
    } cases[] = {
        {{"velx", "vely", "velz"}, 0, 1, "vel"},
        {{"velx", "vely", "velz"}, 2, 3, "vel"},
        {{"vel0", "vel1", "vel2", "vel3"}, 3, 3, "vel"},
        {{"vel0", "vel1", "vel2", "vel3"}, 1, 2, "vel"},  // the window 0..2 is found before 1..3
        {{"velx", "vely", "velq"}, 0, 4, "velx"},
        {{"velx", "vely", nullptr}, 0, 4, "velx"},
        {{"velx", "velyy", "velz"}, 0, 4, "velx"},
        {{"dens.3.y"}, 0, 2, "dens"},
        {{"dens.3.Z"}, 0, 3, "dens"},
        {{"den.3.x"}, 0, 0, "den"},
        {{"de.1"}, 0, 4, "de"},
        {{"de.3"}, 0, 4, "de"},
        {{"d.1"}, 0, 0, "d"},
        {{"dens.2"}, 0, 0, "dens"},
        {{"dens.3.w"}, 0, 0, "dens"},
        {{"a.b.3.x"}, 0, 0, "a"},
        {{"density"}, 0, 4, "density"},
        {{""}, 0, 0, ""},
        {{nullptr}, 0, 0, ""},
        {{"velx"}, 1, 0, ""},
        {{"velx"}, -1, 0, ""},
    };
    // Failure messages print the first name, or "null", and the index, since the other fields
    // alone don't say which row failed.
    for (const auto& c : cases) {
        const Parsed p = Parse(c.names, c.index);
        EXPECT_EQ(p.result, c.result) << (c.names[0] ? c.names[0] : "null") << " @" << c.index;
        EXPECT_EQ(p.base, c.base) << (c.names[0] ? c.names[0] : "null") << " @" << c.index;
    }
    // Names of 128 characters or more are whole grids, whatever their neighbours.
    const std::string a(127, 'v'), b = a + "x", c = a + "y", d = a + "z";
    // b, c and d are 128 characters, so their clean x, y, z trio still comes back as 4. At 127
    // characters the same trio parses, and index 1 gives 2.
    EXPECT_EQ(Parse({b.c_str(), c.c_str(), d.c_str()}, 0).result, 4);
    const std::string a2(126, 'v'), b2 = a2 + "x", c2 = a2 + "y", d2 = a2 + "z";
    EXPECT_EQ(Parse({b2.c_str(), c2.c_str(), d2.c_str()}, 1).result, 2);

    // The base is cut to the caller's buffer; null or empty buffers take nothing.
    EXPECT_EQ(Parse({"density.3.y"}, 0, 4).base, "den");
    // A 128-character name in a 16-char buffer keeps 15 'v's and the terminator.
    EXPECT_EQ(Parse({b.c_str()}, 0, 16).base, std::string(15, 'v'));
    const char* one[1] = {"velx"};
    // A null or zero-sized buffer returns 0 in both forms, as does a null names array with a valid
    // buffer.
    EXPECT_EQ(KSVGrid::OpenVDB_ParseGridname(one, 1, 0, nullptr, 16), 0);
    EXPECT_EQ(KSVGrid::OpenVDB_ParseGridname(one, 1, 0, nullptr), 0);
    EXPECT_EQ(Parse({"velx"}, 0, 0).result, 0);
    EXPECT_EQ(KSVGrid::OpenVDB_ParseGridname(nullptr, 1, 0, std::vector<char>(8).data(), 8), 0);
}
