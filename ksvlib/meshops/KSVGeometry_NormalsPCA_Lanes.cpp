// The lane walk of the normals by principal components: see the header.
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Lanes.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvpca {

namespace {

// a when c, else b, by a conditional move: the compiler would otherwise turn
// the choice into a branch, which is what the lanes are there to avoid.
template <typename C, typename T>
inline T* Select(C c, T* a, T* b)
{
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("test %2, %2\n\tcmovne %1, %0" : "+r"(b) : "r"(a), "r"(c) : "cc");
    return b;
#else
    return c != 0 ? a : b;
#endif
}

// a when the mark read, old, is not the walk's mark (unseen is 1), else b:
// one comparison gives both.
template <typename T>
inline T* SelectUnseen(int old, int mark, T* a, T* b, unsigned char& unseen)
{
#if defined(__GNUC__) && defined(__x86_64__)
    __asm__("cmpw %w[mark], %w[old]\n\tsetne %[unseen]\n\tcmovne %[a], %[b]"
            : [b] "+r"(b), [unseen] "=&q"(unseen)
            : [a] "r"(a), [old] "r"(old), [mark] "r"(mark)
            : "cc");
    return b;
#else
    unseen = static_cast<unsigned char>(static_cast<uint16_t>(old) != static_cast<uint16_t>(mark));
    return unseen != 0 ? a : b;
#endif
}

// a when d2 < r2 or either is not a number (!(d2 >= r2): near is 1), else
// b; the choice is made by the comparison's flags, without first turning
// them into a number, so that it waits on the distance as little as it can.
template <typename T>
inline T* SelectNear(float d2, float r2, T* a, T* b, int& near)
{
#if defined(__GNUC__) && defined(__x86_64__) && defined(__SSE2__)
    unsigned char below;
    __asm__("comiss %[r2], %[d2]\n\tsetb %[below]\n\tcmovb %[a], %[b]"
            : [b] "+r"(b), [below] "=&q"(below)
            : [a] "r"(a), [d2] "x"(d2), [r2] "x"(r2)
            : "cc");
    near = below;
    return b;
#else
    near = static_cast<int>(!(d2 >= r2));
    return near != 0 ? a : b;
#endif
}

}  // namespace

WalkGraph::~WalkGraph()
{
    ksvmem::Free(m_rec, nodes);
    ksvmem::Free(m_rec, entries);
}

bool WalkGraph::Build(const KSVGeometry& g, int team)
{
    const int V = g.numVert;
    const int* const adjNum = g.dynVertAdjVertNum;
    int* const* const adj = g.dynVertAdjVertArr;
    // 2V and the sign bit fit an int.
    if (V <= 0 || V >= (1 << 30) || !adjNum || !adj || !g.vertPos) return false;
    nodes = ksvmem::Alloc<WalkNode>(m_rec, int64_t{V} + 1);
    if (!nodes) return false;
    // Blocks of vertices count their entries (kept in their nodes until the
    // lists are filled), then fill them from where the blocks before them
    // end: each list lands where one thread would put it.
    constexpr int64_t kBlock = 16384;
    const int64_t blocks = (int64_t{V} + kBlock - 1) / kBlock;
    std::vector<int64_t> starts(blocks + 1);
    ksvthread::BlockStarts(team, blocks, starts.data(), [&](int64_t b) {
        int64_t total = 0;
        for (int v = static_cast<int>(b * kBlock), end = static_cast<int>(std::min<int64_t>(V, (b + 1) * kBlock));
             v < end; ++v) {
            const int* const list = adj[v];
            int valid = 0;
            for (int j = 0, n = adjNum[v]; j < n; ++j) valid += ksvdyn::InRange(list[j], V);
            nodes[v].vertex = valid;
            total += valid;
        }
        return total;
    });
    // The list starts, the lists, the shared entry of the vertices without
    // neighbours and the idle one: positions that fit an int.
    const int64_t head = int64_t{V} + 1, total = starts[blocks];
    if (head + total + 2 > INT_MAX) return false;
    entries = ksvmem::Alloc<int>(m_rec, head + total + 2);
    if (!entries) return false;
    const int empty = static_cast<int>(head + total);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team) if (team > 1)
    for (int64_t b = 0; b < blocks; ++b) {
        int at = static_cast<int>(head + starts[b]);
        for (int v = static_cast<int>(b * kBlock), end = static_cast<int>(std::min<int64_t>(V, (b + 1) * kBlock));
             v < end; ++v) {
            const int count = nodes[v].vertex;
            nodes[v] = {v, g.vertPos[v].x, g.vertPos[v].y, g.vertPos[v].z};
            if (count == 0) {
                entries[v] = empty;
                continue;
            }
            entries[v] = at;
            int* out = entries + at;
            const int* const list = adj[v];
            for (int j = 0, n = adjNum[v]; j < n; ++j) {
                // Out-of-range values are doubled too (not kept), without overflow.
                *out = static_cast<int>(static_cast<unsigned>(list[j]) * 2u);
                out += ksvdyn::InRange(list[j], V);
            }
            out[-1] |= INT_MIN;
            at += count;
        }
    }
    idle = empty + 1;
    entries[empty] = entries[idle] = 2 * V | INT_MIN;
    entries[V] = idle;
    nodes[V] = {V, 0.0f, 0.0f, 0.0f};
    numVert = V;
    return true;
}

template <int K>
LaneWalk<K>::LaneWalk(KSVMemory& rec, const WalkGraph& graph, int capacity, float radiusSq)
    : m_rec(rec), m_graph(graph), m_capacity(std::max(0, capacity)), m_r2(radiusSq)
{
    m_marks = ksvmem::AllocZero<uint16_t>(rec, (int64_t{graph.numVert} + 1) * K);
    m_stacks = ksvmem::Alloc<const int*>(rec, Slots() * K + 1);
    for (int l = 0; l < K; ++l) {
        m_it[l] = graph.entries + graph.idle;
        m_top[l] = Bottom(l);
        m_count[l] = 0;
        m_mark[l] = 0;
        m_first[l] = m_recEnd[l] = nullptr;
        m_recNext[l] = m_spare + l;
        m_c[l][0] = m_c[l][1] = m_c[l][2] = 0.0f;
        if (m_stacks) m_stacks[Bottom(l) - 1] = m_stacks[Bottom(l)] = graph.entries + graph.idle;
    }
}

template <int K>
LaneWalk<K>::~LaneWalk()
{
    ksvmem::Free(m_rec, m_marks);
    ksvmem::Free(m_rec, m_stacks);
}

template <int K>
void LaneWalk<K>::Start(int lane, const KSVVector3f* pos, int v, Record* records)
{
    const int V = m_graph.numVert;
    // A new mark for the lane; its column is cleared when the 16-bit count
    // runs round.
    if (++m_mark[lane] == 0) {
        for (int64_t w = 0; w <= V; ++w) m_marks[w * K + lane] = 0;
        m_mark[lane] = 1;
    }
    const uint16_t mark = m_mark[lane];
    m_marks[int64_t{V} * K + lane] = mark;
    m_first[lane] = records;
    m_recNext[lane] = records;
    m_recEnd[lane] = records + m_capacity;
    m_top[lane] = Bottom(lane);
    m_stacks[m_top[lane]] = m_graph.entries + m_graph.idle;
    m_it[lane] = m_graph.entries + m_graph.idle;
    m_count[lane] = 0;
    if (m_capacity <= 0) {
        // Nothing is gathered: the lane ends at once.
        m_it[lane] = nullptr;
        return;
    }
    const KSVVector3f c = pos[v];
    m_c[lane][0] = c.x, m_c[lane][1] = c.y, m_c[lane][2] = c.z;
    m_marks[int64_t{v} * K + lane] = mark;
    *m_recNext[lane]++ = {v, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0};
    m_it[lane] = m_capacity > 1 ? m_graph.entries + m_graph.entries[v] : nullptr;
}

template <int K>
unsigned LaneWalk<K>::Advance()
{
#if defined(__GNUC__) && defined(__x86_64__)
    if (wide) return AdvanceWide();
#endif
    return AdvanceSteps();
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same steps in instructions of three operands: fewer of them a step.
template <int K>
__attribute__((target("avx2"))) unsigned LaneWalk<K>::AdvanceWide()
{
    return AdvanceSteps();
}
#endif

template <int K>
inline unsigned LaneWalk<K>::AdvanceSteps()
{
    const WalkNode* const nodes = m_graph.nodes;
    const int* const entries = m_graph.entries;
    const int* const idle = entries + m_graph.idle;
    uint16_t* const marks = m_marks;
    const int** const stacks = m_stacks;
    const float r2 = m_r2;

    // A lane that has just been started with nothing to walk holds null:
    // it ends at once.
    unsigned ended = 0, walking = 0;
    // Copies in locals: the stores of marks and records could otherwise
    // be taken to change them.
    const int* it[K];
    const int** top[K];
    const int** bottom[K];
    uint16_t mark[K];
    Record* rec[K];
    Record* recEnd[K];
#if defined(__SSE2__)
    __m128 c[K];
#else
    float cx[K], cy[K], cz[K];
#endif
    for (int l = 0; l < K; ++l) {
        mark[l] = m_mark[l];
#if defined(__SSE2__)
        // Lane 0 meets the node's vertex index, the bits of a subnormal
        // float (or 0): a quiet NaN there keeps the lane's arithmetic from
        // making subnormal results, which may take the processor a slow path.
        c[l] = _mm_set_ps(m_c[l][2], m_c[l][1], m_c[l][0], std::numeric_limits<float>::quiet_NaN());
#else
        cx[l] = m_c[l][0], cy[l] = m_c[l][1], cz[l] = m_c[l][2];
#endif
        recEnd[l] = m_recEnd[l];
        bottom[l] = stacks + Bottom(l);
        if (!m_it[l]) {
            ended |= 1u << l;
            m_it[l] = idle;
        } else if (m_it[l] != idle) {
            walking |= 1u << l;
        }
        it[l] = m_it[l];
        top[l] = stacks + m_top[l];
        rec[l] = m_recNext[l];
    }
    if (!ended && walking) {
        for (;;) {
            for (int round = 0; round < kRounds; ++round) {
#pragma GCC unroll 8
                for (int l = 0; l < K; ++l) {
                    // Every step reads an entry, writes its mark, a record
                    // and a stack slot, and selects the next entry: the
                    // record counts only for a new vertex inside the ball,
                    // which is entered; a list's last entry pops unless it
                    // is entered, and only the others push their next slot
                    // when entered, so that a return lands where the walk
                    // goes on.
                    // The steps of a lane form one chain of dependent
                    // loads and arithmetic: the entry addresses node and
                    // mark as it is, and the comparison with the radius
                    // selects the next entry from its flags.
                    const int* const e = it[l];
                    const int64_t x = *e;
                    const int64_t lastMask = x >> 63;
                    const unsigned twice = static_cast<unsigned>(x) & 0x7fffffffu;
                    const WalkNode* const n =
                        reinterpret_cast<const WalkNode*>(reinterpret_cast<const char*>(nodes) + size_t{twice} * 8);
                    // The list start of w, entries[w], from 2w.
                    const int start =
                        *reinterpret_cast<const int*>(reinterpret_cast<const char*>(entries) + size_t{twice} * 2);
                    uint16_t* const m = marks + size_t{twice} * (K / 2) + l;
                    const int old = *m;
                    *m = mark[l];
                    Record* const r = rec[l];
#if defined(__SSE2__)
                    // The node's vertex and the offsets: the record's first
                    // 16 bytes.
                    const __m128 node = _mm_load_ps(reinterpret_cast<const float*>(n));
                    const __m128 o = _mm_sub_ps(node, c[l]);
                    const __m128i sq = _mm_castps_si128(_mm_mul_ps(o, o));
                    const __m128 d2v = _mm_add_ss(_mm_add_ss(_mm_castsi128_ps(_mm_shuffle_epi32(sq, 1)),
                                                             _mm_castsi128_ps(_mm_shuffle_epi32(sq, 2))),
                                                  _mm_castsi128_ps(_mm_shuffle_epi32(sq, 3)));
                    _mm_storeu_ps(reinterpret_cast<float*>(r), _mm_move_ss(o, node));
                    _mm_store_ss(&r->distance, d2v);
                    const float d2 = _mm_cvtss_f32(d2v);
#else
                    const float ox = n->x - cx[l], oy = n->y - cy[l], oz = n->z - cz[l];
                    const float d2 = ox * ox + oy * oy + oz * oz;
                    r->vertex = n->vertex;
                    r->offset[0] = ox;
                    r->offset[1] = oy;
                    r->offset[2] = oz;
                    r->distance = d2;
#endif
                    // Entered and not last: one deeper; last and not
                    // entered: one back; otherwise where it was.
                    const int** const t = top[l];
                    t[1] = e + 1;
                    const int* const popped = t[0];
                    const int* const stay = Select(lastMask, popped, e + 1);
                    int near;
                    unsigned char unseen;
                    it[l] = SelectNear(d2, r2, SelectUnseen(old, mark[l], entries + start, stay, unseen), stay, near);
                    const int64_t inside = near & unseen;
                    rec[l] = r + inside;
                    top[l] = t + (inside + lastMask);
                }
            }
            steps += kRounds * K;
            // Once the records are full nothing else is recorded: the
            // steps a full lane took since are undone by its count, and
            // its walk ends (marks it wrote meanwhile are its own).
            // An idle lane pops below its bottom slot, overwriting that
            // slot and reading the one below (both idle entries): its top
            // and bottom slot are put back.
            unsigned now = 0;
            for (int l = 0; l < K; ++l) {
                if (rec[l] >= recEnd[l] && recEnd[l]) it[l] = idle;
                if (it[l] == idle) {
                    top[l] = bottom[l];
                    *bottom[l] = idle;
                    now |= 1u << l;
                }
            }
            if (now & walking) {
                ended = now & walking;
                break;
            }
        }
    }
    for (int l = 0; l < K; ++l) {
        m_it[l] = it[l];
        m_top[l] = static_cast<int>(top[l] - stacks);
        m_recNext[l] = rec[l];
        if (ended >> l & 1u) {
            m_count[l] = static_cast<int>(std::min<int64_t>(rec[l] - m_first[l], m_capacity));
            m_recNext[l] = m_spare + l;
            m_recEnd[l] = nullptr;
        }
    }
    return ended;
}

template class LaneWalk<4>;
template class LaneWalk<8>;

}  // namespace ksvpca
