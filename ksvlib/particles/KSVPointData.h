#pragma once
// Point-data files: a large point cloud (positions, optional colours and the
// writer's input order) sorted into the leaves of an octree, so that a reader
// loads the octree first and then only the leaves a query needs.
//
// A KSVPointData object holds one open file. Opening reads the small chunks;
// the octree records are read on the first query; the points of a leaf are
// read when a query needs that leaf and stay cached until cleared. One thread
// at a time per object: every read moves the one file position.
#include <cstdint>
#include <cstdio>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"

struct KSVParticle;

class KSVPointData
{
public:
    // The 24 bytes that open and close every file (text and one zero byte).
    static const char pointdata__head[24];
    static const char pointdata__tail[24];

    // Chunks by their slot in the offset table.
    enum m_enum_chunks : int
    {
        chunkClassVersion = 0,
        chunkBoundingBox = 1,
        chunkInfoString = 2,
        chunkOctree = 3,
        chunkReindex = 4,
        chunkPositions = 5,
        chunkColors = 6,
        numChunks = 7
    };

    // One octree record: a node or a leaf.
    struct m_struct_Node
    {
        KSVVector3f center;
        m_struct_Node* parent;       // null for the root
        m_struct_Node* children[8];  // by slot; null where there is no child
        int32_t firstPoint;          // leaves: first point in the point arrays
        int32_t numPoints;           // leaves: number of points
        uint8_t isNode;              // 1 node, 0 leaf
        int8_t slot;                 // slot in the parent, -1 for the root
        uint8_t depth;               // nodes: from the record; leaves: the leaf depth
        uint8_t loaded;              // the leaf's data (a node: every leaf below it) is cached
        KSVVector3f* positions;      // cached leaf data
        void* colors;                // components x bytes per point, as stored
        int32_t* reindex;
    };

    // ---- fields ----
    KSVMemory memory;
    FILE* file = nullptr;
    char path[2048] = {};
    int64_t chunkOffsets[numChunks] = {};  // payload offsets; 0 = absent or not wanted
    int32_t classVersion = 0;
    KSVVector3f boxMin = {0.0f, 0.0f, 0.0f};
    KSVVector3f boxMax = {0.0f, 0.0f, 0.0f};
    char* infoText = nullptr;
    int32_t leafDepth = 0;
    float leafCellSize = 0.0f;
    int32_t numRecords = 0;
    int32_t numLeaves = 0;
    int* leafList = nullptr;       // record indices of the leaves, in record order
    int* selectionList = nullptr;  // numLeaves entries of query scratch
    int32_t recordsPerDepth[256] = {};
    KSVVector3f* centersPerDepth[256] = {};
    uint8_t reindexPresent = 0;
    uint8_t colorsPresent = 0;
    uint8_t colorComponents = 0;
    uint8_t colorBytes = 0;
    m_struct_Node* records = nullptr;
    // Sizes the reader checks every slice against (not part of the file's description).
    int64_t chunkSizes[numChunks] = {};
    int32_t numPointsHeader = 0;                // point count of the octree header
    int32_t chunkPointCounts[numChunks] = {};   // n of the reindex, positions and colors chunks

    KSVPointData() = default;
    // Closes the file and frees every cache.
    ~KSVPointData() { Clear(); }
    KSVPointData(const KSVPointData&) = delete;
    KSVPointData& operator=(const KSVPointData&) = delete;

    // ---- writing ----

    // Writes positions (and optional colours: 1, 3 or 4 components of type 7,
    // 9 or 14) sorted by an octree of max(4, subdivisions) levels. `memory`
    // is not used. A failed write leaves any file that was at `path` as it was.
    static int SaveDataAsPointData(const char* path, ksv_callback_progress progress, void* progressUser,
                                   ksv_enum_threading threading, int subdivisions, ksv_callback_progress buildProgress,
                                   void* buildProgressUser, const KSVVector3f* positions, int count,
                                   KSVColor4f* colors, int colorComponents, ksv_enum_dataTypeFormats colorType,
                                   KSVMemory& memory, bool allowAbort, bool writeReindex);
    static void SaveDataAsPointData_GetElPos(const void* elements, int index, const void* user, KSVVector3f& out);
    // One record and, for a node, its subtree; with sizeOnly the record bytes
    // are added up instead of written. False when a write fails.
    static bool SaveDataAsPointData_WriteNodesRecursively(FILE* file, const KSVOctree& octree, const void* node,
                                                          int parentIndex, unsigned char isNode, int& recordCounter,
                                                          int& pointCounter, int* sizeOnly);

    // ---- opening and caching ----

    // Opens a file (paths of 2048 characters or more: 7); the optional chunks
    // are used only when asked for. Opening the open path again does nothing.
    int OpenFile(const char* path, bool loadReindex, bool loadColors);
    bool IsAlreadyOpen(const char* path) const;
    // The octree header and, with loadRecords, the records and their lists.
    int CacheOctreeChunk(bool loadRecords);
    // Caches the data of a leaf, or of every leaf below a node.
    int LoadAndCacheData(m_struct_Node& record);
    void ClearOctreeNodeDataCaches();
    void ClearCachedOctreeChunk();
    // Closes the file and frees everything; the object is as newly declared
    // (the memory record's limit switched off).
    void Clear();

    // ---- queries ----

    int GetDataBoundingBox(KSVVector3f& min, KSVVector3f& max);
    int GetDataBoundingBox(KSVParticle& particle);
    int GetDataBoundingBox(KSVTransformation& transformation);
    int GetDataBoundingBox(KSVMatrix4f& matrix);
    bool TestIntersectionBetweenDataBBoxAndBVols(const KSVMatrix4f* volumes, int volumeCount, bool volumesInverted);
    // Points (and colours) of the leaves whose centre lies in a volume (all
    // leaves without volumes); a leaf of more than maxPointsPerLeaf points
    // gives its centre instead. Arrays are charged to `memory`, owned by the caller.
    int GetData(bool notImplementedFlag, int& count, KSVMemory& memory, KSVVector3f** positions,
                KSVColor4f** colors, const KSVMatrix4f* volumes, int volumeCount, bool volumesInverted,
                int maxPointsPerLeaf);
    int GetCachedDataOctreeNodeCenters(bool notImplementedFlag, int depth, int& count, KSVMemory& memory,
                                       KSVVector3f** centers, const KSVMatrix4f* volumes, int volumeCount,
                                       bool volumesInverted);

private:
    void FreeLeafCaches(m_struct_Node& record);
    KSVMatrix4f DataBox() const;
};
