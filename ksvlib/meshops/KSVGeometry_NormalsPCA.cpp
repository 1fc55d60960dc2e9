// Reworking vertex normals in place: by a principal component analysis of
// each vertex's neighbourhood (flat neighbourhoods take the mean of their
// neighbours' normals), and by polishing (smooth vertices take the mean of
// their polygons' normals). Both blend by a per-vertex confidence and write
// the result into the cached vertex normals and the node normals.
#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVMath_PowLanes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Lanes.h"

namespace {

constexpr float kDegToRad = 0.0174532924f;

// The longest block of centres a thread of a team takes at once, and the
// most records its centres may gather together: where each gathers many,
// the blocks are shorter (kMinCentreBlock at least), so that the threads
// walk centres near one another and their neighbourhoods share the mesh's
// lines in the shared cache instead of each crowding it with its own part.
constexpr int64_t kCentreBlock = 8192, kBlockRecords = kCentreBlock * 512, kMinCentreBlock = 64;

using ksvpca::Smoothstep;

// fn(begin, end) over blocks covering [0, n): shared out among the threads
// of the operation's own region as they come free when `team` (every thread
// of it must call, and all wait at the end), or once on the calling thread.
// Every element is computed on its own, so the split changes nothing.
template <typename Fn>
void Blocks(bool team, int64_t n, Fn&& fn)
{
    if (n <= 0) return;
    if (!team) {
        fn(int64_t(0), n);
        return;
    }
    const int64_t length = ksvthread::BlockLength(n, omp_get_num_threads());
    const int64_t blocks = (n + length - 1) / length;
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < blocks; ++b) fn(b * length, std::min(n, (b + 1) * length));
}

using ksvpca::Blended;

// The confidence `conf` smoothed by `iterations` times two half steps (conf
// -> spare, spare -> conf), then each vertex normal blended towards its
// target by its confidence, and node normals (and, when `nodeCol` is given,
// node colours: red where the normal is kept, green where it is replaced)
// copied from their vertices. The last half step and the blend share one
// pass, and so do the node normals and colours: the team waits between
// steps only where a step reads other vertices' results.
void SmoothAndBlend(float* conf, float* spare, int iterations, const int* adjNum, int* const* adj,
                    KSVVector3f* vertNrm, const KSVVector3f* target, KSVVector3f* nodeNrm, KSVColor4f* nodeCol,
                    const int* corners, int64_t numNodes, int numVert, bool team)
{
    auto half = [&](const float* from, float* to) {
        Blocks(team, numVert, [&](int64_t lo, int64_t hi) {
            ksvpca::HalfSteps(from, to, static_cast<int>(lo), static_cast<int>(hi), adjNum, adj);
        });
    };
    for (int i = 0; i + 1 < iterations; ++i) {
        half(conf, spare);
        half(spare, conf);
    }
    if (iterations > 0) half(conf, spare);
    Blocks(team, numVert, [&](int64_t lo, int64_t hi) {
        if (iterations > 0) ksvpca::HalfSteps(spare, conf, static_cast<int>(lo), static_cast<int>(hi), adjNum, adj);
        for (int v = static_cast<int>(lo); v < static_cast<int>(hi); ++v)
            vertNrm[v] = Blended(vertNrm[v], target[v], conf[v]);
    });
    Blocks(team, numNodes, [&](int64_t lo, int64_t hi) {
        for (int64_t k = lo; k < hi; ++k) {
            const int v = corners[k];
            const bool in = ksvdyn::InRange(v, numVert);
            if (nodeCol) {
                const float c = in ? conf[v] : 0.0f;
                nodeCol[k] = {1.0f - c, c, 0.0f, 1.0f};
            }
            if (in) nodeNrm[k] = vertNrm[v];
        }
    });
}

// Whether a neighbourhood is flat for sure, so that its weighted mean
// distance from the plane comes out below h and takes full confidence
// whatever its frame: the eigen decomposition, the frame and the distance
// sum are then not needed. C is the weighted second moment of the offsets
// (xx, xy, xz, yy, yz, zz), n any direction (the mean normal; a zero or
// non-finite one gives no answer).
// The distance sum measures along z, the frame's axis across the two
// largest principal axes. For weights summing to one, (sum w |o.z|)^2 <=
// sum w (o.z)^2 = z'Cz (Cauchy-Schwarz), and for a unit z at angle a from
// the smallest axis, z'Cz <= lambda_min + sin^2(a) lambda_max, with
// lambda_min <= n'Cn / n'n for any n and lambda_max <= trace C (the axes
// are an orthonormal set even where eigenvalues coincide, and finite for
// finite moments; all weights 0 give C = 0 and a distance of 0). The frame is
// built in single precision through arc cosines whose error stays far below
// 0.01 rad, so sin^2(a) < 1e-4; rounding of the moments, of z's length and
// of the sum is relative and below 1e-5, and each term's dot product errs
// by under 1e-6 of the radius (offsets lie inside it). A bound of 0.9 h
// less 1e-6 of the radius thus leaves the computed distance below h <= x.
bool FlatForSure(const float C[6], const KSVVector3f& n, float h, double radius)
{
    const double nx = n.x, ny = n.y, nz = n.z;
    const double nn = nx * nx + ny * ny + nz * nz;
    const double cn = nx * (C[0] * nx + C[1] * ny + C[2] * nz) + ny * (C[1] * nx + C[3] * ny + C[4] * nz) +
                      nz * (C[2] * nx + C[4] * ny + C[5] * nz);
    const double trace = static_cast<double>(C[0]) + C[3] + C[5];
    const double limit = 0.9 * h - 1e-6 * radius;
    // Written so that a NaN anywhere gives false.
    return limit > 0.0 && cn / nn + 1e-4 * trace < limit * limit;
}

// The per-thread neighbour states of one pass, freed with their accounting.
class NeighbourStates
{
public:
    // Every state is written for each vertex: a spare slot after each one
    // keeps two threads' states off a shared cache line.
    NeighbourStates(KSVMemory& rec, int count) : m_rec(rec), m_count(count)
    {
        m_states = ksvmem::AllocZero<KSVGeometry::pcaNrm_neighbors>(rec, int64_t{count} * kStride);
    }
    ~NeighbourStates()
    {
        if (!m_states) return;
        for (int t = 0; t < m_count; ++t) {
            KSVGeometry::pcaNrm_neighbors& s = (*this)[t];
            ksvmem::Free(m_rec, s.records);
            ksvmem::Free(m_rec, s.stackNext);
            ksvmem::Free(m_rec, s.stackEnd);
        }
        for (int*& stamps : m_stamps) ksvmem::Free(m_rec, stamps);
        for (double*& bases : m_bases) ksvmem::Free(m_rec, bases);
        for (ksvpca::FacingRecords& f : m_facing) {
            ksvmem::Free(m_rec, f.place);
            ksvmem::Free(m_rec, f.dot);
            ksvmem::Free(m_rec, f.normal);
            ksvmem::Free(m_rec, f.weight);
        }
        for (int*& list : m_lists) ksvmem::Free(m_rec, list);
        for (KSVGeometry::pcaNrm_record*& buffers : m_buffers) ksvmem::Free(m_rec, buffers);
        m_lanes.clear();
        ksvmem::Free(m_rec, m_states);
    }
    NeighbourStates(const NeighbourStates&) = delete;
    NeighbourStates& operator=(const NeighbourStates&) = delete;

    // Visits are marked by stamps (ksvpca::GatherStamped), so the states
    // hold no flags or visited lists. With a lane walk per thread (`graph`
    // given) the states hold no records or stacks either: the lanes' record
    // buffers take their place.
    // A later pass (`later`) also keeps room for the records facing the
    // centre and a list of the centres of a block (`block` of them at
    // most) that are walked.
    bool Allocate(int capacity, int numVert, float radiusSq, const ksvpca::WalkGraph* graph, bool later,
                  int64_t block)
    {
        if (!m_states) return false;
        m_stamps.assign(m_count, nullptr);
        m_lanes.resize(m_count);
        m_buffers.assign(m_count, nullptr);
        m_bases.assign(m_count, nullptr);
        m_facing.assign(m_count, ksvpca::FacingRecords{});
        m_lists.assign(m_count, nullptr);
        for (int t = 0; t < m_count; ++t) {
            KSVGeometry::pcaNrm_neighbors& s = (*this)[t];
            s.capacity = capacity;
            s.radiusSq = radiusSq;
            m_bases[t] = ksvmem::Alloc<double>(m_rec, capacity);
            if (!m_bases[t]) return false;
            if (later) {
                ksvpca::FacingRecords& f = m_facing[t];
                f.place = ksvmem::Alloc<int>(m_rec, capacity);
                f.dot = ksvmem::Alloc<float>(m_rec, capacity);
                f.normal = ksvmem::Alloc<KSVVector3f>(m_rec, capacity);
                f.weight = ksvmem::Alloc<double>(m_rec, capacity);
                m_lists[t] = ksvmem::Alloc<int>(m_rec, block);
                if (!f.place || !f.dot || !f.normal || !f.weight || !m_lists[t]) return false;
            }
            if (graph) {
                auto lanes = std::make_unique<Lanes>(m_rec, *graph, capacity, radiusSq);
                KSVGeometry::pcaNrm_record* const buffers =
                    lanes->Allocated()
                        ? ksvmem::Alloc<KSVGeometry::pcaNrm_record>(m_rec, lanes->Slots() * BufferCount(capacity))
                        : nullptr;
                if (buffers) {
                    m_lanes[t] = std::move(lanes);
                    m_buffers[t] = buffers;
                    continue;
                }
                // The lanes' marks take twice the one-centre walk's stamps:
                // where they are refused, this thread walks one centre at a
                // time, to the same records.
            }
            s.records = ksvmem::Alloc<KSVGeometry::pcaNrm_record>(m_rec, capacity);
            s.stackNext = ksvmem::Alloc<const int*>(m_rec, capacity);
            s.stackEnd = ksvmem::Alloc<const int*>(m_rec, capacity);
            m_stamps[t] = ksvmem::AllocZero<int>(m_rec, numVert);
            if (!s.records || !s.stackNext || !s.stackEnd || !m_stamps[t]) return false;
        }
        return true;
    }
    KSVGeometry::pcaNrm_neighbors& operator[](int t) { return m_states[int64_t{t} * kStride]; }
    int* Stamps(int t) const { return m_stamps[t]; }
    // Room for a centre's weights, one per record: their bases, then their
    // powers.
    double* Bases(int t) const { return m_bases[t]; }
    // A later pass's room: the records facing the centre, and the block's
    // centres to walk.
    const ksvpca::FacingRecords& Facing(int t) const { return m_facing[t]; }
    int* List(int t) const { return m_lists[t]; }

    // Centres walked side by side, each finished one waiting in one of
    // BufferCount(capacity) record buffers until those before it are done:
    // one a lane where a centre's records fill more than a core's own cache
    // holds for long (fewer lines in the cache the team shares), else two.
    static constexpr int kLanes = 4;
    static int BufferCount(int capacity) { return capacity > 4096 ? kLanes : 2 * kLanes; }
    using Lanes = ksvpca::LaneWalk<kLanes>;
    Lanes* LaneWalk(int t) const { return m_lanes.empty() ? nullptr : m_lanes[t].get(); }
    KSVGeometry::pcaNrm_record* Buffers(int t) const { return m_buffers[t]; }

private:
    static constexpr int kStride = 2;
    static_assert(sizeof(KSVGeometry::pcaNrm_neighbors) >= 64, "a spare state must span a cache line");
    KSVMemory& m_rec;
    int m_count;
    KSVGeometry::pcaNrm_neighbors* m_states = nullptr;
    std::vector<int*> m_stamps;
    std::vector<double*> m_bases;
    std::vector<ksvpca::FacingRecords> m_facing;
    std::vector<int*> m_lists;
    std::vector<std::unique_ptr<Lanes>> m_lanes;
    std::vector<KSVGeometry::pcaNrm_record*> m_buffers;
};

// The frame of a neighbourhood from its eigenvectors (largest last): x along
// the largest principal axis, y in the plane of the two largest. Only the
// distance from that plane is read afterwards: the inverse 4x4 frame's last
// two columns suffice (false where it has no inverse).
bool InverseFrameColumns(const KSVVector3f vectors[3], float z[4], float h[4])
{
    KSVMatrix3f R;
    R.SetRotationFromDirectionAndUpVector(vectors[2], vectors[1], 0.0f, true);
    const KSVMatrix4f frame4 = {R.m0, R.m1, R.m2, 0.0f, R.m3, R.m4, R.m5, 0.0f,
                                R.m6, R.m7, R.m8, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    return ksvmatrix::InverseColumns23(frame4, z, h);
}

// Four frames side by side, each with the bits of InverseFrameColumns.
void InverseFrameColumns4(const KSVVector3f vectors[4][3], float z[4][4], float h[4][4], bool inverted[4])
{
    const KSVVector3f directions[4] = {vectors[0][2], vectors[1][2], vectors[2][2], vectors[3][2]};
    const KSVVector3f ups[4] = {vectors[0][1], vectors[1][1], vectors[2][1], vectors[3][1]};
    const float rolls[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    KSVMatrix3f R[4];
    ksvmatrix::RotationsFromDirectionAndUp4(directions, ups, rolls, R);
    KSVMatrix4f frames[4];
    for (int k = 0; k < 4; ++k)
        frames[k] = {R[k].m0, R[k].m1, R[k].m2, 0.0f, R[k].m3, R[k].m4, R[k].m5, 0.0f,
                     R[k].m6, R[k].m7, R[k].m8, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const KSVMatrix4f* const in[4] = {&frames[0], &frames[1], &frames[2], &frames[3]};
    ksvmatrix::InverseColumns23x4(in, z, h, inverted);
}

// Centres waiting for their eigen decomposition, taken eight at a time side
// by side (ksvmatrix::EigenDecompositions8): the decomposition is a chain of
// dependent roots and divisions, and eight such chains take little longer
// than one. A waiting centre keeps its moments, weight sum and a copy of its
// records for the distance sum after it. Each centre gets the bits it would
// get alone, so how centres are grouped changes nothing.
class FrameGroup
{
public:
    static constexpr int kSize = 8;
    using Record = KSVGeometry::pcaNrm_record;

    FrameGroup(KSVMemory& rec, int capacity) : m_rec(rec), m_capacity(capacity)
    {
        m_records = ksvmem::Alloc<Record>(rec, int64_t{capacity} * kSize);
    }
    ~FrameGroup() { ksvmem::Free(m_rec, m_records); }
    FrameGroup(const FrameGroup&) = delete;
    FrameGroup& operator=(const FrameGroup&) = delete;
    bool Allocated() const { return m_records != nullptr; }

    // Centre v waits; finish(v, inverted, z, h, W, records, count) is
    // called for every waiting centre once eight wait, with the inverse frame
    // columns of InverseFrameColumns.
    template <typename Finish>
    void Add(int v, const KSVMatrix3f& moments, double W, const Record* records, int count, Finish&& finish)
    {
        const int k = m_count++;
        m_v[k] = v;
        m_moments[k] = moments;
        m_W[k] = W;
        m_n[k] = count;
        std::copy(records, records + count, m_records + int64_t{k} * m_capacity);
        if (m_count == kSize) Flush(finish);
    }
    // Every waiting centre finished: eight or four side by side (the
    // decompositions, then the frames four at a time), the rest one at a
    // time.
    template <typename Finish>
    void Flush(Finish&& finish)
    {
        KSVVector3f vectors[kSize][3];
        float values[kSize][3];
        const KSVMatrix3f* in[kSize];
        for (int k = 0; k < kSize; ++k) in[k] = &m_moments[k];
        int done = 0;
        if (m_count == kSize) {
            ksvmatrix::EigenDecompositions8(in, vectors, values);
            done = kSize;
        } else if (m_count >= 4) {
            ksvmatrix::EigenDecompositions4(in, vectors, values);
            done = 4;
        }
        for (int k = done; k < m_count; ++k) m_moments[k].EigenDecompositionOfSymmetricMatrix(vectors[k], values[k]);
        float z[kSize][4], h[kSize][4];
        bool inverted[kSize];
        int framed = 0;
        for (; framed + 4 <= m_count; framed += 4)
            InverseFrameColumns4(vectors + framed, z + framed, h + framed, inverted + framed);
        for (; framed < m_count; ++framed) inverted[framed] = InverseFrameColumns(vectors[framed], z[framed], h[framed]);
        for (int k = 0; k < m_count; ++k)
            finish(m_v[k], inverted[k], z[k], h[k], m_W[k], m_records + int64_t{k} * m_capacity, m_n[k]);
        m_count = 0;
    }

private:
    KSVMemory& m_rec;
    int m_capacity;
    Record* m_records = nullptr;
    int m_count = 0;
    int m_v[kSize], m_n[kSize];
    double m_W[kSize];
    KSVMatrix3f m_moments[kSize];
};

// Node colours for the confidence, allocated when missing; the per-vertex
// colours derived from the old ones are dropped.
bool PrepareColours(KSVGeometry& g)
{
    if (!g.nodeCol) {
        g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, g.GetNumNodes());
        if (!g.nodeCol) return false;
    }
    g._DynClear(KSVGeometry::resetVertCol);
    return true;
}

}  // namespace

namespace {

// Visits marked by flags, listed so that the next centre can clear them.
struct FlagMarks
{
    unsigned char* visited;
    int* tail;
    bool Seen(int w) const { return visited[w] != 0; }
    void Mark(int w)
    {
        visited[w] = 1;
        *tail++ = w;
    }
};

// Visits marked by the centre's own stamp: nothing to clear, nothing listed.
struct StampMarks
{
    int* stamps;
    int mark;
    bool Seen(int w) const { return stamps[w] == mark; }
    void Mark(int w) { stamps[w] = mark; }
};

// The depth-first walk, as a recursion over the adjacency would walk it, but
// on an explicit stack (the depth reaches the capacity, and worker stacks
// are small), from the adjacency slots [it, end) of a vertex already entered.
// The state is held in locals while walking: the mark stores would otherwise
// make every field be reloaded after each of them.
template <typename Marks>
void WalkFrom(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, Marks& marks, const int* it, const int* end)
{
    const int V = g.numVert;
    if (s.numRecords >= s.capacity) return;
    Marks m = marks;
    KSVGeometry::pcaNrm_record* const recordsFirst = s.records;
    KSVGeometry::pcaNrm_record* rec = recordsFirst + s.numRecords;
    KSVGeometry::pcaNrm_record* const recEnd = recordsFirst + s.capacity;
    const int** const stackNext = s.stackNext;
    const int** const stackEnd = s.stackEnd;
    const KSVVector3f* const pos = g.vertPos;
    const KSVVector3f c = s.centrePos;
    const float r2 = s.radiusSq;
    const int* const adjNum = g.dynVertAdjVertNum;
    int* const* const adj = g.dynVertAdjVertArr;

    // The adjacency slots of the vertex being expanded live in registers;
    // the stack holds the slots of the vertices the walk returns to, so a
    // return reloads nothing else. Tails and ends as pointers, not counts,
    // leave registers for the walk's other values.
    int top = 0;
    for (;;) {
        if (it == end) {
            if (top == 0) break;
            --top;
            it = stackNext[top];
            end = stackEnd[top];
            continue;
        }
        const int w = *it++;
        if (!ksvdyn::InRange(w, V)) continue;
        // The loads the next steps need are issued ahead of the tests whose
        // outcome the processor cannot guess, so they are under way when it
        // has to correct its guess.
        const KSVVector3f p = pos[w];
        if (m.Seen(w)) continue;
        const int* const list = adj[w];
        const int num = adjNum[w];
        m.Mark(w);
        const float ox = p.x - c.x, oy = p.y - c.y, oz = p.z - c.z;
        const float d2 = ox * ox + oy * oy + oz * oz;
        if (d2 >= r2) continue;
        *rec++ = {w, {ox, oy, oz}, d2, 0.0};
        // Once the records are full nothing else is marked or recorded.
        if (rec == recEnd) break;
        stackNext[top] = it;
        stackEnd[top] = end;
        ++top;
        it = list;
        end = list + (num > 0 ? num : 0);
    }
    s.numRecords = static_cast<int>(rec - recordsFirst);
    marks = m;
}

// The walk with flags, keeping the state's visited list.
void WalkFrom(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, const int* it, const int* end)
{
    FlagMarks marks{s.visited, s.visitedList + s.numVisited};
    WalkFrom(g, s, marks, it, end);
    s.numVisited = static_cast<int>(marks.tail - s.visitedList);
}

}  // namespace

void KSVGeometry::pcaNrm_findAndFillNeighbors_recursive(pcaNrm_neighbors& s, int u) const
{
    if (!ksvdyn::InRange(u, numVert) || s.visited[u] || s.numRecords >= s.capacity) return;
    s.visited[u] = 1;
    s.visitedList[s.numVisited++] = u;
    const KSVVector3f& p = vertPos[u];
    const float ox = p.x - s.centrePos.x, oy = p.y - s.centrePos.y, oz = p.z - s.centrePos.z;
    const float d2 = ox * ox + oy * oy + oz * oz;
    if (d2 >= s.radiusSq) return;
    s.records[s.numRecords++] = {u, {ox, oy, oz}, d2, 0.0};
    const int n = dynVertAdjVertNum[u];
    WalkFrom(*this, s, dynVertAdjVertArr[u], dynVertAdjVertArr[u] + (n > 0 ? n : 0));
}

void ksvpca::Gather(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, int v)
{
    for (int i = 0; i < s.numVisited; ++i) s.visited[s.visitedList[i]] = 0;
    s.numVisited = 0;
    s.numRecords = 0;
    s.centre = v;
    s.centrePos = g.vertPos[v];
    s.visited[v] = 1;
    s.visitedList[s.numVisited++] = v;
    if (s.capacity <= 0) return;
    s.records[s.numRecords++] = {v, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0};
    const int n = g.dynVertAdjVertNum[v];
    WalkFrom(g, s, g.dynVertAdjVertArr[v], g.dynVertAdjVertArr[v] + (n > 0 ? n : 0));
}

void ksvpca::GatherStamped(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, int* stamps, int v)
{
    StampMarks marks{stamps, v + 1};
    s.numRecords = 0;
    s.centre = v;
    s.centrePos = g.vertPos[v];
    marks.Mark(v);
    if (s.capacity <= 0) return;
    s.records[s.numRecords++] = {v, {0.0f, 0.0f, 0.0f}, 0.0f, 0.0};
    const int n = g.dynVertAdjVertNum[v];
    WalkFrom(g, s, marks, g.dynVertAdjVertArr[v], g.dynVertAdjVertArr[v] + (n > 0 ? n : 0));
}

namespace {

// What a pass of Modify_CreateNormalsViaPCA asks, settled from its arguments.
struct PcaSettings
{
    float strength;
    double radius, power;
    int minNeighbours;
    int capacity;  // the most records a centre gathers
    float x;  // the mean distance from the plane at which confidence ends
    float h;  // and below which it is full
    float slope;
};

// One thread's centres of a pass: each centre's new normal and confidence
// from its gathered records.
class PcaCentres
{
public:
    // `enough`: per vertex, whether its centre gathered the fewest
    // records asked for (written by the first pass, read by later ones).
    // `facing`: a later pass's room (NeighbourStates::Facing).
    PcaCentres(const PcaSettings& set, KSVGeometry::pcaNrm_neighbors& s, double* bases, FrameGroup* group,
               const KSVVector3f* vNrm, KSVVector3f* outNrm, float* outConf, unsigned char* enough,
               const ksvpca::FacingRecords& facing)
        : m_set(set), m_s(s), m_bases(bases), m_group(group), m_vNrm(vNrm), m_outNrm(outNrm), m_outConf(outConf),
          m_enough(enough), m_facing(facing)
    {
    }

    // Finish as the frame group calls it.
    auto FinishFn() const
    {
        return [this](int v, bool inverted, const float* z, const float* h4, double W,
                      const KSVGeometry::pcaNrm_record* records, int numRecords) {
            Finish(v, inverted, z, h4, W, records, numRecords);
        };
    }

    // The confidence of centre v from its inverse frame's columns
    // (InverseFrameColumns), its weight sum and records.
    void Finish(int v, bool inverted, const float* z, const float* h4, double W,
                const KSVGeometry::pcaNrm_record* records, int numRecords) const
    {
        const float x = m_set.x, h = m_set.h;
        // Flatness: weighted mean distance from the plane of the two
        // largest principal axes, measured in the local frame.
        double D = 0.0;
        if (inverted) {
            D = ksvpca::PlaneDistanceSum(records, numRecords, z, h4);
            if (W > 0.0) D /= W;
        }
        const float Df = static_cast<float>(D);
        float c;
        if (Df >= x) c = 0.0f;
        else if (Df <= h) c = m_set.strength;
        else c = m_set.strength * Smoothstep(1.0f - m_set.slope * (Df - h));
        m_outConf[v] = c;
    }

    // Centre v from its gathered records, centres taken in block order.
    void Centre(int v, KSVGeometry::pcaNrm_record* const records, const int numRecords)
    {
        const KSVVector3f nv = m_vNrm[v];
        const bool enough = numRecords >= m_set.minNeighbours;
        m_enough[v] = enough;
        if (!enough) {
            m_outNrm[v] = nv;
            m_outConf[v] = 0.0f;
            return;
        }
        // The records' weights side by side, weights[i] for records[i]; they
        // go into the records only for a centre whose distance sum reads them.
        double* const weights = m_bases;
        Weights(records, numRecords, weights);

        // The covariance, then the normal average, each sum in record order.
        // The new normal averages existing normals, so it keeps their
        // orientation; neighbours facing away take no part.
        double m[7];
        KSVVector3f sum{0.0f, 0.0f, 0.0f};
        double A = 0.0;
        ksvpca::CentreSums(records, weights, numRecords, m_vNrm, nv, m, sum, A);
        double W = m[0], sxx = m[1], sxy = m[2], sxz = m[3], syy = m[4], syz = m[5], szz = m[6];
        if (W > 0.0) {
            sxx /= W, sxy /= W, sxz /= W, syy /= W, syz /= W, szz /= W;
        }
        const float fxx = static_cast<float>(sxx), fxy = static_cast<float>(sxy), fxz = static_cast<float>(sxz),
                    fyy = static_cast<float>(syy), fyz = static_cast<float>(syz), fzz = static_cast<float>(szz);
        m_s.frame = {fxx, fxy, fxz, fxy, fyy, fyz, fxz, fyz, fzz};

        m_outNrm[v] = NewNormal(sum, A, nv);

        const float moments[6] = {fxx, fxy, fxz, fyy, fyz, fzz};
        if (FlatForSure(moments, sum, m_set.h, m_set.radius)) {
            m_outConf[v] = m_set.strength;
            return;
        }
        for (int i = 0; i < numRecords; ++i) records[i].weight = weights[i];
        Frame(v, W, records, numRecords);
    }

    // Centre v of a later pass: its new normal alone. The confidence
    // depends on the positions only, which no pass moves: the first pass's
    // stands, and so does the count of records (at least the fewest asked
    // for: the caller walks no other centre).
    // Only the records the normal sum reads take a weight, each as
    // Weights gives it: their bases, then their powers side by side (in
    // the first pass the moments read every weight).
    void NormalOnly(int v, const KSVGeometry::pcaNrm_record* records, int numRecords)
    {
        const KSVVector3f nv = m_vNrm[v];
        const ksvpca::FacingRecords& f = m_facing;
        const int count = ksvpca::GatherFacing(records, numRecords, m_vNrm, nv, f);
        int first = 0;
        if (count > 0 && f.place[0] == 0 && records[0].distance == 0.0f) {
            f.weight[0] = 0.0;
            first = 1;
        }
        for (int k = first; k < count; ++k)
            f.weight[k] = ksvpca::WeightBase(records[f.place[k]].distance, m_set.radius);
        double* const powers = f.weight + first;
        const int n = count - first;
        ksvmath::PowEach(powers, n, m_set.power, powers);
        for (int k = 0; k < n; ++k) powers[k] = powers[k] > 0.0 ? powers[k] : 0.0;
        KSVVector3f sum{0.0f, 0.0f, 0.0f};
        double A = 0.0;
        ksvpca::FacingSum(f, count, sum, A);
        m_outNrm[v] = NewNormal(sum, A, nv);
    }

    // Every centre waiting in the group finished.
    void Flush()
    {
        if (m_group) m_group->Flush(FinishFn());
    }

private:
    // The records' weights: the first record is the centre's own: at distance
    // 0 its base is 0 and its weight pow(0, power) = +0 (power > 0), set here
    // instead of by a call to std::pow, which the wide road leaves every base
    // of 0 to. The bases of the powers first, then the powers (four at a
    // time, each std::pow's value), so that they do not wait for the roots
    // and divisions. The bases lie in [0, 1]: a base of 0 (none) weighs +0,
    // as pow(0, power) gives.
    void Weights(const KSVGeometry::pcaNrm_record* records, int numRecords, double* weights) const
    {
        int first = 0;
        if (numRecords > 0 && records[0].distance == 0.0f) {
            weights[0] = 0.0;
            first = 1;
        }
        const int n = numRecords - first;
        double* const powers = weights + first;
        ksvpca::WeightBases(records + first, n, m_set.radius, powers);
        ksvmath::PowEach(powers, n, m_set.power, powers);
        for (int j = 0; j < n; ++j) powers[j] = powers[j] > 0.0 ? powers[j] : 0.0;
    }

    // The new normal from the normal average's sums: the sum over A
    // (`sum` is left so), normalised, or nv where that cannot be done. A
    // large power drives every weight below the smallest normal float: the
    // terms were rounded to subnormals or to 0 and 1 / A may be infinite,
    // so the sum has lost its direction, and the vertex keeps its normal as
    // it does where the sum is too short to normalise.
    static KSVVector3f NewNormal(KSVVector3f& sum, double A, const KSVVector3f& nv)
    {
        if (A > 0.0 && A < double(FLT_MIN))
            sum = {0.0f, 0.0f, 0.0f};
        else if (A > 0.0)
            sum *= static_cast<float>(1.0 / A);
        const float len = sum.Length();
        return len < 1e-15f ? nv : KSVVector3f{sum.x / len, sum.y / len, sum.z / len};
    }

    // The frame of centre v and its confidence: waiting in the group for
    // seven others where there is one, else at once.
    void Frame(int v, double W, const KSVGeometry::pcaNrm_record* records, int numRecords)
    {
        if (m_group) {
            m_group->Add(v, m_s.frame, W, records, numRecords, FinishFn());
            return;
        }
        m_s.frame.EigenDecompositionOfSymmetricMatrix(m_s.eigenVectors, m_s.eigenValues);
        float z[4], h4[4];
        const bool inverted = InverseFrameColumns(m_s.eigenVectors, z, h4);
        Finish(v, inverted, z, h4, W, records, numRecords);
    }

    const PcaSettings& m_set;
    KSVGeometry::pcaNrm_neighbors& m_s;
    double* const m_bases;
    FrameGroup* const m_group;
    const KSVVector3f* const m_vNrm;
    KSVVector3f* const m_outNrm;
    float* const m_outConf;
    unsigned char* const m_enough;
    const ksvpca::FacingRecords m_facing;
};

}  // namespace

namespace {

// The passes' new normals and confidences (and the confidences' spare for
// their smoothing), and whether each centre gathered the fewest records
// asked for: made by the first pass and kept for the later ones, which
// take the confidences as the first left them, smoothed.
struct PcaPassArrays
{
    PcaPassArrays(KSVMemory& rec, int V, int smoothIterations)
        : newNrm(rec, V, false), conf(rec, V, false), conf2(rec, smoothIterations > 0 ? V : 0, false),
          enough(rec, V, false)
    {
    }
    bool Allocated(int smoothIterations) const
    {
        return newNrm && conf && (smoothIterations <= 0 || conf2) && enough;
    }
    ksvdyn::TempArray<KSVVector3f> newNrm;
    ksvdyn::TempArray<float> conf;
    ksvdyn::TempArray<float> conf2;
    ksvdyn::TempArray<unsigned char> enough;
};

// The threads' working memory of a pass.
struct PcaThreadWork
{
    NeighbourStates& states;
    const std::vector<std::unique_ptr<FrameGroup>>& groups;
};

// One thread of the first pass: its share of the blocks of centres
// (`starts`), then the steps after the centres, in the same region: the
// team waits only between steps, and starts once.
void RunPcaThread(KSVGeometry& g, const PcaSettings& set, PcaPassArrays& a, const PcaThreadWork& work,
                  const std::vector<int64_t>& starts, const int* adjNum, int* const* adj, KSVVector3f* vNrm,
                  int smoothIterations, bool writeColors)
{
    const int thread = omp_get_thread_num();
    NeighbourStates& states = work.states;
    KSVGeometry::pcaNrm_neighbors& s = states[thread];
    int* const stamps = states.Stamps(thread);
    NeighbourStates::Lanes* const lanes = states.LaneWalk(thread);
    KSVGeometry::pcaNrm_record* const buffers = lanes ? states.Buffers(thread) : nullptr;
    PcaCentres centres(set, s, states.Bases(thread), work.groups[thread].get(), vNrm, a.newNrm.get(), a.conf.get(),
                       a.enough.get(), ksvpca::FacingRecords{});
    auto centre = [&](int v, KSVGeometry::pcaNrm_record* const records, const int numRecords) {
        centres.Centre(v, records, numRecords);
    };
    const int64_t blocks = static_cast<int64_t>(starts.size()) - 1;
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < blocks; ++b) {
        const int first = static_cast<int>(starts[b]), last = static_cast<int>(starts[b + 1]);
        if (lanes) {
            lanes->Run(g.vertPos, first, last, buffers, NeighbourStates::BufferCount(set.capacity), centre);
        } else {
            for (int v = first; v < last; ++v) {
                ksvpca::GatherStamped(g, s, stamps, v);
                centre(v, s.records, s.numRecords);
            }
        }
        // A block's confidences are all written before the team goes on to
        // read them.
        centres.Flush();
    }
    const bool team = omp_get_num_threads() > 1;
    SmoothAndBlend(a.conf.get(), a.conf2.get(), smoothIterations, adjNum, adj, vNrm, a.newNrm.get(), g.nodeNrm,
                   writeColors ? g.nodeCol : nullptr, g.polyVInd, g.GetNumNodes(), g.numVert, team);
}

// Whether every vertex normal is finite, with no component past 1e6: then
// every new normal is finite (a sum of at most INT_MAX terms, each a normal
// times a weight of at most 1, scaled by 1 / A, which stays in the float
// range, then normalised), or the vertex's own normal.
bool TameNormals(const KSVVector3f* n, int V)
{
    bool tame = true;
    for (int v = 0; v < V; ++v)
        tame &= std::fabs(n[v].x) <= 1e6f && std::fabs(n[v].y) <= 1e6f && std::fabs(n[v].z) <= 1e6f;
    return tame;
}

// One thread of a later pass: the new normals of its share of the blocks of
// centres, then the blend by the first pass's smoothed confidences. A
// centre that gathered too few records keeps its normal as in the first
// pass, and one whose blend keeps its normal whatever the new one (`keeps`:
// every new normal is finite) is not walked: both take their own normal as
// the new one.
void RunNormalsThread(KSVGeometry& g, const PcaSettings& set, PcaPassArrays& a, NeighbourStates& states,
                      const std::vector<int64_t>& starts, const int* adjNum, int* const* adj, KSVVector3f* vNrm,
                      bool keeps)
{
    const int thread = omp_get_thread_num();
    KSVGeometry::pcaNrm_neighbors& s = states[thread];
    int* const stamps = states.Stamps(thread);
    NeighbourStates::Lanes* const lanes = states.LaneWalk(thread);
    KSVGeometry::pcaNrm_record* const buffers = lanes ? states.Buffers(thread) : nullptr;
    int* const list = states.List(thread);
    KSVVector3f* const newNrm = a.newNrm.get();
    const float* const conf = a.conf.get();
    const unsigned char* const enough = a.enough.get();
    PcaCentres centres(set, s, states.Bases(thread), nullptr, vNrm, newNrm, nullptr, nullptr,
                       states.Facing(thread));
    auto centre = [&](int v, const KSVGeometry::pcaNrm_record* records, int numRecords) {
        centres.NormalOnly(v, records, numRecords);
    };
    const int64_t blocks = static_cast<int64_t>(starts.size()) - 1;
#pragma omp for schedule(dynamic, 1)
    for (int64_t b = 0; b < blocks; ++b) {
        const int first = static_cast<int>(starts[b]), last = static_cast<int>(starts[b + 1]);
        int walked = 0;
        for (int v = first; v < last; ++v) {
            if (enough[v] && !(keeps && ksvpca::BlendKeeps(conf[v], vNrm[v])))
                list[walked++] = v;
            else
                newNrm[v] = vNrm[v];
        }
        if (lanes) {
            lanes->RunOver(g.vertPos, walked, [list](int i) { return list[i]; }, buffers,
                           NeighbourStates::BufferCount(set.capacity), centre);
        } else {
            for (int i = 0; i < walked; ++i) {
                ksvpca::GatherStamped(g, s, stamps, list[i]);
                centre(list[i], s.records, s.numRecords);
            }
        }
    }
    const bool team = omp_get_num_threads() > 1;
    SmoothAndBlend(a.conf.get(), nullptr, 0, adjNum, adj, vNrm, newNrm, g.nodeNrm, nullptr, g.polyVInd,
                   g.GetNumNodes(), g.numVert, team);
}

// One pass: each vertex normal from the normals the previous one left. The
// first makes the pass arrays (`a`); the later ones find the neighbourhoods
// and weights the first found (no pass moves a vertex) and the first's
// confidences, and work out the new normals alone. The lanes' walk reads a
// copy of the mesh (`graph`), made once for all passes (`graphTried`); it
// holds entry positions as ints, and where they would not fit the centres
// are walked one at a time.
int PcaPass(KSVGeometry& g, const PcaSettings& set, int threads, int capacity, float r2, int smoothIterations,
            bool writeColors, std::unique_ptr<PcaPassArrays>& a, std::unique_ptr<ksvpca::WalkGraph>& graph,
            bool& graphTried)
{
    const bool later = a != nullptr;
    if (!g.nodeNrm) {
        const int rc = g.RegeneratePolygonNodeNormalsFromVertexNormals();
        if (rc != 0) return rc;
    }
    const int* adjNum = g._DynGetVertAdjVertNum();
    if (!adjNum) return ksverr::kDynVertAdjVertNum;
    int* const* adj = g._DynGetVertAdjVertArr();
    if (!adj) return ksverr::kDynVertAdjVertArr;
    KSVVector3f* vNrm = g._DynGetVertNrm();
    if (!vNrm) return ksverr::kDynVertNrm;

    const int V = g.numVert;
    if (!later) a = std::make_unique<PcaPassArrays>(g.memory, V, smoothIterations);
    if (!graphTried) {
        graphTried = true;
        if (int64_t{capacity} + 8 <= INT_MAX / NeighbourStates::kLanes) {
            graph = std::make_unique<ksvpca::WalkGraph>(g.memory);
            if (!graph->Build(g, threads)) graph.reset();
        }
    }
    // Blocks handed out as threads come free: the work per vertex varies
    // with its neighbourhood, and a thread the system sets aside holds up
    // the loop by one block only, of at most kCentreBlock centres (fewer
    // where they gather many records). Each vertex gets the result it would
    // get alone, so the split changes nothing. One thread takes all
    // vertices as one block.
    const int64_t most = std::max(kMinCentreBlock, kBlockRecords / std::max(1, capacity));
    const int64_t length =
        threads > 1 ? std::min({kCentreBlock, most, ksvthread::BlockLength(V, threads)}) : V;
    const std::vector<int64_t> starts = ksvpca::CentreBlocks(V, length, threads);
    if (!a->Allocated(smoothIterations)) return ksverr::kMemory;
    // The states last: where the lanes' marks are refused a thread walks
    // one centre at a time, which needs less. Nothing of the mesh changes
    // before every array is had.
    NeighbourStates states(g.memory, threads);
    if (!states.Allocate(capacity, V, r2, graph.get(), later, length)) return ksverr::kMemory;
    if (later) {
        const bool keeps = TameNormals(vNrm, V);
#pragma omp parallel num_threads(threads)
        RunNormalsThread(g, set, *a, states, starts, adjNum, adj, vNrm, keeps);
        return 0;
    }
    if (writeColors && !PrepareColours(g)) return ksverr::kMemory;
    // Taking the decompositions four at a time needs a little more room;
    // a thread without it takes each at once, to the same result.
    std::vector<std::unique_ptr<FrameGroup>> groups(threads);
    for (auto& group : groups) {
        group = std::make_unique<FrameGroup>(g.memory, capacity);
        if (!group->Allocated()) group.reset();
    }
    const PcaThreadWork work{states, groups};
#pragma omp parallel num_threads(threads)
    RunPcaThread(g, set, *a, work, starts, adjNum, adj, vNrm, smoothIterations, writeColors);
    return 0;
}

}  // namespace

int KSVGeometry::Modify_CreateNormalsViaPCA(int passes, float strength, double radius, double power,
                                            int minNeighbours, int maxNeighbours, float flatness,
                                            float fullConfidence, int smoothIterations, bool writeColors,
                                            char* message)
{
    if (!vertPos || numVert <= 1 || numPoly <= 0 || passes <= 0 || !(strength > 0.0f)) return 0;
    if (!(radius > 0.0) || !(power > 0.0)) return ksverr::kIllegalParameter;
    if (minNeighbours > maxNeighbours) return ksverr::kIllegalCombination;
    // A negative capacity would size the neighbour records from a negative count.
    if (maxNeighbours < 0) return ksverr::kIllegalParameter;

    if (strength > 1.0f) strength = 1.0f;
    if (flatness < 0.0f) flatness = 0.0f;
    if (fullConfidence < 0.0f) fullConfidence = 0.0f;
    if (fullConfidence > 1.0f) fullConfidence = 1.0f;
    if (smoothIterations < 0) smoothIterations = 0;
    if (message) message[0] = '\0';
    // No neighbour may be gathered: no vertex gets a new normal.
    if (maxNeighbours == 0) return 0;

    const int threads = threading == ksv_threadingMulti ? (omp_get_max_threads() > 1 ? omp_get_max_threads() : 1) : 1;
    // A vertex is gathered at most once: more records than vertices are never filled.
    const int capacity = maxNeighbours < numVert ? maxNeighbours : numVert;
    const float r2 = static_cast<float>(radius * radius);
    PcaSettings set;
    set.strength = strength;
    set.radius = radius;
    set.power = power;
    set.minNeighbours = minNeighbours;
    set.capacity = capacity;
    // The limit and the confidence's ramp stay finite at any flatness and
    // radius: a limit past the float range is held at the largest float
    // (else an infinite x and h make the ramp 0 times infinity), and so is
    // the slope over a span so small that its inverse passes the range.
    set.x = static_cast<float>(std::min(static_cast<double>(flatness) * radius, double(FLT_MAX)));
    set.h = fullConfidence * set.x;
    set.slope = (set.x - set.h > 0.0f) ? std::min(1.0f / (set.x - set.h), FLT_MAX) : 1.0f;

    std::unique_ptr<PcaPassArrays> arrays;
    std::unique_ptr<ksvpca::WalkGraph> graph;
    bool graphTried = false;
    // Each pass starts from the normals the previous one left.
    for (; passes >= 1; --passes) {
        const int rc =
            PcaPass(*this, set, threads, capacity, r2, smoothIterations, writeColors, arrays, graph, graphTried);
        if (rc != 0) return rc;
    }
    return 0;
}

int KSVGeometry::Modify_PolishNormals(float strength, float angle, float transition, int smoothIterations,
                                      bool writeColors)
{
    if (!vertPos || numVert <= 1 || numPoly <= 0 || !(strength > 0.0f) || !nodeNrm) return 0;
    if (strength > 1.0f) strength = 1.0f;
    if (angle > 135.0f) angle = 135.0f;
    if (angle < 45.0f) angle = 45.0f;
    const float a = angle * kDegToRad;
    if (transition < 0.001f) transition = 0.001f;
    const float w = transition * kDegToRad;
    if (smoothIterations < 0) smoothIterations = 0;

    const int* adjNum = _DynGetVertAdjVertNum();
    if (!adjNum) return ksverr::kDynVertAdjVertNum;
    int* const* adj = _DynGetVertAdjVertArr();
    if (!adj) return ksverr::kDynVertAdjVertArr;
    const int* polyNum = _DynGetVertAdjPolyNum();
    if (!polyNum) return ksverr::kDynVertAdjPolyNum;
    int* const* polys = _DynGetVertAdjPolyArr();
    if (!polys) return ksverr::kDynVertAdjPolyArr;
    const KSVVector3f* pNrm = _DynGetPolyNrm();
    if (!pNrm) return ksverr::kDynPolyNrm;
    KSVVector3f* vNrm = _DynGetVertNrm();
    if (!vNrm) return ksverr::kDynVertNrm;

    const int V = numVert;
    ksvdyn::TempArray<KSVVector3f> faceNrm(memory, V, false);
    ksvdyn::TempArray<float> conf(memory, V, false);
    ksvdyn::TempArray<float> conf2(memory, smoothIterations > 0 ? V : 0, false);
    if (!faceNrm || !conf || (smoothIterations > 0 && !conf2)) return ksverr::kMemory;
    if (writeColors && !PrepareColours(*this)) return ksverr::kMemory;

    for (int v = 0; v < V; ++v) {
        if (polyNum[v] <= 0) {
            faceNrm[v] = {0.0f, 1.0f, 0.0f};
            continue;
        }
        KSVVector3f s{0.0f, 0.0f, 0.0f};
        for (int j = 0; j < polyNum[v]; ++j) s += pNrm[polys[v][j]];
        const float len = s.Length();
        faceNrm[v] = len >= 1e-15f ? KSVVector3f{s.x / len, s.y / len, s.z / len} : s;
    }

    // The largest angle between the normal and an edge decides: vertices whose
    // edges all stay within the angle are smooth, sharp ones keep their normal.
    for (int v = 0; v < V; ++v) {
        conf[v] = 0.0f;
        if (adjNum[v] <= 0) continue;
        const KSVVector3f& n = vNrm[v];
        float m = 1.0f;
        for (int j = 0; j < adjNum[v]; ++j) {
            const KSVVector3f e = vertPos[adj[v][j]] - vertPos[v];
            const float L = e.Length();
            if (L < 1e-15f) continue;
            const float c = KSVVector3f{e.x / L, e.y / L, e.z / L}.Dot(n);
            if (c < m) m = c;
        }
        // An unnormalised normal can push the cosine below -1: that is the
        // sharpest vertex, not an angle that is not a number.
        const double phi = std::acos(m > 1.0f ? 1.0 : (m < -1.0f ? -1.0 : static_cast<double>(m)));
        const float t = ((a + w) - static_cast<float>(phi)) / w;
        if (t > 1.0f) conf[v] = strength;
        else if (t >= 0.0f) conf[v] = strength * Smoothstep(t);
    }

    SmoothAndBlend(conf.get(), conf2.get(), smoothIterations, adjNum, adj, vNrm, faceNrm.get(), nodeNrm,
                   writeColors ? nodeCol : nullptr, polyVInd, GetNumNodes(), V, false);
    return 0;
}
