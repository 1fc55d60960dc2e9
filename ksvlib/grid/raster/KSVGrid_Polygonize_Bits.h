#pragma once
// The polygonizer's inside bit rows: a row of cells becomes a row of inside
// flags (bit b of word w: cell 64 w + b below the iso value), by the road a
// call chose (BitRoadFor in KSVGrid_Polygonize.cpp). Every road gives the
// plain compare's bits. Internal to the KSVGrid_Polygonize files.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace ksvsurf {
using namespace ksvgrid;

// Which instructions turn cells into inside flags: chosen once per call
// (BitRoadFor), every road the same compares.
enum class BitRoad { kPlain, kSse2, kAvx512 };

// Inside flags of n cells (bit b of word w: cell 64 w + b below iso); the
// bits past n are clear. The plain road: a compare per cell (an ordered
// compare: NaN is never inside).
template <int D>
struct PlainBits
{
    float iso;
    uint64_t Word(const CellT<D>* c, int count) const
    {
        uint64_t m = 0;
        for (int b = 0; b < count; ++b) m |= static_cast<uint64_t>(Cell<D>::Read(c[b]) < iso) << b;
        return m;
    }
    uint64_t Full(const CellT<D>* c) const { return Word(c, 64); }
};

#if KSV_X86_TARGETS
// The inside flags of count (at most 64) floats, sixteen at a time and the
// tail under a mask: the same ordered compare as four at a time.
KSV_TARGET_AVX512 inline uint64_t InsideBits16(const float* c, int count, float iso)
{
    const __m512 t = _mm512_set1_ps(iso);
    uint64_t m = 0;
    int b = 0;
    for (; b + 16 <= count; b += 16)
        m |= static_cast<uint64_t>(_mm512_cmp_ps_mask(_mm512_loadu_ps(c + b), t, _CMP_LT_OQ)) << b;
    if (b < count) {
        const __mmask16 live = static_cast<__mmask16>((1u << (count - b)) - 1u);
        m |= static_cast<uint64_t>(_mm512_mask_cmp_ps_mask(live, _mm512_maskz_loadu_ps(live, c + b), t, _CMP_LT_OQ))
             << b;
    }
    return m;
}

// Floats sixteen at a time where the processor has AVX-512.
struct Avx512Bits4
{
    float iso;
    uint64_t Word(const float* c, int count) const { return InsideBits16(c, count, iso); }
    uint64_t Full(const float* c) const { return InsideBits16(c, 64, iso); }
};

// Floats four at a time.
struct Sse2Bits4
{
    float iso;
    __m128 t;
    explicit Sse2Bits4(float isoValue) : iso(isoValue), t(_mm_set1_ps(isoValue)) {}
    // Rows shorter than a word (a tile's) are all tail: four at a time too.
    uint64_t Word(const float* c, int count) const
    {
        uint64_t m = 0;
        int b = 0;
        for (; b + 4 <= count; b += 4)
            m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(c + b), t))) << b;
        for (; b < count; ++b) m |= static_cast<uint64_t>(c[b] < iso) << b;
        return m;
    }
    uint64_t Full(const float* c) const
    {
        uint64_t m = 0;
        for (int q = 0; q < 16; ++q)
            m |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(c + 4 * q), t))) << (4 * q);
        return m;
    }
};

// 8-bit cells sixteen at a time: c < iso is c < ceil(iso) for whole cells.
struct Sse2Bits1
{
    float iso;
    int mode;  // 0 none inside, 1 all inside, 2 compare with t
    __m128i t;
    explicit Sse2Bits1(float isoValue) : iso(isoValue), mode(0), t(_mm_setzero_si128())
    {
        if (isoValue > 127.0f) {
            mode = 1;
        } else if (isoValue > -128.0f) {  // NaN: none
            mode = 2;
            t = _mm_set1_epi8(static_cast<char>(static_cast<int>(std::ceil(isoValue))));
        }
    }
    uint64_t Word(const int8_t* c, int count) const
    {
        uint64_t m = 0;
        for (int b = 0; b < count; ++b) m |= static_cast<uint64_t>(static_cast<float>(c[b]) < iso) << b;
        return m;
    }
    uint64_t Full(const int8_t* c) const
    {
        if (mode != 2) return mode ? ~uint64_t(0) : 0;
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * q));
            m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, t)))) << (16 * q);
        }
        return m;
    }
};
#endif

// The inside flags of a row of n cells into bits, by one road's words.
template <class Bits, class T>
inline void FillBitRow(const Bits& words, const T* row, int64_t n, uint64_t* bits)
{
    const int64_t full = n / 64;
    for (int64_t w = 0; w < full; ++w) bits[w] = words.Full(row + 64 * w);
    const int rest = static_cast<int>(n - 64 * full);
    if (rest) bits[full] = words.Word(row + 64 * full, rest);
}

// The bit rows of one call, by its road (half cells have the plain one only).
template <int D>
struct BitRows
{
    PlainBits<D> plain;
    BitRows(float iso, BitRoad) : plain{iso} {}
    void Row(const CellT<D>* row, int64_t n, uint64_t* bits) const { FillBitRow(plain, row, n, bits); }
};

#if KSV_X86_TARGETS
template <>
struct BitRows<4>
{
    BitRoad road;
    PlainBits<4> plain;
    Sse2Bits4 sse2;
    Avx512Bits4 wide;
    BitRows(float iso, BitRoad r) : road(r), plain{iso}, sse2(iso), wide{iso} {}
    void Row(const float* row, int64_t n, uint64_t* bits) const
    {
        if (road == BitRoad::kAvx512)
            FillBitRow(wide, row, n, bits);
        else if (road == BitRoad::kSse2)
            FillBitRow(sse2, row, n, bits);
        else
            FillBitRow(plain, row, n, bits);
    }
};

template <>
struct BitRows<1>
{
    BitRoad road;
    PlainBits<1> plain;
    Sse2Bits1 sse2;
    BitRows(float iso, BitRoad r) : road(r), plain{iso}, sse2(iso) {}
    void Row(const int8_t* row, int64_t n, uint64_t* bits) const
    {
        if (road == BitRoad::kSse2)
            FillBitRow(sse2, row, n, bits);
        else
            FillBitRow(plain, row, n, bits);
    }
};
#endif

}  // namespace ksvsurf
