// Liquid filaments: every particle keeps its nearest partners up to a budget,
// and each kept connection adds a row of smaller particles along the line to
// the partner, thinning towards the middle and fading along its length. The
// extended set is surfaced by a nested build.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVTools.h"
#include "ksvlib/particles/KSVPolygonizer_Bounds.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

LfProperty DefaultLfProperty() { return LfProperty{0, 1, 1, 1, 0, 5.0f, 1.5f, 1.0f, 1.0f, 0.4f, 1, 9.0f, 7.0f}; }

float TableLookup(const float* table, float x)
{
    if (!(x > 0.0f)) return table[0];  // NaN reads as 0
    if (x >= 1.0f) return table[511];
    const float position = 511.0f * x;
    const int k = static_cast<int>(position);
    if (k >= 511) return table[511];
    const float f = position - static_cast<float>(k);
    return table[k] + f * (table[k + 1] - table[k]);
}

namespace {

struct Connection
{
    int32_t partner;
    float weight;    // 0..1
    float distance;
};

// The mean of particle i's scale (1 without scales) as the filaments use it.
inline float MeanScaleOf(const KSVPolygonizer& p, int i)
{
    return p.scl ? 0.33333334f * (p.scl[i].x + p.scl[i].y + p.scl[i].z) : 1.0f;
}

inline float Fade(float x) { return TableLookup(KSVPolygonizer::lfPROFILEOVERALLFADE_VALUES, x); }
inline float Profile(float x) { return TableLookup(KSVPolygonizer::lfPROFILEOVERALLPROFILE_VALUES, x); }

// One sample of a connection's walk.
struct Sample
{
    float along;    // t / d
    float toward;   // U, the share of the partner's values
    float opacity;  // o
    float size;     // q
};

// The walk along one connection of particle i to j: emit(sample) for every
// sample, in order. Counting and filling run this very function.
template <typename Emit>
void Walk(const KSVPolygonizer& p, int i, const LfProperty& f, const Connection& link, float cell, Emit emit)
{
    const float d = link.distance;
    if (!(d > 1e-6f)) return;
    const int j = link.partner;
    const float s0 = 0.499f * cell;
    const float mi = MeanScaleOf(p, i), mj = MeanScaleOf(p, j);
    const float ri = Entry(p.rad, p.radCount, i), fi = Entry(p.fof, p.fofCount, i);
    const float rj = Entry(p.rad, p.radCount, j), fj = Entry(p.fof, p.fofCount, j);
    const float Ri = mi * (ri + 0.5f * fi), Rj = mj * (rj + 0.5f * fj);
    const float K = 2.0f * f.reach * (ri + fi) * mi;
    const bool fades = f.fadeDistance > 0.0f;
    const float G = fades ? std::max(0.0f, (1.0f - d / K) * link.weight) / f.fadeDistance : 0.0f;
    const float a = std::max(s0, 0.01f * Ri), b = std::max(s0, 0.5f * Rj);
    const float z = std::max(cell, f.stepDensity < 1e-9f ? 1e9f : 1.0f / f.stepDensity);
    const float y = std::min(1.0f, z);
    // The position along the line in double: a float would stop advancing
    // where its spacing passes the step on very long connections.
    for (double t = 0.0; t < d;) {
        const float tf = static_cast<float>(t);
        const float U = std::min(1.0f, tf / d), V = 1.0f - U;
        const float e = Fade(fades ? G - U : 1.0f);
        const float k = std::min(1.0f, tf / a) * std::min(1.0f, (d - tf) / b);
        if (k > 0.0f) {
            const float o = y * f.opacity * e * k, q = f.thickness * Profile(U);
            if (!(o > 0.0f) || !(q > 0.0f)) return;
            emit(Sample{tf / d, U, o, q});
        }
        const double step = std::max(s0, z * e * (V * Ri + U * Rj));
        if (!(t + step > t)) return;
        t += step;
    }
}

// The farthest a particle searches for partners: a reach that passes the
// float range (or an octree leaf of its size) searches this far, past any
// cloud within the coordinate limit, where 1 - d / reach is 1 either way.
constexpr float kMaxSearchDistance = 1e30f;

// The accepted partners of particle i, nearest first, with their weights.
int Accept(const KSVPolygonizer& p, int i, const LfProperty& f, const Neighbor* found, int count, float reach,
           Connection* out)
{
    const float limit = f.budget + f.budgetFade;
    float A = 0.0f;        // what the budget accumulates (mode 1)
    float running = 0.0f;  // the faded weights of the taken partners so far
    int C = 0;
    for (int k = 0; k < count; ++k) {
        const int j = found[k].index;
        const LfProperty& q = FilamentProperty(p, j);
        const bool sameKind = q.kind == f.kind;
        if (!q.enabled || !(sameKind ? f.connectSame : (f.connectOther && q.acceptOther))) continue;
        if (p.gid && p.gid[j] != p.gid[i]) continue;
        const float d = found[k].distance;
        float v, E;
        if (f.budgetMode == 0) {
            v = static_cast<float>(C + 1);
            E = static_cast<float>(C);  // the rank among the taken
        } else {
            const float F = f.fadeDistance > 0.0f ? std::max(0.0f, 1.0f - d / reach) / f.fadeDistance : 1.0f;
            running += Fade(F);
            if (f.budgetMode == 1) A = running;
            v = A;
            E = running;
        }
        if (v >= limit) break;
        float weight = 1.0f;
        if (E > f.budget)
            weight = f.budgetFade > 0.0f ? std::min(1.0f, std::max(0.0f, 1.0f - (E - f.budget) / f.budgetFade)) : 0.0f;
        out[C++] = Connection{j, weight, d};
    }
    return C;
}

// The arrays of the extended set: the particles, then their samples (m in
// all). Single values stay single where the particles' arrays are.
struct ExtendedSet
{
    int m = 0;
    KSVVector3f* pos = nullptr;
    float *rad = nullptr, *fof = nullptr, *iso = nullptr, *opa = nullptr;
    bool typEach = false, modEach = false;
    uint8_t *typ = nullptr, *mod = nullptr;
    KSVVector3f* vel = nullptr;
    KSVColor4f* col = nullptr;
    KSVVector3f* scl = nullptr;
    KSVMatrix3f* rot = nullptr;
    const MpProperty** mpp = nullptr;
    uint16_t* gid = nullptr;
    KSVColor4f* usrCol = nullptr;
    KSVVector3f* usrVec[2] = {};
    float* usrFlt[4] = {};
};

// Writes the samples of particle i's connection to j, one at s and on (never
// past the set's end: the counting walk gave the total).
struct SampleWriter
{
    const KSVPolygonizer& p;
    const ExtendedSet& x;
    int i, j;
    int& s;

    void operator()(const Sample& sample) const
    {
        if (s >= x.m) return;
        const float U = sample.toward, V = 1.0f - sample.toward;
        // A blend may round a step past its two ends: at the bound the check
        // holds the particles' values to, that step would have the nested
        // build refuse the samples of values the check passed. Held to the
        // bound, every other blend keeps its value.
        auto mix = [U, V](float a, float b) {
            constexpr float kMost = static_cast<float>(kMaxParticleValue);
            return std::min(std::max(V * a + U * b, -kMost), kMost);
        };
        auto mix3 = [&mix](const KSVVector3f& a, const KSVVector3f& b) {
            return KSVVector3f{mix(a.x, b.x), mix(a.y, b.y), mix(a.z, b.z)};
        };
        const KSVVector3f& a = p.pos[i];
        const KSVVector3f& b = p.pos[j];
        x.pos[s] = {a.x + (b.x - a.x) * sample.along, a.y + (b.y - a.y) * sample.along,
                    a.z + (b.z - a.z) * sample.along};
        x.rad[s] = mix(Entry(p.rad, p.radCount, i), Entry(p.rad, p.radCount, j)) * sample.size;
        x.fof[s] = mix(Entry(p.fof, p.fofCount, i), Entry(p.fof, p.fofCount, j)) * sample.size;
        x.iso[s] = mix(Entry(p.iso, p.isoCount, i), Entry(p.iso, p.isoCount, j));
        x.opa[s] = sample.opacity * Entry(p.opa, p.opaCount, i);
        if (x.typEach) x.typ[s] = p.typ[i];
        if (x.modEach) x.mod[s] = p.mod[i];
        if (x.vel) x.vel[s] = mix3(p.vel[i], p.vel[j]);
        if (x.col) {
            const KSVColor4f &ca = p.col[i], &cb = p.col[j];
            x.col[s] = {mix(ca.r, cb.r), mix(ca.g, cb.g), mix(ca.b, cb.b), mix(ca.a, cb.a)};
        }
        if (x.scl) x.scl[s] = mix3(p.scl[i], p.scl[j]);
        if (x.rot) x.rot[s] = p.rot[i];
        if (x.mpp) x.mpp[s] = p.mpp[i];
        if (x.gid) x.gid[s] = p.gid[i];
        if (x.usrCol) x.usrCol[s] = p.usrCol[i];
        for (int a2 = 0; a2 < 2; ++a2)
            if (x.usrVec[a2]) x.usrVec[a2][s] = p.usrVec[a2][i];
        for (int a2 = 0; a2 < 4; ++a2)
            if (x.usrFlt[a2]) x.usrFlt[a2][s] = p.usrFlt[a2][i];
        ++s;
    }
};

// What the connections made so far add, against the cap on samples (and on
// connections alike): the totals only grow, so a total past the cap on any
// thread is past it at the end too, and the pass may stop at once. Beside
// them the cell visits the samples' drawing will cost, whole numbers so
// that the sum is the same in any order, against the visits the build's
// ceiling of processor time allows.
struct SampleTally
{
    const int64_t cap;
    const double work;  // the bound of the visits
    std::atomic<int64_t> connections{0};
    std::atomic<int64_t> samples{0};
    std::atomic<int64_t> visits{0};

    // False once either total passes the cap.
    bool Add(int64_t c, int64_t s, double v)
    {
        // Once past the bound the sum stays past it: it need grow no further.
        if (double(visits.load(std::memory_order_relaxed)) <= work)
            visits.fetch_add(static_cast<int64_t>(std::min(v, work + 1.0)), std::memory_order_relaxed);
        return connections.fetch_add(c, std::memory_order_relaxed) + c <= cap &&
               samples.fetch_add(s, std::memory_order_relaxed) + s <= cap;
    }
};

// The walks of particle i's kept connections (`list`, C of them) counted:
// their samples and the visits of their drawing, each walk only while the
// counts stay within the caps (one particle's walks alone may pass them:
// counting them all could take hours).
FilamentCount CountWalks(const KSVPolygonizer& p, int i, const LfProperty& f, const Connection* list, int C, float cell,
                         const ShapeCost& shape, int64_t mostSamples, double mostVisits)
{
    FilamentCount count;
    count.connections = C;
    for (int k = 0; k < C && count.samples <= mostSamples && count.visits <= mostVisits; ++k) {
        const int j = list[k].partner;
        Walk(p, i, f, list[k], cell, [&](const Sample& sample) {
            ++count.samples;
            const double U = sample.toward, V = 1.0 - U;
            double reach = (V * std::fabs(double(Extent(p, i))) + U * std::fabs(double(Extent(p, j)))) * sample.size;
            if (p.scl && p.rot) reach *= 1.7320508 * std::max(LargestScale(p.scl[i]), LargestScale(p.scl[j]));
            count.visits += shape(reach);
        });
    }
    return count;
}

}  // namespace

float FilamentSearchDistance(const KSVPolygonizer& p, int i)
{
    const LfProperty& f = FilamentProperty(p, i);
    return std::min(MeanScaleOf(p, i) * Extent(p, i) * 2.0f * f.reach, kMaxSearchDistance);
}

FilamentCount CountFilaments(const KSVPolygonizer& p, int i, const Neighbor* found, int count, float searchDistance,
                             const ShapeCost& shape, int64_t mostSamples, double mostVisits)
{
    const LfProperty& f = FilamentProperty(p, i);
    if (!f.enabled || !(f.connectSame || f.connectOther) || !(f.opacity > 0.0f) || !(f.thickness > 0.0f) ||
        !(f.budget + f.budgetFade > 0.0f) || count <= 0)
        return FilamentCount{};
    std::vector<Connection> taken(static_cast<size_t>(count));
    const int C = Accept(p, i, f, found, count, searchDistance, taken.data());
    return CountWalks(p, i, f, taken.data(), C, 1.0f / p.pzResolution, shape, mostSamples, mostVisits);
}

namespace {

// The filament pass of one build: the connections of every particle on the
// team (counting their samples), then the extended set filled on the calling
// thread and surfaced by a nested build.
class FilamentPass
{
public:
    FilamentPass(BuildRun& run, Workspaces& ws, KSVOctree& octree, int n)
        : m_run(run), m_p(run.p), m_ws(ws), m_octree(octree), m_n(n), m_threads(ws.Count()),
          m_cell(1.0f / run.p.pzResolution), m_shape(run.p)
    {
    }

    int Run(bool& nestedBuilt);

private:
    BuildRun& m_run;
    KSVPolygonizer& m_p;
    Workspaces& m_ws;
    KSVOctree& m_octree;  // the partners' search
    const int m_n;
    const int m_threads;
    const float m_cell;
    const ShapeCost m_shape;  // of a sample in the nested build's tiles
    int m_capacity = 0;
    Connection** m_lists = nullptr;  // per particle its kept connections (charged to the polygonizer)
    uint16_t* m_counts = nullptr;
    ExtendedSet m_x;

    int Start();
    int SearchOctree();
    int Connect(int64_t& total);
    void ConnectOne(Workspace& w, int i, Connection* taken, SampleTally& tally, std::atomic<int>& failure);
    int AllocSet(int m);
    void CopyParticles();
    int PlaceSamples();
    void Hand(KSVPolygonizer& q) const;
    // The lists are charged to the threads' records, then to the polygonizer's.
    void FreeLists()
    {
        for (int i = 0; i < m_n; ++i) ksvmem::Free(m_p.memory, m_lists[i]);
    }
    // An array of the extended set refused: the lists go, then the message.
    template <typename... Args>
    int Refused(const char* fmt, Args... args)
    {
        FreeLists();
        m_run.Error(fmt, args...);
        return ksverr::kMemory;
    }
};

int FilamentPass::Run(bool& nestedBuilt)
{
    nestedBuilt = false;
    int code = Start();
    if (!code) code = SearchOctree();
    if (code) return code;

    int64_t total = 0;
    code = Connect(total);
    // Every array of the extended set is indexed by int.
    if (!code && total > FilamentSampleLimit(m_p, m_n)) code = ksverr::kPolygonizerTooManyFilamentSamples;
    if (code) {
        FreeLists();
        if (code == ksverr::kPolygonizerTooManyFilamentSamples || code == ksverr::kPolygonizerFilamentsTooMuchWork) {
            char text[KSVTools::kPathCapacity];
            KSVTools::GetErrorDescription(code, text, true, nullptr, sizeof(text));
            m_run.Error("%s", text);
        } else {
            m_run.Error("\"LF\": error while pre-processing.");
        }
        return code;
    }
    if (total == 0) {
        FreeLists();
        m_run.Log("    time (liquid filaments):            %s   (positions: %ld)", m_run.Elapsed(), 0L);
        return 0;
    }
    const int N = static_cast<int>(total);

    KSVPolygonizer q = m_p;
    q.lfp = nullptr;
    q.lfpCount = 0;
    code = AllocSet(m_n + N);
    if (code) return code;
    CopyParticles();
    const int s = PlaceSamples();
    FreeLists();
    if (s != m_x.m) return ksverr::kUnknown;  // the two walks disagree: nothing half-filled is surfaced
    m_run.Log("    time (liquid filaments):            %s   (positions: %ld)", m_run.Elapsed(), long(N));

    Hand(q);
    nestedBuilt = true;
    // The nested build counts from what this one holds now (the extended
    // set), and its peak is this build's: the samples' surfacing is most of
    // what hostile filament settings cost.
    q.memory.currentBytes = m_p.memory.currentBytes;
    q.memory.peakBytes = m_p.memory.currentBytes;
    code = m_run.Nested(q);
    if (m_p.memory.track && q.memory.track) m_p.memory.peakBytes = std::max(m_p.memory.peakBytes, q.memory.peakBytes);
    return code;
}

// The neighbour arrays, the threads' records and the empty lists.
int FilamentPass::Start()
{
    m_capacity = std::max(1, std::min(m_n, m_p.lfMaxNeighbors));
    if (!m_ws.AllocNeighbors(&Workspace::lfFindNeighbors, &Workspace::lfCapacity, m_capacity)) {
        m_run.Error("\"LF\": failed to allocate memory for lfFindNeighbors[].");
        return ksverr::kMemory;
    }
    for (int t = 0; t < m_threads; ++t) {
        m_ws[t].lfSamples = 0;
        m_ws[t].lfMemory = KSVMemory{};
        m_ws[t].lfMemory.track = m_p.memory.track;
    }
    m_lists = m_run.Own<Connection*>(m_n);
    m_counts = m_run.Own<uint16_t>(m_n);
    if (!m_lists || !m_counts) return ksverr::kMemory;
    std::fill(m_lists, m_lists + m_n, nullptr);
    std::fill(m_counts, m_counts + m_n, uint16_t(0));
    return 0;
}

// The octree the partners are searched in, its leaf size the mean reach.
int FilamentPass::SearchOctree()
{
    double hint = 0.0;
    for (int i = 0; i < m_n; ++i)
        hint += std::min(2.0 * FilamentProperty(m_p, i).reach * Extent(m_p, i) * MeanScaleOf(m_p, i),
                         double(kMaxSearchDistance));
    hint /= m_n + 1.0;
    const int octreeCode = ParticleOctree(m_octree, m_p, m_n, hint, KSVPolygonizer::lfGetElementData_Position);
    if (octreeCode) {
        m_run.Error("\"LF\": failed to create octree.");
        return octreeCode;
    }
    m_run.Log("    time (liquid filaments octree):     %s   (#leaves: %ld)", m_run.Elapsed(),
              long(m_octree.numLeaves));
    return 0;
}

// Every particle's connections on the team, and the samples their walks
// give (total); the threads' records are merged into the polygonizer's.
// 0 or the code of a failure (ksverr::kPolygonizerTooManyFilamentSamples as soon as the
// connections or their samples pass the cap, else
// ksverr::kPolygonizerFilamentsTooMuchWork where their drawing would).
int FilamentPass::Connect(int64_t& total)
{
    std::atomic<int> failure{0};
    // The samples' drawing is held to the build's ceiling of processor time.
    SampleTally tally{FilamentSampleLimit(m_p, m_n), VisitsWithin(m_p)};
    const int chunk = ParticleChunk(m_n, m_threads);
#pragma omp parallel num_threads(m_threads)
    {
        Workspace& w = m_ws[omp_get_thread_num()];
        Connection* taken = ksvmem::Alloc<Connection>(w.lfMemory, m_capacity);
        if (!taken) failure.store(ksverr::kMemory);
#pragma omp for schedule(dynamic, chunk)
        for (int i = 0; i < m_n; ++i) {
            if (!taken || failure.load(std::memory_order_relaxed)) continue;
            ConnectOne(w, i, taken, tally, failure);
        }
        ksvmem::Free(w.lfMemory, taken);
    }
    total = 0;
    for (int t = 0; t < m_threads; ++t) {
        m_p.memory.currentBytes += m_ws[t].lfMemory.currentBytes;
        m_p.memory.peakBytes = std::max(m_p.memory.peakBytes, m_p.memory.currentBytes);
        total += m_ws[t].lfSamples;
    }
    m_ws.FreeNeighbors(&Workspace::lfFindNeighbors);
    // Samples too thick to draw in time; counting them is quick whatever
    // their thickness.
    if (!failure.load() && double(tally.visits.load()) > tally.work)
        return ksverr::kPolygonizerFilamentsTooMuchWork;
    return failure.load();
}

// Particle i's accepted partners into its list, and its walks counted.
void FilamentPass::ConnectOne(Workspace& w, int i, Connection* taken, SampleTally& tally, std::atomic<int>& failure)
{
    const LfProperty& f = FilamentProperty(m_p, i);
    if (!f.enabled || !(f.connectSame || f.connectOther) || !(f.opacity > 0.0f) || !(f.thickness > 0.0f) ||
        !(f.budget + f.budgetFade > 0.0f))
        return;
    const float reach = FilamentSearchDistance(m_p, i);
    int found = w.lfCapacity;
    if (m_octree.FindNeighbors(i, reach, 1, -1, w.lfFindNeighbors, &found) <= 0) return;
    const int C = Accept(m_p, i, f, w.lfFindNeighbors, found, reach, taken);
    if (C == 0) return;
    Connection* list = ksvmem::Alloc<Connection>(w.lfMemory, C);
    if (!list) {
        failure.store(ksverr::kMemory);
        return;
    }
    std::copy(taken, taken + C, list);
    m_lists[i] = list;
    m_counts[i] = static_cast<uint16_t>(C);
    const FilamentCount counted = CountWalks(m_p, i, f, list, C, m_cell, m_shape, tally.cap, tally.work);
    w.lfSamples += counted.samples;
    if (!tally.Add(C, counted.samples, counted.visits)) failure.store(ksverr::kPolygonizerTooManyFilamentSamples);
}

// The extended set's arrays, m entries each where the particles' are per
// particle; 0 or the code (the lists freed then).
int FilamentPass::AllocSet(int m)
{
    m_x.m = m;
    m_x.pos = m_run.Own<KSVVector3f>(m);
    m_x.rad = m_run.Own<float>(m);
    m_x.fof = m_run.Own<float>(m);
    m_x.iso = m_run.Own<float>(m);
    m_x.opa = m_run.Own<float>(m);
    if (!m_x.pos || !m_x.rad || !m_x.fof || !m_x.iso || !m_x.opa)
        return Refused("\"LF\": failed to allocate pos/rad/fof/iso/opa arrays.");
    m_x.typEach = m_p.typCount >= 2;
    m_x.modEach = m_p.modCount >= 2;
    m_x.typ = m_run.Own<uint8_t>(m_x.typEach ? m : 1);
    m_x.mod = m_run.Own<uint8_t>(m_x.modEach ? m : 1);
    if (!m_x.typ || !m_x.mod) return Refused("\"LF\": failed to allocate typ/mod arrays.");
    m_x.vel = m_p.vel ? m_run.Own<KSVVector3f>(m) : nullptr;
    m_x.col = m_p.col ? m_run.Own<KSVColor4f>(m) : nullptr;
    m_x.scl = m_p.scl ? m_run.Own<KSVVector3f>(m) : nullptr;
    m_x.rot = m_p.rot ? m_run.Own<KSVMatrix3f>(m) : nullptr;
    m_x.mpp = m_p.mpp ? m_run.Own<const MpProperty*>(m) : nullptr;
    m_x.gid = m_p.gid ? m_run.Own<uint16_t>(m) : nullptr;
    if ((m_p.vel && !m_x.vel) || (m_p.col && !m_x.col) || (m_p.scl && !m_x.scl) || (m_p.rot && !m_x.rot) ||
        (m_p.mpp && !m_x.mpp) || (m_p.gid && !m_x.gid))
        return Refused("\"LF\": failed to allocate vel/col/scl/rot/mpp/gid arrays.");
    m_x.usrCol = m_p.usrCol ? m_run.Own<KSVColor4f>(m) : nullptr;
    if (m_p.usrCol && !m_x.usrCol) return Refused("\"LF\": failed to allocate usrCol[%ld] array.", 0L);
    for (int a = 0; a < 2; ++a)
        if (m_p.usrVec[a] && !(m_x.usrVec[a] = m_run.Own<KSVVector3f>(m)))
            return Refused("\"LF\": failed to allocate usrVec[%ld] array.", long(a));
    for (int a = 0; a < 4; ++a)
        if (m_p.usrFlt[a] && !(m_x.usrFlt[a] = m_run.Own<float>(m)))
            return Refused("\"LF\": failed to allocate usrFlt[%ld] array.", long(a));
    return 0;
}

// The particles themselves first, single values spread where the arrays are full length.
void FilamentPass::CopyParticles()
{
    for (int i = 0; i < m_n; ++i) {
        m_x.pos[i] = m_p.pos[i];
        m_x.rad[i] = Entry(m_p.rad, m_p.radCount, i);
        m_x.fof[i] = Entry(m_p.fof, m_p.fofCount, i);
        m_x.iso[i] = Entry(m_p.iso, m_p.isoCount, i);
        m_x.opa[i] = Entry(m_p.opa, m_p.opaCount, i);
        if (m_x.typEach) m_x.typ[i] = m_p.typ[i];
        if (m_x.modEach) m_x.mod[i] = m_p.mod[i];
        if (m_x.vel) m_x.vel[i] = m_p.vel[i];
        if (m_x.col) m_x.col[i] = m_p.col[i];
        if (m_x.scl) m_x.scl[i] = m_p.scl[i];
        if (m_x.rot) m_x.rot[i] = m_p.rot[i];
        if (m_x.mpp) m_x.mpp[i] = m_p.mpp[i];
        if (m_x.gid) m_x.gid[i] = m_p.gid[i];
        if (m_x.usrCol) m_x.usrCol[i] = m_p.usrCol[i];
        for (int a = 0; a < 2; ++a)
            if (m_x.usrVec[a]) m_x.usrVec[a][i] = m_p.usrVec[a][i];
        for (int a = 0; a < 4; ++a)
            if (m_x.usrFlt[a]) m_x.usrFlt[a][i] = m_p.usrFlt[a][i];
    }
    if (!m_x.typEach) m_x.typ[0] = m_p.typ[0];
    if (!m_x.modEach) m_x.mod[0] = m_p.mod[0];
}

// The samples after the particles, connection by connection in particle
// order; returns where they end.
int FilamentPass::PlaceSamples()
{
    int s = m_n;
    for (int i = 0; i < m_n && s < m_x.m; ++i) {
        const LfProperty& f = FilamentProperty(m_p, i);
        for (int k = 0; k < m_counts[i]; ++k) {
            const int j = m_lists[i][k].partner;
            Walk(m_p, i, f, m_lists[i][k], m_cell, SampleWriter{m_p, m_x, i, j, s});
        }
    }
    return s;
}

// The extended set hung on the nested polygonizer q, without the passes
// that already ran.
void FilamentPass::Hand(KSVPolygonizer& q) const
{
    const int m = m_x.m;
    q.pos = m_x.pos;
    q.posCount = m;
    q.rad = m_x.rad;
    q.radCount = m;
    q.fof = m_x.fof;
    q.fofCount = m;
    q.iso = m_x.iso;
    q.isoCount = m;
    q.opa = m_x.opa;
    q.opaCount = m;
    q.typ = m_x.typ;
    q.typCount = m_x.typEach ? m : 1;
    q.mod = m_x.mod;
    q.modCount = m_x.modEach ? m : 1;
    auto set = [m](auto& array, int32_t& count, auto* copy) {
        if (!copy) return;
        array = copy;
        count = m;
    };
    set(q.vel, q.velCount, m_x.vel);
    set(q.col, q.colCount, m_x.col);
    set(q.scl, q.sclCount, m_x.scl);
    set(q.rot, q.rotCount, m_x.rot);
    set(q.mpp, q.mppCount, m_x.mpp);
    set(q.gid, q.gidCount, m_x.gid);
    set(q.usrCol, q.usrColCount, m_x.usrCol);
    for (int a = 0; a < 2; ++a) set(q.usrVec[a], q.usrVecCount[a], m_x.usrVec[a]);
    for (int a = 0; a < 4; ++a) set(q.usrFlt[a], q.usrFltCount[a], m_x.usrFlt[a]);
    q.dnStrength = 0.0f;
    q.pcaPower = 0.0;
    q.lfDefault.enabled = 0;
}

}  // namespace

int BuildRun::Filaments(bool& nestedBuilt)
{
    FilamentPass pass(*this, m_workspaces, m_octree, m_n);
    return pass.Run(nestedBuilt);
}

}  // namespace ksvpoly
