/*
 * Formats times as hh:mm:ss:ff from a frame number, from seconds, or from a parsed timecode
 * string. All three paths end in WriteTimecode, which returns nullptr for null output, negative or
 * NaN times, a rate that is not positive, or values past the int range. The string parser splits
 * on ':', ';', '.' and ',' into up to four fields, clamps each to int, and reads them from frames
 * upward.
 */
#include "ksvlib/foundation/KSVTools.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// hh:mm:ss:ff of a time in seconds. Whole seconds past the int range, and
// frame counts past it, are refused rather than converted.
char* WriteTimecode(double t, char* output, double rate)
{
    if (!output || !(t >= 0.0) || !(rate > 0.0)) return nullptr;
    const double whole = std::floor(t);
    if (!(whole <= static_cast<double>(INT_MAX))) return nullptr;
    // For example, t = 3661.5 at 24 fps gives whole seconds 3661 and frames round(12.0) = 12, so
    // the output is "01:01:01:12".
    const double frames = std::round((t - whole) * rate);
    if (!(frames <= static_cast<double>(INT_MAX))) return nullptr;
    const long s = static_cast<long>(whole);
    // Seconds from 360000 upward report 99 hours instead of a three-digit hour.
    const long hours = s <= 359999 ? s / 3600 : 99;
    const long minutes = (s - hours * 3600) / 60;
    char text[48];
    const int n = std::snprintf(text, sizeof(text), "%02ld:%02ld:%02ld:%02ld", hours, minutes, s % 60,
                                static_cast<long>(frames));
    std::memcpy(output, text, static_cast<size_t>(n) + 1);
    return output;
}

int FieldValue(const char* field)
{
    // strtol already clamps to the long range; this narrows the value further to int.
    const long v = std::strtol(field, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

char* KSVTools::TcMakeTimecodeFromFrame(int frame, char* output, double framesPerSecond)
{
    if (frame < 0 || !(framesPerSecond > 0.0)) return nullptr;
    // For example, frame 50 at 25 fps gives 2.0 seconds and the output "00:00:02:00".
    return WriteTimecode(static_cast<double>(frame) / framesPerSecond, output, framesPerSecond);
}

char* KSVTools::TcMakeTimecodeFromSeconds(double seconds, char* output, double framesPerSecond)
{
    return WriteTimecode(seconds, output, framesPerSecond);
}

char* KSVTools::TcMakeTimecodeFromString(const char* text, char* output, double framesPerSecond)
{
    if (!text || !output || !(framesPerSecond > 0.0)) return nullptr;
    const size_t len = strnlen(text, 64);
    // Text of 64 characters or more is refused, so the copy below always fits with its terminator.
    if (len >= 64) return nullptr;
    char work[64];
    std::memcpy(work, text, len + 1);

    // Up to four fields; only what follows the last blank of a field counts.
    const char* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    char* start = work;
    for (char* p = work;; ++p) {
        const char c = *p;
        if (c == ' ') start = p;
        const bool separator = c == ':' || c == ';' || c == '.' || c == ',';
        if (separator || c == '\0') {
            *p = '\0';
            fields[count++] = start;
            // Fields past the fourth are ignored.
            if (c == '\0' || count == 4) break;
            start = p + 1;
        }
    }
    int value[4] = {0, 0, 0, 0};
    // Missing fields stay 0. For example, "1:2:3:4" at 25 fps reads 1 frame, 2 s, 3 min and 4 h,
    // giving "04:03:02:01".
    for (int i = 0; i < count; ++i) value[i] = FieldValue(fields[i]);
    // First field frames, then seconds, minutes, hours.
    const double total = static_cast<double>(value[3]) * 3600.0 + static_cast<double>(value[2]) * 60.0 +
                         static_cast<double>(value[1]) + static_cast<double>(value[0]) / framesPerSecond;
    return WriteTimecode(total, output, framesPerSecond);
}
