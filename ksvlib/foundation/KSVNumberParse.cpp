#include "ksvlib/foundation/KSVNumberParse.h"

#include <locale.h>
#include <stdlib.h>

namespace ksvnum {

double StrtodC(const char* s, const char** end)
{
    // One C locale for the process: files write '.' whatever the user's locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* stop = nullptr;
    const double v = cLocale ? strtod_l(s, &stop, cLocale) : strtod(s, &stop);
    *end = stop;
    return v;
}

}  // namespace ksvnum
