// Tile surfacing: the particles are sorted into cubic tiles by an octree; for
// every tile a thread draws the tile's particles and run sets into its own
// stack of grids, blurs them, extracts the iso surface and samples the
// attribute grids onto the tile's mesh. Tiles overlap by a border so that the
// field near a tile edge is complete; each tile surfaces only its inner cubes.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/grid/raster/KSVGrid_SphereRun.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

bool wholeNormalGrids = false;
bool sphereRuns = true;
bool latticeKeys = true;

namespace {

constexpr double kMaxLeavesPerReach = 4194304.0;  // 2^22 tiles for one particle
constexpr double kMaxStreakSteps = 4194304.0;     // 2^22 samples of one streak in one tile

// Where each attribute sits in a thread's grid stack (-1: absent).
struct StackLayout
{
    int motion = -1, color = -1, userColor = -1, userVector[2] = {-1, -1}, userFloat[4] = {-1, -1, -1, -1};
    int count = 1;  // the field grid is always first

    explicit StackLayout(const KSVPolygonizer& p)
    {
        auto take = [this](int& at, int grids) {
            at = count;
            count += grids;
        };
        if (p.pzMotions) take(motion, 3);
        if (p.pzColors) take(color, 4);
        if (p.usrCol) take(userColor, 4);
        for (int a = 0; a < 2; ++a)
            if (p.usrVec[a]) take(userVector[a], 3);
        for (int a = 0; a < 4; ++a)
            if (p.usrFlt[a]) take(userFloat[a], 1);
    }
};

}  // namespace

int TileStackGrids(const KSVPolygonizer& p) { return StackLayout(p).count; }

namespace {

// The first failure wins; later ones are dropped.
inline void Fail(std::atomic<int>& failure, int code)
{
    int expected = 0;
    failure.compare_exchange_strong(expected, code);
}

// A grid laid over `resolution` cells from `lo` on cells of size `cell`.
// Every tile grid takes its placement from one lattice, so that no tile
// derives a cell size or origin of its own from rounded corners.
void Place(KSVGrid& g, const KSVVector3f& lo, float cell)
{
    g.cellSize = cell;
    g.invCellSize = cell > 0.0f ? 1.0f / cell : 0.0f;
    g.boxMin = lo;
    g.boxMax = {static_cast<float>(double(lo.x) + double(g.resolution.x) * cell),
                static_cast<float>(double(lo.y) + double(g.resolution.y) * cell),
                static_cast<float>(double(lo.z) + double(g.resolution.z) * cell)};
}

// The samples of particle i's motion streak that one tile may walk on each
// side: the streak's stretch across a tile grid of N cells, grown by the
// shape's reach and the walk's margins (see StreakRange), over the step;
// 0 when the particle is drawn without a streak.
double StreakStepsPerTile(const KSVPolygonizer& p, int i, float cell, int N)
{
    if (!p.mppActive) return 0.0;
    const MpProperty& m = MotionProperty(p, i);
    if (!DrawsStreak(m)) return 0.0;
    const KSVVector3f mv = m.velocityScale * p.vel[i];
    const double L2 = double(mv.x) * mv.x + double(mv.y) * mv.y + double(mv.z) * mv.z;
    const bool boxes = p.scl && p.rot && p.sclCount >= p.posCount && p.rotCount >= p.posCount;
    float e = 2.0f * Extent(p, i);
    double grow = Extent(p, i);
    if (boxes) {
        const KSVVector3f& s = p.scl[i];
        e *= MeanScale(s);
        grow *= std::sqrt(3.0) * LargestScale(s);
    }
    if (!(L2 > 1e-12 && e > 1e-12f)) return 0.0;
    const double c = cell;
    grow = std::max(grow, 1.5 * c) + 10.0 * c;
    const double across = std::sqrt(3.0) * (double(N) * c + 2.0 * grow);
    return std::min(0.5 * std::sqrt(L2), across) / (c / m.samplesPerCell);
}

}  // namespace

// How far particle i's drawn field reaches on each axis, for the tile
// octree: a tile surfaces the cubes from half a cell inside its leaf to half
// a cell past it, and must exist wherever the field is not 0 on one of their
// corners, or the surface is cut open on the face of a tile never made. The
// shapes reach past the radius: spheres are drawn at 1.5 cells at least and
// into every cell they touch (whose centre lies up to half a cell beyond);
// ellipsoids are at least 1.5 cells thick and each cell's samples spread up
// to half a cell diagonal from its centre; a streak's last sample lies up to
// a step beyond its half length; every blur iteration carries the field one
// cell further. A little more covers the rounding of the leaf bounds.
void TileReach(const void*, int i, const void* user, float& out)
{
    const KSVPolygonizer& p = *static_cast<const KSVPolygonizer*>(user);
    const double c = 1.0 / double(p.pzResolution);
    const double R = Extent(p, i);
    const bool boxes = p.scl && p.rot && p.sclCount >= p.posCount && p.rotCount >= p.posCount;
    double reach;
    if (boxes) {
        const KSVVector3f& s = p.scl[i];
        const double big = LargestScale(s);
        reach = std::max(R * big, 0.75 * c) + 0.8660254 * c;
    } else {
        reach = std::max(R, 1.5 * c) + 0.5 * c;
    }
    if (p.mppActive) {
        const MpProperty& m = MotionProperty(p, i);
        if (DrawsStreak(m)) {
            const KSVVector3f& v = p.vel[i];
            const double L = std::fabs(double(m.velocityScale)) *
                             std::sqrt(double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z);
            reach += (0.5 + std::min(0.5, std::fabs(double(m.offset)))) * L + c / m.samplesPerCell;
        }
    }
    const int64_t blur = p.pzBlur > 0.0f && p.pzBlurIterations > 0 ? p.pzBlurIterations : 0;
    reach += (double(blur) + 0.5) * c;
    const KSVVector3f& at = p.pos[i];
    const double far = std::max({std::fabs(double(at.x)), std::fabs(double(at.y)), std::fabs(double(at.z))});
    reach += 0.01 * c + (far + reach) * 0x1p-20;
    // Never less than the radius the lists are sorted by.
    out = static_cast<float>(std::max(double(ListRadius(p, i)), reach));
}

namespace {

// The grid box of tile `tile` (T cells a side on the world-origin lattice,
// the border around them): its first cell on that lattice per axis, and its
// corners, which are that lattice's points. The leaves lie on the lattice of
// leaves from the origin, so the leaf's place on it (its centre over the
// leaf size) names its cells: far from the origin the float centre is
// rounded by how deep the tree was cut (which follows the thread count),
// and a cell count derived from it would move the tile by a cell, leaving a
// gap or an overlap beside it.
void TileGridBox(const Tiles& tiles, int tile, int T, float cell, double first[3], KSVVector3f& lo, KSVVector3f& hi)
{
    const KSVOctree::m_struct_Leaf* leaf = tiles.tree.leaves[tile];
    const int B = tiles.border, N = T + 2 * B;
    const double c = cell;
    const double leafSize = tiles.tree.leafSize;
    const float centre[3] = {leaf->center.x, leaf->center.y, leaf->center.z};
    float l[3], h[3];
    for (int a = 0; a < 3; ++a) {
        if (leafSize > 0.0)
            first[a] = std::floor(double(centre[a]) / leafSize) * T - B;
        else
            first[a] = std::floor((double(centre[a]) - 0.5 * double(N) * c) / c + 0.5);
        l[a] = static_cast<float>(first[a] * c);
        h[a] = static_cast<float>((first[a] + N) * c);
    }
    lo = {l[0], l[1], l[2]};
    hi = {h[0], h[1], h[2]};
}

// The tiles' boxes of debug modes 1 to 4 (odd modes: without the border),
// in tile order into `debug`: the same mesh whichever threads surfaced them.
int TileBoxes(const KSVPolygonizer& p, const Tiles& tiles, KSVGeometry& debug)
{
    const float cell = 1.0f / p.pzResolution;
    const float inset = (p.debugMode & 1) ? static_cast<float>(tiles.border) * cell : 0.0f;
    for (int tile = 0; tile < tiles.Count(); ++tile) {
        double first[3];
        KSVVector3f lo, hi;
        TileGridBox(tiles, tile, p.pzTileSize, cell, first, lo, hi);
        KSVGeometry box;
        int code = box.CreateBox(KSVVector3f{lo.x + inset, lo.y + inset, lo.z + inset},
                                 KSVVector3f{hi.x - inset, hi.y - inset, hi.z - inset});
        if (!code) code = debug.Merge(box, nullptr, 1.0f, true);
        if (code) return code;
    }
    return 0;
}

// One tile's drawing and surfacing on one thread.
class TileWork
{
public:
    TileWork(const KSVPolygonizer& p, int n, const Tiles& tiles, TileSeams& seams, Workspace& w,
             const StackLayout& layout, const GroupPass& pass)
        : m_p(p), m_n(n), m_tiles(tiles), m_seams(seams), m_w(w), m_layout(layout), m_split(pass.split),
          m_group(pass.id)
    {
        for (int g = 0; g < layout.count; ++g) m_stack[g] = &w.grids[g];
        m_cell = 1.0f / m_p.pzResolution;
        m_invCell = 1.0f / m_cell;
        m_boxes = m_p.scl && m_p.rot && m_p.sclCount >= n && m_p.rotCount >= n;
    }

    // debug: a build of debug mode 1 to 4 (the boxes are made apart).
    int Surface(int tile, KSVGeometry& mesh, bool debug);

private:
    const KSVPolygonizer& m_p;
    const int m_n;
    const Tiles& m_tiles;
    TileSeams& m_seams;
    Workspace& m_w;
    const StackLayout& m_layout;
    bool m_split;
    uint16_t m_group;
    KSVGrid* m_stack[kMaxGrids];
    float m_cell, m_invCell;
    bool m_boxes;
    double m_first[3] = {0, 0, 0};  // the tile grid's first cell on the world-origin lattice
    bool m_drawn = false;
    KSVVector3f m_gridLo{0, 0, 0}, m_gridHi{0, 0, 0};  // the tile's grid box
    // Spheres waiting to be drawn as one run (a field grid alone, no boxes):
    // drawn before any other draw and before the field is read.
    static constexpr int kRunSpheres = 256;
    ksvgrid::RunSphere m_spheres[kRunSpheres];
    int m_runCount = 0;
    uint8_t m_runMode = 0, m_runFalloff = 0;

    void LeafList(const KSVOctree::m_struct_Leaf* leaf, const int*& list, int& count) const;
    bool GroupDraws(const int* list, int count) const;
    int DrawRunSets();
    // The centre in the tile's own cells (see TileCentre).
    KSVVector3f InCells(const KSVVector3f& centre) const { return TileCentre(centre, m_cell, m_first); }
    void CellFrame(bool on);
    void DrawParticles(const int* list, int count);
    void DrawParticle(int i, const KSVVector3f& inCells);
    void DrawAt(int i, const KSVVector3f& centre, float r, float f, float a);  // centre: in the tile's cells
    void DrawRun();
    bool StreakRange(int i, const KSVVector3f& mv, double o, double stepT, float reach, int64_t last, int64_t& lo,
                     int64_t& hi, int64_t& loNeg, int64_t& hiNeg) const;
    int SampleAttributes(KSVGeometry& mesh);
    int SurfaceKeys(KSVGeometry& mesh, int triangles, ksvweld::CornerKeys& keys, uint64_t*& cornerKeys);
};

// The leaf's list: its radius list when the tiles were sorted by reach,
// else its element list; none (or a negative start) stands for every particle.
void TileWork::LeafList(const KSVOctree::m_struct_Leaf* leaf, const int*& list, int& count) const
{
    list = nullptr;
    count = m_n;
    if (m_p.pzOctreeRadii && m_tiles.tree.radiusListStorage) {
        if (leaf->radiusListOffset >= 0) {
            list = m_tiles.tree.radiusListStorage + leaf->radiusListOffset;
            count = leaf->radiusListCount;
        }
    } else if (leaf->elemList) {
        list = leaf->elemList;
        count = leaf->numElem;
    }
}

// A group pass draws something into the tile: a particle of its group is
// listed there, or it has a run set. A tile of a pass that draws nothing
// stays empty, and its grids need not even be cleared: with a group per
// particle the clearing alone would take the tiles times the groups.
bool TileWork::GroupDraws(const int* list, int count) const
{
    for (int h = 0; h < m_p.hlineCount; ++h)
        if (m_p.hline[h] && m_p.hline[h]->groupId == m_group) return true;
    for (int k = 0; k < count; ++k)
        if (m_p.gid[list ? list[k] : k] == m_group) return true;
    return false;
}

int TileWork::DrawRunSets()
{
    for (int h = 0; h < m_p.hlineCount; ++h) {
        const KSVGrid::m_struct_hLineObject* e = m_p.hline[h];
        if (!e || (m_split && e->groupId != m_group) || !(e->weight > 0.0f)) continue;
        const auto mode = static_cast<KSVGrid::m_enum_drawModes>(e->drawMode);
        auto draw = [&](KSVGrid& g, float value) {
            bool d = false;
            const int code = g.DrawHLineSet(*e, value, nullptr, e->weight, nullptr, mode, nullptr, false, false,
                                            nullptr, &d);
            m_drawn = m_drawn || d;
            return code;
        };
        int code = draw(*m_stack[0], e->value);
        if (!code && m_layout.motion >= 0) {
            const float v[3] = {e->motion.x, e->motion.y, e->motion.z};
            for (int k = 0; k < 3 && !code; ++k) code = draw(*m_stack[m_layout.motion + k], e->value * v[k]);
        }
        if (!code && m_layout.color >= 0) {
            const float v[4] = {e->color.r, e->color.g, e->color.b, e->color.a};
            for (int k = 0; k < 4 && !code; ++k) code = draw(*m_stack[m_layout.color + k], e->value * v[k]);
        }
        if (code) return code;
    }
    return 0;
}

// Particles are drawn with the stack laid out in the tile's own cells (cell
// size 1, origin at its first cell); the world placement comes back for the
// blur, the surfacing and the sampling.
void TileWork::CellFrame(bool on)
{
    for (int g = 0; g < m_layout.count; ++g) {
        KSVGrid& grid = *m_stack[g];
        if (on)
            Place(grid, KSVVector3f{0.0f, 0.0f, 0.0f}, 1.0f);
        else
            Place(grid, m_gridLo, m_cell);
    }
}

void TileWork::DrawRun()
{
    if (!m_runCount) return;
    bool d = false;
    ksvgrid::DrawSphereRun(*m_stack[0], m_spheres, m_runCount, static_cast<KSVGrid::m_enum_drawModes>(m_runMode),
                           static_cast<KSVGrid::m_enum_falloffTypes>(m_runFalloff), &d);
    m_drawn = m_drawn || d;
    m_runCount = 0;
}

void TileWork::DrawAt(int i, const KSVVector3f& centre, float r, float f, float a)
{
    const float R = r + f;
    const float Rc = R * m_invCell;  // in cells, as the grids took world radii
    if (!m_boxes && m_layout.count == 1 && sphereRuns) {
        if (m_runCount == kRunSpheres || (m_runCount && (m_runMode != m_w.drawMode || m_runFalloff != m_w.falloffType)))
            DrawRun();
        m_runMode = m_w.drawMode;
        m_runFalloff = m_w.falloffType;
        m_spheres[m_runCount++] = {centre, Rc, r / R, m_w.values[0], a};
        return;
    }
    const auto mode = static_cast<KSVGrid::m_enum_drawModes>(m_w.drawMode);
    const auto edge = static_cast<KSVGrid::m_enum_falloffTypes>(m_w.falloffType);
    bool d = false;
    if (m_boxes) {
        m_w.box.Set(KSVVector3f{Rc, Rc, Rc}, KSVVector3f{-Rc, -Rc, -Rc}, m_p.scl[i], m_p.rot[i], centre);
        const int32_t* s = m_p.pzBoxShape;
        KSVGrid::DrawKSVBoxGridArray_unsecure(m_stack, m_layout.count, m_w.box, 0.0f, 0.0f, r / R, m_w.values, a, mode,
                                              KSVGrid::falloff_none, edge, true, s[0], s[1], s[2], s[3], s[4], true,
                                              &d);
    } else {
        KSVGrid::DrawSphereGridArray_unsecure(m_stack, m_layout.count, centre, Rc, 0.0f, 0.0f, r / R, m_w.values, a,
                                              mode, KSVGrid::falloff_none, edge, &d);
    }
    m_drawn = m_drawn || d;
}

// The particles of the list (none: every particle) in order, their centres
// in the tile's cells worked out a block at a time.
void TileWork::DrawParticles(const int* list, int count)
{
    constexpr int kBlock = 16;
    int ids[kBlock];
    KSVVector3f centres[kBlock];
    for (int k = 0; k < count;) {
        int n = 0;
        for (; k < count && n < kBlock; ++k) {
            const int i = list ? list[k] : k;
            if (m_split && m_p.gid[i] != m_group) continue;
            ids[n++] = i;
        }
        // The next block's positions lie anywhere in memory: asked for now,
        // they come in while this block is drawn.
        if (list)
            for (int q = k; q < count && q < k + kBlock; ++q) __builtin_prefetch(&m_p.pos[list[q]]);
        TileCentres(m_p.pos, ids, n, m_cell, m_first, centres);
        for (int q = 0; q < n; ++q) DrawParticle(ids[q], centres[q]);
    }
}

// inCells: the particle's centre in the tile's cells.
void TileWork::DrawParticle(int i, const KSVVector3f& inCells)
{
    const KSVPolygonizer& p = m_p;
    float r = Entry(p.rad, p.radCount, i);
    float f = Entry(p.fof, p.fofCount, i);
    float a = Entry(p.opa, p.opaCount, i);
    m_w.falloffType = Entry(p.typ, p.typCount, i);
    m_w.drawMode = Entry(p.mod, p.modCount, i);
    const float v = Entry(p.iso, p.isoCount, i);

    float* values = m_w.values;
    values[0] = v;
    auto put = [&](int at, const float* c, int k) {
        for (int j = 0; j < k; ++j) values[at + j] = v * c[j];
    };
    if (m_layout.motion >= 0) put(m_layout.motion, &p.vel[i].x, 3);
    if (m_layout.color >= 0) put(m_layout.color, &p.col[i].r, 4);
    if (m_layout.userColor >= 0) put(m_layout.userColor, &p.usrCol[i].r, 4);
    for (int k = 0; k < 2; ++k)
        if (m_layout.userVector[k] >= 0) put(m_layout.userVector[k], &p.usrVec[k][i].x, 3);
    for (int k = 0; k < 4; ++k)
        if (m_layout.userFloat[k] >= 0) values[m_layout.userFloat[k]] = v * p.usrFlt[k][i];

    const KSVVector3f& centre = p.pos[i];
    if (p.mppActive) {
        const MpProperty& m = MotionProperty(p, i);
        if (DrawsStreak(m)) {
            const KSVVector3f mv = m.velocityScale * p.vel[i];
            float e = 2.0f * (r + f);
            if (m_boxes) e *= MeanScale(p.scl[i]);
            const double L2 = double(mv.x) * mv.x + double(mv.y) * mv.y + double(mv.z) * mv.z;
            const double L = std::sqrt(L2);
            if (L2 > 1e-12 && e > 1e-12f && std::isfinite(L)) {
                const float o = std::min(0.5f, std::max(-0.5f, m.offset));
                const float k = std::min(1.0f, std::max(0.0f, m.shrink));
                if (k > 0.0f) {
                    const float q = static_cast<float>(1.0 - k + k / std::sqrt(L / e + 1.0));
                    r *= q;
                    f *= q;
                    e *= q;
                }
                const double h = double(m_cell) / m.samplesPerCell;
                if (e > h) a = static_cast<float>(a / (std::min(double(e), L) / h + 1.0));
                // Held below 2^62: the loop below only walks the samples near this tile.
                const int64_t M = static_cast<int64_t>(std::min(std::floor(0.5 * L / h), 4.0e18));
                const float last = static_cast<float>(std::min(1.0, std::max(0.0, (0.5 * L - double(M) * h) / h)));
                int64_t lo, hi, loNeg, hiNeg;
                if (!StreakRange(i, mv, o, h / L, r + f, M + 1, lo, hi, loNeg, hiNeg)) return;
                // Samples whose shape cannot reach the grid box draw nothing: only
                // the others are walked, in the order of the whole streak.
                const int64_t first = lo > hi ? loNeg : (loNeg > hiNeg ? lo : std::min(lo, loNeg));
                const int64_t end = lo > hi ? hiNeg : (loNeg > hiNeg ? hi : std::max(hi, hiNeg));
                for (int64_t j = first; j <= end; ++j) {
                    const float t = static_cast<float>(double(j) * h / L);
                    const float aj = j == M + 1 ? a * last : a;
                    if (j >= lo && j <= hi) DrawAt(i, InCells(centre + (o + t) * mv), r, f, aj);
                    if (j > 0 && j >= loNeg && j <= hiNeg) DrawAt(i, InCells(centre + (o - t) * mv), r, f, aj);
                }
                return;
            }
        }
    }
    DrawAt(i, inCells, r, f, a);
}

// The samples j = 0 .. last of a streak whose shapes (reach `reach`, times
// the largest scale for boxes) can touch the tile's grid box: j in lo..hi on
// the side pos + mv (o + t_j), loNeg..hiNeg on the side pos + mv (o - t_j),
// t_j = j stepT; widened by a sample on each end. False when neither side can.
bool TileWork::StreakRange(int i, const KSVVector3f& mv, double o, double stepT, float reach, int64_t last,
                           int64_t& lo, int64_t& hi, int64_t& loNeg, int64_t& hiNeg) const
{
    double grow = std::max(double(reach), 1.5 * m_cell);
    if (m_boxes) {
        const KSVVector3f& s = m_p.scl[i];
        grow = std::max(double(reach) * std::sqrt(3.0) *
                            std::max(std::fabs(double(s.x)), std::max(std::fabs(double(s.y)), std::fabs(double(s.z)))),
                        1.5 * m_cell);
    }
    // Two cells, and what rounding the sample centres in float may move them (held to 8 cells).
    const KSVVector3f& c = m_p.pos[i];
    const double rounding = (3.0 * mv.Length() + std::fabs(c.x) + std::fabs(c.y) + std::fabs(c.z)) * 0x1p-22;
    grow += 2.0 * m_cell + std::min(rounding, 8.0 * m_cell);
    // The line pos + mv u against the grown box: u in ua..ub.
    const double pc[3] = {c.x, c.y, c.z}, d[3] = {mv.x, mv.y, mv.z};
    const double bl[3] = {m_gridLo.x - grow, m_gridLo.y - grow, m_gridLo.z - grow};
    const double bh[3] = {m_gridHi.x + grow, m_gridHi.y + grow, m_gridHi.z + grow};
    double ua = -1e300, ub = 1e300;
    for (int k = 0; k < 3; ++k) {
        if (d[k] == 0.0) {
            if (!(pc[k] >= bl[k] && pc[k] <= bh[k])) return false;
            continue;
        }
        double u0 = (bl[k] - pc[k]) / d[k], u1 = (bh[k] - pc[k]) / d[k];
        if (u0 > u1) std::swap(u0, u1);
        ua = std::max(ua, u0);
        ub = std::min(ub, u1);
    }
    if (!(ua <= ub)) return false;
    auto range = [&](double t0, double t1, int64_t first, int64_t& a, int64_t& b) {
        const double j0 = std::ceil(t0 / stepT) - 1.0, j1 = std::floor(t1 / stepT) + 1.0;
        a = j0 < double(first) ? first : (j0 > double(last) ? last + 1 : int64_t(j0));
        b = j1 > double(last) ? last : (j1 < double(first) ? first - 1 : int64_t(j1));
    };
    range(ua - o, ub - o, 0, lo, hi);
    range(o - ub, o - ua, 1, loNeg, hiNeg);
    return lo <= hi || loNeg <= hiNeg;
}

int TileWork::SampleAttributes(KSVGeometry& mesh)
{
    KSVGrid** s = m_stack;
    KSVGrid* field = s[0];
    int code = 0;
    if (!code && m_layout.motion >= 0) {
        const int at = m_layout.motion;
        code = mesh.SetVertexMotionsFromGrids(*s[at], *s[at + 1], *s[at + 2], field);
    }
    if (!code && m_layout.color >= 0) {
        const int at = m_layout.color;
        code = mesh.SetPolygonNodeColorsFromGrids(*s[at], *s[at + 1], *s[at + 2], *s[at + 3], field);
    }
    if (!code && m_layout.userColor >= 0) {
        const int at = m_layout.userColor;
        code = mesh.SetVertexUserColorsFromGrids(0, *s[at], *s[at + 1], *s[at + 2], *s[at + 3], field);
    }
    for (int k = 0; k < 2 && !code; ++k)
        if (m_layout.userVector[k] >= 0) {
            const int at = m_layout.userVector[k];
            code = mesh.SetVertexUserVectorsFromGrids(k, *s[at], *s[at + 1], *s[at + 2], field);
        }
    for (int k = 0; k < 4 && !code; ++k)
        if (m_layout.userFloat[k] >= 0) code = mesh.SetVertexUserFloatsFromGrids(k, *s[m_layout.userFloat[k]], field);
    return code;
}

int TileWork::Surface(int tile, KSVGeometry& mesh, bool debug)
{
    const KSVPolygonizer& p = m_p;
    const KSVOctree::m_struct_Leaf* leaf = m_tiles.tree.leaves[tile];
    const int B = m_tiles.border, T = p.pzTileSize;
    // Debug modes 1 and 2 want the tiles' boxes alone (SurfaceTiles makes them).
    if (debug && p.debugMode <= 2) return 0;
    const int* list = nullptr;
    int count = m_n;
    LeafList(leaf, list, count);
    if (m_split && !debug && !GroupDraws(list, count)) return 0;
    TileGridBox(m_tiles, tile, T, m_cell, m_first, m_gridLo, m_gridHi);
    for (int g = 0; g < m_layout.count; ++g) {
        Place(*m_stack[g], m_gridLo, m_cell);
        m_stack[g]->Put(0.0f, nullptr);
    }
    // The normal grid is only read after a copy of the whole field.
    if (m_tiles.normalGrid) Place(m_w.normalGrid, m_gridLo, m_cell);

    m_drawn = false;
    if (const int code = DrawRunSets()) return code;

    CellFrame(true);
    DrawParticles(list, count);
    DrawRun();
    CellFrame(false);
    if (!m_drawn) return 0;

    if (p.pzBlur > 0.0f && p.pzBlurIterations > 0)
        for (int g = 0; g < m_layout.count; ++g)
            if (const int code = m_stack[g]->BlurInPlace(p.pzBlur, nullptr, p.pzBlurIterations, &m_w.blurScratch))
                return code;
    const KSVVector3i first{B, B, B}, last{T + B - 1, T + B - 1, T + B - 1};
    KSVVector3f* positions = nullptr;
    KSVVector3f* normals = nullptr;
    int triangles = 0;
    // The normals come from a smoothed copy of the field, whether or not the
    // field itself was blurred; they read it only near the cubes the surface
    // cuts, so it is made once those are counted, and there alone.
    auto normalsReady = [](void* user, const KSVVector3i& lo, const KSVVector3i& hi) {
        TileWork& w = *static_cast<TileWork*>(user);
        const KSVPolygonizer& pz = w.m_p;
        KSVGrid& normal = w.m_w.normalGrid;
        if (hi.x < lo.x) return 0;  // no cube is cut: no normal is asked for
        const float step = std::fabs(pz.pzGradientStep);
        if (!(step < static_cast<float>(normal.resolution.x)))
            return normal.BlurFrom(*w.m_stack[0], pz.pzNormalBlur, pz.pzNormalBlurIterations, &w.m_w.blurScratch);
        const int g = KSVGrid::NormalGridMargin(step);
        return normal.BlurFrom(*w.m_stack[0], pz.pzNormalBlur, pz.pzNormalBlurIterations,
                               KSVVector3i{lo.x - g, lo.y - g, lo.z - g}, KSVVector3i{hi.x + g, hi.y + g, hi.z + g},
                               &w.m_w.blurScratch);
    };
    const bool whole = m_tiles.normalGrid && wholeNormalGrids;
    if (whole)
        if (const int code =
                m_w.normalGrid.BlurFrom(*m_stack[0], p.pzNormalBlur, p.pzNormalBlurIterations, &m_w.blurScratch))
            return code;
    int code = m_stack[0]->Polygonize(&first, &last, p.pzIsoValue, p.pzGradientStep,
                                     m_tiles.normalGrid ? &m_w.normalGrid : nullptr, &positions,
                                     p.pzNormals ? &normals : nullptr, &triangles, &m_w.indexGrid, m_w.memory,
                                     p.pzMethod == 2, m_tiles.normalGrid && !whole ? +normalsReady : nullptr, this);
    // The soup is freed right after: welded in place, by the lattice places
    // of its corners (see SurfaceKeys), else by distance.
    // Marching cubes put every corner on an edge of its cube: the weld may group them by edges.
    const ksvweld::CubeLattice cubes{first, m_stack[0]->boxMin, m_stack[0]->cellSize};
    ksvweld::CornerKeys keys{};
    uint64_t* cornerKeys = nullptr;
    if (!code) code = SurfaceKeys(mesh, triangles, keys, cornerKeys);
    if (!code)
        code = mesh.SetInPlace(positions, normals, triangles, &m_w.indexGrid, m_cell * p.pzWeldFactor,
                               p.pzMethod == 2 ? nullptr : &cubes, keys.corner ? &keys : nullptr);
    ksvmem::Free(m_w.memory, positions);
    ksvmem::Free(m_w.memory, normals);
    ksvmem::Free(m_w.memory, cornerKeys);
    if (!code && keys.used)
        m_seams.Keep(tile, keys.vertex, mesh.numVert, m_first);
    else
        ksvmem::Free(mesh.memory, keys.vertex);
    if (code) return code;
    return SampleAttributes(mesh);
}

// Every corner of the tile's soup lies on a segment between two points of
// the world lattice (a cube edge; with tetrahedra also a face or cube
// diagonal) or on a point: keyed by that place, the weld joins exactly the
// copies of each vertex, and the seam weld those of the tiles around it. No
// keys (null arrays) when the soup cannot be keyed; a code only when memory
// fails.
int TileWork::SurfaceKeys(KSVGeometry& mesh, int triangles, ksvweld::CornerKeys& keys, uint64_t*& cornerKeys)
{
    const int64_t n = 3 * int64_t(triangles);
    if (n < 3 || !latticeKeys) return 0;
    const KSVPolygonizer& p = m_p;
    const int B = m_tiles.border;
    const bool tetra = p.pzMethod == 2;
    cornerKeys = ksvmem::Alloc<uint64_t>(m_w.memory, n);
    if (!cornerKeys) return ksverr::kMemory;
    if (!ksvgrid::SoupKeys(*m_stack[0], KSVVector3i{B, B, B}, m_w.indexGrid, p.pzIsoValue, tetra, n, cornerKeys))
        return 0;
    keys.vertex = ksvmem::Alloc<uint64_t>(mesh.memory, n);
    if (!keys.vertex) return ksverr::kMemory;
    keys.corner = cornerKeys;
    keys.points = m_stack[0]->resolution;
    keys.slots = tetra ? ksvgrid::kKeySlotsTetrahedra : ksvgrid::kKeySlotsCubes;
    return 0;
}

}  // namespace

Tiles BuildRun::InitTiles()
{
    Tiles tiles(m_octree, p.memory);
    const float cell = 1.0f / p.pzResolution;
    // The check leaves a tile of 8 to kMaxTileSize cells (CutTileSize cuts
    // every tile above kTileFloor to at most that), a border of 1 to
    // kMaxTileBorder and blurs of at most kMaxBlurIterations
    // (CutSurfacingCosts): a tile grid below 200 cells an axis, whose sizes
    // no int overflows. Settings edited past those since are not what the
    // check passed.
    if (p.pzTileSize < 8 || p.pzTileSize > kMaxTileSize || p.pzTileBorder < 1 || p.pzTileBorder > kMaxTileBorder ||
        BlurReach(p) > kMaxBlurIterations)
        return tiles.Failed(234);
    p.pzTileSize = std::max(p.pzTileSize, 2 * p.pzTileBorder);
    // The surfacing reads one cell beyond the cubes it emits on the high side,
    // and the blurs carry the grid's edge inward by their reach: with a
    // thinner border, neighbouring tiles would surface different fields on
    // the cells they share and leave the seam open.
    tiles.border = static_cast<int>(TileBorder(p));
    const float margin = p.pzOctreeRadii ? static_cast<float>(tiles.border) * cell + 1.5f * cell : 0.0f;
    // The octree makes every leaf a particle's field reaches (TileReach), and
    // lists for each the particles whose reach grown by the list margin
    // touches it. The lists need no more than the radius grown by the margin
    // (which holds every particle drawn into the tile's grid): the margin
    // gives back the least that any reach adds to its radius, so that the
    // lists stay what the radii make of them and gain only particles that
    // draw nothing into the tile. A reach that alone spans millions of
    // leaves (a streak of an absurd velocity) cannot be built, and is
    // refused before the octree tries.
    const double leaf = double(p.pzTileSize) * cell;
    // The largest is the same in any order (a radius that is not a number is never larger).
    double reach = 0.0, past = INFINITY;
    const int team = m_threads > 1 && m_n >= 65536 ? m_threads : 1;
#pragma omp parallel for schedule(static) num_threads(team) reduction(max : reach) reduction(min : past)
    for (int i = 0; i < m_n; ++i) {
        const float r = ListRadius(p, i);
        float t = 0.0f;
        TileReach(nullptr, i, &p, t);
        if (t > reach) reach = t;
        if (double(t) - r < past) past = double(t) - r;
    }
    // A thousandth of it stays, so that rounding only ever widens a list.
    const float listMargin =
        p.pzOctreeRadii && std::isfinite(past) ? static_cast<float>(double(margin) - 0.999 * past) : margin;
    // The check held every reach to 64 tiles but the one the anisotropy
    // gives without its scaling (the covariance as the scale), and a streak
    // whose last step (up to 64 tiles too) lies past its end.
    const double perAxis = 2.0 * (reach + std::max(0.0f, listMargin)) / leaf + 2.0;
    if (!(perAxis * perAxis * perAxis <= kMaxLeavesPerReach))
        return tiles.Failed(p.pcaPower > 0.0 ? ksverr::kPolygonizerStretchedTooFar : ksverr::kPolygonizerTooManyTiles);
    int code = m_octree.Build(p.pos, m_n, sizeof(KSVVector3f), &p, static_cast<float>(p.pzTileSize) * cell, 0, 1,
                              1, 1, 1, p.pzOctreeRadii ? 1 : 0, listMargin,
                              static_cast<ksv_enum_threading>(p.threading), KSVPolygonizer::pzGetElementData_Position,
                              TileReach, nullptr, static_cast<unsigned char>(p.allowAbort != 0), p.octreeProgressFn,
                              p.progressUser, 0, 0);
    if (code) return tiles.Failed(code);
    // The octree keeps the leaf size it was given: the tile times the cell,
    // within 2^-20 of the tile in cells (a cell of 2^-128 still has 21 bits),
    // rounded back to it.
    p.pzTileSize = static_cast<int32_t>(std::floor(double(m_octree.leafSize) * p.pzResolution + 0.5));
    const int N = p.pzTileSize + 2 * tiles.border;
    // Each tile walks only the streak samples near it; a streak sampled so
    // finely that one tile would walk millions of them never ends. (Over
    // 2^22 steps on one side is over 2^23 along the streak: past what the
    // check lets one streak draw.)
    for (int i = 0; p.mppActive && i < m_n; ++i)
        if (!(StreakStepsPerTile(p, i, cell, N) <= kMaxStreakSteps))
            return tiles.Failed(ksverr::kPolygonizerTooManyStreakSamples);

    if (!tiles.meshes.Allocate(m_octree.numLeaves)) return tiles.Failed(ksverr::kMemory);

    const int gridCount = StackLayout(p).count;
    tiles.normalGrid = p.pzNormals && p.pzNormalBlur > 0.0f && p.pzNormalBlurIterations > 0;
    tiles.team = TileTeam(m_threads, tiles.Count(), TileGridBytes(p, p.pzTileSize));
    for (int t = 0; t < tiles.team; ++t) {
        Workspace& w = m_workspaces[t];
        for (int g = 0; g < gridCount && !code; ++g)
            code = w.grids[g].Set(KSVVector3i{N, N, N}, KSVGrid::bitDepth32, nullptr, false, false);
        if (!code && tiles.normalGrid) {
            code = w.normalGrid.Set(KSVVector3i{N, N, N}, KSVGrid::bitDepth32, nullptr, false, false);
            // Each tile makes only the cells its normals read; the others keep
            // clean values, so that old bytes (a NaN, a -0) do not turn the
            // fast normal road off for the rest of the build.
            if (!code) code = w.normalGrid.Put(0.0f, nullptr);
        }
        if (code) return tiles.Failed(code);
    }

    char bytes[32];
    KSVTools::FormatInteger(m_octree.memory.currentBytes, bytes, 0);
    if (p.logPrefix)
        Log("    time (init octree/threads):         %s   (#leaves = %ld, memory: %s bytes)", Elapsed(),
            long(tiles.Count()), bytes);
    else
        Log("    time (init octree/threads):         %s   (#leaves = %ld  memory: %s bytes)", Elapsed(),
            long(tiles.Count()), bytes);
    return tiles;
}

TileSeams BuildRun::SurfaceTiles(const Tiles& tiles, const GroupPass& pass)
{
    TileSeams seams(tiles, p.pzBorderMerge > 7);
    const StackLayout layout(p);
    std::atomic<int> failure{0};
    int done = 0;
    const int count = tiles.Count();
    const bool debug = m_debugMeshes && p.debugMode >= 1 && p.debugMode <= 4;
    // Each tile fills its own mesh, merged in tile order afterwards, so which
    // thread surfaces a tile changes nothing: the tiles go out in order to
    // whichever thread is free, and no thread is left with a run of heavy
    // tiles while the others wait. (Busiest first balances a little better
    // but leaves the threads' heaps more scattered: the freed tile meshes
    // stay resident through the finishing.)
#pragma omp parallel num_threads(tiles.team)
    {
        const int t = omp_get_thread_num();
        TileWork work(p, m_n, tiles, seams, m_workspaces[t], layout, pass);
#pragma omp for schedule(dynamic, 1)
        for (int tile = 0; tile < count; ++tile) {
            if (failure.load(std::memory_order_relaxed)) continue;
            if (p.polygonizeProgressFn) {
#pragma omp critical(ksvpoly_progress)
                p.polygonizeProgressFn(p.progressUser, tile, count, 0, double(done) * 100.0 / count);
            }
            const int code = work.Surface(tile, tiles.meshes[tile], debug);
            if (code) {
                Fail(failure, code);
                continue;
            }
            seams.Mark(tile);
            if (p.polygonizeProgressFn) {
#pragma omp critical(ksvpoly_progress)
                {
                    ++done;
                    p.polygonizeProgressFn(p.progressUser, tile, count, 1, double(done) * 100.0 / count);
                }
            }
        }
    }
    if (debug && !failure.load())
        if (const int code = TileBoxes(p, tiles, m_debugMeshes[0])) Fail(failure, code);
    seams.code = failure.load();
    return seams;
}

}  // namespace ksvpoly
