// The check's estimate of a build against the build: for each scene the
// memory the estimate says the build holds at its peak beside the resident
// growth the build really had (from a trimmed heap), and the processor time
// the estimate stands for beside the build's. Each scene runs in a child
// process of its own (forked before any thread exists), so that no earlier
// build's heap lends it pages, under an address-space cap
// (KSV_BENCH_CAP_GIB, 16 by default). KSV_BENCH_LOG=1 prints the build's log
// lines with the time and the resident peak of the step each closes.
//
// This is the measuring program of the estimate's constants
// (ksvlib/particles/KSVPolygonizer_Work*.cpp): run it on a quiet machine,
// one thread (OMP_NUM_THREADS=1, threading 0 rows) for the times, and
// compare est_MiB with growth_MiB (the estimate must hold the growth and
// stay within twice it) and est_s with cpu_s (within three times).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"
#include "tests/particles/polygonizer_bound_scenes.h"

namespace {

using polytest::BoundScene;
using polytest::BoundSettings;
using polytest::kBoundBlobs;
using polytest::kBoundCube;
using polytest::kBoundLiquid;

// Starts from default settings and lets a captureless lambda, converted to this function pointer,
// change a few fields, so each table row states only what differs.
BoundSettings With(void (*set)(BoundSettings&))
{
    BoundSettings s;
    set(s);
    return s;
}

// The table and the records beside it.
const std::vector<BoundScene>& Scenes()
{
    // Built once. Benchmark argument k runs Scenes()[k], so inserting a row renumbers every row
    // after it. Each row gives name, shape, particle count, radius, falloff and settings.
    static const std::vector<BoundScene> scenes = {
        {"cube100k_res3", kBoundCube, 100000, 0.3f, 0.15f, BoundSettings{}},
        {"cube100k_res8", kBoundCube, 100000, 0.3f, 0.15f, With([](BoundSettings& s) { s.resolution = 8.0f; })},
        {"cube25k_res8_tile9_unwelded_mode3", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 8.0f;
             s.tile = 9;
             s.borderMerge = 1;
             s.transferMode = 3;
         })},
        {"blobs6k_groups_res10", kBoundBlobs, 6000, 0.3f, 0.3f,
         With([](BoundSettings& s) { s.resolution = 10.0f; })},
        {"cube25k_streaks_blur3_res6", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.streaks = true;
             s.blurIterations = 3;
         })},
        {"cube25k_filaments_res6", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.filamentThickness = 1.0f;
         })},
        {"cube100k_denoise_aniso_res6", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.denoise = s.anisotropy = true;
         })},
        {"cube100k_surfacing_res10", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 10.0f;
             s.surfacingOnly = true;
         })},
        {"cube1k_res3", kBoundCube, 1000, 0.3f, 0.3f, BoundSettings{}},
        {"cube400k_res3", kBoundCube, 400000, 0.3f, 0.3f, BoundSettings{}},
        {"cube400k_motions_mode3", kBoundCube, 400000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.motions = true;
             s.transferMode = 3;
         })},
        {"cube100k_res3_tile16", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.tile = 16; })},
        {"cube100k_res3_unwelded", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.borderMerge = 5; })},
        {"cube100k_mode1_colours", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.transferMode = 1;
             s.colours = true;
         })},
        {"liquid100k_res24", kBoundLiquid, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 24.0f; })},
        {"liquid100k_res32", kBoundLiquid, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 32.0f; })},
        {"liquid25k_res40", kBoundLiquid, 25000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 40.0f; })},
        {"cube100k_pca_record", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             // The same largest neighbourhood as the record in the PCA normals benchmark: at least
             // 16384 neighbours and a distance of 1e30.
             s.pcaNormalsMinNeighbors = 16384;
             s.pcaNormalsDistance = 1e30f;
         })},
        {"cube1m_res18", kBoundCube, 1000000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 18.0f; })},
        {"cube100k_denoise_res6", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.denoise = true;
         })},
        {"cube100k_aniso_res6", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.anisotropy = true;
         })},
        {"cube100k_res6", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 6.0f; })},
        {"cube25k_res6", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) { s.resolution = 6.0f; })},
        {"cube400k_limit100MiB", kBoundCube, 400000, 0.3f, 0.3f,
         With([](BoundSettings& s) { s.limitBytes = int64_t(100) << 20; })},
        // Open seams over tiles of 9 cells carried over the whole mesh: their
        // twin vertices tie the queries, and the source's vertex octree is made.
        {"cube25k_res8_tile9_unwelded_mode0", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 8.0f;
             s.tile = 9;
             s.borderMerge = 1;
             s.transferMode = 0;
             s.motions = true;
         })},
        {"cube100k_res3_tile9_unwelded_mode0", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.tile = 9;
             s.borderMerge = 5;
             s.transferMode = 0;
             s.motions = true;
         })},
        {"cube25k_res6_tile12_unwelded_mode2", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.tile = 12;
             s.borderMerge = 5;
             s.transferMode = 2;
             s.motions = true;
         })},
        {"cube25k_res6_pca4", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.pcaNormals = 4;
         })},
        {"cube25k_res6_tetrahedra", kBoundCube, 25000, 0.3f, 0.3f, With([](BoundSettings& s) {
             s.resolution = 6.0f;
             s.tetrahedra = true;
         })},
        {"cube200k_res3", kBoundCube, 200000, 0.3f, 0.3f, BoundSettings{}},
        {"cube100k_res3_bare", kBoundCube, 100000, 0.3f, 0.3f, With([](BoundSettings& s) {
             // Normals, smoothing and quadrangulation all off.
             s.normals = s.smooth = s.quadrangulate = false;
         })},
    };
    return scenes;
}

// A scene from KSV_BENCH_SCENE ("shape=cube,n=25000,res=6,merge=5,..."):
// for measuring one case at a time.
bool CustomScene(BoundScene& out)
{
    // When the variable is unset, the table is used.
    const char* text = std::getenv("KSV_BENCH_SCENE");
    if (!text) return false;
    // out.name keeps the c_str of this string, so the string must outlive the call; being static
    // it does, but each call replaces it. The label is the whole spec text.
    static std::string name;
    name = text;
    // Defaults for keys not given: a cube of 25000 particles, radius and falloff 0.3, default
    // settings.
    out = BoundScene{name.c_str(), kBoundCube, 25000, 0.3f, 0.3f, BoundSettings{}};
    BoundSettings& b = out.set;
    std::string all = text;
    size_t at = 0;
    // Splits the spec at commas. An item without '=' is skipped, an unknown key is ignored, and a
    // non-numeric value reads as 0 through atof. E.g. "n=1e5,res=6" sets n = 100000 and resolution
    // 6. limit is in MiB, so limit=100 gives 104,857,600 bytes, and boolean keys are true for any
    // nonzero value.
    while (at < all.size()) {
        const size_t comma = all.find(',', at);
        const std::string item = all.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? all.size() : comma + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        const double v = std::atof(value.c_str());
        // Any shape other than liquid or blobs falls back to the cube.
        if (key == "shape") out.shape = value == "liquid" ? kBoundLiquid : value == "blobs" ? kBoundBlobs : kBoundCube;
        else if (key == "n") out.n = int(v);
        else if (key == "rad") out.rad = float(v);
        else if (key == "fof") out.fof = float(v);
        else if (key == "res") b.resolution = float(v);
        else if (key == "tile") b.tile = int(v);
        else if (key == "merge") b.borderMerge = int(v);
        else if (key == "transfer") b.transferMode = int(v);
        else if (key == "surf") b.surfacingOnly = v != 0;
        else if (key == "streaks") b.streaks = v != 0;
        else if (key == "vscale") b.velocityScale = float(v);
        else if (key == "blur") b.blurIterations = int(v);
        else if (key == "filament") b.filamentThickness = float(v);
        else if (key == "denoise") b.denoise = v != 0;
        else if (key == "aniso") b.anisotropy = v != 0;
        else if (key == "motions") b.motions = v != 0;
        else if (key == "colours") b.colours = v != 0;
        else if (key == "pcan") b.pcaNormals = int(v);
        else if (key == "pcamin") b.pcaNormalsMinNeighbors = int(v);
        else if (key == "pcadist") b.pcaNormalsDistance = float(v);
        else if (key == "threading") b.threading = int(v);
        else if (key == "limit") b.limitBytes = int64_t(v * 1048576.0);
        else if (key == "normals") b.normals = v != 0;
        else if (key == "smooth") b.smooth = v != 0;
        else if (key == "quad") b.quadrangulate = v != 0;
        else if (key == "tetra") b.tetrahedra = v != 0;
        else if (key == "iso") b.isoValue = float(v);
    }
    return true;
}

// Copied byte for byte through a pipe from the child, so it holds only plain numbers; a pointer or
// string member would not survive the copy.
struct Result
{
    int checked = 0;  // 1: the check passed
    int code = 0;
    double estBytes = 0.0, estSeconds = 0.0, checkSeconds = 0.0;
    // growth stays -1 when no build was measured (refused or check only); BM_Bounds reports that
    // as -1.
    int64_t growth = -1, recordPeak = 0;
    double cpu = 0.0, wall = 0.0;
    int vertices = 0, polygons = 0;
    // The first error code of a refused check, 0 when the check reported none.
    int refusal = 0;
    // estTriangles is the estimate's triangle count and merged the count parsed from the log;
    // tri_ratio compares them.
    double estTriangles = 0.0, merged = 0.0;
};

// The build's log lines with the time and resident peak of each step.
struct StepLog
{
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    int64_t highest = 0;  // KiB: the highest peak of a step (each line resets the peak)
    double merged = 0.0;  // triangles of the merged tiles (summed over the groups)
    bool print = std::getenv("KSV_BENCH_LOG") != nullptr;
    // Called for each log line. It records the step's peak, parses triangle counts and optionally
    // prints, then resets the peak so the next reading covers only the next step.
    static void Fn(const char* text, void* user)
    {
        StepLog& s = *static_cast<StepLog*>(user);
        const auto now = std::chrono::steady_clock::now();
        const int64_t hwm = ksvtest::StatusKiB("VmHWM:");
        s.highest = std::max(s.highest, hwm);
        const double kib = double(hwm);
        const char* ply = std::strstr(text, "#ply: ");
        // Per-group boundary merge lines add up, and a later group-geometries line replaces the
        // sum with its own figure: e.g. 1000 and 2000 give 3000, then a line with 2900 leaves
        // 2900.
        if (ply && std::strstr(text, "merge boundaries")) s.merged += std::atof(ply + 6);
        if (ply && std::strstr(text, "merge group geometries")) s.merged = std::atof(ply + 6);
        // Printed to stderr, apart from the benchmark's table on stdout.
        if (s.print)
            std::fprintf(stderr, "%8.3f s %8.0f MiB | %s\n", std::chrono::duration<double>(now - s.last).count(),
                     kib / 1024.0, text);
        ksvtest::ResetResidentPeak();
        // Taken after printing, so the print's own time is not counted in the next step.
        s.last = std::chrono::steady_clock::now();
    }
};

// Runs in the child. It attaches the cloud, applies the environment overrides, hooks the log and
// times the check on this thread's CPU clock. It then takes the estimate and builds only if the
// check passed and KSV_BENCH_CHECK_ONLY is unset.
Result RunScene(const BoundScene& s)
{
    Result r;
    const polytest::BoundCloud cloud(s);
    KSVPolygonizer p;
    cloud.Attach(p, s);
    if (const char* threading = std::getenv("KSV_BENCH_THREADING")) p.threading = std::atoi(threading);
    // The tiles alone: the merged surface without the finishing chain.
    if (std::getenv("KSV_BENCH_SURFACE")) p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
    polytest::CountOn(p);
    StepLog steps;
    p.logFn = StepLog::Fn;
    p.logUser = &steps;
    // numErrors goes in as the array's capacity, 8, and is read back as the count of errors
    // reported.
    int errors[8], numErrors = 8;
    // The check's own thread (the team it asks for its size may spin idle).
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    r.checked = p.CheckAndFix(false, nullptr, nullptr, errors, &numErrors) ? 1 : 0;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    r.checkSeconds = double(t1.tv_sec - t0.tv_sec) + 1e-9 * double(t1.tv_nsec - t0.tv_nsec);
    r.refusal = numErrors > 0 ? errors[0] : 0;
    // Taken after CheckAndFix, so it reads the settings as the check left them.
    const ksvpoly::BuildEstimate e = ksvpoly::EstimateBuild(p);
    r.estBytes = e.bytes;
    r.estSeconds = e.Seconds();
    r.estTriangles = e.triangles;
    if (std::getenv("KSV_BENCH_STAGES")) {
        // KSV_BENCH_STAGES prints the four stage byte figures, then every entry of the per-stage
        // seconds.
        std::fprintf(stderr, "%s: stages (MiB) tiles %.0f merge %.0f weld %.0f finish %.0f; seconds", s.name,
                     e.stageBytes[0] / 1048576.0, e.stageBytes[1] / 1048576.0, e.stageBytes[2] / 1048576.0,
                     e.stageBytes[3] / 1048576.0);
        for (const double t : e.seconds) std::fprintf(stderr, " %.3g", t);
        std::fprintf(stderr, "\n");
    }
    // A refused check or a check-only run returns with code 0 and growth -1.
    if (!r.checked || std::getenv("KSV_BENCH_CHECK_ONLY")) return r;
    KSVGeometry out;
    out.threading = static_cast<ksv_enum_threading>(p.threading);
    const polytest::BuildMeasure m = polytest::MeasureBuild(p, out);
    r.code = m.code;
    r.growth = m.growth;
    // Each log line reset the peak: the highest step's is the build's.
    if (m.growth >= 0)
        r.growth = std::max(m.growth, (std::max(steps.highest, ksvtest::StatusKiB("VmHWM:")) - m.before) * 1024);
    r.recordPeak = m.recordPeak;
    r.cpu = m.cpu;
    r.wall = m.wall;
    r.vertices = m.vertices;
    r.polygons = m.polygons;
    r.merged = steps.merged;
    return r;
}

// The scene in a child of its own, its result through a pipe.
bool RunInChild(const BoundScene& s, Result& r)
{
    int fd[2];
    if (pipe(fd) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    // In the child: close the read end, cap the address space, run the scene and write the raw
    // Result.
    if (child == 0) {
        close(fd[0]);
        const char* cap = std::getenv("KSV_BENCH_CAP_GIB");
        // The cap in GiB, 16 unless set; e.g. 2.5 gives 2,684,354,560 bytes. The limit applies to
        // the child alone.
        const rlim_t bytes = rlim_t((cap ? std::atof(cap) : 16.0) * 1073741824.0);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
        const Result got = RunScene(s);
        const ssize_t written = write(fd[1], &got, sizeof(got));
        // _exit skips atexit handlers and static destructors; the status is 1 if the Result was
        // not written whole.
        _exit(written == ssize_t(sizeof(got)) ? 0 : 1);
    }
    // The parent closes its write end, so if the child dies before writing, read sees end of file
    // and returns 0.
    close(fd[1]);
    // One read suffices: the Result goes out in a single write of about a hundred bytes, below
    // PIPE_BUF, so it arrives whole.
    const ssize_t got = read(fd[0], &r, sizeof(r));
    close(fd[0]);
    int status = 0;
    // Success needs a whole Result and a normal exit with status 0; a child killed by a signal
    // fails.
    waitpid(child, &status, 0);
    return got == ssize_t(sizeof(r)) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Bounds(benchmark::State& state)
{
    BoundScene custom;
    // A custom scene replaces the table row, and AllScenes then registers only argument 0.
    const BoundScene& s = CustomScene(custom) ? custom : Scenes()[size_t(state.range(0))];
    Result r;
    for (auto _ : state)
        if (!RunInChild(s, r)) state.SkipWithError("the child failed (killed, or past the cap)");
    state.SetLabel(s.name);
    const double MiB = 1048576.0;
    // 0 when the check passed, otherwise its first error code.
    state.counters["refused"] = r.checked ? 0 : r.refusal;
    state.counters["code"] = r.code;
    state.counters["est_MiB"] = r.estBytes / MiB;
    state.counters["growth_MiB"] = r.growth >= 0 ? double(r.growth) / MiB : -1.0;
    state.counters["record_MiB"] = double(r.recordPeak) / MiB;
    // 0 when growth is not positive, including the -1 of a refused or check-only run.
    state.counters["mem_ratio"] = r.growth > 0 ? r.estBytes / double(r.growth) : 0.0;
    state.counters["est_s"] = r.estSeconds;
    state.counters["cpu_s"] = r.cpu;
    state.counters["wall_s"] = r.wall;
    // 0 when no CPU time was measured, as in a refused or check-only run.
    state.counters["time_ratio"] = r.cpu > 0.0 ? r.estSeconds / r.cpu : 0.0;
    state.counters["check_ms"] = 1e3 * r.checkSeconds;
    state.counters["polygons"] = r.polygons;
    state.counters["tris"] = r.merged;
    state.counters["est_tris"] = r.estTriangles;
    // 0 when no merge line with a triangle count was parsed.
    state.counters["tri_ratio"] = r.merged > 0.0 ? r.estTriangles / r.merged : 0.0;
}

// One argument per table row, or a single 0 for a custom scene; argument k picks row k.
void AllScenes(benchmark::internal::Benchmark* b)
{
    BoundScene custom;
    const size_t count = CustomScene(custom) ? 1 : Scenes().size();
    for (size_t k = 0; k < count; ++k) b->Arg(int64_t(k));
}
// One iteration each: every run forks a child and builds a whole scene.
BENCHMARK(BM_Bounds)->Apply(AllScenes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
