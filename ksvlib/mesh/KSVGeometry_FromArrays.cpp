// Building a whole mesh from caller arrays of caller-named element types.
#include <atomic>
#include <climits>
#include <cstring>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kOk = 0;
constexpr int kIllegalParameter = 7;
constexpr int kNoMemory = 10;
constexpr int kUnknownType = 14;
constexpr int kCountMismatch = 125;
constexpr int kNodeCountMismatch = 126;
constexpr int kCorruptPolygons = 138;

// Loads of one source element. Caller arrays carry no alignment promise, so
// every load goes through memcpy.
inline float LoadF(const unsigned char* p)
{
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
inline float LoadH(const unsigned char* p)
{
    uint16_t b;
    std::memcpy(&b, p, 2);
    return KSVHalf::FromBits(b).ToFloat();
}
inline float LoadD(const unsigned char* p)
{
    double d;
    std::memcpy(&d, p, 8);
    return static_cast<float>(d);
}

// Source element i is read at index i, at map[i] when a map is given.
template <typename Out, typename Load>
void FillFrom(Out* dst, int64_t n, const int* map, Load load)
{
    if (map)
        for (int64_t k = 0; k < n; ++k) dst[k] = load(map[k]);
    else
        for (int64_t k = 0; k < n; ++k) dst[k] = load(k);
}

// Vector element types: three floats, three halves or three doubles.
bool VectorLayout(int type, int* scalarBytes)
{
    switch (type) {
        case 0:
        case 14: *scalarBytes = 4; return true;
        case 1:
        case 7: *scalarBytes = 2; return true;
        case 15: *scalarBytes = 8; return true;
        default: return false;
    }
}

// A plain copy of n elements, by blocks on the team where the mesh's
// threading allows (a mesh copy moves tens of megabytes this way).
template <typename T>
void CopyElements(ksv_enum_threading threading, T* dst, const void* src, int64_t n)
{
    const unsigned char* s = static_cast<const unsigned char*>(src);
    ksvthread::ForBlocks(threading, n, [&](int64_t lo, int64_t hi) {
        std::memcpy(dst + lo, s + lo * static_cast<int64_t>(sizeof(T)), static_cast<size_t>(hi - lo) * sizeof(T));
    });
}

bool FillVectors(ksv_enum_threading threading, KSVVector3f* dst, int64_t n, const int* map, const void* src,
                 int type)
{
    int sb = 0;
    if (!VectorLayout(type, &sb)) return false;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    const int64_t stride = 3 * sb;
    // Three floats in a row are the element itself: copied bit for bit, as
    // the loads below copy them.
    static_assert(sizeof(KSVVector3f) == 12, "a vector is three packed floats");
    if (sb == 4 && !map) {
        CopyElements(threading, dst, src, n);
        return true;
    }
    switch (sb) {
        case 4:
            FillFrom(dst, n, map, [&](int64_t i) {
                const unsigned char* e = s + i * stride;
                return KSVVector3f{LoadF(e), LoadF(e + 4), LoadF(e + 8)};
            });
            break;
        case 2:
            FillFrom(dst, n, map, [&](int64_t i) {
                const unsigned char* e = s + i * stride;
                return KSVVector3f{LoadH(e), LoadH(e + 2), LoadH(e + 4)};
            });
            break;
        default:
            FillFrom(dst, n, map, [&](int64_t i) {
                const unsigned char* e = s + i * stride;
                return KSVVector3f{LoadD(e), LoadD(e + 8), LoadD(e + 16)};
            });
            break;
    }
    return true;
}

// Colour element types: 0/1 carry r, g, b (alpha becomes 1); the others r, g, b, a.
bool ColorLayout(int type, int* scalarBytes, int* channels)
{
    switch (type) {
        case 0: *scalarBytes = 4; *channels = 3; return true;
        case 1: *scalarBytes = 2; *channels = 3; return true;
        case 2:
        case 14: *scalarBytes = 4; *channels = 4; return true;
        case 3:
        case 7: *scalarBytes = 2; *channels = 4; return true;
        case 15: *scalarBytes = 8; *channels = 4; return true;
        default: return false;
    }
}

template <typename Load>
void FillColorsWith(KSVColor4f* dst, int64_t n, const int* map, const unsigned char* s, int sb, int channels,
                    Load load)
{
    const int64_t stride = static_cast<int64_t>(sb) * channels;
    if (channels == 3)
        FillFrom(dst, n, map, [&](int64_t i) {
            const unsigned char* e = s + i * stride;
            return KSVColor4f{load(e), load(e + sb), load(e + 2 * sb), 1.0f};
        });
    else
        FillFrom(dst, n, map, [&](int64_t i) {
            const unsigned char* e = s + i * stride;
            return KSVColor4f{load(e), load(e + sb), load(e + 2 * sb), load(e + 3 * sb)};
        });
}

bool FillColors(KSVColor4f* dst, int64_t n, const int* map, const void* src, int type)
{
    int sb = 0, ch = 0;
    if (!ColorLayout(type, &sb, &ch)) return false;
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (sb == 4)
        FillColorsWith(dst, n, map, s, sb, ch, LoadF);
    else if (sb == 2)
        FillColorsWith(dst, n, map, s, sb, ch, LoadH);
    else
        FillColorsWith(dst, n, map, s, sb, ch, LoadD);
    return true;
}

// A lookup is caller data like any other: every entry must name one of the
// `count` source elements.
bool LookupInRange(const int* lookup, int64_t n, int count)
{
    for (int64_t k = 0; k < n; ++k)
        if (lookup[k] < 0 || lookup[k] >= count) return false;
    return true;
}

// Copies n corner indices from `src` (unless it is null: then `dst` holds
// them already) and tells whether every one names one of `count` vertices:
// a yes or no, so the blocks may go in any order on the team, each copied
// and tested in one walk.
bool CopyCornersInRange(ksv_enum_threading threading, int* dst, const void* src, int64_t n, int count)
{
    const unsigned char* s = static_cast<const unsigned char*>(src);
    std::atomic<bool> bad{false};
    ksvthread::ForBlocks(threading, n, [&](int64_t lo, int64_t hi) {
        if (s) std::memcpy(dst + lo, s + lo * 4, static_cast<size_t>(hi - lo) * sizeof(int));
        bool out = false;
        for (int64_t k = lo; k < hi; ++k) out |= static_cast<unsigned>(dst[k]) >= static_cast<unsigned>(count);
        if (out) bad.store(true, std::memory_order_relaxed);
    });
    return !bad.load();
}

// ---------------------------------------------------------------------------
// The steps of a build, in order; each returns a code (the caller clears the
// mesh on a failure).

// Positions. No vertices is an empty mesh, not an error.
int SetPositions(KSVGeometry& g, const void* posData, int posCount, int posType)
{
    if (posCount == 0) {
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, 1);
        return g.vertPos ? kOk : kNoMemory;
    }
    if (!posData || posCount < 0) return kIllegalParameter;
    int sb = 0;
    if (!VectorLayout(posType, &sb)) return kUnknownType;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, posCount);
    if (!g.vertPos) return kNoMemory;
    g.numVert = posCount;
    FillVectors(g.threading, g.vertPos, g.numVert, nullptr, posData, posType);
    return kOk;
}

// The polygons' corner counts in the caller's form; their sum is taken as
// they are read.
int SetCornerCounts(KSVGeometry& g, const void* polyFirst, int polyCount, int polyForm, int64_t* numNodesOut)
{
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, polyCount);
    if (!g.polyNumNodes) return kNoMemory;
    g.numPoly = polyCount;
    unsigned char* const counts = g.polyNumNodes;
    const int* ints = static_cast<const int*>(polyFirst);
    int64_t numNodes = 0;
    switch (polyForm) {
        case 16:
            std::memcpy(counts, polyFirst, static_cast<size_t>(polyCount));
            for (int p = 0; p < polyCount; ++p) numNodes += counts[p];
            break;
        case 17:
            for (int p = 0; p < polyCount; ++p) {
                const int c = ints[numNodes + p];
                if (c < 0 || c > 255) return kCorruptPolygons;
                counts[p] = static_cast<unsigned char>(c);
                numNodes += c;
            }
            break;
        case 18:
            for (int p = 0; p < polyCount; ++p) {
                const int c = ints[p];
                if (c < 0 || c > 255) return kCorruptPolygons;
                counts[p] = static_cast<unsigned char>(c);
                numNodes += c;
            }
            break;
        default:
            std::memset(counts, 3, static_cast<size_t>(polyCount));
            numNodes = 3 * static_cast<int64_t>(polyCount);
            break;
    }
    *numNodesOut = numNodes;
    return kOk;
}

// Polygons: corner counts, then the corner indices, every one checked.
int SetPolygons(KSVGeometry& g, const void* polyFirst, const void* polySecond, int polyCount, int polyForm,
                int64_t* numNodesOut)
{
    if (polyCount <= 0) return kOk;
    if (!polyFirst) return kIllegalParameter;
    if ((polyForm == 16 || polyForm == 18) && !polySecond) return kIllegalParameter;
    if (polyForm < 16 || polyForm > 19) return kUnknownType;
    int64_t numNodes = 0;
    if (int rc = SetCornerCounts(g, polyFirst, polyCount, polyForm, &numNodes)) return rc;
    *numNodesOut = numNodes;
    // Node indices are ints throughout the mesh.
    if (numNodes > INT_MAX) return kNoMemory;

    g.polyVInd = ksvmem::Alloc<int>(g.memory, numNodes);
    if (!g.polyVInd) return kNoMemory;
    const void* src = polyForm == 19 ? polyFirst : polySecond;
    if (polyForm == 17) {
        // Counts and indices interleaved: the indices are gathered first.
        const int* ints = static_cast<const int*>(polyFirst);
        int64_t in = 0, out = 0;
        for (int p = 0; p < polyCount; ++p) {
            const int c = ints[in++];
            std::memcpy(g.polyVInd + out, ints + in, static_cast<size_t>(c) * sizeof(int));
            in += c;
            out += c;
        }
        src = nullptr;
    }
    return CopyCornersInRange(g.threading, g.polyVInd, src, numNodes, g.numVert) ? kOk : kCorruptPolygons;
}

// One attribute of the nodes: a per-node group (optionally through a lookup)
// wins over a per-vertex group, which reaches each node through its corner
// index.
struct NodeGroup
{
    const void* nodeData;
    const int* lookup;
    int nodeCount;
    int nodeType;
    const void* vertData;
    int vertCount;
    int vertType;
};

// Where a node group's values come from: *data stays null when it has none.
int NodeSource(const KSVGeometry& g, int64_t numNodes, const NodeGroup& grp, const void** data, const int** map,
               int* type)
{
    *data = nullptr;
    if (grp.nodeData && grp.nodeCount != 0) {
        if (grp.nodeCount != numNodes) return kNodeCountMismatch;
        if (grp.lookup && !LookupInRange(grp.lookup, numNodes, grp.nodeCount)) return kIllegalParameter;
        *data = grp.nodeData;
        *map = grp.lookup;
        *type = grp.nodeType;
    } else if (grp.vertData && grp.vertCount != 0) {
        if (grp.vertCount != g.numVert) return kCountMismatch;
        *data = grp.vertData;
        *map = g.polyVInd;
        *type = grp.vertType;
    }
    return kOk;
}

// Node normals and UVWs (vectors), then node colours.
int SetNodeData(KSVGeometry& g, int64_t numNodes, const NodeGroup (&vectorGroups)[2], const NodeGroup& colors)
{
    KSVVector3f** vectorTargets[2] = {&g.nodeNrm, &g.nodeUvw};
    for (int i = 0; i < 2; ++i) {
        const void* data = nullptr;
        const int* map = nullptr;
        int type = 0, sb = 0;
        if (int rc = NodeSource(g, numNodes, vectorGroups[i], &data, &map, &type)) return rc;
        if (!data) continue;
        if (!VectorLayout(type, &sb)) return kUnknownType;
        KSVVector3f* arr = ksvmem::Alloc<KSVVector3f>(g.memory, numNodes);
        if (!arr) return kNoMemory;
        *vectorTargets[i] = arr;
        FillVectors(g.threading, arr, numNodes, map, data, type);
    }
    const void* data = nullptr;
    const int* map = nullptr;
    int type = 0, sb = 0, ch = 0;
    if (int rc = NodeSource(g, numNodes, colors, &data, &map, &type)) return rc;
    if (!data) return kOk;
    if (!ColorLayout(type, &sb, &ch)) return kUnknownType;
    g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, numNodes);
    if (!g.nodeCol) return kNoMemory;
    FillColors(g.nodeCol, numNodes, map, data, type);
    return kOk;
}

// The per-vertex arrays: motions and the user slots.
struct VertexGroups
{
    const void* motData;
    int motCount;
    int motType;
    const void** usrColData;
    int usrColCount;
    int usrColType;
    const void** usrVecData;
    int usrVecCount;
    int usrVecType;
    const void** usrFltData;
    int usrFltCount;
    int usrFltType;
};

int SetVertexData(KSVGeometry& g, const VertexGroups& v)
{
    const int numVert = g.numVert;
    if (v.motData && v.motCount != 0) {
        int sb = 0;
        if (v.motCount != numVert) return kCountMismatch;
        if (!VectorLayout(v.motType, &sb)) return kUnknownType;
        g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
        if (!g.vertMot) return kNoMemory;
        FillVectors(g.threading, g.vertMot, numVert, nullptr, v.motData, v.motType);
    }
    if (v.usrColData) {
        if (v.usrColCount != numVert) return kCountMismatch;
        if (v.usrColData[0]) {
            if (v.usrColType != 2 && v.usrColType != 3) return kUnknownType;
            g.vertUsrCol = ksvmem::Alloc<KSVColor4f>(g.memory, numVert);
            if (!g.vertUsrCol) return kNoMemory;
            FillColors(g.vertUsrCol, numVert, nullptr, v.usrColData[0], v.usrColType);
        }
    }
    if (v.usrVecData) {
        if (v.usrVecCount != numVert) return kCountMismatch;
        for (int c = 0; c < 2; ++c) {
            if (!v.usrVecData[c]) continue;
            if (v.usrVecType != 0 && v.usrVecType != 1) return kUnknownType;
            g.vertUsrVec[c] = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
            if (!g.vertUsrVec[c]) return kNoMemory;
            FillVectors(g.threading, g.vertUsrVec[c], numVert, nullptr, v.usrVecData[c], v.usrVecType);
        }
    }
    if (v.usrFltData) {
        if (v.usrFltCount != numVert) return kCountMismatch;
        for (int c = 0; c < 4; ++c) {
            if (!v.usrFltData[c]) continue;
            if (v.usrFltType != 14) return kUnknownType;
            g.vertUsrFlt[c] = ksvmem::Alloc<float>(g.memory, numVert);
            if (!g.vertUsrFlt[c]) return kNoMemory;
            std::memcpy(g.vertUsrFlt[c], v.usrFltData[c], static_cast<size_t>(numVert) * sizeof(float));
        }
    }
    return kOk;
}

}  // namespace

int KSVGeometry::Set(const void* posData, int posCount, ksv_enum_dataTypeFormats posType, const void* polyFirst,
                     const void* polySecond, int polyCount, ksv_enum_dataTypeFormats polyForm,
                     const void* nodeNrmData, const int* nodeNrmLookup, int nodeNrmCount,
                     ksv_enum_dataTypeFormats nodeNrmType, const void* vertNrmData, int vertNrmCount,
                     ksv_enum_dataTypeFormats vertNrmType, const void* nodeUvwData, const int* nodeUvwLookup,
                     int nodeUvwCount, ksv_enum_dataTypeFormats nodeUvwType, const void* vertUvwData,
                     int vertUvwCount, ksv_enum_dataTypeFormats vertUvwType, const void* nodeColData,
                     const int* nodeColLookup, int nodeColCount, ksv_enum_dataTypeFormats nodeColType,
                     const void* vertColData, int vertColCount, ksv_enum_dataTypeFormats vertColType,
                     const void* motData, int motCount, ksv_enum_dataTypeFormats motType, const void** usrColData,
                     int /*usrColArrayLen*/, int usrColCount, ksv_enum_dataTypeFormats usrColType,
                     const void** usrVecData, int /*usrVecArrayLen*/, int usrVecCount,
                     ksv_enum_dataTypeFormats usrVecType, const void** usrFltData, int /*usrFltArrayLen*/,
                     int usrFltCount, ksv_enum_dataTypeFormats usrFltType)
{
    Clear();
    int rc = SetPositions(*this, posData, posCount, posType);
    if (rc == kOk && numVert > 0) {
        int64_t numNodes = 0;
        rc = SetPolygons(*this, polyFirst, polySecond, polyCount, polyForm, &numNodes);
        const NodeGroup vectorGroups[2] = {
            {nodeNrmData, nodeNrmLookup, nodeNrmCount, nodeNrmType, vertNrmData, vertNrmCount, vertNrmType},
            {nodeUvwData, nodeUvwLookup, nodeUvwCount, nodeUvwType, vertUvwData, vertUvwCount, vertUvwType}};
        const NodeGroup colors{nodeColData, nodeColLookup, nodeColCount, nodeColType,
                               vertColData, vertColCount, vertColType};
        if (rc == kOk) rc = SetNodeData(*this, numNodes, vectorGroups, colors);
        const VertexGroups vertexGroups{motData,    motCount,    motType,    usrColData, usrColCount, usrColType,
                                        usrVecData, usrVecCount, usrVecType, usrFltData, usrFltCount, usrFltType};
        if (rc == kOk) rc = SetVertexData(*this, vertexGroups);
    }
    if (rc == kOk) rc = Modify_Clean(true, true, false);
    if (rc != kOk) Clear();
    return rc;
}
