/*
 * Checks that with no timer available the clock reads zero even after a 5 ms sleep, and that both
 * elapsed strings are padded to fixed widths and share one buffer.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ksvlib/foundation/KSVTime.h"
#include "ksvlib/foundation/KSVTools.h"

TEST(KSVTime, ClockReadsZeroAndStringsKeepTheirWidths)
{
    EXPECT_FALSE(KSVTime::m_timerAvailable);
    KSVTime t;
    t.Start();
    KSVTools::SleepyKitty(5);
    EXPECT_EQ(t.GetCurrentTimerValue(), 0.0);
    EXPECT_EQ(t.GetElapsedTime(), 0.0);

    const char* s9 = t.GetElapsedTimeString09ms();
    EXPECT_STREQ(s9, "     0 ms");
    EXPECT_EQ(std::strlen(s9), 9u);
    const char* s11 = t.GetElapsedTimeString11ms();
    EXPECT_STREQ(s11, "       0 ms");
    EXPECT_EQ(std::strlen(s11), 11u);
    EXPECT_EQ(s9, s11);  // one text buffer per object
}
