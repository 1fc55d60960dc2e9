#pragma once
// A periodic 128^3 noise tile (x fastest) sampled as a smooth, band-limited
// noise field with an optional time coordinate that moves through decorrelated
// regions of the tile. The tile is made once from a seed and then only read:
// evaluations may run on many threads; regeneration must not overlap them.
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/interp/KSVInterpolation.h"

class KSVTurbulence
{
public:
    enum m_enum_turbTypes : int
    {
        TURB_RANDOM_01 = 0,   // uniform in [0, 1]
        TURB_RANDOM_11 = 1,   // uniform in [-1, 1]
        TURB_WAVELET = 2,     // band-limited wavelet noise from Gaussian values
        TURB_CHECKER_2 = 3,   // 3D checkerboard of 2-cell blocks
        TURB_CHECKER_8 = 4    // 3D checkerboard of 8-cell blocks
    };

    static constexpr int kTileSize = 128;
    static constexpr int kTileMask = kTileSize - 1;
    static constexpr int kTileCells = kTileSize * kTileSize * kTileSize;

    float* tile = nullptr;  // null until the first successful regeneration
    KSVMemory memory;       // the tile and the generation's scratch tiles

    KSVTurbulence() = default;
    ~KSVTurbulence();
    KSVTurbulence(const KSVTurbulence&) = delete;
    KSVTurbulence& operator=(const KSVTurbulence&) = delete;

    // Fills the tile; allocates it (zeroed) on first use. An unknown type
    // leaves the tile as it is. Nothing happens when the tile cannot be had.
    void RegenerateNoiseTile(m_enum_turbTypes type, unsigned int seed);

    // Positions are in tile cells. A time t >= 0 shifts the position by a
    // tile-driven offset per whole time step and blends the two neighbouring
    // steps by the fraction; a negative or non-finite time samples unshifted.
    // Without a tile every evaluation is 0.
    float GetNoise(const KSVVector3f& position, float time, KSVInterpolation::m_enum_type interpolation) const;
    float GetNoise(const KSVVector3f& position, float time, int octaves, float persistence,
                   KSVInterpolation::m_enum_type interpolation) const;

    // Partial derivatives of the quadratic B-spline evaluation of the tile.
    float GetNoiseDerivativeX(const KSVVector3f& position, float time) const;
    float GetNoiseDerivativeY(const KSVVector3f& position, float time) const;
    float GetNoiseDerivativeZ(const KSVVector3f& position, float time) const;
    // Octave sums (octave o at position and time times 2^o, weight
    // persistence^o, normalised); 0 for octaves <= 0.
    float GetNoiseDerivativeX(const KSVVector3f& position, float time, int octaves, float persistence) const;
    float GetNoiseDerivativeY(const KSVVector3f& position, float time, int octaves, float persistence) const;
    float GetNoiseDerivativeZ(const KSVVector3f& position, float time, int octaves, float persistence) const;

    // Wavelet down- and upsampling coefficients; the centre pointers address
    // them with offsets -16..15 and -2..1.
    static const float _wntDwCoeffs[32];
    static const float _wntUpCoeffs[4];
    static const float* const _wntDwCoeffsCtr;
    static const float* const _wntUpCoeffsCtr;
};
