// Meshes from triangle lists as a grid's surfacing emits them: every triangle
// has corners of its own, cell after cell. Corners of neighbouring cells that
// lie closer than the weld distance are merged into one averaged vertex.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_FromTriangleLists.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"

namespace {

// The grid must describe the list exactly: a layout whose cell count matches
// its resolution, no negative cell counts, and counts that add up to the
// triangle count. Anything else would index past the lists.
bool GridMatchesList(const KSVGrid& grid, int triangleCount)
{
    const KSVVector3i& r = grid.resolution;
    if (r.x < 1 || r.y < 1 || r.z < 1) return false;
    const int64_t slice = static_cast<int64_t>(r.x) * r.y;
    if (slice > INT64_MAX / r.z || slice * r.z != grid.cellCount) return false;
    // One pass without an early way out, so that it runs in lanes: any
    // negative count leaves the sign bit in `signs`.
    const signed char* counts = static_cast<const signed char*>(grid.cells);
    int64_t sum = 0;
    int signs = 0;
    for (int64_t c = 0; c < grid.cellCount; ++c) {
        signs |= counts[c];
        sum += counts[c];
    }
    return signs >= 0 && sum == triangleCount;
}

// Every corner its own vertex: the lists as they are, without a weld.
int SetUnwelded(KSVGeometry& g, const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount, int n,
                ksvweld::CornerKeys* keys)
{
    KSVMemory& memory = g.memory;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(memory, n);
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(memory, triangleCount);
    g.polyVInd = ksvmem::Alloc<int>(memory, n);
    if (normals) g.nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, n);
    if (!g.vertPos || !g.polyNumNodes || !g.polyVInd || (normals && !g.nodeNrm)) return ksverr::kMemory;
    std::memcpy(g.vertPos, positions, sizeof(KSVVector3f) * static_cast<size_t>(n));
    if (normals) std::memcpy(g.nodeNrm, normals, sizeof(KSVVector3f) * static_cast<size_t>(n));
    std::memset(g.polyNumNodes, 3, static_cast<size_t>(triangleCount));
    int* const idx = g.polyVInd;
    for (int k = 0; k < n; ++k) idx[k] = k;
    g.numVert = n;
    g.numPoly = triangleCount;
    if (keys) {
        if (keys->vertex) std::memcpy(keys->vertex, keys->corner, sizeof(uint64_t) * static_cast<size_t>(n));
        keys->used = true;
    }
    return 0;
}

// The weld of the n corners of the lists, cell by cell of the grid that
// counts their triangles, into the mesh: corners of neighbouring cells that
// lie closer than the weld distance become one averaged vertex; triangles
// that collapse go away.
class ListWeld
{
public:
    // Positions apart from normals: the candidates' gathers read only
    // positions. Copies of the lists unless they may be welded in.
    ListWeld(KSVGeometry& g, const KSVVector3f* positions, const KSVVector3f* normals, int n, const KSVGrid& grid,
             bool inPlace)
        : m_g(g), m_memory(g.memory), m_positions(positions), m_normals(normals), m_n(n), m_grid(grid),
          m_cellCounts(static_cast<const signed char*>(grid.cells)), m_ownPos(!inPlace),
          m_ownNrm(!inPlace || !normals), m_cornerPos(m_memory, m_ownPos ? n : 1, false),
          m_cornerNrm(m_memory, m_ownNrm ? n : 1, false), m_rep(m_memory, n, false), m_list(m_memory, n, false),
          m_vnum(m_memory, n, false), m_cellStart(m_memory, grid.cellCount, false),
          m_P(m_ownPos ? m_cornerPos.get() : const_cast<KSVVector3f*>(positions)),
          m_Nr(m_ownNrm ? m_cornerNrm.get() : const_cast<KSVVector3f*>(normals))
    {
    }
    ListWeld(const ListWeld&) = delete;
    ListWeld& operator=(const ListWeld&) = delete;

    bool Allocated() const { return m_cornerPos && m_cornerNrm && m_rep && m_list && m_vnum && m_cellStart; }

    // 0 or an error code; the mesh's arrays are set when triangles remain.
    int Run(int triangleCount, float weldDistance, const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys)
    {
        CopyIn();
        Start();
        bool keyed = false;
        if (const int rc = Weld(weldDistance * weldDistance, lattice, keys, keyed)) return rc;
        // Each vertex's corner (its representative), so that the vertices
        // are filled in without a walk over every corner: cellStart is done
        // with, when it has the room.
        const bool reuse = m_grid.cellCount >= m_n;
        ksvdyn::TempArray<int> ownOrder(m_memory, reuse ? 1 : m_n, false);
        if (!ownOrder) return ksverr::kMemory;
        int* const cornerOf = reuse ? m_cellStart.get() : ownOrder.get();
        int numV = 0;
        const int kept = KeepTriangles(triangleCount, cornerOf, numV);
        return kept > 0 ? Emit(kept, numV, cornerOf, keyed ? keys : nullptr) : 0;
    }

private:
    // The copies start as the lists given (no normals: zero ones).
    void CopyIn()
    {
        const size_t bytes = sizeof(KSVVector3f) * static_cast<size_t>(m_n);
        if (m_ownPos) std::memcpy(m_P, m_positions, bytes);
        if (m_ownNrm) {
            if (m_normals)
                std::memcpy(m_Nr, m_normals, bytes);
            else
                std::memset(static_cast<void*>(m_Nr), 0, bytes);
        }
    }

    // Every corner its own representative, in its list place; where each
    // cell's corners start (empty ones too, so that a row of cells finds its
    // run of corners from its ends); runs of empty cells are passed over in
    // words.
    void Start()
    {
        int* const rep = m_rep.get();
        int* const list = m_list.get();
        int* const vnum = m_vnum.get();
        for (int k = 0; k < m_n; ++k) {
            rep[k] = k;
            list[k] = k;
            vnum[k] = -1;
        }
        const signed char* const cellCounts = m_cellCounts;
        const int64_t cellCount = m_grid.cellCount;
        int* const starts = m_cellStart.get();
        int running = 0;
        for (int64_t c = 0; c < cellCount; ++c) {
            if (c + 8 <= cellCount) {
                uint64_t eight;
                std::memcpy(&eight, cellCounts + c, sizeof eight);
                if (eight == 0) {
                    std::fill_n(starts + c, 8, running);
                    c += 7;
                    continue;
                }
            }
            starts[c] = running;
            running += 3 * cellCounts[c];
        }
    }

    // By the corners' lattice keys when they come with them; else group by
    // group where that is shown to weld alike; otherwise from the corners as
    // given, cell by cell. 0, or an error code.
    int Weld(float threshold, const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys, bool& keyed)
    {
        const ksvweld::CellRoads roads = ksvweld::ChooseCellRoads();
        const int n = m_n;
        int* const R = m_rep.get();
        const int* const starts = m_cellStart.get();
        keyed = keys && ksvweld::WeldByKeys(m_memory, *keys, n, m_P, m_Nr, m_normals != nullptr, R);
        if (keys && !keyed)
            for (int k = 0; k < n; ++k) R[k] = k;
        const bool grouped = !keyed && ksvweld::GroupsEnabled() &&
                             ksvweld::WeldByGroups(m_memory, m_cellCounts, m_grid.resolution, starts, n, m_positions,
                                                   m_P, m_Nr, R, threshold, lattice);
        // A weld in the lists themselves has put back what it changed.
        if (!keyed && !grouped && ksvweld::GroupsEnabled()) {
            CopyIn();
            for (int k = 0; k < n; ++k) R[k] = k;
        }
        if (keyed || grouped) return 0;
        return ksvweld::WeldByCells(m_memory, m_grid, starts, m_P, m_Nr, R, m_list.get(), threshold, roads);
    }

    // Drop collapsed triangles; the last one fills the gap and is tested in
    // turn. A triangle kept has its place for good (those before it too), so
    // its corners are numbered as it is passed, in the order of the final
    // list, and their vertex numbers take their places in the list. Returns
    // the triangles kept, with the vertices in numV and each one's corner in
    // cornerOf.
    int KeepTriangles(int triangleCount, int* const cornerOf, int& numVert)
    {
        int kept = triangleCount;
        int numV = 0;
        int* const L = m_list.get();
        int* const V = m_vnum.get();
        const int* const R = m_rep.get();
        for (int t = 0; t < kept;) {
            int* tri = L + 3 * t;
            const int r[3] = {R[tri[0]], R[tri[1]], R[tri[2]]};
            if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) {
                // Numbered without a branch: a vertex's first corner comes
                // at no regular place among its others.
                for (int j = 0; j < 3; ++j) {
                    const int v = V[r[j]];
                    const int num = v < 0 ? numV : v;
                    V[r[j]] = num;
                    // Written again alike when the vertex is numbered already.
                    cornerOf[num] = r[j];
                    tri[j] = num;
                    numV += v < 0;
                }
                ++t;
                continue;
            }
            --kept;
            if (t != kept) std::memcpy(tri, L + 3 * kept, 3 * sizeof(int));
        }
        numVert = numV;
        return kept;
    }

    // The mesh's arrays from the kept triangles: each vertex at its
    // representative's position, with its averaged normal normalised.
    int Emit(int kept, int numV, const int* cornerOf, ksvweld::CornerKeys* keys)
    {
        KSVGeometry& g = m_g;
        KSVMemory& memory = m_memory;
        const bool normals = m_normals != nullptr;
        g.vertPos = ksvmem::Alloc<KSVVector3f>(memory, numV);
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(memory, kept);
        g.polyVInd = ksvmem::Alloc<int>(memory, 3 * static_cast<int64_t>(kept));
        if (normals) {
            g.nodeNrm = ksvmem::Alloc<KSVVector3f>(memory, 3 * static_cast<int64_t>(kept));
            g.dynVertNrm = ksvmem::Alloc<KSVVector3f>(memory, numV);
        }
        if (!g.vertPos || !g.polyNumNodes || !g.polyVInd || (normals && (!g.nodeNrm || !g.dynVertNrm)))
            return ksverr::kMemory;
        if (keys) {
            if (keys->vertex)
                for (int v = 0; v < numV; ++v) keys->vertex[v] = keys->corner[cornerOf[v]];
            keys->used = true;
        }
        const KSVVector3f* const P = m_P;
        const KSVVector3f* const Nr = m_Nr;
        KSVVector3f* const vertPos = g.vertPos;
        KSVVector3f* const dynVertNrm = g.dynVertNrm;
        for (int v = 0; v < numV; ++v) {
            const int k = cornerOf[v];
            vertPos[v] = P[k];
            if (normals) {
                KSVVector3f nv = Nr[k];
                const float len = nv.Length();
                if (len >= 1e-15f) nv = KSVVector3f{nv.x / len, nv.y / len, nv.z / len};
                dynVertNrm[v] = nv;
            }
        }
        const int* const L = m_list.get();
        std::memset(g.polyNumNodes, 3, static_cast<size_t>(kept));
        std::memcpy(g.polyVInd, L, sizeof(int) * 3 * static_cast<size_t>(kept));
        if (normals) {
            KSVVector3f* const nodeNrm = g.nodeNrm;
            for (int k = 0; k < 3 * kept; ++k) nodeNrm[k] = dynVertNrm[L[k]];
        }
        g.numVert = numV;
        g.numPoly = kept;
        return 0;
    }

    KSVGeometry& m_g;
    KSVMemory& m_memory;
    const KSVVector3f* const m_positions;
    const KSVVector3f* const m_normals;
    const int m_n;
    const KSVGrid& m_grid;
    const signed char* const m_cellCounts;
    const bool m_ownPos, m_ownNrm;
    ksvdyn::TempArray<KSVVector3f> m_cornerPos, m_cornerNrm;
    ksvdyn::TempArray<int> m_rep, m_list, m_vnum, m_cellStart;
    KSVVector3f* const m_P;
    KSVVector3f* const m_Nr;
};

// The welded road: the grid checked against the lists, then the weld.
int SetWelded(KSVGeometry& g, const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount, int n,
              const KSVGrid& grid, float weldDistance, bool inPlace, const ksvweld::CubeLattice* lattice,
              ksvweld::CornerKeys* keys)
{
    if (!grid.cells) return ksverr::kInvalidState;
    if (grid.bitDepth != KSVGrid::bitDepth8) return ksverr::kBitDepthMismatch;
    if (!GridMatchesList(grid, triangleCount)) return ksverr::kIllegalParameter;
    ListWeld weld(g, positions, normals, n, grid, inPlace);
    if (!weld.Allocated()) return ksverr::kMemory;
    return weld.Run(triangleCount, weldDistance, lattice, keys);
}

// The mesh of the lists, by the road their arguments call for. 0 or an
// error code.
int FillFromLists(KSVGeometry& g, const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                  const KSVGrid* grid, float weldDistance, bool inPlace, const ksvweld::CubeLattice* lattice,
                  ksvweld::CornerKeys* keys)
{
    if (triangleCount == 0) {
        // An empty surface is no error: a position array without vertices.
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, 1);
        return g.vertPos ? 0 : ksverr::kMemory;
    }
    if (!positions || triangleCount < 0) return ksverr::kIllegalParameter;
    const int64_t corners = 3 * static_cast<int64_t>(triangleCount);
    if (corners > INT_MAX) return ksverr::kTooManyVertices;
    const int n = static_cast<int>(corners);
    if (!grid || triangleCount <= 1 || !(weldDistance >= 0.0f))
        return SetUnwelded(g, positions, normals, triangleCount, n, keys);
    return SetWelded(g, positions, normals, triangleCount, n, *grid, weldDistance, inPlace, lattice, keys);
}

}  // namespace

int KSVGeometry::Set(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                     const KSVGrid* grid, float weldDistance)
{
    return SetLists(positions, normals, triangleCount, grid, weldDistance, false, nullptr, nullptr);
}

int KSVGeometry::SetInPlace(KSVVector3f* positions, KSVVector3f* normals, int triangleCount, const KSVGrid* grid,
                            float weldDistance, const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys)
{
    return SetLists(positions, normals, triangleCount, grid, weldDistance, true, lattice, keys);
}

int KSVGeometry::SetLists(const KSVVector3f* positions, const KSVVector3f* normals, int triangleCount,
                          const KSVGrid* grid, float weldDistance, bool inPlace,
                          const ksvweld::CubeLattice* lattice, ksvweld::CornerKeys* keys)
{
    Clear();
    if (keys) keys->used = false;
    auto fail = [this](int code) {
        Clear();
        return code;
    };
    if (const int rc = FillFromLists(*this, positions, normals, triangleCount, grid, weldDistance, inPlace, lattice,
                                     keys))
        return fail(rc);

    // Every vertex is some triangle's corner and no triangle repeats one
    // (the weld keeps only triangles of three representatives, each its own
    // vertex): the counts the clean would take are known, and it has nothing
    // to do.
    if (numVert > 0) {
        dynNumVertUsedCount = numVert;
        dynNumVertUnusedCount = 0;
        dynNumPolyIllegalCount = 0;
    }
    const int kept = numVert;
    const int rc = Modify_Clean(true, true, false);
    if (rc != 0) return fail(rc);
    // The vertex keys stand only while the clean kept every vertex.
    if (keys && numVert != kept) keys->used = false;
    return 0;
}
