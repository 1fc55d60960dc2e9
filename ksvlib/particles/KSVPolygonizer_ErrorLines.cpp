// The last error line of a failed build: its code's sentence, as the check
// writes it, so that a caller never meets a code the callbacks did not name.
#include <cstdio>
#include <cstring>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"

namespace ksvpoly {

int SayRefusal(const KSVPolygonizer& p, int code)
{
    if (!p.errorFn) return code;
    char text[KSVTools::kPathCapacity];
    KSVTools::GetErrorDescription(code, text, true, p.logPrefix, sizeof(text));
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
    KSVTools::GetErrorDescription(result, text, true, m_p.logPrefix, sizeof(text));
    if (!m_lastWhole || std::strcmp(text, m_last) != 0) Forward(text, this);
    return result;
}

}  // namespace ksvpoly
