#pragma once
// Internal to the polygonizer's sources: the bounds of the settings that
// cost memory or time, the check that every float setting is a number, and
// the error line that every failed build ends with. CheckAndFix applies the
// bounds before a build allocates anything; the codes' sentences are in
// KSVTools_Errors.cpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVPolygonizer.h"

namespace ksvpoly {

// Every thread holds its tile grids (the field, the normal copy, the
// attributes) for the whole surfacing, each of (tile + 2 border)^3 cells.
// A tile larger than the particles need only adds empty cells: above
// kTileFloor it is cut to the smallest tile that holds every particle's
// field in one leaf, or where none does to the fields' span, and never
// kept above kMaxTileSize. (Tiles up to kTileFloor are
// never cut.)
constexpr int kTileFloor = 64;
constexpr int kMaxTileSize = 128;
// The tile grids a team holds at once: 512 MiB, or 32 MiB a thread on a
// team of more than 16. A tile whose grids for one thread pass 512 MiB (the
// largest tile and border with every attribute grid) is cut (warning 297);
// where the team's would pass the budget, fewer threads surface the tiles,
// as they do where there are fewer tiles than threads. Which thread
// surfaces a tile changes nothing in the mesh.
constexpr int64_t kMaxTileGridBytes = int64_t(512) << 20;
constexpr int64_t kTileGridBytesPerThread = int64_t(32) << 20;
// A blur iteration carries the field a cell further and so widens the tile
// border (and with it every grid) by a cell on each side.
constexpr int kMaxBlurIterations = 32;
// The border the largest blur needs, and the largest one kept.
constexpr int kMaxTileBorder = kMaxBlurIterations + 1;
// Smoothing passes of the finishing chain; more measuring passes than
// passes change nothing, and are cut to the pass count's bound silently.
constexpr double kMaxSmoothPasses = 1000.0;
// Motion streaks are drawn sample by sample into every tile they cross: at
// most 2^22 samples along one streak, and 4096 per particle on average
// (never fewer than 2^22 in all).
constexpr int64_t kMaxSamplesAlongOneStreak = int64_t(1) << 22;
constexpr int64_t kMaxStreakSamplesPerParticle = 4096;
constexpr int64_t kMinStreakSampleCap = int64_t(1) << 22;
// Neighbour searches keep at most this many neighbours of a particle or a
// vertex (dnMaxNeighbors, pcaMaxNeighbors, pcaNormalsMaxNeighbors):
// their arrays are one per thread, and the nearest of many candidates are
// kept at a cost that grows with their count.
constexpr int kMaxNeighbours = 16384;
// The PCA normals of the finishing chain: each pass gathers every vertex's
// neighbours again, and each smoothing iteration (pcaNormalsParamC) walks
// the mesh twice per pass with the team waiting in between.
constexpr int kMaxPcaNormalPasses = 16;
constexpr int kMaxPcaNormalSmoothing = 256;
// Liquid filament samples are held as particles of a nested build: besides
// their count cap (FilamentSampleCap), their arrays and what the nested
// build keeps per particle (its tile octree and lists, about 64 bytes) stay
// within 512 MiB.
constexpr int64_t kMaxFilamentSampleBytes = int64_t(1) << 29;
constexpr int64_t kNestedBytesPerSample = 64;

// The blur iterations and the tile border cut to their bounds: the codes of
// the warnings into `codes` (at most `capacity`), their count returned.
// Before the tile checks of CheckAndFix.
int CutSurfacingCosts(KSVPolygonizer& p, int* codes, int capacity);

// The tile size cut to what the particles need, or to what one thread's
// grids hold: the warning's code when it was (286, 297), else 0. Reads
// every particle's reach: for checked data only.
int CutTileSize(KSVPolygonizer& p);

// The smoothing passes cut to kMaxSmoothPasses: true when smoothAmount was
// (a warning); smoothIterations is cut with it, silently.
bool CutSmoothingCost(KSVPolygonizer& p);

// The neighbour counts cut to kMaxNeighbours (pcaNormalsMinNeighbors with
// them): the names of those cut for a pass that runs into `cut` (at most
// `capacity`, one warning 295 each), their count returned. dnMaxNeighbors
// is held to the bound whether or not the denoise runs.
int CutNeighbourCounts(KSVPolygonizer& p, const char** cut, int capacity);

// The PCA normal passes and their smoothing iterations cut to their bounds
// when the normals are made: the codes of the warnings (296, 302) into
// `codes` (at most `capacity`), their count returned.
int CutPcaNormalPasses(KSVPolygonizer& p, int* codes, int capacity);

// The bytes one thread's tile grids take for a tile of `tile` cells, with
// the border the build lays them out with: the grid stack, the normal
// copy, the blur scratch (each (tile + 2 border)^3 floats) and the per-cube
// counts. Saturates at INT64_MAX for any settings, checked or not.
int64_t TileGridBytes(const KSVPolygonizer& p, int64_t tile);

// a b and a + b of 64-bit counts, held at the int64 range instead of
// overflowing (a product of a count of 0 or less is 0).
int64_t SaturatingProduct(int64_t a, int64_t b);
int64_t SaturatingSum(int64_t a, int64_t b);

// The threads that surface `tiles` tiles whose grids take `perThread`
// bytes a thread: no more than there are tiles, nor than the grid budget
// holds (at least one).
int TileTeam(int threads, int tiles, int64_t perThread);

// How far the anisotropy may stretch a particle's reach: with pcaScaling,
// the longest axis PcaScales can give (pcaMaxStretch, or less where
// pcaMinRatio holds the axes closer), along a box diagonal; else 1, as the
// covariance itself is only known once the pass ran.
double PcaReachFactor(const KSVPolygonizer& p);

// A float setting that is not a finite number: its group's code and the
// field as the caller spells it ("pzGradientStep", "roMin.x").
struct NonFinite
{
    int code;
    const char* field;
};

// The groups holding a float setting that is not a finite number, by code
// (278 to 283, in that order, at most `capacity`), each with the first such
// field of the group: the surfacing settings, the region, denoise,
// anisotropy, the finishing chain and, when its streak bit is set,
// mppDefault. The resolution is checked on its own (277), the filament
// properties by their legality (warnings 268 and 269).
int NonFiniteSettings(const KSVPolygonizer& p, NonFinite* found, int capacity);

// The field the line of a refusal with `code` names: for 278 to 283 the
// first of that group's settings that is not finite; else null.
const char* RefusedField(const KSVPolygonizer& p, int code);

// The most samples the motion streaks of n particles may draw.
inline int64_t StreakSampleCap(int n)
{
    const int64_t cap = kMaxStreakSamplesPerParticle * n;
    return cap > kMinStreakSampleCap ? cap : kMinStreakSampleCap;
}

// The most samples the liquid filaments of n particles may add: their count
// cap, and no more than kMaxFilamentSampleBytes of the arrays the extended
// set gives each sample with these inputs.
int64_t FilamentSampleLimit(const KSVPolygonizer& p, int n);
// The bytes of one sample in the extended set and the nested build.
int64_t FilamentSampleBytes(const KSVPolygonizer& p);

// The leaves of the tile octree: each keeps a mesh record, its lists and
// seams (kBytesPerTile together), and is cleared on every pass that lists
// a particle there. A particle whose field fits a tile lies in 8 tiles at
// most; a streak's reach makes leaves over the whole cube around it. More
// leaves than TileBound are refused with 299 whatever the time.
constexpr double kMaxTiles = 131072.0;
inline double TileBound(int n) { return std::max(kMaxTiles, 8.0 * double(n)); }
constexpr double kBytesPerTile = 3072.0;

// What a sample of the particles tells of a build
// (KSVPolygonizer_WorkSurface.cpp): the surface the tiles will cut, from
// blocks of cubes of the particles' field, at least `least` and at most
// `most` of them (every block where there are no more), and no more once
// their drawing has taken `evaluations` points (a shape's points in a block
// each); the neighbours of the particle passes and the filaments' samples,
// from particles.
struct BuildSample
{
    double triangles = 0.0;      // the tiles' triangles, welded or not
    double seamTriangles = 0.0;  // of them, those in cubes on a tile's faces
    double volume = 0.0;         // cubes where a triangle can be
    double filamentSamples = 0.0;  // the filaments' samples, where they are on
    double filamentVisits = 0.0;   // the cell visits of their drawing
    double passNeighbours[2] = {0.0, 0.0};  // mean neighbours of a denoise and of an anisotropy search
    int samples = 0;
    bool whole = true;  // every cube a triangle can be in was among those sampled from
};
BuildSample SampleBuild(const KSVPolygonizer& p, int least, int most, double evaluations);

// The stages of a build the estimate prices, in the order they run.
enum CostStage
{
    kStagePasses,      // denoise and anisotropy
    kStageFilaments,   // the filament samples' drawing (their tiles are the tiles')
    kStageTiles,       // the tile octree, drawing, blurs and surfacing
    kStageMerge,       // the tiles' merge and the seam weld
    kStageRepair,      // cleanup, edge repair, hole closing, triangulation
    kStageSmooth,
    kStageTransfer,
    kStageQuads,
    kStageInteriors,
    kStagePcaNormals,
    kCostStages
};
// What each stage is called in the line of a 299.
const char* CostStageName(int stage);

// The stages that hold the most memory at once, in the order they run.
enum MemoryStage
{
    kMemoryTiles,   // the tile octree, the team's grids and the tile meshes
    kMemoryMerge,   // the tile meshes and the merged mesh
    kMemoryWeld,    // the merged mesh and the seam weld
    kMemoryFinish,  // the finishing chain (or surfacing only, the cleanup)
    kMemoryStages
};

// A build of the checked record as the estimate sees it.
struct BuildEstimate
{
    double drawWork = 0.0;  // cell visits of the particles' and streak samples' shapes
    double tileWork = 0.0;  // cell visits of the tiles: clearing, listing, blurring, surfacing
    double tiles = 0.0;     // leaves of the tile octree
    bool counted = false;   // tiles counted one by one, not only bounded...
    bool tilesPartial = false;  // ...until the leaves passed TileBound
    double triangles = 0.0;     // the surface's, as the tiles cut it
    double bytes = 0.0;         // what the build will hold at its peak
    int memoryStage = 0;        // the MemoryStage that holds it
    double stageBytes[kMemoryStages] = {};  // what each holds (bytes is the largest, with the margin)
    double seconds[kCostStages] = {};  // each stage's processor time, in seconds of one core

    double Work() const { return drawWork + tileWork; }
    double Seconds() const
    {
        double sum = 0.0;
        for (const double s : seconds) sum += s;
        return sum;
    }
    // The stage that takes the longest.
    int Costliest() const
    {
        int most = 0;
        for (int s = 1; s < kCostStages; ++s)
            if (seconds[s] > seconds[most]) most = s;
        return most;
    }
};

// What the stages are priced from (KSVPolygonizer_WorkCost.cpp).
struct CostInputs
{
    int particles = 0;
    int threads = 1;           // the build's team
    int team = 1;              // of it, the threads that surface the tiles, each with its grids
    int64_t gridBytes = 0;     // one thread's tile grids
    double tiles = 0.0;        // leaves of the tile octree
    int64_t groups = 1;        // group passes
    double drawVisits = 0.0, tileVisits = 0.0;  // the tiles' work
    double blurVisits = 0.0;   // of the tiles' work, the field's blur passes
    double triangles = 0.0, seamTriangles = 0.0, volume = 0.0;
    double filamentSamples = 0.0, filamentSampleBytes = 0.0, filamentVisits = 0.0;
    double passWork = 0.0;     // seconds of the denoise and anisotropy
    double pcaNeighbours = 0.0;  // gathered about each vertex by a PCA normal pass
    bool denoise = false, anisotropy = false;
};

// The memory (bytes, memoryStage) and the stages' seconds of e.
void PriceBuild(const KSVPolygonizer& p, const CostInputs& in, BuildEstimate& e);

// The seconds of a particle pass over n particles with `neighbours` found
// about each.
double PassSeconds(double n, double neighbours);

// The seconds the tiles take for `visits` cell visits, and the visits the
// build's ceiling (pzMaxCoreSeconds) allows.
double VisitSeconds(double visits);
double VisitsWithin(const KSVPolygonizer& p);

// The neighbours a PCA normal pass gathers about each vertex: those within
// its search distance on the surface (flat, or as a foam folds it within the
// volume where the surface lies, in cubes), no more than the most asked for
// nor than there are vertices.
double PcaNeighbours(const KSVPolygonizer& p, double distance, double vertices, double volume);

// The PCA normals' search distance where none is set: twice the particles'
// mean reach, at least one and a half face diagonals of a cell, at most half
// the radius of a disc as large as the most neighbours' cells.
float PcaNormalsSearchDistance(const KSVPolygonizer& p, int n);

// The estimate for a checked record (every array and setting within its
// bounds, the tile cut). The tiles are bounded from each particle's own and
// from the box around all; where that bound passes a limit they are counted.
BuildEstimate EstimateBuild(const KSVPolygonizer& p);

// The memory a build may hold: what the record's limit leaves, or without a
// limit the machine's physical memory (INT64_MAX where the system does not
// tell).
int64_t MemoryAvailable(const KSVPolygonizer& p);

// The visits a shape of reach `radius` (world units) costs the tile drawing
// of p's layout, in every tile grid it meets.
class ShapeCost
{
public:
    explicit ShapeCost(const KSVPolygonizer& p);
    double operator()(double radius) const;

private:
    double m_invCell, m_tile, m_border, m_overlap, m_perGrid;
};

// The filaments of particle i as the filament pass makes them, from its
// candidates `found` (nearest first, within its search distance): their
// connections, samples, and the cell visits of the samples' drawing.
struct FilamentCount
{
    int64_t connections = 0, samples = 0;
    double visits = 0.0;
};
FilamentCount CountFilaments(const KSVPolygonizer& p, int i, const KSVOctree::m_struct_1xLONG_1xfloat* found,
                             int count, float searchDistance, const ShapeCost& shape, int64_t mostSamples,
                             double mostVisits);
// How far particle i searches for filament partners.
float FilamentSearchDistance(const KSVPolygonizer& p, int i);

// The verdict on a checked record's build: 0, or the refusal's code with
// what its line names (299: the stage that takes the longest, or the tiles)
// and a line of its numbers (300: the memory at the resolution; 299: the
// time or the tiles).
struct BuildCost
{
    int code = 0;
    const char* named = nullptr;  // the field of the code's line (ErrorLine)
    char detail[320] = {};

    explicit BuildCost(const KSVPolygonizer& p);
    // The numbers' line to the error callback, after the code's.
    void Say(const KSVPolygonizer& p) const;
};

// How far particle i's drawn field reaches for the tile octree (its reach
// callback); user is the polygonizer.
void TileReach(const void*, int i, const void* user, float& out);

// The line of a code as the callbacks receive it: "error %d: " after the
// prefix, then the code's sentence; or, with a field for a code that names
// one (278 to 283, 295), what is said of the field: "KSVPolygonizer:
// pzGradientStep is not a finite number.", "KSVPolygonizer: pcaMaxNeighbors
// was cut to 16384.". Cut and terminated to `capacity`.
void ErrorLine(const char* prefix, int code, const char* field, char* text, size_t capacity);

// The code's line as CheckAndFix writes it (its field named, see
// RefusedField) to the error callback, when there is one; returns the code.
int SayRefusal(const KSVPolygonizer& p, int code);

// The error callback of one build, watched: a build that fails (other than
// by the user's cancel) ends with its code's line (SayRefusal's) as the last
// error line, whether or not a step said it. The watch stands between the
// polygonizer and the caller's callback while the build runs, so that the
// lines of nested builds pass through it too, and hands the caller's back
// when it goes.
class ErrorLines
{
public:
    explicit ErrorLines(KSVPolygonizer& p);
    ~ErrorLines();
    ErrorLines(const ErrorLines&) = delete;
    ErrorLines& operator=(const ErrorLines&) = delete;

    // The build's result, its line said unless it was the last one.
    int End(int result);

private:
    static void Forward(const char* text, void* user);

    KSVPolygonizer& m_p;
    KSVPolygonizer::m_callback_log m_fn;
    void* m_user;
    char m_last[KSVTools::kPathCapacity];
    bool m_lastWhole = false;  // m_last holds the whole last line
};

}  // namespace ksvpoly
