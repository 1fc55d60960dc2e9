#pragma once
// Internal to the polygonizer's sources: the driver of one build and what
// its steps hand each other (groups, tiles and their seams, the merged
// mesh), per-thread workspaces, and the small readers of the input arrays.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVBox.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVOctree_WindowCache.h"
#include "ksvlib/foundation/KSVOwnedArray.h"
#include "ksvlib/foundation/KSVTime.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"

namespace ksvpoly {

using LfProperty = KSVPolygonizer::m_struct_lfProperty;
using MpProperty = KSVPolygonizer::m_struct_mpProperty;
using Neighbor = KSVOctree::m_struct_1xLONG_1xfloat;

constexpr int kMaxGrids = 22;  // field, motion 3, colour 4, user colour 4, user vectors 6, user floats 4

LfProperty DefaultLfProperty();
// Takes part: enabled and one of the three connect switches set.
inline bool LfActive(const LfProperty& p) { return p.enabled && (p.connectSame || p.connectOther || p.acceptOther); }
// No negative, infinite or NaN distance, density or budget.
inline bool LfLegal(const LfProperty& p)
{
    auto legal = [](float v) { return v >= 0.0f && v <= FLT_MAX; };
    return legal(p.reach) && legal(p.stepDensity) && legal(p.fadeDistance) && legal(p.budget) && legal(p.budgetFade);
}

// Arrays of count 1 (or less) give their entry 0 to every particle.
template <typename T>
inline T Entry(const T* a, int count, int i)
{
    return a[count >= 2 ? i : 0];
}

inline const MpProperty& MotionProperty(const KSVPolygonizer& p, int i)
{
    const MpProperty* m = p.mpp ? p.mpp[i] : nullptr;
    return m ? *m : p.mppDefault;
}

// A streak is drawn where the property's bit is set and it has samples
// along a velocity scale.
inline bool DrawsStreak(const MpProperty& m)
{
    return (m.flags & 1) && m.samplesPerCell > 0.0f && m.velocityScale != 0.0f;
}

inline const LfProperty& FilamentProperty(const KSVPolygonizer& p, int i)
{
    const LfProperty* f = p.lfp ? p.lfp[i] : nullptr;
    return f ? *f : p.lfDefault;
}

// Reach of particle i: its radius plus falloff.
inline float Extent(const KSVPolygonizer& p, int i)
{
    return Entry(p.rad, p.radCount, i) + Entry(p.fof, p.fofCount, i);
}

// The radius the tile lists are sorted by (pzGetElementData_Radius): without
// scales or streaks the extent itself, found inline where it runs per
// particle.
inline float ListRadius(const KSVPolygonizer& p, int i)
{
    if (p.sclCount <= 0 && !p.mppActive) return Extent(p, i);
    float r = 0.0f;
    KSVPolygonizer::pzGetElementData_Radius(nullptr, i, &p, r);
    return r;
}

// Float steps a cell must span wherever a particle's field reaches: with
// fewer, neighbouring lattice points round onto one another, and the
// finished surface's corners round onto one another so often that its
// polygons lose their area (up to 2 % of a mesh's polygons at 2 steps, at
// most 0.34 % from 4 on).
constexpr double kMinCellSteps = 4.0;
// The most samples the liquid filaments may add: 4096 per particle on
// average, never fewer than 2^22 in all, and no more than an int can index
// beside the particles. Settings that join far more (a reach and budget that
// join every pair of a cloud) are refused with ksverr::kPolygonizerTooManyFilamentSamples while the
// connections are counted, before anything is allocated for the samples.
constexpr int64_t kMaxFilamentSamplesPerParticle = 4096;
constexpr int64_t kMinFilamentSampleCap = int64_t(1) << 22;
inline int64_t FilamentSampleCap(int n)
{
    const int64_t cap = kMaxFilamentSamplesPerParticle * n > kMinFilamentSampleCap
                            ? kMaxFilamentSamplesPerParticle * n
                            : kMinFilamentSampleCap;
    const int64_t indexable = int64_t(INT32_MAX) - n;
    return cap < indexable ? cap : indexable;
}
// The largest size of a per-particle value other than a position (values,
// opacities, velocities, colours, scales, rotations, user data, and radii
// and falloffs, which the cells bound further): a particle draws products of
// up to three of them into its grids.
constexpr double kMaxParticleValue = 1e10;

// The coordinate from which on a cell of size `cell` spans fewer than
// kMinCellSteps float steps (0: no cell can be surfaced anywhere).
double CoordinateLimit(float cell);

// The codes of the arrays whose data no build can surface, in code order,
// at most `capacity` of them: a value that is not a finite number or is
// absurdly large (236 to 250), radii too wide for the cells
// (ksverr::kPolygonizerResolutionTooFine), a field that reaches beyond the coordinate
// limit (ksverr::kPolygonizerTooFar), streaks too long or sampled too finely (284, 285),
// filament samples too large to surface (290), streaks sampled so sparsely
// that a step passes the reach allowed (291). For a checked object whose
// counts are valid.
int CheckParticleData(const KSVPolygonizer& p, int n, int* codes, int capacity);

// Cells the blurs carry a tile grid's edge inward: the field blur's
// iterations, or the normal copy's when larger; 64 bits, as the counts may
// be near INT_MAX.
inline int64_t BlurReach(const KSVPolygonizer& p)
{
    const int64_t field = p.pzBlur > 0.0f && p.pzBlurIterations > 0 ? p.pzBlurIterations : 0;
    const int64_t normal =
        p.pzNormals && p.pzNormalBlur > 0.0f && p.pzNormalBlurIterations > 0 ? p.pzNormalBlurIterations : 0;
    return field > normal ? field : normal;
}

// The border of a tile grid in cells, as the build lays it out (InitTiles
// says why it is never thinner).
inline int64_t TileBorder(const KSVPolygonizer& p)
{
    const int64_t least = 1 + BlurReach(p) > 2 ? 1 + BlurReach(p) : 2;
    return p.pzTileBorder > least ? p.pzTileBorder : least;
}

// The grids of a thread's tile stack: the field, and one per component of
// every attribute the build samples onto the mesh.
int TileStackGrids(const KSVPolygonizer& p);

// The 512-entry tables at x in 0..1 (linear between entries).
float TableLookup(const float* table, float x);

// The anisotropic scales of three eigenpairs: made positive, sorted
// ascending, the two small ones held to at least minRatio of the largest,
// scaled to a product of 1 and the stretch limited to maxStretch.
void PcaScales(float* values, KSVVector3f* vectors, double minRatio, double maxStretch);

// The mean of a scale's components as the particle passes use it.
inline float MeanScale(const KSVVector3f& s) { return 0.33333f * (s.x + s.y + s.z); }
// The largest of a scale's components in size: how far a box reaches.
inline double LargestScale(const KSVVector3f& s)
{
    return std::max({std::fabs(double(s.x)), std::fabs(double(s.y)), std::fabs(double(s.z))});
}

// One thread's buffers, made once per build and reused for every particle and tile.
struct Workspace
{
    KSVMemory memory;  // the surfacing's arrays; counting off
    std::atomic<int64_t> progress{0};  // read by the other threads' progress reports
    KSVGrid grids[kMaxGrids];
    KSVGrid normalGrid;
    KSVGrid indexGrid;  // per-cube triangle counts of the surfacing
    KSVMemory::__TemporaryMemoryStruct blurScratch;  // kept from tile to tile
    ksvoctree::WindowCache windows;  // the particle passes' searches, leaf after leaf
    Neighbor* dnFindNeighbors = nullptr;
    int dnCapacity = 0;
    Neighbor* pcaFindNeighbors = nullptr;
    int pcaCapacity = 0;
    Neighbor* lfFindNeighbors = nullptr;
    int lfCapacity = 0;
    KSVMemory lfMemory;  // the filament lists made by this thread
    int64_t lfSamples = 0;
    // The particle being drawn.
    uint8_t falloffType = 0;
    uint8_t drawMode = 0;
    float values[kMaxGrids] = {};
    KSVBox box;

    Workspace()
    {
        memory.track = 0;
        blurScratch.owner = &memory;
    }
    ~Workspace();
};

// The saved pointers and counts of every input array.
struct ArrayBlock
{
    const KSVVector3f* pos;
    int32_t posCount;
    const float* rad;
    int32_t radCount;
    const float* fof;
    int32_t fofCount;
    const uint8_t* typ;
    int32_t typCount;
    const uint8_t* mod;
    int32_t modCount;
    const float* iso;
    int32_t isoCount;
    const float* opa;
    int32_t opaCount;
    const KSVVector3f* vel;
    int32_t velCount;
    const KSVColor4f* col;
    int32_t colCount;
    const KSVVector3f* scl;
    int32_t sclCount;
    const KSVMatrix3f* rot;
    int32_t rotCount;
    const LfProperty* const* lfp;
    int32_t lfpCount;
    const MpProperty* const* mpp;
    int32_t mppCount;
    const uint16_t* gid;
    int32_t gidCount;
    const KSVColor4f* usrCol;
    int32_t usrColCount;
    const KSVVector3f* usrVec[2];
    int32_t usrVecCount[2];
    const float* usrFlt[4];
    int32_t usrFltCount[4];
    const KSVGrid::m_struct_hLineObject* const* hline;
    int32_t hlineCount;

    void Save(const KSVPolygonizer& p);
    void Restore(KSVPolygonizer& p) const;
};

// Objects with constructors in a block charged to a memory record.
template <typename T>
T* NewArray(KSVMemory& memory, int64_t count)
{
    T* a = ksvmem::Alloc<T>(memory, count < 1 ? 1 : count);
    if (!a) return nullptr;
    for (int64_t i = 0; i < count; ++i) new (a + i) T();
    return a;
}

template <typename T>
void DeleteArray(KSVMemory& memory, T*& a, int64_t count)
{
    if (!a) return;
    for (int64_t i = 0; i < count; ++i) a[i].~T();
    ksvmem::Free(memory, a);
}

// NewArray's objects in an owner that destroys and frees them when it goes
// or on Free; moving it hands the block on.
template <typename T>
class ObjectArray
{
public:
    explicit ObjectArray(KSVMemory& memory) : m_memory(&memory) {}
    ~ObjectArray() { Free(); }
    ObjectArray(const ObjectArray&) = delete;
    ObjectArray& operator=(const ObjectArray&) = delete;
    ObjectArray(ObjectArray&& other) noexcept
        : m_memory(other.m_memory), m_items(std::exchange(other.m_items, nullptr)),
          m_count(std::exchange(other.m_count, 0))
    {
    }

    // `count` objects in place of any held; false when refused.
    bool Allocate(int count)
    {
        Free();
        m_items = NewArray<T>(*m_memory, count);
        m_count = m_items ? count : 0;
        return m_items != nullptr;
    }
    void Free()
    {
        DeleteArray(*m_memory, m_items, m_count);
        m_count = 0;
    }

    T* get() const { return m_items; }
    int Count() const { return m_count; }
    T& operator[](int i) const { return m_items[i]; }
    explicit operator bool() const { return m_items != nullptr; }

private:
    KSVMemory* m_memory;
    T* m_items = nullptr;
    int m_count = 0;
};

// The per-thread workspaces of a build, one block through the polygonizer's
// record, with the neighbour arrays the particle passes give them.
class Workspaces
{
public:
    explicit Workspaces(KSVMemory& memory) : m_memory(memory), m_spaces(memory) {}
    ~Workspaces() { Free(); }
    Workspaces(const Workspaces&) = delete;
    Workspaces& operator=(const Workspaces&) = delete;

    bool Allocate(int threads) { return m_spaces.Allocate(threads); }
    int Count() const { return m_spaces.Count(); }
    Workspace& operator[](int t) const { return m_spaces[t]; }

    // Per-thread neighbour arrays of a particle pass, `entries` each; false
    // when one cannot be had (Free frees what was made).
    bool AllocNeighbors(Neighbor* Workspace::*array, int Workspace::*capacity, int entries);
    void FreeNeighbors(Neighbor* Workspace::*array);
    // The surfacing is done: its grids would only sit beside the finishing chain.
    void ReleaseTileGrids();
    void Free();

private:
    KSVMemory& m_memory;
    ObjectArray<Workspace> m_spaces;
};

// The octree of a particle pass over the current positions of n particles
// (leaf size sizeHint, at least 1e-9), with element lists on every level;
// below a finerHint under sizeHint the tree goes on to leaves no larger
// than it (KSVOctree::Build).
int ParticleOctree(KSVOctree& tree, const KSVPolygonizer& p, int n, double sizeHint,
                   KSVOctree::m_callback_getElementPosition position, double finerHint = 0.0);

class BuildRun;

// One surfacing pass: the particles of group `id` into its mesh, or without
// a split every particle into the work mesh.
struct GroupPass
{
    KSVGeometry& target;
    uint16_t id;
    bool split;
};

// The group IDs of a build: with more than one in use, the IDs (ascending)
// and a mesh per group; none without a split.
struct Groups
{
    ksvmem::OwnedArray<uint16_t> ids;
    ObjectArray<KSVGeometry> meshes;
    int code = 0;

    bool Split() const { return meshes.Count() > 1; }
    // The surfacing passes: one per group, or one of every particle.
    int Passes() const { return Split() ? meshes.Count() : 1; }
    // Pass g: group g into its mesh, or without a split every particle into `whole`.
    GroupPass Pass(int g, KSVGeometry& whole) const
    {
        return Split() ? GroupPass{meshes[g], ids[g], true} : GroupPass{whole, 0, false};
    }
    // The result ended by `failure`.
    Groups&& Failed(int failure)
    {
        code = failure;
        return std::move(*this);
    }

private:
    friend class BuildRun;
    explicit Groups(KSVMemory& memory) : ids(memory), meshes(memory) {}
};

// The tile octree's leaves as tiles: one mesh per leaf, the border the tile
// grids are laid out with and whether they have a normal grid.
struct Tiles
{
    const KSVOctree& tree;
    ObjectArray<KSVGeometry> meshes;
    int border = 0;
    bool normalGrid = false;
    int team = 1;  // the threads that surface the tiles, each with its grids
    int code = 0;

    int Count() const { return meshes.Count(); }
    // The result ended by `failure`.
    Tiles&& Failed(int failure)
    {
        code = failure;
        return std::move(*this);
    }

private:
    friend class BuildRun;
    Tiles(const KSVOctree& octree, KSVMemory& memory) : tree(octree), meshes(memory) {}
};

// A tile mesh's vertex keys as the tile weld left them (in the tile grid's
// cells, whose first cell is `first` on the world lattice), then, once its
// seam marks are taken, its marked vertices' keys on the world lattice.
struct TileKeys
{
    uint64_t* vertex = nullptr;
    int count = 0;
    double first[3] = {0, 0, 0};
    ksvweld::SeamKey* border = nullptr;
};

// What a surfacing pass leaves the seam weld beside the tile meshes, all
// charged to the tile mesh's record: per tile mesh its border vertices, or
// null where they could not be had (the weld reads them in place of a
// census of the merged mesh's edges), and its lattice keys, or null where
// they could not be had (with them the weld joins exactly the copies of one
// vertex); empty lists where the lists could not be had. `code`: the pass's.
struct TileSeams
{
    ~TileSeams() { Free(); }
    TileSeams(TileSeams&&) = default;
    TileSeams(const TileSeams&) = delete;
    TileSeams& operator=(const TileSeams&) = delete;

    // After tile `tile` is surfaced, on the thread that surfaced it.
    void Mark(int tile);
    // The vertex keys of tile `tile`'s mesh (`count` of them, charged to its
    // record, handed over), from the tile weld; first: the tile grid's first
    // cell on the world lattice.
    void Keep(int tile, uint64_t* vertexKeys, int count, const double* first);
    void Free();

    KSVGeometry* meshes;
    bool weld;  // the seams are welded: marks and keys are kept
    std::vector<unsigned char*> marks;
    std::vector<TileKeys> keys;
    int code = 0;

private:
    friend class BuildRun;
    TileSeams(const Tiles& tiles, bool welded);
};

// The merged mesh the finishing chain takes: the work mesh, once every
// pass's tiles and every group are in it.
struct Merged
{
    KSVGeometry& mesh;
    int code = 0;

private:
    friend class BuildRun;
    Merged(KSVGeometry& g, int failed) : mesh(g), code(failed) {}
};

// What the finishing chain's steps hand on (KSVPolygonizer_Finish.cpp).
struct Repaired;
struct ChainMesh;
struct Smoothed;
struct QuadPlan;

// "(#vrt: %ld, #ply: %ld)" of a mesh, for the timing lines.
struct MeshCounts
{
    char text[96];
    explicit MeshCounts(const KSVGeometry& g)
    {
        std::snprintf(text, sizeof(text), "(#vrt: %ld, #ply: %ld)", long(g.numVert), long(g.numPoly));
    }
};

// One run of BuildGeometry: its steps, and what lives for the whole build.
class BuildRun
{
public:
    BuildRun(KSVPolygonizer& polygonizer, KSVGeometry& output);
    ~BuildRun();
    BuildRun(const BuildRun&) = delete;
    BuildRun& operator=(const BuildRun&) = delete;
    int Run();

    KSVPolygonizer& p;
    KSVGeometry& out;

    // Lines to logFn (with the timer's elapsed text where the format asks)
    // and messages to errorFn; fmt is the format without the prefix's "%s".
    void Log(const char* fmt, ...);
    void Error(const char* fmt, ...);
    // The elapsed time since the previous timing line; restarts the timer.
    const char* Elapsed();

    // Arrays that live for the build: allocated through p.memory, freed at its end.
    template <typename T>
    T* Own(int64_t count)
    {
        T* a = ksvmem::Alloc<T>(p.memory, count < 1 ? 1 : count);
        if (a && !Keep(a)) {
            ksvmem::Free(p.memory, a);
            return nullptr;
        }
        return a;
    }

    // A nested polygonizer over other arrays, built into the work mesh.
    int Nested(KSVPolygonizer& nested);

private:
    // The driver (KSVPolygonizer_Build.cpp).
    int RegionOnly(bool& done);
    int AllocWorkspaces();
    int DebugParticles();
    int GroupsAndTiles();
    void EndOfBuild(int result);
    void Line(KSVPolygonizer::m_callback_log fn, void* user, const char* fmt, va_list args);
    bool Keep(void* block);
    void FreeOwned();

    // The particle passes (KSVPolygonizer_Anisotropy.cpp, _Filaments.cpp).
    int Denoise();
    int Anisotropy();
    int Filaments(bool& nestedBuilt);

    // The groups and tiles (KSVPolygonizer_Build.cpp, _Tiles.cpp), each
    // pass's merge and the groups' (KSVPolygonizer_Merge.cpp).
    Groups InitGroups();
    Tiles InitTiles();
    int SurfacePasses(const Groups& groups);
    TileSeams SurfaceTiles(const Tiles& tiles, const GroupPass& pass);
    int MergeTiles(const GroupPass& pass, Tiles& tiles, TileSeams&& seams);
    void ReleaseTiles(Tiles&& tiles);
    Merged MergeGroups(Groups& groups);

    // The finishing chain (KSVPolygonizer_Finish.cpp).
    int Finish(const Merged& merged);
    int StepFailed(int code, const char* what);  // its "PG" message; returns code
    int Clean(KSVGeometry& mesh);
    Repaired RepairEdges(KSVGeometry& mesh);
    int Triangulate(KSVGeometry& mesh, const Repaired& repaired);
    ChainMesh CopyForTransfer(KSVGeometry& merged);
    Smoothed Smooth(const ChainMesh& chain);
    int Transfer(const ChainMesh& chain, const Smoothed& smoothed, QuadPlan& quads);
    int RemoveKeptPieces(KSVGeometry& mesh, const Smoothed& smoothed);
    int Quadrangulate(KSVGeometry& mesh, QuadPlan& quads);
    int RemoveInteriors(KSVGeometry& mesh);
    float PcaNormalsDistance() const;
    int PcaNormals(KSVGeometry& mesh);
    void RingBell() const;

    KSVGeometry m_lclGeo;  // the work mesh
    ArrayBlock m_saved;
    int m_threads = 1;
    int m_n = 0;  // particle count of the build
    Workspaces m_workspaces;
    ObjectArray<KSVGeometry> m_debugMeshes;  // the tiles' boxes in tile order, debug modes 1-4
    KSVOctree m_octree;                      // each particle pass's in turn, then the tiles'
    KSVTime m_timer;
    static constexpr int kMaxOwned = 64;
    void* m_owned[kMaxOwned] = {};
    int m_numOwned = 0;
};

// Tests only: every tile's normal grid is blurred whole before its surfacing
// (the plain road), instead of near the cubes the surface cuts once they are
// counted.
extern bool wholeNormalGrids;

// Tests only: false draws each particle sphere by its own call instead of
// in runs.
extern bool sphereRuns;

// Tests only: false welds the tiles and their seams by distance alone, as
// if no surfacing came with lattice keys.
extern bool latticeKeys;

// A particle centre in the cells of a tile grid of cells of size `cell`
// whose first cell is `first` on the world-origin lattice: the centre in
// lattice cells rounded to 2^-14 cell, then moved by the tile's first cell,
// so that every tile sees a particle at the same place within its cells (a
// tile's cell coordinates are exact in float up to 1024 cells); held within
// float range.
KSVVector3f TileCentre(const KSVVector3f& centre, float cell, const double first[3]);

// TileCentre of pos[ids[k]] into out[k] for k < count, in lanes where the
// processor has them.
void TileCentres(const KSVVector3f* pos, const int* ids, int count, float cell, const double first[3],
                 KSVVector3f* out);

// Dynamic chunk of a particle loop: a quarter of each thread's share, at least 1.
inline int ParticleChunk(int count, int threads)
{
    const int chunk = count / (4 * (threads > 0 ? threads : 1));
    return chunk > 0 ? chunk : 1;
}

}  // namespace ksvpoly
