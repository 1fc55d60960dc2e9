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
// counts.
int64_t TileGridBytes(const KSVPolygonizer& p, int64_t tile);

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

// The work a build may ask for, in cell visits (a cell of one grid in one
// blur iteration is one; drawing, clearing and surfacing cells, and each
// shape's and tile's own costs, are weighed against it; about 0.3 to 0.8 ns
// a visit on one core): kMaxBuildWork, about half a minute of one core, and
// kWorkPerParticle more for each particle (a sphere of about 10 cells'
// radius), as a larger cloud asks for more work by itself. Ordinary records
// ask for little of it: the settings test's 800 particles 0.03 %, 1,000,000
// particles at the defaults 0.3 %, and at twice the resolution 4 %.
constexpr double kMaxBuildWork = 6e10;
constexpr double kWorkPerParticle = 5e5;
inline double WorkBound(int n) { return kMaxBuildWork + kWorkPerParticle * double(n > 0 ? n : 0); }
// The leaves of the tile octree: each keeps a mesh record, its lists and
// seams (kBytesPerTile together), and is cleared on every pass that lists
// a particle there. A particle whose field fits a tile lies in 8 tiles at
// most; a streak's reach makes leaves over the whole cube around it.
constexpr double kMaxTiles = 131072.0;
inline double TileBound(int n) { return std::max(kMaxTiles, 8.0 * double(n)); }
// What a build holds, besides the tile grids: per tile, per particle, and
// per cell of surface area (the triangles the surfacing makes there and the
// finishing chain's copies), each on the low side of what was measured, so
// that only a build that cannot fit is refused.
constexpr double kBytesPerTile = 3072.0;
constexpr double kBytesPerParticle = 64.0;
constexpr double kBytesPerSurfaceCell = 128.0;

// A build of the checked record as the tile surfacing will meet it.
struct BuildEstimate
{
    double drawWork = 0.0;  // cell visits of the particles' and streak samples' shapes
    double tileWork = 0.0;  // cell visits of the tiles: clearing, listing, blurring, surfacing
    double tiles = 0.0;     // leaves of the tile octree
    double area = 0.0;      // of the surface, in square cells
    double bytes = 0.0;     // what the build will hold at its peak (the leaves only where counted)
    bool counted = false;   // tiles counted one by one, not only bounded...
    bool tilesPartial = false;  // ...until the leaves passed TileBound

    double Work() const { return drawWork + tileWork; }
};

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

// The verdict on a checked record's build: 0, or the refusal's code with a
// line of its numbers (300: the memory at the resolution; 299: the work or
// the tiles).
struct BuildCost
{
    int code = 0;
    char detail[256] = {};

    explicit BuildCost(const KSVPolygonizer& p);
    // The numbers' line to the error callback, after the code's sentence.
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
