// Boundary conditions of solid obstacles on a velocity triple: a blend toward
// the obstacle velocity by the solid fraction (type 0), the inflow component
// removed in partly solid cells (10), and the normal component exchanged
// across the solid interface with two or three cell classes (20, 30).
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

namespace {

// Cell flags of types 20 and 30.
constexpr uint16_t kSolid = 0x0001, kFree = 0x0002, kPartly = 0x0004, kEdge = 0x0008;
// The neighbour bits in the order x-1, x+1, y-1, y+1, z-1, z+1.
constexpr uint16_t kNeighbourBit[6] = {0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000};

// Read-only inputs shared by every pass. step[k] is the index offset of neighbour k, in the
// kNeighbourBit order.
struct Scene
{
    const KSVHalf* obst;
    AnyTriple normal;
    AnyTriple obstacleVelocity;
    KSVVector3i res;
    int64_t step[6];
    // The obstacle's solid fraction at cell i.
    float O(int64_t i) const { return HalfAt(obst, i); }
};

// Accumulates in double so that float rounding of each product does not add up.
inline double Dot(const KSVVector3f& a, const KSVVector3f& b)
{
    return static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z;
}

// The neighbours of (x, y, z) that lie inside the grid, as bits of kNeighbourBit.
inline unsigned Inside(const ksvgrid::CellAt& c, const KSVVector3i& r)
{
    // Bit k is set when neighbour k exists. For example, a cell at x = 0 has bit 0 (x-1) cleared.
    unsigned m = 0;
    if (c.x > 0) m |= 1u;
    if (c.x < r.x - 1) m |= 2u;
    if (c.y > 0) m |= 4u;
    if (c.y < r.y - 1) m |= 8u;
    if (c.z > 0) m |= 16u;
    if (c.z < r.z - 1) m |= 32u;
    return m;
}

// l is the free fraction. Cells more than 90% free are left alone, cells less than 10% free take
// the obstacle velocity, and cells in between are scaled by l. The obstacle velocity is added only
// when it was given. For example, a fraction of 0.5 gives v * 0.5 + u.
template <int D>
void BlendTowardObstacle(const VectorCells<D>& v, const Scene& s, int64_t i)
{
    const float l = 1.0f - s.O(i);
    if (l > 0.9f) return;
    const KSVVector3f u = s.obstacleVelocity.At(i);
    if (l < 0.1f) {
        v.Put(i, u);
        return;
    }
    v.Put(i, v.At(i) * l);
    if (s.obstacleVelocity.given) v.Put(i, v.At(i) + u);
}

// Acts only on cells at least 10% solid. Without normals, or when nearly solid, the cell takes the
// obstacle velocity outright.
template <int D>
void RemoveInflow(const VectorCells<D>& v, const Scene& s, int64_t i)
{
    const float o = s.O(i), l = 1.0f - o;
    if (l > 0.9f) return;
    const KSVVector3f u = s.obstacleVelocity.At(i);
    if (l < 0.1f || !s.normal.given) {
        v.Put(i, u);
        return;
    }
    const KSVVector3f n = s.normal.At(i);
    const KSVVector3f c = v.At(i);
    // Only flow moving into the obstacle relative to its velocity is changed; a NaN result also
    // returns here.
    if (!((c - u).Dot(n) < 0.0f)) return;
    // vt is the part of the current velocity tangent to the normal.
    const KSVVector3f vt = c - n * n.Dot(c);
    // Two writes, the second from the first as stored.
    v.Put(i, n * n.Dot(u) + vt * o + c * l);
    v.Put(i, u + vt * o + v.At(i) * l);
}

// The normal component of v replaced by that of s along the unit normal m.
inline KSVVector3f Exchange(const KSVVector3f& v, const KSVVector3f& m, const KSVVector3f& s)
{
    // Example: with m = (1,0,0), v = (-2,3,0) and s = (1,0,0), the result is (1,3,0). The
    // tangential part of v stays and the normal part becomes that of s.
    const double ms = Dot(m, s), mv = Dot(m, v);
    return {static_cast<float>(m.x * ms + (v.x - m.x * mv)), static_cast<float>(m.y * ms + (v.y - m.y * mv)),
            static_cast<float>(m.z * ms + (v.z - m.z * mv))};
}

// Classes and interface bits of every cell.
void Classify(uint16_t* flags, const KSVGrid& like, const Scene& s, bool three, bool threaded)
{
    // Each cell is judged by its own fraction, and each existing neighbour of another class sets
    // that neighbour's bit and kEdge. Two classes split at 0.5. Three classes split at 0.9 and
    // 0.1, and a partly solid cell is always an edge with every existing neighbour marked.
    ksvgrid::ForRegion(like, threaded, {0, 0, 0}, {s.res.x - 1, s.res.y - 1, s.res.z - 1},
                       [&](const ksvgrid::CellAt& c) {
                           const float o = s.O(c.index);
                           const unsigned inside = Inside(c, s.res);
                           uint16_t f;
                           // other(q): whether a neighbour of fraction q is of another class.
                           auto mark = [&](auto other) {
                               for (int k = 0; k < 6; ++k)
                                   if ((inside >> k & 1u) && other(s.O(c.index + s.step[k])))
                                       f |= kNeighbourBit[k] | kEdge;
                           };
                           if (!three) {
                               const bool solid = o >= 0.5f;
                               f = solid ? kSolid : 0;
                               if (solid)
                                   mark([](float q) { return q < 0.5f; });
                               else
                                   mark([](float q) { return q >= 0.5f; });
                           } else if (o >= 0.9f) {
                               f = kSolid;
                               mark([](float q) { return q < 0.9f; });
                           } else if (o <= 0.1f) {
                               f = kFree;
                               mark([](float q) { return q > 0.1f; });
                           } else {
                               f = kPartly | kEdge;
                               mark([](float) { return true; });
                           }
                           flags[c.index] = f;
                       });
}

template <int D>
void Interface(const VectorCells<D>& v, const Scene& s, const uint16_t* flags, const KSVGrid& like, bool three,
               bool threaded)
{
    // The two passes run one after the other. The solid pass reads the neighbour velocities the
    // first pass has just corrected.
    const KSVVector3i all{s.res.x - 1, s.res.y - 1, s.res.z - 1};
    // Non-solid cells at the interface take the obstacle's normal velocity.
    ksvgrid::ForRegion(like, threaded, {0, 0, 0}, all, [&](const ksvgrid::CellAt& c) {
        const uint16_t f = flags[c.index];
        if ((f & kSolid) || !(f & kEdge)) return;
        // The normals and obstacle velocities of the marked neighbours are summed with weights. In
        // three-class mode the weight is the neighbour's solid fraction, and neighbours at or
        // below 0.1 (or NaN) are skipped.
        double m[3] = {0, 0, 0}, sum[3] = {0, 0, 0}, w = 0.0;
        for (int k = 0; k < 6; ++k) {
            if (!(f & kNeighbourBit[k])) continue;
            const int64_t j = c.index + s.step[k];
            double weight = 1.0;
            if (three) {
                weight = s.O(j);
                if (!(weight > 0.1)) continue;
            }
            const KSVVector3f n = s.normal.At(j), u = s.obstacleVelocity.At(j);
            m[0] += weight * n.x, m[1] += weight * n.y, m[2] += weight * n.z;
            // The obstacle velocities are averaged with the normals' weights.
            sum[0] += weight * u.x, sum[1] += weight * u.y, sum[2] += weight * u.z;
            w += weight;
        }
        if (!(w > 0.0)) return;
        // In two-class mode with one marked neighbour (w = 1), that neighbour's normal and
        // velocity are used without normalising or averaging.
        if (three || w > 1.0) {
            const double len = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
            if (!(len >= 1e-15)) return;
            for (int a = 0; a < 3; ++a) {
                m[a] /= len;
                sum[a] /= w;
            }
        }
        const KSVVector3f mn{float(m[0]), float(m[1]), float(m[2])}, sv{float(sum[0]), float(sum[1]), float(sum[2])};
        const KSVVector3f cur = v.At(c.index);
        // Cells whose flow, relative to the obstacle, does not move into it are left unchanged.
        if (!(Dot(cur - sv, mn) < 0.0)) return;
        const KSVVector3f nv = Exchange(cur, mn, sv);
        if (!three) {
            v.Put(c.index, nv);
            return;
        }
        // Three-class cells move only part way toward the exchanged velocity. For example, a
        // single neighbour of fraction 0.4 gives fr = 0.4.
        const double fr = w < 1.0 ? w : 1.0;
        v.Put(c.index, {static_cast<float>(cur.x + (static_cast<double>(nv.x) - cur.x) * fr),
                        static_cast<float>(cur.y + (static_cast<double>(nv.y) - cur.y) * fr),
                        static_cast<float>(cur.z + (static_cast<double>(nv.z) - cur.z) * fr)});
    });
    // Solid cells: their own obstacle velocity plus, at the interface, the
    // tangential part of the flow beside them (as corrected above).
    ksvgrid::ForRegion(like, threaded, {0, 0, 0}, all, [&](const ksvgrid::CellAt& c) {
        const uint16_t f = flags[c.index];
        if (!(f & kSolid)) return;
        const KSVVector3f u = s.obstacleVelocity.At(c.index);
        // Solid cells away from the interface simply take the obstacle velocity.
        if (!(f & kEdge)) {
            v.Put(c.index, u);
            return;
        }
        double a[3] = {0, 0, 0};
        int count = 0;
        for (int k = 0; k < 6; ++k)
            if (f & kNeighbourBit[k]) {
                const KSVVector3f nb = v.At(c.index + s.step[k]);
                a[0] += nb.x, a[1] += nb.y, a[2] += nb.z;
                ++count;
            }
        // A single marked neighbour is used as it is; two or more are averaged.
        if (count >= 2)
            for (double& e : a) e /= count;
        const KSVVector3f av{float(a[0]), float(a[1]), float(a[2])};
        const KSVVector3f n = s.normal.At(c.index);
        // The normal part of the neighbours' mean is removed along the cell's own normal, and the
        // obstacle velocity is added.
        const double na = Dot(n, av);
        v.Put(c.index, {static_cast<float>(av.x - n.x * na + u.x), static_cast<float>(av.y - n.y * na + u.y),
                        static_cast<float>(av.z - n.z * na + u.z)});
    });
}

// A triple counts as partly given when one or two of its three grids are present; that case is
// rejected.
inline bool PartlyGiven(const KSVGrid* x, const KSVGrid* y, const KSVGrid* z)
{
    const int given = (x != nullptr) + (y != nullptr) + (z != nullptr);
    return given != 0 && given != 3;
}

}  // namespace

int KSVGrid::BoundaryConditionsInPlace(KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, m_enum_boundaryConditionTypes type,
                                       KSVGrid& obstacle, KSVGrid* nx, KSVGrid* ny, KSVGrid* nz, KSVGrid* ux,
                                       KSVGrid* uy, KSVGrid* uz, KSVMemory::__TemporaryMemoryStruct* flagsTemp)
{
    if (!vx.cells || !vy.cells || !vz.cells || !obstacle.cells) return ksverr::kInvalidState;
    for (const KSVGrid* g : {nx, ny, nz, ux, uy, uz})
        if (g && !g->cells) return ksverr::kInvalidState;
    for (const KSVGrid* g : {&vy, &vz, &obstacle})
        if (!(g->resolution == vx.resolution)) return ksverr::kResolutionsDontMatch;
    if (vy.bitDepth != vx.bitDepth || vz.bitDepth != vx.bitDepth) return ksverr::kBitDepthsDontMatch;
    // 8-bit velocities are rejected, and the obstacle must be a 16-bit half grid.
    if (vx.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (obstacle.bitDepth != bitDepth16) return ksverr::kObstacleNotHalf;
    if (PartlyGiven(nx, ny, nz) || PartlyGiven(ux, uy, uz)) return ksverr::kNullPointer;
    // Given triples have cells (checked above): only their layout is left.
    if (const int code = nx ? ksvgrid::TripleCode(vx, *nx, *ny, *nz) : 0) return code;
    if (const int code = ux ? ksvgrid::TripleCode(vx, *ux, *uy, *uz) : 0) return code;
    const bool haveNormal = nx != nullptr;
    // The interface types need normals; without them the call falls back to removing inflow.
    if (!haveNormal && (type == boundary_interface || type == boundary_interfaceBlend)) type = boundary_inflow;
    if (type != boundary_blend && type != boundary_inflow && type != boundary_interface &&
        type != boundary_interfaceBlend)
        return ksverr::kIllegalParameter;

    const int64_t sy = vx.resolution.x, sz = vx.sliceXY;
    // The steps follow the kNeighbourBit order: x by 1, y by one row, z by one slice.
    const Scene s{HalfCells(&obstacle), AnyTriple(nx, ny, nz), AnyTriple(ux, uy, uz), vx.resolution,
                  {-1, 1, -sy, sy, -sz, sz}};
    const bool threaded = vx.IsThreaded();
    const KSVVector3i all{vx.resolution.x - 1, vx.resolution.y - 1, vx.resolution.z - 1};

    // Blend and inflow work cell by cell, with no flags and no neighbour reads.
    if (type == boundary_blend || type == boundary_inflow) {
        ForSolverDepth(vx.bitDepth, [&](auto D) {
            constexpr int d = decltype(D)::value;
            const VectorCells<d> v(vx, vy, vz);
            ksvgrid::ForRegion(vx, threaded, {0, 0, 0}, all, [&](const ksvgrid::CellAt& c) {
                if (type == boundary_blend)
                    BlendTowardObstacle<d>(v, s, c.index);
                else
                    RemoveInflow<d>(v, s, c.index);
            });
        });
        return 0;
    }

    // Per-call flags are charged to no record.
    KSVMemory uncharged;
    // Two bytes per cell hold one uint16_t flag word.
    ksvgrid::Scratch flags(flagsTemp, uncharged, vx.cellCount * 2);
    if (!flags.data()) return ksverr::kMemory;
    // boundary_interfaceBlend uses the three-class split and fractional weights;
    // boundary_interface uses the 0.5 split.
    const bool three = type == boundary_interfaceBlend;
    Classify(flags.as<uint16_t>(), vx, s, three, threaded);
    ForSolverDepth(vx.bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        Interface<d>(VectorCells<d>(vx, vy, vz), s, flags.as<uint16_t>(), vx, three, threaded);
    });
    return 0;
}
