// The cost of a build, estimated from the particles before anything is
// allocated, as the tile surfacing will meet it: every shape a particle or
// a streak sample draws covers its cells in each tile grid it meets; every
// tile listing a particle of a group pass is cleared on that pass, and
// every tile drawn into is blurred and surfaced; the tile octree keeps an
// object per leaf; the surface makes a mesh that grows with its area in
// cells. CheckAndFix refuses a record whose work or tiles pass their
// bounds, or whose memory passes the record's limit (or the machine's).
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/foundation/KSVThreading.h"

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// What the pieces of work cost, in cell visits: a cell of one grid in one
// blur iteration is one (0.65 to 0.75 ns of one core, measured beside the
// others); the others as measured against it, rounded up.
// A cell a shape covers: small spheres (up to 1.5 cells, the most a streak
// sample or a fine particle draws) take the lanes' road (4 to 7 ns a
// cell), larger ones work out each cell's coverage (13 to 34 ns); then a
// write per grid.
constexpr double kSmallShapeVisits = 8.0;
constexpr double kShapeCellVisits = 45.0;
constexpr double kGridDrawVisits = 2.0;
constexpr double kShapeVisits = 100.0;   // one shape drawn into one tile grid, besides its cells
constexpr double kClearVisits = 0.1;     // a tile grid's cell set to 0 before a pass draws
constexpr double kSurfaceVisits = 2.0;   // a tile cell surfaced (the cube count, the normals near it)
constexpr double kListVisits = 40.0;     // a particle listed in a tile, walked by its pass
constexpr double kTileVisits = 5000.0;   // a tile of a pass, besides its cells (its mesh and seams)

// A sparse set of tiles per group, in blocks of 8^3 tiles with a bit each.
class TileSet
{
public:
    // Adds the tiles lo..hi (inclusive) of `group`; false once the set
    // would hold more than kMaxBlocks blocks or the adds have visited
    // kMaxVisits (counts no bound needs, or that cost more than they save).
    bool Add(uint32_t group, const int64_t lo[3], const int64_t hi[3])
    {
        for (int64_t bz = lo[2] >> 3; bz <= hi[2] >> 3; ++bz)
            for (int64_t by = lo[1] >> 3; by <= hi[1] >> 3; ++by)
                for (int64_t bx = lo[0] >> 3; bx <= hi[0] >> 3; ++bx) {
                    const int64_t b[3] = {bx, by, bz};
                    if (!AddToBlock(group, b, lo, hi)) return false;
                }
        return true;
    }

    int64_t Count() const { return m_count; }

private:
    static constexpr size_t kMaxBlocks = size_t(1) << 18;  // 16 MiB of bits
    static constexpr int64_t kMaxVisits = int64_t(1) << 23;  // blocks visited: about half a second
    using Block = std::array<uint64_t, 8>;                  // word z, bit 8 y + x
    struct Key
    {
        uint64_t block;
        uint32_t group;
        bool operator==(const Key& o) const { return block == o.block && group == o.group; }
    };
    struct KeyHash
    {
        size_t operator()(const Key& k) const
        {
            return size_t((k.block ^ (uint64_t(k.group) << 47)) * 0x9E3779B97F4A7C15ull >> 7);
        }
    };
    std::unordered_map<Key, Block, KeyHash> m_blocks;
    int64_t m_count = 0, m_visits = 0;

    bool AddToBlock(uint32_t group, const int64_t b[3], const int64_t lo[3], const int64_t hi[3])
    {
        // Tile coordinates stay within +-2^21 (the coordinate limit over a tile of 8 cells).
        const uint64_t key = uint64_t(b[0] + (1 << 20)) | uint64_t(b[1] + (1 << 20)) << 21 |
                             uint64_t(b[2] + (1 << 20)) << 42;
        if (++m_visits > kMaxVisits) return false;
        auto found = m_blocks.find(Key{key, group});
        if (found == m_blocks.end()) {
            if (m_blocks.size() >= kMaxBlocks) return false;
            found = m_blocks.emplace(Key{key, group}, Block{}).first;
        }
        int from[3], to[3];
        for (int a = 0; a < 3; ++a) {
            from[a] = int(std::max<int64_t>(lo[a] - 8 * b[a], 0));
            to[a] = int(std::min<int64_t>(hi[a] - 8 * b[a], 7));
        }
        const uint64_t xs = ((uint64_t(2) << to[0]) - 1) & ~((uint64_t(1) << from[0]) - 1);
        uint64_t row = 0;
        for (int y = from[1]; y <= to[1]; ++y) row |= xs << (8 * y);
        Block& bits = found->second;
        for (int z = from[2]; z <= to[2]; ++z) {
            m_count += __builtin_popcountll(row & ~bits[z]);
            bits[z] |= row;
        }
        return true;
    }
};

// The tiles (leaves of T cells from the origin) that a box of world
// coordinates lo..hi meets.
struct TileBox
{
    int64_t lo[3], hi[3];

    TileBox(const double a[3], const double b[3], double leaf)
    {
        const double inverse = 1.0 / leaf;
        for (int k = 0; k < 3; ++k) {
            lo[k] = Floor(a[k] * inverse);
            hi[k] = Floor(b[k] * inverse);
        }
    }
    // Sane settings keep tile coordinates far inside int64 (the coordinate
    // limit over cells of a tile each); a reach or cell that overflowed to
    // an infinity (settings the check goes on to refuse) saturates, so that
    // the estimate stays defined and only grows.
    static int64_t Floor(double x)
    {
        x = x > -kLimit ? x : -kLimit;  // NaN too
        x = x < kLimit ? x : kLimit;
        const int64_t t = int64_t(x);
        return t - (double(t) > x ? 1 : 0);
    }
    static constexpr double kLimit = 4503599627370496.0;  // 2^52: hi - lo + 1 stays exact
    double Tiles() const { return double(hi[0] - lo[0] + 1) * double(hi[1] - lo[1] + 1) * double(hi[2] - lo[2] + 1); }
};

// The layout the build will give the tiles: their size T, border B and grid
// edge N in cells, the grids of a thread's stack, the blur iterations.
struct Layout
{
    double cell, leaf;
    int64_t T, B, N;
    int grids;
    int64_t blur, normalBlur;
    double overlap;  // the tile grids a cell lies in, on average: (N / T)^3

    explicit Layout(const KSVPolygonizer& p)
    {
        cell = 1.0 / double(p.pzResolution);
        T = std::max<int64_t>(p.pzTileSize, 2 * int64_t(p.pzTileBorder));
        B = TileBorder(p);
        N = T + 2 * B;
        leaf = double(T) * cell;
        grids = TileStackGrids(p);
        blur = p.pzBlur > 0.0f && p.pzBlurIterations > 0 ? p.pzBlurIterations : 0;
        const bool normals = p.pzNormals && p.pzNormalBlur > 0.0f && p.pzNormalBlurIterations > 0;
        normalBlur = normals ? p.pzNormalBlurIterations : 0;
        const double across = double(N) / double(T);
        overlap = across * across * across;
    }
};

// What particle i draws: `samples` shapes of radius `radius` (world units)
// along the segment from..to (one point without a streak).
struct Drawing
{
    double from[3], to[3];
    double radius;   // of each shape's reach, as drawn (at least 1.5 cells)
    double surface;  // of the surface it makes, before it is drawn at 1.5 cells
    double samples;

    Drawing(const KSVPolygonizer& p, int i, double cell, double stretch)
    {
        const KSVVector3f& at = p.pos[i];
        const double extent = std::fabs(double(Extent(p, i)));
        double scale = stretch;
        const bool boxes = p.scl && p.rot && p.sclCount >= p.posCount && p.rotCount >= p.posCount;
        if (boxes) {
            const KSVVector3f& s = p.scl[i];
            scale *= 1.7320508 * LargestScale(s);
        }
        double r = extent * scale, along = 0.0, o = 0.0;
        double mv[3] = {0.0, 0.0, 0.0};
        samples = 1.0;
        const MpProperty& m = MotionProperty(p, i);
        if (p.mppActive && DrawsStreak(m)) {
            const KSVVector3f& v = p.vel[i];
            for (int k = 0; k < 3; ++k) mv[k] = double(m.velocityScale) * double((&v.x)[k]);
            const double L = std::sqrt(mv[0] * mv[0] + mv[1] * mv[1] + mv[2] * mv[2]);
            const double e = 2.0 * extent * (boxes ? std::fabs(double(MeanScale(p.scl[i]))) : 1.0);
            if (L > 1e-6 && e > 1e-12) {
                const double k = std::min(1.0, std::max(0.0, double(m.shrink)));
                r *= 1.0 - k + k / std::sqrt(L / e + 1.0);
                const double h = cell / double(m.samplesPerCell);
                samples = 2.0 * std::floor(0.5 * L / h) + 3.0;
                along = 0.5 + h / L;  // a step past either end
                o = std::min(0.5, std::max(-0.5, double(m.offset)));
            }
        }
        radius = std::max(r, 1.5 * cell);
        surface = r;
        const double c[3] = {at.x, at.y, at.z};
        for (int k = 0; k < 3; ++k) {
            from[k] = c[k] + (o - along) * mv[k];
            to[k] = c[k] + (o + along) * mv[k];
        }
    }

    double Length() const
    {
        const double d[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
        return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }

    // Every tile whose grid box (the tile grown by `grow`) a shape meets,
    // as boxes along the segment a half tile apart: fn(TileBox).
    static int64_t Steps(double length, double leaf)
    {
        const double steps = length / (0.5 * leaf);
        return steps > 0.0 ? int64_t(std::ceil(std::min(steps, TileBox::kLimit))) : 0;
    }
    template <typename Fn>
    void Tiles(double leaf, double grow, Fn fn) const
    {
        // A point (no streak): one box about it.
        if (from[0] == to[0] && from[1] == to[1] && from[2] == to[2]) {
            const double half = radius + grow;
            const double a[3] = {from[0] - half, from[1] - half, from[2] - half};
            const double b[3] = {from[0] + half, from[1] + half, from[2] + half};
            fn(TileBox(a, b, leaf));
            return;
        }
        const double length = Length();
        const int64_t steps = Steps(length, leaf);
        // How far the boxes reach around each point of the segment.
        const double half = radius + grow + (steps > 0 ? 0.5 * length / double(steps) : 0.0);
        for (int64_t s = 0; s <= steps; ++s) {
            const double t = steps > 0 ? double(s) / double(steps) : 0.0;
            double a[3], b[3];
            for (int k = 0; k < 3; ++k) {
                const double x = from[k] + t * (to[k] - from[k]);
                a[k] = x - half;
                b[k] = x + half;
            }
            fn(TileBox(a, b, leaf));
        }
    }
};

// The group a particle is surfaced with: its id where the build splits
// into more than one group, else 0.
struct GroupOf
{
    bool split = false;
    int64_t groups = 1;

    GroupOf(const KSVPolygonizer& p, int n)
    {
        if (!(p.gid && p.gidCount >= n)) return;
        std::vector<bool> used(65536, false);
        groups = 0;
        for (int i = 0; i < n; ++i)
            if (!used[p.gid[i]]) {
                used[p.gid[i]] = true;
                ++groups;
            }
        split = groups > 1;
        groups = std::max<int64_t>(groups, 1);
    }
    uint32_t operator()(const KSVPolygonizer& p, int i) const { return split ? p.gid[i] : 0; }
};

// The tiles of particle i's reach: the tile octree makes leaves over them
// and lists the particle there.
TileBox ReachTiles(const KSVPolygonizer& p, int i, double leaf)
{
    float reach = 0.0f;
    TileReach(nullptr, i, &p, reach);
    const KSVVector3f& v = p.pos[i];
    const double a[3] = {v.x - double(reach), v.y - double(reach), v.z - double(reach)};
    const double b[3] = {v.x + double(reach), v.y + double(reach), v.z + double(reach)};
    return TileBox(a, b, leaf);
}

// The tile counts of a build: leaves of the octree, and over every group
// pass the tiles listing a particle of the pass (cleared) and those drawn
// into (blurred and surfaced), with the particles' listings.
struct TileCounts
{
    double leaves = 0.0, listed = 0.0, drawn = 0.0, listings = 0.0;
    bool partial = false;  // counted only until the leaves passed their bound
};

// The most the counts can be, gathered particle by particle: each one's own
// tiles, and the boxes of tiles around them all.
class TileBounds
{
public:
    TileBounds()
    {
        for (int k = 0; k < 3; ++k) m_lo[0][k] = m_lo[1][k] = INT64_MAX, m_hi[0][k] = m_hi[1][k] = INT64_MIN;
    }

    void Add(const TileBox& reach, const Drawing& d, double leaf, double grow)
    {
        const double tiles = reach.Tiles();
        m_largest = std::max(m_largest, tiles);
        m_listings += tiles;
        Take(0, reach);
        d.Tiles(leaf, grow, [this](const TileBox& t) {
            m_drawn += t.Tiles();
            Take(1, t);
        });
    }

    // Another run's bounds taken in.
    void Merge(const TileBounds& o)
    {
        m_largest = std::max(m_largest, o.m_largest);
        m_listings += o.m_listings;
        m_drawn += o.m_drawn;
        for (int k = 0; k < 2; ++k)
            for (int a = 0; a < 3; ++a) {
                m_lo[k][a] = std::min(m_lo[k][a], o.m_lo[k][a]);
                m_hi[k][a] = std::max(m_hi[k][a], o.m_hi[k][a]);
            }
    }

    TileCounts Most(int64_t groups, int n) const
    {
        TileCounts most;
        const double g = double(groups);
        most.leaves = std::min(m_listings, Tiles(0));
        most.listed = std::min(m_listings, g * Tiles(0));
        most.drawn = std::min(m_drawn, g * Tiles(1));
        most.listings = std::min(m_listings, most.leaves * double(n));
        return most;
    }

    // The least the counts can be: no fewer leaves than one particle's reach
    // makes, and as many listings as the leaves allow.
    TileCounts Least(int n) const
    {
        TileCounts least;
        least.leaves = m_largest;
        least.listings = std::min(m_listings, m_largest * double(n));
        return least;
    }

private:
    double m_listings = 0.0, m_drawn = 0.0, m_largest = 0.0;
    int64_t m_lo[2][3], m_hi[2][3];

    void Take(int k, const TileBox& t)
    {
        for (int a = 0; a < 3; ++a) {
            m_lo[k][a] = std::min(m_lo[k][a], t.lo[a]);
            m_hi[k][a] = std::max(m_hi[k][a], t.hi[a]);
        }
    }
    double Tiles(int k) const
    {
        if (m_hi[k][0] < m_lo[k][0]) return 0.0;
        double tiles = 1.0;
        for (int a = 0; a < 3; ++a) tiles *= double(m_hi[k][a] - m_lo[k][a] + 1);
        return tiles;
    }
};

// The counts themselves, tile by tile; false where counting would cost
// more than its budget of blocks visited (the bounds stand then), or where
// the leaves alone pass their bound (then the count stops there).
bool CountTiles(const KSVPolygonizer& p, int n, const Layout& at, const GroupOf& group, double stretch,
                TileCounts& counts)
{
    TileSet leaves, listed, drawn;
    const double grow = double(at.B) * at.cell;
    double listings = 0.0;
    for (int i = 0; i < n; ++i) {
        const TileBox cube = ReachTiles(p, i, at.leaf);
        listings += cube.Tiles();
        const uint32_t g = group(p, i);
        bool fits = listed.Add(g, cube.lo, cube.hi) && (!group.split || leaves.Add(0, cube.lo, cube.hi));
        Drawing(p, i, at.cell, stretch).Tiles(at.leaf, grow, [&](const TileBox& t) {
            fits = fits && drawn.Add(g, t.lo, t.hi);
        });
        if (!fits) return false;
        if (double((group.split ? leaves : listed).Count()) > TileBound(n)) {
            counts.partial = true;
            break;
        }
    }
    counts.listed = double(listed.Count());
    counts.leaves = group.split ? double(leaves.Count()) : counts.listed;
    counts.drawn = std::min(double(drawn.Count()), counts.listed);
    counts.listings = std::min(listings, counts.leaves * double(n));
    return true;
}

}  // namespace

namespace {

// The particles a thread of the check takes at a time.
constexpr int64_t kEstimateRun = 16384;

// The blocks of the surface's sample: at least a hundred, so that a small
// cloud's surface is known to a few per cent; at most some thousands, and
// more for builds whose tiles take longer (a block takes some 10 to 40
// microseconds: at most about a two-hundredth of the tiles' time).
constexpr int kLeastBlocks = 128;
constexpr int kMostBlocks = 4096;
constexpr int kMostBlocksOfAll = 65536;
constexpr double kBlocksPerTileSecond = 125.0;
// Nor more points drawn than a two-hundredth of the tiles' visits (a point
// of the sample takes some 5 to 10 visits' time: a thirtieth of the tiles'
// time, a per cent or two of the build's), but at least ten million (about
// 50 ms) and at most a hundred million (about half a second).
constexpr double kEvaluationsPerVisit = 0.005;
constexpr double kLeastEvaluations = 1e7;
constexpr double kMostEvaluations = 1e8;

// The share of a bound past which the tiles are counted, not only bounded:
// of the ceiling of time (the count takes at most about half a second), and
// of the memory there is.
constexpr double kNearCeiling = 0.01;
constexpr double kNearMemory = 0.1;

// The group passes' factor on the triangles the particles' field gives, for
// what the particle passes do to the surface before it is drawn: the
// anisotropy stretches the particles (their volume kept) and the denoise
// draws them together, and both leave more surface (measured: cubes of
// 25,000 to 100,000 particles, resolutions 6 and 10).
constexpr double kAnisotropySurface = 1.4;
constexpr double kDenoiseSurface = 1.25;

// The cell visits of every particle's drawing and the tiles' bounds.
struct ParticleSums
{
    double drawWork = 0.0;
    TileBounds bounds;
};

// The drawing and the tiles' bounds, particle by particle, in runs of a
// fixed length on the team, taken together in order: the same sums on every
// team.
ParticleSums SumParticles(const KSVPolygonizer& p, const Layout& at, double stretch, double grow)
{
    const int n = p.posCount;
    const ShapeCost shape(p);
    const int64_t runs = (int64_t(n) + kEstimateRun - 1) / kEstimateRun;
    std::vector<ParticleSums> made(static_cast<size_t>(runs));
#pragma omp parallel for schedule(dynamic, 1) num_threads(ksvthread::TeamFor(static_cast<ksv_enum_threading>(p.threading), n))
    for (int64_t r = 0; r < runs; ++r) {
        ParticleSums run;
        for (int i = int(r * kEstimateRun), end = int(std::min<int64_t>(n, (r + 1) * kEstimateRun)); i < end; ++i) {
            const Drawing d(p, i, at.cell, stretch);
            run.drawWork += d.samples * shape(d.radius);
            run.bounds.Add(ReachTiles(p, i, at.leaf), d, at.leaf, grow);
        }
        made[size_t(r)] = run;
    }
    ParticleSums all;
    for (const ParticleSums& run : made) {
        all.drawWork += run.drawWork;
        all.bounds.Merge(run.bounds);
    }
    return all;
}

}  // namespace

BuildEstimate EstimateBuild(const KSVPolygonizer& p)
{
    BuildEstimate e;
    const int n = p.posCount;
    if (!p.pos || n <= 0 || !(p.pzResolution > 0.0f)) return e;
    const Layout at(p);
    const double stretch = PcaReachFactor(p), grow = double(at.B) * at.cell;
    const ParticleSums sums = SumParticles(p, at, stretch, grow);
    e.drawWork = sums.drawWork;
    const TileBounds& bounds = sums.bounds;
    const GroupOf group(p, n);
    TileCounts tiles = bounds.Most(group.groups, n);
    const TileCounts least = bounds.Least(n);

    const double N3 = double(at.N) * double(at.N) * double(at.N);
    const double tileVisits = tiles.drawn * N3 * (double(at.grids * at.blur + at.normalBlur) + kSurfaceVisits);
    const double tileSeconds = VisitSeconds(e.drawWork + tileVisits);
    const int most = int(std::max(double(kMostBlocks), std::min(double(kMostBlocksOfAll), kBlocksPerTileSecond * tileSeconds)));
    const BuildSample sample =
        SampleBuild(p, kLeastBlocks, most,
                    std::min(kMostEvaluations,
                             std::max(kLeastEvaluations, kEvaluationsPerVisit * (e.drawWork + tileVisits))));
    const bool denoise = p.dnStrength > 0.0f && p.dnPower > 0.0f && p.dnMaxNeighbors > 0 && p.dnRadiusFactor > 0.0f;
    const bool anisotropy = p.pcaPower > 0.0;
    const double passes = (denoise ? kDenoiseSurface : 1.0) * (anisotropy ? kAnisotropySurface : 1.0);
    CostInputs in;
    in.particles = n;
    in.threads = ksvthread::TeamSize(static_cast<ksv_enum_threading>(p.threading));
    in.gridBytes = TileGridBytes(p, at.T);
    in.groups = group.groups;
    in.triangles = sample.triangles * passes;
    in.seamTriangles = sample.seamTriangles * passes;
    in.volume = sample.volume;
    in.filamentSamples = sample.filamentSamples;
    // Their arrays live through the build; the nested build's share of them
    // is its octree's.
    in.filamentSampleBytes = double(FilamentSampleBytes(p) - kNestedBytesPerSample);
    in.filamentVisits = sample.filamentVisits;
    in.denoise = denoise;
    in.anisotropy = anisotropy;
    in.passWork = (denoise ? PassSeconds(n, sample.passNeighbours[0]) : 0.0) +
                  (anisotropy ? PassSeconds(n, sample.passNeighbours[1]) : 0.0);
    if (p.pcaNormals && p.pcaNormalsAmount != 0.0f && p.pzNormals) {
        const double distance =
            p.pcaNormalsDistance > 0.0f ? double(p.pcaNormalsDistance) : double(PcaNormalsSearchDistance(p, n));
        in.pcaNeighbours = PcaNeighbours(p, distance, in.triangles / 2.0, in.volume);
    }
    e.triangles = in.triangles;
    auto tally = [&]() {
        e.tiles = tiles.leaves;
        e.tilesPartial = tiles.partial;
        e.tileWork = tiles.listed * (N3 * at.grids * kClearVisits + kTileVisits) + tiles.listings * kListVisits +
                     tiles.drawn * N3 * (double(at.grids * at.blur + at.normalBlur) + kSurfaceVisits);
        // Leaves only bounded, not counted, hold no more than the least the
        // bounds allow (the bounds of a cloud's streaks take in much empty
        // room): near the memory there is, they are counted. More than any
        // build lays out are refused for their count (299), not their bytes.
        in.tiles = std::min(e.counted ? tiles.leaves : least.leaves, TileBound(n));
        in.team = TileTeam(in.threads, int(std::min(tiles.drawn, 1e9)), in.gridBytes);
        in.drawVisits = e.drawWork;
        in.tileVisits = e.tileWork;
        in.blurVisits = tiles.drawn * N3 * double(at.grids * at.blur);
        PriceBuild(p, in, e);
    };
    tally();
    // Near a bound, the tiles are counted (the bounds of a cloud's streaks
    // take in much empty room) where what no count can lower (the drawing,
    // the listings, one particle's leaves) does not decide.
    const double ceiling = double(p.pzMaxCoreSeconds);
    const double bounded = e.bytes + (tiles.leaves - least.leaves) * kBytesPerTile;
    const bool past = !(e.Seconds() <= kNearCeiling * ceiling) || e.tiles > TileBound(n) ||
                      bounded > kNearMemory * double(MemoryAvailable(p));
    const bool decided = !(VisitSeconds(e.drawWork + least.listings * kListVisits) <= ceiling) ||
                         least.leaves > TileBound(n);
    if (past && !decided && CountTiles(p, n, at, group, stretch, tiles)) {
        e.counted = true;
        tally();
    }
    return e;
}

int64_t MemoryAvailable(const KSVPolygonizer& p)
{
    if (p.memory.limitOn) return std::max<int64_t>(0, p.memory.limitBytes - p.memory.currentBytes);
    const int64_t physical = ksvmem::PhysicalBytes();
    return physical > 0 ? physical : INT64_MAX;
}

ShapeCost::ShapeCost(const KSVPolygonizer& p)
{
    const Layout at(p);
    m_invCell = 1.0 / at.cell;
    m_tile = double(at.T);
    m_border = double(at.B);
    m_overlap = at.overlap;
    m_perGrid = kGridDrawVisits * double(at.grids);
}

double ShapeCost::operator()(double radius) const
{
    // The cells it covers in every grid that holds a part (on average the
    // overlap of the grids), and the call in each grid it meets.
    const double r = std::max(radius * m_invCell, 1.5);
    const double covered = 4.18879 * (r + 1.0) * (r + 1.0) * (r + 1.0);
    const double perCell = (r > 1.5 ? kShapeCellVisits : kSmallShapeVisits) + m_perGrid;
    const double across = (2.0 * r + 1.0 + 2.0 * m_border) / m_tile + 1.0;
    const double meets = across * across * across;
    return covered * perCell * m_overlap + meets * kShapeVisits;
}

namespace {

// Bytes in the largest binary unit that keeps them above 1.
void FormatBytes(double bytes, char* text, size_t capacity)
{
    const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 6) {
        bytes /= 1024.0;
        ++u;
    }
    std::snprintf(text, capacity, u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
}

}  // namespace

BuildCost::BuildCost(const KSVPolygonizer& p)
{
    const BuildEstimate e = EstimateBuild(p);
    const int64_t available = MemoryAvailable(p);
    const double most = TileBound(p.posCount), ceiling = double(p.pzMaxCoreSeconds);
    char need[32], have[32];
    FormatBytes(e.bytes, need, sizeof(need));
    // Tiles past their bound are counted only that far; uncounted, only bounded.
    const char* tiles = e.tilesPartial ? "over " : e.counted ? "" : "up to ";
    const int stage = e.Costliest();
    auto numbers = [&]() {
        std::snprintf(detail, sizeof(detail),
                      "KSVPolygonizer: the build would take about %.3g core-seconds (pzMaxCoreSeconds %g), %.3g of "
                      "them %s, and %s%.0f tiles (at most %.0f); it would hold about %s.",
                      e.Seconds(), ceiling, e.seconds[stage], CostStageName(stage), tiles,
                      e.tilesPartial ? most : e.tiles, most, need);
    };
    if (available < INT64_MAX && !(e.bytes <= double(available))) {
        code = ksverr::kPolygonizerTooMuchMemory;
        FormatBytes(double(available), have, sizeof(have));
        std::snprintf(detail, sizeof(detail),
                      "KSVPolygonizer: at pzResolution %g the build would hold about %s (%.3g triangles), past the %s "
                      "%s.",
                      double(p.pzResolution), need, e.triangles, have,
                      p.memory.limitOn ? "the memory record's limit leaves" : "of the machine's memory");
        return;
    }
    // More tiles than any build lays out: whatever their time.
    if (e.tiles > most) {
        code = ksverr::kPolygonizerTooMuchWork;
        numbers();
        return;
    }
    if (e.Seconds() <= ceiling) return;
    code = ksverr::kPolygonizerTooMuchWork;
    named = CostStageName(stage);
    numbers();
}

void BuildCost::Say(const KSVPolygonizer& p) const
{
    if (!code || !p.errorFn) return;
    char text[KSVTools::kPathCapacity];
    std::snprintf(text, sizeof(text), "%s%s", p.logPrefix ? p.logPrefix : "", detail);
    p.errorFn(text, p.errorUser);
}

}  // namespace ksvpoly
