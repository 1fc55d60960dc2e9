#pragma once
// One value of each per-particle input for every particle: what the
// polygonizer tests, its benchmark and the sample writer hang on a build.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/particles/KSVPolygonizer.h"

namespace polytest {

struct OneValue
{
    float rad = 0.1f, fof = 0.0f, iso = 1.0f, opa = 1.0f;
    uint8_t typ = KSVGrid::falloff_linear, mod = KSVGrid::drawMode_add;

    // The values stay this record's: it must outlive the build.
    void Attach(KSVPolygonizer& p, const KSVVector3f* pos, int32_t count) const
    {
        p.pos = pos;
        p.posCount = count;
        p.rad = &rad;
        p.radCount = 1;
        p.fof = &fof;
        p.fofCount = 1;
        p.typ = &typ;
        p.typCount = 1;
        p.mod = &mod;
        p.modCount = 1;
        p.iso = &iso;
        p.isoCount = 1;
        p.opa = &opa;
        p.opaCount = 1;
    }
};

// `count` particles at random in a cube, at the density of 800 in a cube of
// side 6, from the engine seeded with `seed`.
inline std::vector<KSVVector3f> RandomCube(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    const float half = 0.5f * std::cbrt(float(count) * 216.0f / 800.0f);
    std::uniform_real_distribution<float> u(-half, half);
    std::vector<KSVVector3f> pos;
    pos.reserve(size_t(count));
    for (int i = 0; i < count; ++i) pos.push_back({u(rng), u(rng), u(rng)});
    return pos;
}

}  // namespace polytest
