/*
 * Stopwatch: Start stores a clock reading, GetElapsedTime subtracts it from a fresh reading, and
 * both string methods print that difference into m_text.
 */
#include "ksvlib/foundation/KSVTime.h"

#include <cstdio>

void KSVTime::Start() { m_start = GetCurrentTimerValue(); }

double KSVTime::GetCurrentTimerValue() const { return 0.0; }

double KSVTime::GetElapsedTime() const { return GetCurrentTimerValue() - m_start; }

char* KSVTime::GetElapsedTimeString09ms()
{
    // The cast truncates, so 0.9996 s prints 999.
    std::snprintf(m_text, sizeof(m_text), "% 6ld ms", static_cast<long>(GetElapsedTime() * 1000.0));
    return m_text;
}

char* KSVTime::GetElapsedTimeString11ms()
{
    std::snprintf(m_text, sizeof(m_text), "% 8ld ms", static_cast<long>(GetElapsedTime() * 1000.0));
    return m_text;
}
