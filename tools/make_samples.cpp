// Writes the sample frame sequence under samples/: a rippling, drifting sheet
// of quads with motion vectors, per-corner UVWs and normals, saved with the
// library's own writers as .ksv and RealFlow .bin, frames 1 to 5.
#include <cmath>
#include <cstdio>
#include <string>

#include "ksvlib/ksvlib.h"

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
        const char* exts[] = {".ksv", ".bin"};
        for (const char* ext : exts) {
            char path[2048];
            KSVTools::BuildFilepath(dir.c_str(), "ripple.####", ext, frame, path);
            const int code = g.Save(path, 1, 0, KSVGeometry::fileFormatByExtension, 2, 1, 0, 2, nullptr, nullptr,
                                    nullptr);
            if (code != 0) {
                char text[512];
                std::fprintf(stderr, "%s: %s\n", path, KSVTools::GetErrorDescription(code, text, true, nullptr, 512));
                return 1;
            }
            std::printf("wrote %s\n", path);
        }
    }
    return 0;
}
