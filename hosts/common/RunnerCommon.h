#pragma once
// What the stand-in host runners share: the command-line options every one
// of them takes, and the pieces of their OBJ output.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVFileWriter.h"

namespace hostrunner {

// The options every runner takes.
struct Options
{
    std::string pluginPath;                                   // --plugin <file>
    std::string objPath;                                      // --obj <file.obj>
    int first = 1, last = 1;                                  // --frames <first>[-<last>], int range
    std::vector<std::pair<std::string, std::string>> sets;   // --set name=value, in order
};

// A runner's own option with its value; returns whether it took it.
using OwnOption = bool (*)(const std::string& name, const char* value, void* user);
// Whether a --set name is one the runner can address.
using SetNameCheck = bool (*)(const std::string& name);

// Reads the command line: the shared options into `o`, every other option
// that has a value through `own`. Returns -1 when every argument was taken;
// otherwise the usage has been printed and the runner exits with the code
// returned (0 for --help or -h, 2 for anything it cannot read).
int ParseCommandLine(int argc, char** argv, Options& o, void (*usage)(), OwnOption own, void* user,
                     SetNameCheck setNameOk = nullptr);

// One face corner: vertex, texture and normal numbers (1-based; 0 leaves
// the texture or normal number out).
void WriteObjCorner(FILE* f, long v, long vt, long vn);

// Finishes an OBJ file opened with out.Open: false when any write or the
// close failed, and then the file that was there is kept.
bool CloseObj(KSVSafeFile& out);

// A whole decimal number in the int range with nothing after it.
bool ParseInt(const std::string& text, int& out);

// Prints whether the OBJ of the last frame was written; returns `written`.
bool ReportObjWritten(bool written, const std::string& path);

}  // namespace hostrunner
