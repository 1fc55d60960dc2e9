/*
 * Computes 4D Worley noise. The point's cell and the cells offset from it by the worleyPos entries
 * each hold one feature point, found by hashing the cell with floor(w) into randomTable01. The
 * smallest distance is clamped to 0..1 and turned into a falloff, and the octave form sums that
 * falloff through OctaveSum.
 */
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ksvlib/interp/KSVNoise.h"
#include "ksvlib/interp/KSVOctaves.h"

namespace {

// Exclusive-or of the four bytes of the float's bit pattern: 0..255.
inline int HashByte(float h)
{
    uint32_t b;
    // Copying the bits instead of casting a pointer keeps the read of the float as an integer
    // defined.
    std::memcpy(&b, &h, 4);
    return static_cast<int>((b ^ (b >> 8) ^ (b >> 16) ^ (b >> 24)) & 0xFFu);
}

// One axis of the distance to a cell's feature point: the point sits at the
// cell's lower corner plus the blend of the two hashed layers by fw.
inline float Offset(float centre, float a, float b, float fw, float coord)
{
    const float blend =
        static_cast<float>(static_cast<double>(a) + (static_cast<double>(b) - static_cast<double>(a)) * fw);
    return centre + ((blend - 0.5f) - coord);
}

}  // namespace

float KSVNoise::Worley_Raw_Noise_4D(float x, float y, float z, float w, short metric, short shape)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w)) return 0.0f;
    const float cx = static_cast<float>(FastFloor(x)) + 0.5f;
    const float cy = static_cast<float>(FastFloor(y)) + 0.5f;
    const float cz = static_cast<float>(FastFloor(z)) + 0.5f;
    const float iw = static_cast<float>(FastFloor(w));
    const float fw = w - iw;

    float best = FLT_MAX;
    for (const auto& o : worleyPos) {
        const float px = cx + o[0], py = cy + o[1], pz = cz + o[2];
        // Adding floor(w) to the hash makes h + 1 the hash of the same cell one w step on (in
        // exact arithmetic), so A is layer floor(w) and B is layer floor(w) + 1.
        const float h = ((1.2345679f * px + 2.3456788f * py) + 3.456789f * pz) + iw;
        // The index is 0..255, and reading two entries past it stays inside the 1024-entry table.
        const float* A = &randomTable01[static_cast<size_t>(HashByte(h))];
        const float* B = &randomTable01[static_cast<size_t>(HashByte(h + 1.0f))];
        const float dx = Offset(px, A[0], B[0], fw, x);
        const float dy = Offset(py, A[1], B[1], fw, y);
        const float dz = Offset(pz, A[2], B[2], fw, z);
        float d;
        if (metric <= 1)
            d = dx * dx + dy * dy + dz * dz;
        else if (metric == 2)
            d = std::fabs(dx) + std::fabs(dy) + std::fabs(dz);
        else
            d = std::fmax(std::fmax(std::fabs(dx), std::fabs(dy)), std::fabs(dz));
        if (d < best) best = d;
    }
    // Squared distances pick the same minimum, so one root at the end is enough.
    if (metric <= 1) best = std::sqrt(best);

    const float u = best < 0.0f ? 0.0f : (best > 1.0f ? 1.0f : best);
    if (shape <= 20) return 1.0f - u;
    // For example, u = 0.25 gives 0.75 from the linear shape and 1 - 0.0625 * 2.5 = 0.84375 from
    // the smooth one.
    return 1.0f - u * u * (3.0f - 2.0f * u);
}

float KSVNoise::Worley_Octave_Noise_4D(int octaves, float persistence, float scale, float x, float y, float z,
                                       float w, short metric, short shape)
{
    return ksvinterp_detail::OctaveSum(octaves, persistence, scale, [=](float f) {
        return Worley_Raw_Noise_4D(x * f, y * f, z * f, w * f, metric, shape);
    });
}
