/*
 * Takes a point-data file apart into chunks and builds one again, reads the octree chunk's
 * records, and makes the fixed inputs and save call that the writer tests share. A file is a
 * 24-byte head, then chunks each framed by 36 bytes (a uint32 id, a 24-byte name padded with
 * zeros, a uint64 payload size) before their payload, then a 24-byte tail. Split and Join walk
 * this frame in opposite directions, so a test can Split a file, change a payload found with Find,
 * and Join a valid file again.
 */
#pragma once
// Point-data files taken apart into chunks and put together again, so that
// tests can change one field of a valid file.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/particles/KSVPointData.h"
#include "mesh/file_util.h"

namespace pdtest {

inline std::string TempPath(const char* name) { return ksvtest::TempPath("pointdata", name); }

struct Chunk
{
    uint32_t id;
    std::string name;
    std::string payload;
};

// Reads a plain value at any byte offset through memcpy, so no alignment is needed; off +
// sizeof(T) must lie inside b.
template <typename T>
T Read(const std::string& b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof(T));
    return v;
}

template <typename T>
void Write(std::string& b, size_t off, T v)
{
    std::memcpy(&b[off], &v, sizeof(T));
}

template <typename T>
void Append(std::string& b, T v)
{
    b.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// The chunks between head and tail, in file order (an empty list when the
// frames do not add up).
inline std::vector<Chunk> Split(const std::string& file)
{
    std::vector<Chunk> out;
    // Chunks start after the 24-byte head, and each pass needs room for a 36-byte frame plus the
    // tail, so a 48-byte file of head and tail alone also gives an empty list.
    size_t pos = 24;
    while (pos + 36 + 24 <= file.size()) {
        Chunk c;
        c.id = Read<uint32_t>(file, pos);
        c.name = std::string(file.c_str() + pos + 4);
        const uint64_t size = Read<uint64_t>(file, pos + 28);
        // A size that reaches into the tail's 24 bytes rejects the whole file.
        if (size > file.size() - pos - 36 - 24) return {};
        c.payload = file.substr(pos + 36, size);
        out.push_back(c);
        // Example: at pos 24 a 4-byte payload ends at 64, and an 88-byte file then returns that
        // one chunk; any other length keeps looping or fails.
        pos += 36 + size;
        if (pos + 24 == file.size()) return out;
    }
    return {};
}

inline std::string Join(const std::vector<Chunk>& chunks)
{
    std::string b(KSVPointData::pointdata__head, 24);
    for (const Chunk& c : chunks) {
        Append<uint32_t>(b, c.id);
        char name[24] = {};
        // Names longer than 24 bytes are cut, and a name of exactly 24 characters is stored with
        // no terminating zero.
        std::memcpy(name, c.name.data(), c.name.size() < 24 ? c.name.size() : 24);
        b.append(name, 24);
        Append<uint64_t>(b, c.payload.size());
        b += c.payload;
    }
    b.append(KSVPointData::pointdata__tail, 24);
    return b;
}

// The pointer points into chunks and holds only while that vector is not resized; with duplicate
// ids the first wins.
inline Chunk* Find(std::vector<Chunk>& chunks, uint32_t id)
{
    for (Chunk& c : chunks)
        if (c.id == id) return &c;
    return nullptr;
}

constexpr uint32_t kIdVersion = 0xE5100000u, kIdBox = 0x88040000u, kIdInfo = 0x1F000000u, kIdOctree = 0xDA7A0C13u,
                   kIdReindex = 0xDA7A0000u, kIdPositions = 0xDA7A0001u, kIdColors = 0xDA7A0002u;

// One octree record as stored.
struct Record
{
    size_t offset;  // in the octree payload
    uint8_t kind;
    int32_t index, parent;
    uint8_t slot;
    KSVVector3f center;
    uint8_t depth;           // nodes
    int32_t first, count;    // leaves
};

inline std::vector<Record> Records(const std::string& octree)
{
    std::vector<Record> out;
    // Header: record count at offset 8, records from 16. Every record has 22 common bytes; a
    // nonzero kind adds a depth byte (23), a zero kind adds first and count (30).
    const int32_t n = Read<int32_t>(octree, 8);
    size_t pos = 16;
    for (int32_t i = 0; i < n && pos < octree.size(); ++i) {
        // Zero-initialised, so the fields of the other kind read as 0.
        Record r{};
        r.offset = pos;
        r.kind = static_cast<uint8_t>(octree[pos]);
        r.index = Read<int32_t>(octree, pos + 1);
        r.parent = Read<int32_t>(octree, pos + 5);
        r.slot = static_cast<uint8_t>(octree[pos + 9]);
        r.center = KSVVector3f{Read<float>(octree, pos + 10), Read<float>(octree, pos + 14), Read<float>(octree, pos + 18)};
        if (r.kind) {
            r.depth = static_cast<uint8_t>(octree[pos + 22]);
            pos += 23;
        } else {
            r.first = Read<int32_t>(octree, pos + 22);
            r.count = Read<int32_t>(octree, pos + 26);
            pos += 30;
        }
        out.push_back(r);
    }
    return out;
}

// A reproducible cloud in the box -1..1 (a few points exactly on it).
inline std::vector<KSVVector3f> Cloud(int n, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<KSVVector3f> p(n);
    for (auto& v : p) v = KSVVector3f{u(rng), u(rng), u(rng)};
    // The draws come first, so the other points are the same with or without these two corners,
    // which make the bounding box exactly -1..1.
    if (n > 1) {
        p[0] = KSVVector3f{-1, -1, -1};
        p[1] = KSVVector3f{1, 1, 1};
    }
    return p;
}

inline std::vector<KSVColor4f> Colors(int n)
{
    std::vector<KSVColor4f> c(n);
    // Each channel steps up to 1.0 and repeats; for i = 5 the colour is (0.5, 5/6, 0.25, 1).
    for (int i = 0; i < n; ++i) c[i] = KSVColor4f{(i % 11) / 10.0f, (i % 7) / 6.0f, (i % 5) / 4.0f, (i % 3) / 2.0f};
    return c;
}

inline int Save(const std::string& path, const std::vector<KSVVector3f>& p, KSVColor4f* colors = nullptr,
                int components = 0, ksv_enum_dataTypeFormats type = ksv_dataTypeFloat, bool reindex = false,
                int subdivisions = 4, ksv_enum_threading threading = ksv_threadingSingle)
{
    // A new memory record for each call; the writer's code comes back unchanged, 0 on success.
    KSVMemory mem;
    return KSVPointData::SaveDataAsPointData(path.c_str(), nullptr, nullptr, threading, subdivisions, nullptr, nullptr,
                                             p.data(), static_cast<int>(p.size()), colors, components, type, mem,
                                             false, reindex);
}

}  // namespace pdtest
