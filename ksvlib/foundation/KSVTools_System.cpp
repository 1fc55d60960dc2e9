#include "ksvlib/foundation/KSVTools.h"

#include <ctime>

bool KSVTools::CheckDataTypesAndSizes(char*)
{
    return true;
}

void KSVTools::OpenURLWithDefaultWebBrowser(const char*)
{
}

void KSVTools::SleepyKitty(int milliseconds)
{
    if (milliseconds <= 0) return;
    timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    if (nanosleep(&ts, nullptr) == 0) return;
    // Interrupted or refused: wait on the processor clock instead.
    const clock_t start = clock();
    if (start == static_cast<clock_t>(-1)) return;  // no processor clock to wait on
    const double ticks = static_cast<double>(milliseconds) * CLOCKS_PER_SEC / 1000.0;
    while (static_cast<double>(clock() - start) < ticks) {
    }
}
