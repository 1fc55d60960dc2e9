// The main of every test program: KSV_TEST_LEVEL (plain, sse2, avx, avx2,
// avx512) caps the instruction-set level before any test runs, so the roads
// of older processors run here too (scripts/test.sh runs the suite at each).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVCpu.h"

int main(int argc, char** argv)
{
    // --ksv-native-level: the name of this processor's own level, for the
    // test script to know which levels lie below it.
    if (argc == 2 && std::strcmp(argv[1], "--ksv-native-level") == 0) {
        std::printf("%s\n", ksvcpu::LevelName(ksvcpu::Native()));
        return 0;
    }
    testing::InitGoogleTest(&argc, argv);
    if (const char* name = std::getenv("KSV_TEST_LEVEL"); name && *name) {
        const int level = ksvcpu::LevelFromName(name);
        if (level < 0) {
            std::fprintf(stderr, "KSV_TEST_LEVEL=%s: not one of plain, sse2, avx, avx2, avx512\n", name);
            return 2;
        }
        ksvcpu::CapLevel(static_cast<ksvcpu::Level>(level));
    }
    return RUN_ALL_TESTS();
}
