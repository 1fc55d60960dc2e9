// The polygonizer's settings taken together and at the ends of their ranges,
// on a small cloud that may carry a bad particle or a miscounted array
// (polygonizer_settings_record.h gives the input's layout): every record is
// checked and built under its memory record and must end in one clear answer.
//   - A refusal, by the check or the build, ends with its code's sentence as
//     its last error line; a refused build empties the mesh it was given.
//   - A finished mesh names its own vertices and holds finite numbers only.
//     With the tile seams welded no two of its vertices share a position
//     (unsmoothed), and it is closed and manifold where the holes are
//     closed and, outside a region, where they are not.
//   - It is empty only with a warning or a reason the settings give: a mesh
//     the record is sure to surface (SureSurface) is not empty.
//   - The same record at threading 0 and 1 gives the same mesh, byte for byte.
// A record may take the run's -timeout (300 s of processor time when none is
// given); one that the check prices past kBuildSeconds is refused by it, and
// one it estimates past kMemoryLimit where its memory record allows more is
// checked, not built.
#include <omp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fuzz/polygonizer_settings_record.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "mesh/mesh_fixtures.h"
#include "particles/polygonizer_util.h"

namespace {

using settingsfuzz::Record;
using LfProperty = KSVPolygonizer::m_struct_lfProperty;
using MpProperty = KSVPolygonizer::m_struct_mpProperty;

// What a build may hold at once: with the sanitizers' own share well within
// the run's -rss_limit_mb of 2048. A record whose memory record allows more
// (or has no limit) is built only where the check's estimate is within it.
constexpr int64_t kMemoryLimit = int64_t(512) << 20;

// The ceiling of time the check applies here, in seconds of a core in
// Release (pzMaxCoreSeconds, lowered to it where the record asks for more):
// the check refuses (299) what it prices past it, so that each record is
// estimated once, by the check, and the run tries many records. The default
// record stands at about 0.12 (some 0.15 s here: see CMakeLists.txt for the
// comparisons the fuzz build leaves untraced), most records with filaments
// at 0.13 to 0.3 (up to a few seconds here); the seeds filament_thickness_10
// at 19 and filament_thickness_30 at over 400 are refused.
constexpr float kBuildSeconds = 1.0f;
// Records whose first build gave at most this many polygons are built a
// second time at the other threading mode, which must give the same mesh.
constexpr int kTwinPolygons = 20000;

// The engine's sequence is the standard's: the same cloud from the same
// seed everywhere (the standard's distributions are not: their results
// are each standard library's own).
struct Random
{
    std::mt19937_64 engine;
    double Unit() { return double(engine() >> 11) * 0x1.0p-53; }  // [0, 1)
    double Signed() { return 2.0 * Unit() - 1.0; }               // [-1, 1)
    uint64_t Next() { return engine(); }
};

// A point uniformly in the ball of the given radius.
void InBall(Random& rng, double radius, double out[3])
{
    do {
        for (int a = 0; a < 3; ++a) out[a] = rng.Signed();
    } while (out[0] * out[0] + out[1] * out[1] + out[2] * out[2] > 1.0);
    for (int a = 0; a < 3; ++a) out[a] *= radius;
}

// An array the cloud hangs on the build, and the count it gives with it.
template <typename T>
struct Hung
{
    std::vector<T> v;
    int32_t count = 0;
    bool null = false;  // hung without its pointer

    void Give(T value)
    {
        v.push_back(value);
        count = int32_t(v.size());
    }
    // One entry a particle where there was one for all.
    void Spread(int n)
    {
        if (v.size() == 1 && n > 1) v.assign(size_t(n), v[0]);
        count = int32_t(v.size());
    }
    // The count n + delta, held to -1 .. n + 64: the array holds as many
    // entries (repeating its last), so that a build that reads past the
    // count it was given reads past the array; a count below 1 keeps one.
    void Recount(int n, int32_t delta)
    {
        if (v.empty()) return;
        const int64_t want = std::min<int64_t>(std::max<int64_t>(int64_t(n) + delta, -1), int64_t(n) + 64);
        v.resize(size_t(std::max<int64_t>(want, 1)), v.back());
        count = int32_t(want);
    }
    template <typename P>
    void Hang(P& pointer, int32_t& n) const
    {
        pointer = v.empty() || null ? nullptr : v.data();
        n = count;
    }
};

// A float into an integer array's entry: saturated, then wrapped.
template <typename T>
T Wrapped(float value)
{
    const double v = std::isnan(value) ? 0.0 : std::fmax(-1e9, std::fmin(1e9, double(value)));
    return T(int64_t(v) & int64_t(std::numeric_limits<T>::max()));
}

// Component k (modulo their count) of a record of floats.
template <typename T>
void SetPart(T& entry, int k, float value)
{
    static_assert(sizeof(T) % sizeof(float) == 0, "a record of floats");
    constexpr int parts = int(sizeof(T) / sizeof(float));
    std::memcpy(reinterpret_cast<char*>(&entry) + sizeof(float) * size_t(k % parts), &value, sizeof value);
}

// The arrays a record's cloud hangs on the build, with its bad particle and
// its miscounted array.
struct Scene
{
    Hung<KSVVector3f> pos, vel, scl, usrVec;
    Hung<KSVMatrix3f> rot;
    Hung<KSVColor4f> col, usrCol;
    Hung<uint16_t> gid;
    Hung<float> rad, fof, iso, opa, usrFlt;
    Hung<uint8_t> typ, mod;
    Hung<const LfProperty*> lfp;
    Hung<const MpProperty*> mpp;
    LfProperty badLf;  // the bad particle's own properties
    MpProperty badMp;

    explicit Scene(const Record& r) : badLf(r.lf), badMp(r.mp)
    {
        const int n = r.count();
        const settingsfuzz::Cloud& c = r.cloud;
        Random rng{std::mt19937_64(uint64_t(c.seed) << 8 | r.shape())};
        auto has = [&c](uint8_t bit) { return (c.has & bit) != 0; };
        for (int i = 0; i < n; ++i) {
            double x[3] = {0, 0, 0};
            const int side = i < n / 2 ? -1 : 1;  // the blob of a particle
            switch (r.shape()) {
                case settingsfuzz::kCube:
                    for (double& v : x) v = 3.0 * rng.Signed();
                    break;
                case settingsfuzz::kBlobs:
                    InBall(rng, 1.0, x);
                    x[0] += 1.5 * side;
                    break;
                case settingsfuzz::kPlane:
                    x[0] = 3.0 * rng.Signed();
                    x[1] = 3.0 * rng.Signed();
                    break;
                case settingsfuzz::kBall: InBall(rng, 1.5, x); break;
                default: {
                    const uint64_t k = rng.Next() % 343;
                    x[0] = double(k % 7) / 3.0;
                    x[1] = double(k / 7 % 7) / 3.0;
                    x[2] = double(k / 49) / 3.0;
                }
            }
            pos.Give({float(x[0] * c.size + c.shift), float(x[1] * c.size), float(x[2] * c.size)});
            if (has(settingsfuzz::kHasVelocities)) {
                double v[3] = {rng.Signed(), rng.Signed(), rng.Signed()};
                if (r.shape() == settingsfuzz::kBlobs) {
                    for (double& a : v) a *= 0.2;
                    v[0] -= side;
                }
                vel.Give({float(v[0] * c.vel), float(v[1] * c.vel), float(v[2] * c.vel)});
            }
            if (has(settingsfuzz::kHasGroups))
                gid.Give(uint16_t((r.shape() == settingsfuzz::kBlobs ? side > 0 : i % 2 == 1) ? 7 : 2));
            if (has(settingsfuzz::kHasBoxes)) {
                const double f = c.scl * (0.75 + 0.5 * rng.Unit());
                scl.Give({float(f), float(0.6 * f), float(0.3 * f)});
                KSVMatrix3f m;
                m.SetRotationFromQuaternion(rng.Signed(), rng.Signed(), rng.Signed(), rng.Signed());
                rot.Give(m);
            }
            auto colour = [&]() {
                return KSVColor4f{float(rng.Unit() * c.colour), float(rng.Unit() * c.colour),
                                  float(rng.Unit() * c.colour), float(rng.Unit() * c.colour)};
            };
            if (has(settingsfuzz::kHasColours)) col.Give(colour());
            if (has(settingsfuzz::kHasFilaments)) lfp.Give(i % 2 ? &r.lf : nullptr);
            if (has(settingsfuzz::kHasMotions)) mpp.Give(i % 2 ? &r.mp : nullptr);
            // The cloud's values, scattered by half of them each way.
            const bool own = has(settingsfuzz::kHasOwnValues);
            if (own || i == 0) {
                auto around = [&](float v) { return own ? float(v * (0.5 + rng.Unit())) : v; };
                rad.Give(around(c.rad));
                fof.Give(around(c.fof));
                iso.Give(around(c.iso));
                opa.Give(around(c.opa));
                typ.Give(own ? uint8_t(i % 5) : c.typ);
                mod.Give(own ? uint8_t(i % 3) : c.mod);
            }
            if (has(settingsfuzz::kHasUserData)) {
                usrCol.Give(colour());
                usrVec.Give({float(rng.Signed()), float(rng.Signed()), float(rng.Signed())});
                usrFlt.Give(float(rng.Signed()));
            }
        }
        Spoil(r.bad, n);
        const settingsfuzz::Miscount& m = r.miscount;
        Each(m.array % settingsfuzz::kArrays, [&](auto& a) { a.Recount(n, m.delta); });
        Each(m.null % settingsfuzz::kArrays, [](auto& a) { a.null = true; });
    }

    // f(the array) for an array's number; nothing for kNoArray.
    template <typename F>
    void Each(int array, F&& f)
    {
        switch (array) {
            case settingsfuzz::kPos: f(pos); break;
            case settingsfuzz::kRad: f(rad); break;
            case settingsfuzz::kFof: f(fof); break;
            case settingsfuzz::kIso: f(iso); break;
            case settingsfuzz::kOpa: f(opa); break;
            case settingsfuzz::kTyp: f(typ); break;
            case settingsfuzz::kMod: f(mod); break;
            case settingsfuzz::kVel: f(vel); break;
            case settingsfuzz::kCol: f(col); break;
            case settingsfuzz::kScl: f(scl); break;
            case settingsfuzz::kRot: f(rot); break;
            case settingsfuzz::kLfp: f(lfp); break;
            case settingsfuzz::kMpp: f(mpp); break;
            case settingsfuzz::kGid: f(gid); break;
            case settingsfuzz::kUsrCol: f(usrCol); break;
            case settingsfuzz::kUsrVec: f(usrVec); break;
            case settingsfuzz::kUsrFlt: f(usrFlt); break;
            default: break;
        }
    }

    // The bad particle: one value of one array replaced.
    void Spoil(const settingsfuzz::Outlier& bad, int n)
    {
        const int i = bad.particle % n;
        const float v = bad.value;
        auto spoil = [&](auto& a) {
            using T = typename std::remove_reference_t<decltype(a.v)>::value_type;
            a.Spread(n);
            if (size_t(i) >= a.v.size()) return;
            if constexpr (std::is_integral<T>::value)
                a.v[size_t(i)] = Wrapped<T>(v);
            else if constexpr (!std::is_pointer<T>::value)
                SetPart(a.v[size_t(i)], bad.part, v);
        };
        switch (bad.array % settingsfuzz::kArrays) {
            case settingsfuzz::kLfp: {
                float* const own[] = {&badLf.reach,        &badLf.stepDensity, &badLf.opacity,   &badLf.thickness,
                                      &badLf.fadeDistance, &badLf.budget,      &badLf.budgetFade};
                *own[bad.part % 7] = v;
                if (size_t(i) < lfp.v.size()) lfp.v[size_t(i)] = &badLf;
                break;
            }
            case settingsfuzz::kMpp: {
                float* const own[] = {&badMp.samplesPerCell, &badMp.velocityScale, &badMp.offset, &badMp.shrink};
                *own[bad.part % 4] = v;
                if (size_t(i) < mpp.v.size()) mpp.v[size_t(i)] = &badMp;
                break;
            }
            default: Each(bad.array % settingsfuzz::kArrays, spoil);
        }
    }

    void Attach(KSVPolygonizer& p) const
    {
        pos.Hang(p.pos, p.posCount);
        rad.Hang(p.rad, p.radCount);
        fof.Hang(p.fof, p.fofCount);
        typ.Hang(p.typ, p.typCount);
        mod.Hang(p.mod, p.modCount);
        iso.Hang(p.iso, p.isoCount);
        opa.Hang(p.opa, p.opaCount);
        vel.Hang(p.vel, p.velCount);
        col.Hang(p.col, p.colCount);
        scl.Hang(p.scl, p.sclCount);
        rot.Hang(p.rot, p.rotCount);
        lfp.Hang(p.lfp, p.lfpCount);
        mpp.Hang(p.mpp, p.mppCount);
        gid.Hang(p.gid, p.gidCount);
        usrCol.Hang(p.usrCol, p.usrColCount);
        // One user array of each kind, the last of its chunks: each is a
        // grid per component to draw, and the chunks share their code.
        usrVec.Hang(p.usrVec[1], p.usrVecCount[1]);
        usrFlt.Hang(p.usrFlt[3], p.usrFltCount[3]);
    }
};

// The last line a callback received.
std::string Last(const polytest::Lines& l) { return l.lines.empty() ? "(no error line)" : l.lines.back(); }

void Discard(const char*, void*) {}

// Empty when every corner names a vertex and every float of the mesh is
// finite; else what is not.
std::string MeshFaults(const KSVGeometry& g)
{
    if (g.numVert < 0 || g.numPoly < 0 || (g.numVert && !g.vertPos) || (g.numPoly && !g.polyNumNodes))
        return "the mesh's counts or arrays do not match";
    const int64_t nodes = g.GetNumNodes();
    for (int64_t k = 0; k < nodes; ++k)
        if (g.polyVInd[k] < 0 || g.polyVInd[k] >= g.numVert) return "a corner names no vertex";
    const char* which = nullptr;
    if (polytest::NonFiniteValues(g, &which)) return std::string("a value of ") + which + " is not finite";
    return "";
}

// Whether the record is sure to surface something: one particle's core of
// full value, wide enough that the blurs keep its middle, passes the iso
// value, every other particle only adds to it, and nothing the settings turn
// on may move, thin, clip or remove it. Else the settings may give a reason
// for an empty mesh. p: after the check.
bool SureSurface(const Record& r, const KSVPolygonizer& p)
{
    const settingsfuzz::Cloud& c = r.cloud;
    const uint8_t changing = settingsfuzz::kHasOwnValues | settingsfuzz::kHasBoxes | settingsfuzz::kHasFilaments |
                             settingsfuzz::kHasMotions;
    if ((c.has & changing) || c.mod != KSVGrid::drawMode_add || r.bad.array % settingsfuzz::kArrays ||
        r.miscount.array % settingsfuzz::kArrays || r.miscount.null % settingsfuzz::kArrays)
        return false;
    if (!p.pos || p.posCount < 1 || (p.posCount == 1 && !p.allowSingleParticle) || !(p.pzResolution > 0.0f))
        return false;
    const bool region = p.roMin.x != 0.0f || p.roMin.y != 0.0f || p.roMin.z != 0.0f || p.roMax.x != 0.0f ||
                        p.roMax.y != 0.0f || p.roMax.z != 0.0f;
    if (region || p.debugMode || p.pcaPower > 0.0 || p.mppActive || p.lfDefault.enabled || p.removeInteriors ||
        p.hlineCount)
        return false;
    // Many strong passes shrink a small piece to nothing.
    if (p.smooth && (p.smoothAmount > 50.0 || p.smoothIterations > 50)) return false;
    for (const float w : p.smoothWeights)
        if (p.smooth && !(w >= 0.0f && w <= 1.0f)) return false;
    // The core: the weight is held to 0..1; k blurs reach k cells.
    const double cell = 1.0 / double(p.pzResolution);
    const double blurs = p.pzBlur > 0.0f && p.pzBlurIterations > 0 ? p.pzBlurIterations : 0;
    const double core = double(c.iso) * std::min(1.0, double(c.opa));
    if (!(c.opa > 0.0f && p.pzIsoValue > 0.0f && double(p.pzIsoValue) <= 0.99 * core)) return false;
    if (!(double(c.rad) >= (blurs + 2.0) * cell)) return false;
    // Near the origin, where a cell spans many float steps.
    double far = 0.0;
    for (int i = 0; i < p.posCount; ++i)
        far = std::max({far, std::fabs(double(p.pos[i].x)), std::fabs(double(p.pos[i].y)), std::fabs(double(p.pos[i].z))});
    return (far + double(c.rad) + double(c.fof)) * 0x1p-13 <= cell;
}

[[noreturn]] void Fail(const std::string& what, const uint8_t* data, size_t size)
{
    std::fprintf(stderr, "\nfuzz_polygonizer_settings: %s\nfuzz_polygonizer_settings: record: %s\n", what.c_str(),
                 settingsfuzz::Describe(data, size).c_str());
    std::abort();
}

// FNV-1a of the input's bytes.
uint64_t Hash(const uint8_t* data, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t k = 0; k < size; ++k) h = (h ^ data[k]) * 1099511628211ull;
    return h;
}

// The memory record's limit, saturated to 0 .. 2^62 bytes.
int64_t LimitBytes(float mib)
{
    const double bytes = double(mib) * 1048576.0;
    return bytes >= 0x1p62 ? int64_t(1) << 62 : bytes > 0.0 ? int64_t(bytes) : 0;
}

// A record the check passed, and its callbacks.
class Judge
{
public:
    Judge(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    [[noreturn]] void Fail(const std::string& what) const { ::Fail(what, m_data, m_size); }

    // A refusal: its code's line last (no progress callback can cancel, so
    // 2 would be a cancel no one asked for) and the mesh it was given empty.
    void Refused(int code, const polytest::Lines& errors, const KSVGeometry& out) const
    {
        if (code == 2 || !polytest::SaysCode(Last(errors), code))
            Fail("the build refused with " + std::to_string(code) + ", its last error line: " + Last(errors));
        if (out.numVert || out.numPoly || out.vertPos || out.polyVInd)
            Fail("a refused build (" + std::to_string(code) + ") left a mesh of " + std::to_string(out.numVert) +
                 " vertices");
    }

    // A finished mesh.
    void Finished(const Record& r, const KSVPolygonizer& p, bool warned, KSVGeometry& out) const
    {
        const std::string faults = MeshFaults(out);
        if (!faults.empty()) Fail("code 0, but " + faults);
        if (out.numPoly == 0 && !warned && SureSurface(r, p)) Fail("code 0 and no warning, but an empty mesh");
        if (p.pzBorderMerge <= 7 || p.debugMode) return;
        // A welded seam leaves one vertex where two tiles met (the smoothing
        // may move two vertices of a thin piece onto one another).
        if (const int64_t shared = p.smooth ? 0 : polytest::SharedPositions(out))
            Fail("code 0 with welded seams, but " + std::to_string(shared) + " of " + std::to_string(out.numVert) +
                 " vertices stand where another does");
        // Closed where the holes are closed; outside a region a surface
        // whose seams are welded leaves none to close (an unwelded seam
        // leaves two rims a rounding apart, which the hole closing caps).
        const bool region = p.roMin.x != 0.0f || p.roMin.y != 0.0f || p.roMin.z != 0.0f || p.roMax.x != 0.0f ||
                            p.roMax.y != 0.0f || p.roMax.z != 0.0f;
        if (p.closeHoles || !region) {
            const polytest::Closure c = polytest::CheckClosed(out, 4);
            if (!c.Closed())
                Fail(std::string("code 0 with welded seams") + (p.closeHoles ? " and hole closing" : "") + ", but " +
                     c.Text() + " (" + std::to_string(out.numVert) + " vertices, " + std::to_string(out.numPoly) +
                     " polygons)");
        }
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

// A feature of libFuzzer's for each field and class of value an input
// gives it (settingsfuzz::ValueClass): an input that sets a field to a value
// of a new class is kept, whether or not the build takes another branch,
// so that every field is tried at every magnitude from an empty corpus (a
// factor of 300 and one of 3 run the same code, and give other meshes).
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t
    g_valueClasses[settingsfuzz::kFieldCount * settingsfuzz::kValueClasses];

void DecodeMarked(const uint8_t* data, size_t size, Record& r)
{
    bool set[settingsfuzz::kFieldCount] = {};
    settingsfuzz::Decode(data, size, r, [&set](int index, uint8_t, uint32_t) { set[index] = true; });
    for (int f = 0; f < settingsfuzz::kFieldCount; ++f) {
        if (!set[f]) continue;
        const settingsfuzz::Field& field = settingsfuzz::kFields[f];
        const int c = settingsfuzz::ValueClass(settingsfuzz::FieldValue(r, field), field.kind);
        g_valueClasses[f * settingsfuzz::kValueClasses + c] = 1;
    }
}

// One record: checked, built if the check passes, and its answer judged.
void BuildRecord(const uint8_t* data, size_t size)
{
    const Judge judge(data, size);
    Record r;
    DecodeMarked(data, size, r);
    const Scene scene(r);
    KSVPolygonizer& p = r.p;
    scene.Attach(p);
    p.memory.limitOn = r.memory.on;
    p.memory.limitBytes = LimitBytes(r.memory.mib);
    polytest::Lines errors;
    p.logFn = Discard;  // with a log, the build counts its memory
    p.warningFn = Discard;
    p.errorFn = polytest::Lines::Fn;
    p.errorUser = &errors;

    // (Not a NaN or an infinity, which the check refuses with 278.)
    if (std::isfinite(p.pzMaxCoreSeconds) && p.pzMaxCoreSeconds > kBuildSeconds) p.pzMaxCoreSeconds = kBuildSeconds;

    int warningCodes[64], warningCount = 64, errorCodes[64], errorCount = 64;
    if (!p.CheckAndFix(true, warningCodes, &warningCount, errorCodes, &errorCount)) {
        if (errorCount < 1) judge.Fail("the check failed without a code");
        // Each refusal has its line (a line of numbers may follow one).
        for (int k = 0; k < errorCount; ++k)
            if (!errors.HasCode(errorCodes[k]))
                judge.Fail("the check refused with " + std::to_string(errorCodes[k]) +
                           " without its line; the last: " + Last(errors));
        return;
    }
    // A memory record without a limit, or with more than the run may hold,
    // lets through what the machine holds: such a record is built only
    // where the check's estimate is within kMemoryLimit. The check examined
    // the record unless it had nothing to build (no particles, a resolution
    // of 0 or less, which drops them, or one particle it is not allowed to
    // surface): only then is the estimate the build's.
    const bool examined = p.pos && p.posCount > 0 && (p.posCount > 1 || p.allowSingleParticle);
    const bool roomy = !p.memory.limitOn || p.memory.limitBytes > kMemoryLimit;
    if (examined && roomy && ksvpoly::EstimateBuild(p).bytes > double(kMemoryLimit)) return;
    const KSVPolygonizer checked = p;
    // A mesh to replace: a refused build leaves it empty.
    KSVGeometry out;
    ksvtest::MakeTetrahedron(out);
    errors.lines.clear();
    const int code = p.BuildGeometry(out);
    if (code != 0)
        judge.Refused(code, errors, out);
    else
        judge.Finished(r, p, warningCount > 0, out);
    // A quarter of the records with small meshes, chosen by their bytes, is
    // built twice: the second build at the other threading mode costs more
    // than twice the first, a team's own work besides, and a fault of the
    // threads seldom needs one record alone.
    if (out.numPoly > kTwinPolygons || Hash(data, size) % 4 != 0) return;

    // The other threading mode: the same answer, the same mesh (a build
    // under a memory limit may fail on the team alone, and one near the
    // ceiling of time pass it there: the team's threads are priced).
    KSVPolygonizer other = checked;
    other.threading = p.threading == ksv_threadingSingle ? ksv_threadingMulti : ksv_threadingSingle;
    KSVGeometry twin;
    errors.lines.clear();
    const int twinCode = other.BuildGeometry(twin);
    auto team = [](int c) { return c == ksverr::kMemory || c == ksverr::kPolygonizerTooMuchWork; };
    if (twinCode != code && !team(twinCode) && !team(code))
        judge.Fail("threading " + std::to_string(p.threading) + " gave " + std::to_string(code) + ", threading " +
                   std::to_string(other.threading) + " " + std::to_string(twinCode));
    if (twinCode == 0 && code == 0) {
        const std::string differs = polytest::MeshDifference(out, twin);
        if (!differs.empty())
            judge.Fail("threading " + std::to_string(p.threading) + " and " + std::to_string(other.threading) +
                       " give other meshes: " + differs);
    }
}

// A record may take this many seconds of the process's processor time (the
// run's -timeout=N, else 300 s), and ten times as many on the clock, for one
// that waits rather than works. Records of the defaults with every
// per-particle array take up to 40 s under the sanitizers at 256 particles
// (3 s without them), and filament samples, which the check cannot count
// before the build, up to a few minutes. libFuzzer's own -timeout counts
// time on the clock, which on a loaded machine (the fuzz step runs every
// target at once) an ordinary record may pass: this thread times every
// record itself and ends the run on one that overstays, naming it;
// libFuzzer then writes the input as a crash.
class Watchdog
{
public:
    void Start(double seconds)
    {
        m_seconds = seconds;
        std::thread([this] { Watch(); }).detach();
    }

    // The record stays the caller's: End, which waits for the lock, comes
    // before the caller lets it go. (A copy would be an allocation the record
    // never frees, for which libFuzzer runs the record again.)
    void Begin(const uint8_t* data, size_t size)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_data = data;
        m_size = size;
        m_clock = Now(CLOCK_MONOTONIC);
        m_work = Now(CLOCK_PROCESS_CPUTIME_ID);
        m_busy = true;
    }

    void End()
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_busy = false;
    }

private:
    static double Now(clockid_t clock)
    {
        timespec t;
        clock_gettime(clock, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }

    void Watch()
    {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const std::lock_guard<std::mutex> hold(m_lock);
            if (!m_busy) continue;
            const double work = Now(CLOCK_PROCESS_CPUTIME_ID) - m_work, clock = Now(CLOCK_MONOTONIC) - m_clock;
            if (work > m_seconds || clock > 10.0 * m_seconds)
                Fail("a record took over " + std::to_string(int(m_seconds)) + " s (" + std::to_string(int(work)) +
                         " s of processor time, " + std::to_string(int(clock)) + " s on the clock)",
                     m_data, m_size);
        }
    }

    std::mutex m_lock;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    double m_clock = 0.0, m_work = 0.0;
    bool m_busy = false;
    double m_seconds = 0.0;
};

// Never destroyed: the thread watches it until the process ends.
Watchdog& TheWatchdog()
{
    static Watchdog* const watchdog = new Watchdog;
    return *watchdog;
}

// The last -timeout=N of the command line, else 300 s.
double RecordSeconds(int argc, char** argv)
{
    double seconds = 300.0;
    for (int k = 1; k < argc; ++k) {
        const double given = std::strncmp(argv[k], "-timeout=", 9) == 0 ? std::atof(argv[k] + 9) : 0.0;
        if (given > 0.0) seconds = given;
    }
    return seconds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // A team of two unless told otherwise, whose idle threads sleep: the
    // fuzz step runs every target at once, one a core, and libFuzzer's
    // workers run side by side (read before the runtime starts).
    setenv("OMP_WAIT_POLICY", "passive", 0);
    if (!std::getenv("OMP_NUM_THREADS")) omp_set_num_threads(2);
    // A record that leaves blocks allocated is run again by libFuzzer, to
    // look for a leak: the OpenMP runtime's teams of one thread and of the
    // default size are made here, and no freed block is kept for reuse.
    for (const int team : {1, omp_get_max_threads()}) {
#pragma omp parallel num_threads(team)
        {
        }
    }
    ksvmem::SetBlockCacheLimit(0);
    TheWatchdog().Start(RecordSeconds(*argc, *argv));
    return 0;
}

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// A quarter of the changes are libFuzzer's own (on bytes: values no pool
// holds, a raw value's bits), the others change whole entries; and two
// inputs cross entry by entry, so that the settings of one meet the cloud
// and settings of another.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng(seed);
    if (rng() % 4 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    return settingsfuzz::MutateEntries(data, size, maxSize, [&rng] { return uint32_t(rng()); });
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize,
                                            uint8_t* out, size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng(seed);
    return settingsfuzz::CrossEntries(a, aSize, b, bSize, out, maxSize, [&rng] { return uint32_t(rng()); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TheWatchdog().Begin(data, size);
    BuildRecord(data, size);
    TheWatchdog().End();
    return 0;
}

