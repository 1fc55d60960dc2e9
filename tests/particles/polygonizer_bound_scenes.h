#pragma once
// Scenes for measuring the check's estimate of a build against the build
// itself: clouds a user meshes (a cube of droplets and tunnels, a block of
// liquid on a lattice, two blobs with group ids), each with the settings
// that change what a build holds and how long it takes (resolution, tiles,
// seams, transfer, streaks, filaments, denoise, anisotropy, PCA normals,
// surfacing only). The tests measure the small ones, the bounds benchmark
// the large ones; a scene is made again from its description alone.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "tests/particles/polygonizer_inputs.h"
#include "tests/support/resident.h"

namespace polytest {

enum BoundShape
{
    kBoundCube,    // uniform in a cube, 800 particles in 6^3 (a foam of blobs and tunnels)
    kBoundLiquid,  // a lattice 0.5 apart, filled layer by layer into a cube
    kBoundBlobs,   // two balls side by side at the cube's density, group ids 1 and 2
};

// What a scene sets besides its particles.
struct BoundSettings
{
    float resolution = 3.0f;
    int tile = 48;
    int borderMerge = 11;
    int transferMode = -1;
    bool surfacingOnly = false;
    bool streaks = false;         // velocities in [-1, 1]^3 drawn as streaks (the default motion property)
    float velocityScale = 2.0f;
    int blurIterations = 2;
    float filamentThickness = 0.0f;  // above 0: filaments of that thickness
    bool denoise = false, anisotropy = false;
    bool motions = false, colours = false;
    int pcaNormals = 1;
    int pcaNormalsMinNeighbors = 4;
    float pcaNormalsDistance = 0.0f;
    int threading = 1;
    int64_t limitBytes = 0;  // above 0: the memory record's limit
    // Further switches of the defaults.
    bool normals = true, smooth = true, quadrangulate = true, tetrahedra = false;
    float isoValue = 0.6f;
};

struct BoundScene
{
    const char* name;
    BoundShape shape;
    int n;
    float rad, fof;
    BoundSettings set;
};

// The particles of a scene and the arrays it hangs on a build.
struct BoundCloud
{
    std::vector<KSVVector3f> pos, vel;
    std::vector<uint16_t> gid;
    std::vector<KSVColor4f> col;
    OneValue one;

    explicit BoundCloud(const BoundScene& s)
    {
        std::mt19937 rng(78);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const int n = s.n;
        pos.reserve(size_t(n));
        if (s.shape == kBoundCube) {
            const float half = 0.5f * std::cbrt(float(n) * 216.0f / 800.0f);
            for (int i = 0; i < n; ++i) pos.push_back({half * u(rng), half * u(rng), half * u(rng)});
        } else if (s.shape == kBoundLiquid) {
            const int side = int(std::ceil(std::cbrt(double(n)) - 1e-9));
            for (int i = 0; i < n; ++i)
                pos.push_back({0.5f * float(i % side), 0.5f * float(i / side % side), 0.5f * float(i / (side * side))});
        } else {
            // Each ball holds half the particles at the cube's density.
            const float radius = std::cbrt(float(n / 2) * 216.0f / 800.0f * 3.0f / (4.0f * 3.14159265f));
            while (int(pos.size()) < n) {
                const KSVVector3f v{u(rng), u(rng), u(rng)};
                if (v.LengthSquared() > 1.0f) continue;
                const bool second = int(pos.size()) >= n / 2;
                pos.push_back({radius * v.x + (second ? 1.2f : -1.2f) * radius, radius * v.y, radius * v.z});
                gid.push_back(uint16_t(second ? 2 : 1));
            }
        }
        if (s.set.streaks || s.set.motions)
            for (int i = 0; i < n; ++i) vel.push_back({u(rng), u(rng), u(rng)});
        if (s.set.colours) col.assign(size_t(n), KSVColor4f{0.8f, 0.4f, 0.2f, 1.0f});
        one.rad = s.rad;
        one.fof = s.fof;
    }

    // The scene's settings on p (from the defaults); the cloud must outlive the build.
    void Attach(KSVPolygonizer& p, const BoundScene& s) const
    {
        p.SetDefaults();
        one.Attach(p, pos.data(), int32_t(pos.size()));
        const BoundSettings& b = s.set;
        p.pzResolution = b.resolution;
        p.pzTileSize = b.tile;
        p.pzBorderMerge = b.borderMerge;
        p.transferMode = b.transferMode;
        p.pzBlurIterations = b.blurIterations;
        p.threading = b.threading;
        if (!gid.empty()) {
            p.gid = gid.data();
            p.gidCount = int32_t(gid.size());
        }
        if (!vel.empty()) {
            p.vel = vel.data();
            p.velCount = int32_t(vel.size());
        }
        if (b.streaks) {
            p.mppDefault.flags = 1;
            p.mppDefault.velocityScale = b.velocityScale;
        }
        p.pzMotions = b.motions ? 1 : 0;
        if (!col.empty()) {
            p.col = col.data();
            p.colCount = int32_t(col.size());
            p.pzColors = 1;
        }
        if (b.filamentThickness > 0.0f) {
            p.lfDefault.enabled = 1;
            p.lfDefault.thickness = b.filamentThickness;
        }
        if (b.denoise) p.dnStrength = 0.5f;
        if (b.anisotropy) p.pcaPower = 1.0;
        p.pcaNormals = b.pcaNormals;
        p.pcaNormalsMinNeighbors = b.pcaNormalsMinNeighbors;
        p.pcaNormalsDistance = b.pcaNormalsDistance;
        p.pzNormals = b.normals ? 1 : 0;
        p.smooth = b.smooth ? 1 : 0;
        p.quadrangulate = b.quadrangulate ? 1 : 0;
        p.pzMethod = b.tetrahedra ? 2 : 1;
        p.pzIsoValue = b.isoValue;
        if (b.surfacingOnly) {
            p.pzNormals = 0;
            p.fixEdges = p.closeHoles = p.smooth = p.quadrangulate = p.pcaNormals = 0;
        }
        if (b.limitBytes > 0) {
            p.memory.limitOn = 1;
            p.memory.limitBytes = b.limitBytes;
        }
    }
};

// Processor time of the whole process, in seconds.
inline double ProcessSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// One build of a checked record, measured: its code, the resident growth
// from a trimmed heap (-1 where the system does not tell), the peak of the
// polygonizer's memory record and the output's, processor and wall time.
struct BuildMeasure
{
    int code = 0;
    int64_t growth = -1;
    int64_t before = -1;  // KiB resident before the build
    int64_t recordPeak = 0;
    double cpu = 0.0, wall = 0.0;
    int vertices = 0, polygons = 0;
};

// The record's counting is on (a log callback that drops its lines).
inline void CountOn(KSVPolygonizer& p)
{
    p.logFn = [](const char*, void*) {};
    p.logUser = nullptr;
}

inline BuildMeasure MeasureBuild(KSVPolygonizer& p, KSVGeometry& out)
{
    BuildMeasure m;
    // What earlier builds freed goes back to the system: the build's pages
    // are then its own.
    ksvmem::ReleaseCachedBlocks();
    malloc_trim(0);
    const int64_t before = m.before = ksvtest::StatusKiB("VmRSS:");
    const bool reset = ksvtest::ResetResidentPeak();
    const double cpu0 = ProcessSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    m.code = p.BuildGeometry(out);
    m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    m.cpu = ProcessSeconds() - cpu0;
    const int64_t peak = ksvtest::StatusKiB("VmHWM:");
    if (reset && before >= 0 && peak >= 0) m.growth = (peak - before) * 1024;
    m.recordPeak = p.memory.peakBytes;
    m.vertices = out.numVert;
    m.polygons = out.numPoly;
    return m;
}

}  // namespace polytest
