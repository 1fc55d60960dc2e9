// Small demonstration of the library until the reader plug-ins run the main job.
#include <cstdio>

#include "ksvlib/ksvlib.h"

int main()
{
    const float values[] = {1.0f, -2.0f, 65504.0f, 1e-5f};
    for (float v : values) {
        KSVHalf h(v);
        std::printf("half(%g) = 0x%04X -> %g\n", static_cast<double>(v), h.bits, static_cast<double>(h.ToFloat()));
    }
    return 0;
}
