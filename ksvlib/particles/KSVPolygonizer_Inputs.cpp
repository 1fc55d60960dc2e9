// The particle data a build can surface: every value it reads is a finite
// number of a sane size, and every particle's field lies where a cell is
// still wide enough in float to be surfaced. CheckAndFix refuses the rest
// with the code of the array that holds the bad value.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// Finite and at most `limit` in size; NaN fails every comparison.
inline bool Sane(float v, double limit) { return std::fabs(double(v)) <= limit; }

template <typename T, typename Fn>
bool All(const T* a, int count, Fn ok)
{
    bool good = true;
    for (int i = 0; i < count; ++i) good &= ok(a[i]);
    return good;
}

// Entries an array gives the build: one for all, or one per particle.
inline int Used(int count, int n) { return count >= 2 ? n : 1; }

bool SaneValues(const float* a, int count, double limit)
{
    return All(a, count, [limit](float v) { return Sane(v, limit); });
}

bool SaneVectors(const KSVVector3f* a, int count, double limit)
{
    return All(a, count,
               [limit](const KSVVector3f& v) { return Sane(v.x, limit) && Sane(v.y, limit) && Sane(v.z, limit); });
}

bool SaneColours(const KSVColor4f* a, int count, double limit)
{
    return All(a, count, [limit](const KSVColor4f& c) {
        return Sane(c.r, limit) && Sane(c.g, limit) && Sane(c.b, limit) && Sane(c.a, limit);
    });
}

bool SaneMatrices(const KSVMatrix3f* a, int count, double limit)
{
    return All(a, count, [limit](const KSVMatrix3f& m) {
        const float* v = &m.m0;
        bool good = true;
        for (int k = 0; k < 9; ++k) good &= Sane(v[k], limit);
        return good;
    });
}

bool SaneMotionProperty(const MpProperty& m)
{
    return std::isfinite(m.samplesPerCell) && std::isfinite(m.velocityScale) && std::isfinite(m.offset) &&
           std::isfinite(m.shrink);
}

// The samples particle i's streak draws: its length over the step, as the
// tiles walk it (0 without a streak); in double, as a length and a sampling
// that pass the float range give an infinity, which no cap holds. Whether
// there is a streak is the drawing's test, on the scaled velocity: a
// velocity too short alone may still draw one.
double StreakSamples(const KSVPolygonizer& p, int i, double cell)
{
    const MpProperty& m = MotionProperty(p, i);
    if (!DrawsStreak(m) || !(Extent(p, i) > 0.0f)) return 0.0;
    const KSVVector3f mv = m.velocityScale * p.vel[i];
    if (!(double(mv.x) * mv.x + double(mv.y) * mv.y + double(mv.z) * mv.z > 1e-12)) return 0.0;
    const KSVVector3f& v = p.vel[i];
    const double L2 = double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z;
    return std::fabs(double(m.velocityScale)) * std::sqrt(L2) * double(m.samplesPerCell) / cell + 1.0;
}

// The largest size a particle's field may reach on one axis: it may span
// no more than this many tiles (a tile count that could not be built).
constexpr double kMaxReachInTiles = 64.0;

// What the filament samples' sizes may come to: each sample's radius and
// falloff are its two particles' mixed and scaled by the walker's
// thickness (the profile is at most 1), its opacity the walker's times at
// most its opacity. The largest of either over the particles that walk
// (0 without filaments).
struct FilamentFactors
{
    double thickness = 0.0, opacity = 0.0;

    FilamentFactors(const KSVPolygonizer& p, int n)
    {
        if (n < 2 || !(LfActive(p.lfDefault) || p.lfp)) return;
        auto take = [this](const LfProperty& f) {
            if (!f.enabled || !(f.connectSame || f.connectOther)) return;
            thickness = std::max(thickness, double(f.thickness));
            opacity = std::max(opacity, std::fabs(double(f.opacity)));
        };
        if (!p.lfp) {
            take(p.lfDefault);
            return;
        }
        bool byDefault = false;
        for (int i = 0; i < n; ++i) {
            if (p.lfp[i])
                take(*p.lfp[i]);
            else
                byDefault = true;
        }
        if (byDefault) take(p.lfDefault);
    }
};

}  // namespace

double CoordinateLimit(float cell)
{
    const double step = double(cell) / kMinCellSteps;  // the widest float step allowed
    if (!(step > 0.0) || !std::isfinite(step)) return 0.0;
    // Floats in [2^(e-1), 2^e) are 2^(e-24) apart.
    return std::ldexp(1.0, std::ilogb(step) + 24);
}

int CheckParticleData(const KSVPolygonizer& p, int n, int* codes, int capacity)
{
    int found = 0;
    auto bad = [&](int code) {
        if (found < capacity) codes[found++] = code;
    };
    const float cell = 1.0f / p.pzResolution;
    const double limit = CoordinateLimit(cell);
    if (!(limit > 0.0)) {
        bad(ksverr::kPolygonizerTooFar);  // no cell can be surfaced at all
        return found;
    }
    // A reach must fit the coordinates and be a tile count that can be built.
    const int64_t tile = std::max<int64_t>({p.pzTileSize, 8, 2 * int64_t(p.pzTileBorder)});
    const double reachLimit = std::min(limit, kMaxReachInTiles * double(tile) * cell);

    // A finite position too far out is refused for its distance below. A
    // radius or falloff past any sane size is the array's fault; one only too
    // wide for the cells (64 tiles, the coordinate limit) the resolution's.
    if (!SaneVectors(p.pos, n, double(FLT_MAX))) bad(236);
    if (!SaneValues(p.rad, Used(p.radCount, n), kMaxParticleValue)) bad(237);
    if (!SaneValues(p.fof, Used(p.fofCount, n), kMaxParticleValue)) bad(238);
    if (!SaneValues(p.iso, Used(p.isoCount, n), kMaxParticleValue)) bad(241);
    if (!SaneValues(p.opa, Used(p.opaCount, n), kMaxParticleValue)) bad(242);
    const bool velocities = p.pzMotions || p.mppActive;
    if (velocities && !SaneVectors(p.vel, n, kMaxParticleValue)) bad(243);
    if (p.pzColors && !SaneColours(p.col, n, kMaxParticleValue)) bad(244);
    const bool boxes = p.scl && p.rot && p.sclCount >= n && p.rotCount >= n;
    if (boxes && !SaneVectors(p.scl, n, kMaxParticleValue)) bad(245);
    if (boxes && !SaneMatrices(p.rot, n, kMaxParticleValue)) bad(246);
    if (p.mpp)
        for (int i = 0; i < n; ++i)
            if (p.mpp[i] && !SaneMotionProperty(*p.mpp[i])) {
                bad(248);
                break;
            }
    bool user = !p.usrCol || SaneColours(p.usrCol, n, kMaxParticleValue);
    for (int k = 0; k < 2; ++k) user = user && (!p.usrVec[k] || SaneVectors(p.usrVec[k], n, kMaxParticleValue));
    for (int k = 0; k < 4; ++k) user = user && (!p.usrFlt[k] || SaneValues(p.usrFlt[k], n, kMaxParticleValue));
    if (!user) bad(250);
    if (found) return found;
    if (!SaneValues(p.rad, Used(p.radCount, n), reachLimit) || !SaneValues(p.fof, Used(p.fofCount, n), reachLimit)) {
        bad(ksverr::kPolygonizerResolutionTooFine);
        return found;
    }

    // Every particle's reach, blamed on what makes it too large: the
    // resolution where its radius and falloff alone do, its scale, or its
    // streak (the velocity when it alone passes the limit, else the velocity
    // scale that stretched it).
    double far = 0.0, reach = 0.0, plain = 0.0, scaled = 0.0, opacity = 0.0;
    double streakSamples = 0.0, longestStreak = 0.0, longestStep = 0.0;
    bool fastParticle = false;
    for (int i = 0; i < n; ++i) {
        const KSVVector3f& v = p.pos[i];
        far = std::max({far, std::fabs(double(v.x)), std::fabs(double(v.y)), std::fabs(double(v.z))});
        const double e = std::fabs(double(Extent(p, i)));
        plain = std::max(plain, e);
        opacity = std::max(opacity, std::fabs(double(Entry(p.opa, p.opaCount, i))));
        if (p.sclCount > 0) {
            const KSVVector3f& s = p.scl[i];
            const double big = std::max({std::fabs(double(s.x)), std::fabs(double(s.y)), std::fabs(double(s.z))});
            scaled = std::max(scaled, e * big);
        }
        const float r = ListRadius(p, i);
        reach = std::max(reach, std::fabs(double(r)));
        if (!p.mppActive) continue;
        if (!(std::fabs(double(r)) <= reachLimit)) {
            const KSVVector3f& u = p.vel[i];
            fastParticle = fastParticle || !(std::sqrt(double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z) <=
                                             reachLimit);
        }
        const double samples = StreakSamples(p, i, double(cell));
        streakSamples += samples;
        longestStreak = std::max(longestStreak, samples);
        // A streak's last sample lies up to a step past its end, however
        // short the streak.
        const MpProperty& m = MotionProperty(p, i);
        if (DrawsStreak(m))
            longestStep = std::max(longestStep, double(cell) / double(m.samplesPerCell));
    }
    if (!(plain <= reachLimit) || !(scaled <= reachLimit) || !(reach <= reachLimit)) {
        bad(!(plain <= reachLimit)    ? ksverr::kPolygonizerResolutionTooFine
            : !(scaled <= reachLimit) ? 245
            : fastParticle            ? 243
                                      : ksverr::kPolygonizerStreaksTooLong);
        return found;
    }
    // The farthest coordinate a field reaches, grown by the cells the blur
    // and the drawing add (the blurs were cut to their bound before). The
    // filaments' samples are the particles of a nested build, which would
    // refuse them for their radius or opacity; a streak's last sample lies
    // up to a step past its end: where the particles' own fields fit, either
    // is blamed on its own setting.
    const double stretch = PcaReachFactor(p);
    const double base = far + double(BlurReach(p) + 3) * cell;
    const FilamentFactors filaments(p, n);
    const double thick = filaments.thickness > 1.0 ? filaments.thickness * plain : 0.0;
    const bool near = base + std::max(reach, scaled) * stretch < limit;
    const bool filamentsFit = thick <= reachLimit && (!near || base + thick * stretch < limit) &&
                              filaments.opacity * opacity <= kMaxParticleValue;
    const bool stepsFit = longestStep <= reachLimit && (!near || base + (reach + longestStep) * stretch < limit);
    if (!near) bad(ksverr::kPolygonizerTooFar);
    if (!(longestStreak <= double(kMaxSamplesAlongOneStreak)) || !(streakSamples <= double(StreakSampleCap(n))))
        bad(ksverr::kPolygonizerTooManyStreakSamples);
    if (!filamentsFit) bad(ksverr::kPolygonizerFilamentSamplesTooLarge);
    if (!stepsFit) bad(ksverr::kPolygonizerStreaksTooSparse);
    return found;
}

}  // namespace ksvpoly
