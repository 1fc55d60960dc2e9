#pragma once
// Internal: the octave sum the noise and turbulence families share. Octave o
// samples at frequency start * 2^o with weight persistence^o; the sum is
// divided by the sum of the weights. No octaves means no noise: 0.

namespace ksvinterp_detail {

// `sample(frequency)` gives the single-octave value at that frequency.
template <typename F>
inline float OctaveSum(int octaves, float persistence, float frequency, F sample)
{
    if (octaves <= 0) return 0.0f;
    float total = 0.0f, amplitude = 1.0f, weight = 0.0f;
    for (int o = 0; o < octaves; ++o) {
        total += sample(frequency) * amplitude;
        weight += amplitude;
        frequency *= 2.0f;
        amplitude *= persistence;
    }
    return total / weight;
}

}  // namespace ksvinterp_detail
