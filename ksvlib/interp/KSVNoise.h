#pragma once
// Procedural noise at a point: simplex noise in 2D, 3D and 4D and a 4D Worley
// (cellular) noise, single evaluations ("raw") and normalised octave sums.
// Stateless, single precision, read-only tables: safe from any thread.
//
// A coordinate that is NaN or infinite gives 0 from every raw function;
// lattice cells beyond +-2^28 are held at that bound (the noise carries no
// detail there in single precision anyway).
#include <array>

class KSVNoise
{
public:
    static float Simplex_Raw_Noise_2D(float x, float y);
    static float Simplex_Raw_Noise_3D(float x, float y, float z);
    static float Simplex_Raw_Noise_4D(float x, float y, float z, float w);

    // Octave o is sampled at the coordinates times scale * 2^o with weight
    // persistence^o; the sum is divided by the sum of the weights. 0 for
    // octaves <= 0.
    static float Simplex_Octave_Noise_2D(int octaves, float persistence, float scale, float x, float y);
    static float Simplex_Octave_Noise_3D(int octaves, float persistence, float scale, float x, float y, float z);
    static float Simplex_Octave_Noise_4D(int octaves, float persistence, float scale, float x, float y, float z,
                                         float w);

    // 0..1. metric <= 1 Euclidean, 2 Manhattan, >= 3 Chebyshev; shape <= 20
    // linear falloff 1 - d, above it the smooth 1 - d^2 (3 - 2d). The fourth
    // coordinate blends two hashed layers of feature points.
    static float Worley_Raw_Noise_4D(float x, float y, float z, float w, short metric, short shape);
    static float Worley_Octave_Noise_4D(int octaves, float persistence, float scale, float x, float y, float z,
                                        float w, short metric, short shape);

    // floor for the noise lattice: (int)v for v > 0, else (int)v - 1, so a
    // non-positive whole number lands in the cell below.
    static int FastFloor(float v);

    static const int grad3[12][3];
    static const int grad4[32][4];
    static const int perm[512];
    static const int simplex[64][4];
    static const std::array<float, 1024> randomTable01;
    static const std::array<std::array<float, 3>, 27> worleyPos;
};
