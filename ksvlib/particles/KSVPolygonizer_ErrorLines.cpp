// The lines of the polygonizer's codes: the code's sentence after the prefix
// and the number, or where a setting is named, what is said of it; and the
// last error line of a failed build, so that a caller never meets a code the
// callbacks did not name.
#include <cstdio>
#include <cstring>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"

namespace ksvpoly {

namespace {

// What the line of a code that names a setting says of it; null where the
// code keeps its own sentence.
const char* SaidOfSetting(int code)
{
    if (code >= ksverr::kPolygonizerSurfacingNotFinite && code <= ksverr::kPolygonizerStreakDefaultNotFinite)
        return "is not a finite number.";
    static_assert(kMaxNeighbours == 16384, "the cut's line names the bound");
    if (code == ksverr::kPolygonizerNeighboursCut) return "was cut to 16384.";
    return nullptr;
}

}  // namespace

void ErrorLine(const char* prefix, int code, const char* field, char* text, size_t capacity)
{
    // A build refused for its time names the stage that takes the longest.
    if (field && code == ksverr::kPolygonizerTooMuchWork) {
        std::snprintf(text, capacity,
                      "%serror %d: KSVPolygonizer: the build would take longer than pzMaxCoreSeconds allows, most of "
                      "it in %s.",
                      prefix ? prefix : "", code, field);
        return;
    }
    const char* said = field ? SaidOfSetting(code) : nullptr;
    if (said)
        std::snprintf(text, capacity, "%serror %d: KSVPolygonizer: %s %s", prefix ? prefix : "", code, field, said);
    else
        KSVTools::GetErrorDescription(code, text, true, prefix, static_cast<int64_t>(capacity));
}

int SayRefusal(const KSVPolygonizer& p, int code)
{
    if (!p.errorFn) return code;
    char text[KSVTools::kPathCapacity];
    ErrorLine(p.logPrefix, code, RefusedField(p, code), text, sizeof(text));
    p.errorFn(text, p.errorUser);
    return code;
}

ErrorLines::ErrorLines(KSVPolygonizer& p) : m_p(p), m_fn(p.errorFn), m_user(p.errorUser)
{
    m_last[0] = '\0';
    if (!m_fn) return;
    p.errorFn = Forward;
    p.errorUser = this;
}

ErrorLines::~ErrorLines()
{
    if (!m_fn) return;
    m_p.errorFn = m_fn;
    m_p.errorUser = m_user;
}

void ErrorLines::Forward(const char* text, void* user)
{
    ErrorLines& lines = *static_cast<ErrorLines*>(user);
    const size_t length = std::strlen(text);
    lines.m_lastWhole = length < sizeof(lines.m_last);
    if (lines.m_lastWhole) std::memcpy(lines.m_last, text, length + 1);
    lines.m_fn(text, lines.m_user);
}

int ErrorLines::End(int result)
{
    if (result == 0 || result == 2 || !m_fn) return result;  // 2: the user's cancel, logged as such
    char text[KSVTools::kPathCapacity];
    ErrorLine(m_p.logPrefix, result, RefusedField(m_p, result), text, sizeof(text));
    if (!m_lastWhole || std::strcmp(text, m_last) != 0) Forward(text, this);
    return result;
}

}  // namespace ksvpoly
