// The surface a build will make, estimated before anything is allocated:
// the triangles the tiles' marching cubes (or tetrahedra) cut, from the
// particles' own field. The cubes where a triangle can be (within some
// particle's reach, blur included) are gathered in coarse cells; a
// deterministic sample of small blocks of them is drawn as the tiles draw
// (every shape that reaches the block, in cells, with the sphere's ramp,
// its coverage of the cells at its surface and its least size), blurred as
// the tiles blur and cut at the iso value, and the triangles of the sample
// stand for those of every block. (The sum of the spheres' areas overshoots
// any overlapping cloud by far: a cloud's surface is what its field makes
// of it.)
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVOwnedArray.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// Far beyond any cell a checked record reaches (the coordinate limit over
// the cells is 2^22), and within a key's 21 bits over the coarsest cells.
constexpr double kFar = 1099511627776.0;  // 2^40
// The cell below x (FloorCell) or above it (CeilCell), held within +-kFar
// (a NaN at -kFar): every setting, checked or not, gives cells the
// estimate can count in. Within +-kFar the truncation is exact and one
// step rounds it (std::floor is a call where the base instruction set has
// no rounding, and these run per particle).
int64_t FloorCell(double x)
{
    if (!(x > -kFar)) return -int64_t(kFar);
    if (!(x < kFar)) return int64_t(kFar);
    const int64_t t = int64_t(x);
    return double(t) > x ? t - 1 : t;
}
int64_t CeilCell(double x)
{
    if (!(x > -kFar)) return -int64_t(kFar);
    if (!(x < kFar)) return int64_t(kFar);
    const int64_t t = int64_t(x);
    return double(t) < x ? t + 1 : t;
}

constexpr double kOwnRadius = 0.62035;  // a cell's own sphere (of volume 1)

// A particle's shape in cells from the sample's origin: a sphere of radius
// R (at least 1.5 cells) whose value is full up to e and falls to 0 at R
// along `curve`, at c, or a streak's spheres from c - h to c + h, `along`
// samples a cell.
struct Shape
{
    float c[3], h[3];
    float R, e, k2;  // k2 = 1 / (R - e)
    float weight;    // value times opacity (a streak's: per sample)
    float along;     // samples a cell along a streak; 0 for a point
    int32_t index;   // the particle's
    int16_t table;   // the radial table of the shape, or -1: worked out cell by cell
    uint8_t curve;   // KSVGrid falloff of the edge
    uint8_t add;     // the add mode; blend and set are taken as the larger value

    // The half width of the box the shape draws into, on axis k.
    double Half(int k) const { return std::fabs(double(h[k])) + double(R) + kOwnRadius; }

    // The ramp at a squared distance (the drawing's RadialRamps::At).
    double Ramp(double d2) const
    {
        if (d2 <= double(e) * e) return 1.0;
        const double P = 1.0 - (std::sqrt(d2) - e) * k2;
        switch (curve) {
            case KSVGrid::falloff_root: return std::sqrt(std::max(P, 0.0));
            case KSVGrid::falloff_square: return P * P;
            case KSVGrid::falloff_cube: return P * P * P;
            default: return P;
        }
    }

    // Cover's cheaper likeness over the middle's distance alone (for the
    // streaks' many samples): the ramp, and a cell's width at the surface.
    double Radial(double d2) const
    {
        const double d = std::sqrt(d2), cover = (double(R) + kOwnRadius - d) * (0.5 / kOwnRadius);
        if (!(cover > 0.0)) return 0.0;
        return std::min(cover, 1.0) * (d2 < double(R) * R ? Ramp(d2) : 0.0);
    }

    // The share of the cell whose middle lies at (x, y, z) from the centre
    // that the sphere draws (the drawing's CoverageOf): a cell wholly inside
    // takes the ramp's mean over its near corner, far corner and middle, a
    // cell at the surface the lens of its own sphere times the ramps of
    // those of the three inside.
    double Cover(double x, double y, double z) const
    {
        double n2 = 0.0, f2 = 0.0;
        for (const double v : {x, y, z}) {
            const double a = std::fabs(v);
            n2 += a > 0.5 ? (a - 0.5) * (a - 0.5) : 0.0;
            f2 += (a + 0.5) * (a + 0.5);
        }
        const double m2 = x * x + y * y + z * z, r2 = double(R) * R;
        if (r2 >= f2) return (Ramp(n2) + Ramp(f2) + Ramp(m2)) * (1.0 / 3.0);
        const double dm = std::sqrt(m2), RR = kOwnRadius + R;
        if (dm >= RR) return 0.0;
        double U = 0.3333292;
        if (R < kOwnRadius + dm) {
            const double V = 3.141592653589793 * (RR - dm) * (RR - dm) *
                             (dm * dm + 2.0 * dm * RR - 3.0 * (double(R) * R + 0.384834141) + 3.7221 * R) / (12.0 * dm);
            if (!(V > 0.0)) return 0.0;
            U = 0.33333 * V;
        }
        double sum = 0.0;
        if (n2 < r2) sum += Ramp(n2);
        if (f2 < r2) sum += Ramp(f2);
        if (m2 < r2) sum += Ramp(m2);
        return U * sum;
    }
};

// The coverage of a sphere shared by many particles against the squared
// distance of a cell's middle, its mean over a cell's directions (64 spread
// evenly over the sphere).
class RadialTable
{
public:
    static constexpr int kSteps = 256;

    explicit RadialTable(const Shape& s)
    {
        constexpr int kDirections = 64;
        double directions[kDirections][3];
        for (int j = 0; j < kDirections; ++j) {
            const double z = 1.0 - (2.0 * j + 1.0) / kDirections, r = std::sqrt(1.0 - z * z);
            const double a = 2.399963229728653 * j;  // the golden angle
            directions[j][0] = r * std::cos(a);
            directions[j][1] = r * std::sin(a);
            directions[j][2] = z;
        }
        const double reach = double(s.R) + kOwnRadius;
        m_scale = double(kSteps) / (reach * reach);
        for (int k = 0; k <= kSteps; ++k) {
            const double d = std::sqrt(double(k) / m_scale);
            double sum = 0.0;
            for (const auto& u : directions) sum += s.Cover(d * u[0], d * u[1], d * u[2]);
            m_values[k] = float(sum / kDirections);
        }
        m_values[kSteps + 1] = 0.0f;
    }

    float At(double d2) const
    {
        const double x = d2 * m_scale;
        if (!(x < double(kSteps))) return 0.0f;
        const int k = int(x);
        const float f = float(x - double(k));
        return m_values[k] + f * (m_values[k + 1] - m_values[k]);
    }

private:
    double m_scale;
    float m_values[kSteps + 2];
};

// The shapes of a record in cells, with the tables of the spheres that
// particles share (at most kTables of them; the others are worked out cell
// by cell).
class Shapes
{
public:
    static constexpr int kTables = 8;

    explicit Shapes(const KSVPolygonizer& p) : m_p(p)
    {
        m_invCell = double(p.pzResolution);
        m_boxes = p.scl && p.rot && p.sclCount >= p.posCount && p.rotCount >= p.posCount;
        const KSVVector3f& first = p.pos[0];
        for (int k = 0; k < 3; ++k) m_origin[k] = std::floor(double((&first.x)[k]) * m_invCell);
    }

    const double* Origin() const { return m_origin; }
    const RadialTable& Table(int k) const { return m_tables[size_t(k)]; }

    // A sphere's shape whose table is not yet looked up (Make).
    static constexpr int16_t kUnset = -2;

    // The first spheres a run of particles meets, in the order met: the
    // tables go to the first kTables spheres of the whole cloud, and a run
    // can give no more than those of its first kTables that the runs before
    // it did not.
    struct FirstSpheres
    {
        static constexpr int kMost = kTables;
        Shape shapes[kMost];
        int count = 0, last = -1;

        void Note(const Shape& s)
        {
            if (count == kMost || (last >= 0 && Alike(shapes[last], s))) return;
            for (int k = 0; k < count; ++k)
                if (Alike(shapes[k], s)) {
                    last = k;
                    return;
                }
            shapes[count] = s;
            last = count++;
        }
    };

    // Particle i's shape with its table, as the particles come in order.
    Shape Of(int i)
    {
        Shape s = Make(i);
        if (s.table == kUnset) s.table = TableOf(s);
        return s;
    }

    // The tables for the spheres the runs met first, run after run: as Of
    // particle by particle would give them.
    void Register(const FirstSpheres& f)
    {
        for (int k = 0; k < f.count; ++k) TableOf(f.shapes[k]);
    }

    // The table of a sphere once every run is registered (-1: none); `last`
    // the caller's table found last.
    int16_t TableFor(const Shape& s, int16_t& last) const
    {
        if (last >= 0 && Keys(size_t(last), s)) return last;
        for (size_t k = 0; k < m_tables.size(); ++k)
            if (Keys(k, s)) return last = int16_t(k);
        return -1;
    }

    // Particle i's shape as the tiles draw it (TileWork::DrawParticle and
    // the sphere drawing): boxes as spheres of their volume, anisotropy as
    // the spheres it stretches (it keeps their volume). A sphere's table is
    // kUnset.
    Shape Make(int i) const
    {
        const KSVPolygonizer& p = m_p;
        Shape s;
        s.index = i;
        const KSVVector3f& at = p.pos[i];
        double r = Entry(p.rad, p.radCount, i), f = Entry(p.fof, p.fofCount, i);
        double a = std::min(1.0, std::max(0.0, double(Entry(p.opa, p.opaCount, i))));
        const double v = Entry(p.iso, p.isoCount, i);
        if (m_boxes) {
            const KSVVector3f& q = p.scl[i];
            const double scale = std::cbrt(std::fabs(double(q.x) * double(q.y) * double(q.z)));
            r *= scale;
            f *= scale;
        }
        double mv[3] = {0.0, 0.0, 0.0}, o = 0.0;
        s.along = 0.0f;
        bool streak = false;
        if (p.mppActive) {
            const MpProperty& m = MotionProperty(p, i);
            if (DrawsStreak(m)) {
                const KSVVector3f& vel = p.vel[i];
                for (int k = 0; k < 3; ++k) mv[k] = double(m.velocityScale) * double((&vel.x)[k]) * m_invCell;
                const double L = std::sqrt(mv[0] * mv[0] + mv[1] * mv[1] + mv[2] * mv[2]);
                double e = 2.0 * (r + f) * m_invCell;
                if (L > 1e-6 * m_invCell && e > 1e-12 * m_invCell && std::isfinite(L)) {
                    const double k = std::min(1.0, std::max(0.0, double(m.shrink)));
                    const double q = 1.0 - k + k / std::sqrt(L / e + 1.0);
                    r *= q;
                    f *= q;
                    e *= q;
                    const double h = 1.0 / double(m.samplesPerCell);
                    if (e > h) a /= std::min(e, L) / h + 1.0;
                    o = std::min(0.5, std::max(-0.5, double(m.offset)));
                    s.along = float(m.samplesPerCell);
                    // The samples run a step past either end.
                    const double grow = 1.0 + 2.0 * h / L;
                    for (int k = 0; k < 3; ++k) {
                        s.c[k] = float(double((&at.x)[k]) * m_invCell + o * mv[k] - m_origin[k]);
                        s.h[k] = float(0.5 * grow * mv[k]);
                    }
                    streak = true;
                }
            }
        }
        if (!streak)
            for (int k = 0; k < 3; ++k) {
                s.c[k] = float(double((&at.x)[k]) * m_invCell - m_origin[k]);
                s.h[k] = 0.0f;
            }
        const double R = std::fabs((r + f) * m_invCell);
        double drawn = R, q = 1.0;
        if (drawn < 1.5) {
            q = drawn * drawn * drawn / 3.375;
            drawn = 1.5;
        }
        const uint8_t curve = Entry(p.typ, p.typCount, i);
        const double fe = curve == KSVGrid::falloff_none
                              ? 1.0
                              : std::min(1.0, std::max(0.0, R > 0.0 ? std::fabs(r) * m_invCell / R : 0.0));
        s.R = float(drawn);
        s.e = float(std::min(fe * drawn, drawn - 1.0));
        s.k2 = float(1.0 / (drawn - double(s.e)));
        s.curve = uint8_t(curve == KSVGrid::falloff_none ? int(KSVGrid::falloff_linear) : curve);
        s.weight = float(v * a * q);
        s.add = Entry(p.mod, p.modCount, i) == KSVGrid::drawMode_add ? 1 : 0;
        s.table = streak ? -1 : kUnset;
        return s;
    }

private:
    const KSVPolygonizer& m_p;
    double m_invCell;
    bool m_boxes;
    double m_origin[3];
    std::vector<RadialTable> m_tables;
    std::vector<float> m_keys;  // R, e, curve of each table
    int16_t m_last = 0;         // the table found last

    int16_t TableOf(const Shape& s)
    {
        // (Most clouds share one sphere: the last table found first.)
        const size_t last = size_t(m_last);
        if (last < m_tables.size() && Keys(last, s)) return m_last;
        for (size_t k = 0; k < m_tables.size(); ++k)
            if (Keys(k, s)) return m_last = int16_t(k);
        if (m_tables.size() >= size_t(kTables)) return -1;
        m_tables.emplace_back(s);
        m_keys.insert(m_keys.end(), {s.R, s.e, float(s.curve)});
        return m_last = int16_t(m_tables.size() - 1);
    }
    bool Keys(size_t k, const Shape& s) const
    {
        return m_keys[3 * k] == s.R && m_keys[3 * k + 1] == s.e && m_keys[3 * k + 2] == float(s.curve);
    }
    // Whether two spheres share a table.
    static bool Alike(const Shape& a, const Shape& b) { return a.R == b.R && a.e == b.e && a.curve == b.curve; }
};

// A box of lattice points (cells from the origin) from lo to hi, inclusive.
struct Box
{
    int64_t lo[3], hi[3];
};

// The points whose cells (their middles half a cell on) a shape draws into,
// grown by `grow` cells (the blur's reach).
Box Points(const Shape& s, double grow)
{
    Box b;
    for (int k = 0; k < 3; ++k) {
        const double half = s.Half(k) + grow;
        b.lo[k] = FloorCell(double(s.c[k]) - half - 0.5);
        b.hi[k] = CeilCell(double(s.c[k]) + half - 0.5);
    }
    return b;
}

// The shapes by where they are, in levels of the half width of what they
// draw: level l holds those up to w0 2^l cells, in cells of twice that, so
// that a box grown by the half width meets few of a level's cells. Each
// level keeps its shapes in the order of their buckets.
class ShapeGrid
{
public:
    // Each shape worked out once, then moved to its level and bucket, on a
    // team of `team` threads: every step gives what one thread would.
    ShapeGrid(Shapes& shapes, int n, int team)
    {
        std::vector<double> sample, radii;
        for (int i = 0; i < n; i += std::max(1, n / 1024)) {
            const Shape s = shapes.Of(i);
            sample.push_back(HalfWidth(s));
            radii.push_back(std::min(double(s.R) + kOwnRadius, kFar));
        }
        std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
        m_w0 = std::max(1.0, std::min(sample[sample.size() / 2], kFar));
        std::nth_element(radii.begin(), radii.begin() + radii.size() / 2, radii.end());
        m_r0 = std::max(1.0, std::min(radii[radii.size() / 2], kFar));
        for (int l = 0; l < kLevels; ++l) {
            m_widths[l] = m_w0 * std::ldexp(1.0, l);
            m_levels[l].size = 2.0 * m_widths[l];
        }
        // Each shape's level and the hash of its cell there (a bucket is
        // the hash's low bits, and a level's buckets fit in 32). The large
        // arrays are the library's blocks: once the check lets them go, the
        // build takes their pages over instead of asking the system again.
        ksvmem::OwnedArray<Shape> made(m_memory);
        ksvmem::OwnedArray<uint32_t> bucket(m_memory);
        ksvmem::OwnedArray<uint8_t> level(m_memory);
        m_count = n;
        Take(made, n);
        Take(bucket, n);
        Take(level, n);
        const int64_t runs = (int64_t(n) + kRun - 1) / kRun;
        std::vector<Shapes::FirstSpheres> firsts(static_cast<size_t>(runs));
        std::vector<int> counts(size_t(runs) * kLevels, 0);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t r = 0; r < runs; ++r) {
            int* const count = &counts[size_t(r) * kLevels];
            int16_t last = -1;
            for (int i = int(r * kRun), end = int(std::min<int64_t>(n, (r + 1) * kRun)); i < end; ++i) {
                Shape& s = made[i] = shapes.Make(i);
                // Spheres the sample met have their tables already; others
                // wait for the runs to be taken in order.
                if (s.table == Shapes::kUnset) {
                    const int16_t table = shapes.TableFor(s, last);
                    if (table >= 0)
                        s.table = table;
                    else
                        firsts[size_t(r)].Note(s);
                }
                const int l = LevelOf(s);
                level[i] = uint8_t(l);
                bucket[i] = uint32_t(CellHash(m_levels[l], s));
                count[l]++;
            }
        }
        for (int64_t r = 0; r < runs; ++r) {
            shapes.Register(firsts[size_t(r)]);
            for (int l = 0; l < kLevels; ++l) m_levels[l].count += counts[size_t(r) * kLevels + size_t(l)];
        }
        // Each level's buckets and their starts, one run after another.
        uint32_t first = 0;
        int64_t starts = 0;
        for (int l = 0; l < kLevels; ++l) {
            Level& v = m_levels[l];
            v.first = first;
            v.start = starts;
            if (!v.count) continue;
            first += uint32_t(v.count);
            v.mask = 1;
            while (v.mask < uint64_t(v.count)) v.mask <<= 1;
            starts += int64_t(v.mask) + 1;
            --v.mask;
        }
        if (!m_starts.AllocateZero(std::max<int64_t>(starts, 1))) throw std::bad_alloc();
        uint32_t* const start = m_starts.get();
#pragma omp parallel for schedule(static) num_threads(team)
        for (int i = 0; i < n; ++i) {
            const Level& v = m_levels[level[i]];
            bucket[i] &= uint32_t(v.mask);
#pragma omp atomic
            start[v.start + bucket[i] + 1]++;
        }
        for (const Level& v : m_levels)
            for (uint64_t b = 1; v.count && b <= v.mask + 1; ++b) start[v.start + b] += start[v.start + b - 1];
        // Each shape to its place: its level's, then its bucket's in the
        // order of the particles (the starts count on as they are filled,
        // then each takes its predecessor's end back). Each thread fills the
        // buckets of its share of the starts, reading the particles in order.
        Take(m_shapes, n);
#pragma omp parallel num_threads(team)
        {
            int64_t lo = 0, hi = 0;
            ksvthread::ThreadShare(starts, omp_get_num_threads(), omp_get_thread_num(), lo, hi);
            int16_t last = -1;
            for (int i = 0; i < n; ++i) {
                const Level& v = m_levels[level[i]];
                const int64_t b = v.start + int64_t(bucket[i]);
                if (b < lo || b >= hi) continue;
                Shape& s = m_shapes[v.first + start[b]++] = made[i];
                if (s.table == Shapes::kUnset) s.table = shapes.TableFor(s, last);
            }
        }
        for (const Level& v : m_levels)
            for (uint64_t b = v.mask + 1; v.count && b > 0; --b) start[v.start + b] = start[v.start + b - 1];
        for (const Level& v : m_levels)
            if (v.count) start[v.start] = 0;
    }

    double TypicalHalfWidth() const { return m_w0; }
    // The median reach of a shape's spheres (without its streak).
    double TypicalReach() const { return m_r0; }

    // fn(shape) for every shape whose drawn box may meet `box` (a cell's
    // slack), once each (a level's buckets are read once, in the order their
    // cells are first met, and each shape lies in one).
    template <typename Fn>
    void Near(const Box& box, std::vector<uint64_t>& seen, Fn fn) const
    {
        for (int l = 0; l < kLevels; ++l) {
            const Level& v = m_levels[l];
            if (!v.count) continue;
            const double grow = 0.5 * v.size;  // the largest half width of the level
            int64_t lo[3], hi[3];
            double cells = 1.0;
            for (int k = 0; k < 3; ++k) {
                lo[k] = FloorCell((double(box.lo[k]) - grow) / v.size);
                hi[k] = FloorCell((double(box.hi[k]) + 1.0 + grow) / v.size);
                cells *= double(hi[k] - lo[k] + 1);
            }
            if (cells > double(v.mask + 1)) {
                // A box wider than the level: every bucket once.
                for (uint64_t b = 0; b <= v.mask; ++b) Visit(v, b, box, fn);
                continue;
            }
            // Each cell's bucket and place; by bucket, the first place of
            // each kept; back in the order of the places.
            seen.clear();
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                        const int64_t c[3] = {x, y, z};
                        seen.push_back((Hash(c) & v.mask) << 32 | uint64_t(seen.size()));
                    }
            std::sort(seen.begin(), seen.end());
            size_t kept = 0;
            uint64_t last = ~uint64_t(0);
            for (size_t i = 0; i < seen.size(); ++i) {
                const uint64_t bucket = seen[i] >> 32;
                if (bucket != last) seen[kept++] = seen[i] << 32 | bucket;
                last = bucket;
            }
            seen.resize(kept);
            std::sort(seen.begin(), seen.end());
            for (const uint64_t k : seen) Visit(v, k & 0xFFFFFFFFu, box, fn);
        }
    }

    // fn(shape, d2) for every shape whose particle lies within `radius`
    // cells of `at` (d2: the squared distance in cells), unless the search
    // would read more than `most` cells of a level: false then, and fn may
    // have met some.
    template <typename Fn>
    bool Within(const double at[3], double radius, double most, std::vector<uint32_t>& seen, Fn fn) const
    {
        const double r2 = radius * radius;
        for (const Level& v : m_levels) {
            if (!v.count) continue;
            int64_t lo[3], hi[3];
            double cells = 1.0;
            for (int k = 0; k < 3; ++k) {
                lo[k] = FloorCell((at[k] - radius) / v.size);
                hi[k] = FloorCell((at[k] + radius) / v.size);
                cells *= double(hi[k] - lo[k] + 1);
            }
            if (cells > most) return false;
            auto visit = [&](uint64_t b) {
                for (uint32_t k = m_starts[v.start + int64_t(b)]; k < m_starts[v.start + int64_t(b) + 1]; ++k) {
                    const Shape& s = m_shapes[v.first + k];
                    const double d[3] = {double(s.c[0]) - at[0], double(s.c[1]) - at[1], double(s.c[2]) - at[2]};
                    const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                    if (d2 <= r2) fn(s, d2);
                }
            };
            if (cells > double(v.mask + 1)) {
                for (uint64_t b = 0; b <= v.mask; ++b) visit(b);
                continue;
            }
            // Cells that share a bucket are read once.
            seen.clear();
            for (int64_t z = lo[2]; z <= hi[2]; ++z)
                for (int64_t y = lo[1]; y <= hi[1]; ++y)
                    for (int64_t x = lo[0]; x <= hi[0]; ++x) {
                        const int64_t c[3] = {x, y, z};
                        seen.push_back(uint32_t(Hash(c) & v.mask));
                    }
            std::sort(seen.begin(), seen.end());
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
            for (const uint32_t b : seen) visit(b);
        }
        return true;
    }

    // fn(shape, level) for every shape, level by level.
    template <typename Fn>
    void All(Fn fn) const
    {
        Some(0, Count(), fn);
    }
    // The same for the shapes at places from..to of that order.
    template <typename Fn>
    void Some(int64_t from, int64_t to, Fn fn) const
    {
        for (int l = 0; l < kLevels; ++l) {
            const Level& v = m_levels[l];
            const int64_t lo = std::max<int64_t>(from, v.first), hi = std::min<int64_t>(to, int64_t(v.first) + v.count);
            for (int64_t k = lo; k < hi; ++k) fn(m_shapes[k], l);
        }
    }
    int64_t Count() const { return m_count; }
    // The shape at place k of that order.
    const Shape& At(int64_t k) const { return m_shapes[k]; }
    // A half width no shape of level l passes (infinite for the last
    // level, which holds the widest whatever they are).
    double Widest(int l) const { return l < kLevels - 1 ? m_widths[l] : INFINITY; }

private:
    static constexpr int kLevels = 48;
    // The particles a thread works out at a time.
    static constexpr int64_t kRun = 16384;
    struct Level
    {
        int count = 0;
        double size = 0.0;
        uint64_t mask = 0;
        uint32_t first = 0;  // its first shape's place
        int64_t start = 0;   // its first bucket's start in m_starts; mask + 2 of them
    };
    KSVMemory m_memory;  // the grid's own record, without a limit
    ksvmem::OwnedArray<Shape> m_shapes{m_memory};     // level by level, each in the order of its buckets
    ksvmem::OwnedArray<uint32_t> m_starts{m_memory};  // each bucket's first shape, within its level

    template <typename T>
    static void Take(ksvmem::OwnedArray<T>& a, int64_t count)
    {
        if (!a.Allocate(std::max<int64_t>(count, 1))) throw std::bad_alloc();
    }
    int64_t m_count = 0;
    double m_w0 = 1.0, m_r0 = 1.0;
    double m_widths[kLevels];  // the widest half width of each level, w0 2^l
    Level m_levels[kLevels];

public:
    static double HalfWidth(const Shape& s)
    {
        const double w = std::max({s.Half(0), s.Half(1), s.Half(2)});
        return w < kFar ? w : kFar;  // a NaN too
    }

private:
    int LevelOf(const Shape& s) const
    {
        const double w = HalfWidth(s);
        int l = 0;
        while (l < kLevels - 1 && w > m_widths[l]) ++l;
        return l;
    }

    static uint64_t CellHash(const Level& v, const Shape& s)
    {
        int64_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = FloorCell(double(s.c[k]) / v.size);
        return Hash(c);
    }

    static uint64_t Hash(const int64_t c[3])
    {
        const uint64_t h = uint64_t(c[0]) * 0x9E3779B97F4A7C15ull ^ uint64_t(c[1]) * 0xC2B2AE3D27D4EB4Full ^
                           uint64_t(c[2]) * 0x165667B19E3779F9ull;
        return h ^ (h >> 29);
    }

    template <typename Fn>
    void Visit(const Level& v, uint64_t b, const Box& box, Fn& fn) const
    {
        // The box's points as the cells' middles, a cell wider each way.
        float lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            lo[k] = float(box.lo[k]) - 0.5f;
            hi[k] = float(box.hi[k]) + 1.5f;
        }
        for (uint32_t k = m_starts[v.start + int64_t(b)]; k < m_starts[v.start + int64_t(b) + 1]; ++k) {
            const Shape& s = m_shapes[v.first + k];
            bool meets = true;
            for (int a = 0; a < 3 && meets; ++a) {
                const float half = std::fabs(s.h[a]) + s.R + float(kOwnRadius);
                meets = s.c[a] + half >= lo[a] && s.c[a] - half <= hi[a];
            }
            if (meets) fn(s);
        }
    }
};

// The coarse cells of `size` cubes an axis where a triangle can be: every
// cell some shape's blurred field reaches, once each, in the order first
// reached.
class Domain
{
public:
    // size: a power of two.
    explicit Domain(int64_t size) : m_size(size)
    {
        while ((int64_t(1) << m_shift) < size) ++m_shift;
        m_table.assign(1024, kEmpty);
    }
    Domain(Domain&&) = default;
    Domain& operator=(Domain&&) = default;

    // The cells of the cubes lo..hi (inclusive); false once `most` cells are held.
    bool Add(const int64_t lo[3], const int64_t hi[3], size_t most)
    {
        int64_t a[3], b[3];
        for (int k = 0; k < 3; ++k) {
            a[k] = FloorDiv(lo[k]);
            b[k] = FloorDiv(hi[k]);
        }
        for (int64_t z = a[2]; z <= b[2]; ++z)
            for (int64_t y = a[1]; y <= b[1]; ++y)
                for (int64_t x = a[0]; x <= b[0]; ++x) {
                    if (m_cells.size() >= most) return false;
                    Insert(uint64_t(x + kOffset) | uint64_t(y + kOffset) << 21 | uint64_t(z + kOffset) << 42);
                }
        return true;
    }

    // The key of the cell holding cube c, and that cell added by its key.
    uint64_t KeyOf(const int64_t c[3]) const
    {
        return uint64_t(FloorDiv(c[0]) + kOffset) | uint64_t(FloorDiv(c[1]) + kOffset) << 21 |
               uint64_t(FloorDiv(c[2]) + kOffset) << 42;
    }
    void AddKey(uint64_t key) { Insert(key); }

    // Every cell held so far with its 26 neighbours; false once `most`
    // cells are held.
    bool Dilate(size_t most)
    {
        const std::vector<uint64_t> held = m_cells;
        for (const uint64_t key : held) {
            if (m_cells.size() >= most) return false;
            int64_t c[3];
            for (int a = 0; a < 3; ++a) c[a] = int64_t((key >> (21 * a)) & 0x1FFFFF);
            for (int64_t z = std::max<int64_t>(c[2] - 1, 0); z <= std::min<int64_t>(c[2] + 1, 0x1FFFFF); ++z)
                for (int64_t y = std::max<int64_t>(c[1] - 1, 0); y <= std::min<int64_t>(c[1] + 1, 0x1FFFFF); ++y)
                    for (int64_t x = std::max<int64_t>(c[0] - 1, 0); x <= std::min<int64_t>(c[0] + 1, 0x1FFFFF); ++x)
                        Insert(uint64_t(x) | uint64_t(y) << 21 | uint64_t(z) << 42);
        }
        return m_cells.size() < most;
    }

    size_t Count() const { return m_cells.size(); }
    int64_t Size() const { return m_size; }
    // The first cube of cell k.
    void First(size_t k, int64_t out[3]) const
    {
        const uint64_t key = m_cells[k];
        for (int a = 0; a < 3; ++a) out[a] = (int64_t((key >> (21 * a)) & 0x1FFFFF) - kOffset) * m_size;
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    static constexpr int64_t kOffset = int64_t(1) << 20;
    int64_t m_size;
    int m_shift = 0;  // log2 of m_size
    std::vector<uint64_t> m_table, m_cells;

    // The cell of c, rounded down (an arithmetic shift: below 0 too).
    int64_t FloorDiv(int64_t c) const
    {
        const int64_t q = c >> m_shift;
        return std::min(std::max(q, -kOffset), kOffset - 1);
    }

    // Every bit of the key moves the slot's low bits (a product alone would
    // leave z out of them and pile a column of cells onto one run of slots).
    static uint64_t Slot(uint64_t key)
    {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        return key;
    }

    void Insert(uint64_t key)
    {
        const uint64_t mask = m_table.size() - 1;
        for (uint64_t h = Slot(key);; ++h) {
            uint64_t& slot = m_table[h & mask];
            if (slot == key) return;
            if (slot == kEmpty) {
                slot = key;
                m_cells.push_back(key);
                if (2 * m_cells.size() > m_table.size()) Grow();
                return;
            }
        }
    }

    void Grow()
    {
        m_table.assign(m_table.size() * 2, kEmpty);
        const uint64_t mask = m_table.size() - 1;
        for (const uint64_t key : m_cells) {
            uint64_t h = Slot(key);
            while (m_table[h & mask] != kEmpty) ++h;
            m_table[h & mask] = key;
        }
    }
};

// A small generator of our own: the same sample on every system.
struct SampleRng
{
    uint64_t s;
    explicit SampleRng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    int64_t Below(int64_t n) { return n > 0 ? int64_t(Next() % uint64_t(n)) : 0; }
};

// The field of one block of edge^3 cubes: the shapes drawn onto its
// lattice points with the blur's margin, blurred, and its cubes cut.
class Block
{
public:
    // The edge of the blocks taken at random: small, so that a sample of
    // them reads a cloud's surface wherever it is (a block's margin is the
    // blur's; larger blocks, where every one is taken, draw each shape into
    // fewer of them).
    static constexpr int kSmallEdge = 4;
    static constexpr int kLargeEdge = 16;

    Block(const KSVPolygonizer& p, const Shapes& shapes, int blur, int edge)
        : m_p(p), m_shapes(shapes), m_blur(blur), m_edge(edge)
    {
        m_side = edge + 1 + 2 * blur;
        m_field.assign(size_t(m_side) * m_side * m_side, 0.0f);
        m_scratch.resize(m_field.size());
        m_weight = p.pzBlur > 0.0f ? std::min(p.pzBlur, 65536.0f) : 0.0f;
        m_tetra = p.pzMethod == 2;
    }

    // The points drawn so far (a shape's points in a block each): the
    // sample's own work.
    double Evaluations() const { return m_evaluations; }

    // The triangles of the cubes lo..lo + edge - 1; fn(cube, triangles) for
    // each cube that has some.
    template <typename Fn>
    void Cut(const ShapeGrid& grid, const int64_t lo[3], Fn fn)
    {
        std::fill(m_field.begin(), m_field.end(), 0.0f);
        Box points;
        for (int k = 0; k < 3; ++k) {
            m_first[k] = lo[k] - m_blur;
            points.lo[k] = m_first[k];
            points.hi[k] = m_first[k] + m_side - 1;
        }
        grid.Near(points, m_seen, [&](const Shape& s) { Draw(s); });
        Blur();
        m_evaluations += double(m_blur) * double(m_field.size());
        const float iso = m_p.pzIsoValue;
        const int S = m_side, B = m_blur;
        for (int z = 0; z < m_edge; ++z)
            for (int y = 0; y < m_edge; ++y) {
                const float* row[4] = {&m_field[size_t(((z + B) * S + y + B) * S + B)],
                                       &m_field[size_t(((z + B) * S + y + B + 1) * S + B)],
                                       &m_field[size_t(((z + B + 1) * S + y + B) * S + B)],
                                       &m_field[size_t(((z + B + 1) * S + y + B + 1) * S + B)]};
                for (int x = 0; x < m_edge; ++x) {
                    // Corners 0 (0,0,0) 1 (1,0,0) 2 (1,1,0) 3 (0,1,0) 4 (0,0,1) 5 (1,0,1) 6 (1,1,1) 7 (0,1,1).
                    const int index = (row[0][x] < iso ? 1 : 0) | (row[0][x + 1] < iso ? 2 : 0) |
                                      (row[1][x + 1] < iso ? 4 : 0) | (row[1][x] < iso ? 8 : 0) |
                                      (row[2][x] < iso ? 16 : 0) | (row[2][x + 1] < iso ? 32 : 0) |
                                      (row[3][x + 1] < iso ? 64 : 0) | (row[3][x] < iso ? 128 : 0);
                    const int t = m_tetra ? ksvsurf::kTetraTriangles[index] : ksvsurf::kCubeTriangles[index];
                    if (t) {
                        const int64_t cube[3] = {lo[0] + x, lo[1] + y, lo[2] + z};
                        fn(cube, t);
                    }
                }
            }
    }

private:
    const KSVPolygonizer& m_p;
    const Shapes& m_shapes;
    int m_blur, m_edge, m_side;
    float m_weight;
    bool m_tetra;
    int64_t m_first[3] = {0, 0, 0};
    std::vector<float> m_field, m_scratch;
    std::vector<uint64_t> m_seen;
    double m_evaluations = 0.0;

    void Put(int x, int y, int z, const Shape& s, double value)
    {
        float& cell = m_field[size_t((z * m_side + y) * m_side + x)];
        const float add = float(double(s.weight) * value);
        if (s.add)
            cell += add;
        else
            cell = std::max(cell, add);
    }

    // Whether the segment of streak s (its middle at c in the block's
    // points) passes within its reach of the block (a sphere about the
    // block's middle).
    bool NearSegment(const Shape& s, const double c[3]) const
    {
        const double m = 0.5 * double(m_side - 1);
        const double d[3] = {2.0 * s.h[0], 2.0 * s.h[1], 2.0 * s.h[2]};
        const double a[3] = {m - (c[0] - s.h[0]), m - (c[1] - s.h[1]), m - (c[2] - s.h[2])};
        const double L2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        const double u = L2 > 0.0 ? std::min(1.0, std::max(0.0, (a[0] * d[0] + a[1] * d[1] + a[2] * d[2]) / L2)) : 0.0;
        double q2 = 0.0;
        for (int k = 0; k < 3; ++k) q2 += (a[k] - u * d[k]) * (a[k] - u * d[k]);
        const double reach = double(s.R) + kOwnRadius + 0.8660254 * double(m_side);
        return q2 <= reach * reach;
    }

    void Draw(const Shape& s)
    {
        // The block's points within the shape's reach.
        const Box reach = Points(s, 0.0);
        int from[3], to[3];
        for (int k = 0; k < 3; ++k) {
            from[k] = int(std::max<int64_t>(reach.lo[k] - m_first[k], 0));
            to[k] = int(std::min<int64_t>(reach.hi[k] - m_first[k], m_side - 1));
            if (from[k] > to[k]) return;
        }
        // The lattice's points are the cells' middles.
        double c[3];
        for (int k = 0; k < 3; ++k) c[k] = double(s.c[k]) - double(m_first[k]) - 0.5;
        const double far2 = (double(s.R) + kOwnRadius) * (double(s.R) + kOwnRadius);
        // A streak's box may meet the block where the streak itself passes
        // far from it.
        if (s.along > 0.0f && !NearSegment(s, c)) return;
        // (A streak's point takes its samples' integral: several points' work.)
        m_evaluations += (s.along > 0.0f ? 5.0 : 1.0) * double(to[0] - from[0] + 1) * double(to[1] - from[1] + 1) *
                         double(to[2] - from[2] + 1);
        if (!(s.along > 0.0f) || (s.h[0] == 0.0f && s.h[1] == 0.0f && s.h[2] == 0.0f)) {
            const RadialTable* table = s.table >= 0 ? &m_shapes.Table(s.table) : nullptr;
            // A row's points within reach lie on its chord through the
            // sphere, c +- sqrt(far2 - q): a margin far above the rounding of
            // q keeps every one of them, and each is tested as before. (Rows
            // of a centre that is not a number are read whole.)
            const double margin = 1e-6 * std::sqrt(far2);
            for (int z = from[2]; z <= to[2]; ++z)
                for (int y = from[1]; y <= to[1]; ++y) {
                    const double dz = double(z) - c[2], dy = double(y) - c[1], q = dy * dy + dz * dz;
                    if (q >= far2) continue;
                    int x0 = from[0], x1 = to[0];
                    const double chord = std::sqrt(far2 - q) + margin;
                    if (chord == chord) {
                        x0 = int(std::max<int64_t>(x0, FloorCell(c[0] - chord)));
                        x1 = int(std::min<int64_t>(x1, CeilCell(c[0] + chord)));
                    }
                    for (int x = x0; x <= x1; ++x) {
                        const double dx = double(x) - c[0], d2 = q + dx * dx;
                        if (d2 >= far2) continue;
                        Put(x, y, z, s, table ? double(table->At(d2)) : s.Cover(dx, dy, dz));
                    }
                }
            return;
        }
        // A streak: its samples near each point, as an integral along it.
        const double d[3] = {2.0 * s.h[0], 2.0 * s.h[1], 2.0 * s.h[2]};
        const double L2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2], L = std::sqrt(L2);
        const double from0[3] = {c[0] - s.h[0], c[1] - s.h[1], c[2] - s.h[2]};
        for (int z = from[2]; z <= to[2]; ++z)
            for (int y = from[1]; y <= to[1]; ++y)
                for (int x = from[0]; x <= to[0]; ++x) {
                    const double at[3] = {double(x) - from0[0], double(y) - from0[1], double(z) - from0[2]};
                    const double u = (at[0] * d[0] + at[1] * d[1] + at[2] * d[2]) / L2;
                    double q2 = 0.0;
                    for (int k = 0; k < 3; ++k) q2 += (at[k] - u * d[k]) * (at[k] - u * d[k]);
                    if (q2 >= far2) continue;
                    const double half = std::sqrt(far2 - q2);
                    const double t0 = std::max(0.0, u * L - half), t1 = std::min(L, u * L + half);
                    if (t1 <= t0) continue;
                    constexpr int kSteps = 4;
                    double sum = 0.0;
                    for (int j = 0; j < kSteps; ++j) {
                        const double t = t0 + (t1 - t0) * (double(j) + 0.5) / kSteps - u * L;
                        sum += s.Radial(q2 + t * t);
                    }
                    Put(x, y, z, s, sum * (t1 - t0) / kSteps * double(s.along));
                }
    }

    // The tiles' blur: (c + w S6) / (6 w + 1); each pass writes one point
    // less deep into the margin, which keeps the cut cubes exact.
    void Blur()
    {
        if (!(m_weight > 0.0f) || m_blur <= 0) return;
        const int S = m_side, plane = S * S;
        const float w = m_weight, H = 1.0f / (6.0f * w + 1.0f);
        for (int it = 1; it <= m_blur; ++it) {
            m_scratch = m_field;
            const float* a = m_scratch.data();
            for (int z = it; z < S - it; ++z)
                for (int y = it; y < S - it; ++y)
                    for (int x = it; x < S - it; ++x) {
                        const int i = (z * S + y) * S + x;
                        const float s6 = (a[i - 1] + a[i + 1]) + (a[i - S] + a[i + S]) + (a[i - plane] + a[i + plane]);
                        m_field[size_t(i)] = (a[i] + w * s6) * H;
                    }
        }
    }
};

// Particles sampled for the particle passes and the filaments: their mean
// stands for the cloud's.
constexpr int kParticleSamples = 64;
// The most cells of a level one count of neighbours reads.
constexpr double kMostSearchCells = 4096.0;

// Particle i's position in the cells of the shapes.
void CellsOf(const KSVPolygonizer& p, const Shapes& shapes, int i, double at[3])
{
    const KSVVector3f& v = p.pos[i];
    for (int k = 0; k < 3; ++k) at[k] = double((&v.x)[k]) * double(p.pzResolution) - shapes.Origin()[k];
}

// The particles within `radius` cells of `at`: counted where the search
// reads few enough cells, else counted within the widest such radius and
// taken at that density over the whole (at most the cloud).
double CountWithin(const ShapeGrid& grid, int n, const double at[3], double radius, std::vector<uint32_t>& seen)
{
    double found = 0.0;
    if (grid.Within(at, radius, kMostSearchCells, seen, [&](const Shape&, double) { found += 1.0; })) return found;
    const double narrow = grid.TypicalHalfWidth() * 8.0;
    found = 0.0;
    if (!(narrow < radius) || !grid.Within(at, narrow, kMostSearchCells, seen, [&](const Shape&, double) { found += 1.0; }))
        return double(n);
    const double scale = radius / narrow;
    return std::min(double(n), found * scale * scale * scale);
}

// The mean neighbours a denoise and an anisotropy search find about a
// particle: those within the pass's radius factor times its reach, no more
// than the pass keeps.
void SamplePasses(const KSVPolygonizer& p, const ShapeGrid& grid, const Shapes& shapes, BuildSample& out)
{
    const int n = p.posCount;
    const bool denoise = p.dnStrength > 0.0f && p.dnPower > 0.0f && p.dnMaxNeighbors > 0 && p.dnRadiusFactor > 0.0f;
    const bool anisotropy = p.pcaPower > 0.0;
    if (!denoise && !anisotropy) return;
    const struct
    {
        bool on;
        double factor;
        int most;
    } passes[2] = {{denoise, double(p.dnRadiusFactor), std::min(n, p.dnMaxNeighbors)},
                   {anisotropy, double(p.pcaRadiusFactor), std::min(n, p.pcaMaxNeighbors)}};
    std::vector<uint32_t> seen;
    SampleRng rng(79);
    const int k = std::min(n, kParticleSamples);
    for (int s = 0; s < k; ++s) {
        const int i = k == n ? s : int(rng.Below(n));
        double at[3];
        CellsOf(p, shapes, i, at);
        const double reach = std::fabs(double(Extent(p, i))) * double(p.pzResolution);
        for (int a = 0; a < 2; ++a)
            if (passes[a].on)
                out.passNeighbours[a] +=
                    std::min(double(passes[a].most), CountWithin(grid, n, at, reach * passes[a].factor, seen));
    }
    for (double& mean : out.passNeighbours) mean /= double(k);
}

// The filaments' samples and the visits of their drawing, from a sample of
// particles whose partners are found as the filament pass finds them (the
// nearest within the search distance, at most lfMaxNeighbors of them).
void SampleFilaments(const KSVPolygonizer& p, const ShapeGrid& grid, const Shapes& shapes, BuildSample& out)
{
    const int n = p.posCount;
    if (n < 2 || p.lfMaxNeighbors <= 0 || !(LfActive(p.lfDefault) || p.lfp)) return;
    const ShapeCost shape(p);
    const int capacity = std::max(1, std::min(n, p.lfMaxNeighbors));
    const double invCell = double(p.pzResolution);
    std::vector<uint32_t> seen;
    std::vector<std::pair<double, int>> near;
    std::vector<Neighbor> found;
    SampleRng rng(80);
    const int k = std::min(n, kParticleSamples);
    double samples = 0.0, visits = 0.0;
    for (int s = 0; s < k; ++s) {
        const int i = k == n ? s : int(rng.Below(n));
        const float distance = FilamentSearchDistance(p, i);
        if (!(distance > 0.0f)) continue;
        double at[3];
        CellsOf(p, shapes, i, at);
        const double far = double(distance) * invCell;
        // Wider until the nearest that are kept are all within.
        double radius = std::min(far, 4.0 * grid.TypicalHalfWidth());
        while (true) {
            near.clear();
            grid.Within(at, radius, INFINITY, seen, [&](const Shape& t, double d2) {
                if (t.index != i) near.emplace_back(d2, t.index);
            });
            if (radius >= far || int(near.size()) >= capacity) break;
            radius = std::min(far, 2.0 * radius);
        }
        std::sort(near.begin(), near.end());
        if (int(near.size()) > capacity) near.resize(size_t(capacity));
        found.clear();
        for (const auto& e : near) found.push_back(Neighbor{e.second, float(std::sqrt(e.first) / invCell)});
        const FilamentCount c = CountFilaments(p, i, found.data(), int(found.size()), distance, shape, INT64_MAX, INFINITY);
        samples += double(c.samples);
        visits += c.visits;
    }
    out.filamentSamples = samples * double(n) / double(k);
    out.filamentVisits = visits * double(n) / double(k);
}

// The shapes a thread of the domain's marking reads at a time.
constexpr int64_t kMarkRun = 16384;
// The widest coarse cell: a cell's blocks are counted in 64 bits.
constexpr int64_t kLargestCell = int64_t(1) << 14;
// The most cells the domain holds (a table of 16 MiB).
constexpr size_t kMostCells = size_t(1) << 20;
constexpr double kPi = 3.141592653589793;
// A square cell of a surface holds about two triangles.
constexpr double kTrianglesPerSquareCell = 2.0;

// The cells of `domain` where a triangle can be: a shape no wider than a
// cell marks the cell of its centre, which with its neighbours holds all
// it reaches; a wider one (a streak, a large sphere) every cell it reaches
// along its segment. False where they pass kMostCells.
// The shapes are read on `team` threads a run at a time: each run lists
// the cells of its narrow shapes (one entry where the cell changes) and
// its wide shapes' places, and the runs are taken into the domain in
// order, so that its cells come in the order one thread would give them.
bool MarkDomain(const ShapeGrid& grid, int blur, Domain& domain, int team)
{
    const double size = double(domain.Size());
    // Whether each level is no wider than a cell: then its shapes pass whole.
    int narrow = -1;
    for (int l = 0; grid.Widest(l) + double(blur) + 2.0 <= size; ++l) narrow = l;  // ends at the last level
    constexpr uint64_t kWide = uint64_t(1) << 63;  // an entry of a wide shape's place (cells take 63 bits)
    const int64_t count = grid.Count(), runs = (count + kMarkRun - 1) / kMarkRun;
    std::vector<std::vector<uint64_t>> listed(static_cast<size_t>(runs));
    bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t r = 0; r < runs; ++r) {
        std::vector<uint64_t>& out = listed[size_t(r)];
        try {
            uint64_t last = kWide;
            int64_t k = r * kMarkRun;
            grid.Some(k, std::min(count, k + kMarkRun), [&](const Shape& s, int level) {
                if (level <= narrow || ShapeGrid::HalfWidth(s) + double(blur) + 2.0 <= size) {
                    const int64_t c[3] = {FloorCell(s.c[0]), FloorCell(s.c[1]), FloorCell(s.c[2])};
                    const uint64_t key = domain.KeyOf(c);
                    if (key != last) out.push_back(key);
                    last = key;
                } else {
                    out.push_back(kWide | uint64_t(k));
                    last = kWide;
                }
                ++k;
            });
        } catch (const std::bad_alloc&) {
#pragma omp atomic write
            failed = true;
        }
    }
    if (failed) throw std::bad_alloc();
    for (const std::vector<uint64_t>& out : listed)
        for (const uint64_t entry : out) {
            if (!(entry & kWide)) {
                domain.AddKey(entry);
                if (domain.Count() >= kMostCells) return false;
                continue;
            }
            // A box at a time along the segment.
            const Shape& s = grid.At(int64_t(entry & ~kWide));
            const double L = 2.0 * std::sqrt(double(s.h[0]) * s.h[0] + double(s.h[1]) * s.h[1] + double(s.h[2]) * s.h[2]);
            const double steps = std::min(std::ceil(L / (0.5 * size)), double(kMostCells));
            Shape part = s;
            for (int k = 0; k < 3; ++k) part.h[k] = float(std::fabs(double(s.h[k])) / std::max(steps, 1.0));
            for (double t = 0.0; t <= steps; t += 1.0) {
                const double u = steps > 0.0 ? 2.0 * t / steps - 1.0 : 0.0;  // -1 .. 1 along the segment
                for (int k = 0; k < 3; ++k) part.c[k] = float(double(s.c[k]) + u * double(s.h[k]));
                const Box b = Points(part, double(blur) + 1.0);
                // The cubes with a corner among the points.
                const int64_t lo[3] = {b.lo[0] - 1, b.lo[1] - 1, b.lo[2] - 1};
                if (!domain.Add(lo, b.hi, kMostCells)) return false;
            }
        }
    return domain.Dilate(kMostCells);
}

constexpr double kGolden = 0.6180339887498949;

// The fewest blocks taken whatever they cost.
constexpr int64_t kLeastOfAll = 16;

// The blocks between looks at the mean's spread.
constexpr int64_t kSpreadEvery = 32;
// The blocks cut on the team at a time, where the sample may stop: a
// region's start and end cost some blocks' time on a busy machine.
constexpr int64_t kRunBlocks = 128;

// The relative standard error of the blocks' mean at which the sample stops.
constexpr double kSpread = 0.05;

}  // namespace

BuildSample SampleBuild(const KSVPolygonizer& p, int least, int most, double evaluations)
{
    BuildSample out;
    const int n = p.posCount;
    if (!p.pos || n <= 0 || !(p.pzResolution > 0.0f)) return out;
    // (Held to the most the check lets through, so that the blocks of a
    // record it would cut stay small.)
    const int blur = p.pzBlur > 0.0f && p.pzBlurIterations > 0
                         ? int(std::min<int64_t>(p.pzBlurIterations, kMaxBlurIterations))
                         : 0;
    // The team of the steps over every particle (one thread for a small cloud).
    const int team = ksvthread::TeamFor(static_cast<ksv_enum_threading>(p.threading), n);
    Shapes shapes(p);
    const ShapeGrid grid(shapes, n, team);
    // Coarse cells as wide as a typical sphere reaches, blur included: a
    // shape no wider marks the cell of its centre, which with its
    // neighbours holds all it reaches; a wider one (a streak, a large
    // sphere) marks every cell it reaches along its segment.
    const double reach = grid.TypicalReach() + double(blur) + 2.0;
    int64_t size = 2 * Block::kSmallEdge;
    while (double(size) < reach && size < kLargestCell) size *= 2;
    Domain domain(size);
    // Where the cells would pass the most the domain holds, cells twice as
    // wide; where even the widest would, the spheres' areas stand for the
    // surface (a cloud so spread has few that meet).
    bool whole = MarkDomain(grid, blur, domain, team);
    while (!whole && size < kLargestCell) {
        size *= 2;
        domain = Domain(size);
        whole = MarkDomain(grid, blur, domain, team);
    }
    if (!whole) {
        out.whole = false;
        grid.All([&](const Shape& s, int) {
            const double r = double(s.R) + kOwnRadius + double(blur);
            const double L = 2.0 * std::sqrt(double(s.h[0]) * s.h[0] + double(s.h[1]) * s.h[1] + double(s.h[2]) * s.h[2]);
            const double area = 4.0 * kPi * r * r + (L > 0.0 ? 2.0 * kPi * r * L : 0.0);
            out.triangles = std::min(out.triangles + kTrianglesPerSquareCell * (area < 1e300 ? area : 1e300), 1e300);
        });
        SamplePasses(p, grid, shapes, out);
        SampleFilaments(p, grid, shapes, out);
        return out;
    }
    // Every cube of the domain in large blocks where the random sample
    // would read as many, else small blocks at random until their mean is
    // known to a few per cent.
    const double cubes = double(domain.Count()) * double(size) * double(size) * double(size);
    const bool all = cubes <= double(most) * double(Block::kSmallEdge * Block::kSmallEdge * Block::kSmallEdge);
    const int edge = all ? int(std::min<int64_t>(size, Block::kLargeEdge)) : Block::kSmallEdge;
    const int64_t across = size / edge, perCell = across * across * across;
    const double blocks = double(domain.Count()) * double(perCell);
    const int64_t tile = std::max<int64_t>(p.pzTileSize, 2 * int64_t(p.pzTileBorder));
    int64_t origin[3];
    for (int a = 0; a < 3; ++a) origin[a] = int64_t(shapes.Origin()[a]);
    // The triangles of block k, those on the seams and the points drawn.
    struct Taken
    {
        double triangles = 0.0, seam = 0.0, evaluations = 0.0;
    };
    auto take = [&](Block& block, int64_t k) {
        // The golden ratio's steps spread any number of picks evenly over
        // the cells (in the order the particles reached them): a cloud's
        // parts are read in proportion, where picks at random would leave
        // some unread and read others twice.
        const double u = 0.5 + kGolden * double(k);
        const int64_t pick = all ? k : std::min(int64_t((u - std::floor(u)) * blocks), int64_t(blocks) - 1);
        int64_t lo[3];
        domain.First(size_t(pick / perCell), lo);
        const int64_t within = pick % perCell;
        lo[0] += within % across * edge;
        lo[1] += within / across % across * edge;
        lo[2] += within / (across * across) * edge;
        Taken t;
        const double before = block.Evaluations();
        block.Cut(grid, lo, [&](const int64_t c[3], int triangles) {
            t.triangles += triangles;
            // Cubes on a tile's first layer: the seams cut them.
            for (int a = 0; a < 3; ++a) {
                const int64_t at = c[a] + origin[a];
                if (((at % tile) + tile) % tile == 0) {
                    t.seam += triangles;
                    break;
                }
            }
        });
        t.evaluations = block.Evaluations() - before;
        return t;
    };
    // The blocks are cut on the team a run at a time and taken in order, so
    // that the sample stops where one thread's would: where the mean is
    // known, or at the block past the points it may draw (the rest of that
    // run is left). Every count is a whole number, so their sums are exact
    // in any order.
    const int64_t last = all ? int64_t(blocks) : most;
    const int64_t run = all ? std::max<int64_t>(last, 1) : kRunBlocks;
    const int cutting = ksvthread::TeamSize(static_cast<ksv_enum_threading>(p.threading));
    std::vector<std::unique_ptr<Block>> cutters;
    for (int t = 0; t < cutting; ++t) cutters.push_back(std::make_unique<Block>(p, shapes, blur, edge));
    std::vector<Taken> taken(size_t(std::min(run, last)));
    double sum = 0.0, squares = 0.0, seam = 0.0, drawn = 0.0;
    int64_t k = 0;
    bool stop = false;
    while (k < last && !stop) {
        const int64_t first = k, end = std::min(last, k + run);
        bool failed = false;
#pragma omp parallel for schedule(dynamic, 1) num_threads(cutting)
        for (int64_t j = first; j < end; ++j) {
            try {
                taken[size_t(j - first)] = take(*cutters[size_t(omp_get_thread_num())], j);
            } catch (const std::bad_alloc&) {
#pragma omp atomic write
                failed = true;
            }
        }
        if (failed) throw std::bad_alloc();
        for (; k < end; ++k) {
            if (!all && k >= least && k % kSpreadEvery == 0) {
                const double mean = sum / double(k), spread = squares / double(k) - mean * mean;
                stop = mean > 0.0 && std::sqrt(std::max(spread, 0.0) / double(k)) < kSpread * mean;
            }
            // The sample's own work held to its share of the build's.
            // (Every block, where they are all taken: no more than the sample reads.)
            stop = stop || (!all && k >= kLeastOfAll && drawn > evaluations);
            if (stop) break;
            const Taken& t = taken[size_t(k - first)];
            sum += t.triangles;
            squares += t.triangles * t.triangles;
            seam += t.seam;
            drawn += t.evaluations;
        }
    }
    SamplePasses(p, grid, shapes, out);
    SampleFilaments(p, grid, shapes, out);
    out.samples = int(k);
    out.whole = whole;
    out.volume = cubes;
    const double scale = k > 0 ? blocks / double(k) : 0.0;
    out.triangles = sum * scale;
    out.seamTriangles = seam * scale;
    return out;
}

}  // namespace ksvpoly
