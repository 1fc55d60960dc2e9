// KSVPointData: the writer. The points are sorted by an octree and written
// leaf by leaf, so that a reader fetches one leaf with one seek and one read.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVFileWriter.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/particles/KSVPointData.h"
#include "ksvlib/particles/KSVPointData_Format.h"

// Both markers are 23 characters plus the terminator, filling their 24-byte arrays.
const char KSVPointData::pointdata__head[24] = " POINTDATA-File-Format\n";
const char KSVPointData::pointdata__tail[24] = "\n  >> END OF FILE <<   ";

namespace {

using namespace ksvpd;

// Points buffered before each fwrite; the stage is sized for this many of the widest per-point
// record.
constexpr int64_t kStagePoints = 1 << 16;  // points per staged write

bool WriteBytes(FILE* f, const void* data, int64_t n)
{
    // A zero-length write succeeds without calling fwrite; otherwise success needs every byte
    // written.
    return n == 0 || std::fwrite(data, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
}

bool WriteFrame(FILE* f, int chunk, uint64_t payloadBytes)
{
    // Frame layout: chunk id in the first 4 bytes, the name after it, then the 64-bit payload
    // size; the zeroed frame pads a short name, whose terminator is not copied.
    unsigned char frame[kFrameBytes] = {};
    Put<uint32_t>(frame, kChunkIds[chunk]);
    std::memcpy(frame + 4, kChunkNames[chunk], std::strlen(kChunkNames[chunk]));
    Put<uint64_t>(frame + 4 + kNameBytes, payloadBytes);
    return WriteBytes(f, frame, kFrameBytes);
}

// The running step numbers handed to the caller's progress callback.
struct Progress
{
    ksv_callback_progress fn;
    void* user;
    int step = 0;

    // Reports the current step number, counting up from 0, then advances it.
    void Next()
    {
        if (fn) fn(user, static_cast<double>(step));
        ++step;
    }

    // Inside a point loop: one step each time written / divisor passes a new whole value.
    struct Loop
    {
        Progress& p;
        int64_t divisor;
        int64_t last = 0;
        // Steps once each time written crosses another multiple of the divisor: with divisor 50,
        // steps come at 50, 100, 150 points written.
        void Written(int64_t written)
        {
            const int64_t q = written / divisor;
            if (q > last) {
                last = q;
                p.Next();
            }
        }
    };
    // Up to 19 points, one step per point; above that the divisor is count / 20, so 1000 points
    // give divisor 50 and 20 steps, while 25 points give divisor 1 and 25 steps.
    Loop StartLoop(int64_t count) { return Loop{*this, count > 19 ? std::max<int64_t>(1, count / 20) : 1}; }
};

// One stored colour component.
inline void StoreComponent(float v, int type, unsigned char* out)
{
    switch (type) {
    // Values above 1 store 255, values in 0..1 are truncated (0.5 stores 127).
    case ksv_dataTypeUInt8: {
        // NaN stores 0 like a value below 0 (a cast of NaN has no defined result).
        const unsigned char b = v > 1.0f ? 255 : (v >= 0.0f ? static_cast<unsigned char>(v * 255.0f) : 0);
        *out = b;
        break;
    }
    // Half stores its 16-bit pattern; every other type, float included, stores 4 bytes.
    case ksv_dataTypeHalf: Put<uint16_t>(out, KSVHalf(v).bits); break;
    default: Put<float>(out, v); break;
    }
}

// The components of one input colour as stored.
inline void StoreColor(const KSVColor4f& c, int components, int type, int bytes, unsigned char* out)
{
    // One component stores the mean of r, g and b; one and three components both drop alpha.
    if (components == 1) {
        StoreComponent((c.r + c.g + c.b) * 0.3333333f, type, out);
        return;
    }
    StoreComponent(c.r, type, out);
    StoreComponent(c.g, type, out + bytes);
    StoreComponent(c.b, type, out + 2 * bytes);
    if (components == 4) StoreComponent(c.a, type, out + 3 * bytes);
}

// Writes one per-point array in leaf order: `put(index, out)` fills the
// `width` bytes of the point with input index `index`.
template <typename PutPoint>
bool WritePointArray(FILE* f, const KSVOctree& octree, int width, unsigned char* stage, Progress& progress,
                     int64_t count, PutPoint put)
{
    // Points go out in leaf order, not input order; the stage is flushed every kStagePoints points
    // and once more for the rest, and progress is stepped per point.
    Progress::Loop loop = progress.StartLoop(count);
    int64_t staged = 0, written = 0;
    for (int l = 0; l < octree.numLeaves; ++l) {
        const KSVOctree::m_struct_Leaf* leaf = octree.leaves[l];
        for (int j = 0; j < leaf->numElem; ++j) {
            put(leaf->elemList[j], stage + staged * width);
            loop.Written(++written);
            if (++staged == kStagePoints) {
                if (!WriteBytes(f, stage, staged * width)) return false;
                staged = 0;
            }
        }
    }
    return WriteBytes(f, stage, staged * width);
}

}  // namespace

void KSVPointData::SaveDataAsPointData_GetElPos(const void* elements, int index, const void*, KSVVector3f& out)
{
    out = static_cast<const KSVVector3f*>(elements)[index];
}

// Depth-first, each node before its children; a record's index is its position in that walk. A
// negative parentIndex marks the root and resets the counters. With sizeOnly the walk only sums
// record sizes and points, so the caller can size the chunk before writing it.
bool KSVPointData::SaveDataAsPointData_WriteNodesRecursively(FILE* file, const KSVOctree& octree, const void* node,
                                                             int parentIndex, unsigned char isNode,
                                                             int& recordCounter, int& pointCounter, int* sizeOnly)
{
    if (parentIndex < 0) {
        recordCounter = 0;
        pointCounter = 0;
        if (sizeOnly) *sizeOnly = 0;
    }
    const int index = recordCounter;
    if (!isNode) {
        const KSVOctree::m_struct_Leaf* leaf = static_cast<const KSVOctree::m_struct_Leaf*>(node);
        if (sizeOnly) {
            *sizeOnly += kLeafRecordBytes;
            pointCounter += leaf->numElem;
            return true;
        }
        unsigned char r[kLeafRecordBytes];
        // Leaf record: byte 0 is 0 for a leaf, then index, parent, child slot, centre, first point
        // (the points of earlier leaves) and point count.
        r[0] = 0;
        Put<int32_t>(r + 1, index);
        Put<int32_t>(r + 5, parentIndex);
        r[9] = leaf->childIndex;
        Put<float>(r + 10, leaf->center.x);
        Put<float>(r + 14, leaf->center.y);
        Put<float>(r + 18, leaf->center.z);
        Put<int32_t>(r + 22, pointCounter);
        Put<int32_t>(r + 26, leaf->numElem);
        pointCounter += leaf->numElem;
        return WriteBytes(file, r, kLeafRecordBytes);
    }

    const KSVOctree::m_struct_Node* n = static_cast<const KSVOctree::m_struct_Node*>(node);
    if (sizeOnly) {
        *sizeOnly += kNodeRecordBytes;
    } else {
        unsigned char r[kNodeRecordBytes];
        // Node record: byte 0 is 1; the root has no slot in a parent and stores 255.
        r[0] = 1;
        Put<int32_t>(r + 1, index);
        Put<int32_t>(r + 5, parentIndex);
        r[9] = parentIndex < 0 ? 255 : n->childIndex;
        Put<float>(r + 10, n->center.x);
        Put<float>(r + 14, n->center.y);
        Put<float>(r + 18, n->center.z);
        r[22] = n->depth;
        if (!WriteBytes(file, r, kNodeRecordBytes)) return false;
    }
    const unsigned char childIsNode = octree.ChildrenAreLeaves(n->depth) ? 0 : 1;
    for (int c = 0; c < 8; ++c) {
        if (!n->children[c]) continue;
        // The counter advances before each existing child, so the child takes the next index of
        // the walk.
        ++recordCounter;
        if (!SaveDataAsPointData_WriteNodesRecursively(file, octree, n->children[c], index, childIsNode,
                                                       recordCounter, pointCounter, sizeOnly))
            return false;
    }
    return true;
}

int KSVPointData::SaveDataAsPointData(const char* path, ksv_callback_progress progressFn, void* progressUser,
                                      ksv_enum_threading threading, int subdivisions,
                                      ksv_callback_progress buildProgress, void* buildProgressUser,
                                      const KSVVector3f* positions, int count, KSVColor4f* colors,
                                      int colorComponents, ksv_enum_dataTypeFormats colorType, KSVMemory&,
                                      bool allowAbort, bool writeReindex)
{
    if (!path) return ksverr::kNullPointer;
    if (count < 1) return ksverr::kIllegalParameter;
    if (!positions) return ksverr::kNullPointer;
    if (colors) {
        if (colorComponents != 1 && colorComponents != 3 && colorComponents != 4) return ksverr::kIllegalParameter;
        if (colorType != ksv_dataTypeHalf && colorType != ksv_dataTypeUInt8 && colorType != ksv_dataTypeFloat)
            return ksverr::kIllegalParameter;
    }

    // fmin and fmax return the other operand when one is NaN, so a NaN coordinate leaves the box
    // unchanged.
    KSVVector3f lo = positions[0], hi = positions[0];
    for (int i = 1; i < count; ++i) {
        const KSVVector3f& p = positions[i];
        lo = {std::fmin(lo.x, p.x), std::fmin(lo.y, p.y), std::fmin(lo.z, p.z)};
        hi = {std::fmax(hi.x, p.x), std::fmax(hi.y, p.y), std::fmax(hi.z, p.z)};
    }

    // The file is written beside the target and replaces it only when complete.
    KSVSafeFile save;
    // Failing to open the temporary file returns before the octree is built.
    if (!save.Open(path)) return ksverr::kCannotWriteFile;
    FILE* f = save.File();
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);

    KSVOctree octree;
    // Subdivisions below 4 are raised to 4. A failed build leaves rc nonzero, so nothing is
    // written and the temporary file is dropped.
    int rc = octree.Build(positions, count, 12, nullptr, 0.0f, std::max(4, subdivisions), 0, 0, 0, 1, 0, 0.0f,
                          threading, SaveDataAsPointData_GetElPos, nullptr, nullptr, allowAbort, buildProgress,
                          buildProgressUser, 1, 0);
    unsigned char* stage = nullptr;
    // Bytes per stored component: 1 for UInt8, 2 for half, 4 for float.
    const int colorBytes = colorType == ksv_dataTypeUInt8 ? 1 : (colorType == ksv_dataTypeHalf ? 2 : 4);
    const int colorWidth = colors ? colorComponents * colorBytes : 0;
    Progress progress{progressFn, progressUser};
    bool ok = true;
    // ok stays false after the first failed write, and every later write is skipped.
    auto write = [&](const void* data, int64_t n) {
        ok = ok && WriteBytes(f, data, n);
    };

    if (rc == 0) {
        write(pointdata__head, kHeadBytes);
        progress.Next();

        unsigned char small[32];
        ok = ok && WriteFrame(f, chunkClassVersion, 4);
        Put<int32_t>(small, kClassVersion);
        write(small, 4);
        progress.Next();

        ok = ok && WriteFrame(f, chunkBoundingBox, 24);
        const float box[6] = {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z};
        for (int k = 0; k < 6; ++k) Put<float>(small + 4 * k, box[k]);
        write(small, 24);
        progress.Next();

        char info[kInfoTextBytes] = {};
        std::snprintf(info, sizeof info,
                      "\n{\n    KSVLIB_VERSION %d\n    bounding box (%g, %g, %g) (%g, %g, %g)\n    positions     %d\n"
                      "    colors        %s\n}\n",
                      kClassVersion, lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, count, colors ? "YES" : "NO");
        // Payload: a 4-byte text length, then the fixed-size zero-padded text; snprintf cuts any
        // longer text.
        ok = ok && WriteFrame(f, chunkInfoString, 4 + kInfoTextBytes);
        Put<uint32_t>(small, kInfoTextBytes);
        write(small, 4);
        write(info, kInfoTextBytes);
        progress.Next();

        // First pass only sizes the records, because the frame must carry the payload size before
        // the records follow.
        int records = 0, points = 0, recordBytes = 0;
        if (octree.root)
            SaveDataAsPointData_WriteNodesRecursively(f, octree, octree.root, -1, 1, records, points, &recordBytes);
        ok = ok && WriteFrame(f, chunkOctree, static_cast<uint64_t>(kOctreeHeaderBytes) + recordBytes);
        Put<int32_t>(small, octree.isBuilt ? octree.maxDepth : 0);
        Put<float>(small + 4, octree.isBuilt ? octree.leafSize : 0.0f);
        Put<int32_t>(small + 8, octree.numNodes + octree.numLeaves);
        Put<int32_t>(small + 12, count);
        write(small, kOctreeHeaderBytes);
        records = points = 0;
        if (ok && octree.root)
            ok = SaveDataAsPointData_WriteNodesRecursively(f, octree, octree.root, -1, 1, records, points, nullptr);
        // The walk numbers every record but the root, hence the + 1; a record or point total that
        // disagrees with the octree sets rc to -1 and nothing more is written.
        if (ok && (records + 1 != octree.numNodes + octree.numLeaves || points != count)) rc = -1;
        progress.Next();

        if (rc == 0 && ok) {
            const int64_t n = count;
            // The stage fits the wider of a 12-byte position and a colour record; the 4-byte
            // reindex entries fit as well.
            stage = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(kStagePoints * std::max(12, colorWidth))));
            if (!stage) rc = ksverr::kMemory;
            if (rc == 0 && writeReindex) {
                // Stores, for each point in stored order, its index in the caller's input arrays.
                ok = ok && WriteFrame(f, chunkReindex, 4 + 4 * static_cast<uint64_t>(n));
                Put<int32_t>(small, count);
                write(small, 4);
                ok = ok && WritePointArray(f, octree, 4, stage, progress, n,
                                           [](int index, unsigned char* out) { Put<int32_t>(out, index); });
            }
            if (rc == 0) {
                progress.Next();
                ok = ok && WriteFrame(f, chunkPositions, 4 + 12 * static_cast<uint64_t>(n));
                Put<int32_t>(small, count);
                write(small, 4);
                ok = ok && WritePointArray(f, octree, 12, stage, progress, n, [&](int index, unsigned char* out) {
                    Put<float>(out, positions[index].x);
                    Put<float>(out + 4, positions[index].y);
                    Put<float>(out + 8, positions[index].z);
                });
                progress.Next();
            }
            if (rc == 0 && colors) {
                ok = ok && WriteFrame(f, chunkColors, 12 + static_cast<uint64_t>(n) * colorWidth);
                Put<int32_t>(small, count);
                Put<int32_t>(small + 4, colorComponents);
                Put<int32_t>(small + 8, colorBytes);
                write(small, 12);
                ok = ok && WritePointArray(f, octree, colorWidth, stage, progress, n,
                                           [&](int index, unsigned char* out) {
                                               StoreColor(colors[index], colorComponents, colorType, colorBytes, out);
                                           });
            }
            if (rc == 0) {
                write(pointdata__tail, kHeadBytes);
                progress.Next();
                // After the last numbered step, the callback receives 100.
                if (progressFn) progressFn(progressUser, 100.0);
            }
        }
    }
    std::free(stage);
    octree.Clear();

    // Only a complete run is committed; a failed write or commit turns success into kWriteError.
    if (rc == 0 && !(ok && save.Commit())) rc = ksverr::kWriteError;
    return rc;  // any other way out drops the temporary file
}
