#pragma once
// The neighbourhood walk of the normals by principal components, several
// centres at a time. The walk of one centre is a chain of dependent loads
// and tests the processor guesses wrong often (whether a neighbour was seen,
// whether it lies inside the ball, whether a list has ended). Here each
// step of a walk takes no branch: it reads the next entry, writes its mark,
// record and stack slot whether they are needed or not, and selects the
// next entry; the steps of K centres are interleaved so that their chains
// overlap. Each centre's records are those ksvpca::GatherStamped gives.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/foundation/KSVPlatform.h"

namespace ksvpca {

// A vertex's index and position, in one 16-byte load: the index is the
// first 4 bytes of the vertex's record as they are.
struct alignas(16) WalkNode
{
    int vertex;
    float x, y, z;
};

// The mesh as the lane walk reads it: where every vertex's list starts
// (numVert + 1 positions in the same array, so that one base addresses
// both), then the lists: every vertex's in-range neighbours, in adjacency
// order, each w as 2w (the node's offset in 8-byte units, so that a step
// needs no shift to address it), the last one with the sign bit set as
// well: no step is spent on a list's end. A vertex without any starts at a
// shared last entry of V (a vertex of its own whose mark always reads as
// seen), and after it one more such entry, where finished walks idle.
// Out-of-range entries are left out: the walk skips them without marking
// them.
class WalkGraph
{
public:
    explicit WalkGraph(KSVMemory& rec) : m_rec(rec) {}
    ~WalkGraph();
    WalkGraph(const WalkGraph&) = delete;
    WalkGraph& operator=(const WalkGraph&) = delete;

    // From the mesh's positions and vertex adjacency, on a team of `team`
    // threads (1: the calling thread); false when out of memory or when
    // the vertices or entries would not fit the encodings above.
    bool Build(const KSVGeometry& g, int team = 1);

    int numVert = 0;
    WalkNode* nodes = nullptr;  // numVert + 1
    int* entries = nullptr;     // list starts, then lists
    int idle = 0;  // where a finished walk stays
    // At least the squared distance a walk works out between any two
    // vertices that is a number (infinite where a coordinate is): a ball
    // whose squared radius passes it holds every vertex.
    double reachSq = HUGE_VAL;

private:
    KSVMemory& m_rec;
};

// K walks side by side, each with its own stack and its own column of
// marks (marks[w * K + lane]), writing into record buffers the caller
// hands it (Slots() records each: room for a few steps past the capacity,
// taken before a full lane is stopped, and for the spare slot written by
// steps that record nothing). Records get vertex, offset and squared
// distance; their weights are left as they are.
template <int K>
class LaneWalk
{
public:
    LaneWalk(KSVMemory& rec, const WalkGraph& graph, int capacity, float radiusSq);
    ~LaneWalk();
    LaneWalk(const LaneWalk&) = delete;
    LaneWalk& operator=(const LaneWalk&) = delete;
    bool Allocated() const { return m_marks && m_stacks; }
    // Records per buffer, and stack slots per lane.
    int64_t Slots() const { return int64_t{m_capacity} + kRounds + 3; }

    // Lane `lane`, idle, starts walking around centre v (positions from the
    // mesh), its records going to `records`.
    void Start(int lane, const KSVVector3f* pos, int v, KSVGeometry::pcaNrm_record* records);
    // Steps every lane until at least one walking lane has ended; returns
    // the lanes that ended, one bit each (0 when none was walking). A lane
    // that ended is idle again, its records counted by Count.
    unsigned Advance();
    int Count(int lane) const { return m_count[lane]; }
    // Whether the ball holds every vertex of the mesh, so that the steps
    // leave the distance out of their choice (the same records).
    bool EveryInside() const { return m_everyInside; }

    // Walks centres [first, last) and calls centre(v, records, count) for
    // each in order, each from its own buffer of `buffers` (a power of two
    // of at least K, Slots() records each, in one array): lanes that
    // end are given the next centre at once, finished centres wait for the
    // ones before them.
    template <typename Centre>
    void Run(const KSVVector3f* pos, int first, int last, KSVGeometry::pcaNrm_record* buffers, int numBuffers,
             Centre&& centre)
    {
        RunOver(pos, last - first, [first](int i) { return first + i; }, buffers, numBuffers, centre);
    }
    // The same for the centres at(0) .. at(count - 1), in that order.
    template <typename At, typename Centre>
    void RunOver(const KSVVector3f* pos, int count, At&& at, KSVGeometry::pcaNrm_record* buffers, int numBuffers,
                 Centre&& centre);

    int64_t steps = 0;  // lane-steps taken, idle lanes' included

private:
    // Whether Advance steps in the instructions of AVX2 (the same records):
    // where the level has them.
    bool m_avx2 = ksvcpu::Road(ksvcpu::kAvx2);
    using Record = KSVGeometry::pcaNrm_record;
    // Whether the ball holds every vertex of the mesh (WalkGraph::reachSq):
    // then every new vertex is recorded and entered, and the steps choose
    // the next entry without waiting on the distance.
    bool m_everyInside = false;
    // kAvx2Step: each lane's step in the hand-scheduled instructions of
    // StepAvx2 (AVX, three operands) instead of the compiler's. kAll: the
    // steps of m_everyInside.
    template <bool kAvx2Step, bool kAll>
#if defined(__GNUC__)
    __attribute__((always_inline)) unsigned AdvanceSteps();
#else
    unsigned AdvanceSteps();
#endif
#if KSV_X86_TARGETS
    template <bool kAll>
    KSV_TARGET_AVX2 unsigned AdvanceWide();
#endif
    // Steps of every lane between looks at which lanes have ended or filled.
    static constexpr int kRounds = 2;
    // An idle lane pops below its bottom slot once a step: two steps reach
    // its slot 0 and no further before the look puts its top back.
    static_assert(kRounds <= 2, "idle lanes would leave their own stack");
    // A lane's mark is addressed from the doubled vertex index.
    static_assert(K % 2 == 0, "marks of an odd number of lanes");
    KSVMemory& m_rec;
    const WalkGraph& m_graph;
    int m_capacity;
    float m_r2;
    uint16_t* m_marks = nullptr;
    // One stack of Slots() slots per lane, its slots 0 and 1 the idle
    // entry, 1 the bottom; a lane's top is an index into the whole array.
    // The stacks follow one spare slot: the top of an idle first lane,
    // one below its slot 0, still points into the array.
    const int** m_stacks = nullptr;
    int Bottom(int lane) const { return static_cast<int>(2 + lane * Slots()); }
    // Each lane's walk between calls.
    const int* m_it[K];
    int m_top[K], m_count[K];
    uint16_t m_mark[K];
    Record* m_first[K];
    Record* m_recNext[K];
    Record* m_recEnd[K];
    float m_c[K][3];
    // Where an idle lane's steps write their record: a lane that ended no
    // longer writes into the buffer it handed back.
    Record m_spare[K];
};

template <int K>
template <typename At, typename Centre>
void LaneWalk<K>::RunOver(const KSVVector3f* pos, int count, At&& at, KSVGeometry::pcaNrm_record* buffers,
                          int numBuffers, Centre&& centre)
{
    const int64_t stride = Slots();
    constexpr int kMaxBuffers = 64;
    if (numBuffers > kMaxBuffers) numBuffers = kMaxBuffers;
    const int mask = numBuffers - 1;
    // Positions in the sequence of centres: walking[l] the one lane l
    // walks, next the first not yet started, use the first not yet handed
    // over.
    int walking[K];
    int done[kMaxBuffers];
    for (int b = 0; b < numBuffers; ++b) done[b] = -1;
    int next = 0, use = 0;
    for (int l = 0; l < K; ++l) {
        walking[l] = -1;
        if (next < count) {
            Start(l, pos, at(next), buffers + (next & mask) * stride);
            walking[l] = next++;
        }
    }
    while (use < count) {
        unsigned ended = Advance();
        for (int l = 0; ended; ++l, ended >>= 1)
            if (ended & 1u) {
                done[walking[l] & mask] = m_count[l];
                walking[l] = -1;
            }
        while (use < next && done[use & mask] >= 0) {
            const int b = use & mask;
            centre(at(use), buffers + b * stride, done[b]);
            done[b] = -1;
            ++use;
        }
        for (int l = 0; l < K; ++l)
            if (walking[l] < 0 && next < count && next - use < numBuffers) {
                Start(l, pos, at(next), buffers + (next & mask) * stride);
                walking[l] = next++;
            }
    }
}

extern template class LaneWalk<4>;
extern template class LaneWalk<8>;

}  // namespace ksvpca
