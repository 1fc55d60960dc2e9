/*
 * Measures the default team by opening a parallel region and reading its thread count once.
 */
#include "ksvlib/foundation/KSVThreading.h"

#include <omp.h>

int ksvthread::TeamSize(ksv_enum_threading threading)
{
    if (threading != ksv_threadingMulti) return 1;
    int team = 1;
#pragma omp parallel
    {
#pragma omp single
        team = omp_get_num_threads();
    }
    return team > 0 ? team : 1;
}
