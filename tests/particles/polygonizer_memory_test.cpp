// A build that runs out of memory ends with 10 and its sentence wherever it
// runs out: the output mesh empty, the caller's arrays and the polygonizer's
// record as they were. Out of memory two ways: a limit on the output mesh's
// record, set while the finishing chain runs on it (the build switches the
// limits off when it starts), and an address space too small for the build.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "particles/polygonizer_util.h"
#include "support/resident.h"
#include "support/sanitizers.h"

namespace {

using ksvtest::kSanitized;
using polytest::Lines;

// Particles at random in a cube, moving and coloured, on small tiles, the
// chain at the defaults: the seams unwelded (the hole caps close them) and
// the attributes carried over the smoothing island to island (kIslands), or
// the seams welded and the attributes carried from the closest point of the
// whole mesh (kWhole), and with denoise and anisotropy too (kPasses).
enum Kind { kIslands, kWhole, kPasses };
const char* const kKindNames[] = {"islands", "whole mesh", "denoise and anisotropy"};

struct Scene
{
    std::vector<KSVVector3f> pos, vel;
    std::vector<KSVColor4f> col;
    polytest::OneValue values;
    Kind kind;

    Scene(int count, Kind k) : kind(k)
    {
        std::mt19937 rng(78);
        const float half = 0.5f * std::cbrt(float(count) * 216.0f / 800.0f);
        std::uniform_real_distribution<float> u(-half, half);
        for (int i = 0; i < count; ++i) {
            pos.push_back({u(rng), u(rng), u(rng)});
            vel.push_back({0.1f * float(i % 5), 0.2f, -0.3f});
            col.push_back({float(i % 3) / 2.0f, 0.5f, 1.0f, 1.0f});
        }
        values.rad = 0.3f;
        values.fof = 0.3f;
    }

    void Attach(KSVPolygonizer& p, int threading) const
    {
        values.Attach(p, pos.data(), int32_t(pos.size()));
        const int32_t n = int32_t(pos.size());
        p.vel = vel.data();
        p.velCount = n;
        p.pzMotions = 1;
        p.col = col.data();
        p.colCount = n;
        p.pzColors = 1;
        p.pzResolution = 4.0f;
        p.pzTileSize = 9;
        p.pzIsoValue = 0.6f;
        p.pzBorderMerge = kind == kIslands ? 1 : 11;
        p.transferMode = kind == kIslands ? 3 : 0;
        if (kind == kPasses) {
            p.dnStrength = 0.5f;
            p.dnPower = 1.0f;
            p.dnMaxNeighbors = 32;
            p.dnRadiusFactor = 2.0f;
            p.pcaPower = 1.0;
        }
        p.threading = threading;
    }

    // The caller's arrays are the polygonizer's again after a build.
    bool Attached(const KSVPolygonizer& p) const
    {
        return p.pos == pos.data() && p.vel == vel.data() && p.col == col.data() &&
               p.posCount == int32_t(pos.size());
    }
};

bool SameMesh(const KSVGeometry& a, const KSVGeometry& b)
{
    const int64_t nodes = a.GetNumNodes();
    return a.numVert == b.numVert && a.numPoly == b.numPoly && nodes == b.GetNumNodes() &&
           !std::memcmp(a.vertPos, b.vertPos, sizeof(KSVVector3f) * size_t(a.numVert)) &&
           !std::memcmp(a.vertMot, b.vertMot, sizeof(KSVVector3f) * size_t(a.numVert)) &&
           !std::memcmp(a.polyVInd, b.polyVInd, sizeof(int) * size_t(nodes)) &&
           !std::memcmp(a.nodeNrm, b.nodeNrm, sizeof(KSVVector3f) * size_t(nodes)) &&
           !std::memcmp(a.nodeCol, b.nodeCol, sizeof(KSVColor4f) * size_t(nodes));
}

// What is wrong with the end of a build that may have run out of memory
// ("" when nothing): 0 with the mesh of a build with room enough, or 10
// with its sentence last, the output mesh empty and charging nothing, and
// either way the caller's arrays and the polygonizer's record as before.
std::string Outcome(int code, const KSVGeometry& out, const KSVGeometry& full, const Lines& errors,
                    const Scene& scene, const KSVPolygonizer& p, int64_t heldBefore)
{
    std::string wrong;
    if (code == 0 && !SameMesh(out, full)) wrong += " another mesh;";
    if (code == 10) {
        if (errors.lines.empty() || errors.lines.back() != polytest::Sentence(10)) wrong += " no sentence of 10 last;";
        if (out.numVert || out.numPoly || out.vertPos || out.polyVInd || out.memory.currentBytes)
            wrong += " an output mesh left;";
    }
    if (code != 0 && code != 10) wrong += " code " + std::to_string(code) + ";";
    if (!scene.Attached(p)) wrong += " the caller's arrays not given back;";
    if (p.memory.currentBytes != heldBefore) wrong += " the polygonizer's record holds other bytes;";
    if (!wrong.empty() && !errors.lines.empty()) wrong += " last error line: " + errors.lines.back();
    return wrong;
}

// Arms a limit on the output mesh's record at each step of the finishing
// chain that runs on it (smoothing, transfer, quadrangulation), `room`
// bytes past what it holds then.
struct Limiter
{
    KSVGeometry* out;
    int64_t room;
    Lines lines;

    static void OnLine(const char* text, void* user)
    {
        Limiter& l = *static_cast<Limiter*>(user);
        l.lines.lines.emplace_back(text);
        const std::string line = text;
        for (const char* step : {"time (smooth)", "time (data transfer)", "time (quadrangulate)"})
            if (line.find(step) != std::string::npos) {
                l.out->memory.limitOn = 1;
                l.out->memory.limitBytes = l.out->memory.currentBytes + l.room;
            }
    }
};

// The scenes' particles: fewer under the sanitizers, where a build takes
// ten times as long.
int Particles(Kind kind) { return (kind == kPasses ? 300 : 600) / (kSanitized ? 6 : 1); }

// From no room at all to room enough, at both threading modes: 0 or 10
// (fewer rows under the sanitizers: every row is a whole build).
TEST(PolygonizerMemory, ALimitOnTheOutputMeshEndsWithMemory)
{
    for (const Kind kind : {kIslands, kWhole}) {
        const Scene scene(Particles(kind), kind);
        for (const int threading : {0, 1}) {
            SCOPED_TRACE(std::string(kKindNames[kind]) + (threading ? ", team" : ", one thread"));
            KSVPolygonizer p;
            scene.Attach(p, threading);
            Lines log, errors;
            polytest::Listen(p, log, errors);
            KSVGeometry full;
            ASSERT_EQ(polytest::Build(p, full), 0);
            ASSERT_GT(full.numPoly, 0);
            const int64_t peak = full.memory.peakBytes;
            int refused = 0;
            for (const double share : kSanitized ? std::vector<double>{0.0, 1.0 / 32, 2.0}
                                                 : std::vector<double>{0.0, 1.0 / 256, 1.0 / 32, 1.0 / 8, 1.0 / 2, 2.0}) {
                KSVGeometry out;
                Limiter limiter{&out, int64_t(share * double(peak)), {}};
                p.logFn = Limiter::OnLine;
                p.logUser = &limiter;
                errors.lines.clear();
                const int64_t held = p.memory.currentBytes;
                ASSERT_TRUE(p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr));
                const int code = p.BuildGeometry(out);
                EXPECT_EQ(Outcome(code, out, full, errors, scene, p, held), "") << "room " << share << " of the peak";
                refused += code == 10;
                if (share >= 2.0) {
                    EXPECT_EQ(code, 0);
                }
            }
            EXPECT_GT(refused, 0);
        }
    }
}

// How the child of a sweep ends when the threads' runtime ended it (it ends
// the process when it cannot start a thread, which it does again whenever
// a team grows after a smaller one): the caps met before are as they should
// be, the rest untried.
constexpr int kRuntimeEnded = 3;
bool g_building = false;

// In a child of its own: builds the scene with room enough, then under caps
// of the address space from what it holds to past what the build took;
// every build ends with 0 and the same mesh or with 10. Ends the child with
// 0, or 1 after a line on what went wrong.
void CapSweep(Kind kind, int threading)
{
    std::atexit([] {
        if (g_building) std::_Exit(kRuntimeEnded);
    });
    // One heap (a thread's own heap keeps address space it has not used
    // yet), large blocks mapped and small ones' free room given back at
    // once: the cap then sees what a build takes.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 1 << 17);
    mallopt(M_TRIM_THRESHOLD, 1 << 17);
    const Scene scene(Particles(kind), kind);
    KSVPolygonizer p;
    scene.Attach(p, threading);
    Lines log, errors;
    polytest::Listen(p, log, errors);
    KSVGeometry full;
    const int64_t before = ksvtest::StatusKiB("VmSize:");
    if (polytest::Build(p, full) != 0 || full.numPoly == 0) {
        std::fprintf(stderr, "the build with room enough failed\n");
        std::_Exit(1);
    }
    const int64_t took = ksvtest::StatusKiB("VmPeak:") - before;
    int refused = 0;
    for (int step = 0; step <= 6; ++step) {
        KSVGeometry out;
        errors.lines.clear();
        const int64_t held = p.memory.currentBytes;
        if (!p.CheckAndFix(false, nullptr, nullptr, nullptr, nullptr)) std::_Exit(1);
        malloc_trim(0);
        rlimit cap{};
        cap.rlim_cur = rlim_t(ksvtest::StatusKiB("VmSize:") + took * step / 4) * 1024;
        cap.rlim_max = RLIM_INFINITY;
        setrlimit(RLIMIT_AS, &cap);
        g_building = true;
        const int code = p.BuildGeometry(out);
        g_building = false;
        cap.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_AS, &cap);
        const std::string wrong = Outcome(code, out, full, errors, scene, p, held);
        if (!wrong.empty()) {
            std::fprintf(stderr, "room %lld of %lld KiB:%s\n", static_cast<long long>(took * step / 4),
                         static_cast<long long>(took), wrong.c_str());
            std::_Exit(1);
        }
        refused += code == 10;
    }
    if (refused == 0) std::fprintf(stderr, "no cap ran out of memory\n");
    std::_Exit(refused > 0 ? 0 : 1);
}

// An address space from what the process holds to past what the build
// takes. Each sweep runs in a child process, its thread stacks small (the
// runtime starts threads again whenever a team grows after a smaller one,
// and ends the process when it cannot: that ends a sweep on the team early,
// not failed). Not under the address sanitizer: its shadow memory alone is
// far larger than any cap here.
TEST(PolygonizerMemoryDeathTest, AnAddressSpaceTooSmallEndsWithMemory)
{
    if (kSanitized) GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space cap";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("OMP_STACKSIZE", "1M", 1);
    for (const Kind kind : {kIslands, kPasses})
        for (const int threading : {0, 1}) {
            if (kind == kPasses && threading) continue;  // the passes' teams: as the islands' sweep sees them
            SCOPED_TRACE(std::string(kKindNames[kind]) + (threading ? ", team" : ", one thread"));
            EXPECT_EXIT(CapSweep(kind, threading),
                        [threading](int status) {
                            return WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
                                                         (threading && WEXITSTATUS(status) == kRuntimeEnded));
                        },
                        "");
        }
}

// The check samples the particles' field for its estimate, which takes
// memory of its own: under an address space with no room for it, the check
// refuses with the memory code where the failure escaped it.
void CheckUnderCap()
{
    const std::vector<KSVVector3f> pos = polytest::RandomCube(200000, 7);
    polytest::OneValue one;
    one.rad = 0.3f;
    one.fof = 0.3f;
    KSVPolygonizer p;
    p.threading = 0;
    one.Attach(p, pos.data(), int(pos.size()));
    int errors[4] = {}, count = 4;
    malloc_trim(0);
    rlimit cap{};
    cap.rlim_cur = rlim_t(ksvtest::StatusKiB("VmSize:") + 1024) * 1024;
    cap.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &cap);
    const bool passed = p.CheckAndFix(false, nullptr, nullptr, errors, &count);
    cap.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_AS, &cap);
    if (passed || count < 1 || errors[0] != 10) {
        std::fprintf(stderr, "the check gave %d errors, the first %d\n", count, errors[0]);
        std::_Exit(1);
    }
    std::_Exit(0);
}

TEST(PolygonizerMemoryDeathTest, ACheckWithoutRoomForItsEstimateRefusesWithMemory)
{
    if (kSanitized) GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space cap";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CheckUnderCap(), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }, "");
}

}  // namespace
