#include <cmath>
#include <cstring>
#include <random>

#include "ksvlib/interp/KSVTurbulence.h"

// Wavelet noise coefficients (down: 32 taps, up: the quadratic B-spline's 4).
const float KSVTurbulence::_wntDwCoeffs[32] = {
    0.000334f,  -0.001528f, 0.000410f,  0.003545f,  -0.000938f, -0.008233f, 0.002172f,  0.019120f,
    -0.005040f, -0.044412f, 0.011655f,  0.103311f,  -0.025936f, -0.243780f, 0.033979f,  0.655340f,
    0.655340f,  0.033979f,  -0.243780f, -0.025936f, 0.103311f,  0.011655f,  -0.044412f, -0.005040f,
    0.019120f,  0.002172f,  -0.008233f, -0.000938f, 0.003546f,  0.000410f,  -0.001528f, 0.000334f};
const float KSVTurbulence::_wntUpCoeffs[4] = {0.25f, 0.75f, 0.75f, 0.25f};
const float* const KSVTurbulence::_wntDwCoeffsCtr = &KSVTurbulence::_wntDwCoeffs[16];
const float* const KSVTurbulence::_wntUpCoeffsCtr = &KSVTurbulence::_wntUpCoeffs[2];

KSVTurbulence::~KSVTurbulence()
{
    if (tile) ksvmem::Free(memory, tile);
}

namespace {

constexpr int N = KSVTurbulence::kTileSize;
constexpr int M = KSVTurbulence::kTileMask;
constexpr ptrdiff_t kCells = KSVTurbulence::kTileCells;

// Halves one periodic line and brings it back to full resolution: what
// remains is the part of the line the coarser level can carry. Indices wrap
// with a mask, so taps left of the line read its far end.
void DownUp(const float* in, float* out, ptrdiff_t stride)
{
    float line[N], down[N / 2];
    for (int i = 0; i < N; ++i) line[i] = in[i * stride];
    const float* a = KSVTurbulence::_wntDwCoeffsCtr;
    for (int i = 0; i < N / 2; ++i) {
        float sum = 0.0f;
        for (int k = 2 * i - 16; k <= 2 * i + 15; ++k) sum += a[k - 2 * i] * line[k & M];
        down[i] = sum;
    }
    const float* p = KSVTurbulence::_wntUpCoeffsCtr;
    for (int i = 0; i < N; ++i) {
        const int h = i / 2;
        float v = 0.0f;
        v += p[i - 2 * h] * down[h];
        v += p[i - 2 * h - 2] * down[(h + 1) & (N / 2 - 1)];
        out[i * stride] = v;
    }
}

// Band-limits the tile in place; false (tile untouched) when the scratch
// tiles cannot be had.
bool FillWavelet(float* tile, KSVMemory& memory, std::mt19937& gen)
{
    float* scratch1 = ksvmem::Alloc<float>(memory, kCells);
    float* scratch2 = scratch1 ? ksvmem::Alloc<float>(memory, kCells) : nullptr;
    if (!scratch2) {
        if (scratch1) ksvmem::Free(memory, scratch1);
        return false;
    }
    const size_t bytes = static_cast<size_t>(kCells) * sizeof(float);
    std::memset(tile, 0, bytes);
    std::memset(scratch1, 0, bytes);
    std::memset(scratch2, 0, bytes);

    const double twoPi = 6.283185307179586;
    const double inv32 = 1.0 / 4294967296.0;
    for (ptrdiff_t k = 0; k < kCells; ++k) {
        const double y1 = gen();
        const double y2 = gen();
        const double r = std::sqrt(-2.0 * std::log(1.0 - (y1 + 0.5) * inv32));
        const double theta = y2 * inv32 * twoPi;
        tile[k] = static_cast<float>(r * std::cos(theta));
    }

    const ptrdiff_t sy = N, sz = static_cast<ptrdiff_t>(N) * N;
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y) DownUp(tile + y * sy + z * sz, scratch2 + y * sy + z * sz, 1);
    for (int z = 0; z < N; ++z)
        for (int x = 0; x < N; ++x) DownUp(scratch2 + x + z * sz, scratch2 + x + z * sz, sy);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) DownUp(scratch2 + x + y * sy, scratch2 + x + y * sy, sz);
    for (ptrdiff_t k = 0; k < kCells; ++k) tile[k] -= scratch2[k];

    // Adding a shifted, axis-exchanged copy evens out the variance across the
    // tile (the shift is half the tile made odd).
    const int off = N / 2 + 1;
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                scratch1[x + y * sy + z * sz] = tile[((z + off) & M) + ((y + off) & M) * sy + ((x + off) & M) * sz];
    for (ptrdiff_t k = 0; k < kCells; ++k) tile[k] += scratch1[k];

    ksvmem::Free(memory, scratch1);
    ksvmem::Free(memory, scratch2);
    return true;
}

void FillChecker(float* tile, int block)
{
    const int period = 2 * block;
    for (int z = 0; z < N; ++z)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const int odd = (x % period < block) + (y % period < block) + (z % period < block);
                tile[x + N * (y + N * z)] = (odd & 1) ? 1.0f : 0.0f;
            }
}

}  // namespace

void KSVTurbulence::RegenerateNoiseTile(m_enum_turbTypes type, unsigned int seed)
{
    // Zeroed, so that a type that writes nothing never leaves undefined values.
    if (!tile) tile = ksvmem::AllocZero<float>(memory, kCells);
    if (!tile) return;

    std::mt19937 gen(seed);
    const double inv = 1.0 / 4294967295.0;
    switch (type) {
    case TURB_RANDOM_01:
        for (ptrdiff_t k = 0; k < kCells; ++k) tile[k] = static_cast<float>(static_cast<double>(gen()) * inv);
        break;
    case TURB_RANDOM_11:
        for (ptrdiff_t k = 0; k < kCells; ++k)
            tile[k] = static_cast<float>(2.0 * static_cast<double>(gen()) * inv) - 1.0f;
        break;
    case TURB_WAVELET:
        FillWavelet(tile, memory, gen);
        break;
    case TURB_CHECKER_2:
        FillChecker(tile, 2);
        break;
    case TURB_CHECKER_8:
        FillChecker(tile, 8);
        break;
    default:
        break;
    }
}
