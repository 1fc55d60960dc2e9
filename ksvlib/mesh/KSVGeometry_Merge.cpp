// Appending meshes to a mesh: many at once keeping the attributes all share,
// or one with scale and offset and placeholders for what either side lacks.
#include <climits>
#include <cstring>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

constexpr int kNoMemory = 10;
constexpr int kTooManyVertices = 147;
constexpr int kNoVertexNormals = 122;

// The optional per-vertex and per-node arrays that a merge carries along.
enum Attr
{
    attrMot,
    attrNodeNrm,
    attrNodeUvw,
    attrNodeCol,
    attrUsrCol,
    attrUsrVec0,
    attrUsrVec1,
    attrUsrFlt0,
    attrUsrFlt1,
    attrUsrFlt2,
    attrUsrFlt3,
    attrCount,
    // The arrays every mesh has, for the growth log.
    slotPos = attrCount,
    slotCounts,
    slotIndices
};

bool IsNodeAttr(int a) { return a == attrNodeNrm || a == attrNodeUvw || a == attrNodeCol; }

int64_t AttrBytes(int a)
{
    switch (a) {
        case slotCounts: return 1;
        case slotIndices: return 4;
        case attrNodeCol:
        case attrUsrCol: return 16;
        case attrUsrFlt0:
        case attrUsrFlt1:
        case attrUsrFlt2:
        case attrUsrFlt3: return 4;
        default: return 12;
    }
}

void* AttrGet(const KSVGeometry& g, int a)
{
    switch (a) {
        case slotPos: return g.vertPos;
        case slotCounts: return g.polyNumNodes;
        case slotIndices: return g.polyVInd;
        case attrMot: return g.vertMot;
        case attrNodeNrm: return g.nodeNrm;
        case attrNodeUvw: return g.nodeUvw;
        case attrNodeCol: return g.nodeCol;
        case attrUsrCol: return g.vertUsrCol;
        case attrUsrVec0: return g.vertUsrVec[0];
        case attrUsrVec1: return g.vertUsrVec[1];
        default: return g.vertUsrFlt[a - attrUsrFlt0];
    }
}

void AttrSet(KSVGeometry& g, int a, void* p)
{
    switch (a) {
        case slotPos: g.vertPos = static_cast<KSVVector3f*>(p); break;
        case slotCounts: g.polyNumNodes = static_cast<unsigned char*>(p); break;
        case slotIndices: g.polyVInd = static_cast<int*>(p); break;
        case attrMot: g.vertMot = static_cast<KSVVector3f*>(p); break;
        case attrNodeNrm: g.nodeNrm = static_cast<KSVVector3f*>(p); break;
        case attrNodeUvw: g.nodeUvw = static_cast<KSVVector3f*>(p); break;
        case attrNodeCol: g.nodeCol = static_cast<KSVColor4f*>(p); break;
        case attrUsrCol: g.vertUsrCol = static_cast<KSVColor4f*>(p); break;
        case attrUsrVec0: g.vertUsrVec[0] = static_cast<KSVVector3f*>(p); break;
        case attrUsrVec1: g.vertUsrVec[1] = static_cast<KSVVector3f*>(p); break;
        default: g.vertUsrFlt[a - attrUsrFlt0] = static_cast<float*>(p); break;
    }
}

void AttrFree(KSVGeometry& g, int a)
{
    void* p = AttrGet(g, a);
    ksvmem::FreeBlock(g.memory, p);
    AttrSet(g, a, nullptr);
}


// Every change a merge makes to this mesh's arrays before it knows that all
// allocations succeed, so a refused merge can put the mesh back as it was.
// Arrays grow in place (as the allocator's resize allows); arrays that are
// dropped are set aside and freed only once the merge has succeeded.
class GrowthLog
{
public:
    explicit GrowthLog(KSVGeometry& g) : m_g(g) {}
    ~GrowthLog() { Undo(); }
    GrowthLog(const GrowthLog&) = delete;
    GrowthLog& operator=(const GrowthLog&) = delete;

    // Takes the array out of the mesh; back on Undo, freed on Commit.
    void SetAside(int slot)
    {
        void* p = AttrGet(m_g, slot);
        if (!p) return;
        m_entries.push_back(Entry{slot, p, -1});
        AttrSet(m_g, slot, nullptr);
    }
    // Resizes the slot's array from oldCount to newCount elements (a null slot gets a new array).
    bool Grow(int slot, int64_t oldCount, int64_t newCount)
    {
        void* p = AttrGet(m_g, slot);
        const bool fresh = p == nullptr;
        int64_t bytes = 0;
        if (!ksvmem::ArrayBytes(newCount, AttrBytes(slot), &bytes)) return false;
        if (!ksvmem::Realloc(m_g.memory, &p, bytes)) return false;
        AttrSet(m_g, slot, p);
        m_entries.push_back(Entry{slot, nullptr, fresh ? -1 : oldCount});
        return true;
    }
    // A new array the merge put into an empty slot.
    void Placed(int slot) { m_entries.push_back(Entry{slot, nullptr, -1}); }

    void Commit()
    {
        for (const Entry& e : m_entries) ksvmem::FreeBlock(m_g.memory, e.setAside);
        m_entries.clear();
    }
    void Undo()
    {
        // Latest first, so a slot grown after being emptied is undone in order.
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
            const Entry& e = *it;
            if (e.setAside) {
                AttrSet(m_g, e.slot, e.setAside);
            } else if (e.oldCount < 0) {
                AttrFree(m_g, e.slot);
            } else {
                // Shrinking back: the leading elements are untouched by a grow.
                void* p = AttrGet(m_g, e.slot);
                int64_t bytes = 0;
                if (ksvmem::ArrayBytes(e.oldCount, AttrBytes(e.slot), &bytes) && ksvmem::Realloc(m_g.memory, &p, bytes))
                    AttrSet(m_g, e.slot, p);
            }
        }
        m_entries.clear();
    }

private:
    struct Entry
    {
        int slot;
        void* setAside;    // an array taken out of the mesh, or null
        int64_t oldCount;  // elements before a grow; -1: the slot was empty
    };
    KSVGeometry& m_g;
    std::vector<Entry> m_entries;
};

// Polygons count only with both polygon arrays present.
int UsablePolys(const KSVGeometry& g)
{
    return (g.numPoly > 0 && g.polyNumNodes && g.polyVInd) ? g.numPoly : 0;
}

// Appends corner indices moved by `shift`; an index outside the source's own
// vertex range stays illegal (-1) rather than landing on another mesh's vertex.
void AppendIndices(int* dst, const int* src, int64_t n, int sourceVerts, int64_t shift)
{
    for (int64_t k = 0; k < n; ++k) {
        const int i = src[k];
        dst[k] = (i >= 0 && i < sourceVerts) ? static_cast<int>(i + shift) : -1;
    }
}

void FillNodes(void* dst, int a, int64_t n)
{
    if (a == attrNodeCol) {
        KSVColor4f* c = static_cast<KSVColor4f*>(dst);
        for (int64_t k = 0; k < n; ++k) c[k] = KSVColor4f{1.0f, 1.0f, 1.0f, 1.0f};
    } else {
        std::memset(dst, 0, static_cast<size_t>(n * AttrBytes(a)));
    }
}

}  // namespace

int KSVGeometry::Merge(const KSVGeometry* meshes, int count, bool polygonMeshesOnly)
{
    return Merge(meshes, count, polygonMeshesOnly, nullptr, nullptr);
}

int KSVGeometry::Merge(const KSVGeometry* meshes, int count, bool polygonMeshesOnly, void (*alongside)(void*),
                       void* user)
{
    if (!meshes || count <= 0) return 0;

    struct Part
    {
        const KSVGeometry* mesh;
        int verts, polys;
        int64_t nodes;
    };
    std::vector<Part> parts;
    int64_t addVerts = 0, addPolys = 0, addNodes = 0;
    bool common[attrCount];
    for (bool& c : common) c = true;
    for (int i = 0; i < count; ++i) {
        const KSVGeometry& s = meshes[i];
        const int polys = UsablePolys(s);
        if (!s.vertPos || s.numVert <= 0 || (polygonMeshesOnly && polys == 0)) continue;
        const int64_t nodes = polys ? s.GetNumNodes() : 0;
        parts.push_back(Part{&s, s.numVert, polys, nodes});
        addVerts += s.numVert;
        addPolys += polys;
        addNodes += nodes;
        for (int a = 0; a < attrCount; ++a) common[a] = common[a] && AttrGet(s, a) != nullptr;
    }
    if (parts.empty()) return 0;

    const bool hasOwn = vertPos != nullptr;
    const int ownPolys = hasOwn ? UsablePolys(*this) : 0;
    const int64_t baseVerts = hasOwn ? (numVert > 0 ? numVert : 0) : 0;
    const int64_t baseNodes = ownPolys ? GetNumNodes() : 0;
    const int64_t totalVerts = baseVerts + addVerts;
    const int64_t totalPolys = ownPolys + addPolys;
    const int64_t totalNodes = baseNodes + addNodes;
    // Counts and indices are ints: refuse before anything changes.
    if (totalVerts > INT_MAX) return kTooManyVertices;
    if (totalPolys > INT_MAX || totalNodes > INT_MAX) return kNoMemory;

    // Nothing changes for good before every array has grown: a refused
    // allocation puts the mesh back as it was.
    GrowthLog log(*this);
    if (!hasOwn) {
        // Without positions the mesh counts as empty: nothing of it survives.
        log.SetAside(slotCounts);
        log.SetAside(slotIndices);
        for (int a = 0; a < attrCount; ++a) log.SetAside(a);
    }
    bool keep[attrCount];
    for (int a = 0; a < attrCount; ++a) {
        keep[a] = common[a] && (!hasOwn || AttrGet(*this, a) != nullptr);
        if (!keep[a]) log.SetAside(a);
    }

    bool grown = log.Grow(slotPos, baseVerts, totalVerts);
    for (int a = 0; grown && a < attrCount; ++a)
        if (keep[a])
            grown = IsNodeAttr(a) ? log.Grow(a, baseNodes, totalNodes) : log.Grow(a, baseVerts, totalVerts);
    if (grown && addPolys > 0) grown = log.Grow(slotCounts, ownPolys, totalPolys) && log.Grow(slotIndices, baseNodes, totalNodes);
    if (!grown) {
        log.Undo();
        _DynClear(resetAll);
        return kNoMemory;
    }
    log.Commit();
    _DynClear(resetAll);

    // Source arrays are read only now, after every resize, so a mesh that lists
    // itself among the sources reads its own (moved) arrays. Every part goes
    // to its own place, so on the team the parts are copied side by side.
    struct Place
    {
        int64_t v, p, n;
    };
    std::vector<Place> at(parts.size());
    {
        int64_t v = baseVerts, p = ownPolys, n = baseNodes;
        for (size_t i = 0; i < parts.size(); ++i) {
            at[i] = Place{v, p, n};
            v += parts[i].verts;
            p += parts[i].polys;
            n += parts[i].nodes;
        }
    }
    auto copyPart = [&](size_t i) {
        const Part& part = parts[i];
        const KSVGeometry& s = *part.mesh;
        const int64_t v = at[i].v, p = at[i].p, n = at[i].n;
        std::memcpy(vertPos + v, s.vertPos, static_cast<size_t>(part.verts) * sizeof(KSVVector3f));
        for (int a = 0; a < attrCount; ++a) {
            if (!keep[a] || IsNodeAttr(a)) continue;
            const int64_t eb = AttrBytes(a);
            std::memcpy(static_cast<char*>(AttrGet(*this, a)) + v * eb, AttrGet(s, a),
                        static_cast<size_t>(part.verts * eb));
        }
        if (part.polys > 0) {
            std::memcpy(polyNumNodes + p, s.polyNumNodes, static_cast<size_t>(part.polys));
            AppendIndices(polyVInd + n, s.polyVInd, part.nodes, part.verts, v);
            for (int a = 0; a < attrCount; ++a) {
                if (!keep[a] || !IsNodeAttr(a)) continue;
                const int64_t eb = AttrBytes(a);
                std::memcpy(static_cast<char*>(AttrGet(*this, a)) + n * eb, AttrGet(s, a),
                            static_cast<size_t>(part.nodes * eb));
            }
        }
    };
    const int64_t numParts = static_cast<int64_t>(parts.size());
    const int team = numParts > 1 ? ksvthread::TeamFor(threading, addVerts + addNodes) : 1;
    // One thread takes the side job while the others start on the parts,
    // and joins them when it is done.
#pragma omp parallel num_threads(team)
    {
#pragma omp single nowait
        {
            if (alongside) alongside(user);
        }
#pragma omp for schedule(dynamic, 1)
        for (int64_t i = 0; i < numParts; ++i) copyPart(static_cast<size_t>(i));
    }
    numVert = static_cast<int>(totalVerts);
    numPoly = static_cast<int>(totalPolys);
    return 0;
}

int KSVGeometry::Merge(const KSVGeometry& source, const KSVVector3f* offset, float scale, bool polygonMeshesOnly)
{
    const int srcPolys = UsablePolys(source);
    if (!source.vertPos || source.numVert <= 0 || (polygonMeshesOnly && srcPolys == 0)) return 0;
    if (!vertPos) return Set(source, nullptr, false);

    const int srcVerts = source.numVert;
    const int64_t srcNodes = srcPolys ? source.GetNumNodes() : 0;
    const int ownPolys = UsablePolys(*this);
    const int64_t baseVerts = numVert > 0 ? numVert : 0;
    const int64_t baseNodes = ownPolys ? GetNumNodes() : 0;
    if (baseVerts + srcVerts > INT_MAX) return kTooManyVertices;
    if (static_cast<int64_t>(ownPolys) + srcPolys > INT_MAX || baseNodes + srcNodes > INT_MAX) return kNoMemory;

    // Nothing changes for good before every array has grown: a failure puts
    // the mesh back as it was.
    GrowthLog log(*this);
    auto fail = [&](int code) {
        log.Undo();
        _DynClear(resetAll);
        return code;
    };

    // Placeholders on this side for what only the source has. With no nodes of
    // its own, an empty array is placeholder enough, so the source's node data
    // is kept rather than dropped.
    bool placeholder[attrCount] = {};
    for (int a = 0; a < attrCount; ++a) {
        if (!AttrGet(source, a) || AttrGet(*this, a)) continue;
        if (a == attrNodeNrm && baseNodes > 0) {
            const int rc = RegeneratePolygonNodeNormalsFromVertexNormals();
            if (rc != 0) return fail(rc);
            if (nodeNrm) {
                log.Placed(a);
                continue;
            }
        }
        const int64_t n = IsNodeAttr(a) ? baseNodes : baseVerts;
        void* p = ksvmem::Calloc(memory, n, AttrBytes(a));
        if (!p) return fail(kNoMemory);
        AttrSet(*this, a, p);
        log.Placed(a);
        placeholder[a] = true;
    }

    // The source's vertex normals stand in for node normals it lacks.
    const KSVVector3f* srcVertNrm = nullptr;
    if (nodeNrm && !source.nodeNrm && srcPolys > 0) {
        srcVertNrm = const_cast<KSVGeometry&>(source)._DynGetVertNrm();
        if (!srcVertNrm) return fail(kNoVertexNormals);
    }

    if (!log.Grow(slotPos, baseVerts, baseVerts + srcVerts)) return fail(kNoMemory);
    for (int a = 0; a < attrCount; ++a) {
        if (IsNodeAttr(a) || !AttrGet(*this, a)) continue;
        if (!log.Grow(a, baseVerts, baseVerts + srcVerts)) return fail(kNoMemory);
    }
    if (srcPolys > 0) {
        if (!log.Grow(slotCounts, ownPolys, static_cast<int64_t>(ownPolys) + srcPolys)) return fail(kNoMemory);
        if (!log.Grow(slotIndices, baseNodes, baseNodes + srcNodes)) return fail(kNoMemory);
        for (int a = 0; a < attrCount; ++a) {
            if (!IsNodeAttr(a) || !AttrGet(*this, a)) continue;
            if (!log.Grow(a, baseNodes, baseNodes + srcNodes)) return fail(kNoMemory);
        }
    }
    log.Commit();
    _DynClear(resetAll);
    for (int a = 0; a < attrCount; ++a)
        if (placeholder[a] && a == attrNodeCol) FillNodes(AttrGet(*this, a), a, baseNodes);

    // Source arrays are read only now, after every resize, so that merging a
    // mesh into itself reads its moved arrays.
    for (int64_t i = 0; i < srcVerts; ++i) {
        KSVVector3f q = source.vertPos[i];
        if (scale != 1.0f) q *= scale;
        if (offset) q += *offset;
        vertPos[baseVerts + i] = q;
    }
    for (int a = 0; a < attrCount; ++a) {
        if (IsNodeAttr(a) || !AttrGet(*this, a)) continue;
        const int64_t eb = AttrBytes(a);
        char* dst = static_cast<char*>(AttrGet(*this, a)) + baseVerts * eb;
        if (const void* src = AttrGet(source, a))
            std::memcpy(dst, src, static_cast<size_t>(srcVerts * eb));
        else
            std::memset(dst, 0, static_cast<size_t>(srcVerts * eb));
    }

    if (srcPolys > 0) {
        std::memcpy(polyNumNodes + ownPolys, source.polyNumNodes, static_cast<size_t>(srcPolys));
        AppendIndices(polyVInd + baseNodes, source.polyVInd, srcNodes, srcVerts, baseVerts);

        for (int a = 0; a < attrCount; ++a) {
            if (!IsNodeAttr(a) || !AttrGet(*this, a)) continue;
            const int64_t eb = AttrBytes(a);
            char* dst = static_cast<char*>(AttrGet(*this, a)) + baseNodes * eb;
            if (const void* src = AttrGet(source, a)) {
                std::memcpy(dst, src, static_cast<size_t>(srcNodes * eb));
            } else if (a == attrNodeNrm) {
                KSVVector3f* out = reinterpret_cast<KSVVector3f*>(dst);
                for (int64_t k = 0; k < srcNodes; ++k) {
                    const int i = source.polyVInd[k];
                    out[k] = (i >= 0 && i < srcVerts) ? srcVertNrm[i] : KSVVector3f{0.0f, 0.0f, 0.0f};
                }
            } else {
                FillNodes(dst, a, srcNodes);
            }
        }
    }

    numVert = static_cast<int>(baseVerts + srcVerts);
    numPoly = ownPolys + srcPolys;
    return 0;
}
