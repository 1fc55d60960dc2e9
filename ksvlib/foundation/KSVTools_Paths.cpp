#include "ksvlib/foundation/KSVTools.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

void SlashesInPlace(char* s)
{
    for (; *s; ++s)
        if (*s == '\\') *s = '/';
}

// Writes src with its first '#' run replaced by the frame into out (cap bytes).
// src and out are distinct. False (out left empty) when the result does not fit.
bool SubstituteFrame(const char* src, int frame, char* out, size_t cap)
{
    const char* run = std::strchr(src, '#');
    int written;
    if (!run) {
        written = std::snprintf(out, cap, "%s", src);
    } else {
        size_t width = 0;
        while (run[width] == '#') ++width;
        // Text that can never fit is refused here, which also keeps both lengths ints.
        const size_t head = static_cast<size_t>(run - src);
        if (head >= cap || width >= cap - head || head > INT_MAX || width > INT_MAX) {
            out[0] = '\0';
            return false;
        }
        written = std::snprintf(out, cap, "%.*s%0*ld%s", static_cast<int>(head), src, static_cast<int>(width),
                                static_cast<long>(frame), run + width);
    }
    if (written < 0 || static_cast<size_t>(written) >= cap) {
        out[0] = '\0';
        return false;
    }
    SlashesInPlace(out);
    return true;
}

} // namespace

void KSVTools::MakeSystemCompatiblePathInPlace(char* path)
{
    if (path) SlashesInPlace(path);
}

char* KSVTools::BuildFilepath(const char* pattern, int frame, char* output, int64_t outputCapacity)
{
    if (!output || output == pattern || outputCapacity <= 0) return nullptr;
    if (!pattern) {
        output[0] = '\0';
        return output;
    }
    return SubstituteFrame(pattern, frame, output, static_cast<size_t>(outputCapacity)) ? output : nullptr;
}

char* KSVTools::BuildFilepath(const char* directory, const char* name, const char* extension, int frame, char* output,
                              int64_t outputCapacity)
{
    if (!output || output == directory || output == name || output == extension || outputCapacity <= 0)
        return nullptr;
    if (!directory || !name || !extension) {
        output[0] = '\0';
        return output;
    }
    // Joined before the output is touched, so the inputs are read whole.
    char joined[kPathCapacity];
    const bool dotted = extension[0] == '\0' || extension[0] == '.';
    const int n = std::snprintf(joined, sizeof(joined), dotted ? "%s/%s%s" : "%s/%s.%s", directory, name, extension);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(joined)) {
        output[0] = '\0';
        return nullptr;
    }
    return SubstituteFrame(joined, frame, output, static_cast<size_t>(outputCapacity)) ? output : nullptr;
}

bool KSVTools::EnsureFolderExists(const char* path, unsigned char pathEndsWithFileName)
{
    if (!path) return false;
    if (!path[0]) return true;
    char copy[kPathCapacity];
    const size_t len = std::strlen(path);
    if (len >= sizeof(copy)) return false;
    std::memcpy(copy, path, len + 1);
    SlashesInPlace(copy);

    if (pathEndsWithFileName) {
        char* last = std::strrchr(copy, '/');
        // A bare file name lives in the current folder: nothing to create.
        if (!last) return true;
        *last = '\0';
        // "/file": the root.
        if (!copy[0]) return true;
    }
    if (access(copy, F_OK) == 0) return true;

    char* pos = copy;
    if (copy[0] == '/' && copy[1] == '/') {
        // Network path: host and share are not ours to create.
        char* host = std::strchr(copy + 2, '/');
        if (!host) return true;
        char* share = std::strchr(host + 1, '/');
        if (!share) return true;
        pos = share;
    }
    for (;;) {
        char* next = std::strchr(pos + 1, '/');
        if (next) *next = '\0';
        if (access(copy, F_OK) != 0) {
            // Another thread or process may create it between the test and here.
            if (mkdir(copy, 0775) != 0 && errno != EEXIST) return false;
        }
        if (!next) return true;
        *next = '/';
        pos = next;
    }
}
