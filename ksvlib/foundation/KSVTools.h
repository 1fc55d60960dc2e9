#pragma once
// Stateless tool functions shared by the whole library: error texts, file
// access, frame-sequence paths, string scanners, numbers and time codes.
// Every function tolerates null pointers as documented and keeps no state,
// so any thread may call them on its own buffers.
#include <cstdint>
#include <cstdio>

#include "ksvlib/foundation/KSVDataTypes.h"

class KSVTools
{
public:
    KSVTools() = delete;

    // Size of the path and message buffers every reader passes.
    static constexpr int kPathCapacity = 2048;

    // ---- error texts ----

    // Writes [prefix]["error <code>: "]<text> into buf (capacity bytes, always
    // terminated; a text longer than the buffer is cut). Unknown codes, negative
    // ones included, read "unknown error.". Null for a null buf or capacity <= 0.
    static char* GetErrorDescription(int code, char* buf, bool withNumber, const char* prefix,
                                     int64_t capacity = kPathCapacity);

    // ---- stdio with 64-bit sizes; null arguments never reach the C runtime ----

    static FILE* File_fopen(const char* path, const char* mode);
    static int64_t File_fread(void* buffer, int64_t elementSize, int64_t count, FILE* file);
    static int64_t File_fwrite(const void* buffer, int64_t elementSize, int64_t count, FILE* file);
    static int File_fseek(FILE* file, int64_t offset, int origin);
    static int64_t File_ftell(FILE* file);
    static int File_fclose(FILE* file);

    // ---- whole files and folders ----

    static bool FileExists(const char* path);    // opens for reading ("rb")
    static bool FolderExists(const char* path);  // anything at the path counts
    static bool FileDelete(const char* path);    // a file or an empty folder
    // Size in bytes; -1 when missing, unreadable or a folder; 0 when the end cannot be reached.
    static int64_t FileLength(const char* path);
    // Reads up to length bytes; a shorter file is no failure (*readCount tells).
    static bool FileReadData(const char* path, void* buffer, int64_t length, int64_t* readCount = nullptr);
    // Creates or empties the file; true when all length bytes were written.
    static bool FileWriteData(const char* path, const void* buffer, int64_t length);

    // ---- paths ----

    // Creates every missing folder of path, outermost first (mode 0775). With
    // pathEndsWithFileName set, the part behind the last '/' is a file name and
    // is not created. False for null, for paths of kPathCapacity bytes or more,
    // or when a folder cannot be created.
    static bool EnsureFolderExists(const char* path, unsigned char pathEndsWithFileName);
    // Turns every '\' into '/'.
    static void MakeSystemCompatiblePathInPlace(char* path);

    // Frame-sequence file names: the first run of '#' becomes the frame number,
    // zero-padded to the run's length (a minus sign counts, longer numbers are
    // written in full); every '\' becomes '/'. Null (output left empty when it
    // has room) when output is null or aliases an input, or when the result
    // does not fit outputCapacity bytes. A null input gives an empty output.
    static char* BuildFilepath(const char* pattern, int frame, char* output, int64_t outputCapacity = kPathCapacity);
    // Joins directory + '/' + name + extension (a '.' is put in front of an
    // extension that lacks one), then substitutes as above. The join itself must
    // stay below kPathCapacity bytes.
    static char* BuildFilepath(const char* directory, const char* name, const char* extension, int frame,
                               char* output, int64_t outputCapacity = kPathCapacity);
};
