// KSVPointData: opening a file, the octree records and the leaf caches. The
// file is untrusted: every count, size and slice is checked in 64 bits
// against the chunk it lies in before anything is allocated or read.
#include <climits>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVPointData.h"
#include "ksvlib/particles/KSVPointData_Format.h"

namespace {

using namespace ksvpd;

// Reads n bytes at offset: 0, 49 when the seek fails, 47 on a short read.
int ReadAt(FILE* f, int64_t offset, void* out, int64_t n)
{
    // Seeks first and reads only when n is positive, so a call with n of 0 just positions the
    // file; OpenFile relies on the position left after a read, reading the info text with
    // File_fread right after ReadAt has fetched its 4-byte length.
    if (KSVTools::File_fseek(f, offset, SEEK_SET) != 0) return ksverr::kSeekError;
    // The count read is compared with n, so a file that ends inside the slice gives the read error
    // instead of part of the data.
    if (n > 0 && KSVTools::File_fread(out, 1, n, f) != n) return ksverr::kReadError;
    return 0;
}

// Reads the records sequentially through a small window, so that a large
// octree is never held twice.
class RecordStream
{
public:
    // The stream reads from the current file position, which CacheOctreeChunk leaves just after
    // the 16-byte octree header; m_left starts at the chunk size minus that header.
    RecordStream(FILE* f, int64_t bytes) : m_file(f), m_left(bytes) {}

    // 0, 47 on a short read, 50 when the records run past their chunk.
    int Next(unsigned char* out, int n)
    {
        // Checked before anything is copied, so a record that would cross the end of the octree
        // chunk fails as a format error instead of taking bytes from the next chunk.
        if (m_left < n) return ksverr::kUnknownFileFormat;
        for (int done = 0; done < n;) {
            if (m_pos == m_have) {
                // Refills only the chunk bytes not yet buffered, capped at the buffer size: with
                // m_left 100 and done 0 it asks for 100 bytes, not 65536, so the stream never
                // reads past its chunk.
                const int64_t want = m_left - done < static_cast<int64_t>(sizeof m_buf)
                                         ? m_left - done
                                         : static_cast<int64_t>(sizeof m_buf);
                m_have = static_cast<int>(KSVTools::File_fread(m_buf, 1, want, m_file));
                m_pos = 0;
                // Zero or negative means the file ended or failed before the chunk did.
                if (m_have <= 0) return ksverr::kReadError;
            }
            // Takes the smaller of what the record still needs and what the buffer still holds, so
            // one record may span two refills.
            const int take = n - done < m_have - m_pos ? n - done : m_have - m_pos;
            std::memcpy(out + done, m_buf + m_pos, static_cast<size_t>(take));
            m_pos += take;
            done += take;
        }
        // m_left shrinks only once the whole record has been copied, which keeps the refill
        // arithmetic above correct.
        m_left -= n;
        return 0;
    }

private:
    FILE* m_file;
    int64_t m_left;  // record bytes of the chunk not yet handed out
    unsigned char m_buf[1 << 16];
    int m_have = 0;
    int m_pos = 0;
};

}  // namespace

// Clear empties path and nulls file, so after a reset or a failed open no name matches.
bool KSVPointData::IsAlreadyOpen(const char* p) const { return file && p && std::strcmp(p, path) == 0; }

void KSVPointData::Clear()
{
    // The leaf caches and records are freed before the file is closed and before the memory record
    // is reset.
    ClearCachedOctreeChunk();
    if (file) std::fclose(file);
    file = nullptr;
    ksvmem::Free(memory, infoText);
    path[0] = '\0';
    for (int k = 0; k < numChunks; ++k) {
        chunkOffsets[k] = 0;
        chunkSizes[k] = 0;
        chunkPointCounts[k] = 0;
    }
    classVersion = 0;
    boxMin = boxMax = KSVVector3f{0.0f, 0.0f, 0.0f};
    leafDepth = 0;
    leafCellSize = 0.0f;
    numRecords = 0;
    numPointsHeader = 0;
    reindexPresent = colorsPresent = 0;
    colorComponents = colorBytes = 0;
    ksvmem::Reset(memory);
}

int KSVPointData::OpenFile(const char* newPath, bool loadReindex, bool loadColors)
{
    if (!newPath) return ksverr::kNullPointer;
    if (IsAlreadyOpen(newPath)) return 0;
    // The name may live in this object's own path field, which the reset empties.
    const size_t len = strnlen(newPath, sizeof path);
    char name[sizeof path];
    if (len < sizeof path) std::memcpy(name, newPath, len + 1);
    Clear();
    // The length is checked only after Clear, so a name that is too long still closes the file
    // that was open before.
    if (len >= sizeof path) return ksverr::kIllegalParameter;  // never cut into another file's name

    // Only regular files: opening a named pipe would wait for a writer.
    if (!KSVTools::FileIsRegular(name) || !(file = KSVTools::File_fopen(name, "rb"))) return ksverr::kCannotFindFile;
    // The name is stored only after the open succeeded; len + 1 copies its terminator.
    std::memcpy(path, name, len + 1);

    // Every later error closes the file and resets all fields, so the object is never left half
    // open and IsAlreadyOpen no longer matches the name.
    auto fail = [&](int code) {
        Clear();
        return code;
    };
    int64_t fileSize = -1;
    if (KSVTools::File_fseek(file, 0, SEEK_END) != 0 || (fileSize = KSVTools::File_ftell(file)) < 0)
        return fail(ksverr::kSeekError);

    char edge[kHeadBytes];
    // The file must hold at least the 24 tail bytes before the tail can be read from its end.
    if (fileSize < kHeadBytes) return fail(ksverr::kReadError);
    int rc = ReadAt(file, fileSize - kHeadBytes, edge, kHeadBytes);
    if (rc) return fail(rc);
    if (std::memcmp(edge, pointdata__tail, kHeadBytes) != 0) return fail(ksverr::kUnknownFileFormat);
    // After this read the file position is 24, where the frame scan starts without another seek.
    rc = ReadAt(file, 0, edge, kHeadBytes);
    if (rc) return fail(rc);
    if (std::memcmp(edge, pointdata__head, kHeadBytes) != 0) return fail(ksverr::kUnknownFileFormat);

    // Chunk frames from offset 24 until the tail follows a payload. Every
    // step moves forward by at least one frame, so the scan ends.
    for (int64_t pos = kHeadBytes;;) {
        unsigned char frame[kFrameBytes];
        // A frame is a u32 id, a 24-byte name that is not checked, and a u64 payload size at byte
        // 28.
        if (KSVTools::File_fread(frame, 1, kFrameBytes, file) != kFrameBytes) return fail(ksverr::kReadError);
        const uint32_t id = Get<uint32_t>(frame);
        const uint64_t size = Get<uint64_t>(frame + 4 + kNameBytes);
        const int64_t payload = pos + kFrameBytes;
        // A payload that leaves no room for the 24 bytes after it cannot be followed.
        if (size > static_cast<uint64_t>(fileSize - payload)) return fail(ksverr::kLoadRead);
        // Unknown ids are stepped over; when an id appears twice, the last frame wins.
        for (int k = 0; k < numChunks; ++k)
            if (id == kChunkIds[k]) {
                chunkOffsets[k] = payload;
                chunkSizes[k] = static_cast<int64_t>(size);
            }
        pos = payload + static_cast<int64_t>(size);
        if (KSVTools::File_fseek(file, pos, SEEK_SET) != 0) return fail(ksverr::kSeekError);
        if (KSVTools::File_fread(edge, 1, kHeadBytes, file) != kHeadBytes) return fail(ksverr::kLoadRead);
        // The scan stops at the first payload followed by the tail bytes; otherwise it seeks back
        // to the end of the payload and reads the next frame there.
        if (std::memcmp(edge, pointdata__tail, kHeadBytes) == 0) break;
        if (KSVTools::File_fseek(file, pos, SEEK_SET) != 0) return fail(ksverr::kSeekError);
    }
    // Only these three chunks are required; the class version, info string, reindex and colours
    // may be absent.
    if (!chunkOffsets[chunkBoundingBox] || !chunkOffsets[chunkOctree] || !chunkOffsets[chunkPositions])
        return fail(ksverr::kMissingChunks);
    // A zeroed offset makes CacheOctreeChunk and LoadAndCacheData treat the chunk as absent.
    if (!loadReindex) chunkOffsets[chunkReindex] = 0;
    if (!loadColors) chunkOffsets[chunkColors] = 0;

    unsigned char buf[24];
    // Files without a class-version chunk get version 1.
    classVersion = 1;
    if (chunkOffsets[chunkClassVersion]) {
        if (chunkSizes[chunkClassVersion] < 4) return fail(ksverr::kUnknownFileFormat);
        if ((rc = ReadAt(file, chunkOffsets[chunkClassVersion], buf, 4))) return fail(rc);
        classVersion = Get<int32_t>(buf);
    }
    // The box chunk holds six floats: min x, y, z, then max x, y, z.
    if (chunkSizes[chunkBoundingBox] < 24) return fail(ksverr::kUnknownFileFormat);
    if ((rc = ReadAt(file, chunkOffsets[chunkBoundingBox], buf, 24))) return fail(rc);
    boxMin = KSVVector3f{Get<float>(buf), Get<float>(buf + 4), Get<float>(buf + 8)};
    boxMax = KSVVector3f{Get<float>(buf + 12), Get<float>(buf + 16), Get<float>(buf + 20)};
    if (chunkOffsets[chunkInfoString]) {
        if (chunkSizes[chunkInfoString] < 4) return fail(ksverr::kUnknownFileFormat);
        if ((rc = ReadAt(file, chunkOffsets[chunkInfoString], buf, 4))) return fail(rc);
        // The u32 length is widened to 64 bits, so comparing it with the chunk size minus its
        // 4-byte field cannot overflow.
        const int64_t textLength = Get<uint32_t>(buf);
        if (textLength > chunkSizes[chunkInfoString] - 4) return fail(ksverr::kUnknownFileFormat);
        infoText = ksvmem::Alloc<char>(memory, textLength + 1);
        if (!infoText) return fail(ksverr::kMemory);
        if (textLength > 0 && KSVTools::File_fread(infoText, 1, textLength, file) != textLength)
            return fail(ksverr::kReadError);
        infoText[textLength] = '\0';
    }

    // Only the octree header is read here; its return value is ignored, so a damaged header leaves
    // the fields zero and the error shows up later.
    CacheOctreeChunk(false);  // a damaged octree is reported by the first query
    return 0;
}

int KSVPointData::CacheOctreeChunk(bool loadRecords)
{
    if (!file) return ksverr::kInvalidState;
    if (records) return 0;
    if (!chunkOffsets[chunkOctree]) return -1;
    // These follow the offsets, which OpenFile has zeroed for chunks the caller did not want.
    reindexPresent = chunkOffsets[chunkReindex] > 0;
    colorsPresent = chunkOffsets[chunkColors] > 0;

    unsigned char buf[kLeafRecordBytes];
    int rc = 0;
    // The n of a per-point chunk, with room for n elements of `width` bytes after `header` bytes.
    auto readCount = [&](int chunk, int64_t header, int64_t width, int32_t& n) {
        // header counts the 4-byte n; for positions (header 4, width 12) a chunk of 1204 bytes
        // allows n up to 100.
        if (chunkSizes[chunk] < header) return ksverr::kUnknownFileFormat;
        if (int r = ReadAt(file, chunkOffsets[chunk], buf, 4)) return r;
        n = Get<int32_t>(buf);
        if (n < 0 || static_cast<int64_t>(n) * width > chunkSizes[chunk] - header) return ksverr::kUnknownFileFormat;
        return 0;
    };

    if (colorsPresent) {
        // The colour chunk holds n, then components and bytes per component, then the data from
        // byte 12.
        if (chunkSizes[chunkColors] < 12) return ksverr::kUnknownFileFormat;
        if ((rc = ReadAt(file, chunkOffsets[chunkColors] + 4, buf, 8))) return rc;
        const int32_t c = Get<int32_t>(buf), b = Get<int32_t>(buf + 4);
        // Only the stored layouts: anything else could overflow c * b * n.
        if ((c != 1 && c != 3 && c != 4) || (b != 1 && b != 2 && b != 4)) return ksverr::kUnknownFileFormat;
        colorComponents = static_cast<uint8_t>(c);
        colorBytes = static_cast<uint8_t>(b);
        if ((rc = readCount(chunkColors, 12, c * b, chunkPointCounts[chunkColors]))) return rc;
    }
    if (reindexPresent && (rc = readCount(chunkReindex, 4, 4, chunkPointCounts[chunkReindex]))) return rc;
    if ((rc = readCount(chunkPositions, 4, 12, chunkPointCounts[chunkPositions]))) return rc;

    // The header holds the leaf depth, the leaf cell size as a float at byte 4, the record count
    // at 8 and the point count at 12.
    if (chunkSizes[chunkOctree] < kOctreeHeaderBytes) return ksverr::kUnknownFileFormat;
    if ((rc = ReadAt(file, chunkOffsets[chunkOctree], buf, kOctreeHeaderBytes))) return rc;
    const int32_t depth = Get<int32_t>(buf), count = Get<int32_t>(buf + 8), points = Get<int32_t>(buf + 12);
    const int64_t recordBytes = chunkSizes[chunkOctree] - kOctreeHeaderBytes;
    // Depths index 256-entry tables; every record takes at least a node's bytes.
    if (depth < 1 || depth > 255 || count < 1 || static_cast<int64_t>(count) * kNodeRecordBytes > recordBytes ||
        points < 0)
        return ksverr::kUnknownFileFormat;
    // Fields are set only after every header check passed.
    leafDepth = depth;
    leafCellSize = Get<float>(buf + 4);
    numRecords = count;
    numPointsHeader = points;
    // Without loadRecords, records stays null, so a later call with loadRecords reads the header
    // again.
    if (!loadRecords) return 0;

    auto fail = [&](int code) {
        ClearCachedOctreeChunk();
        return code;
    };
    // Zeroed, so every child and parent pointer starts null, loaded is 0 and no cache is set.
    records = ksvmem::AllocZero<m_struct_Node>(memory, count);
    if (!records) return fail(ksverr::kMemory);

    // Every leaf slice must lie inside each point array that will be read.
    int64_t pointsEnd = chunkPointCounts[chunkPositions];
    // pointsEnd is the smallest n of the arrays that will be read: with 100 positions and 90
    // colours, a leaf starting at 80 with 15 points is rejected.
    if (reindexPresent && chunkPointCounts[chunkReindex] < pointsEnd) pointsEnd = chunkPointCounts[chunkReindex];
    if (colorsPresent && chunkPointCounts[chunkColors] < pointsEnd) pointsEnd = chunkPointCounts[chunkColors];

    RecordStream stream(file, recordBytes);
    int leaves = 0;
    int64_t pointSum = 0;
    for (int i = 0; i < count; ++i) {
        // The first byte picks the record length: 1 is a node of 23 bytes, 0 a leaf of 30.
        if ((rc = stream.Next(buf, 1))) return fail(rc);
        const uint8_t kind = buf[0];
        if (kind > 1) return fail(-1);
        if ((rc = stream.Next(buf + 1, (kind ? kNodeRecordBytes : kLeafRecordBytes) - 1))) return fail(rc);
        m_struct_Node& r = records[i];
        // After the kind come the index at byte 1, the parent at 5, the slot byte at 9, the centre
        // floats at 10, then the node depth at 22 or the leaf's first point at 22 and count at 26.
        const int32_t index = Get<int32_t>(buf + 1), parent = Get<int32_t>(buf + 5);
        // Records are stored in index order and each parent comes earlier, so records[parent] is
        // already filled in when a child is linked.
        if (index != i || parent >= i) return fail(-1);
        r.isNode = kind;
        r.slot = static_cast<int8_t>(buf[9]);
        r.center = KSVVector3f{Get<float>(buf + 10), Get<float>(buf + 14), Get<float>(buf + 18)};
        if (kind) {
            r.depth = buf[22];
        } else {
            r.depth = static_cast<uint8_t>(leafDepth);
            r.firstPoint = Get<int32_t>(buf + 22);
            r.numPoints = Get<int32_t>(buf + 26);
            // The sum is formed in 64 bits, so first plus count cannot overflow before it is
            // compared.
            if (r.firstPoint < 0 || r.numPoints < 0 ||
                static_cast<int64_t>(r.firstPoint) + r.numPoints > pointsEnd)
                return fail(-1);
            pointSum += r.numPoints;
            ++leaves;
        }
        // The tree shape: one root node first; every other record hangs in a
        // free slot of a node one level up, nodes above the leaf depth. This
        // also bounds every walk down the tree to 255 levels.
        if (i == 0) {
            // The root must be a node of depth 0 without a parent; its stored slot is replaced by
            // -1.
            if (!kind || parent >= 0 || r.depth != 0) return fail(-1);
            r.slot = -1;
            continue;
        }
        if (parent < 0) return fail(-1);
        m_struct_Node& up = records[parent];
        // A slot from 0 to 7 that is still empty means no child is overwritten and each record
        // gets exactly one parent.
        if (!up.isNode || r.slot < 0 || r.slot > 7 || up.children[r.slot]) return fail(-1);
        // With a leaf depth of 3, nodes sit at depths 1 and 2 under the root and every leaf hangs
        // from a node of depth 2.
        if (kind ? (r.depth != up.depth + 1 || r.depth >= leafDepth) : (up.depth + 1 != leafDepth)) return fail(-1);
        r.parent = &up;
        up.children[r.slot] = &r;
    }
    // The header's point count must equal the points of all leaves.
    if (pointSum != numPointsHeader) return fail(-1);

    numLeaves = leaves;
    // At least one entry is allocated, so a tree without leaves still gets both lists.
    leafList = ksvmem::Alloc<int>(memory, leaves > 0 ? leaves : 1);
    selectionList = ksvmem::Alloc<int>(memory, leaves > 0 ? leaves : 1);
    if (!leafList || !selectionList) return fail(ksverr::kMemory);
    // Leaves go into leafList in record order, and each record, leaves at the leaf depth included,
    // is counted at its depth.
    for (int i = 0, l = 0; i < count; ++i) {
        if (!records[i].isNode) leafList[l++] = i;
        ++recordsPerDepth[records[i].depth];
    }
    for (int d = 0; d < 256; ++d) {
        if (!recordsPerDepth[d]) continue;
        // A centre array is made only for depths that hold records.
        centersPerDepth[d] = ksvmem::Alloc<KSVVector3f>(memory, recordsPerDepth[d]);
        if (!centersPerDepth[d]) return fail(ksverr::kMemory);
    }
    int filled[256] = {};
    // Centres are grouped by depth, in record order within each depth.
    for (int i = 0; i < count; ++i) centersPerDepth[records[i].depth][filled[records[i].depth]++] = records[i].center;
    return 0;
}

void KSVPointData::FreeLeafCaches(m_struct_Node& r)
{
    ksvmem::Free(memory, r.positions);
    ksvmem::Free(memory, r.colors);
    ksvmem::Free(memory, r.reindex);
    // Clearing loaded makes the next LoadAndCacheData read the leaf again.
    r.loaded = 0;
}

int KSVPointData::LoadAndCacheData(m_struct_Node& r)
{
    // A node is marked loaded only after every child succeeded; on a failure the children already
    // loaded stay cached.
    if (r.loaded) return 0;
    if (r.isNode) {
        for (int c = 0; c < 8; ++c)
            if (r.children[c])
                if (int rc = LoadAndCacheData(*r.children[c])) return rc;
        r.loaded = 1;
        return 0;
    }
    // A leaf without points is marked loaded without any arrays.
    if (r.numPoints > 0) {
        const int64_t n = r.numPoints, first = r.firstPoint;
        // Bytes per point, for example 4 components of 1 byte give 4.
        const int colorWidth = colorComponents * colorBytes;
        if (reindexPresent) r.reindex = ksvmem::Alloc<int32_t>(memory, n);
        if (chunkOffsets[chunkPositions]) r.positions = ksvmem::Alloc<KSVVector3f>(memory, n);
        if (colorsPresent) r.colors = ksvmem::Malloc(memory, n * colorWidth);
        if ((reindexPresent && !r.reindex) || (chunkOffsets[chunkPositions] && !r.positions) ||
            (colorsPresent && !r.colors)) {
            FreeLeafCaches(r);
            return ksverr::kMemory;
        }
        int rc = 0;
        // Each array skips its 4-byte n; the reindex of a leaf starting at point 10 lies 44 bytes
        // into the chunk, and the later reads run only while rc is 0.
        if (r.reindex && !(rc = ReadAt(file, chunkOffsets[chunkReindex] + 4 + 4 * first, r.reindex, 4 * n)))
            FixOrder(r.reindex, n, 4);
        // Positions take 12 bytes per point; the order fix runs per float, 3n values of 4 bytes.
        if (!rc && r.positions && !(rc = ReadAt(file, chunkOffsets[chunkPositions] + 4 + 12 * first, r.positions, 12 * n)))
            FixOrder(r.positions, 3 * n, 4);
        // Colours start after the chunk's 12 header bytes; the order fix runs per component of
        // colorBytes.
        if (!rc && r.colors &&
            !(rc = ReadAt(file, chunkOffsets[chunkColors] + 12 + colorWidth * first, r.colors, colorWidth * n)))
            FixOrder(r.colors, n * colorComponents, colorBytes);
        // A failed read frees all three arrays, so a leaf is either fully cached or holds nothing.
        if (rc) {
            FreeLeafCaches(r);
            return rc;
        }
    }
    r.loaded = 1;
    return 0;
}

void KSVPointData::ClearOctreeNodeDataCaches()
{
    // Only the leaf arrays are freed; the records, lists and centre arrays stay for the next
    // query.
    if (!file || !records) return;
    for (int i = 0; i < numRecords; ++i) FreeLeafCaches(records[i]);
}

void KSVPointData::ClearCachedOctreeChunk()
{
    if (records) {
        // The leaf arrays hang off the records, so they are freed before the records themselves.
        for (int i = 0; i < numRecords; ++i) FreeLeafCaches(records[i]);
        ksvmem::Free(memory, records);
    }
    ksvmem::Free(memory, leafList);
    ksvmem::Free(memory, selectionList);
    for (int d = 0; d < 256; ++d) {
        ksvmem::Free(memory, centersPerDepth[d]);
        // The per-depth counts are zeroed so the next load counts them afresh.
        recordsPerDepth[d] = 0;
    }
    numLeaves = 0;
}
