// The bounds of the settings that cost memory or time: blur iterations, the
// tile border and size, the tile grids of the team, smoothing passes,
// neighbour counts, PCA normal passes, and the filament samples' memory.
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"

#include <algorithm>
#include <cmath>

#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// The box in cells from the world origin that the tile octree makes leaves
// over: every particle's reach (its scale, streak and stretch included)
// grown by the cells the drawing and the blur add, and the far rounding
// the octree allows for. Particles of no finite reach are left out.
struct FieldBox
{
    double lo[3] = {INFINITY, INFINITY, INFINITY};
    double hi[3] = {-INFINITY, -INFINITY, -INFINITY};

    explicit FieldBox(const KSVPolygonizer& p)
    {
        const double res = p.pzResolution;
        const double stretch = PcaReachFactor(p);
        const double grow = double(BlurReach(p)) + 3.0;  // cells
        for (int i = 0; i < p.posCount; ++i) {
            const float r = ListRadius(p, i);
            const KSVVector3f& at = p.pos[i];
            const double far = std::max({std::fabs(double(at.x)), std::fabs(double(at.y)), std::fabs(double(at.z))});
            const double reach = std::fabs(double(r)) * stretch;
            const double cells = (reach + (far + reach) * 0x1p-20) * res + grow;
            const double c[3] = {double(at.x) * res, double(at.y) * res, double(at.z) * res};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], c[a] - cells);
                hi[a] = std::max(hi[a], c[a] + cells);
            }
        }
    }

    bool Empty() const { return !(hi[0] >= lo[0] && hi[1] >= lo[1] && hi[2] >= lo[2]); }

    // Within one leaf of `tile` cells on every axis (the leaves meet on the
    // planes through the multiples of the tile).
    bool OneLeaf(int64_t tile) const
    {
        for (int a = 0; a < 3; ++a)
            if (std::floor(lo[a] / double(tile)) != std::floor(hi[a] / double(tile))) return false;
        return true;
    }

    double Span() const { return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}); }
};

}  // namespace

int CutSurfacingCosts(KSVPolygonizer& p, int* codes, int capacity)
{
    int found = 0;
    auto say = [&](int code) {
        if (found < capacity) codes[found++] = code;
    };
    // Only the iterations of a blur that runs count.
    bool blurCut = false;
    if (p.pzBlur > 0.0f && p.pzBlurIterations > kMaxBlurIterations) {
        p.pzBlurIterations = kMaxBlurIterations;
        blurCut = true;
    }
    if (p.pzNormals && p.pzNormalBlur > 0.0f && p.pzNormalBlurIterations > kMaxBlurIterations) {
        p.pzNormalBlurIterations = kMaxBlurIterations;
        blurCut = true;
    }
    if (blurCut) say(ksverr::kPolygonizerBlurIterationsCut);
    if (p.pzTileBorder > kMaxTileBorder) {
        p.pzTileBorder = kMaxTileBorder;
        say(ksverr::kPolygonizerTileBorderCut);
    }
    return found;
}

int CutTileSize(KSVPolygonizer& p)
{
    if (p.pzTileSize <= kTileFloor) return 0;
    // No tile whose grids alone pass the budget on one thread.
    const int64_t asked = std::min<int64_t>(p.pzTileSize, kMaxTileSize);
    int64_t most = asked;
    while (most > kTileFloor && TileGridBytes(p, most) > kMaxTileGridBytes) --most;
    const FieldBox box(p);
    // The smallest tile whose one leaf holds every field; else (a scene
    // across a plane through the origin) one as wide as the fields: the
    // scene then lies in two leaves on each axis at most.
    int64_t need = most;
    if (!box.Empty()) {
        int64_t tile = kTileFloor;
        while (tile < most && !box.OneLeaf(tile)) ++tile;
        const double wide = std::ceil(box.Span());
        need = box.OneLeaf(tile) ? tile : wide < double(most) ? std::max<int64_t>(kTileFloor, int64_t(wide)) : most;
    }
    if (p.pzTileSize <= need) return 0;
    p.pzTileSize = static_cast<int32_t>(need);
    return most < asked && need == most ? ksverr::kPolygonizerTileGridsCut : ksverr::kPolygonizerTileSizeCut;
}

bool CutSmoothingCost(KSVPolygonizer& p)
{
    const int passes = static_cast<int>(kMaxSmoothPasses);
    if (p.smoothIterations > passes) p.smoothIterations = passes;
    if (!p.smooth || !(p.smoothAmount > kMaxSmoothPasses)) return false;
    p.smoothAmount = kMaxSmoothPasses;
    return true;
}

int CutNeighbourCounts(KSVPolygonizer& p, const char** cut, int capacity)
{
    int found = 0;
    auto hold = [&](int32_t& count, const char* name, bool told) {
        if (count <= kMaxNeighbours) return;
        count = kMaxNeighbours;
        if (told && found < capacity) cut[found++] = name;
    };
    // The denoise runs where all four of its settings are above 0 (a count
    // past the bound is).
    hold(p.dnMaxNeighbors, "dnMaxNeighbors", p.dnStrength > 0.0f && p.dnPower > 0.0f && p.dnRadiusFactor > 0.0f);
    if (p.pcaPower > 0.0) hold(p.pcaMaxNeighbors, "pcaMaxNeighbors", true);
    if (p.pcaNormals && p.pcaNormalsAmount != 0.0f) {
        hold(p.pcaNormalsMinNeighbors, "pcaNormalsMinNeighbors", true);
        hold(p.pcaNormalsMaxNeighbors, "pcaNormalsMaxNeighbors", true);
    }
    return found;
}

int CutPcaNormalPasses(KSVPolygonizer& p, int* codes, int capacity)
{
    if (!(p.pcaNormals && p.pcaNormalsAmount != 0.0f)) return 0;
    int found = 0;
    auto say = [&](int code) {
        if (found < capacity) codes[found++] = code;
    };
    if (p.pcaNormals > kMaxPcaNormalPasses) {
        p.pcaNormals = kMaxPcaNormalPasses;
        say(ksverr::kPolygonizerPcaNormalPassesCut);
    }
    if (p.pcaNormalsParamC > kMaxPcaNormalSmoothing) {
        p.pcaNormalsParamC = kMaxPcaNormalSmoothing;
        say(ksverr::kPolygonizerPcaNormalSmoothingCut);
    }
    return found;
}

int64_t SaturatingProduct(int64_t a, int64_t b)
{
    if (a <= 0 || b <= 0) return 0;
    int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

int64_t SaturatingSum(int64_t a, int64_t b)
{
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? (a > 0 ? INT64_MAX : INT64_MIN) : sum;
}

int64_t TileGridBytes(const KSVPolygonizer& p, int64_t tile)
{
    // Any settings, the check's or not: each product saturates, so that a
    // tile or border past every bound only reads as too large.
    const int64_t border = TileBorder(p);
    tile = std::max(tile, SaturatingProduct(2, p.pzTileBorder));  // as the build raises it
    const bool normalGrid = p.pzNormals && p.pzNormalBlur > 0.0f && p.pzNormalBlurIterations > 0;
    const bool scratch = normalGrid || (p.pzBlur > 0.0f && p.pzBlurIterations > 0);
    const int64_t grids = TileStackGrids(p) + (normalGrid ? 1 : 0) + (scratch ? 1 : 0);
    const int64_t N = SaturatingSum(tile, SaturatingProduct(2, border));
    const int64_t cells = SaturatingProduct(SaturatingProduct(N, N), N);
    const int64_t cubes = SaturatingProduct(SaturatingProduct(tile, tile), tile);
    return SaturatingSum(SaturatingProduct(SaturatingProduct(grids, cells), int64_t(sizeof(float))), cubes);
}

int TileTeam(int threads, int tiles, int64_t perThread)
{
    const int64_t budget = std::max(kMaxTileGridBytes, kTileGridBytesPerThread * threads);
    const int64_t fits = perThread > 0 ? budget / perThread : threads;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>({threads, tiles, fits})));
}

double PcaReachFactor(const KSVPolygonizer& p)
{
    if (!(p.pcaPower > 0.0 && p.pcaScaling)) return 1.0;
    // The two short axes are at least pcaMinRatio of the long one before
    // the scales are brought to a product of 1: the long one is then at most
    // pcaMinRatio^(-2/3) (a little more for the rounding).
    const double held = p.pcaMinRatio > 0.0 ? 1.000001 / std::cbrt(p.pcaMinRatio * p.pcaMinRatio) : INFINITY;
    return std::max(1.0, std::min(p.pcaMaxStretch, held)) * 1.7320508;
}

int64_t FilamentSampleBytes(const KSVPolygonizer& p)
{
    // The extended set's arrays for one sample (as the filament pass makes
    // them: positions, radii, falloffs, values and opacities always, the
    // others where the particles have them per particle).
    int64_t bytes = sizeof(KSVVector3f) + 4 * sizeof(float) + kNestedBytesPerSample;
    bytes += (p.typCount >= 2 ? 1 : 0) + (p.modCount >= 2 ? 1 : 0);
    bytes += (p.vel ? sizeof(KSVVector3f) : 0) + (p.col ? sizeof(KSVColor4f) : 0);
    bytes += (p.scl ? sizeof(KSVVector3f) : 0) + (p.rot ? sizeof(KSVMatrix3f) : 0);
    bytes += (p.mpp ? sizeof(void*) : 0) + (p.gid ? sizeof(uint16_t) : 0) + (p.usrCol ? sizeof(KSVColor4f) : 0);
    for (const KSVVector3f* v : p.usrVec) bytes += v ? sizeof(KSVVector3f) : 0;
    for (const float* f : p.usrFlt) bytes += f ? sizeof(float) : 0;
    return bytes;
}

int64_t FilamentSampleLimit(const KSVPolygonizer& p, int n)
{
    return std::min(FilamentSampleCap(n), kMaxFilamentSampleBytes / FilamentSampleBytes(p));
}

}  // namespace ksvpoly
