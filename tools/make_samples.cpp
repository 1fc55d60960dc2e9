// Writes the sample frame sequences under samples/, frames 1 to 5:
// - ripple: a rippling, drifting sheet of quads with motion vectors, per-corner
//   UVWs and normals, saved with the library's own writers as .ksv and RealFlow .bin;
// - splash: a liquid drop falling into a shallow pool, made of particles that
//   the polygonizer turns into a surface with motions and normals, saved as .ksv.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/ksvlib.h"
#include "tests/particles/polygonizer_inputs.h"

namespace {

constexpr int kN = 16;  // vertices per side
constexpr float kPi = 3.14159265f;

KSVVector3f Surface(float u, float v, float t)
{
    const float h = 0.15f * std::sin(2.0f * kPi * (u + 0.25f * t)) * std::cos(2.0f * kPi * v);
    return KSVVector3f{u * 2.0f - 1.0f + 0.1f * t, h, v * 2.0f - 1.0f};
}

bool BuildFrame(KSVGeometry& g, int frame)
{
    g.Clear();
    const int numVert = kN * kN;
    const int numPoly = (kN - 1) * (kN - 1);
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, numVert);
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, numPoly);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, numPoly * 4);
    g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, numPoly * 4);
    g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, numPoly * 4);
    if (!g.vertPos || !g.vertMot || !g.polyNumNodes || !g.polyVInd || !g.nodeUvw || !g.nodeNrm) return false;
    g.numVert = numVert;
    g.numPoly = numPoly;
    const float t = static_cast<float>(frame);
    for (int j = 0; j < kN; ++j) {
        for (int i = 0; i < kN; ++i) {
            const float u = static_cast<float>(i) / (kN - 1), v = static_cast<float>(j) / (kN - 1);
            const KSVVector3f p = Surface(u, v, t);
            g.vertPos[j * kN + i] = p;
            g.vertMot[j * kN + i] = Surface(u, v, t + 1.0f) - p;  // one frame ahead
        }
    }
    int k = 0;
    for (int j = 0; j + 1 < kN; ++j) {
        for (int i = 0; i + 1 < kN; ++i) {
            g.polyNumNodes[j * (kN - 1) + i] = 4;
            const int corners[4] = {j * kN + i, (j + 1) * kN + i, (j + 1) * kN + i + 1, j * kN + i + 1};
            for (int c : corners) {
                g.polyVInd[k] = c;
                g.nodeUvw[k] = KSVVector3f{static_cast<float>(c % kN) / (kN - 1),
                                           static_cast<float>(c / kN) / (kN - 1), 0.0f};
                ++k;
            }
        }
    }
    return g.RegeneratePolygonNodeNormalsFromPolygonNormals() == 0;
}

// The splash: a pool of jittered particles at rest and a drop with two
// droplets falling into it; velocities in units per frame.
struct Splash
{
    std::vector<KSVVector3f> pos, vel;

    explicit Splash(int frame)
    {
        constexpr float s = 0.1f;  // particle spacing
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-0.5f, 0.5f);
        for (int z = 0; z < 30; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 30; ++x) {
                    const float jx = u(rng), jy = u(rng), jz = u(rng);
                    pos.push_back({(x - 14.5f + 0.3f * jx) * s, (y + 0.3f * jy) * s, (z - 14.5f + 0.3f * jz) * s});
                    vel.push_back({0.0f, 0.0f, 0.0f});
                }
        const float t = static_cast<float>(frame - 1);
        const struct
        {
            KSVVector3f start, velocity;
            float radius;
        } drops[] = {{{-0.3f, 1.5f, 0.1f}, {0.08f, -0.28f, 0.0f}, 0.35f},
                     {{0.5f, 1.0f, -0.4f}, {-0.02f, -0.2f, 0.05f}, 0.15f},
                     {{-0.6f, 0.9f, 0.6f}, {0.05f, -0.15f, -0.05f}, 0.12f}};
        for (const auto& d : drops) {
            const KSVVector3f c = d.start + t * d.velocity;
            const int n = static_cast<int>(d.radius / s) + 1;
            for (int k = -n; k <= n; ++k)
                for (int j = -n; j <= n; ++j)
                    for (int i = -n; i <= n; ++i) {
                        const KSVVector3f o{i * s, j * s, k * s};
                        if (o.LengthSquared() > d.radius * d.radius) continue;
                        pos.push_back(c + o);
                        vel.push_back(d.velocity);
                    }
        }
    }
};

void LogLine(const char* text, void*) { std::printf("%s\n", text); }

// The polygonizer at its defaults, but for a finer grid and the motions.
int BuildSplashFrame(KSVGeometry& g, int frame)
{
    const Splash splash(frame);
    polytest::OneValue one;
    one.fof = 0.05f;
    KSVPolygonizer p;
    p.threading = ksv_threadingMulti;
    p.pzResolution = 6.0f;
    p.pzMotions = 1;
    p.logFn = LogLine;
    p.errorFn = LogLine;
    p.warningFn = LogLine;
    p.logPrefix = "[splash] ";
    one.Attach(p, splash.pos.data(), static_cast<int32_t>(splash.pos.size()));
    p.vel = splash.vel.data();
    p.velCount = p.posCount;
    if (!p.CheckAndFix(true, nullptr, nullptr, nullptr, nullptr)) return 234;
    return p.BuildGeometry(g);
}

// Motions always; normals and UVWs by the writer's modes (1 per vertex, 2 per corner).
bool Save(KSVGeometry& g, const std::string& dir, const char* pattern, const char* ext, int frame,
          unsigned char normals, unsigned char uvws)
{
    char path[2048];
    KSVTools::BuildFilepath(dir.c_str(), pattern, ext, frame, path);
    const int code =
        g.Save(path, 1, 0, KSVGeometry::fileFormatByExtension, normals, 1, 0, uvws, nullptr, nullptr, nullptr);
    if (code != 0) {
        char text[512];
        std::fprintf(stderr, "%s: %s\n", path, KSVTools::GetErrorDescription(code, text, true, nullptr, 512));
        return false;
    }
    std::printf("wrote %s\n", path);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "samples";
    if (!KSVTools::EnsureFolderExists((dir + "/").c_str(), 1)) {
        std::fprintf(stderr, "cannot create %s\n", dir.c_str());
        return 1;
    }
    KSVGeometry g;
    for (int frame = 1; frame <= 5; ++frame) {
        if (!BuildFrame(g, frame)) {
            std::fprintf(stderr, "cannot build frame %d\n", frame);
            return 1;
        }
        for (const char* ext : {".ksv", ".bin"})
            if (!Save(g, dir, "ripple.####", ext, frame, 2, 2)) return 1;
    }
    for (int frame = 1; frame <= 5; ++frame) {
        const int code = BuildSplashFrame(g, frame);
        if (code != 0) {
            std::fprintf(stderr, "cannot build splash frame %d (error %d)\n", frame, code);
            return 1;
        }
        if (!Save(g, dir, "splash.####", ".ksv", frame, 1, 0)) return 1;
    }
    return 0;
}
