// The vertex adjacency group kept through operations that change a few
// polygons, and handed to a copy of the mesh.
#include "ksvlib/mesh/KSVGeometry_DynKeep.h"
#include "ksvlib/foundation/KSVPlatform.h"

#include <omp.h>

#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVVertexBits.h"

namespace ksvdyn {

namespace {

// The polygons a fresh build walks: none when an array is missing.
int UsablePolygons(const KSVGeometry& g)
{
    if (g.numPoly <= 0 || !g.polyNumNodes) return 0;
    if (!g.polyVInd && g.GetNumNodes() > 0) return 0;
    return g.numPoly;
}

// Keeps the first occurrence of every entry of `raw` in order, appending
// them to `out` (sorting pairs: a pole's list may be long).
void KeepFirsts(const std::vector<int>& raw, std::vector<std::pair<int, int>>& work, std::vector<int>& out)
{
    work.clear();
    for (size_t j = 0; j < raw.size(); ++j) work.push_back({raw[j], static_cast<int>(j)});
    std::sort(work.begin(), work.end());
    // Turned into (position, entry) in place: kept <= e throughout.
    size_t kept = 0;
    for (size_t e = 0; e < work.size(); ++e) {
        const std::pair<int, int> x = work[e];
        if (e == 0 || x.first != work[kept - 1].second) work[kept++] = {x.second, x.first};
    }
    work.resize(kept);
    std::sort(work.begin(), work.end());
    for (const auto& f : work) out.push_back(f.second);
}

#if KSV_X86_TARGETS
// Whether any of the 24 corners idx[0 .. 23] is at or past `bound` (> 0) or
// picked below it (`words`: the picked bits as 32-bit words), eight corners
// to a register: the bits of the corners below the bound are gathered only
// once none is past it. The plain test's answer.
KSV_TARGET_AVX2 bool AnyWanted24(const int* idx, const int* words, unsigned bound)
{
    const __m256i last = _mm256_set1_epi32(static_cast<int>(bound - 1));
    __m256i v[3];
    __m256i below = _mm256_set1_epi32(-1);
    for (int i = 0; i < 3; ++i) {
        v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + 8 * i));
        below = _mm256_and_si256(below, _mm256_cmpeq_epi32(_mm256_min_epu32(v[i], last), v[i]));
    }
    if (_mm256_movemask_epi8(below) != -1) return true;
    const __m256i low5 = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < 3; ++i) {
        const __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(v[i], 5), 4);
        any = _mm256_or_si256(any, _mm256_and_si256(_mm256_srlv_epi32(w, _mm256_and_si256(v[i], low5)), one));
    }
    return !_mm256_testz_si256(any, any);
}
#endif

}  // namespace

bool GatherCornerHits(const KSVGeometry& g, int firstPoly, int from, const uint64_t* picked,
                      std::vector<CornerHit>& hits)
{
    hits.clear();
    const int V = g.numVert;
    const int P = UsablePolygons(g);
    if (firstPoly < 0) firstPoly = 0;
    if (firstPoly >= P) return true;
    const int n = P - firstPoly;
    const int team = ksvthread::TeamFor(g.threading, n);
    const int64_t length = team > 1 ? ksvthread::BlockLength(n, team) : n;
    const int64_t blocks = (n + length - 1) / length;
    const unsigned char* const counts = g.polyNumNodes + firstPoly;
    int64_t firstNode = 0;
    for (int p = 0; p < firstPoly; ++p) firstNode += g.polyNumNodes[p];
    std::vector<std::vector<CornerHit>> found;
    std::vector<int64_t> startOf;
    try {
        found.resize(static_cast<size_t>(blocks));
        startOf = ksvthread::PolygonBlockFirstNodes(n, counts, length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // 1 for a vertex at or past `from`, or picked below it (also for one
    // outside the range, which the corner's own test then drops); without
    // a branch, so that a run of corners is tested at once.
    const unsigned bound = static_cast<unsigned>(from > 0 ? from : 0);
    auto wanted = [&](int v) -> uint64_t {
        const unsigned u = static_cast<unsigned>(v);
        const bool past = u >= bound;
        const unsigned at = past ? 0u : u;
        const uint64_t bit = picked ? (picked[at >> 6] >> (at & 63)) & 1 : 0;
        return static_cast<uint64_t>(past) | bit;
    };
#if KSV_X86_TARGETS
    // Eight lanes where there is a bound and a picked table below it.
    const bool wide = bound > 0 && picked && ksvcpu::Road(ksvcpu::kAvx2);
    const int* const words = reinterpret_cast<const int*>(picked);
#endif
    auto anyWanted = [&](const int* idx) {
#if KSV_X86_TARGETS
        if (wide) return AnyWanted24(idx, words, bound);
#endif
        uint64_t any = 0;
        for (int k = 0; k < 24; ++k) any |= wanted(idx[k]);
        return any != 0;
    };
    std::atomic<bool> refused{false};
    auto scan = [&](int64_t b) {
        std::vector<CornerHit>& out = found[static_cast<size_t>(b)];
        const int* idx = g.polyVInd + firstNode + startOf[static_cast<size_t>(b)];
        const int end = static_cast<int>(std::min<int64_t>(n, (b + 1) * length));
        auto polygon = [&](const int* id, int c) {
            for (int k = 0; k < c; ++k) {
                const int v = id[k];
                if (!InRange(v, V) || !wanted(v)) continue;
                const int next = id[k + 1 < c ? k + 1 : 0], prev = id[k > 0 ? k - 1 : c - 1];
                out.push_back({v, InRange(next, V) ? next : -1, InRange(prev, V) ? prev : -1});
            }
        };
        try {
            for (int p = static_cast<int>(b * length); p < end;) {
                // Eight triangles with no wanted corner, the rule, at once.
                if (end - p >= 8 && EightTriangles(counts + p)) {
                    if (anyWanted(idx))
                        for (int t = 0; t < 8; ++t) polygon(idx + 3 * t, 3);
                    idx += 24;
                    p += 8;
                    continue;
                }
                const int c = counts[p];
                polygon(idx, c);
                idx += c;
                ++p;
            }
        } catch (const std::bad_alloc&) {
            refused.store(true, std::memory_order_relaxed);
        }
    };
    if (team > 1) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < blocks; ++b) scan(b);
    } else {
        for (int64_t b = 0; b < blocks; ++b) scan(b);
    }
    if (refused.load()) return false;
    try {
        for (const std::vector<CornerHit>& in : found) hits.insert(hits.end(), in.begin(), in.end());
        std::stable_sort(hits.begin(), hits.end(), [](const CornerHit& x, const CornerHit& y) { return x.v < y.v; });
    } catch (const std::bad_alloc&) {
        hits.clear();
        return false;
    }
    return true;
}

namespace {

// The cache's three adjacency arrays out of a mesh record (left without them)
// and into one (the holder's pointers left empty).
void TakeLists(KSVGeometry& g, int*& storage, int**& arr, int*& num)
{
    storage = g.dynVertAdjVertStorage;
    arr = g.dynVertAdjVertArr;
    num = g.dynVertAdjVertNum;
    g.dynVertAdjVertStorage = nullptr;
    g.dynVertAdjVertArr = nullptr;
    g.dynVertAdjVertNum = nullptr;
}

void PutLists(KSVGeometry& g, int*& storage, int**& arr, int*& num)
{
    g.dynVertAdjVertStorage = storage;
    g.dynVertAdjVertArr = arr;
    g.dynVertAdjVertNum = num;
    storage = nullptr;
    arr = nullptr;
    num = nullptr;
}

}  // namespace

KeptAdjacency::KeptAdjacency(KSVGeometry& g) : m_g(g)
{
    if (!g.dynVertAdjVertNum || !g.dynVertAdjVertArr || !g.dynVertAdjVertStorage) return;
    m_numVert = g.numVert;
    TakeLists(g, m_storage, m_arr, m_num);
}

void KeptAdjacency::Drop()
{
    ksvmem::Free(m_g.memory, m_storage);
    ksvmem::Free(m_g.memory, m_arr);
    ksvmem::Free(m_g.memory, m_num);
}

bool KeptAdjacency::Install(const std::vector<int>& lists, const std::vector<std::pair<int, int>>& at)
{
    KSVGeometry& g = m_g;
    const int V = g.numVert, old = m_numVert;
    // Lists that no longer fit where they were, and the added vertices'
    // lists, go behind the last entry in use.
    int64_t tail = 0;
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        const int v = at[i].first, n = at[i + 1].second - at[i].second;
        if (v >= old || n > m_num[v]) tail += n;
    }
    int64_t used = 0;
    for (int v = 0; v < old; ++v) used = std::max<int64_t>(used, (m_arr[v] - m_storage) + m_num[v]);
    if (V > old && (!ksvmem::Resize(g.memory, &m_arr, V) || !ksvmem::Resize(g.memory, &m_num, V))) {
        Drop();
        return false;
    }
    // The storage has room to spare as a rule (a fresh build leaves its
    // raw entries' room behind the packed lists); it grows otherwise.
    const int64_t need = (used + tail) * static_cast<int64_t>(sizeof(int));
    if (tail > 0 && static_cast<int64_t>(ksvmem::RealSize(m_storage)) < need) {
        const uintptr_t before = reinterpret_cast<uintptr_t>(m_storage);
        if (!ksvmem::Resize(g.memory, &m_storage, used + tail)) {
            Drop();
            return false;
        }
        if (reinterpret_cast<uintptr_t>(m_storage) != before) {
            int* const base = m_storage;
            int** const arr = m_arr;
            ksvthread::ForBlocks(g.threading, old, [&](int64_t lo, int64_t hi) {
                for (int64_t v = lo; v < hi; ++v)
                    arr[v] = base + (reinterpret_cast<uintptr_t>(arr[v]) - before) / sizeof(int);
            });
        }
    }
    int64_t end = used;
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        const int v = at[i].first, n = at[i + 1].second - at[i].second;
        int* to;
        if (v < old && n <= m_num[v]) {
            to = m_arr[v];
        } else {
            to = m_storage + end;
            end += n;
        }
        std::copy(lists.begin() + at[i].second, lists.begin() + at[i + 1].second, to);
        m_arr[v] = to;
        m_num[v] = n;
    }
    // A fresh build leaves the room of its raw entries behind the lists,
    // about as much again: kept on, it would only add to the peak. A margin
    // stays for the next mending (shrinking a large block moves nothing).
    const int64_t keep = end + end / 64 + 1024;
    if (static_cast<int64_t>(ksvmem::RealSize(m_storage)) > keep * static_cast<int64_t>(sizeof(int)) * 5 / 4) {
        const uintptr_t from = reinterpret_cast<uintptr_t>(m_storage);
        if (ksvmem::Resize(g.memory, &m_storage, keep) && reinterpret_cast<uintptr_t>(m_storage) != from) {
            // Moved after all (not on this system's allocator as a rule):
            // the lists follow.
            int* const base = m_storage;
            int** const arr = m_arr;
            ksvthread::ForBlocks(g.threading, V, [&](int64_t lo, int64_t hi) {
                for (int64_t v = lo; v < hi; ++v)
                    arr[v] = base + (reinterpret_cast<uintptr_t>(arr[v]) - from) / sizeof(int);
            });
        }
    }
    PutLists(g, m_storage, m_arr, m_num);
    return true;
}

bool KeptAdjacency::PutBack(const int* stale, int64_t numStale) { return PutBackWith(stale, numStale, nullptr); }

bool KeptAdjacency::PutBack(const int* stale, int64_t numStale, const std::vector<CornerHit>& hits)
{
    return PutBackWith(stale, numStale, &hits);
}

bool KeptAdjacency::PutBackWith(const int* stale, int64_t numStale, const std::vector<CornerHit>* given)
{
    KSVGeometry& g = m_g;
    const int V = g.numVert, old = m_numVert;
    if (!Held() || !g.vertPos || V < old || old < 1 || g.dynVertAdjVertNum || g.dynVertAdjVertArr ||
        g.dynVertAdjVertStorage) {
        Drop();
        return false;
    }
    ksvmesh::VertexBits marked(g.memory, old);
    if (!marked) {
        Drop();
        return false;
    }
    int64_t picked = 0;
    for (int64_t i = 0; i < numStale; ++i)
        if (InRange(stale[i], old)) {
            marked.Set(stale[i]);
            ++picked;
        }

    std::vector<int> lists;               // the new lists, one after another
    std::vector<std::pair<int, int>> at;  // (vertex, first entry in `lists`), ascending
    try {
        std::vector<CornerHit> gathered;
        if (!given && (picked > 0 || V > old)) {
            if (!GatherCornerHits(g, 0, old, marked.Words(), gathered)) {
                Drop();
                return false;
            }
        }
        const std::vector<CornerHit>& hits = given ? *given : gathered;
        // Each vertex's raw entries, the first occurrence of every neighbour
        // kept in order, as the fresh build keeps them.
        std::vector<int> raw;
        std::vector<std::pair<int, int>> work;
        size_t h = 0;
        auto addList = [&](int v) {
            while (h < hits.size() && hits[h].v < v) ++h;
            raw.clear();
            for (; h < hits.size() && hits[h].v == v; ++h) {
                if (hits[h].next >= 0) raw.push_back(hits[h].next);
                if (hits[h].prev >= 0) raw.push_back(hits[h].prev);
            }
            at.push_back({v, static_cast<int>(lists.size())});
            KeepFirsts(raw, work, lists);
        };
        // Every picked vertex gets a list (an empty one when no corner names
        // it any more), as does every added vertex.
        for (int64_t w = 0, words = (static_cast<int64_t>(old) + 63) / 64; w < words; ++w)
            for (uint64_t bits = marked.Word(w); bits; bits &= bits - 1)
                addList(static_cast<int>(w * 64 + __builtin_ctzll(bits)));
        for (int v = old; v < V; ++v) addList(v);
        at.push_back({V, static_cast<int>(lists.size())});
    } catch (const std::bad_alloc&) {
        Drop();
        return false;
    }
    return Install(lists, at);
}

bool KeptAdjacency::PutBackAppended(int firstNewPoly)
{
    KSVGeometry& g = m_g;
    const int V = g.numVert;
    if (!Held() || !g.vertPos || V != m_numVert || firstNewPoly < 0 || g.dynVertAdjVertNum ||
        g.dynVertAdjVertArr || g.dynVertAdjVertStorage) {
        Drop();
        return false;
    }
    std::vector<int> lists;
    std::vector<std::pair<int, int>> at;
    try {
        // Every corner of the new polygons, by vertex.
        std::vector<CornerHit> hits;
        if (!GatherCornerHits(g, firstNewPoly, 0, nullptr, hits)) {
            Drop();
            return false;
        }
        // The raw entries of the new polygons follow all others: the kept
        // list grows by those not in it yet, in the order first offered.
        std::vector<int> raw;
        std::vector<std::pair<int, int>> work;
        for (size_t h = 0; h < hits.size();) {
            const int v = hits[h].v;
            raw.assign(m_arr[v], m_arr[v] + m_num[v]);
            for (; h < hits.size() && hits[h].v == v; ++h) {
                if (hits[h].next >= 0) raw.push_back(hits[h].next);
                if (hits[h].prev >= 0) raw.push_back(hits[h].prev);
            }
            at.push_back({v, static_cast<int>(lists.size())});
            KeepFirsts(raw, work, lists);
        }
        at.push_back({V, static_cast<int>(lists.size())});
    } catch (const std::bad_alloc&) {
        Drop();
        return false;
    }
    return Install(lists, at);
}

namespace {

thread_local const KSVGeometry* tKeepFor = nullptr;

}  // namespace

KeepAdjacencyScope::KeepAdjacencyScope(const KSVGeometry& g) : m_before(tKeepFor) { tKeepFor = &g; }

KeepAdjacencyScope::~KeepAdjacencyScope() { tKeepFor = m_before; }

bool KeepsAdjacency(const KSVGeometry& g) { return tKeepFor == &g; }

bool MoveVertAdjVert(KSVGeometry& from, KSVGeometry& to)
{
    if (!from.dynVertAdjVertNum || !from.dynVertAdjVertArr || !from.dynVertAdjVertStorage) return false;
    if (to.dynVertAdjVertNum || to.dynVertAdjVertArr || to.dynVertAdjVertStorage) return false;
    if (&from == &to || from.numVert != to.numVert || from.numPoly != to.numPoly ||
        from.GetNumNodes() != to.GetNumNodes() || !to.vertPos)
        return false;
    const void* blocks[3] = {from.dynVertAdjVertStorage, from.dynVertAdjVertArr, from.dynVertAdjVertNum};
    int64_t bytes = 0;
    for (const void* b : blocks) bytes += static_cast<int64_t>(ksvmem::RealSize(b));
    if (!ksvmem::Reserve(to.memory, bytes)) return false;
    for (const void* b : blocks) {
        ksvmem::Uncharge(from.memory, b);
        ksvmem::Charge(to.memory, b);
    }
    int *storage, **arr, *num;
    TakeLists(from, storage, arr, num);
    PutLists(to, storage, arr, num);
    return true;
}

}  // namespace ksvdyn
