#pragma once
// Small helpers the octree tests share.
#include <omp.h>

#include "ksvlib/foundation/KSVVector.h"

namespace octtest {

// Position callback over a plain array of positions.
inline void PosCb(const void* elements, int i, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(elements)[i];
}

// Radius or mass callback over a plain array of floats (the user pointer).
inline void FloatCb(const void*, int i, const void* user, float& out) { out = static_cast<const float*>(user)[i]; }

// Restores the runtime's default team size after a test changes it.
struct ThreadCountGuard
{
    int saved = omp_get_max_threads();
    ~ThreadCountGuard() { omp_set_num_threads(saved); }
};

}  // namespace octtest
