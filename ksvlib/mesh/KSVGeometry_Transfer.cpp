// Rewriting per-vertex and per-node attributes in place: attributes taken
// from the closest surface point of another mesh, and node UVWs from a
// caller's array.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVNearestGrid.h"
#include "ksvlib/foundation/KSVOctreeNearest.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_TransferIslands.h"
#include "ksvlib/mesh/KSVGeometry_TransferTies.h"

namespace {

bool Selected(const bool* sel, int i) { return sel && sel[i]; }

// Whether the vertex octree refuses the mesh's positions (a box that is not
// finite, or too large for its cells), as a tree over the vertices at the
// sides of that box finds: it then fails for them, not for memory.
bool OctreeRefusesPositions(const KSVGeometry& g)
{
    int side[6];
    ksvtransfer::SpanningVertices(g.vertPos, g.numVert, side, ksv_threadingSingle);
    KSVVector3f spanning[6];
    int count = 0;
    for (int k = 0; k < 6; ++k)
        if (side[k] >= 0) spanning[count++] = g.vertPos[side[k]];
    if (count == 0) return true;
    KSVOctree tree;
    const int code = ksvtransfer::BuildVertexOctree(tree, spanning, count, ksvtransfer::kVertexOctreeDepth,
                                                     ksv_threadingSingle);
    return code != 0 && !ksvtransfer::OutOfMemory(code);
}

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

namespace ksvtransfer {

// What a transfer writes: the attribute groups and the user slots selected.
struct Wanted
{
    bool motions, normals, uvws, colors;
    bool* userColor;
    bool* userVector;
    bool* userFloat;

    bool AnyUser() const
    {
        bool any = Selected(userColor, 0);
        for (int c = 0; c < 2; ++c) any = any || Selected(userVector, c);
        for (int c = 0; c < 4; ++c) any = any || Selected(userFloat, c);
        return any;
    }
};

// One transfer onto `mesh` from the closest surface points of `source`:
// the source prepared, the arrays added, every vertex queried (ties settled
// afterwards) and the vertex values spread to the nodes.
class Transfer
{
public:
    Transfer(KSVGeometry& mesh, KSVGeometry& source, int mode, const Wanted& want)
        : m_g(mesh), m_src(source), m_mode(mode), m_want(want)
    {
    }

    int Run();

private:
    // What the team leaves for after it.
    struct TeamOutcome
    {
        int code = 0;
        bool spreadHere = false;  // the team spread to the nodes itself
        bool anyOpen = false;     // the grid left queries open
    };

    int Prepare(bool vertexTree, bool searchCopy);
    int PrepareSource();
    int MatchIslands();
    bool AddArrays();
    int QueryAll();
    TeamOutcome RunTeam();
    void QueryBlock(int64_t b, size_t t);
    void List(std::vector<int>& to, int64_t i);
    int QueryOpen();
    int SettleIslandTies();
    int SettleTies();
    bool Query(int64_t i, int vertex, float vertexD2);
    void Spread(int64_t lo, int64_t hi);

    static constexpr int64_t kBlock = 2048;
    static constexpr int64_t kNodeBlock = 32768;
    // Ties are settled by small octrees around them (made on one thread)
    // while they are few: up to kSettledAlone, or an eighth of the vertices
    // (the ties of seams left unwelded: twin vertices at one place). Past
    // that the source's octree, made later on the team and many times the
    // mesh's size, costs less time than octrees holding the vertices around
    // them; it also settles those the small octrees leave.
    static constexpr size_t kSettledAlone = 64;
    static constexpr int kSettledAloneShare = 8;
    bool SettledAlone(size_t ties) const
    {
        return ties <= std::max(kSettledAlone, static_cast<size_t>(m_g.numVert) / kSettledAloneShare);
    }

    KSVGeometry& m_g;
    KSVGeometry& m_src;
    const int m_mode;
    const Wanted m_want;
    KSVNearestGrid m_grid;
    bool m_matching = false;
    const int* m_islandOf = nullptr;
    // Island to island: the source's islands searched without their octrees.
    std::unique_ptr<IslandSearch> m_islands;
    int64_t m_numNodes = 0;
    // The vertices whose query met a tie the source could not settle
    // without its octree, listed per thread, in order; those the grid left
    // open; those left for the source's octree.
    std::vector<std::vector<int>> m_unsettled;
    std::vector<std::vector<int>> m_islandTies;
    std::vector<std::vector<int>> m_open;
    std::vector<int> m_rest;
    bool m_listed = true;
    // Ties the grid met are settled with their distances from it, without the copy.
    bool m_gridTies = false;
};

// The islands are matched first (a matching transfer prepares the source
// for its islands), but a source that cannot be prepared fails before a
// mismatch is told.
int Transfer::Run()
{
    const int match = MatchIslands();
    if (int rc = PrepareSource()) return rc;
    if (match) return match;
    if (!AddArrays()) return ksverr::kMemory;
    return QueryAll();
}

// The source's islands are searched through IslandSearch, never through
// the island octrees of its derived data. A source whose polygons are not
// all triangles, or that lacks an attribute asked for, fails with 87; the
// derived data it needs fails only where memory runs out (10), but for its
// vertex octree, which positions without a finite box refuse too.
int Transfer::Prepare(bool vertexTree, bool searchCopy)
{
    char message[64] = "";
    if (m_src._ClosestValuePrepare(false, m_want.motions, m_want.uvws, m_want.colors, false, false, false,
                                   m_want.userColor, m_want.userVector, m_want.userFloat, message, vertexTree,
                                   searchCopy))
        return 0;
    if (!std::strstr(message, "() failed")) return ksverr::kDynFailed;
    if (std::strcmp(message, "_DynGetOctree() failed") != 0) return ksverr::kMemory;
    return OctreeRefusesPositions(m_src) ? ksverr::kDynFailed : ksverr::kMemory;
}

// A mesh with the source's vertex count is taken for the source moved a
// little (as by a smoothing): each vertex's old place is close to its
// answer, and a grid of the source's vertices proves the answer from
// the cells around it. The grid costs a fraction of the search copy's
// making; the copy is made only for the queries the grid leaves open.
// Island to island, the islands are searched (IslandSearch), and the whole
// source only for a query its island gives no vertex.
int Transfer::PrepareSource()
{
    KSVGeometry& source = m_src;
    if (m_matching) {
        if (const int code = Prepare(false, false)) return code;
        m_islands.reset(new (std::nothrow) IslandSearch(source));
        return m_islands ? m_islands->Build() : ksverr::kMemory;
    }
    const bool gridRoad =
        m_mode < 1 && m_g.numVert == source.numVert && !source.dynVertNearest && !source._DynVertOctreeBuilt();
    if (!gridRoad) return Prepare(false, true);
    // The preparation (the source's fans and vertex normals) runs beside
    // the grid's fill on a team, on its one-thread roads: those cost less
    // than a team's, and no team can start there. Nothing else reads the
    // source's mode meanwhile.
    int prepared = ksverr::kDynFailed;
    auto beside = [&]() {
        const ksv_enum_threading kept = source.threading;
        source.threading = ksv_threadingSingle;
        prepared = Prepare(false, false);
        source.threading = kept;
    };
    using Beside = decltype(beside);
    const ksv_enum_threading mode = source.threading;
    if (!m_grid.Build(source.vertPos, source.numVert, source.memory, mode,
                     [](void* job) { (*static_cast<Beside*>(job))(); }, &beside) &&
        prepared == 0)
        prepared = Prepare(false, true);
    return prepared;
}

// Island to island: each vertex searches the source's island of its own number.
int Transfer::MatchIslands()
{
    if (m_mode < 1) return 0;
    // A mesh's islands fail only where memory runs out.
    const int mine = m_g._DynGetNumVertI();
    if (mine <= 0) return m_g.numVert > 0 ? ksverr::kMemory : ksverr::kDynNumVertI;
    int theirs = m_src._DynGetNumVertI();
    if (theirs <= 0 && m_src.numVert > 0) return ksverr::kMemory;
    if (theirs <= 0) theirs = -1;
    m_matching = true;
    if (mine != theirs) {
        if (m_mode >= 2) return ksverr::kIslandCountMismatch;
        m_matching = false;
    } else if (m_mode >= 3 && m_g.numVert != m_src.numVert) {
        return ksverr::kVertexCountMismatch;
    }
    if (m_matching) {
        m_islandOf = m_g._DynGetVertIID(nullptr, nullptr);
        if (!m_islandOf) return ksverr::kDynNumVertI;
    }
    return 0;
}

// The arrays the mesh lacks, all had before any is installed.
bool Transfer::AddArrays()
{
    KSVGeometry& g = m_g;
    const Wanted& w = m_want;
    const int numVert = g.numVert;
    m_numNodes = g.GetNumNodes();
    const int64_t numNodes = m_numNodes;
    NewArrays fresh(g.memory);
    bool ok = fresh.Need(w.motions, g.vertMot, fresh.mot, numVert);
    ok = ok && fresh.Need(w.normals, g.nodeNrm, fresh.nodeNrm, numNodes);
    ok = ok && fresh.Need(w.normals, g.dynVertNrm, fresh.vertNrm, numVert);
    ok = ok && fresh.Need(w.uvws, g.nodeUvw, fresh.nodeUvw, numNodes);
    ok = ok && fresh.Need(w.uvws, g.dynVertUvw, fresh.vertUvw, numVert);
    ok = ok && fresh.Need(w.colors, g.nodeCol, fresh.nodeCol, numNodes);
    ok = ok && fresh.Need(w.colors, g.dynVertCol, fresh.vertCol, numVert);
    ok = ok && fresh.Need(Selected(w.userColor, 0), g.vertUsrCol, fresh.usrCol, numVert);
    for (int c = 0; c < 2; ++c)
        ok = ok && fresh.Need(Selected(w.userVector, c), g.vertUsrVec[c], fresh.usrVec[c], numVert);
    for (int c = 0; c < 4; ++c)
        ok = ok && fresh.Need(Selected(w.userFloat, c), g.vertUsrFlt[c], fresh.usrFlt[c], numVert);
    if (!ok) return false;
    NewArrays::Install(g.vertMot, fresh.mot);
    NewArrays::Install(g.nodeNrm, fresh.nodeNrm);
    NewArrays::Install(g.dynVertNrm, fresh.vertNrm);
    NewArrays::Install(g.nodeUvw, fresh.nodeUvw);
    NewArrays::Install(g.dynVertUvw, fresh.vertUvw);
    NewArrays::Install(g.nodeCol, fresh.nodeCol);
    NewArrays::Install(g.dynVertCol, fresh.vertCol);
    NewArrays::Install(g.vertUsrCol, fresh.usrCol);
    for (int c = 0; c < 2; ++c) NewArrays::Install(g.vertUsrVec[c], fresh.usrVec[c]);
    for (int c = 0; c < 4; ++c) NewArrays::Install(g.vertUsrFlt[c], fresh.usrFlt[c]);
    return true;
}

// One vertex: the source's closest values into its slots. False when the
// query met a tie the source cannot settle without its octree.
bool Transfer::Query(int64_t i, int vertex, float vertexD2)
{
    KSVGeometry& g = m_g;
    const Wanted& w = m_want;
    const KSVGeometry& src = m_src;
    KSVColor4f* uc[1] = {Selected(w.userColor, 0) ? &g.vertUsrCol[i] : nullptr};
    KSVVector3f* uv[2];
    float* uf[4];
    for (int c = 0; c < 2; ++c) uv[c] = Selected(w.userVector, c) ? &g.vertUsrVec[c][i] : nullptr;
    for (int c = 0; c < 4; ++c) uf[c] = Selected(w.userFloat, c) ? &g.vertUsrFlt[c][i] : nullptr;
    return src._ClosestValue(g.vertPos[i], m_matching ? m_islandOf[i] : -1, nullptr,
                             w.normals ? &g.dynVertNrm[i] : nullptr, w.motions ? &g.vertMot[i] : nullptr,
                             w.uvws ? &g.dynVertUvw[i] : nullptr, w.colors ? &g.dynVertCol[i] : nullptr, nullptr,
                             nullptr, nullptr, uc, uv, uf, vertex, vertexD2,
                             i < src.numVert ? static_cast<int>(i) : -1);
}

// Nodes lo .. hi - 1 take their vertices' values.
void Transfer::Spread(int64_t lo, int64_t hi)
{
    KSVGeometry& g = m_g;
    if (m_want.normals) SpreadToNodes(g.nodeNrm, g.dynVertNrm, g.polyVInd, lo, hi, g.numVert);
    if (m_want.uvws) SpreadToNodes(g.nodeUvw, g.dynVertUvw, g.polyVInd, lo, hi, g.numVert);
    if (m_want.colors) SpreadToNodes(g.nodeCol, g.dynVertCol, g.polyVInd, lo, hi, g.numVert);
}

// Each thread writes only the entries of its own block of vertices and
// only reads the source. The source's vertex of the same number leads
// each search: where the source is this mesh before a smoothing (or any
// change that moves vertices a little), it is the answer or close to it.
// Blocks of vertices go to the threads as they come free (a thread held
// up elsewhere on a busy machine then holds up no share of the others);
// the vertices met with a tie are gathered in vertex order afterwards.
int Transfer::QueryAll()
{
    const int team = m_g.threading == ksv_threadingMulti ? omp_get_max_threads() : 1;
    m_unsettled.resize(static_cast<size_t>(team > 0 ? team : 1));
    m_islandTies.resize(m_unsettled.size());
    m_open.resize(m_unsettled.size());
    m_gridTies = m_grid.IsBuilt();
    const TeamOutcome out = RunTeam();
    int code = out.code;
    if (out.anyOpen) code = QueryOpen();
    if (code) return code;
    if (out.spreadHere) return 0;
    if (!m_rest.empty()) {
        if (const int code = Prepare(true, true)) return code;
        for (const int i : m_rest) Query(i, -1, 0.0f);
    }
    ksvthread::ForBlocks(m_g.threading, m_numNodes, [this](int64_t lo, int64_t hi) { Spread(lo, hi); });
    return 0;
}

// The queries, the ties and the spreading to the nodes share one team:
// on a busy machine each start and end of a team waits on threads.
// Spreading waits for ties the source's octree settles (it is made on
// the team, outside this one).
Transfer::TeamOutcome Transfer::RunTeam()
{
    const int team = static_cast<int>(m_unsettled.size());
    const int64_t numBlocks = (m_g.numVert + kBlock - 1) / kBlock;
    const int64_t numNodes = m_numNodes;
    const int64_t numNodeBlocks = (numNodes + kNodeBlock - 1) / kNodeBlock;
    TeamOutcome out;
#pragma omp parallel num_threads(team)
    {
        const size_t t = static_cast<size_t>(omp_get_thread_num());
#pragma omp for schedule(dynamic, 1)
        for (int64_t b = 0; b < numBlocks; ++b) QueryBlock(b, t);
#pragma omp single
        {
            for (const std::vector<int>& l : m_open) out.anyOpen = out.anyOpen || !l.empty();
            if (!out.anyOpen) {
                out.code = SettleIslandTies();
                if (!out.code) out.code = SettleTies();
                out.spreadHere = out.code == 0 && m_rest.empty();
            }
        }
        if (out.spreadHere) {
#pragma omp for schedule(dynamic, 1) nowait
            for (int64_t b = 0; b < numNodeBlocks; ++b) Spread(b * kNodeBlock, std::min(numNodes, (b + 1) * kNodeBlock));
        }
    }
    return out;
}

// The vertices of block b, on thread t.
void Transfer::QueryBlock(int64_t b, size_t t)
{
    const int64_t end = std::min<int64_t>(m_g.numVert, (b + 1) * kBlock);
    for (int64_t i = b * kBlock; i < end; ++i) {
        if (m_islands) {
            // The source's vertex of the same number leads the search where
            // it lies in the island searched.
            float d2 = 0.0f;
            const int v = m_islands->Find(m_islandOf[i], m_g.vertPos[i], i < m_src.numVert ? int(i) : -1, d2);
            if (v >= 0)
                Query(i, v, d2);
            else
                List(v == IslandSearch::kTie ? m_islandTies[t] : m_open[t], i);
        } else if (m_grid.IsBuilt()) {
            float d2 = 0.0f;
            const int v = m_grid.FindClosestElement(m_g.vertPos[i], static_cast<int>(i), d2);
            if (v >= 0)
                Query(i, v, d2);
            else
                List(v == KSVNearestGrid::kTie ? m_unsettled[t] : m_open[t], i);
        } else if (!Query(i, -1, 0.0f)) {
            List(m_unsettled[t], i);
        }
    }
}

void Transfer::List(std::vector<int>& to, int64_t i)
{
    try {
        to.push_back(static_cast<int>(i));
    } catch (...) {
#pragma omp atomic write
        m_listed = false;
    }
}

// The search copy for the grid's open queries (or those whose island gave
// no vertex: the whole source is searched), made outside the team (as a team
// makes it); those it cannot settle go on as its own would.
int Transfer::QueryOpen()
{
    if (!m_listed) return ksverr::kMemory;
    if (const int code = Prepare(false, true)) return code;
    m_gridTies = false;  // the copy's ties join them
    try {
        for (const std::vector<int>& l : m_open)
            for (const int i : l)
                if (!Query(i, -1, 0.0f)) m_unsettled[0].push_back(i);
    } catch (...) {
        return ksverr::kMemory;
    }
    const int code = SettleIslandTies();
    return code ? code : SettleTies();
}

// The ties the islands' copies met, island by island in vertex order.
int Transfer::SettleIslandTies()
{
    if (!m_listed) return ksverr::kMemory;
    try {
        std::vector<std::pair<int, int>> tied;  // island, vertex
        for (const std::vector<int>& list : m_islandTies)
            for (const int i : list) tied.push_back({m_islandOf[i], i});
        if (tied.empty()) return 0;
        std::sort(tied.begin(), tied.end());
        std::vector<KSVVector3f> at;
        std::vector<int> v, none;
        std::vector<float> d2;
        for (size_t a = 0; a < tied.size();) {
            size_t b = a;
            at.clear();
            for (; b < tied.size() && tied[b].first == tied[a].first; ++b) at.push_back(m_g.vertPos[tied[b].second]);
            v.assign(at.size(), -1);
            d2.assign(at.size(), 0.0f);
            const int code = m_islands->Settle(tied[a].first, at.data(), static_cast<int>(at.size()), v.data(),
                                               d2.data());
            if (code) return code;
            for (size_t k = 0; k < at.size(); ++k) {
                const int i = tied[a + k].second;
                if (v[k] >= 0)
                    Query(i, v[k], d2[k]);
                else
                    none.push_back(i);
            }
            a = b;
        }
        // (An island's octree gives every tie a vertex: never so.)
        if (const int code = none.empty() ? 0 : Prepare(false, true)) return code;
        for (const int i : none)
            if (!Query(i, -1, 0.0f)) m_unsettled[0].push_back(i);
    } catch (...) {
        return ksverr::kMemory;
    }
    return 0;
}

// The listed ties, in vertex order: settled here while few (SettledAlone),
// those left over by the source's octree. Returns a code.
int Transfer::SettleTies()
{
    if (!m_listed) return ksverr::kMemory;
    size_t ties = 0;
    for (const std::vector<int>& list : m_unsettled) ties += list.size();
    if (ties == 0) return 0;
    try {
        std::vector<int> tied;
        std::vector<KSVVector3f> at;
        for (const std::vector<int>& list : m_unsettled) tied.insert(tied.end(), list.begin(), list.end());
        std::sort(tied.begin(), tied.end());
        for (const int i : tied) at.push_back(m_g.vertPos[i]);
        std::vector<int> v(tied.size(), -1);
        std::vector<float> d2(tied.size(), 0.0f), tieD2;
        // Only ties settled here need their distances.
        if (m_gridTies && SettledAlone(ties))
            for (const int i : tied) {
                float d = 0.0f;
                m_grid.FindClosestElement(m_g.vertPos[i], i, d);
                tieD2.push_back(d);
            }
        if (SettledAlone(ties) &&
            !static_cast<const KSVGeometry&>(m_src)._DynSettleClosestVertices(
                at.data(), static_cast<int>(ties), v.data(), d2.data(), m_gridTies ? tieD2.data() : nullptr, &m_grid))
            return ksverr::kMemory;
        for (size_t k = 0; k < tied.size(); ++k) {
            if (v[k] >= 0)
                Query(tied[k], v[k], d2[k]);
            else
                m_rest.push_back(tied[k]);
        }
    } catch (...) {
        return ksverr::kMemory;
    }
    return 0;
}

}  // namespace ksvtransfer

int KSVGeometry::TransferData(KSVGeometry& source, m_enum_viTransferModes mode, bool motions, bool normals,
                              bool uvws, bool colors, bool* userColorSel, bool* userVectorSel, bool* userFloatSel,
                              bool)
{
    if (!vertPos || numVert <= 0 || numPoly <= 0) return 0;
    const ksvtransfer::Wanted want{motions, normals, uvws, colors, userColorSel, userVectorSel, userFloatSel};
    if (!motions && !normals && !uvws && !colors && !want.AnyUser()) return 0;

    if (!source.vertPos) return ksverr::kInvalidState;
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
    // Working lists that cannot grow end the transfer as memory does, with
    // the mesh's arrays complete (those it added hold what was written).
    try {
        ksvtransfer::Transfer transfer(*this, source, static_cast<int>(mode), want);
        return transfer.Run();
    } catch (const std::bad_alloc&) {
        return ksverr::kMemory;
    }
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
