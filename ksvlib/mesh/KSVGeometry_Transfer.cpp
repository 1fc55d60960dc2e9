// Rewriting per-vertex and per-node attributes in place: attributes taken
// from the closest surface point of another mesh, and node UVWs from a
// caller's array.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace {


bool Selected(const bool* sel, int i) { return sel && sel[i]; }

// Arrays a transfer has to add to the mesh. They are all allocated before any
// is installed, so a refused allocation leaves the mesh as it was instead of
// holding arrays with unset contents.
struct NewArrays
{
    explicit NewArrays(KSVMemory& r) : rec(r) {}
    ~NewArrays()
    {
        ksvmem::Free(rec, mot);
        ksvmem::Free(rec, nodeNrm);
        ksvmem::Free(rec, vertNrm);
        ksvmem::Free(rec, nodeUvw);
        ksvmem::Free(rec, vertUvw);
        ksvmem::Free(rec, nodeCol);
        ksvmem::Free(rec, vertCol);
        ksvmem::Free(rec, usrCol);
        for (auto& a : usrVec) ksvmem::Free(rec, a);
        for (auto& a : usrFlt) ksvmem::Free(rec, a);
    }

    // Allocates `slot` when `want` is set and the mesh's `existing` is null.
    template <typename T>
    bool Need(bool want, const T* existing, T*& slot, int64_t count)
    {
        if (!want || existing) return true;
        slot = ksvmem::Alloc<T>(rec, count);
        return slot != nullptr;
    }

    template <typename T>
    static void Install(T*& field, T*& slot)
    {
        if (!slot) return;
        field = slot;
        slot = nullptr;
    }

    KSVMemory& rec;
    KSVVector3f* mot = nullptr;
    KSVVector3f* nodeNrm = nullptr;
    KSVVector3f* vertNrm = nullptr;
    KSVVector3f* nodeUvw = nullptr;
    KSVVector3f* vertUvw = nullptr;
    KSVColor4f* nodeCol = nullptr;
    KSVColor4f* vertCol = nullptr;
    KSVColor4f* usrCol = nullptr;
    KSVVector3f* usrVec[2] = {nullptr, nullptr};
    float* usrFlt[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Nodes lo .. hi - 1 take the values of their vertices; a corner naming no
// vertex gets zero.
template <typename T>
void SpreadToNodes(T* nodes, const T* verts, const int* corners, int64_t lo, int64_t hi, int numVert)
{
    for (int64_t k = lo; k < hi; ++k) {
        const int v = corners[k];
        nodes[k] = ksvdyn::InRange(v, numVert) ? verts[v] : T{};
    }
}

}  // namespace

int KSVGeometry::TransferData(KSVGeometry& source, m_enum_viTransferModes mode, bool motions, bool normals,
                              bool uvws, bool colors, bool* userColorSel, bool* userVectorSel, bool* userFloatSel,
                              bool)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    bool anyUser = Selected(userColorSel, 0);
    for (int c = 0; c < 2; ++c) anyUser = anyUser || Selected(userVectorSel, c);
    for (int c = 0; c < 4; ++c) anyUser = anyUser || Selected(userFloatSel, c);
    if (!motions && !normals && !uvws && !colors && !anyUser) return 0;

    if (!source.vertPos) return ksverr::kInvalidState;
    const int m = static_cast<int>(mode);
    // The source's vertex octree is made only if a query meets a tie that
    // its compact copy cannot settle alone. A copy without the octree would
    // leave later queries of the source unsettled: whatever the outcome, it
    // goes (their _prepare makes it again, with the octree).
    struct DropCopyWithoutTree
    {
        KSVGeometry& g;
        ~DropCopyWithoutTree()
        {
            if (g.dynVertNearest && !g.dynVertNearest->HasTree()) g._DynFreeVertOctree();
        }
    } drop{source};
    // A mesh with the source's vertex count is taken for the source moved a
    // little (as by a smoothing): each vertex's old place is close to its
    // answer, and a grid of the source's vertices proves the answer from
    // the cells around it. The grid costs a fraction of the search copy's
    // making; the copy is made only for the queries the grid leaves open.
    auto prepare = [&](bool vertexTree, bool searchCopy) {
        return source._ClosestValuePrepare(m >= 1, motions, uvws, colors, false, false, false, userColorSel,
                                           userVectorSel, userFloatSel, nullptr, vertexTree, searchCopy);
    };
    const bool gridRoad =
        m < 1 && numVert == source.numVert && !source.dynVertNearest && !source._DynVertOctreeBuilt();
    KSVNearestGrid grid;
    bool prepared = false;
    if (!gridRoad) {
        prepared = prepare(false, true);
    } else {
        // The preparation (the source's fans and vertex normals) runs beside
        // the grid's fill on a team, on its one-thread roads: those cost less
        // than a team's, and no team can start there. Nothing else reads the
        // source's mode meanwhile.
        auto beside = [&]() {
            const ksv_enum_threading kept = source.threading;
            source.threading = ksv_threadingSingle;
            prepared = prepare(false, false);
            source.threading = kept;
        };
        using Beside = decltype(beside);
        const ksv_enum_threading mode = source.threading;
        if (!grid.Build(source.vertPos, source.numVert, source.memory, mode,
                        [](void* job) { (*static_cast<Beside*>(job))(); }, &beside) &&
            prepared)
            prepared = prepare(false, true);
    }
    if (!prepared) return ksverr::kDynFailed;

    bool matching = false;
    const int* islandOf = nullptr;
    if (m >= 1) {
        const int mine = _DynGetNumVertI();
        if (mine <= 0) return ksverr::kDynNumVertI;
        int theirs = source._DynGetNumVertI();
        if (theirs <= 0) theirs = -1;
        matching = true;
        if (mine != theirs) {
            if (m >= 2) return ksverr::kIslandCountMismatch;
            matching = false;
        } else if (m >= 3 && numVert != source.numVert) {
            return ksverr::kVertexCountMismatch;
        }
        if (matching) {
            islandOf = _DynGetVertIID(nullptr, nullptr);
            if (!islandOf) return ksverr::kDynNumVertI;
        }
    }

    const int64_t numNodes = GetNumNodes();
    NewArrays fresh(memory);
    bool ok = fresh.Need(motions, vertMot, fresh.mot, numVert);
    ok = ok && fresh.Need(normals, nodeNrm, fresh.nodeNrm, numNodes);
    ok = ok && fresh.Need(normals, dynVertNrm, fresh.vertNrm, numVert);
    ok = ok && fresh.Need(uvws, nodeUvw, fresh.nodeUvw, numNodes);
    ok = ok && fresh.Need(uvws, dynVertUvw, fresh.vertUvw, numVert);
    ok = ok && fresh.Need(colors, nodeCol, fresh.nodeCol, numNodes);
    ok = ok && fresh.Need(colors, dynVertCol, fresh.vertCol, numVert);
    ok = ok && fresh.Need(Selected(userColorSel, 0), vertUsrCol, fresh.usrCol, numVert);
    for (int c = 0; c < 2; ++c) ok = ok && fresh.Need(Selected(userVectorSel, c), vertUsrVec[c], fresh.usrVec[c], numVert);
    for (int c = 0; c < 4; ++c) ok = ok && fresh.Need(Selected(userFloatSel, c), vertUsrFlt[c], fresh.usrFlt[c], numVert);
    if (!ok) return ksverr::kMemory;
    NewArrays::Install(vertMot, fresh.mot);
    NewArrays::Install(nodeNrm, fresh.nodeNrm);
    NewArrays::Install(dynVertNrm, fresh.vertNrm);
    NewArrays::Install(nodeUvw, fresh.nodeUvw);
    NewArrays::Install(dynVertUvw, fresh.vertUvw);
    NewArrays::Install(nodeCol, fresh.nodeCol);
    NewArrays::Install(dynVertCol, fresh.vertCol);
    NewArrays::Install(vertUsrCol, fresh.usrCol);
    for (int c = 0; c < 2; ++c) NewArrays::Install(vertUsrVec[c], fresh.usrVec[c]);
    for (int c = 0; c < 4; ++c) NewArrays::Install(vertUsrFlt[c], fresh.usrFlt[c]);

    // Each thread writes only the entries of its own block of vertices and
    // only reads the source. The source's vertex of the same number leads
    // each search: where the source is this mesh before a smoothing (or any
    // change that moves vertices a little), it is the answer or close to it.
    // The vertices whose query met a tie the source could not settle
    // without its octree are listed per thread, in order.
    const KSVGeometry& src = source;
    const int V = numVert;
    auto query = [&](int64_t i, int vertex, float vertexD2) {
        KSVColor4f* uc[1] = {Selected(userColorSel, 0) ? &vertUsrCol[i] : nullptr};
        KSVVector3f* uv[2];
        float* uf[4];
        for (int c = 0; c < 2; ++c) uv[c] = Selected(userVectorSel, c) ? &vertUsrVec[c][i] : nullptr;
        for (int c = 0; c < 4; ++c) uf[c] = Selected(userFloatSel, c) ? &vertUsrFlt[c][i] : nullptr;
        return src._ClosestValue(vertPos[i], matching ? islandOf[i] : -1, nullptr, normals ? &dynVertNrm[i] : nullptr,
                                 motions ? &vertMot[i] : nullptr, uvws ? &dynVertUvw[i] : nullptr,
                                 colors ? &dynVertCol[i] : nullptr, nullptr, nullptr, nullptr, uc, uv, uf, vertex,
                                 vertexD2, i < src.numVert ? static_cast<int>(i) : -1);
    };
    // Blocks of vertices go to the threads as they come free (a thread held
    // up elsewhere on a busy machine then holds up no share of the others);
    // the vertices met with a tie are gathered in vertex order afterwards.
    const int team = threading == ksv_threadingMulti ? omp_get_max_threads() : 1;
    std::vector<std::vector<int>> unsettled(static_cast<size_t>(team > 0 ? team : 1));
    std::vector<std::vector<int>> open(unsettled.size());  // left by the grid
    bool listed = true;
    constexpr int64_t kBlock = 2048;
    const int64_t numBlocks = (V + kBlock - 1) / kBlock;
    // A few ties are settled by a small octree around them (made on one
    // thread); the rest by the source's octree, made later. Ties the grid
    // met are settled with their distances from it, without the copy.
    // Returns a code.
    constexpr size_t kSettledAlone = 64;
    std::vector<int> rest;
    bool gridTies = grid.IsBuilt();
    auto settle = [&]() {
        if (!listed) return ksverr::kMemory;
        size_t ties = 0;
        for (const std::vector<int>& list : unsettled) ties += list.size();
        if (ties == 0) return 0;
        try {
            std::vector<int> tied;
            std::vector<KSVVector3f> at;
            for (const std::vector<int>& list : unsettled) tied.insert(tied.end(), list.begin(), list.end());
            std::sort(tied.begin(), tied.end());
            for (const int i : tied) at.push_back(vertPos[i]);
            std::vector<int> v(tied.size(), -1);
            std::vector<float> d2(tied.size(), 0.0f), tieD2;
            // Only the few settled here need their tie distances.
            if (gridTies && ties <= kSettledAlone)
                for (const int i : tied) {
                    float d = 0.0f;
                    grid.FindClosestElement(vertPos[i], i, d);
                    tieD2.push_back(d);
                }
            if (ties <= kSettledAlone &&
                !src._DynSettleClosestVertices(at.data(), static_cast<int>(ties), v.data(), d2.data(),
                                               gridTies ? tieD2.data() : nullptr, &grid))
                return ksverr::kMemory;
            for (size_t k = 0; k < tied.size(); ++k) {
                if (v[k] >= 0)
                    query(tied[k], v[k], d2[k]);
                else
                    rest.push_back(tied[k]);
            }
        } catch (...) {
            return ksverr::kMemory;
        }
        return 0;
    };
    auto spread = [&](int64_t lo, int64_t hi) {
        if (normals) SpreadToNodes(nodeNrm, dynVertNrm, polyVInd, lo, hi, numVert);
        if (uvws) SpreadToNodes(nodeUvw, dynVertUvw, polyVInd, lo, hi, numVert);
        if (colors) SpreadToNodes(nodeCol, dynVertCol, polyVInd, lo, hi, numVert);
    };
    // The queries, the ties and the spreading to the nodes share one team:
    // on a busy machine each start and end of a team waits on threads.
    // Spreading waits for ties the source's octree settles (it is made on
    // the team, outside this one).
    constexpr int64_t kNodeBlock = 32768;
    const int64_t numNodeBlocks = (numNodes + kNodeBlock - 1) / kNodeBlock;
    int code = 0;
    bool spreadHere = false, anyOpen = false;
#pragma omp parallel num_threads(team)
    {
        const size_t t = static_cast<size_t>(omp_get_thread_num());
        auto list = [&](std::vector<int>& to, int64_t i) {
            try {
                to.push_back(static_cast<int>(i));
            } catch (...) {
#pragma omp atomic write
                listed = false;
            }
        };
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < numBlocks; ++b) {
            const int64_t end = std::min<int64_t>(V, (b + 1) * kBlock);
            for (int64_t i = b * kBlock; i < end; ++i) {
                if (grid.IsBuilt()) {
                    float d2 = 0.0f;
                    const int v = grid.FindClosestElement(vertPos[i], static_cast<int>(i), d2);
                    if (v >= 0)
                        query(i, v, d2);
                    else
                        list(v == KSVNearestGrid::kTie ? unsettled[t] : open[t], i);
                } else if (!query(i, -1, 0.0f)) {
                    list(unsettled[t], i);
                }
            }
        }
#pragma omp single
        {
            for (const std::vector<int>& l : open) anyOpen = anyOpen || !l.empty();
            if (!anyOpen) {
                code = settle();
                spreadHere = code == 0 && rest.empty();
            }
        }
        if (spreadHere) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int64_t b = 0; b < numNodeBlocks; ++b) spread(b * kNodeBlock, std::min(numNodes, (b + 1) * kNodeBlock));
        }
    }
    if (anyOpen) {
        // The search copy for the grid's open queries, made outside the team
        // (as a team makes it); those it cannot settle go on as its own would.
        if (!listed) return ksverr::kMemory;
        if (!prepare(false, true)) return ksverr::kDynFailed;
        gridTies = false;  // the copy's ties join them
        try {
            for (const std::vector<int>& l : open)
                for (const int i : l)
                    if (!query(i, -1, 0.0f)) unsettled[0].push_back(i);
        } catch (...) {
            return ksverr::kMemory;
        }
        code = settle();
    }
    if (code) return code;
    if (spreadHere) return 0;
    if (!rest.empty()) {
        if (!prepare(true, true)) return ksverr::kDynFailed;
        for (const int i : rest) query(i, -1, 0.0f);
    }
    ksvthread::ForBlocks(threading, numNodes, spread);
    return 0;
}

int KSVGeometry::SetPolygonNodeUVWs(const KSVVector3f* uvws, int uvwCount, const KSVMatrix4f* uvwMatrix)
{
    if (!vertPos) return ksverr::kInvalidState;
    if (numVert <= 0 || uvwCount <= 0) return 0;
    if (!uvws) return ksverr::kNullPointer;
    const int64_t numNodes = GetNumNodes();
    const bool perNode = uvwCount == numNodes;
    if (!perNode && uvwCount != numVert) return ksverr::kIllegalParameter;

    _DynClear(resetVertUvw);
    if (numNodes <= 0 || !polyVInd) return 0;
    if (!nodeUvw) {
        nodeUvw = ksvmem::Alloc<KSVVector3f>(memory, numNodes);
        if (!nodeUvw) return ksverr::kMemory;
    }

    const KSVMatrix4f* M = uvwMatrix;
    if (M) {
        const float* e = &M->m0;
        bool identity = true;
        for (int i = 0; i < 16 && identity; ++i) identity = e[i] == ((i % 5 == 0) ? 1.0f : 0.0f);
        if (identity) M = nullptr;
    }
    for (int64_t k = 0; k < numNodes; ++k) {
        KSVVector3f u{0.0f, 0.0f, 0.0f};
        if (perNode) {
            u = uvws[k];
        } else {
            const int v = polyVInd[k];
            if (ksvdyn::InRange(v, numVert)) u = uvws[v];
        }
        if (M) {
            const float w = u.x * M->m3 + u.y * M->m7 + u.z * M->m11 + M->m15;
            u = {(u.x * M->m0 + u.y * M->m4 + u.z * M->m8 + M->m12) / w,
                 (u.x * M->m1 + u.y * M->m5 + u.z * M->m9 + M->m13) / w,
                 (u.x * M->m2 + u.y * M->m6 + u.z * M->m10 + M->m14) / w};
        }
        nodeUvw[k] = u;
    }
    return 0;
}
