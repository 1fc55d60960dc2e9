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

    // Frame file names of a sequence, and the sentence a reader shows when one is missing.
    char path[KSVTools::kPathCapacity];
    for (int frame : {-1, 7, 12345}) {
        if (KSVTools::BuildFilepath("/Temp/Cache/", "Fluid.####", "kdx2", frame, path))
            std::printf("frame %d -> %s\n", frame, path);
    }
    char message[KSVTools::kPathCapacity];
    const int code = KSVTools::FileExists(path) ? 0 : 30;
    std::printf("%s\n", KSVTools::GetErrorDescription(code, message, true, "[Vornalis] ERROR: "));
    return 0;
}
