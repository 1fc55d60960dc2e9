#pragma once
// Seeded random particle scenes and polygonizer settings: small scenes of
// many kinds (clouds, lattices at fractions of a cell, particles on tile
// faces, boxes, anisotropy, streaks, groups, regions), placed near the
// origin or far from it, with random valid settings. A scene is made again
// from its family, seed and placement alone, so a failing case replays.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/particles/KSVPolygonizer.h"

namespace polytest {

enum SceneFamily
{
    kCloud,
    kLattice,
    kRotatedLattice,
    kClusters,
    kTileFaces,
    kSlab,
    kSheet,
    kBigRadii,
    kBoxes,
    kAnisotropy,
    kStreaks,
    kGroups,
    kRegion,
    kMixed,        // denoise, filaments, other draw modes, motions and colours
    kIsoLattice,   // particles on sample points and cell faces, each drawing the iso value itself
    kIsoExtremes,  // iso values from 1e-38 to 1e-4 and just under 1
    kFarOut,       // 1e5 to 1e7 from the origin at fine cells, up to where the check refuses
    kBadParticles, // a few non-finite or absurd positions, radii, falloffs, values and opacities
    kSceneFamilies
};

// What a bad particle of kBadParticles has bad.
enum BadField
{
    kBadX,
    kBadPosition,  // x, y and z
    kBadZ,
    kBadRad,
    kBadFof,
    kBadValue,
    kBadOpacity,
    kBadFields
};

inline const char* FamilyName(int f)
{
    static const char* const names[kSceneFamilies] = {
        "cloud",     "lattice", "rotated-lattice", "clusters", "tile-faces", "slab",         "sheet",
        "big-radii", "boxes",   "anisotropy",      "streaks",  "groups",     "region",       "mixed",
        "iso-lattice", "iso-extremes", "far-out", "bad-particles"};
    return f >= 0 && f < kSceneFamilies ? names[f] : "?";
}

// A small generator of our own: the same numbers under every standard library.
struct SceneRng
{
    uint64_t s;
    explicit SceneRng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) { Next(); }
    uint64_t Next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    double U() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
    double U(double a, double b) { return a + (b - a) * U(); }
    int I(int a, int b) { return a + int(Next() % uint64_t(b - a + 1)); }  // [a, b]
    bool Chance(double p) { return U() < p; }
    template <class T, size_t N>
    T Pick(const T (&v)[N])
    {
        return v[Next() % N];
    }
};

// Everything a build reads, in cells where a length is meant (positions
// relative to `origin`, radii, velocities), turned into world units by Apply.
struct Scene
{
    int family = kCloud;
    unsigned seed = 0;
    bool far = false;

    double origin[3] = {0, 0, 0};  // world position of the scene's cell (0, 0, 0)
    std::vector<double> px, py, pz;  // particle centres in cells from the origin
    std::vector<float> rad, fof, iso, opa;  // rad and fof in cells
    std::vector<uint8_t> typ, mod;
    std::vector<KSVVector3f> vel;  // cells per unit velocity scale
    std::vector<KSVVector3f> scl;
    std::vector<KSVMatrix3f> rot;
    std::vector<uint16_t> gid;
    std::vector<KSVColor4f> col;

    // Settings.
    int method = 1, octreeRadii = 1, tile = 16, border = 4, blurIterations = 2, normals = 1,
        normalBlurIterations = 3, borderMerge = 11;
    float resolution = 3.0f, isoValue = 0.6f, blur = 1.0f, normalBlur = 1.0f, gradientStep = 1.0f, weld = 0.005f;
    double pcaPower = 0.0, pcaMaxStretch = 1.5, pcaMinRatio = 0.2;
    int mpp = 0;
    float mppSamples = 2.0f, mppScale = 2.0f, mppOffset = 0.0f, mppShrink = 0.3f;
    bool region = false, filaments = false, motions = false;
    float denoise = 0.0f;
    double roMin[3] = {0, 0, 0}, roMax[3] = {0, 0, 0};  // in cells from the origin

    // The particles made bad on purpose (sorted), the value each was given
    // (in the order of `bad`) and a line for a report.
    std::vector<int> bad;
    std::vector<std::pair<int, double>> badValues;  // (BadField, value)
    std::string note;

    // World positions, filled by Finish.
    std::vector<KSVVector3f> pos;

    int Count() const { return int(px.size()); }
    bool Good(int i) const { return !std::binary_search(bad.begin(), bad.end(), i); }
    double Cell() const { return 1.0 / double(resolution); }

    // Hangs the scene on p with its settings: the finishing chain of the
    // defaults (finish) or none at all (surfacing only). The scene must
    // outlive the build.
    void Apply(KSVPolygonizer& p, bool finish) const
    {
        p.SetDefaults();
        const int32_t n = Count();
        p.pos = pos.data();
        p.posCount = n;
        p.rad = radWorld_.data();
        p.radCount = n;
        p.fof = fofWorld_.data();
        p.fofCount = n;
        p.typ = typ.data();
        p.typCount = n;
        p.mod = mod.data();
        p.modCount = n;
        p.iso = iso.data();
        p.isoCount = n;
        p.opa = opa.data();
        p.opaCount = n;
        if (!velWorld_.empty()) {
            p.vel = velWorld_.data();
            p.velCount = n;
        }
        if (!scl.empty()) {
            p.scl = scl.data();
            p.sclCount = n;
            p.rot = rot.data();
            p.rotCount = n;
        }
        if (!gid.empty()) {
            p.gid = gid.data();
            p.gidCount = n;
        }
        if (!col.empty()) {
            p.col = col.data();
            p.colCount = n;
            p.pzColors = 1;
        }
        p.pzMotions = uint8_t(motions && !vel.empty() ? 1 : 0);
        p.dnStrength = denoise;
        p.lfDefault.enabled = uint8_t(filaments ? 1 : 0);
        p.allowSingleParticle = 1;
        p.pzMethod = uint16_t(method);
        p.pzOctreeRadii = uint16_t(octreeRadii);
        p.pzIsoValue = isoValue;
        p.pzResolution = resolution;
        p.pzTileSize = tile;
        p.pzTileBorder = border;
        p.pzBlur = blur;
        p.pzBlurIterations = blurIterations;
        p.pzNormals = uint8_t(normals);
        p.pzNormalBlur = normalBlur;
        p.pzNormalBlurIterations = normalBlurIterations;
        p.pzGradientStep = gradientStep;
        p.pzWeldFactor = weld;
        p.pzBorderMerge = borderMerge;
        p.pcaPower = pcaPower;
        p.pcaMaxStretch = pcaMaxStretch;
        p.pcaMinRatio = pcaMinRatio;
        p.mppDefault.flags = mpp;
        p.mppDefault.samplesPerCell = mppSamples;
        p.mppDefault.velocityScale = mppScale;
        p.mppDefault.offset = mppOffset;
        p.mppDefault.shrink = mppShrink;
        if (region) {
            p.roMin = World(roMin[0], roMin[1], roMin[2]);
            p.roMax = World(roMax[0], roMax[1], roMax[2]);
        }
        if (!finish) {
            p.fixEdges = 0;
            p.closeHoles = 0;
            p.smooth = 0;
            p.quadrangulate = 0;
            p.removeInteriors = 0;
            p.pcaNormals = 0;
        }
    }

    KSVVector3f World(double x, double y, double z) const
    {
        const double c = Cell();
        return {float(origin[0] + x * c), float(origin[1] + y * c), float(origin[2] + z * c)};
    }

    // The largest distance (cells) from a centre that the octree may give a
    // particle a leaf for, grown by everything the drawing and the tiling
    // add: what a tile big enough for the whole scene must hold.
    double Padding() const
    {
        double reach = 0.0;
        for (int i = 0; i < Count(); ++i) {
            if (!Good(i)) continue;
            double r = double(rad[i]) + fof[i];
            if (!scl.empty()) r *= std::sqrt(3.0) * std::max({scl[i].x, scl[i].y, scl[i].z});
            if (pcaPower > 0.0) r *= std::sqrt(3.0) * std::max(pcaMaxStretch, 1.0);
            if (denoise > 0.0f) r += 1.0;  // the particles move a little
            if (filaments) r *= 2.0;     // samples between the particles
            if (mpp && !vel.empty()) r += std::fabs(mppScale) * vel[i].Length() * (0.5 + std::fabs(mppOffset));
            reach = std::max(reach, std::max(r, 1.5));
        }
        return reach + std::max({border, 2, 1 + blurIterations, 1 + normalBlurIterations}) + blurIterations + 6.0;
    }

    // The smallest tile size (cells) whose leaf on the world lattice of
    // leaves holds the whole scene and its padding: one tile for all.
    int WholeTile() const
    {
        double lo[3], hi[3];
        const double pad = Padding();
        const double* p[3] = {px.data(), py.data(), pz.data()};
        for (int a = 0; a < 3; ++a) {
            lo[a] = HUGE_VAL;
            hi[a] = -HUGE_VAL;
            for (int i = 0; i < Count(); ++i) {
                if (!Good(i)) continue;
                lo[a] = std::min(lo[a], p[a][i]);
                hi[a] = std::max(hi[a], p[a][i]);
            }
            // In cells from the world origin.
            lo[a] += origin[a] * resolution - pad;
            hi[a] += origin[a] * resolution + pad;
        }
        // Leaves meet on the world planes through 0: a scene across one
        // has no whole tile (0).
        for (int size = 8; size <= 4096; size += 2) {
            bool fits = true;
            for (int a = 0; a < 3 && fits; ++a)
                fits = std::floor(lo[a] / size) == std::floor(hi[a] / size) &&
                       lo[a] - std::floor(lo[a] / size) * size > 1.0 &&
                       std::floor(lo[a] / size) * size + size - hi[a] > 1.0;
            if (fits) return size;
        }
        return 0;
    }

    // The settings and the particle count, one line.
    std::string Text() const
    {
        char b[768];
        std::snprintf(b, sizeof(b),
                      "family %s seed %u %s: n %d res %g tile %d border %d method %d radii %d iso %.9g blur %g x%d "
                      "normals %d nblur %g x%d gstep %g weld %g merge %d pca %g (stretch %g ratio %g) mpp %d "
                      "(spc %g scale %g off %g shrink %g) boxes %d groups %d region %d denoise %g filaments %d motions %d "
                      "colours %d origin (%.3f %.3f %.3f)",
                      FamilyName(family), seed, far ? "far" : "near", Count(), resolution, tile, border, method,
                      octreeRadii, isoValue, blur, blurIterations, normals, normalBlur, normalBlurIterations,
                      gradientStep, weld, borderMerge, pcaPower, pcaMaxStretch, pcaMinRatio, mpp, mppSamples, mppScale,
                      mppOffset, mppShrink, scl.empty() ? 0 : 1, gid.empty() ? 0 : 1, region ? 1 : 0, denoise,
                      filaments ? 1 : 0, motions ? 1 : 0, col.empty() ? 0 : 1, origin[0], origin[1], origin[2]);
        return note.empty() ? std::string(b) : std::string(b) + "; " + note;
    }

    // The scene without its bad particles: what a build that leaves them out
    // must surface.
    Scene WithoutBad() const
    {
        Scene c = *this;
        for (auto at = bad.rbegin(); at != bad.rend(); ++at) {
            auto drop = [&](auto& v) { v.erase(v.begin() + *at); };
            drop(c.px), drop(c.py), drop(c.pz), drop(c.rad), drop(c.fof), drop(c.typ), drop(c.mod), drop(c.iso),
                drop(c.opa);
        }
        c.bad.clear();
        c.badValues.clear();
        c.note += " (left out)";
        c.Finish();
        return c;
    }

    // Float steps in one cell where the scene is farthest from the origin:
    // below a few, the cell corners and the particles no longer fall where
    // they should.
    double FloatStepsPerCell() const
    {
        double far = 0.0;
        const double pad = Padding();
        const double* p[3] = {px.data(), py.data(), pz.data()};
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < Count(); ++i)
                if (Good(i)) far = std::max(far, std::fabs(origin[a] + (p[a][i] + (origin[a] < 0 ? -pad : pad)) * Cell()));
        const float at = float(far);
        return Cell() / double(std::nextafter(at, HUGE_VALF) - at);
    }

    // World units from the cell units; called once the scene is made.
    void Finish()
    {
        const double c = Cell();
        pos.clear();
        for (int i = 0; i < Count(); ++i) pos.push_back(World(px[i], py[i], pz[i]));
        radWorld_.clear();
        fofWorld_.clear();
        for (int i = 0; i < Count(); ++i) {
            radWorld_.push_back(float(rad[i] * c));
            fofWorld_.push_back(float(fof[i] * c));
        }
        velWorld_.clear();
        for (const KSVVector3f& v : vel) velWorld_.push_back({float(v.x * c), float(v.y * c), float(v.z * c)});
    }

private:
    std::vector<float> radWorld_, fofWorld_;
    std::vector<KSVVector3f> velWorld_;
};

namespace scenes {

inline KSVMatrix3f RandomRotation(SceneRng& r)
{
    double q[4], len = 0.0;
    do {
        len = 0.0;
        for (double& x : q) {
            x = r.U(-1.0, 1.0);
            len += x * x;
        }
    } while (len < 1e-3 || len > 1.0);
    len = std::sqrt(len);
    KSVMatrix3f m{};
    m.SetRotationFromQuaternion(q[0] / len, q[1] / len, q[2] / len, q[3] / len);
    return m;
}

inline void Add(Scene& s, double x, double y, double z, float rad, float fof)
{
    s.px.push_back(x);
    s.py.push_back(y);
    s.pz.push_back(z);
    s.rad.push_back(rad);
    s.fof.push_back(fof);
}

// n particles in a box of `size` cells, with radii of about `r` cells.
inline void Cloud(Scene& s, SceneRng& r, int n, double size, double radius)
{
    const bool one = r.Chance(0.5);
    const float rad0 = float(radius * r.U(0.4, 1.0)), fof0 = float(radius * r.U(0.0, 1.0));
    for (int i = 0; i < n; ++i)
        Add(s, r.U(0, size), r.U(0, size), r.U(0, size), one ? rad0 : float(radius * r.U(0.3, 1.2)),
            one ? fof0 : float(radius * r.U(0.0, 1.0)));
}

// A lattice of spacing, offset and radii at fractions of a cell: many cell
// centres land exactly where a particle's coverage changes its formula.
inline void Lattice(Scene& s, SceneRng& r, bool rotated)
{
    const double spacings[] = {0.25, 1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 1.0, 1.5, 2.0};
    const double fractions[] = {0.0, 0.25, 1.0 / 3.0, 0.5, 0.001};
    const float radii[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.5f};
    const double d = r.Pick(spacings);
    const int n = std::max(2, std::min(7, int(4.0 / d) + r.I(-1, 1)));
    const double off = r.Pick(fractions);
    const float rad = r.Chance(0.5) ? float(0.5 * d) : r.Pick(radii), fof = r.Chance(0.5) ? rad : r.Pick(radii);
    const KSVMatrix3f m = RandomRotation(r);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                double x = i * d, y = j * d, z = k * d;
                if (rotated) {
                    const double cx = x - 0.5 * n * d, cy = y - 0.5 * n * d, cz = z - 0.5 * n * d;
                    x = m.m0 * cx + m.m3 * cy + m.m6 * cz;
                    y = m.m1 * cx + m.m4 * cy + m.m7 * cz;
                    z = m.m2 * cx + m.m5 * cy + m.m8 * cz;
                }
                Add(s, 4.0 + off + x, 4.0 + off + y, 4.0 + off + z, rad, fof);
            }
}

// Particles whose reach ends near a tile plane, edge or corner: just short
// of it, on it, or half a cell past it, where the drawn field outreaches the
// reach box the tiles are made from.
inline void TileFaces(Scene& s, SceneRng& r)
{
    const int n = r.I(1, 6);
    for (int i = 0; i < n; ++i) {
        const float rad = float(r.U(0.5, 3.0)), fof = float(r.U(0.0, 2.0));
        const double R = double(rad) + fof;
        double c[3];
        for (double& x : c) {
            // Tile planes lie on multiples of the tile size in cells (from
            // the world origin); the scene's origin is a whole number of tiles.
            const double plane = s.tile * r.I(0, 1);
            const double offsets[] = {0.0, 0.5, -0.5, 1e-3, R + 0.05, -(R + 0.05), R - 0.05, R + 0.5, R + 1.2,
                                      -(R + 1.2)};
            x = plane + (r.Chance(0.7) ? r.Pick(offsets) : r.U(-R, R));
        }
        Add(s, c[0], c[1], c[2], rad, fof);
    }
}

// A dense slab a few cells thick with droplets above it.
inline void Slab(Scene& s, SceneRng& r)
{
    const double size = r.U(8, 16), thick = r.U(1, 4), d = r.U(0.6, 1.2);
    const float rad = float(d * r.U(0.5, 0.9)), fof = float(d * r.U(0.2, 1.0));
    for (double x = 0; x < size; x += d)
        for (double y = 0; y < size; y += d)
            for (double z = 0; z < thick; z += d) Add(s, x + r.U(-0.1, 0.1) * d, y + r.U(-0.1, 0.1) * d, z, rad, fof);
    const int drops = r.I(2, 12);
    for (int i = 0; i < drops; ++i)
        Add(s, r.U(0, size), r.U(0, size), thick + r.U(0.5, 6), float(r.U(0.5, 2.0)), float(r.U(0.2, 1.5)));
}

// A thin sheet in a random orientation, one particle thick.
inline void Sheet(Scene& s, SceneRng& r)
{
    const KSVMatrix3f m = RandomRotation(r);
    const double size = r.U(6, 14), d = r.U(0.5, 1.5);
    const float rad = float(d * r.U(0.5, 1.0)), fof = float(d * r.U(0.3, 1.0));
    for (double u = -0.5 * size; u < 0.5 * size; u += d)
        for (double v = -0.5 * size; v < 0.5 * size; v += d) {
            const double w = r.U(-0.05, 0.05) * d;
            Add(s, 8.0 + m.m0 * u + m.m3 * v + m.m6 * w, 8.0 + m.m1 * u + m.m4 * v + m.m7 * w,
                8.0 + m.m2 * u + m.m5 * v + m.m8 * w, rad, fof);
        }
}

// Particles on the sample lattice and on cell faces (multiples of half a
// cell from the world's cell lattice: the scene's origin is a whole cell),
// each drawing the iso value itself at its centre (set by MakeScene): many
// samples sit on the iso value exactly, where a vertex lands on a sample.
inline void IsoLattice(Scene& s, SceneRng& r)
{
    const float resolutions[] = {1.0f, 2.0f, 2.0f, 3.0f, 4.0f, 4.0f, 5.0f};
    s.resolution = r.Pick(resolutions);
    // A blur moves the samples off the iso value: mostly none.
    if (r.Chance(0.7)) s.blurIterations = 0;
    s.method = r.Chance(0.5) ? 2 : 1;
    const float radii[] = {0.25f, 0.5f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 2.5f};
    const float falloffs[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.5f, 2.0f, 3.0f};
    const bool one = r.Chance(0.6);
    const float rad0 = r.Pick(radii), fof0 = r.Pick(falloffs);
    auto add = [&](double x, double y, double z) {
        const float rad = one ? rad0 : r.Pick(radii);
        Add(s, x, y, z, rad, one ? fof0 : r.Pick(falloffs));
    };
    if (r.Chance(0.4)) {
        // A lattice of whole or half cells from a sample point or a cell face on each axis.
        const double spacings[] = {0.5, 1.0, 1.0, 1.5, 2.0, 2.5};
        const double d = r.Pick(spacings);
        const int n[3] = {r.I(1, 3), r.I(1, 3), r.I(1, 3)};
        double o[3];
        for (double& x : o) x = r.Chance(0.5) ? 0.5 : 0.0;
        const double keep = r.Chance(0.5) ? 1.0 : r.U(0.4, 0.9);
        for (int i = 0; i < n[0]; ++i)
            for (int j = 0; j < n[1]; ++j)
                for (int k = 0; k < n[2]; ++k)
                    if (r.Chance(keep)) add(o[0] + i * d, o[1] + j * d, o[2] + k * d);
        if (s.Count() == 0) add(o[0], o[1], o[2]);
    } else {
        // A few particles on random half cells of a small box.
        const int n = r.I(2, 6), box = r.I(2, 8);
        for (int i = 0; i < n; ++i) add(0.5 * r.I(0, box), 0.5 * r.I(0, box), 0.5 * r.I(0, box));
    }
}

// Far from the origin at fine cells: a cloud whose cell is a few float
// steps wide at its coordinates, or less (MakeScene places it).
inline void FarOut(Scene& s, SceneRng& r)
{
    const float resolutions[] = {6.0f, 7.0f, 6.0f, 7.0f, 2.0f};
    s.resolution = r.Pick(resolutions);
    Cloud(s, r, r.I(2, 30), r.U(3, 10), r.U(0.6, 2.5));
}

// A few bad particles mixed into the valid ones: copies of valid particles,
// each with one value NaN, infinite or absurdly large.
inline void MixInBadParticles(Scene& s, SceneRng& r)
{
    struct Made
    {
        int at, field;
        double value;
    };
    std::vector<Made> made;
    const int count = r.I(1, 3);
    for (int b = 0; b < count; ++b) {
        const int from = r.I(0, s.Count() - 1), at = r.I(0, s.Count());
        auto copy = [&](auto& v) { v.insert(v.begin() + at, v[size_t(from)]); };
        copy(s.px), copy(s.py), copy(s.pz), copy(s.rad), copy(s.fof), copy(s.typ), copy(s.mod), copy(s.iso), copy(s.opa);
        for (Made& m : made) m.at += m.at >= at ? 1 : 0;
        const double values[] = {NAN, HUGE_VAL, -HUGE_VAL, 1e30};
        const int field = r.I(0, kBadFields - 1);
        double x = values[r.I(0, 3)];
        if (field == kBadRad || field == kBadFof || field == kBadOpacity) x = std::fabs(x);  // no sign to test
        switch (field) {
            case kBadX: s.px[size_t(at)] = x; break;
            case kBadPosition: s.px[size_t(at)] = s.py[size_t(at)] = s.pz[size_t(at)] = x; break;
            case kBadZ: s.pz[size_t(at)] = x; break;
            case kBadRad: s.rad[size_t(at)] = float(x); break;
            case kBadFof: s.fof[size_t(at)] = float(x); break;
            case kBadValue: s.iso[size_t(at)] = float(x); break;
            default: s.opa[size_t(at)] = float(x); break;
        }
        made.push_back({at, field, x});
    }
    std::sort(made.begin(), made.end(), [](const Made& a, const Made& b) { return a.at < b.at; });
    const char* const fields[kBadFields] = {"x", "position", "z", "rad", "fof", "value", "opacity"};
    s.note = "bad particles:";
    for (const Made& m : made) {
        s.bad.push_back(m.at);
        s.badValues.emplace_back(m.field, m.value);
        char value[32];
        std::snprintf(value, sizeof(value), "%g", m.value);
        s.note += " #" + std::to_string(m.at) + " " + fields[m.field] + " " + value;
    }
}

// The settings of a scene: random and valid.
inline void Settings(Scene& s, SceneRng& r)
{
    const float resolutions[] = {1.0f, 2.0f, 3.0f, 5.0f, 6.0f, 10.0f};
    s.resolution = r.Pick(resolutions);
    s.tile = r.I(8, 24);
    s.border = r.I(1, 6);
    s.method = r.Chance(0.4) ? 2 : 1;
    s.octreeRadii = r.Chance(0.9) ? 1 : 0;
    s.blur = r.Chance(0.3) ? 0.0f : float(r.U(0.2, 2.0));
    s.blurIterations = r.I(0, 3);
    s.normals = r.Chance(0.8) ? 1 : 0;
    s.normalBlur = r.Chance(0.2) ? 0.0f : float(r.U(0.2, 2.0));
    s.normalBlurIterations = r.I(0, 4);
    s.gradientStep = float(r.U(0.5, 2.0));
    // No weld distance at all is rare but valid.
    const float welds[] = {0.001f, 0.005f, 0.005f, 0.005f, 0.02f, 0.1f};
    s.weld = r.Chance(0.05) ? 0.0f : r.Pick(welds);
    const int merges[] = {8, 11, 11, 16, 24, 32};
    s.borderMerge = r.Pick(merges);
}

}  // namespace scenes

// Scene `seed` of `family`, near the origin or about 1e4 from it.
inline Scene MakeScene(int family, unsigned seed, bool far)
{
    using namespace scenes;
    Scene s;
    s.family = family;
    s.seed = seed;
    s.far = far;
    // One stream per scene; room for families to come, so that no scene changes when one is added.
    SceneRng r(uint64_t(seed) * 64 + uint64_t(family) + (far ? 0x100000000ull : 0));
    Settings(s, r);
    switch (family) {
        case kCloud: Cloud(s, r, r.I(2, 60), r.U(3, 16), r.U(0.5, 3.0)); break;
        case kLattice: Lattice(s, r, false); break;
        case kRotatedLattice: Lattice(s, r, true); break;
        case kClusters: {
            const int k = r.I(2, 5);
            for (int c = 0; c < k; ++c) {
                const double cx = r.U(0, 16), cy = r.U(0, 16), cz = r.U(0, 16), R = r.U(1, 4);
                const int n = r.I(3, 30);
                const float rad = float(r.U(0.4, 1.5)), fof = float(r.U(0.2, 1.5));
                for (int i = 0; i < n; ++i) {
                    double x, y, z;
                    do {
                        x = r.U(-1, 1), y = r.U(-1, 1), z = r.U(-1, 1);
                    } while (x * x + y * y + z * z > 1.0);
                    Add(s, cx + R * x, cy + R * y, cz + R * z, rad, fof);
                }
            }
            break;
        }
        case kTileFaces: TileFaces(s, r); break;
        case kSlab: Slab(s, r); break;
        case kSheet: Sheet(s, r); break;
        case kBigRadii: {
            const int n = r.I(1, 4);
            for (int i = 0; i < n; ++i) Add(s, r.U(0, 12), r.U(0, 12), r.U(0, 12), float(r.U(3, 9)), float(r.U(0, 4)));
            break;
        }
        case kBoxes: {
            Cloud(s, r, r.I(1, 30), r.U(3, 14), r.U(0.7, 3.0));
            for (int i = 0; i < s.Count(); ++i) {
                s.scl.push_back({float(r.U(0.4, 2.0)), float(r.U(0.4, 2.0)), float(r.U(0.4, 2.0))});
                s.rot.push_back(r.Chance(0.2) ? KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1} : RandomRotation(r));
            }
            break;
        }
        case kAnisotropy: {
            if (r.Chance(0.5))
                Sheet(s, r);
            else
                Cloud(s, r, r.I(10, 60), r.U(4, 12), r.U(0.6, 2.0));
            s.pcaPower = r.U(0.5, 3.0);
            s.pcaMaxStretch = r.U(1.0, 2.5);
            s.pcaMinRatio = r.U(0.05, 0.5);
            break;
        }
        case kStreaks: {
            Cloud(s, r, r.I(1, 20), r.U(2, 12), r.U(0.5, 2.0));
            for (int i = 0; i < s.Count(); ++i)
                s.vel.push_back({float(r.U(-3, 3)), float(r.U(-3, 3)), float(r.U(-3, 3))});
            s.mpp = 1;
            s.mppSamples = float(r.U(0.5, 4.0));
            s.mppScale = float(r.U(0.3, 2.0));
            s.mppOffset = float(r.U(-0.5, 0.5));
            s.mppShrink = float(r.U(0.0, 1.0));
            break;
        }
        case kGroups: {
            Cloud(s, r, r.I(4, 50), r.U(4, 14), r.U(0.6, 2.5));
            const int groups = r.I(2, 4);
            for (int i = 0; i < s.Count(); ++i) s.gid.push_back(uint16_t(r.I(1, groups) * 7));
            break;
        }
        case kRegion: {
            Cloud(s, r, r.I(6, 60), r.U(6, 16), r.U(0.6, 2.5));
            s.region = true;
            for (int a = 0; a < 3; ++a) {
                s.roMin[a] = r.U(-1, 8);
                s.roMax[a] = s.roMin[a] + r.U(3, 12);
            }
            break;
        }
        case kMixed: {
            Cloud(s, r, r.I(3, 40), r.U(3, 14), r.U(0.5, 2.0));
            s.denoise = r.Chance(0.5) ? float(r.U(0.2, 1.0)) : 0.0f;
            s.filaments = r.Chance(0.4);
            s.motions = r.Chance(0.5);
            for (int i = 0; i < s.Count(); ++i) {
                s.vel.push_back({float(r.U(-1, 1)), float(r.U(-1, 1)), float(r.U(-1, 1))});
                s.col.push_back({float(r.U()), float(r.U()), float(r.U()), 1.0f});
            }
            if (r.Chance(0.5)) s.col.clear();
            break;
        }
        case kIsoLattice: IsoLattice(s, r); break;
        case kIsoExtremes:
            if (r.Chance(0.5))
                Cloud(s, r, r.I(2, 40), r.U(3, 12), r.U(0.5, 2.5));
            else
                Lattice(s, r, r.Chance(0.3));
            break;
        case kFarOut: FarOut(s, r); break;
        case kBadParticles: Cloud(s, r, r.I(8, 50), r.U(4, 12), r.U(0.6, 2.0)); break;
        default: break;
    }
    // Far out: 1e5 or 3e5 from the origin on each axis, or (far) 1e6 to 1e7.
    double farOut = 0.0;
    if (family == kFarOut) {
        const double nearer[] = {1e5, 3e5}, farther[] = {1e6, 1e6, 2e6, 1e7};
        farOut = far ? r.Pick(farther) : r.Pick(nearer);
    }
    // The origin in cells: near the world origin, the scene keeps its
    // padding off the world planes through 0, on either side, so that one
    // tile can hold it all.
    const double pad = s.Padding() + 2.0;
    const double* p[3] = {s.px.data(), s.py.data(), s.pz.data()};
    for (int a = 0; a < 3; ++a) {
        const double lo = *std::min_element(p[a], p[a] + s.Count()), hi = *std::max_element(p[a], p[a] + s.Count());
        const bool below = r.Chance(0.5);
        double& o = s.origin[a];
        if (farOut > 0.0)
            o = (below ? -farOut : farOut) * s.resolution + r.I(-40, 40);
        else if (far)
            o = (below ? -1e4 : 1e4) * s.resolution + r.I(-40, 40);
        else
            o = below ? -(hi + pad) - r.I(0, 40) : pad - lo + r.I(0, 40);
        // Tile faces: the scene's cell (0, 0, 0) on a tile corner of the world lattice of leaves.
        if (family == kTileFaces) o = double(s.tile) * (below ? std::floor(o / s.tile) : std::ceil(o / s.tile));
        // Half cells from the scene's origin are sample points and cell faces.
        if (family == kIsoLattice) o = std::floor(o);
        o /= s.resolution;
    }
    const int n = s.Count();
    for (int i = 0; i < n; ++i) {
        const uint8_t types[] = {KSVGrid::falloff_none, KSVGrid::falloff_root, KSVGrid::falloff_linear,
                                 KSVGrid::falloff_linear, KSVGrid::falloff_square, KSVGrid::falloff_cube};
        s.typ.push_back(r.Pick(types));
        const uint8_t modes[] = {KSVGrid::drawMode_add, KSVGrid::drawMode_blend, KSVGrid::drawMode_set};
        s.mod.push_back(family == kMixed && r.Chance(0.3) ? r.Pick(modes) : uint8_t(KSVGrid::drawMode_add));
        s.iso.push_back(1.0f);
        s.opa.push_back(r.Chance(0.7) ? 1.0f : float(r.U(0.3, 1.0)));
    }
    // Under the field of most particles: a streak spreads its particle's opacity over its samples.
    s.isoValue = float(family == kStreaks ? r.U(0.02, 0.25) : r.U(0.03, 0.6));
    if (family == kIsoLattice) {
        // Each particle's value is the iso value: its centre sample is on it.
        const float values[] = {0.25f, 0.5f, 0.5f, 0.75f, 1.0f};
        s.isoValue = r.Chance(0.6) ? r.Pick(values) : float(r.U(0.05, 1.0));
        std::fill(s.iso.begin(), s.iso.end(), s.isoValue);
        std::fill(s.opa.begin(), s.opa.end(), 1.0f);
        // One falloff and one mode for all: no ramp, or the set and blend
        // modes, make plateaus on the iso value.
        const uint8_t types[] = {KSVGrid::falloff_none, KSVGrid::falloff_none, KSVGrid::falloff_root,
                                 KSVGrid::falloff_linear, KSVGrid::falloff_square, KSVGrid::falloff_cube};
        const uint8_t modes[] = {KSVGrid::drawMode_set, KSVGrid::drawMode_blend, KSVGrid::drawMode_add};
        std::fill(s.typ.begin(), s.typ.end(), r.Pick(types));
        std::fill(s.mod.begin(), s.mod.end(), r.Pick(modes));
        s.note = "every value the iso value";
    } else if (family == kIsoExtremes) {
        // Tiny: the empty samples are within any small distance of it; near 1:
        // the full samples are, at full opacity.
        const double u = r.U();
        if (u < 0.6) {
            s.isoValue = float(std::pow(10.0, r.U(-38.0, -4.0)));
        } else if (u < 0.7) {
            s.isoValue = r.Chance(0.5) ? 1e-38f : 1e-4f;
        } else {
            s.isoValue = float(1.0 - std::pow(10.0, r.U(-7.0, -2.0)));
            std::fill(s.opa.begin(), s.opa.end(), 1.0f);
        }
    } else if (family == kBadParticles) {
        MixInBadParticles(s, r);
    }
    s.Finish();
    return s;
}

// What the build of a scene must give: a surface, or the check's refusal
// of input the polygonizer cannot surface correctly. The limits and the
// policy for bad particles live here alone.
struct Expectation
{
    std::vector<int> checkErrors;  // CheckAndFix fails with these codes, in order (none: it passes)
};

// Below this many float steps per cell where the particles' fields reach,
// the check refuses the scene with kCodeTooFar.
constexpr double kMinFloatStepsPerCell = 4.0;
constexpr int kCodeTooFar = 275;
// The largest share (per cent) of a far finished mesh's polygons that may
// be left without area; nearer in, none may.
constexpr double kMaxFarZeroAreaPercent = 1.0;
// Larger per-particle values and opacities are refused as absurd.
constexpr double kMaxParticleValue = 1e10;

// Bad particles are refused, never skipped: the check names each array that
// holds a bad value by its code, once, in code order. A radius or falloff
// of 1e30 reaches beyond any coordinate limit (its array's code); a finite
// position that is merely far is refused for its distance.
inline int BadValueCode(int field, double value)
{
    switch (field) {
        case kBadX:
        case kBadPosition:
        case kBadZ: return std::isfinite(value) ? 0 : 236;
        case kBadRad: return 237;
        case kBadFof: return 238;
        case kBadValue: return std::fabs(value) <= kMaxParticleValue ? 0 : 241;
        default: return std::fabs(value) <= kMaxParticleValue ? 0 : 242;
    }
}

inline Expectation Expect(const Scene& s)
{
    Expectation e;
    bool farPosition = false;
    for (const auto& b : s.badValues) {
        const int code = BadValueCode(b.first, b.second);
        farPosition = farPosition || (!code && b.first <= kBadZ);
        if (code && std::find(e.checkErrors.begin(), e.checkErrors.end(), code) == e.checkErrors.end())
            e.checkErrors.push_back(code);
    }
    std::sort(e.checkErrors.begin(), e.checkErrors.end());
    // Only particles with sane values are measured for their distance.
    if (e.checkErrors.empty() && (farPosition || s.FloatStepsPerCell() < kMinFloatStepsPerCell))
        e.checkErrors.push_back(kCodeTooFar);
    return e;
}

}  // namespace polytest
