/*
 * Wraps C stdio and POSIX file calls so that null or nonpositive arguments fail before the library
 * is reached: opening gives nullptr, reads and writes give 0, and seek, tell and close give -1.
 * Seek and tell go through fseeko and ftello, so offsets are off_t rather than long. The
 * existence, size and whole-file helpers build on these wrappers. Writing goes through KSVSafeFile
 * with Open, then the write, then Commit, and only a full write reaches Commit.
 */
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/foundation/KSVFileWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

FILE* KSVTools::File_fopen(const char* path, const char* mode)
{
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}

int64_t KSVTools::File_fread(void* buffer, int64_t elementSize, int64_t count, FILE* file)
{
    // The result counts whole elements read. A bad argument also gives 0, so callers cannot tell
    // it apart from end of file.
    if (!buffer || !file || elementSize <= 0 || count <= 0) return 0;
    return static_cast<int64_t>(std::fread(buffer, static_cast<size_t>(elementSize), static_cast<size_t>(count), file));
}

int64_t KSVTools::File_fwrite(const void* buffer, int64_t elementSize, int64_t count, FILE* file)
{
    if (!buffer || !file || elementSize <= 0 || count <= 0) return 0;
    return static_cast<int64_t>(std::fwrite(buffer, static_cast<size_t>(elementSize), static_cast<size_t>(count), file));
}

int KSVTools::File_fseek(FILE* file, int64_t offset, int origin)
{
    if (!file) return -1;
    // Returns 0 on success, like fseeko, and -1 for a null file.
    return fseeko(file, static_cast<off_t>(offset), origin);
}

int64_t KSVTools::File_ftell(FILE* file)
{
    if (!file) return -1;
    return static_cast<int64_t>(ftello(file));
}

int KSVTools::File_fclose(FILE* file)
{
    if (!file) return -1;
    return std::fclose(file);
}

bool KSVTools::FileExists(const char* path)
{
    // This tests readability, not just presence, so an existing file without read permission
    // reports false.
    FILE* f = File_fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool KSVTools::FileIsRegular(const char* path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as regular.
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool KSVTools::FolderExists(const char* path)
{
    // F_OK only tests that some entry exists, so a regular file at the path also gives true.
    return path && access(path, F_OK) == 0;
}

bool KSVTools::FileDelete(const char* path)
{
    return path && std::remove(path) == 0;
}

int64_t KSVTools::FileLength(const char* path)
{
    FILE* f = File_fopen(path, "rb");
    if (!f) return -1;
    // A folder opens for reading here, but its end offset is no byte count:
    // a reader must never size anything by it.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        return -1;
    }
    int64_t length = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        length = static_cast<int64_t>(ftello(f));
        // A failed seek or tell leaves 0 here. So 0 means empty or unmeasurable, while -1 means it
        // could not be opened or is a folder.
        if (length < 0) length = 0;
    }
    std::fclose(f);
    return length;
}

bool KSVTools::FileReadData(const char* path, void* buffer, int64_t length, int64_t* readCount)
{
    if (readCount) *readCount = 0;
    if (!path || !buffer || length < 0) return false;
    // A zero length succeeds without opening anything, so a missing file goes unnoticed here.
    if (length == 0) return true;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), f);
    std::fclose(f);
    if (readCount) *readCount = static_cast<int64_t>(got);
    // A short read still returns true. For example, a 10-byte file read with length 100 gives true
    // and readCount 10, and the caller compares the two.
    return true;
}

bool KSVTools::FileWriteData(const char* path, const void* buffer, int64_t length)
{
    if (!path || !buffer || length < 0) return false;
    // Through a temporary file: a failed write keeps the file that was there.
    KSVSafeFile out;
    if (!out.Open(path)) return false;
    const size_t put = length > 0 ? std::fwrite(buffer, 1, static_cast<size_t>(length), out.File()) : 0;
    // A short write returns before Commit. A zero length writes nothing and commits an empty file.
    if (put != static_cast<size_t>(length)) return false;
    return out.Commit();
}
