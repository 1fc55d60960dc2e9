#pragma once
// The point-data file layout shared by the writer and the reader (internal header).
// All numbers are little-endian; there is no padding between fields.
#include <cstdint>
#include <cstring>

#include "ksvlib/particles/KSVPointData.h"

namespace ksvpd {

constexpr int32_t kClassVersion = 4060;
constexpr int kHeadBytes = 24;
constexpr int kNameBytes = 24;
constexpr int kFrameBytes = 4 + kNameBytes + 8;  // u32 id, name, u64 payload size
constexpr int kNodeRecordBytes = 23;
constexpr int kLeafRecordBytes = 30;
constexpr int kOctreeHeaderBytes = 16;
constexpr int kInfoTextBytes = 256;

// By the slot of KSVPointData::m_enum_chunks.
constexpr uint32_t kChunkIds[KSVPointData::numChunks] = {0xE5100000u, 0x88040000u, 0x1F000000u, 0xDA7A0C13u,
                                                         0xDA7A0000u, 0xDA7A0001u, 0xDA7A0002u};
constexpr const char* kChunkNames[KSVPointData::numChunks] = {"ksv class version", "bounding box", "info string",
                                                              "octree", "reindex", "positions", "colors"};

inline bool HostIsLittleEndian()
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#else
    return true;
#endif
}

// Little-endian stores and loads of 1, 2, 4 and 8-byte values.
template <typename T>
inline void Put(unsigned char* at, T value)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, &value, sizeof(T));
    if (!HostIsLittleEndian())
        for (size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char t = b[i];
            b[i] = b[sizeof(T) - 1 - i];
            b[sizeof(T) - 1 - i] = t;
        }
    std::memcpy(at, b, sizeof(T));
}

template <typename T>
inline T Get(const unsigned char* at)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, at, sizeof(T));
    if (!HostIsLittleEndian())
        for (size_t i = 0; i < sizeof(T) / 2; ++i) {
            const unsigned char t = b[i];
            b[i] = b[sizeof(T) - 1 - i];
            b[sizeof(T) - 1 - i] = t;
        }
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

// In-place order fix of n elements of `width` bytes read from or written to a file.
inline void FixOrder(void* data, int64_t n, int width)
{
    if (HostIsLittleEndian() || width < 2) return;
    unsigned char* p = static_cast<unsigned char*>(data);
    for (int64_t i = 0; i < n; ++i, p += width)
        for (int k = 0; k < width / 2; ++k) {
            const unsigned char t = p[k];
            p[k] = p[width - 1 - k];
            p[width - 1 - k] = t;
        }
}

}  // namespace ksvpd
