// Loading and saving through the extension dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"

namespace {

// Every file the tests create is placed through the shared temporary-path helper under the
// "ksvmodel" name.
std::string TempPath(const std::string& name) { return ksvtest::TempPath("ksvmodel", name); }

// stat succeeds for any kind of entry, so a folder or a pipe at the path counts as existing too.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates the file, or empties an existing one; if it cannot be opened nothing happens.
void Touch(const std::string& path)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

// Loads through Set with its four integer switches at 1 and no extra outputs, returning Set's code
// unchanged.
int SetPath(KSVGeometry& g, const std::string& path)
{
    return g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace

// Per these cases, only the text after the last '.' of the final path part counts, in any letter
// case ("OBJ", "Bin"). "kdx" without the 2 is no format, ".ksv" with an empty stem still is, and
// empty or null paths give -1.
TEST(ModelFormat, FileFormatByExtension)
{
    const struct
    {
        const char* path;
        int format;
    } cases[] = {
        {"a/b/frame.0001.kdx2", 0},
        {"frame.OBJ", 3},
        {"x.Bin", 4},
        {"x.ksv", 5},
        {"x.kdx", -1},
        {"noext", -1},
        {"folder.v1.2/file", -1},             // the last '.' sits in a folder name
        {"x.abcdefghijklmn", -1},             // 15 characters, not a format
        {"x.abcdefghijklmnopq", -1},          // 16 or more
        {".ksv", 5},
        {"", -1},
        {nullptr, -1},
    };
    // A null char pointer cannot be streamed, so the trace names that case "null".
    for (const auto& c : cases) EXPECT_EQ(KSVGeometry::GetFileFormat(c.path), c.format) << (c.path ? c.path : "null");
}

TEST(ModelSet, FailuresLeaveAnEmptyMeshNamingTheFile)
{
    // The folder's name holds the only '.', so the file inside it has no extension, like the
    // "noext" case above.
    const std::string dir = TempPath("v1.2");
    mkdir(dir.c_str(), 0775);
    const std::string noExt = dir + "/file";
    const std::string longExt = TempPath("x.abcdefghijklmnop");
    const std::string junkKsv = TempPath("junk.ksv");
    Touch(noExt);
    Touch(longExt);
    Touch(junkKsv);
    const std::string pipe = TempPath("pipe.ksv"), folder = TempPath("folder.obj");
    // Opening a named pipe for reading blocks until a writer comes, so the watchdog below exists
    // to free a load that opens it; Set is expected to answer 45 first.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    mkdir(folder.c_str(), 0775);
    const struct
    {
        std::string path;
        int code;
    } cases[] = {
        {TempPath("missing.ksv"), 45},
        {noExt, 51},
        {longExt, 51},
        {junkKsv, 129},  // an empty file is a short read
        // No regular file: not found, before anything opens it.
        {pipe, 45},
        {folder, 45},
        {"/dev/null", 45},
        {"/dev/zero", 45},
    };
    // Should a pipe ever be opened, a writer frees the blocked open and the case fails.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Waits 20 s, then every 50 ms opens the pipe for writing without blocking. That open only
    // succeeds while a reader is waiting, and it releases that reader.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        std::chrono::milliseconds wait(20000);
        // wait_for with a predicate returns false only on timeout with done still false, so the
        // loop ends once done is set.
        while (!cv.wait_for(lock, wait, [&] { return done; })) {
            wait = std::chrono::milliseconds(50);
            const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case starts from a triangle, so the checks below show that a failed load drops the
        // old mesh while path still names the file tried.
        KSVGeometry g;
        ksvtest::MakeTriangle(g);
        EXPECT_EQ(SetPath(g, c.path), c.code);
        EXPECT_EQ(g.vertPos, nullptr);
        EXPECT_EQ(g.numPoly, 0);
        EXPECT_EQ(std::string(g.path), c.path);
    }
    {
        // done is set under the lock so the watchdog's predicate cannot miss it between its check
        // and its wait.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    // A null path is code 7 and leaves the mesh empty with an empty path field.
    EXPECT_EQ(g.Set(nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0), 7);
    EXPECT_EQ(g.vertPos, nullptr);
    EXPECT_STREQ(g.path, "");
    // A path that does not fit the path field is refused, not cut.
    EXPECT_EQ(SetPath(g, std::string(3000, 'a') + ".ksv"), 43);
    EXPECT_STREQ(g.path, "");
    // Files are removed before their folders, since rmdir only takes empty folders.
    std::remove(noExt.c_str());
    rmdir(dir.c_str());
    std::remove(longExt.c_str());
    std::remove(junkKsv.c_str());
    std::remove(pipe.c_str());
    rmdir(folder.c_str());
}

TEST(ModelSet, LoadKeepsThePathAndThreadingMode)
{
    // The upper-case ".KSV" is still found by extension, as format lookup ignores case.
    const std::string path = TempPath("tri.KSV");
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    ASSERT_EQ(g.Save(path.c_str(), 1, 0, KSVGeometry::fileFormatByExtension, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    KSVGeometry h;
    // Set before the load so the check below shows that loading keeps it.
    h.threading = ksv_threadingMulti;
    ASSERT_EQ(SetPath(h, path), 0);
    EXPECT_EQ(h.numPoly, 1);
    EXPECT_EQ(std::string(h.path), path);
    EXPECT_EQ(h.threading, ksv_threadingMulti);
    // Loading the mesh's own path field works on a copy of it.
    ASSERT_EQ(h.Set(h.path, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(std::string(h.path), path);
    std::remove(path.c_str());
}

TEST(ModelSave, FormatAndPathRules)
{
    const std::string base = TempPath("save");
    KSVGeometry g;
    ksvtest::MakeTriangle(g);
    // Without useExtension the format's extension is appended.
    ASSERT_EQ(g.Save(base.c_str(), 0, 0, KSVGeometry::fileFormatKSV, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(Exists(base + ".ksv"));
    EXPECT_FALSE(Exists(base));
    // With it, format 5 writes under whatever extension the path has.
    const std::string odd = base + ".obj";
    // The file carries an .obj name but KSV content, so it is read with KSV_Load directly; Set
    // would dispatch it by the .obj extension.
    ASSERT_EQ(g.Save(odd.c_str(), 1, 0, KSVGeometry::fileFormatKSV, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    KSVGeometry h;
    EXPECT_EQ(h.KSV_Load(odd.c_str(), 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(h.numPoly, 1);

    // By extension with no usable extension, "save" or ".txt", both give 50.
    EXPECT_EQ(g.Save(base.c_str(), 0, 0, KSVGeometry::fileFormatByExtension, 0, 0, 0, 0, nullptr, nullptr, nullptr),
              50);
    EXPECT_EQ(g.Save((base + ".txt").c_str(), 1, 0, KSVGeometry::fileFormatByExtension, 0, 0, 0, 0, nullptr, nullptr,
                     nullptr),
              50);
    EXPECT_EQ(g.Save(nullptr, 1, 0, KSVGeometry::fileFormatKSV, 0, 0, 0, 0, nullptr, nullptr, nullptr), 7);
    const std::string tooLong = TempPath(std::string(2040, 'b'));
    // The 2040-character name plus the temporary folder and the appended ".ksv" do not fit the
    // path field, so 43 is returned.
    EXPECT_EQ(g.Save(tooLong.c_str(), 0, 0, KSVGeometry::fileFormatKSV, 0, 0, 0, 0, nullptr, nullptr, nullptr), 43);

    // An empty mesh is written only on request, as zero vertices and polygons.
    KSVGeometry empty;
    const std::string emptyPath = base + "_empty.ksv";
    // With the sixth argument 0 an empty mesh is refused with 132 and nothing is written. With 1
    // it saves, stays empty, and loads back with a positions array but zero vertices.
    EXPECT_EQ(empty.Save(emptyPath.c_str(), 1, 0, KSVGeometry::fileFormatKSV, 1, 1, 1, 1, nullptr, nullptr, nullptr),
              132);
    EXPECT_FALSE(Exists(emptyPath));
    ASSERT_EQ(empty.Save(emptyPath.c_str(), 1, 1, KSVGeometry::fileFormatKSV, 1, 1, 1, 1, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(empty.vertPos, nullptr);
    ASSERT_EQ(SetPath(h, emptyPath), 0);
    EXPECT_NE(h.vertPos, nullptr);
    EXPECT_EQ(h.numVert, 0);

    // A failed save leaves the mesh as it was.
    const std::string nowhere = TempPath("no_such_dir/x.ksv");
    // The missing folder makes the write fail with 133, and the triangle is still whole
    // afterwards.
    EXPECT_EQ(g.Save(nowhere.c_str(), 1, 0, KSVGeometry::fileFormatKSV, 0, 0, 0, 0, nullptr, nullptr, nullptr), 133);
    EXPECT_EQ(g.numVert, 3);
    EXPECT_EQ(g.polyVInd[2], 2);
    for (const std::string& p : {base + ".ksv", odd, emptyPath}) std::remove(p.c_str());
}

TEST(ModelSave, EachFormatRoundTripsThroughTheDispatch)
{
    const struct
    {
        KSVGeometry::m_enum_fileFormats format;
        const char* loadExtension;  // case does not matter when loading
    } cases[] = {
        {KSVGeometry::fileFormatKDX2, ".KDX2"},
        {KSVGeometry::fileFormatKDX2Ascii, ".kdx2"},
        {KSVGeometry::fileFormatWavefront, ".OBJ"},
        {KSVGeometry::fileFormatRealflow, ".bin"},
        {KSVGeometry::fileFormatKSV, ".Ksv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loadExtension);
        const std::string base = TempPath("dispatch");
        KSVGeometry g;
        ksvtest::MakeTriangle(g);
        // Saved without useExtension, so Save appends the format's own extension, the lower-case
        // form of loadExtension.
        ASSERT_EQ(g.Save(base.c_str(), 0, 0, c.format, 0, 0, 0, 0, nullptr, nullptr, nullptr), 0);
        const std::string written = base + std::string(c.loadExtension);
        std::string lower = c.loadExtension;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        lower = base + lower;
        // Renaming to the mixed-case name also tests case-blind dispatch; for ".kdx2" and ".bin"
        // both names are the same, and rename onto itself returns 0.
        ASSERT_EQ(std::rename(lower.c_str(), written.c_str()), 0);
        KSVGeometry h;
        ASSERT_EQ(SetPath(h, written), 0);
        EXPECT_EQ(h.numVert, 3);
        EXPECT_EQ(h.numPoly, 1);
        EXPECT_EQ(h.vertPos[1], g.vertPos[1]);
        std::remove(written.c_str());
    }
}
