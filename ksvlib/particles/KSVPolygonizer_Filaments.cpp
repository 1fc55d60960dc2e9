// Liquid filaments: every particle keeps its nearest partners up to a budget,
// and each kept connection adds a row of smaller particles along the line to
// the partner, thinning towards the middle and fading along its length. The
// extended set is surfaced by a nested build.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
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

}  // namespace

int BuildRun::Filaments(bool& nestedBuilt)
{
    nestedBuilt = false;
    const float cell = 1.0f / p.pzResolution;

    const int capacity = std::max(1, std::min(n, p.lfMaxNeighbors));
    if (!AllocNeighbors(&Workspace::lfFindNeighbors, &Workspace::lfCapacity, capacity)) {
        Error("\"LF\": failed to allocate memory for lfFindNeighbors[].");
        return ksverr::kMemory;
    }
    for (int t = 0; t < threads; ++t) {
        ws[t].lfSamples = 0;
        ws[t].lfMemory = KSVMemory{};
        ws[t].lfMemory.track = p.memory.track;
    }
    Connection** lists = Own<Connection*>(n);
    uint16_t* counts = Own<uint16_t>(n);
    if (!lists || !counts) return ksverr::kMemory;
    std::fill(lists, lists + n, nullptr);
    std::fill(counts, counts + n, uint16_t(0));
    // The lists are charged to the threads' records, then to the polygonizer's.
    auto freeLists = [&]() {
        for (int i = 0; i < n; ++i) ksvmem::Free(p.memory, lists[i]);
    };

    double hint = 0.0;
    for (int i = 0; i < n; ++i) hint += 2.0 * FilamentProperty(p, i).reach * Extent(p, i) * MeanScaleOf(p, i);
    hint /= n + 1.0;
    const int octreeCode = ParticleOctree(hint, KSVPolygonizer::lfGetElementData_Position);
    if (octreeCode) {
        Error("\"LF\": failed to create octree.");
        return octreeCode;
    }
    Log("    time (liquid filaments octree):     %s   (#leaves: %ld)", Elapsed(), long(octree.numLeaves));

    std::atomic<int> failure{0};
    const int chunk = ParticleChunk(n, threads);
#pragma omp parallel num_threads(threads)
    {
        Workspace& w = ws[omp_get_thread_num()];
        Connection* taken = ksvmem::Alloc<Connection>(w.lfMemory, capacity);
        if (!taken) failure.store(ksverr::kMemory);
#pragma omp for schedule(dynamic, chunk)
        for (int i = 0; i < n; ++i) {
            if (!taken || failure.load(std::memory_order_relaxed)) continue;
            const LfProperty& f = FilamentProperty(p, i);
            if (!f.enabled || !(f.connectSame || f.connectOther) || !(f.opacity > 0.0f) || !(f.thickness > 0.0f) ||
                !(f.budget + f.budgetFade > 0.0f))
                continue;
            const float reach = MeanScaleOf(p, i) * Extent(p, i) * 2.0f * f.reach;
            int found = w.lfCapacity;
            if (octree.FindNeighbors(i, reach, 1, -1, w.lfFindNeighbors, &found) <= 0) continue;
            const int C = Accept(p, i, f, w.lfFindNeighbors, found, reach, taken);
            if (C == 0) continue;
            Connection* list = ksvmem::Alloc<Connection>(w.lfMemory, C);
            if (!list) {
                failure.store(ksverr::kMemory);
                continue;
            }
            std::copy(taken, taken + C, list);
            lists[i] = list;
            counts[i] = static_cast<uint16_t>(C);
            for (int k = 0; k < C; ++k) Walk(p, i, f, list[k], cell, [&w](const Sample&) { ++w.lfSamples; });
        }
        ksvmem::Free(w.lfMemory, taken);
    }
    int64_t total = 0;
    for (int t = 0; t < threads; ++t) {
        p.memory.currentBytes += ws[t].lfMemory.currentBytes;
        p.memory.peakBytes = std::max(p.memory.peakBytes, p.memory.currentBytes);
        total += ws[t].lfSamples;
    }
    FreeNeighbors(&Workspace::lfFindNeighbors);
    if (failure.load()) {
        freeLists();
        Error("\"LF\": error while pre-processing.");
        return failure.load();
    }
    if (total == 0) {
        freeLists();
        Log("    time (liquid filaments):            %s   (positions: %ld)", Elapsed(), 0L);
        return 0;
    }
    // Every array of the extended set is indexed by int.
    if (total > int64_t(INT_MAX) - n) {
        freeLists();
        return ksverr::kMemory;
    }
    const int N = static_cast<int>(total), m = n + N;

    KSVPolygonizer q = p;
    q.lfp = nullptr;
    q.lfpCount = 0;
    KSVVector3f* pos = Own<KSVVector3f>(m);
    float* rad = Own<float>(m);
    float* fof = Own<float>(m);
    float* iso = Own<float>(m);
    float* opa = Own<float>(m);
    if (!pos || !rad || !fof || !iso || !opa) {
        freeLists();
        Error("\"LF\": failed to allocate pos/rad/fof/iso/opa arrays.");
        return ksverr::kMemory;
    }
    const bool typEach = p.typCount >= 2, modEach = p.modCount >= 2;
    uint8_t* typ = Own<uint8_t>(typEach ? m : 1);
    uint8_t* mod = Own<uint8_t>(modEach ? m : 1);
    if (!typ || !mod) {
        freeLists();
        Error("\"LF\": failed to allocate typ/mod arrays.");
        return ksverr::kMemory;
    }
    KSVVector3f* vel = p.vel ? Own<KSVVector3f>(m) : nullptr;
    KSVColor4f* col = p.col ? Own<KSVColor4f>(m) : nullptr;
    KSVVector3f* scl = p.scl ? Own<KSVVector3f>(m) : nullptr;
    KSVMatrix3f* rot = p.rot ? Own<KSVMatrix3f>(m) : nullptr;
    const MpProperty** mpp = p.mpp ? Own<const MpProperty*>(m) : nullptr;
    uint16_t* gid = p.gid ? Own<uint16_t>(m) : nullptr;
    if ((p.vel && !vel) || (p.col && !col) || (p.scl && !scl) || (p.rot && !rot) || (p.mpp && !mpp) ||
        (p.gid && !gid)) {
        freeLists();
        Error("\"LF\": failed to allocate vel/col/scl/rot/mpp/gid arrays.");
        return ksverr::kMemory;
    }
    KSVColor4f* usrCol = p.usrCol ? Own<KSVColor4f>(m) : nullptr;
    if (p.usrCol && !usrCol) {
        freeLists();
        Error("\"LF\": failed to allocate usrCol[%ld] array.", 0L);
        return ksverr::kMemory;
    }
    KSVVector3f* usrVec[2] = {};
    for (int a = 0; a < 2; ++a)
        if (p.usrVec[a] && !(usrVec[a] = Own<KSVVector3f>(m))) {
            freeLists();
            Error("\"LF\": failed to allocate usrVec[%ld] array.", long(a));
            return ksverr::kMemory;
        }
    float* usrFlt[4] = {};
    for (int a = 0; a < 4; ++a)
        if (p.usrFlt[a] && !(usrFlt[a] = Own<float>(m))) {
            freeLists();
            Error("\"LF\": failed to allocate usrFlt[%ld] array.", long(a));
            return ksverr::kMemory;
        }

    // The particles themselves first, single values spread where the arrays are full length.
    for (int i = 0; i < n; ++i) {
        pos[i] = p.pos[i];
        rad[i] = Entry(p.rad, p.radCount, i);
        fof[i] = Entry(p.fof, p.fofCount, i);
        iso[i] = Entry(p.iso, p.isoCount, i);
        opa[i] = Entry(p.opa, p.opaCount, i);
        if (typEach) typ[i] = p.typ[i];
        if (modEach) mod[i] = p.mod[i];
        if (vel) vel[i] = p.vel[i];
        if (col) col[i] = p.col[i];
        if (scl) scl[i] = p.scl[i];
        if (rot) rot[i] = p.rot[i];
        if (mpp) mpp[i] = p.mpp[i];
        if (gid) gid[i] = p.gid[i];
        if (usrCol) usrCol[i] = p.usrCol[i];
        for (int a = 0; a < 2; ++a)
            if (usrVec[a]) usrVec[a][i] = p.usrVec[a][i];
        for (int a = 0; a < 4; ++a)
            if (usrFlt[a]) usrFlt[a][i] = p.usrFlt[a][i];
    }
    if (!typEach) typ[0] = p.typ[0];
    if (!modEach) mod[0] = p.mod[0];

    int s = n;
    for (int i = 0; i < n && s < m; ++i) {
        const LfProperty& f = FilamentProperty(p, i);
        for (int k = 0; k < counts[i]; ++k) {
            const int j = lists[i][k].partner;
            Walk(p, i, f, lists[i][k], cell, [&](const Sample& x) {
                if (s >= m) return;  // the counting walk gave the total; never past it
                const float U = x.toward, V = 1.0f - x.toward;
                auto mix = [U, V](float a, float b) { return V * a + U * b; };
                const KSVVector3f& a = p.pos[i];
                const KSVVector3f& b = p.pos[j];
                pos[s] = {a.x + (b.x - a.x) * x.along, a.y + (b.y - a.y) * x.along, a.z + (b.z - a.z) * x.along};
                rad[s] = mix(Entry(p.rad, p.radCount, i), Entry(p.rad, p.radCount, j)) * x.size;
                fof[s] = mix(Entry(p.fof, p.fofCount, i), Entry(p.fof, p.fofCount, j)) * x.size;
                iso[s] = mix(Entry(p.iso, p.isoCount, i), Entry(p.iso, p.isoCount, j));
                opa[s] = x.opacity * Entry(p.opa, p.opaCount, i);
                if (typEach) typ[s] = p.typ[i];
                if (modEach) mod[s] = p.mod[i];
                if (vel) vel[s] = V * p.vel[i] + U * p.vel[j];
                if (col) {
                    const KSVColor4f &ca = p.col[i], &cb = p.col[j];
                    col[s] = {mix(ca.r, cb.r), mix(ca.g, cb.g), mix(ca.b, cb.b), mix(ca.a, cb.a)};
                }
                if (scl) scl[s] = V * p.scl[i] + U * p.scl[j];
                if (rot) rot[s] = p.rot[i];
                if (mpp) mpp[s] = p.mpp[i];
                if (gid) gid[s] = p.gid[i];
                if (usrCol) usrCol[s] = p.usrCol[i];
                for (int a2 = 0; a2 < 2; ++a2)
                    if (usrVec[a2]) usrVec[a2][s] = p.usrVec[a2][i];
                for (int a2 = 0; a2 < 4; ++a2)
                    if (usrFlt[a2]) usrFlt[a2][s] = p.usrFlt[a2][i];
                ++s;
            });
        }
    }
    freeLists();
    if (s != m) return ksverr::kUnknown;  // the two walks disagree: nothing half-filled is surfaced
    Log("    time (liquid filaments):            %s   (positions: %ld)", Elapsed(), long(N));

    q.pos = pos;
    q.posCount = m;
    q.rad = rad;
    q.radCount = m;
    q.fof = fof;
    q.fofCount = m;
    q.iso = iso;
    q.isoCount = m;
    q.opa = opa;
    q.opaCount = m;
    q.typ = typ;
    q.typCount = typEach ? m : 1;
    q.mod = mod;
    q.modCount = modEach ? m : 1;
    auto set = [m](auto& array, int32_t& count, auto* copy) {
        if (!copy) return;
        array = copy;
        count = m;
    };
    set(q.vel, q.velCount, vel);
    set(q.col, q.colCount, col);
    set(q.scl, q.sclCount, scl);
    set(q.rot, q.rotCount, rot);
    set(q.mpp, q.mppCount, mpp);
    set(q.gid, q.gidCount, gid);
    set(q.usrCol, q.usrColCount, usrCol);
    for (int a = 0; a < 2; ++a) set(q.usrVec[a], q.usrVecCount[a], usrVec[a]);
    for (int a = 0; a < 4; ++a) set(q.usrFlt[a], q.usrFltCount[a], usrFlt[a]);
    q.dnStrength = 0.0f;
    q.pcaPower = 0.0;
    q.lfDefault.enabled = 0;
    nestedBuilt = true;
    return Nested(q);
}

}  // namespace ksvpoly
