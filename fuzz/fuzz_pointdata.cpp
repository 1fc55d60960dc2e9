// Feeds arbitrary bytes to the point-data reader through a file, then runs
// every query on what opened.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "ksvlib/particles/KSVPointData.h"

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

// Each query's arrays come from a local memory record: a failed call must leave a count of zero
// and no arrays, and everything allocated must be freed by the end.
void Query(KSVPointData& pd, const KSVMatrix4f* volumes, int volumeCount, int maxPerLeaf)
{
    KSVMemory mem;
    // Starting at -1 makes a failed call that never sets the count fail the n == 0 check.
    int n = -1;
    KSVVector3f* p = nullptr;
    KSVColor4f* c = nullptr;
    const int rc = pd.GetData(false, n, mem, &p, &c, volumes, volumeCount, false, maxPerLeaf);
    if (rc != 0) Check(n == 0 && !p && !c);
    if (rc == 0 && n > 0) {
        Check(p != nullptr);
        // The volatile sum reads each of the n positions and alphas, so an array shorter than its
        // count is read past.
        volatile float sum = 0.0f;
        for (int i = 0; i < n; ++i) sum = sum + p[i].x + (c ? c[i].a : 0.0f);
    }
    ksvmem::Free(mem, p);
    ksvmem::Free(mem, c);
    for (int depth : {-1, 1, 300}) {
        KSVVector3f* centres = nullptr;
        if (pd.GetCachedDataOctreeNodeCenters(false, depth, n, mem, &centres, volumes, volumeCount, false) != 0)
            Check(n == 0 && !centres);
        ksvmem::Free(mem, centres);
    }
    Check(mem.currentBytes == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzutil::TempPath("fuzz_pointdata", ".pd");
    return fuzzutil::RunOnFile(path, data, size, [&](const char* file) {
        // Byte 40 picks the open flags and leaf size; inputs of 40 bytes or fewer use 0.
        const unsigned pick = size > 40 ? data[40] : 0;
        KSVPointData pd;
        const int rc = pd.OpenFile(file, pick & 1, !(pick & 2));
        if (rc != 0) {
            // A failed open must hold no file and no memory.
            Check(pd.file == nullptr && pd.memory.currentBytes == 0);
            return;
        }
        const KSVMatrix4f half{0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1};
        Query(pd, nullptr, 0, (pick >> 2) & 3);
        Query(pd, &half, 1, 0);
        // Clearing the caches between queries makes the next query run without them.
        pd.ClearOctreeNodeDataCaches();
        Query(pd, nullptr, 0, 0);
        pd.ClearCachedOctreeChunk();
        Query(pd, &half, 1, 1);
        pd.Clear();
        Check(pd.memory.currentBytes == 0);
    });
}
