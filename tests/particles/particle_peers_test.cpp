// Point files written by another program (.geo and .bgeo) through the cache
// file reader: counts, the values of the first and last particle as the
// files' bytes hold them, and the codes for attributes that cannot be read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/particles/KSVParticle.h"

namespace {

// Built by pasting the data-directory macro onto the literal; the test skips when test.geo cannot
// be read there.
const std::string kRoot = KSV_SHARED_DATA_DIR "/particle-peers/partio/";

// One read of one named channel from one file and what it must give: rc is the returned code (0 on
// success) and n the particle count, which is reported even when the channel fails.
struct Row
{
    const char* file;
    const char* channel;
    ksv_enum_dataTypeFormats type;
    int rc;
    int n;
    std::vector<double> first, last;  // the first and last particle's components, to six digits
    // The expected message text, empty on success; a "%s" in it stands for the channel.
    const char* message = "";
};

// The requested output formats; Component reads kInt and kInt2 arrays as one 32-bit int per
// particle and the others as floats.
constexpr ksv_enum_dataTypeFormats kVec = ksv_enum_dataTypeFormats(0), kColour = ksv_enum_dataTypeFormats(2),
                                   kInt = ksv_enum_dataTypeFormats(10), kInt2 = ksv_enum_dataTypeFormats(11),
                                   kFloat = ksv_enum_dataTypeFormats(14);

// Templates for rows that cannot be read; each names its channel through the "%s".
const char* const kStringType = "data \"%s\" has unsupported or corrupt type.";
const char* const kNoConversion = "the source data \"%s\" cannot be converted into the destination data.";

// clang-format off
const std::vector<Row> kRows = {
    // The ASCII file and its binary twin hold the same five points.
    {"test.geo", "position", kVec, 0, 5, {0, 0.1, 0.2}, {0.4, 0.5, 0.6}},
    {"test.geo", "id", kInt, 0, 5, {0}, {4}},
    {"test.geo", "life", kFloat, 16, 5, {}, {}, kNoConversion},  // two components
    {"test.bgeo", "position", kVec, 0, 5, {0, 0.1, 0.2}, {0.4, 0.5, 0.6}},
    {"test.bgeo", "id", kFloat, 0, 5, {0}, {4}},
    {"test.bgeo", "life", kFloat, 16, 5, {}, {}, kNoConversion},
    {"base.bgeo", "position", kVec, 0, 5, {0, 0.1, 0.2}, {0.4, 0.5, 0.6}},
    {"base.bgeo", "id", kInt2, 0, 5, {0}, {4}},
    {"delta.bgeo", "position", kVec, 0, 3, {0.1, 0.2, 0.3}, {0.5, 0.6, 0.7}},
    {"delta.bgeo", "id", kInt, 0, 3, {1}, {5}},
    {"delta.bgeo", "new", kInt, 0, 3, {1}, {3}},
    {"deltaids.bgeo", "position", kVec, 0, 8, {0.75, -0.5, -0.5}, {0.75, 0.5, 0.5}},
    {"deltaids.bgeo", "ids", kInt, 0, 8, {0}, {7}},
    {"baseidsfaceid.bgeo", "position", kVec, 0, 8, {-0.5, -0.5, -0.5}, {-0.5, 0.5, 0.5}},
    {"baseidsfaceid.bgeo", "ids", kInt, 0, 8, {0}, {7}},
    {"baseidsfaceid.bgeo", "faceid_XS", kInt, 0, 8, {0}, {28}},
    {"deltaidsfaceid.bgeo", "faceid_XS", kInt, 0, 8, {0}, {14}},
    {"deltaidsfaceid.bgeo", "ids", kFloat, 0, 8, {0}, {7}},
    {"json.bgeo", "position", kVec, 0, 5, {0, 0.1, 0.2}, {0.4, 0.5, 0.6}},
    {"json.bgeo", "id", kInt, 0, 5, {0}, {4}},
    {"json.bgeo", "someString", kInt, 16, 5, {}, {}, kStringType},
    {"scatter.bgeo", "position", kVec, 0, 25, {-0.0386923, -0.901715, 1.37866}, {0.689057, -1.25941, 1.39127}},
    {"scatter.bgeo", "id", kInt, 0, 25, {0}, {24}},
    {"scatter.bgeo", "Cd", kColour, 0, 25, {0.921943, 0.664714, 0.211193, 1}, {0.923553, 0.527362, 0.83478, 1}},
    {"scatter.bgeo", "Cd", kVec, 0, 25, {0.921943, 0.664714, 0.211193}, {0.923553, 0.527362, 0.83478}},
    {"scatter.bgeo", "test", kFloat, 16, 25, {}, {}, kStringType},
    {"reindeer.bgeo", "position", kVec, 0, 16, {-903.184, -42.5276, 1332.51}, {-1053.94, -66.4668, 1370.94}},
    {"reindeer.bgeo", "v", kVec, 0, 16, {-0.995307, 0.0737193, -0.0626797}, {-0.982488, -0.162323, -0.0914802}},
    {"reindeer.bgeo", "v", kColour, 0, 16, {-0.995307, 0.0737193, -0.0626797, 1}, {-0.982488, -0.162323, -0.0914802, 1}},
    {"reindeer.bgeo", "xgen", kInt, 0, 16, {1}, {1}},
    {"reindeer.bgeo", "id", kInt, 0, 16, {0}, {15}},
    {"reindeer.bgeo", "elementName", kInt, 16, 16, {}, {}, kStringType},
    {"reindeer.bgeo", "id", kColour, 16, 16, {}, {}, kNoConversion},
    // A missing name lists what the file has, in its order.
    {"test.bgeo", "missing", kVec, 26, 5, {}, {},
     "could not find data \"missing\". Available attributes: \"position\" \"life\" \"id\""},
    {"test.geo", "v(non-critical),position", kVec, 0, 5, {0, 0.1, 0.2}, {0.4, 0.5, 0.6}},
};
// clang-format on

double Component(const void* array, ksv_enum_dataTypeFormats type, int particle, int k, int components)
{
    // Integer rows hold one component, so the particle index alone selects it; float components
    // are interleaved particle by particle.
    if (type == kInt || type == kInt2) return static_cast<const int32_t*>(array)[particle];
    // The index is widened to size_t before multiplying, so the offset cannot overflow int.
    return static_cast<const float*>(array)[size_t(particle) * size_t(components) + size_t(k)];
}

TEST(ParticlePeers, EveryFileReadsItsCountsAndValues)
{
    // The peer files are optional test data; without them the whole test is skipped rather than
    // failed.
    if (access((kRoot + "test.geo").c_str(), R_OK) != 0) GTEST_SKIP() << "no peer files at " << kRoot;
    for (const Row& r : kRows) {
        SCOPED_TRACE(std::string(r.file) + " " + r.channel);
        const std::string path = kRoot + r.file;
        KSVMemory memory;
        // The reader's signature takes char*, hence the cast.
        char* names[1] = {const_cast<char*>(r.channel)};
        ksv_enum_dataTypeFormats types[1] = {r.type};
        // A non-null sentinel: if the reader never writes the output, array stays 1 and is not
        // freed at the end.
        void* array = reinterpret_cast<void*>(1);
        void** outs[1] = {&array};
        // -1 shows whether the count was set, since every row expects at least 3.
        int n = -1;
        char message[KSVParticle::kMessageCapacity];
        EXPECT_EQ(KSVParticle::GetDataFromParticleCacheFile(path.c_str(), memory, 1, names, types, n, outs, message), r.rc);
        EXPECT_EQ(n, r.n);
        std::string want = r.message;
        const size_t slot = want.find("%s");
        // Only the first "%s" is replaced, so kNoConversion for "life" becomes the message with
        // "life" in its quotes.
        if (slot != std::string::npos) want.replace(slot, 2, r.channel);
        EXPECT_EQ(std::string(message), want);
        if (r.rc == 0) {
            ASSERT_NE(array, nullptr);
            // The row's first and last vectors set how many components are compared.
            const int components = int(r.first.size());
            for (int k = 0; k < components; ++k) {
                // Relative tolerance: for -903.184 the allowed error is 1e-5 * 904.184, about
                // 0.009.
                EXPECT_NEAR(Component(array, r.type, 0, k, components), r.first[size_t(k)],
                            1e-5 * (1 + std::fabs(r.first[size_t(k)])));
                EXPECT_NEAR(Component(array, r.type, n - 1, k, components), r.last[size_t(k)],
                            1e-5 * (1 + std::fabs(r.last[size_t(k)])));
            }
        }
        if (array != reinterpret_cast<void*>(1)) ksvmem::Free(memory, array);
        // Every byte the reader allocated must be returned, whether or not the read succeeded.
        EXPECT_EQ(memory.currentBytes, 0);
    }
}

}  // namespace
