#pragma once
// Stateless tool functions shared by the whole library: error texts, file
// access, frame-sequence paths, string scanners, numbers and time codes.
// Every function tolerates null pointers as documented and keeps no state,
// so any thread may call them on its own buffers.
#include <cstdint>
#include <cstdio>

#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVOctree.h"

struct KSVColor4f;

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
    // True only for a regular file (links followed). Asks the file system
    // without opening anything: opening a named pipe can block for ever.
    static bool FileIsRegular(const char* path);
    static bool FolderExists(const char* path);  // anything at the path counts
    static bool FileDelete(const char* path);    // a file or an empty folder
    // Size in bytes; -1 when missing, unreadable or a folder; 0 when the end cannot be reached.
    static int64_t FileLength(const char* path);
    // Reads up to length bytes; a shorter file is no failure (*readCount tells).
    static bool FileReadData(const char* path, void* buffer, int64_t length, int64_t* readCount = nullptr);
    // Writes the file whole (through a temporary file beside it, so a failed
    // write keeps the file that was there); true when all length bytes were written.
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

    // ---- element types and stubs ----

    // Bytes of one element; 0 for the polygon descriptions and unknown values.
    static int GetDataSize(ksv_enum_dataTypeFormats type);
    static bool CheckDataTypesAndSizes(char* text);             // true; writes nothing
    static void OpenURLWithDefaultWebBrowser(const char* url);  // no browser here: does nothing

    // ---- text scanners ----
    // White space is blank, \t, \n, \v, \f and \r. Null in, null out.

    // First white space at or after s; null when the string ends first.
    static char* char_NextSpace(char* s);
    static const char* char_NextSpace(const char* s);
    // First non-white character at or after s; null when only white space remains.
    static char* char_NextChar(char* s);
    static const char* char_NextChar(const char* s);
    // Last non-white character of the string; null when there is none.
    static char* char_NextCharInv(char* s);
    static const char* char_NextCharInv(const char* s);
    // First character after the next run of line breaks; null when the text ends before or in that run.
    static char* char_NextLine(char* s);
    static const char* char_NextLine(const char* s);
    // First '\n' or '\r' at or after s, else the terminating zero.
    static char* char_NextReturn(char* s);
    static const char* char_NextReturn(const char* s);

    // ---- string helpers ----

    static char* char_strlwr(char* s);  // in place; returns s
    static char* char_strupr(char* s);
    // C runtime comparisons; a null string sorts before every other string.
    static int char_stricmp(const char* a, const char* b);
    static int char_strcmp(const char* a, const char* b);
    // Copies at most capacity - 1 characters and terminates; nothing for null or capacity <= 0.
    static char* char_strcpy(char* dest, int capacity, const char* src);
    // Every char (as signed 8-bit) in lo1..hi1 or lo2..hi2; both lo2 and hi2
    // negative means the first interval again. Empty: true; null: false.
    static bool char_AllInIntervals(const char* s, int lo1, int hi1, int lo2, int hi2);
    static bool char_RepresentsInteger(const char* s);
    static bool char_RepresentsNumber(const char* s);
    // Unit-cost edit distance over bytes; null counts as empty.
    static int char_GetLevenshteinDistance(const char* a, const char* b);
    // Hexadecimal digits after any number of "0x" prefixes; 0 for null, empty or invalid text.
    static int64_t char_ahextoi(const char* s);
    // Moves the kept characters of the first length characters (<= 0: all) to
    // the front. Flag clear: drops all white space. Flag set: keeps white space
    // inside tags opened by '<' or '^' and closed by '>' or 0xB0. No terminator
    // is written behind the kept characters.
    static char* char_RemoveCrap(char* s, int length, unsigned char keepTags);
    // -1 when s is a well-formed list of bracket groups split by separator,
    // else the index of the first offence.
    static int char_CheckBracketing(const char* s, char open, char close, char separator, int maxDepth,
                                    int minCount, int maxCount, const char* quotes);
    // Copies the text between the first begin marker and the next end marker.
    // 0 done, 1 a marker is missing, 2 output too small, 127 bad arguments.
    static int char_ExtractString(const char* text, const char* begin, const char* end, char* output,
                                  int outputCapacity, bool trimFront, bool trimBack);

    // ---- numbers, time codes, arrays, time ----

    // "1.234.567"; pad right-aligns to 15 characters. The output needs 32 bytes
    // for any value, 16 for values below 10^12 padded.
    static char* FormatInteger(int64_t value, char* output, unsigned char pad);
    // "hh:mm:ss:ff". Null for negative times, null output, a rate that is not
    // above 0, or a time whose whole seconds do not fit an int. Hours stop at 99;
    // minutes then keep counting. The output needs 12 bytes for times below 100 hours.
    static char* TcMakeTimecodeFromFrame(int frame, char* output, double framesPerSecond);
    static char* TcMakeTimecodeFromSeconds(double seconds, char* output, double framesPerSecond);
    // Parses up to four fields split by ':', ';', '.' or ','; the first field
    // is frames, then seconds, minutes and hours. Null for texts of 64 characters or more.
    static char* TcMakeTimecodeFromString(const char* text, char* output, double framesPerSecond);
    // Whole passes of a three-tap mean for the whole part of strength, and one
    // blended pass for its fraction. Nothing for null, count <= 2 or strength <= 0.
    static void SmoothArrayInPlace(float* values, int count, float strength);
    static void SleepyKitty(int milliseconds);

    // ---- ASCII particle files ----
    // One particle per line of white-space separated numbers; `columns` (1 to
    // 128 characters, null = "XYZ", case ignored) names field k of each line:
    // X, Y, Z position, R, G, B, A colour, anything else is skipped. Lines with
    // fewer fields are no particles. Unnamed components are 0 (alpha 1).
    // Positions and colours are returned only when asked for and named by the
    // columns; both are charged to `memory` (null: nothing is counted) and
    // owned by the caller. `unused` has no effect. Returns 0 or an error code;
    // on failure count is 0 and no array is returned.
    static int FileReadDataASCIIParticles(const char* path, const char* columns, int skipLines, KSVMemory* memory,
                                          ksv_callback_progress progress, void* progressUser, bool unused,
                                          int& count, KSVVector3f** positions, KSVColor4f** colors);
};
