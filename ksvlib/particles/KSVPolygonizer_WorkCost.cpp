// What a build will hold and how long it will run, stage by stage, from
// what the estimate counted (the particles, the tiles, the surface): the
// memory of every stage that holds some at once (the tiles' grids of the
// team, the tile octree and meshes, the merge, the seam weld, the finishing
// chain with the octrees it builds, the transfer), the largest of them the
// build's peak; and the processor time of every stage in seconds of one
// core, their sum the build's.
//
// The constants are measured: bench/bench_polygonizer_bounds.cpp builds each
// scene of its table in a process of its own and prints the estimate beside
// the resident growth and the processor time (KSV_BENCH_LOG=1 adds each
// step's time and resident peak, KSV_BENCH_SCENE one scene of its own). The
// memory constants come from the steps' peaks on the team of 8 threads (the
// defaults, no normals, colours, motions, tiles of 16 to 48 cells, seams
// welded or not, tetrahedra; 0.75 to 10.6 million triangles), the time
// constants from the steps' times on one thread (threading 0), where
// processor time is the work.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

constexpr double kMiB = 1048576.0;

// ---- memory, in bytes ----
// Each stage holds the mesh some times over (M: the merged mesh's bytes, its
// vertices' positions and attributes, its corners' indices, normals and
// colours), some bytes per triangle of its own tables, and the threads'
// share: what a thread's heap keeps of the blocks it freed, a few MiB for
// the first thread and for each further one once the mesh passes
// kSharedMesh, in proportion below (fitted to the steps' peaks on one and
// on eight threads; the octree, grids and particle arrays are counted
// apart), besides the process's own share (stacks, the runtime). Measured on cubes of 25,000 and 100,000 particles at
// resolutions 6 and 10 (0.7 to 9.6 million triangles), each stage within
// 15 % of its fit but for tiles of 16 to 32 cells (up to 45 % over).
struct StageFit
{
    double mesh;         // times M
    double perTriangle;  // bytes
    double first, perThread;  // MiB
};
// The tiles: the tile meshes as they are made (with their lattice keys and
// seam marks), the grids and octree besides. Each further thread of the
// team that surfaces the tiles keeps in its heap what the soups of its
// tiles leave behind: measured from 3 to 18 MiB a thread on cubes of 6,000
// to 100,000 particles at resolutions 3 to 10 (200 bytes a triangle of its
// share, at most 18 MiB).
constexpr StageFit kTilesFit = {0.99, 7.6, 6.0, 0.0};
constexpr double kTileHeapBytesPerTriangle = 150.0, kMostTileHeapMiB = 12.0;
// The merge: the tile meshes and the merged mesh at once, with the tiles'
// heaps; the finishing chain never holds less than nearly as much.
constexpr StageFit kMergeFit = {2.04, 8.3, 6.0, 0.0};
constexpr double kFinishAfterMerge = 0.95;
// The seam weld: the merged mesh and, per triangle in a cube on a tile's
// faces (where the seams are), the weld's border tree and groups.
constexpr StageFit kWeldFit = {1.39, 0.0, 50.0, 0.0};
constexpr double kWeldBytesPerSeamTriangle = 634.0;
// The finishing chain: the mesh about three times over (the transfer's
// source beside its copy, the adjacency, the PCA normals' graph: 2.8 to
// 3.4 M on one thread), and each further thread of the team what its heap
// keeps of the steps' blocks (7 MiB, or half the mesh where that is less,
// and a hundredth of the mesh); without a transfer the smoothing's own
// tables per triangle besides.
constexpr double kFinishMesh = 2.95, kFinishMiB = 5.0;
constexpr double kFinishHeapMiB = 7.0, kFinishHeapMeshShare = 0.5, kFinishHeapMesh = 0.012;
constexpr double kSmoothBytesPerTriangle = 38.0;
// Surfacing only: the merged mesh and the cleanup's tables.
constexpr StageFit kCleanFit = {1.0, 14.0, 11.0, 8.9};
constexpr double kSharedMesh = 32.0 * kMiB;
constexpr double kProcessMiB = 2.0, kProcessMiBPerThread = 0.5;
// The tile octree: its nodes and lists per particle, and per leaf the
// tile's mesh record, lists and seams.
constexpr double kOctreeBytesPerParticle = 56.0;
// The PCA normals: per thread and neighbour the search can keep, its
// records, bases and lanes (a capacity of 16,384 on 8 threads: 35 to 50 MiB).
constexpr double kPcaBytesPerCapacity = 420.0;
// An island-to-island transfer (modes 1 to 3): the islands of both meshes,
// the source's adjacency for them and its islands' search, about 60 bytes a
// triangle beyond the whole-mesh transfer's grid.
constexpr double kIslandBytesPerTriangle = 60.0;
// A whole-mesh transfer (modes 0 and below) makes the whole source's
// vertex octree where many queries tie: seams left open, whose twin
// vertices tie the queries at them. Measured: tiles of 9 cells, whose seams
// hold 30 to 36 % of the triangles, make it; tiles of 10 to 48 cells with
// at most 27 % do not. (Mode 1 is taken for island to island: a smoothing
// that leaves the islands unmatched removes only pieces without area.)
constexpr double kVertexOctreeBytesPerVertex = 950.0;
constexpr double kTiedSeamShare = 0.28;
// The seams' own vertices, per triangle in a cube on a tile's face.
constexpr double kTwinsPerSeamTriangle = 0.35;
// Seams left open: the hole caps and the repairs about each seam triangle.
constexpr double kOpenSeamBytesPerSeamTriangle = 300.0;
// The fits hold the steps' peaks to 15 %, the surface's sample its
// triangles to about 10 %: the estimate stands a quarter above them.
constexpr double kMemoryMargin = 1.3;

// ---- time, in seconds of one core ----
// Measured on one thread (threading 0, where processor time is the work)
// on the scenes of the memory's fits and on streaks, filaments, denoise,
// anisotropy, blobs with groups and the PCA normals at 16,384 neighbours;
// each stage within about a factor of two of its steps' time.
// A cell visit of the tiles' work (drawing, clearing, blurring, surfacing),
// and per triangle the surfacing's cuts, normals and tile weld; a build's
// own start (the octree, the team).
constexpr double kSecondsPerVisit = 0.7e-9;
// A blur pass streams over the grid, a few adds a cell: a fraction of a
// drawn or surfaced cell's time (one thread: 800 streaks at 300 times their
// velocity, their tiles blurred 32 times, 4.7e11 blur visits in 104 s).
constexpr double kBlurSecondsPerVisit = 0.25e-9;
constexpr double kSurfaceSecondsPerTriangle = 0.4e-6;
constexpr double kStartSeconds = 0.02;
// The team's own share of a build: each thread of it waits and wakes at
// each of the build's parallel steps (a build of 1,000 particles takes a
// twentieth of a second on one thread, and of 8 threads a quarter of a
// second on a quiet machine, 1.3 to 1.6 seconds under a load of 40).
constexpr double kThreadSeconds = 0.08;
// Per merged triangle: the merge and the seam weld; the cleanup, edge
// repair, hole closing and triangulation; one smoothing pass; the transfer
// (island to island: per triangle more for the islands' search); the
// quadrangulation; the interior removal.
constexpr double kMergeSecondsPerTriangle = 0.2e-6;
constexpr double kRepairSecondsPerTriangle = 0.06e-6;
constexpr double kSmoothSecondsPerTrianglePass = 32e-9;
constexpr double kTransferSecondsPerTriangle = 0.35e-6;
constexpr double kIslandSecondsPerTriangle = 0.3e-6;
// The whole source's vertex octree and the ties it settles, per vertex.
constexpr double kVertexOctreeSecondsPerVertex = 3e-6;
constexpr double kQuadSecondsPerTriangle = 0.25e-6;
constexpr double kInteriorSecondsPerTriangle = 0.3e-6;
// PCA normals: per vertex and pass, its neighbours gathered and their frame
// (one thread: 373,282 vertices of about 130 neighbours, 4.9 s a pass;
// 33,266 of 16,384, 14.1 s).
constexpr double kPcaSecondsPerNeighbour = 24e-9;
constexpr double kPcaSecondsPerVertex = 7e-6;
// The particle passes: per particle its search, and per neighbour found.
constexpr double kPassSecondsPerParticle = 3e-6;
constexpr double kPassSecondsPerNeighbour = 60e-9;

// Triangles per vertex of a closed welded surface (its Euler characteristic
// aside).
constexpr double kTrianglesPerVertex = 2.0;

double Saturated(double x) { return std::isfinite(x) ? x : 1e300; }

}  // namespace

const char* CostStageName(int stage)
{
    static const char* const names[kCostStages] = {
        "the denoise and anisotropy searches (dnRadiusFactor, pcaRadiusFactor and their neighbour counts)",
        "the filament samples' drawing (lfDefault.thickness, reach and budget)",
        "the tiles' drawing, blurs and surfacing (pzResolution, pzBlurIterations, the streaks)",
        "the merge and the seam weld (pzResolution)",
        "the edge repair, hole closing and triangulation (pzResolution)",
        "the smoothing (smoothAmount)",
        "the attribute transfer (transferMode)",
        "the quadrangulation (quadrangulate)",
        "the interior removal (removeInteriors)",
        "the PCA normals (pcaNormals, pcaNormalsDistance, pcaNormalsMaxNeighbors)",
    };
    return stage >= 0 && stage < kCostStages ? names[stage] : "the build";
}

void PriceBuild(const KSVPolygonizer& p, const CostInputs& in, BuildEstimate& e)
{
    const double T = std::max(0.0, in.triangles), seamT = std::max(0.0, in.seamTriangles);
    const bool welded = p.pzBorderMerge > 7;
    // Vertices: half the triangles on a welded surface; unwelded, the seams'
    // own copies besides.
    const double V = T / kTrianglesPerVertex + (welded ? 0.0 : seamT);
    // The merged mesh's bytes per vertex and per corner.
    double vertexAttributes = 0.0, cornerBytes = sizeof(int);
    if (p.pzMotions) vertexAttributes += 12.0;
    if (p.usrCol) vertexAttributes += 16.0;
    for (const KSVVector3f* v : p.usrVec) vertexAttributes += v ? 12.0 : 0.0;
    for (const float* f : p.usrFlt) vertexAttributes += f ? 4.0 : 0.0;
    if (p.pzNormals) cornerBytes += 12.0;
    if (p.pzColors) cornerBytes += 16.0;
    const double M = V * (12.0 + vertexAttributes) + T * (1.0 + 3.0 * cornerBytes);

    // ---- memory ----
    const double threads = std::max(1, in.threads);
    const double shared = std::min(1.0, M / kSharedMesh);
    auto fit = [&](const StageFit& f, double mesh, double triangles) {
        return f.mesh * mesh + f.perTriangle * triangles +
               (kProcessMiB + kProcessMiBPerThread * (threads - 1.0) +
                shared * (f.first + f.perThread * (threads - 1.0))) * kMiB;
    };
    // What lives through the stages after the particle passes.
    double held = in.filamentSamples * in.filamentSampleBytes;
    if (in.anisotropy) held += double(in.particles) * (sizeof(KSVVector3f) + sizeof(KSVMatrix3f));
    if (in.denoise) held += double(in.particles) * sizeof(KSVVector3f);
    // The filament samples are the nested build's particles.
    const double octree =
        (double(in.particles) + in.filamentSamples) * kOctreeBytesPerParticle + in.tiles * kBytesPerTile;
    double stage[kMemoryStages] = {};
    const double heap = std::min(kMostTileHeapMiB * kMiB, kTileHeapBytesPerTriangle * T / std::max(1, in.team));
    const double heaps = double(std::max(0, in.team - 1)) * heap;
    stage[kMemoryTiles] = fit(kTilesFit, M, T) + heaps + double(in.team) * double(in.gridBytes) + octree;
    stage[kMemoryMerge] = fit(kMergeFit, M, T) + heaps + (in.groups > 1 ? octree : 0.0);
    if (welded) stage[kMemoryWeld] = fit(kWeldFit, M, T) + kWeldBytesPerSeamTriangle * seamT;
    const bool chain = p.fixEdges || p.closeHoles || p.smooth || p.quadrangulate || p.removeInteriors ||
                       (p.pcaNormals && p.pcaNormalsAmount != 0.0f);
    const bool carry = p.smooth && (p.pzMotions || p.pzNormals || p.pzColors || vertexAttributes > 0.0);
    // The transfer searches the source island by island, or the whole of
    // it, with the whole source's vertex octree where open seams tie many
    // queries.
    const bool islands = p.transferMode >= KSVGeometry::viTransferIslandsIfEqual;
    const bool wholeTree = !islands && !welded && seamT > kTiedSeamShare * T;
    const double treeVertices = T / kTrianglesPerVertex + kTwinsPerSeamTriangle * seamT;
    if (chain) {
        const double heap = std::min(kFinishHeapMiB * kMiB, kFinishHeapMeshShare * M) + kFinishHeapMesh * M;
        double finish = kFinishMesh * M + kFinishMiB * kMiB + (threads - 1.0) * heap;
        if (!carry && p.smooth) finish += kSmoothBytesPerTriangle * T;
        if (carry && islands) finish += kIslandBytesPerTriangle * T;
        if (carry && wholeTree) finish += kVertexOctreeBytesPerVertex * treeVertices;
        if (!welded && p.closeHoles) finish += kOpenSeamBytesPerSeamTriangle * seamT;
        if (p.pcaNormals && p.pcaNormalsAmount != 0.0f && p.pzNormals)
            finish += threads * std::min(double(std::min(p.pcaNormalsMaxNeighbors, kMaxNeighbours)), V) *
                      kPcaBytesPerCapacity;
        stage[kMemoryFinish] = std::max(finish, kFinishAfterMerge * stage[kMemoryMerge]);
    } else {
        stage[kMemoryFinish] = fit(kCleanFit, M, T);
    }
    int peak = 0;
    for (int s = 1; s < kMemoryStages; ++s)
        if (stage[s] > stage[peak]) peak = s;
    e.memoryStage = peak;
    for (int s = 0; s < kMemoryStages; ++s) e.stageBytes[s] = Saturated(held + stage[s]);
    e.bytes = Saturated(kMemoryMargin * (held + stage[peak]));

    // ---- time ----
    double* t = e.seconds;
    std::fill(t, t + kCostStages, 0.0);
    t[kStagePasses] = in.passWork;
    t[kStageFilaments] = in.filamentVisits * kSecondsPerVisit;
    t[kStageTiles] = kStartSeconds + kThreadSeconds * threads +
                     (in.drawVisits + in.tileVisits - in.blurVisits) * kSecondsPerVisit +
                     in.blurVisits * kBlurSecondsPerVisit + kSurfaceSecondsPerTriangle * T;
    t[kStageMerge] = kMergeSecondsPerTriangle * T;
    if (p.fixEdges || p.closeHoles) t[kStageRepair] = kRepairSecondsPerTriangle * (T + (welded ? 0.0 : seamT));
    if (p.smooth) t[kStageSmooth] = kSmoothSecondsPerTrianglePass * T * std::max(1.0, std::min(p.smoothAmount, kMaxSmoothPasses));
    if (carry)
        t[kStageTransfer] = kTransferSecondsPerTriangle * T + (islands ? kIslandSecondsPerTriangle * T : 0.0) +
                            (wholeTree ? kVertexOctreeSecondsPerVertex * treeVertices : 0.0);
    if (p.quadrangulate) t[kStageQuads] = kQuadSecondsPerTriangle * T;
    if (p.removeInteriors) t[kStageInteriors] = kInteriorSecondsPerTriangle * T;
    if (p.pcaNormals && p.pcaNormalsAmount != 0.0f && p.pzNormals)
        t[kStagePcaNormals] = double(std::min(p.pcaNormals, kMaxPcaNormalPasses)) * V *
                              (kPcaSecondsPerVertex + kPcaSecondsPerNeighbour * in.pcaNeighbours);
    for (int s = 0; s < kCostStages; ++s) t[s] = Saturated(t[s]);
}

double PcaNeighbours(const KSVPolygonizer& p, double distance, double vertices, double volume)
{
    const double r = std::min(distance * double(p.pzResolution), 1e30);  // cells
    const double flat = 3.14159265 * r * r;
    const double folded = volume > 0.0 ? vertices / volume * 4.18879 * r * r * r : 0.0;
    const double most = std::min(double(std::min(p.pcaNormalsMaxNeighbors, kMaxNeighbours)), vertices);
    return std::max(0.0, std::min(most, std::max(flat, folded)));
}

float PcaNormalsSearchDistance(const KSVPolygonizer& p, int n)
{
    const float cell = 1.0f / p.pzResolution;
    const bool scaled = p.scl && p.sclCount >= n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        double e = double(Entry(p.rad, p.radCount, i)) + Entry(p.fof, p.fofCount, i);
        if (scaled) {
            const float m = MeanScale(p.scl[i]);
            if (!(m > 0.0f)) continue;
            e *= m;
        }
        sum += e;
    }
    const double mean = sum / n;
    const double a = mean < 1e-9 ? 2e-9 : 2.0 * mean;
    const double b = double(cell) * static_cast<float>(1.4142135623730951) * 1.5;
    const double m = 0.5 * std::sqrt(p.pcaNormalsMaxNeighbors * double(cell) * cell / 3.1415927);
    double d = a > b ? a : b;
    if (d >= m) d = m;
    return static_cast<float>(d);
}

double PassSeconds(double n, double neighbours)
{
    return n * (kPassSecondsPerParticle + kPassSecondsPerNeighbour * neighbours);
}

double VisitSeconds(double visits) { return visits * kSecondsPerVisit; }

double VisitsWithin(const KSVPolygonizer& p)
{
    return std::max(0.0, double(p.pzMaxCoreSeconds)) / kSecondsPerVisit;
}

}  // namespace ksvpoly
