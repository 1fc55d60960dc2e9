/*
 * Implements the command-line reading and OBJ output pieces the runners share. ParseCommandLine
 * walks the arguments in name/value pairs, fills the shared Options and hands every other pair to
 * the runner's callback. ParseInt gives every numeric option the same strict rule. A runner
 * writing a mesh calls WriteObjCorner for each corner, then CloseObj, then passes the result to
 * ReportObjWritten.
 */
#include "hosts/common/RunnerCommon.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace hostrunner {

bool ParseInt(const std::string& text, int& out)
{
    if (text.empty()) return false;
    // errno is reset so that an out-of-range value from strtoll shows up. Leading spaces and a
    // sign are accepted: " 7" and "+7" parse, "7 " fails.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != 0 || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// A final argument without a value always ends in the usage text, with code 0 only for --help or
// -h.
int ParseCommandLine(int argc, char** argv, Options& o, void (*usage)(), OwnOption own, void* user,
                     SetNameCheck setNameOk)
{
    // Every option takes one value: the pair is consumed together.
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value && a == "--plugin") {
            o.pluginPath = value;
        } else if (value && a == "--obj") {
            o.objPath = value;
        } else if (value && a == "--frames") {
            // A leading '-' belongs to the first number.
            const std::string r = value;
            // The search starts at index 1 so a leading minus is a sign: "-3-5" gives -3 and 5,
            // "3--2" gives 3 and -2, and "4" gives 4 and 4.
            const size_t dash = r.find('-', 1);
            if (!ParseInt(r.substr(0, dash), o.first) ||
                (dash != std::string::npos && !ParseInt(r.substr(dash + 1), o.last))) {
                std::fprintf(stderr, "--frames %s: frame numbers are whole numbers from %d to %d\n", value, INT_MIN,
                             INT_MAX);
                return 2;
            }
            if (dash == std::string::npos) o.last = o.first;
        } else if (value && a == "--set") {
            const std::string kv = value;
            const size_t eq = kv.find('=');
            // The split is at the first "=": "a=b=c" sets a to "b=c", and "a=" sets a to an empty
            // value.
            if (eq == std::string::npos || (setNameOk && !setNameOk(kv.substr(0, eq)))) {
                usage();
                return 2;
            }
            o.sets.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (!value || !own || !own(a, value, user)) {
            usage();
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    return -1;
}

void WriteObjCorner(FILE* f, long v, long vt, long vn)
{
    // A zero vt or vn leaves that part out, so the forms are "v/vt/vn", "v/vt", "v//vn" and "v".
    if (vt && vn) std::fprintf(f, " %ld/%ld/%ld", v, vt, vn);
    else if (vt) std::fprintf(f, " %ld/%ld", v, vt);
    else if (vn) std::fprintf(f, " %ld//%ld", v, vn);
    else std::fprintf(f, " %ld", v);
}

bool CloseObj(KSVSafeFile& out)
{
    return out.Commit();
}

bool ReportObjWritten(bool written, const std::string& path)
{
    if (written) std::printf("wrote %s\n", path.c_str());
    else std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return written;
}

}  // namespace hostrunner
