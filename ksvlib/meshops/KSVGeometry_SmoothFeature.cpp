// Feature-preserving smoothing: a Laplacian step followed by a pull back
// towards the start and previous positions, whose strength depends on how
// sharply the surface bends at each vertex. This file holds the smoother:
// its settings, work arrays, passes and steps, and the entry. The per-vertex
// math is in KSVGeometry_SmoothFeature_Vertex.h/.cpp, the class directions in
// KSVGeometry_SmoothFeature_ClassWalk.h/.cpp, the fours in _Fours.h and
// _Slots.cpp, the flow of blocks through the steps in _Flow.h.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_SSE2
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_ClassWalk.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Flow.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Fours.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Internal.h"
#include "ksvlib/meshops/KSVGeometry_SmoothFeature_Vertex.h"
#include "ksvlib/meshops/KSVNeighbourOrder.h"

namespace {

using namespace ksvsmooth;

// A vertex of a pass walks its neighbours twice and its polygons once: it
// counts as this many elements of an ordinary team loop.
constexpr int64_t kPassWork = 4;

// The most passes one run of the block flow takes (its steps are counted in
// an int, two a pass).
constexpr int64_t kMaxPassesPerRun = int64_t{1} << 20;

// Work arrays of the smoother, released on every road.
struct FeatureWork
{
    KSVMemory& rec;
    KSVVector3f* scratch = nullptr;
    KSVVector3f* start = nullptr;
    KSVVector3f* diff = nullptr;
    float* weight = nullptr;  // of the vertex's class, from its latest measure
    KSVVector3f* classNrm = nullptr;  // unit sum of the vertex's polygon normals
    unsigned char* measured = nullptr;  // bit 0: the vertex measures with it; bit 1: it may
    uint16_t* corner = nullptr;  // NormalCorner of each polygon at the start positions
    FourSlotsMemory slots;

    explicit FeatureWork(KSVMemory& r) : rec(r) {}
    ~FeatureWork()
    {
        ksvmem::Free(rec, scratch);
        ksvmem::Free(rec, start);
        ksvmem::Free(rec, diff);
        ksvmem::Free(rec, weight);
        ksvmem::Free(rec, classNrm);
        ksvmem::Free(rec, measured);
        ksvmem::Free(rec, corner);
        slots.Release(rec);
    }

    // The scratch, and with the correction its arrays; false when memory is short.
    bool Allocate(int n, bool correct)
    {
        scratch = ksvmem::Alloc<KSVVector3f>(rec, n);
        if (!scratch) return false;
        if (!correct) return true;
        start = ksvmem::Alloc<KSVVector3f>(rec, n);
        diff = ksvmem::Alloc<KSVVector3f>(rec, n);
        weight = ksvmem::Alloc<float>(rec, n);
        classNrm = ksvmem::Alloc<KSVVector3f>(rec, n);
        measured = ksvmem::Alloc<unsigned char>(rec, n);
        return start && diff && weight && classNrm && measured;
    }
};

// The corners that name a vertex renamed through `to` (into or out of a
// numbering of the smoother's own); corners that name none stay as they are.
void RenameCorners(int* corners, int64_t count, const int* to, int n)
{
    const unsigned range = static_cast<unsigned>(n);
    for (int64_t k = 0; k < count; ++k) {
        const int v = corners[k];
        if (static_cast<unsigned>(v) < range) corners[k] = to[v];
    }
}

// The positions taken into a numbering of the smoother's own (vertex i
// being the mesh's vertex order[i]), through the scratch, and put back.
void TakeOrder(KSVVector3f* pos, KSVVector3f* scratch, const int* order, int n)
{
    for (int i = 0; i < n; ++i) scratch[i] = pos[order[i]];
    std::memcpy(pos, scratch, sizeof(KSVVector3f) * static_cast<size_t>(n));
}
void PutBack(KSVVector3f* pos, KSVVector3f* scratch, const int* order, int n)
{
    std::memcpy(scratch, pos, sizeof(KSVVector3f) * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[order[i]] = scratch[i];
}

// What a call asks for, settled from its arguments.
struct SmoothSettings
{
    int numPasses;
    int measurePasses;
    int last;  // the last pass
    float blend;  // of the last pass's result into its input
    ClassTable cls;
    bool correct;  // a class pulls back at all

    SmoothSettings(double passes, float factorHigh, float factorMid, float factorLow, float angleHigh, float angleMid,
                   float angleLow, int measure)
    {
        measurePasses = measure < 1 ? 1 : measure;
        numPasses = passes >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(std::ceil(passes));
        last = numPasses - 1;
        const double whole = std::floor(passes);
        blend = passes == whole ? 1.0f : static_cast<float>(std::fmod(passes, 1.0));
        cls.tHigh = ClassThreshold(angleHigh);
        cls.tMid = std::min(ClassThreshold(angleMid), cls.tHigh);
        cls.tLow = std::min(ClassThreshold(angleLow), cls.tMid);
        cls.wHigh = ClassWeight(factorHigh);
        cls.wMid = ClassWeight(factorMid);
        cls.wLow = ClassWeight(factorLow);
        correct = cls.wHigh > 0.0f || cls.wMid > 0.0f || cls.wLow > 0.0f;
    }
};

// The smoothing of one call: the passes alternate between the mesh's array
// (the even passes' input) and the scratch. The polygon normals are always
// those of the mesh's own array, which on odd passes still holds the
// previous pass's input. Each road is the list of its steps.
class FeatureSmoother
{
public:
    FeatureSmoother(KSVGeometry& g, const SmoothSettings& set, FeatureWork& work, const int* adjNum,
                    int* const* adj, int usable, int team, bool fours)
        : m_g(g),
          m_set(set),
          m_work(work),
          m_adjNum(adjNum),
          m_adj(adj),
          m_n(g.numVert),
          m_usable(usable),
          m_team(team),
          m_fours(fours),
          m_own(g.vertPos),
          m_scratch(work.scratch),
          m_directions(g, g.vertPos, work.classNrm, work.measured, usable, team, fours)
    {
    }

    // One thread in the mesh's order.
    int RunOneThread()
    {
        TakeSlots();
        if (m_set.correct && !TakeCornerTable()) return ksverr::kDynPolyNrm;
        RunPasses();
        return 0;
    }

    // One thread smooths a large mesh in a breadth-first numbering of its
    // own (`local`, built): the positions (in the mesh's array) and the
    // lists (renamed where they lie, in the mesh's adjacency, which goes at
    // the end anyway) renumbered, the corners renamed in place; the polygons
    // and each list keep their order, so every vertex adds the same values
    // in the same order. The result goes back in the mesh's order at the end.
    int RunLocalOrder(ksvmesh::NeighbourOrder& local)
    {
        TakeOrder(m_own, m_scratch, local.order, m_n);
        m_adjNum = local.num;
        m_adj = local.lists;
        TakeSlots();
        // The table of normal corners fails as a fetch of the polygon
        // normals would, with the positions back in the mesh's order.
        if (m_set.correct && !TakeCornerTable()) {
            PutBack(m_own, m_scratch, local.order, m_n);
            return ksverr::kDynPolyNrm;
        }
        // Nothing fails from here on.
        if (m_set.correct) RenameCorners(m_g.polyVInd, m_g.GetNumNodes(), local.place, m_n);
        local.DropPlace();
        RunPasses();
        if (m_set.correct) RenameCorners(m_g.polyVInd, m_g.GetNumNodes(), local.order, m_n);
        PutBack(m_own, m_scratch, local.order, m_n);
        return 0;
    }

    // A team over blocks of the mesh's order (the renumbering is one
    // thread's work).
    int RunTeam()
    {
        TakeSlots();
        if (m_set.correct && !TakeCornerTable()) return ksverr::kDynPolyNrm;
        // The blocks of polygons that reach each thread's range, for a walk
        // that has no runs yet.
        if (m_set.correct) m_directions.BuildReach();
        RunPasses();
        return 0;
    }

private:
    // The fours' slots; without memory for them the fours read the lists
    // themselves.
    void TakeSlots()
    {
#if KSV_SSE2
        m_slotted = m_fours && BuildFourSlots(m_g.memory, m_adjNum, m_adj, m_n, m_team, m_work.slots);
        m_slotFirst = m_work.slots.first;
        m_narrowSlots = m_work.slots.narrow;
        m_wideSlots = m_work.slots.wide;
#endif
    }

    // The table of normal corners stands in for the polygon normals (and
    // their node flags); false as a fetch of them would fail.
    bool TakeCornerTable()
    {
        m_work.corner = ksvmem::Alloc<uint16_t>(m_g.memory, std::max(m_usable, 1));
        return m_work.corner != nullptr;
    }

    void RunPasses();
    void RunStep(int first, int end, int step, int64_t lo, int64_t hi);

    template <bool measure, bool keep>
    void AverageBlock(int pass, bool fresh, bool clear, int64_t lo, int64_t hi);
    template <bool measure, bool keep>
    void AverageOne(const KSVVector3f* in, KSVVector3f* out, bool fresh, bool clear, int v);
    void CorrectBlock(int pass, int64_t lo, int64_t hi);
    void CorrectOne(const KSVVector3f* in, KSVVector3f* out, bool final, int v);
    void FinishVertex(const KSVVector3f* in, const KSVVector3f* out, bool final, int v);
    void BlendBlock(int64_t lo, int64_t hi);
#if KSV_SSE2
    template <bool measure, bool keep>
    void AverageFour(const KSVVector3f* in, KSVVector3f* out, bool fresh, bool clear, int v, __m128i counts);
    Lanes3 MeasureFour(const KSVVector3f* in, bool fresh, bool clear, int v, __m128i counts, __m128 inv);
    void CorrectFour(const KSVVector3f* in, KSVVector3f* out, bool final, int v, __m128i counts);

    // through(at, count) with the slots of the four at v (`counts`: its
    // neighbour counts), when it has them.
    template <class Through>
    __attribute__((always_inline)) bool WithSlots(int v, __m128i counts, Through&& through) const
    {
        if (!m_slotted || (v & 3) != 0) return false;
        const int32_t s0 = m_slotFirst[v >> 2];
        if (s0 == kNoSlots) return false;
        alignas(16) int k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), counts);
        const int64_t count = std::max(std::max(k[0], k[1]), std::max(k[2], k[3]));
        if (s0 >= 0)
            through(m_narrowSlots + 4 * int64_t{s0}, count);
        else
            through(m_wideSlots + 4 * int64_t{~s0}, count);
        return true;
    }
#endif

    KSVGeometry& m_g;
    const SmoothSettings& m_set;
    FeatureWork& m_work;
    const int* m_adjNum;
    int* const* m_adj;
    const int m_n;
    const int m_usable;
    const int m_team;
    const bool m_fours;  // the SSE road: vertices four at a time in lanes
    KSVVector3f* const m_own;
    KSVVector3f* const m_scratch;
#if KSV_SSE2
    bool m_slotted = false;
    const int32_t* m_slotFirst = nullptr;
    const SlotOffset* m_narrowSlots = nullptr;
    const int32_t* m_wideSlots = nullptr;
#endif
    ClassDirections m_directions;
};

// The passes between two fetches of the polygon normals run on one team,
// each block's steps in order, each as soon as the blocks it shares edges
// with are through the step before.
void FeatureSmoother::RunPasses()
{
    const int n = m_n;
    const bool correct = m_set.correct;
    const int numPasses = m_set.numPasses, measurePasses = m_set.measurePasses;
    // Blocks of whole fours, so that every four of a block has its slots.
    const int64_t length = m_team > 1 ? (ksvthread::BlockLength(n, m_team) + 3) / 4 * 4 : n;
    BlockFlow flow(m_adjNum, m_adj, n, length, m_team);
    const int64_t stepsPerPass = correct ? 2 : 1;
    for (int first = 0; first < numPasses;) {
        // A measuring even pass takes the normals afresh; the odd pass after
        // it finds the mesh's array as it was and keeps them.
        int end = numPasses;
        if (correct && first < measurePasses) {
            // One thread chooses the corners in its first walk.
            if (first == 0 && m_team > 1) m_directions.ChooseCorners(m_work.corner);
            m_directions.Take(first == 0 && m_team <= 1, m_work.corner, m_adjNum);
            if (int64_t{first} + 2 < measurePasses) end = std::min(first + 2, numPasses);
        }
        // The flow numbers a run's steps in an int: a pass count near
        // INT_MAX runs in parts, which keep the passes' own numbers and so
        // change nothing (a part past the measuring passes only averages).
        end = static_cast<int>(std::min<int64_t>(end, int64_t{first} + kMaxPassesPerRun));
        // Without the correction the blend is a step of its own.
        const int numSteps =
            static_cast<int>(int64_t{end - first} * stepsPerPass + (!correct && end == numPasses ? 1 : 0));
        flow.Reset();
#pragma omp parallel num_threads(m_team)
        flow.Run(numSteps, n, [&](int step, int64_t lo, int64_t hi) { RunStep(first, end, step, lo, hi); });
        first = end;
    }
}

// Step `step` of the passes first .. end - 1 on the vertices lo .. hi - 1.
// `Measure` and `Keep` (the first pass: keep the start; it measures) are
// fixed for each kind of pass, so that no vertex asks. The first pass after
// a walk for the class directions makes its sums units (`fresh`) as it
// meets each vertex, and the last pass before the next walk clears them
// once it has measured (`clear`): only the vertex's own pass reads them.
void FeatureSmoother::RunStep(int first, int end, int step, int64_t lo, int64_t hi)
{
    const int stepsPerPass = m_set.correct ? 2 : 1;
    const int pass = first + step / stepsPerPass;
    if (pass >= end) {
        BlendBlock(lo, hi);
    } else if (step % stepsPerPass != 0) {
        CorrectBlock(pass, lo, hi);
    } else if (!m_set.correct || pass >= m_set.measurePasses) {
        AverageBlock<false, false>(pass, false, false, lo, hi);
    } else {
        // A walk follows the run when it ends before the last measuring pass.
        const bool clear = pass + 1 == end && end < m_set.measurePasses;
        if (pass == 0)
            AverageBlock<true, true>(pass, true, clear, lo, hi);
        else
            AverageBlock<true, false>(pass, pass == first, clear, lo, hi);
    }
}

// Step 1 and 2 of a pass in one walk (they read the same input); the first
// pass also keeps the start positions.
template <bool measure, bool keep>
void FeatureSmoother::AverageBlock(int pass, bool fresh, bool clear, int64_t lo, int64_t hi)
{
    const KSVVector3f* in = (pass & 1) ? m_scratch : m_own;
    KSVVector3f* out = (pass & 1) ? m_own : m_scratch;
    auto one = [&](int v) { AverageOne<measure, keep>(in, out, fresh, clear, v); };
#if KSV_SSE2
    if (m_fours) {
        ByFours(m_adjNum, lo, hi, one,
                [&](int v, __m128i counts) { AverageFour<measure, keep>(in, out, fresh, clear, v, counts); });
        return;
    }
#endif
    for (int64_t v = lo; v < hi; ++v) one(static_cast<int>(v));
}

// The steps of one vertex or one four are forced inline into their block's
// loop, as they were written in it: a call would send the lanes' values
// through memory at every four.
// One vertex as it stands: on the plain road every one, on the fours' the
// last few of a block and the vertices of a four with one that has no
// neighbours.
template <bool measure, bool keep>
__attribute__((always_inline)) inline void FeatureSmoother::AverageOne(const KSVVector3f* in, KSVVector3f* out,
                                                                       bool fresh, bool clear, int v)
{
    FeatureWork& work = m_work;
    const int k = m_adjNum[v];
    if constexpr (measure) {
        const ClassTable& cls = m_set.cls;
        if (fresh) UnitClassSums(work.classNrm, work.measured, v, v + 1, m_fours);
        float m = cls.tMid;
        if (work.measured[v] & 1)
            m = EdgeAngleSum(in, v, m_adj[v], k, work.classNrm[v], cls.tMid, m_fours) *
                (1.0f / static_cast<float>(k));
        work.weight[v] = cls.Weight(m);
        if (clear) work.classNrm[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
    }
    if constexpr (keep) work.start[v] = in[v];
    if (k <= 0) {
        out[v] = in[v];
        if (m_set.correct) work.diff[v] = KSVVector3f{0.0f, 0.0f, 0.0f};
        return;
    }
    out[v] = NeighbourSum(in, m_adj[v], k) * (1.0f / static_cast<float>(k));
    if (m_set.correct) work.diff[v] = out[v] - (0.5f * work.start[v] + 0.5f * in[v]);
}

#if KSV_SSE2
// Four vertices that all have neighbours at a time, whole in lanes: their
// sums (and measures) one lane each, then their own values row by row with
// each vertex's factors spread over its three coordinates, the same
// operations as one by one.
template <bool measure, bool keep>
__attribute__((always_inline)) inline void FeatureSmoother::AverageFour(const KSVVector3f* in, KSVVector3f* out,
                                                                        bool fresh, bool clear, int v, __m128i counts)
{
    FeatureWork& work = m_work;
    const __m128 inv = _mm_div_ps(_mm_set1_ps(1.0f), _mm_cvtepi32_ps(counts));
    Lanes3 sum;
    if constexpr (measure) {
        sum = MeasureFour(in, fresh, clear, v, counts, inv);
    } else {
        auto slotted = [&](const auto* at, int64_t count) { sum = SlotLanes4(&in[v].x, at, count, counts); };
        if (!WithSlots(v, counts, slotted)) sum = NeighbourLanes4(in, m_adj, m_adjNum, v);
    }
    if constexpr (keep) std::memcpy(work.start + v, in + v, 4 * sizeof(KSVVector3f));
    __m128 s[3], f[3];
    LanesToRows(sum, s);
    SpreadToRows(inv, f);
    const __m128 half = _mm_set1_ps(0.5f);
    for (int r = 0; r < 3; ++r) {
        const __m128 avg = _mm_mul_ps(s[r], f[r]);
        StoreRow(out + v, r, avg);
        if (m_set.correct) {
            const __m128 mid =
                _mm_add_ps(_mm_mul_ps(LoadRow(work.start + v, r), half), _mm_mul_ps(LoadRow(in + v, r), half));
            StoreRow(work.diff + v, r, _mm_sub_ps(avg, mid));
        }
    }
}

// The sums of the four's neighbours, and their measures and class weights
// (`inv`: one over each one's neighbour count).
__attribute__((always_inline)) inline Lanes3 FeatureSmoother::MeasureFour(const KSVVector3f* in, bool fresh, bool clear,
                                                                          int v, __m128i counts, __m128 inv)
{
    FeatureWork& work = m_work;
    const ClassTable& cls = m_set.cls;
    if (fresh) UnitClassSums(work.classNrm, work.measured, v, v + 4, true);
    Lanes3 sum;
    __m128 angles;
    if (!WithSlots(v, counts, [&](const auto* at, int64_t count) {
            sum = SlotEdgeAngleLanes4(in, at, count, counts, v, work.classNrm, cls.tMid, angles);
        }))
        sum = EdgeAngleLanes4(in, m_adj, m_adjNum, v, work.classNrm, cls.tMid, angles);
    if (clear)
        for (int l = 0; l < 4; ++l) work.classNrm[v + l] = KSVVector3f{0.0f, 0.0f, 0.0f};
    // The measures and class weights of the four.
    int flags;
    std::memcpy(&flags, work.measured + v, sizeof flags);
    flags &= 0x01010101;  // bit 0: measures
    const __m128i none = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(flags), none), none);
    const __m128 unmeasured = _mm_castsi128_ps(_mm_cmpeq_epi32(wide, none));
    const __m128 m =
        _mm_or_ps(_mm_and_ps(unmeasured, _mm_set1_ps(cls.tMid)), _mm_andnot_ps(unmeasured, _mm_mul_ps(angles, inv)));
    _mm_storeu_ps(work.weight + v, cls.Weight4(m));
    return sum;
}
#endif

// Step 3; the last pass also blends its result into the mesh's array
// (nothing of this step reads the pass's input or another vertex's output).
void FeatureSmoother::CorrectBlock(int pass, int64_t lo, int64_t hi)
{
    const KSVVector3f* in = (pass & 1) ? m_scratch : m_own;
    KSVVector3f* out = (pass & 1) ? m_own : m_scratch;
    const bool final = pass == m_set.last;
    auto one = [&](int v) { CorrectOne(in, out, final, v); };
#if KSV_SSE2
    if (m_fours) {
        ByFours(m_adjNum, lo, hi, one, [&](int v, __m128i counts) { CorrectFour(in, out, final, v, counts); });
        return;
    }
#endif
    for (int64_t v = lo; v < hi; ++v) one(static_cast<int>(v));
}

__attribute__((always_inline)) inline void FeatureSmoother::FinishVertex(const KSVVector3f* in, const KSVVector3f* out,
                                                                         bool final, int v)
{
    if (!final) return;
    const float blend = m_set.blend;
    KSVVector3f* const own = m_own;
    if (blend != 1.0f)
        own[v] = (1.0f - blend) * in[v] + blend * out[v];
    else if (out != own)
        own[v] = out[v];
}

__attribute__((always_inline)) inline void FeatureSmoother::CorrectOne(const KSVVector3f* in, KSVVector3f* out,
                                                                       bool final, int v)
{
    const int k = m_adjNum[v];
    if (k > 0) {
        const KSVVector3f sumB = NeighbourSum(m_work.diff, m_adj[v], k);
        const float w = m_work.weight[v];
        out[v] -= (0.5f * m_work.diff[v] + (0.5f / static_cast<float>(k)) * sumB) * w;
    }
    FinishVertex(in, out, final, v);
}

#if KSV_SSE2
// Four vertices that all have neighbours at a time: the sums one lane each,
// the correction row by row, as in AverageFour.
__attribute__((always_inline)) inline void FeatureSmoother::CorrectFour(const KSVVector3f* in, KSVVector3f* out,
                                                                        bool final, int v, __m128i counts)
{
    const KSVVector3f* const diff = m_work.diff;
    __m128 s[3], q[3], w[3];
    Lanes3 sum;
    if (!WithSlots(v, counts, [&](const auto* at, int64_t count) { sum = SlotLanes4(&diff[v].x, at, count, counts); }))
        sum = NeighbourLanes4(diff, m_adj, m_adjNum, v);
    LanesToRows(sum, s);
    SpreadToRows(_mm_div_ps(_mm_set1_ps(0.5f), _mm_cvtepi32_ps(counts)), q);
    SpreadToRows(_mm_loadu_ps(m_work.weight + v), w);
    const __m128 half = _mm_set1_ps(0.5f);
    for (int r = 0; r < 3; ++r) {
        const __m128 step = _mm_add_ps(_mm_mul_ps(LoadRow(diff + v, r), half), _mm_mul_ps(s[r], q[r]));
        StoreRow(out + v, r, _mm_sub_ps(LoadRow(out + v, r), _mm_mul_ps(step, w[r])));
    }
    if (final)
        for (int l = 0; l < 4; ++l) FinishVertex(in, out, final, v + l);
}
#endif

// Without the correction the blend takes a walk of its own.
void FeatureSmoother::BlendBlock(int64_t lo, int64_t hi)
{
    const int last = m_set.last;
    const float blend = m_set.blend;
    KSVVector3f* const own = m_own;
    const KSVVector3f* prev = (last & 1) ? m_scratch : own;
    const KSVVector3f* result = (last & 1) ? own : m_scratch;
    for (int64_t v = lo; v < hi; ++v) {
        if (blend != 1.0f)
            own[v] = (1.0f - blend) * prev[v] + blend * result[v];
        else if (result != own)
            own[v] = result[v];
    }
}

// The smoothing's fours, asked once a call: the plain road walks the
// vertices one by one, to the same bits.
bool FoursRoad()
{
#if KSV_SSE2
    return ksvcpu::Road(ksvcpu::kSse2);
#else
    return false;
#endif
}

// The smoothing once the call's checks are through: the adjacency, the work
// arrays, and the road for the mesh and the threading.
int SmoothWithFeatures(KSVGeometry& g, const SmoothSettings& set, int usable)
{
    const int* adjNum = g._DynGetVertAdjVertNum();
    if (!adjNum) return ksverr::kDynVertAdjVertNum;
    int* const* adj = g._DynGetVertAdjVertArr();
    if (!adj) return ksverr::kDynVertAdjVertArr;
    const int n = g.numVert;
    FeatureWork work(g.memory);
    if (!work.Allocate(n, set.correct)) return ksverr::kMemory;
    const int team = ksvthread::TeamFor(g.threading, static_cast<int64_t>(n) * kPassWork);
    FeatureSmoother smoother(g, set, work, adjNum, adj, usable, team, FoursRoad());
    if (team > 1) return smoother.RunTeam();
    // Without memory for the renumbering, the mesh's order.
    ksvmesh::NeighbourOrder local(g.memory);
    if (n >= ksvsmooth::localOrderFrom && local.Build(adjNum, adj, n)) return smoother.RunLocalOrder(local);
    return smoother.RunOneThread();
}

}  // namespace

// The renumbering pays only on large meshes: smaller ones, whose arrays sit
// more in the caches, keep the mesh's order.
int ksvsmooth::localOrderFrom = 1 << 19;

int KSVGeometry::Modify_Smooth(double passes, float factorHigh, float factorMid, float factorLow, float angleHigh,
                               float angleMid, float angleLow, int measurePasses)
{
    // A NaN pass count cannot be turned into a number of passes: no work.
    if (!vertPos || numVert <= 0 || numPoly <= 0 || !(passes > static_cast<double>(1e-12f))) return 0;
    if (_DynGetNumPolyTwoMinus() > 0) return ksverr::kIllegalPolygons;
    const SmoothSettings set(passes, factorHigh, factorMid, factorLow, angleHigh, angleMid, angleLow, measurePasses);
    const int rc = SmoothWithFeatures(*this, set, _DynNumPolyUsable());
    _DynClear(resetAll);
    return rc;
}
