#pragma once
// Small pieces shared by the mesh file readers and writers (internal header).
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/mesh/KSVGeometry.h"

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace ksvfmt {

// A reader empties the mesh before it starts, but the path field names the
// file being loaded (it may even be the path argument itself), so it stays.
inline void ClearKeepingPath(KSVGeometry& mesh)
{
    char keep[sizeof mesh.path];
    std::memcpy(keep, mesh.path, sizeof keep);
    mesh.Clear();
    std::memcpy(mesh.path, keep, sizeof keep);
}

// The common end of a load: a successful read is cleaned (unused vertices and
// illegal polygons go); any failure leaves the mesh empty.
inline int FinishLoad(KSVGeometry& mesh, int rc)
{
    if (rc == 0) rc = mesh.Modify_Clean(true, true, false);
    if (rc != 0) ClearKeepingPath(mesh);
    return rc;
}

// Per-vertex values spread to the nodes: node k of each target takes the C
// floats of the vertex that corner index k names. A corner naming no vertex
// (its polygon is illegal; the clean drops it) gets zeros; when every corner
// is known to be in range the test is left out. Into an array whose pages
// are in memory already (a reused block) nodes are gathered in batches that
// stay in the cache and streamed out; into fresh pages plain stores are cheaper.
struct SpreadTarget
{
    float* nodes;
    const float* perVertex;
    int comps;  // 3 or 4
};

template <int C>
inline void GatherNodes(float* out, const float* perVertex, const int* vind, int64_t n, int numVert, bool allInRange)
{
    constexpr size_t kBytes = C * sizeof(float);  // a fixed-size copy is one or two moves
    if (allInRange) {
        for (int64_t k = 0; k < n; ++k) std::memcpy(out + k * C, perVertex + static_cast<int64_t>(vind[k]) * C, kBytes);
        return;
    }
    const float zero[C] = {};
    for (int64_t k = 0; k < n; ++k) {
        const int v = vind[k];
        const bool inside = v >= 0 && v < numVert;
        std::memcpy(out + k * C, inside ? perVertex + static_cast<int64_t>(v) * C : zero, kBytes);
    }
}

#if KSV_X86_TARGETS
// Node values gathered in registers and stored past the cache, four nodes
// (three or four 16-byte stores) at a time; every corner in range, out
// aligned to 16 bytes. Only moves and shuffles: the bits are kept.
template <int C>
inline void StreamGatherNodes(float* out, const float* perVertex, const int* vind, int64_t n)
{
    assert(ksvmem::Aligned(out, 16) && "the streamed nodes want 16-byte alignment");
    int64_t k = 0;
    if (C == 4) {
        for (; k < n; ++k)
            _mm_stream_ps(out + 4 * k, _mm_loadu_ps(perVertex + static_cast<int64_t>(vind[k]) * 4));
        return;
    }
    // Three floats of a vertex without reading past them: [x y z 0].
    auto load3 = [&](int v) {
        const float* p = perVertex + static_cast<int64_t>(v) * 3;
        const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        return _mm_movelh_ps(xy, _mm_load_ss(p + 2));
    };
    for (; k + 4 <= n; k += 4) {
        const __m128 a = load3(vind[k]), b = load3(vind[k + 1]), c = load3(vind[k + 2]), d = load3(vind[k + 3]);
        // a.xyz b.x | b.yz c.xy | c.z d.xyz
        const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a.z a.z b.x b.x
        const __m128 cd = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c.z c.z d.x d.x
        float* o = out + 3 * k;
        _mm_stream_ps(o, _mm_shuffle_ps(a, ab, _MM_SHUFFLE(2, 0, 1, 0)));
        _mm_stream_ps(o + 4, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)));
        _mm_stream_ps(o + 8, _mm_shuffle_ps(cd, d, _MM_SHUFFLE(2, 1, 2, 0)));
    }
    for (; k < n; ++k) std::memcpy(out + 3 * k, perVertex + static_cast<int64_t>(vind[k]) * 3, 12);
}
#endif

inline void SpreadToNodes(const SpreadTarget* targets, int numTargets, const int* vind, int64_t numNodes,
                          int numVert, bool allInRange)
{
    constexpr int64_t kBatch = 1024;
    float batch[kBatch * 4];
    // Up to four targets share a pass; more take further passes.
    if (numTargets > 4) {
        SpreadToNodes(targets + 4, numTargets - 4, vind, numNodes, numVert, allInRange);
        numTargets = 4;
    }
    // 0: plain stores; 1: gathered in a batch and streamed out (StreamCopy
    // asks the level itself); 2: streamed straight from the registers, the
    // SSE2 road, asked of the level once here.
    int stream[4] = {0, 0, 0, 0};
#if KSV_X86_TARGETS
    const bool lanes = allInRange && ksvcpu::Road(ksvcpu::kSse2);
#endif
    for (int t = 0; t < numTargets; ++t) {
        if (!ksvmem::Streamable(targets[t].nodes, numNodes * targets[t].comps * 4)) continue;
        stream[t] = 1;
#if KSV_X86_TARGETS
        if (lanes && (reinterpret_cast<uintptr_t>(targets[t].nodes) & 15) == 0) stream[t] = 2;
#endif
    }
    // Several targets in one pass read the corner indices once.
    bool fence = false;
    for (int64_t k0 = 0; k0 < numNodes; k0 += kBatch) {
        const int64_t n = numNodes - k0 < kBatch ? numNodes - k0 : kBatch;
        for (int t = 0; t < numTargets; ++t) {
            const SpreadTarget& T = targets[t];
            float* dst = T.nodes + k0 * T.comps;
#if KSV_X86_TARGETS
            if (stream[t] == 2) {  // k0 * comps * 4 is a multiple of 16: dst stays aligned
                if (T.comps == 3)
                    StreamGatherNodes<3>(dst, T.perVertex, vind + k0, n);
                else
                    StreamGatherNodes<4>(dst, T.perVertex, vind + k0, n);
                fence = true;
                continue;
            }
#endif
            float* out = stream[t] ? batch : dst;
            if (T.comps == 3)
                GatherNodes<3>(out, T.perVertex, vind + k0, n, numVert, allInRange);
            else
                GatherNodes<4>(out, T.perVertex, vind + k0, n, numVert, allInRange);
            if (stream[t]) ksvmem::StreamCopy(dst, batch, n * T.comps * 4);
        }
    }
#if KSV_X86_TARGETS
    if (fence) _mm_sfence();  // ordered before anything written after
#else
    (void)fence;
#endif
}

// An array that grows geometrically through a memory record, for readers that
// learn their counts while parsing. Freed on destruction unless released.
template <typename T>
class GrowArray
{
public:
    explicit GrowArray(KSVMemory& rec) : m_rec(rec) {}
    ~GrowArray() { ksvmem::Free(m_rec, m_data); }
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;

    bool Push(const T& v)
    {
        if (m_size == m_capacity && !Grow(m_capacity < 1024 ? 1024 : m_capacity * 2)) return false;
        m_data[m_size++] = v;
        return true;
    }
    T* Data() { return m_data; }
    int64_t Size() const { return m_size; }

    // Hands the block over, trimmed to its size (one element at least, so an
    // empty array is still a valid block); null when that allocation fails.
    T* Release()
    {
        const int64_t want = m_size > 0 ? m_size : 1;
        if (m_capacity < want) {
            if (!Grow(want)) return nullptr;
        } else if (m_capacity != want) {
            ksvmem::Resize(m_rec, &m_data, want);  // shrinks in place; on failure the larger block serves
        }
        T* out = m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
        return out;
    }

private:
    // Room for count elements at least (count >= size); the block's slack is used too.
    bool Grow(int64_t count)
    {
        if (!ksvmem::Resize(m_rec, &m_data, count)) return false;
        const int64_t fits = static_cast<int64_t>(ksvmem::RealSize(m_data)) / static_cast<int64_t>(sizeof(T));
        m_capacity = fits > count ? fits : count;
        return true;
    }

    KSVMemory& m_rec;
    T* m_data = nullptr;
    int64_t m_size = 0;
    int64_t m_capacity = 0;
};

// Little-endian 32-bit values of the binary formats, whatever the host order.
inline uint32_t FromLE(uint32_t v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(v);
#else
    return v;
#endif
}
inline uint32_t ToLE(uint32_t v) { return FromLE(v); }

// In-place order fix of n 4-byte values read from or written to a file.
inline void SwapLE(void* data, int64_t n)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint32_t* w = static_cast<uint32_t*>(data);
    for (int64_t i = 0; i < n; ++i) w[i] = __builtin_bswap32(w[i]);
#else
    (void)data;
    (void)n;
#endif
}

}  // namespace ksvfmt
