// KSVPointData: the queries of an open file. Point arrays go to the caller,
// charged to the caller's memory record; leaf data read on the way stays
// cached in the object.
#include <climits>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/particles/KSVParticle.h"
#include "ksvlib/particles/KSVPointData.h"

namespace {

constexpr float kByteScale = 0.003921569f;  // 1/255 in single precision
// Written to all four channels of a GetData entry that stands for a whole leaf by its centre, in
// place of a converted colour.
constexpr float kCentreMark = -3.1415927f;  // colour of a leaf answered by its centre

// Cached colour values of one point (host order) as a KSVColor4f.
KSVColor4f ConvertColor(const unsigned char* v, int components, int bytes)
{
    // Reads component k of the point by its stored width: one byte is scaled to 0..1 (255 gives
    // 1.0, 128 about 0.502), two bytes are a half-float bit pattern, and any other width is read
    // as a 4-byte float; memcpy keeps the reads free of alignment needs.
    auto value = [&](int k) -> float {
        switch (bytes) {
        case 1: return kByteScale * static_cast<float>(v[k]);
        case 2: {
            uint16_t h;
            std::memcpy(&h, v + 2 * k, 2);
            return KSVHalf::FromBits(h).ToFloat();
        }
        default: {
            float f;
            std::memcpy(&f, v + 4 * k, 4);
            return f;
        }
        }
    };
    // One component becomes grey in r, g and b with alpha 1, three get alpha 1, four are taken as
    // they are; any other component count yields all zeros.
    switch (components) {
    case 1: {
        const float g = value(0);
        return KSVColor4f{g, g, g, 1.0f};
    }
    case 3: return KSVColor4f{value(0), value(1), value(2), 1.0f};
    case 4: return KSVColor4f{value(0), value(1), value(2), value(3)};
    default: return KSVColor4f{0.0f, 0.0f, 0.0f, 0.0f};
    }
}

// True as soon as one volume holds p; with a volume count of 0 or less the loop never runs and the
// point counts as outside.
bool InsideAny(const KSVVector3f& p, const KSVMatrix4f* volumes, int volumeCount, bool inverted)
{
    for (int v = 0; v < volumeCount; ++v)
        if (p.IsInsideBox(volumes[v], inverted)) return true;
    return false;
}

}  // namespace

// The oriented-box matrix of the cached minimum and maximum corners, shared by the box queries and
// the volume test.
KSVMatrix4f KSVPointData::DataBox() const { return KSVParticle::BoxRecord(boxMin, boxMax).matrix; }

int KSVPointData::GetDataBoundingBox(KSVVector3f& min, KSVVector3f& max)
{
    // Without an open file both corners come back zeroed, so the caller never reads stale values.
    if (!file) {
        min = max = KSVVector3f{0.0f, 0.0f, 0.0f};
        return ksverr::kInvalidState;
    }
    min = boxMin;
    max = boxMax;
    return 0;
}

int KSVPointData::GetDataBoundingBox(KSVParticle& particle)
{
    if (!file) return ksverr::kInvalidState;
    particle = KSVParticle::BoxRecord(boxMin, boxMax);
    return 0;
}

int KSVPointData::GetDataBoundingBox(KSVTransformation& t)
{
    // Every output is reset to identity before the file check, so even the kInvalidState return
    // leaves a defined transformation.
    const KSVMatrix3f identity3{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const KSVMatrix4f identity4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    t.scale[0] = t.scale[1] = t.scale[2] = 1.0f;
    t.rotation = identity3;
    t.position[0] = t.position[1] = t.position[2] = 0.0f;
    t.matrix = identity4;
    if (!file) return ksverr::kInvalidState;
    const KSVParticle box = KSVParticle::BoxRecord(boxMin, boxMax);
    t.scale[0] = box.scale.x;
    t.scale[1] = box.scale.y;
    t.scale[2] = box.scale.z;
    t.position[0] = box.position.x;
    t.position[1] = box.position.y;
    t.position[2] = box.position.z;
    t.matrix = box.matrix;
    return 0;
}

int KSVPointData::GetDataBoundingBox(KSVMatrix4f& matrix)
{
    matrix = KSVMatrix4f{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (!file) return ksverr::kInvalidState;
    matrix = DataBox();
    return 0;
}

bool KSVPointData::TestIntersectionBetweenDataBBoxAndBVols(const KSVMatrix4f* volumes, int volumeCount,
                                                           bool volumesInverted)
{
    // No file, a null volume array or no volumes all answer false, that is, no overlap.
    if (!file || !volumes || volumeCount <= 0) return false;
    const KSVMatrix4f box = DataBox();
    for (int v = 0; v < volumeCount; ++v) {
        KSVMatrix4f volume = volumes[v];
        // With inverted volumes each matrix is inverted on a copy; one that cannot be inverted is
        // skipped, not treated as an error.
        if (volumesInverted && !volume.InvertInPlace()) continue;
        if (KSVMath::TestIntersectionOBBvxOBB(volume, box, 1)) return true;
    }
    return false;
}

int KSVPointData::GetData(bool notImplementedFlag, int& count, KSVMemory& mem, KSVVector3f** positions,
                          KSVColor4f** colors, const KSVMatrix4f* volumes, int volumeCount, bool volumesInverted,
                          int maxPointsPerLeaf)
{
    if (!file) return ksverr::kInvalidState;
    // A positive count needs an array; an array with a count of 0 or less is treated as no volumes
    // at all.
    if (!volumes && volumeCount > 0) return ksverr::kIllegalCombination;
    count = 0;
    if (positions) *positions = nullptr;
    if (colors) *colors = nullptr;
    const bool withVolumes = volumes && volumeCount > 0;
    // Cheap rejection: volumes that miss the data box return success with count 0 and null
    // outputs, before any octree data is read.
    if (withVolumes && !TestIntersectionBetweenDataBBoxAndBVols(volumes, volumeCount, volumesInverted)) return 0;
    // Node records are read from the file on the first query and stay cached for later ones.
    if (!records)
        if (int rc = CacheOctreeChunk(true)) return rc;

    int selected = 0;
    // Without volumes every leaf is selected in stored order; with volumes a leaf is kept or
    // dropped by its centre alone, not by its points.
    if (!withVolumes) {
        for (int l = 0; l < numLeaves; ++l) selectionList[selected++] = leafList[l];
    } else {
        if (notImplementedFlag) return ksverr::kNotImplemented;
        if (numLeaves == 0) return 0;
        for (int l = 0; l < numLeaves; ++l)
            if (InsideAny(records[leafList[l]].center, volumes, volumeCount, volumesInverted))
                selectionList[selected++] = leafList[l];
    }

    // A limit of 0 or less means none. A leaf holding more points than the limit gives one entry,
    // its centre: with limit 100 and leaves of 40, 250 and 60 points, count is 40 + 1 + 60 = 101.
    const int limit = maxPointsPerLeaf > 0 ? maxPointsPerLeaf : INT_MAX;
    int64_t total = 0;
    for (int s = 0; s < selected; ++s) {
        const int n = records[selectionList[s]].numPoints;
        total += n > limit ? 1 : n;
    }
    count = static_cast<int>(total);  // at most the header's point count
    // Passing null for both arrays asks for the count only; count stays set on this return.
    if ((!positions && !colors) || count == 0) return 0;

    KSVVector3f* outPos = nullptr;
    KSVColor4f* outCol = nullptr;
    // Any failure frees both arrays and clears count and outputs, so the caller never receives a
    // partial result.
    auto fail = [&](int code) {
        ksvmem::Free(mem, outPos);
        ksvmem::Free(mem, outCol);
        count = 0;
        if (positions) *positions = nullptr;
        if (colors) *colors = nullptr;
        return code;
    };
    if (positions && !(outPos = ksvmem::Alloc<KSVVector3f>(mem, count))) return fail(ksverr::kMemory);
    // When the file holds no colours, *colors stays null even though colours were asked for and
    // positions are filled.
    if (colors && colorsPresent && !(outCol = ksvmem::Alloc<KSVColor4f>(mem, count))) return fail(ksverr::kMemory);
    if (positions) *positions = outPos;
    if (colors) *colors = outCol;
    // Every selected leaf is loaded before anything is copied, so a load failure returns nothing;
    // leaves over the limit are never loaded.
    for (int s = 0; s < selected; ++s) {
        m_struct_Node& leaf = records[selectionList[s]];
        if (leaf.numPoints <= limit)
            if (int rc = LoadAndCacheData(leaf)) return fail(rc);
    }

    // Byte stride of one point in a leaf's cached colour array.
    const int width = colorComponents * colorBytes;
    int64_t at = 0;
    // Fills entries in the same order and by the same rule as the counting loop, so at finishes
    // exactly at count.
    for (int s = 0; s < selected; ++s) {
        const m_struct_Node& leaf = records[selectionList[s]];
        if (leaf.numPoints > limit) {
            if (outPos) outPos[at] = leaf.center;
            if (outCol) outCol[at] = KSVColor4f{kCentreMark, kCentreMark, kCentreMark, kCentreMark};
            ++at;
            continue;
        }
        for (int j = 0; j < leaf.numPoints; ++j, ++at) {
            if (outPos) outPos[at] = leaf.positions[j];
            if (outCol)
                outCol[at] = ConvertColor(static_cast<const unsigned char*>(leaf.colors) + j * width, colorComponents,
                                          colorBytes);
        }
    }
    return 0;
}

int KSVPointData::GetCachedDataOctreeNodeCenters(bool notImplementedFlag, int depth, int& count, KSVMemory& mem,
                                                 KSVVector3f** centers, const KSVMatrix4f* volumes, int volumeCount,
                                                 bool volumesInverted)
{
    if (!file) return ksverr::kInvalidState;
    if (!centers) return ksverr::kNullPointer;
    if (!volumes && volumeCount > 0) return ksverr::kIllegalCombination;
    count = 0;
    *centers = nullptr;
    const bool withVolumes = volumes && volumeCount > 0;
    if (withVolumes && !TestIntersectionBetweenDataBBoxAndBVols(volumes, volumeCount, volumesInverted)) return 0;
    if (!records)
        if (int rc = CacheOctreeChunk(true)) return rc;

    // Depth is clamped to 0..leafDepth: with leafDepth 6, a depth of 9 reads level 6 and -1 reads
    // level 0.
    const int d = depth < 0 ? 0 : (depth > leafDepth ? leafDepth : depth);
    const int n = recordsPerDepth[d];
    if (n == 0) return 0;
    const KSVVector3f* all = centersPerDepth[d];
    if (!withVolumes) {
        KSVVector3f* out = ksvmem::Alloc<KSVVector3f>(mem, n);
        if (!out) return ksverr::kMemory;
        for (int i = 0; i < n; ++i) out[i] = all[i];
        *centers = out;
        count = n;
        return 0;
    }
    if (notImplementedFlag) return ksverr::kNotImplemented;
    // Two passes: the flags mark and count the inside centres, so the output is allocated at
    // exactly that size.
    uint8_t* flags = ksvmem::AllocZero<uint8_t>(mem, n);
    if (!flags) return ksverr::kMemory;
    int inside = 0;
    for (int i = 0; i < n; ++i)
        if (InsideAny(all[i], volumes, volumeCount, volumesInverted)) {
            flags[i] = 1;
            ++inside;
        }
    // When no centre lies inside, the call succeeds with count 0 and a null array.
    if (inside > 0) {
        KSVVector3f* out = ksvmem::Alloc<KSVVector3f>(mem, inside);
        if (!out) {
            ksvmem::Free(mem, flags);
            return ksverr::kMemory;
        }
        for (int i = 0, k = 0; i < n; ++i)
            if (flags[i]) out[k++] = all[i];
        *centers = out;
        count = inside;
    }
    ksvmem::Free(mem, flags);
    return 0;
}
