// The lane walk of the normals by principal components: see the header.
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Lanes.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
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
#if KSV_X86_TARGETS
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
#if KSV_X86_TARGETS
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
#if KSV_X86_TARGETS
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

// After a round of steps: a lane whose records are full stops, and an idle
// lane, which pops below its bottom slot (overwriting that slot and reading
// the one below, both idle entries), has its top and bottom slot put back.
// The lane's bit where it is idle.
__attribute__((always_inline)) inline unsigned SettleLane(const int*& it, const int**& top,
                                                          const KSVGeometry::pcaNrm_record* rec,
                                                          const KSVGeometry::pcaNrm_record* recEnd,
                                                          const int** bottom, const int* idle, int l)
{
    if (rec >= recEnd && recEnd) it = idle;
    if (it != idle) return 0;
    top = bottom;
    *bottom = idle;
    return 1u << l;
}

#if KSV_X86_TARGETS
static_assert(offsetof(KSVGeometry::pcaNrm_record, distance) == 16, "the step stores the distance at 16");

// One step of lane L of K (see AdvanceSteps), the same loads, stores and
// choices in fewer instructions than the compiler finds: it spills the
// lanes' pointers when the step needs more than a handful of scratch
// registers. Here the step needs three; the lanes' marks and record
// pointers stay in memory (the mark is read once, the record pointer read
// and added to), so that their entry pointers and stack tops (IT, TOP) can
// stay in registers. The entry's sign bit goes to the carry flag by btr
// (last); the flags of each test are taken as they are by cmov and as a
// mask by sbb, each sbb into a register of the lane's own chain, so that no
// lane waits on another's. In order: x = 2w and carry = last; push the
// next entry, stay = last ? popped : next, a last entry pops; the mark,
// read and set (carry = unseen, zero = seen); the list start of w; the
// record, vertex and offsets, then the squared distance, summed
// ((x*x + y*y) + z*z) as the plain step sums it; unseen: the list start,
// else stay (old = -unseen); then NEAR, the choice by the distance: near
// (d2 < r2 or unordered): that choice (start = -near); inside = near &
// unseen: one deeper, one record more. Where the ball holds every vertex
// (KSV_PCA_EVERY_INSIDE) the choice is taken as it is and inside = unseen:
// the next entry does not wait on the node's load and the distance.
#define KSV_PCA_NEAR                                                                                                \
    "vcomiss %[r2], %[a]\n\t"                                                                                       \
    "cmovbq %[start], %[it]\n\t"                                                                                    \
    "sbbq %[start], %[start]\n\t"                                                                                   \
    "andq %[start], %[old]\n\t"
#define KSV_PCA_EVERY_INSIDE "movq %[start], %[it]\n\t"
#define KSV_PCA_STEP_AVX2_ASM(IT, TOP, REC, MARK, C, L, K, NODES, ENTRIES, MARKS, R2, NEAR)                         \
    do {                                                                                                            \
        int64_t x_, start_, old_;                                                                                   \
        __m128 node_, o_, sq_, a_, b_;                                                                              \
        __asm__(                                                                                                    \
            "movl (%[it]), %k[x]\n\t"                                                                               \
            "addq $4, %[it]\n\t"                                                                                    \
            "btrl $31, %k[x]\n\t"                                                                                   \
            "movq %[it], 8(%[top])\n\t"                                                                             \
            "cmovcq (%[top]), %[it]\n\t"                                                                            \
            "leaq -8(%[top]), %[start]\n\t"                                                                         \
            "cmovcq %[start], %[top]\n\t"                                                                           \
            "movzwl %[mark], %k[start]\n\t"                                                                         \
            "movzwl %c[lane](%[marks],%[x],%c[scale]), %k[old]\n\t"                                                 \
            "movw %w[start], %c[lane](%[marks],%[x],%c[scale])\n\t"                                                 \
            "xorl %k[start], %k[old]\n\t"                                                                           \
            "negl %k[old]\n\t"                                                                                      \
            "movslq (%[entries],%[x],2), %[start]\n\t"                                                              \
            "vmovaps (%[nodes],%[x],8), %[node]\n\t"                                                                \
            "movq %[rec], %[x]\n\t"                                                                                 \
            "vsubps %[c], %[node], %[o]\n\t"                                                                        \
            "vmulps %[o], %[o], %[sq]\n\t"                                                                          \
            "vblendps $1, %[node], %[o], %[o]\n\t"                                                                  \
            "vmovups %[o], (%[x])\n\t"                                                                              \
            "vpermilps $1, %[sq], %[a]\n\t"                                                                         \
            "vpermilps $2, %[sq], %[b]\n\t"                                                                         \
            "vaddss %[b], %[a], %[a]\n\t"                                                                           \
            "vpermilps $3, %[sq], %[b]\n\t"                                                                         \
            "vaddss %[b], %[a], %[a]\n\t"                                                                           \
            "vmovss %[a], 16(%[x])\n\t"                                                                             \
            "leaq (%[entries],%[start],4), %[start]\n\t"                                                            \
            "cmoveq %[it], %[start]\n\t"                                                                            \
            "sbbq %[old], %[old]\n\t"                                                                               \
            NEAR                                                                                                    \
            "negq %[old]\n\t"                                                                                       \
            "leaq (%[top],%[old],8), %[top]\n\t"                                                                    \
            "shlq $5, %[old]\n\t"                                                                                   \
            "addq %[old], %[rec]"                                                                                   \
            : [it] "+r"(IT), [top] "+r"(TOP), [rec] "+m"(REC), [x] "=&r"(x_), [start] "=&r"(start_),                \
              [old] "=&r"(old_), [node] "=&x"(node_), [o] "=&x"(o_), [sq] "=&x"(sq_), [a] "=&x"(a_), [b] "=&x"(b_)  \
            : [mark] "m"(MARK), [nodes] "r"(NODES), [entries] "r"(ENTRIES), [marks] "r"(MARKS), [c] "xm"(C),        \
              [r2] "x"(R2), [lane] "i"(2 * (L)), [scale] "i"(K)                                                     \
            : "cc", "memory");                                                                                      \
    } while (false)

// The step of lane L of K, the lane's values wherever the compiler puts them.
template <int K, int L, bool kAll>
__attribute__((always_inline)) inline void StepAvx2(const int*& it, const int**& top, KSVGeometry::pcaNrm_record*& rec,
                                                    const uint16_t& mark, const WalkNode* nodes, const int* entries,
                                                    uint16_t* marks, const __m128& c, __m128 r2)
{
    static_assert(K == 2 || K == 4 || K == 8, "the mark's scale is an address scale");
    static_assert(sizeof(KSVGeometry::pcaNrm_record) == 32, "the step moves a record by 32 bytes");
    if constexpr (kAll)
        KSV_PCA_STEP_AVX2_ASM(it, top, rec, mark, c, L, K, nodes, entries, marks, r2, KSV_PCA_EVERY_INSIDE);
    else
        KSV_PCA_STEP_AVX2_ASM(it, top, rec, mark, c, L, K, nodes, entries, marks, r2, KSV_PCA_NEAR);
}

// The loop of AdvanceSteps for four lanes, their entry pointers and stack
// tops held in fixed registers from the first step to the last: the
// compiler, left to itself, moves them in and out of memory every step.
// (kRounds steps of each lane between looks; `steps` counts them).
template <int kRounds, bool kAll>
__attribute__((always_inline)) inline unsigned WideLoop4(const WalkNode* nodes, const int* entries, const int* idle,
                                                         uint16_t* marks, float radiusSq, const int** it,
                                                         const int*** top, const int** const* bottom,
                                                         const uint16_t* mark, KSVGeometry::pcaNrm_record** rec,
                                                         KSVGeometry::pcaNrm_record* const* recEnd, const __m128* c,
                                                         unsigned walking, int64_t& steps)
{
    constexpr int K = 4;
    const __m128 r2 = _mm_set_ss(radiusSq);
    register const int* it0 asm("r8") = it[0];
    register const int* it1 asm("r9") = it[1];
    register const int* it2 asm("r10") = it[2];
    register const int* it3 asm("r11") = it[3];
    register const int** top0 asm("r12") = top[0];
    register const int** top1 asm("r13") = top[1];
    register const int** top2 asm("r14") = top[2];
    register const int** top3 asm("r15") = top[3];
    unsigned ended;
    for (;;) {
#pragma GCC unroll 2
        for (int round = 0; round < kRounds; ++round) {
            if constexpr (kAll) {
                KSV_PCA_STEP_AVX2_ASM(it0, top0, rec[0], mark[0], c[0], 0, 4, nodes, entries, marks, r2,
                                      KSV_PCA_EVERY_INSIDE);
                KSV_PCA_STEP_AVX2_ASM(it1, top1, rec[1], mark[1], c[1], 1, 4, nodes, entries, marks, r2,
                                      KSV_PCA_EVERY_INSIDE);
                KSV_PCA_STEP_AVX2_ASM(it2, top2, rec[2], mark[2], c[2], 2, 4, nodes, entries, marks, r2,
                                      KSV_PCA_EVERY_INSIDE);
                KSV_PCA_STEP_AVX2_ASM(it3, top3, rec[3], mark[3], c[3], 3, 4, nodes, entries, marks, r2,
                                      KSV_PCA_EVERY_INSIDE);
            } else {
                KSV_PCA_STEP_AVX2_ASM(it0, top0, rec[0], mark[0], c[0], 0, 4, nodes, entries, marks, r2, KSV_PCA_NEAR);
                KSV_PCA_STEP_AVX2_ASM(it1, top1, rec[1], mark[1], c[1], 1, 4, nodes, entries, marks, r2, KSV_PCA_NEAR);
                KSV_PCA_STEP_AVX2_ASM(it2, top2, rec[2], mark[2], c[2], 2, 4, nodes, entries, marks, r2, KSV_PCA_NEAR);
                KSV_PCA_STEP_AVX2_ASM(it3, top3, rec[3], mark[3], c[3], 3, 4, nodes, entries, marks, r2, KSV_PCA_NEAR);
            }
        }
        steps += kRounds * K;
        unsigned now = 0;
        const int* i0 = it0;
        const int* i1 = it1;
        const int* i2 = it2;
        const int* i3 = it3;
        const int** t0 = top0;
        const int** t1 = top1;
        const int** t2 = top2;
        const int** t3 = top3;
        now |= SettleLane(i0, t0, rec[0], recEnd[0], bottom[0], idle, 0);
        now |= SettleLane(i1, t1, rec[1], recEnd[1], bottom[1], idle, 1);
        now |= SettleLane(i2, t2, rec[2], recEnd[2], bottom[2], idle, 2);
        now |= SettleLane(i3, t3, rec[3], recEnd[3], bottom[3], idle, 3);
        it0 = i0, it1 = i1, it2 = i2, it3 = i3;
        top0 = t0, top1 = t1, top2 = t2, top3 = t3;
        if (now & walking) {
            ended = now & walking;
            break;
        }
    }
    it[0] = it0, it[1] = it1, it[2] = it2, it[3] = it3;
    top[0] = top0, top[1] = top1, top[2] = top2, top[3] = top3;
    return ended;
}

// f(integral_constant<int, L>) for L = 0 .. K-1 in order.
template <typename F, int... L>
__attribute__((always_inline)) inline void ForLanes(F&& f, std::integer_sequence<int, L...>)
{
    (f(std::integral_constant<int, L>{}), ...);
}
#endif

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
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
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
                // Nothing is written for an out-of-range value: past a
                // list's last entry lies the next list, perhaps another
                // thread's, filled already.
                if (!ksvdyn::InRange(list[j], V)) continue;
                *out++ = 2 * list[j];
            }
            out[-1] |= INT_MIN;
            at += count;
        }
    }
    // The box of the positions: a walk's offset along an axis is the
    // float difference of two coordinates, at most the box's extent rounded
    // up by one part in 2^24, and its squared distance three such squares
    // summed in floats, each step again rounded: at most the sum of the
    // squared extents times 1 + 6 / 2^24 (finite while that stays below the
    // float range's end), within the margin below. An infinite coordinate
    // makes the box infinite; one that is not a number is left out of it,
    // as its distances are not numbers, which every walk counts inside.
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int v = 0; v < V; ++v) {
        const double p[3] = {nodes[v].x, nodes[v].y, nodes[v].z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) sum += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    reachSq = sum * (1.0 + 1e-6);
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
    // Every squared distance is finite and below the reach, so below a
    // squared radius past it: no vertex is left outside.
    m_everyInside = graph.reachSq < std::min<double>(radiusSq, FLT_MAX);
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
#if KSV_X86_TARGETS
    if (m_avx2) return m_everyInside ? AdvanceWide<true>() : AdvanceWide<false>();
#endif
    return m_everyInside ? AdvanceSteps<false, true>() : AdvanceSteps<false, false>();
}

#if KSV_X86_TARGETS
// The same steps in instructions of three operands: fewer of them a step.
template <int K>
template <bool kAll>
KSV_TARGET_AVX2 unsigned LaneWalk<K>::AdvanceWide()
{
    return AdvanceSteps<true, kAll>();
}
#endif

template <int K>
template <bool kAvx2Step, bool kAll>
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
#if KSV_SSE2
    __m128 c[K];
#else
    float cx[K], cy[K], cz[K];
#endif
    for (int l = 0; l < K; ++l) {
        mark[l] = m_mark[l];
#if KSV_SSE2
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
#if KSV_X86_TARGETS
    if constexpr (kAvx2Step && K == 4) {
        if (!ended && walking)
            ended = WideLoop4<kRounds, kAll>(nodes, entries, idle, marks, r2, it, top, bottom, mark, rec, recEnd, c,
                                       walking, steps);
    } else
#endif
    if (!ended && walking) {
        for (;;) {
#pragma GCC unroll 2
            for (int round = 0; round < kRounds; ++round) {
#if KSV_X86_TARGETS
                if constexpr (kAvx2Step) {
                    const __m128 r2v = _mm_set_ss(r2);
                    ForLanes(
                        [&](auto lane) __attribute__((always_inline)) {
                            constexpr int l = decltype(lane)::value;
                            StepAvx2<K, l, kAll>(it[l], top[l], rec[l], mark[l], nodes, entries, marks, c[l], r2v);
                        },
                        std::make_integer_sequence<int, K>{});
                    continue;
                }
#endif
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
#if KSV_SSE2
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
                    int near = 1;
                    unsigned char unseen;
                    if constexpr (kAll)
                        it[l] = SelectUnseen(old, mark[l], entries + start, stay, unseen);
                    else
                        it[l] =
                            SelectNear(d2, r2, SelectUnseen(old, mark[l], entries + start, stay, unseen), stay, near);
                    const int64_t inside = near & unseen;
                    rec[l] = r + inside;
                    top[l] = t + (inside + lastMask);
                }
            }
            steps += kRounds * K;
            // Once the records are full nothing else is recorded: the
            // steps a full lane took since are undone by its count, and
            // its walk ends (marks it wrote meanwhile are its own).
            unsigned now = 0;
            for (int l = 0; l < K; ++l) now |= SettleLane(it[l], top[l], rec[l], recEnd[l], bottom[l], idle, l);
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
