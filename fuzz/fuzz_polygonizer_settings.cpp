// The polygonizer's settings taken together and at the ends of their ranges,
// on a small cloud (polygonizer_settings_record.h gives the input's layout):
// every record is checked and built under a memory limit and must end in one
// clear answer. A refusal, by the check or the build, ends with its code's
// sentence as its last error line; a finished mesh names its own vertices and
// holds finite numbers only; with the tile seams welded and the holes closed
// it is closed and manifold. A record may take the run's -timeout (300 s of
// processor time when none is given) and the memory limit below; one whose
// build the check estimates past kBuildWork is checked but not built.
#include <omp.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/polygonizer_settings_record.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "particles/polygonizer_util.h"

namespace {

using settingsfuzz::Record;
using LfProperty = KSVPolygonizer::m_struct_lfProperty;
using MpProperty = KSVPolygonizer::m_struct_mpProperty;

// What the build may hold at once: with the sanitizers' own share well
// within the run's -rss_limit_mb of 2048.
constexpr int64_t kMemoryLimit = int64_t(512) << 20;

// The check lets a build through up to its bound of work, about half a
// minute of a core in Release and an hour under the sanitizers and the
// coverage counters here: a record whose build it estimates past this many
// cell visits (a second or two in Release) is checked, not built, so that
// the time a built record takes measures what the estimate misses.
constexpr double kBuildWork = 2e9;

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

// The arrays a record's cloud hangs on the build.
struct Scene
{
    std::vector<KSVVector3f> pos, vel, scl, usrVec;
    std::vector<KSVMatrix3f> rot;
    std::vector<KSVColor4f> col, usrCol;
    std::vector<uint16_t> gid;
    std::vector<float> rad, fof, iso, opa, usrFlt;
    std::vector<uint8_t> typ, mod;
    std::vector<const LfProperty*> lfp;
    std::vector<const MpProperty*> mpp;

    explicit Scene(const Record& r)
    {
        const int n = r.count;
        const settingsfuzz::Cloud& c = r.cloud;
        Random rng{std::mt19937_64(uint64_t(r.seed) << 8 | r.shape)};
        auto has = [&r](uint8_t bit) { return (r.has & bit) != 0; };
        for (int i = 0; i < n; ++i) {
            double x[3] = {0, 0, 0};
            const int side = i < n / 2 ? -1 : 1;  // the blob of a particle
            switch (r.shape) {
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
            pos.push_back({float(x[0] * c.size + c.shift), float(x[1] * c.size), float(x[2] * c.size)});
            if (has(settingsfuzz::kHasVelocities)) {
                double v[3] = {rng.Signed(), rng.Signed(), rng.Signed()};
                if (r.shape == settingsfuzz::kBlobs) {
                    for (double& a : v) a *= 0.2;
                    v[0] -= side;
                }
                vel.push_back({float(v[0] * c.vel), float(v[1] * c.vel), float(v[2] * c.vel)});
            }
            if (has(settingsfuzz::kHasGroups))
                gid.push_back(uint16_t((r.shape == settingsfuzz::kBlobs ? side > 0 : i % 2 == 1) ? 7 : 2));
            if (has(settingsfuzz::kHasBoxes)) {
                const double f = c.scl * (0.75 + 0.5 * rng.Unit());
                scl.push_back({float(f), float(0.6 * f), float(0.3 * f)});
                KSVMatrix3f m;
                m.SetRotationFromQuaternion(rng.Signed(), rng.Signed(), rng.Signed(), rng.Signed());
                rot.push_back(m);
            }
            if (has(settingsfuzz::kHasColours))
                col.push_back({float(rng.Unit()), float(rng.Unit()), float(rng.Unit()), 1.0f});
            if (has(settingsfuzz::kHasFilaments)) lfp.push_back(i % 2 ? &r.lf : nullptr);
            if (has(settingsfuzz::kHasMotions)) mpp.push_back(i % 2 ? &r.mp : nullptr);
            // The cloud's values, scattered by half of them each way.
            const bool own = has(settingsfuzz::kHasOwnValues);
            if (own || i == 0) {
                auto around = [&](float v) { return own ? float(v * (0.5 + rng.Unit())) : v; };
                rad.push_back(around(c.rad));
                fof.push_back(around(c.fof));
                iso.push_back(around(c.iso));
                opa.push_back(around(c.opa));
                typ.push_back(own ? uint8_t(i % 5) : c.typ);
                mod.push_back(own ? uint8_t(i % 3) : c.mod);
            }
            if (has(settingsfuzz::kHasUserData)) {
                usrCol.push_back({float(rng.Unit()), float(rng.Unit()), float(rng.Unit()), float(rng.Unit())});
                usrVec.push_back({float(rng.Signed()), float(rng.Signed()), float(rng.Signed())});
                usrFlt.push_back(float(rng.Signed()));
            }
        }
    }

    void Attach(KSVPolygonizer& p) const
    {
        auto hang = [](const auto& array, auto& pointer, int32_t& count) {
            pointer = array.empty() ? nullptr : array.data();
            count = int32_t(array.size());
        };
        hang(pos, p.pos, p.posCount);
        hang(rad, p.rad, p.radCount);
        hang(fof, p.fof, p.fofCount);
        hang(typ, p.typ, p.typCount);
        hang(mod, p.mod, p.modCount);
        hang(iso, p.iso, p.isoCount);
        hang(opa, p.opa, p.opaCount);
        hang(vel, p.vel, p.velCount);
        hang(col, p.col, p.colCount);
        hang(scl, p.scl, p.sclCount);
        hang(rot, p.rot, p.rotCount);
        hang(lfp, p.lfp, p.lfpCount);
        hang(mpp, p.mpp, p.mppCount);
        hang(gid, p.gid, p.gidCount);
        hang(usrCol, p.usrCol, p.usrColCount);
        // One user array of each kind, the last of its chunks: each is a
        // grid per component to draw, and the chunks share their code.
        hang(usrVec, p.usrVec[1], p.usrVecCount[1]);
        hang(usrFlt, p.usrFlt[3], p.usrFltCount[3]);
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

[[noreturn]] void Fail(const std::string& what, const uint8_t* data, size_t size)
{
    std::fprintf(stderr, "\nfuzz_polygonizer_settings: %s\nfuzz_polygonizer_settings: record: %s\n", what.c_str(),
                 settingsfuzz::Describe(data, size).c_str());
    std::abort();
}

// One record: checked, built if the check passes, and its answer judged.
void BuildRecord(const uint8_t* data, size_t size)
{
    Record r;
    settingsfuzz::Decode(data, size, r);
    const Scene scene(r);
    KSVPolygonizer& p = r.p;
    scene.Attach(p);
    p.memory.limitOn = 1;
    p.memory.limitBytes = kMemoryLimit;
    polytest::Lines errors;
    p.logFn = Discard;  // with a log, the build counts its memory
    p.warningFn = Discard;
    p.errorFn = polytest::Lines::Fn;
    p.errorUser = &errors;

    int warningCodes[64], warningCount = 64, errorCodes[64], errorCount = 64;
    if (!p.CheckAndFix(true, warningCodes, &warningCount, errorCodes, &errorCount)) {
        if (errorCount < 1) Fail("the check failed without a code", data, size);
        // Each refusal has its line (a line of numbers may follow one).
        for (int k = 0; k < errorCount; ++k)
            if (!errors.HasCode(errorCodes[k]))
                Fail("the check refused with " + std::to_string(errorCodes[k]) + " without its line; the last: " +
                         Last(errors),
                     data, size);
        return;
    }
    if (ksvpoly::EstimateBuild(p).Work() > kBuildWork) return;
    errors.lines.clear();
    KSVGeometry out;
    const int code = p.BuildGeometry(out);
    if (code != 0) {
        // No progress callback can cancel: 2 would be a cancel no one asked for.
        if (code == 2 || !polytest::SaysCode(Last(errors), code))
            Fail("the build refused with " + std::to_string(code) + ", its last error line: " + Last(errors), data,
                 size);
        if (out.numVert || out.numPoly || out.vertPos) Fail("a refused build left a mesh", data, size);
        return;
    }
    const std::string faults = MeshFaults(out);
    if (!faults.empty()) Fail("code 0, but " + faults, data, size);
    if (p.pzBorderMerge > 7 && p.closeHoles) {
        const polytest::Closure c = polytest::CheckClosed(out, 4);
        if (!c.Closed())
            Fail("code 0 with welded seams and hole closing, but " + c.Text() + " (" + std::to_string(out.numVert) +
                     " vertices, " + std::to_string(out.numPoly) + " polygons)",
                 data, size);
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
    // A team of two unless told otherwise: the fuzz step runs every target
    // at once, one a core.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TheWatchdog().Begin(data, size);
    BuildRecord(data, size);
    TheWatchdog().End();
    return 0;
}

