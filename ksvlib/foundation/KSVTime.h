#pragma once
// Stopwatch. This build has no timer: the clock reads 0, so every elapsed
// time is 0 and the strings show 0 ms.

class KSVTime
{
public:
    // False: no timer behind the clock in this build.
    static constexpr bool m_timerAvailable = false;

    KSVTime() {}
    ~KSVTime() {}

    void Start();
    double GetCurrentTimerValue() const;  // seconds
    double GetElapsedTime() const;        // seconds since Start

    // Whole milliseconds (truncated) as "% 6ld ms" / "% 8ld ms": nine and
    // eleven characters for up to six and eight digits. The text lives in
    // this object until its next string call.
    char* GetElapsedTimeString09ms();
    char* GetElapsedTimeString11ms();

private:
    double m_start = 0.0;
    char m_text[32] = {};
};
