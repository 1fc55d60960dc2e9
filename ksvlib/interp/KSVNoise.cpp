/*
 * Simplex noise in two, three and four dimensions, plus octave sums of it. Each raw function first
 * skews the input onto the simplex lattice and finds the base cell with FastFloor. It then orders
 * the offsets to pick the simplex holding the point and adds a t^4-weighted gradient dot product
 * for each corner within the kernel radius, scaling the sum at the end. Gradients are picked by
 * hashing lattice coordinates through the class tables perm, grad3, grad4 and simplex. Non-finite
 * input returns 0 before any lookup. The octave forms pass a per-frequency lambda to OctaveSum.
 */
#include <cmath>

#include "ksvlib/interp/KSVNoise.h"
#include "ksvlib/interp/KSVOctaves.h"

namespace {

inline bool Finite(float v) { return std::isfinite(v); }

// g points at an integer gradient row; only its first 2, 3 or 4 entries are read.
inline float Dot(const int* g, float x, float y) { return g[0] * x + g[1] * y; }
inline float Dot(const int* g, float x, float y, float z) { return g[0] * x + g[1] * y + g[2] * z; }
inline float Dot(const int* g, float x, float y, float z, float w)
{
    return g[0] * x + g[1] * y + g[2] * z + g[3] * w;
}

// t^4 (g . d) of one corner, 0 beyond the kernel radius.
inline float Falloff(float t, float dot)
{
    // t is the squared radius minus the squared distance to the corner, so a negative t means the
    // corner is out of reach.
    if (t < 0.0f) return 0.0f;
    // Example: t = 0.25 and dot = 2 give 0.0625, then 0.00390625, times 2 = 0.0078125.
    t *= t;
    return t * t * dot;
}

}  // namespace

int KSVNoise::FastFloor(float v)
{
    // Held at +-(2^28 + 1) so the lattice sums below never leave the int range;
    // NaN lands on the lower bound (the noise functions reject it earlier).
    constexpr float kBound = 268435456.0f;
    // Summing four floors in 4D gives at most 4 * (2^28 + 1), which is still below 2^31.
    if (!(v > -kBound)) return -268435457;
    if (v >= kBound) return 268435457;
    const int i = static_cast<int>(v);
    // Truncation floors positive values directly; negative fractions step down: -1.5 truncates to
    // -1 and returns -2.
    return v > 0.0f ? i : i - 1;
}

float KSVNoise::Simplex_Raw_Noise_2D(float xin, float yin)
{
    if (!Finite(xin) || !Finite(yin)) return 0.0f;
    const float F2 = 0.3660254f, G2 = 0.21132487f, G2x2 = 0.42264974f;
    // s skews the point onto the lattice, and t later unskews the base corner, so x0 and y0 are
    // offsets in input space.
    const float s = (xin + yin) * F2;
    const int i = FastFloor(xin + s);
    const int j = FastFloor(yin + s);
    const float t = static_cast<float>(i + j) * G2;
    const float x0 = xin - (static_cast<float>(i) - t);
    const float y0 = yin - (static_cast<float>(j) - t);
    // Example: (1.5, 0.5) gives i = 2, j = 1, t about 0.634 and x0 = y0 about 0.134. That is a
    // tie, so it takes j1 = 1 and steps y first.
    const int i1 = x0 > y0 ? 1 : 0;
    const int j1 = 1 - i1;
    const float x1 = x0 - static_cast<float>(i1) + G2, y1 = y0 - static_cast<float>(j1) + G2;
    const float x2 = x0 - 1.0f + G2x2, y2 = y0 - 1.0f + G2x2;
    // Only the low 8 bits of each lattice coordinate feed the hash, so the gradient choice repeats
    // every 256 lattice steps. Since ii + 1 reaches 256, perm must hold entries beyond index 255.
    const int ii = i & 255, jj = j & 255;
    // % 12 selects one of 12 grad3 rows; 2D reads only their first two components.
    const int gi0 = perm[ii + perm[jj]] % 12;
    const int gi1 = perm[ii + i1 + perm[jj + j1]] % 12;
    const int gi2 = perm[ii + 1 + perm[jj + 1]] % 12;
    const float n0 = Falloff(0.5f - x0 * x0 - y0 * y0, Dot(grad3[gi0], x0, y0));
    const float n1 = Falloff(0.5f - x1 * x1 - y1 * y1, Dot(grad3[gi1], x1, y1));
    const float n2 = Falloff(0.5f - x2 * x2 - y2 * y2, Dot(grad3[gi2], x2, y2));
    return 70.0f * (n0 + n1 + n2);
}

float KSVNoise::Simplex_Raw_Noise_3D(float xin, float yin, float zin)
{
    if (!Finite(xin) || !Finite(yin) || !Finite(zin)) return 0.0f;
    const float F3 = 1.0f / 3.0f, G3 = 1.0f / 6.0f, G3x2 = 2.0f / 6.0f, G3x3 = 0.5f;
    const float s = (xin + yin + zin) * F3;
    const int i = FastFloor(xin + s);
    const int j = FastFloor(yin + s);
    const int k = FastFloor(zin + s);
    const float t = static_cast<float>(i + j + k) * G3;
    const float x0 = xin - (static_cast<float>(i) - t);
    const float y0 = yin - (static_cast<float>(j) - t);
    const float z0 = zin - (static_cast<float>(k) - t);
    int i1, j1, k1, i2, j2, k2;
    // The ordering of the offsets picks one of six tetrahedra. The second corner steps along the
    // largest offset and the third along the two largest: x0 = 0.5, y0 = 0.3, z0 = 0.1 gives
    // (1,0,0) then (1,1,0).
    if (x0 >= y0) {
        if (y0 >= z0) {
            i1 = 1; j1 = 0; k1 = 0; i2 = 1; j2 = 1; k2 = 0;
        } else if (x0 >= z0) {
            i1 = 1; j1 = 0; k1 = 0; i2 = 1; j2 = 0; k2 = 1;
        } else {
            i1 = 0; j1 = 0; k1 = 1; i2 = 1; j2 = 0; k2 = 1;
        }
    } else {
        if (y0 < z0) {
            i1 = 0; j1 = 0; k1 = 1; i2 = 0; j2 = 1; k2 = 1;
        } else if (x0 < z0) {
            i1 = 0; j1 = 1; k1 = 0; i2 = 0; j2 = 1; k2 = 1;
        } else {
            i1 = 0; j1 = 1; k1 = 0; i2 = 1; j2 = 1; k2 = 0;
        }
    }
    // Each further corner is one more lattice step away, so its unskew term grows by G3 per step.
    const float x1 = x0 - static_cast<float>(i1) + G3, y1 = y0 - static_cast<float>(j1) + G3,
                z1 = z0 - static_cast<float>(k1) + G3;
    const float x2 = x0 - static_cast<float>(i2) + G3x2, y2 = y0 - static_cast<float>(j2) + G3x2,
                z2 = z0 - static_cast<float>(k2) + G3x2;
    const float x3 = x0 - 1.0f + G3x3, y3 = y0 - 1.0f + G3x3, z3 = z0 - 1.0f + G3x3;
    const int ii = i & 255, jj = j & 255, kk = k & 255;
    const int gi0 = perm[ii + perm[jj + perm[kk]]] % 12;
    const int gi1 = perm[ii + i1 + perm[jj + j1 + perm[kk + k1]]] % 12;
    const int gi2 = perm[ii + i2 + perm[jj + j2 + perm[kk + k2]]] % 12;
    const int gi3 = perm[ii + 1 + perm[jj + 1 + perm[kk + 1]]] % 12;
    const float n0 = Falloff(0.6f - x0 * x0 - y0 * y0 - z0 * z0, Dot(grad3[gi0], x0, y0, z0));
    const float n1 = Falloff(0.6f - x1 * x1 - y1 * y1 - z1 * z1, Dot(grad3[gi1], x1, y1, z1));
    const float n2 = Falloff(0.6f - x2 * x2 - y2 * y2 - z2 * z2, Dot(grad3[gi2], x2, y2, z2));
    const float n3 = Falloff(0.6f - x3 * x3 - y3 * y3 - z3 * z3, Dot(grad3[gi3], x3, y3, z3));
    return 32.0f * (n0 + n1 + n2 + n3);
}

float KSVNoise::Simplex_Raw_Noise_4D(float x, float y, float z, float w)
{
    if (!Finite(x) || !Finite(y) || !Finite(z) || !Finite(w)) return 0.0f;
    const float F4 = 0.309017f, G4 = 0.1381966f, G4x2 = 0.2763932f, G4x3 = 0.41458982f, G4x4 = 0.5527864f;
    const float s = (x + y + z + w) * F4;
    const int i = FastFloor(x + s);
    const int j = FastFloor(y + s);
    const int k = FastFloor(z + s);
    const int l = FastFloor(w + s);
    const float t = static_cast<float>(i + j + k + l) * G4;
    const float x0 = x - (static_cast<float>(i) - t);
    const float y0 = y - (static_cast<float>(j) - t);
    const float z0 = z - (static_cast<float>(k) - t);
    const float w0 = w - (static_cast<float>(l) - t);
    // Six pairwise comparisons form an index 0..63 into simplex; x0 > y0 > z0 > w0 gives 63. Each
    // row is read as a rank per axis.
    const int c = (x0 > y0 ? 32 : 0) + (x0 > z0 ? 16 : 0) + (y0 > z0 ? 8 : 0) + (x0 > w0 ? 4 : 0) +
                  (y0 > w0 ? 2 : 0) + (z0 > w0 ? 1 : 0);
    const int* sc = simplex[c];
    // Rank 3 steps first, then 2, then 1.
    const int i1 = sc[0] >= 3, j1 = sc[1] >= 3, k1 = sc[2] >= 3, l1 = sc[3] >= 3;
    const int i2 = sc[0] >= 2, j2 = sc[1] >= 2, k2 = sc[2] >= 2, l2 = sc[3] >= 2;
    // Example: ranks (3,2,1,0) give corners (1,0,0,0), (1,1,0,0) and (1,1,1,0).
    const int i3 = sc[0] >= 1, j3 = sc[1] >= 1, k3 = sc[2] >= 1, l3 = sc[3] >= 1;
    const float x1 = x0 - static_cast<float>(i1) + G4, y1 = y0 - static_cast<float>(j1) + G4,
                z1 = z0 - static_cast<float>(k1) + G4, w1 = w0 - static_cast<float>(l1) + G4;
    const float x2 = x0 - static_cast<float>(i2) + G4x2, y2 = y0 - static_cast<float>(j2) + G4x2,
                z2 = z0 - static_cast<float>(k2) + G4x2, w2 = w0 - static_cast<float>(l2) + G4x2;
    const float x3 = x0 - static_cast<float>(i3) + G4x3, y3 = y0 - static_cast<float>(j3) + G4x3,
                z3 = z0 - static_cast<float>(k3) + G4x3, w3 = w0 - static_cast<float>(l3) + G4x3;
    const float x4 = x0 - 1.0f + G4x4, y4 = y0 - 1.0f + G4x4, z4 = z0 - 1.0f + G4x4, w4 = w0 - 1.0f + G4x4;
    const int ii = i & 255, jj = j & 255, kk = k & 255, ll = l & 255;
    // % 32 selects one of 32 grad4 rows.
    const int gi0 = perm[ii + perm[jj + perm[kk + perm[ll]]]] % 32;
    const int gi1 = perm[ii + i1 + perm[jj + j1 + perm[kk + k1 + perm[ll + l1]]]] % 32;
    const int gi2 = perm[ii + i2 + perm[jj + j2 + perm[kk + k2 + perm[ll + l2]]]] % 32;
    const int gi3 = perm[ii + i3 + perm[jj + j3 + perm[kk + k3 + perm[ll + l3]]]] % 32;
    const int gi4 = perm[ii + 1 + perm[jj + 1 + perm[kk + 1 + perm[ll + 1]]]] % 32;
    const float n0 = Falloff(0.6f - x0 * x0 - y0 * y0 - z0 * z0 - w0 * w0, Dot(grad4[gi0], x0, y0, z0, w0));
    const float n1 = Falloff(0.6f - x1 * x1 - y1 * y1 - z1 * z1 - w1 * w1, Dot(grad4[gi1], x1, y1, z1, w1));
    const float n2 = Falloff(0.6f - x2 * x2 - y2 * y2 - z2 * z2 - w2 * w2, Dot(grad4[gi2], x2, y2, z2, w2));
    const float n3 = Falloff(0.6f - x3 * x3 - y3 * y3 - z3 * z3 - w3 * w3, Dot(grad4[gi3], x3, y3, z3, w3));
    const float n4 = Falloff(0.6f - x4 * x4 - y4 * y4 - z4 * z4 - w4 * w4, Dot(grad4[gi4], x4, y4, z4, w4));
    return 27.0f * (n0 + n1 + n2 + n3 + n4);
}

// Octave sums: the frequency starts at scale and doubles, the amplitude starts
// at 1 and follows the persistence; the result is normalised by the weights.
float KSVNoise::Simplex_Octave_Noise_2D(int octaves, float persistence, float scale, float x, float y)
{
    // The lambda copies the point and scales it by the frequency OctaveSum passes, so each octave
    // samples the same point at a different scale.
    return ksvinterp_detail::OctaveSum(octaves, persistence, scale,
                                       [=](float f) { return Simplex_Raw_Noise_2D(x * f, y * f); });
}

float KSVNoise::Simplex_Octave_Noise_3D(int octaves, float persistence, float scale, float x, float y, float z)
{
    return ksvinterp_detail::OctaveSum(octaves, persistence, scale,
                                       [=](float f) { return Simplex_Raw_Noise_3D(x * f, y * f, z * f); });
}

float KSVNoise::Simplex_Octave_Noise_4D(int octaves, float persistence, float scale, float x, float y, float z,
                                        float w)
{
    return ksvinterp_detail::OctaveSum(octaves, persistence, scale,
                                       [=](float f) { return Simplex_Raw_Noise_4D(x * f, y * f, z * f, w * f); });
}
