// The border weld's merging: each free border record, in record order, takes
// in the free records its search finds (and, with keys, those of its key)
// and becomes their average. One entry per road: on one thread every record
// is searched in its turn; on the team the searches run ahead and the
// merging takes what they kept.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <omp.h>

#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "ksvlib/meshops/KSVGeometry_MergeBorder_Internal.h"

namespace ksvborder {

namespace {

// A record's candidates searched now, into the one-thread scratch.
struct SearchInTurn
{
    const KSVOctree& octree;
    float distance;
    int capacity;
    Near* scratch;

    const Near* Find(int s, int& count) const
    {
        count = capacity;
        octree.FindNeighbors(s, distance, 1, capacity, scratch, &count);
        return scratch;
    }
};

// A record's candidates as the search ahead kept them, or searched now when
// it found more than it could keep.
struct HeldOrInTurn
{
    SearchInTurn search;
    const Near* held;
    const signed char* heldCount;

    const Near* Find(int s, int& count) const
    {
        if (heldCount[s] >= 0) {
            count = heldCount[s];
            return &held[int64_t(s) * kHeldNear];
        }
        return search.Find(s, count);
    }
};

}  // namespace

bool SameKeyChains(KSVMemory& memory, const ksvweld::SeamKey* keys, int numRecords, int* next)
{
    int keyed = 0;
    for (int r = 0; r < numRecords; ++r) {
        next[r] = -1;
        keyed += keys[r].slot >= 0;
    }
    if (keyed < 2) return true;
    int bits = 4;
    while ((int64_t(1) << bits) < 2 * int64_t(keyed)) ++bits;
    const int64_t size = int64_t(1) << bits;
    // The last record met of each key.
    ksvdyn::TempArray<int> last(memory, size, false);
    if (!last) return false;
    std::fill_n(last.get(), size, -1);
    for (int r = 0; r < numRecords; ++r) {
        const ksvweld::SeamKey& k = keys[r];
        if (k.slot < 0) continue;
        uint64_t h = uint64_t(k.x) * 0x9E3779B97F4A7C15ull;
        h = (h ^ uint64_t(k.y)) * 0xC2B2AE3D27D4EB4Full;
        h = (h ^ uint64_t(k.z)) * 0x165667B19E3779F9ull;
        h = (h ^ uint64_t(k.slot)) * 0x9E3779B97F4A7C15ull;
        for (uint64_t i = h >> (64 - bits);; i = (i + 1) & uint64_t(size - 1)) {
            const int at = last[int64_t(i)];
            if (at < 0) {
                last[int64_t(i)] = r;
                break;
            }
            if (ksvweld::SameKey(keys[at], k)) {
                next[at] = r;
                last[int64_t(i)] = r;
                break;
            }
        }
    }
    return true;
}

// The searches' buffers and team. No search finds more than the other
// records: a larger limit only sizes the buffers.
SearchPlan BorderWeld::PlanSearches(int numRecords) const
{
    return SearchPlan{std::min(m_args.maxNeighbours, numRecords - 1),
                      ksvthread::TeamFor(m_g.threading, int64_t(numRecords) * kSearchWork)};
}

// Every record's candidates found ahead on the team, each thread into its
// own part of the scratch: up to kHeldNear kept a record (heldCount -1 for
// one that found more).
void BorderWeld::SearchAhead(const KSVOctree& tree, const SearchPlan& plan, int numRecords, Near* scratch, Near* held,
                             signed char* heldCount) const
{
    const float distance = m_args.distance;
    const int cap = plan.capacity, records = numRecords;
#pragma omp parallel num_threads(plan.searchTeam)
    {
        Near* const mine = &scratch[int64_t(omp_get_thread_num()) * cap];
#pragma omp for schedule(dynamic, kSearchBlock)
        for (int s = 0; s < records; ++s) {
            int count = cap;
            tree.FindNeighbors(s, distance, 1, cap, mine, &count);
            heldCount[s] = static_cast<signed char>(count <= kHeldNear ? count : -1);
            if (count <= kHeldNear) std::copy(mine, mine + count, &held[int64_t(s) * kHeldNear]);
        }
    }
}

void BorderWeld::MergeOneThread(const KSVOctree& tree, const SearchPlan& plan, BorderRecords& records, int* rep,
                                Near* scratch, const int* sameKey)
{
    Passes(SearchInTurn{tree, m_args.distance, plan.capacity, scratch}, records, rep, sameKey);
}

void BorderWeld::MergeOnTeam(const KSVOctree& tree, const SearchPlan& plan, BorderRecords& records, int* rep,
                             Near* scratch, const Near* held, const signed char* heldCount, const int* sameKey)
{
    Passes(HeldOrInTurn{SearchInTurn{tree, m_args.distance, plan.capacity, scratch}, held, heldCount}, records, rep,
           sameKey);
}

// Each pass in record order over the free records (tips only when `tips`),
// each merging its free candidates (tips only when `tipPartners`). A record
// is done once it merged some, or, unless `doneOnMerge`, once its search
// found any.
template <class Candidates>
void BorderWeld::Passes(const Candidates& candidates, BorderRecords& records, int* rep, const int* sameKey)
{
    const KSVGeometry& g = m_g;
    const bool anyUser = g.vertUsrCol || g.vertUsrVec[0] || g.vertUsrVec[1] || g.vertUsrFlt[0] || g.vertUsrFlt[1] ||
              g.vertUsrFlt[2] || g.vertUsrFlt[3];
    BorderRecord* const rec = records.rec.get();
    const int numRecords = records.count;
    auto pass = [&](bool tips, bool tipPartners, bool doneOnMerge) {
        for (int s = 0; s < numRecords; ++s) {
            if (rec[s].vertex < 0 || (tips && !rec[s].tip)) continue;
            int count = 0;
            const Near* near = candidates.Find(s, count);
            const int merged = MergeInto(s, near, count, tipPartners, rec, rep, sameKey, anyUser);
            // One that took others in is done either way: none may take it in.
            if (doneOnMerge ? merged > 0 : (count > 0 || merged > 0)) rec[s].vertex = ~rec[s].vertex;
        }
    };
    if (m_args.tipsFirst) {
        // Tips with tips first: a tip that found no tip partner stays free.
        pass(true, true, true);
        pass(true, false, false);
    }
    pass(false, false, false);
}

// With keys, two keyed records merge exactly when their keys are equal: the
// copies of one vertex whatever their distance (after those the search
// found, in record order), never two vertices that merely lie close.
bool BorderWeld::Apart(int s, int n) const
{
    const ksvweld::SeamKey* keys = m_args.keys;
    return keys && keys[s].slot >= 0 && keys[n].slot >= 0 && !ksvweld::SameKey(keys[s], keys[n]);
}

// Merges the free ones among the `count` records at `near` into s (tips
// only when `tipsOnly`), then, with keys, the free records of its key;
// returns how many.
int BorderWeld::MergeInto(int s, const Near* near, int count, bool tipsOnly, BorderRecord* rec, int* rep,
                          const int* sameKey, bool anyUser)
{
    KSVGeometry& g = m_g;
    KSVVector3f* const vertPos = g.vertPos;
    KSVVector3f* const vertMot = g.vertMot;
    KSVColor4f* const vertUsrCol = g.vertUsrCol;
    KSVVector3f* const* const vertUsrVec = g.vertUsrVec;
    float* const* const vertUsrFlt = g.vertUsrFlt;
    int merged = 0;
    const int vs = rec[s].vertex;
    KSVVector3f pos = vertPos[vs];
    KSVVector3f mot = vertMot ? vertMot[vs] : KSVVector3f{0, 0, 0};
    KSVColor4f ucol = vertUsrCol ? vertUsrCol[vs] : KSVColor4f{0, 0, 0, 0};
    KSVVector3f uvec[2];
    float uflt[4];
    for (int c = 0; c < 2; ++c) uvec[c] = vertUsrVec[c] ? vertUsrVec[c][vs] : KSVVector3f{0, 0, 0};
    for (int c = 0; c < 4; ++c) uflt[c] = vertUsrFlt[c] ? vertUsrFlt[c][vs] : 0.0f;
    const bool chain = m_args.keys && m_args.keys[s].slot >= 0;
    for (int j = 0, t = chain ? sameKey[s] : -1; j < count || t >= 0;) {
        const int r = j < count ? int(near[j++].index) : std::exchange(t, sameKey[t]);
        BorderRecord& n = rec[r];
        if (n.vertex < 0 || (tipsOnly && !n.tip) || (m_args.otherIslandsOnly && n.island == rec[s].island) || Apart(s, r))
            continue;
        const int vn = n.vertex;
        pos += vertPos[vn];
        if (vertMot) mot += vertMot[vn];
        if (anyUser) {
            if (vertUsrCol) {
                const KSVColor4f& c = vertUsrCol[vn];
                ucol = {ucol.r + c.r, ucol.g + c.g, ucol.b + c.b, ucol.a + c.a};
            }
            for (int c = 0; c < 2; ++c)
                if (vertUsrVec[c]) uvec[c] += vertUsrVec[c][vn];
            for (int c = 0; c < 4; ++c)
                if (vertUsrFlt[c]) uflt[c] += vertUsrFlt[c][vn];
        }
        rep[vn] = vs;
        n.vertex = ~vn;
        ++merged;
    }
    if (merged > 0) {
        const float k = static_cast<float>(1 + merged);
        vertPos[vs] = {pos.x / k, pos.y / k, pos.z / k};
        if (vertMot) vertMot[vs] = {mot.x / k, mot.y / k, mot.z / k};
        if (vertUsrCol) vertUsrCol[vs] = {ucol.r / k, ucol.g / k, ucol.b / k, ucol.a / k};
        for (int c = 0; c < 2; ++c)
            if (vertUsrVec[c]) vertUsrVec[c][vs] = {uvec[c].x / k, uvec[c].y / k, uvec[c].z / k};
        for (int c = 0; c < 4; ++c)
            if (vertUsrFlt[c]) vertUsrFlt[c][vs] = uflt[c] / k;
    }
    return merged;
}

}  // namespace ksvborder
