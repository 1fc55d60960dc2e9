// The compaction after a weld, on the team: blocks of polygons drop their
// repeated corners and collapsed polygons apart, each block into its place
// behind the blocks before it. A block's output reaches back into the end of
// the block before it (by as many corners and polygons as were dropped
// before it), so those ends are read from copies taken first. Only when no
// block reaches back past the block before it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"
#include "ksvlib/meshops/KSVGeometry_MergeBorder_Internal.h"

namespace ksvborder {

namespace {

// The team's blocks of polygons and what is known of them: per block its
// first input corner, first output corner and output polygon, where its
// copied tail starts in the copies, and the copies themselves.
struct TeamCompaction
{
    KSVGeometry& g;
    int numPoly;
    int team;
    int64_t length, blocks;
    unsigned char* counts;
    int* idx;
    int64_t *inNode, *outNode, *outPoly;
    int64_t *saveAt = nullptr, *savePolyAt = nullptr;
    int* sIdx = nullptr;
    KSVVector3f *sNrm = nullptr, *sUvw = nullptr;
    KSVColor4f* sCol = nullptr;
    unsigned char* sCounts = nullptr;

    int64_t BlockEnd(int64_t b) const { return std::min<int64_t>(numPoly, (b + 1) * length); }
    // Block b's output starts NodeBack(b) corners and PolyBack(b) polygons
    // before its input: within the block before it, whose last ones are copied.
    int64_t NodeBack(int64_t b) const { return inNode[b] - outNode[b]; }
    int64_t PolyBack(int64_t b) const { return b * length - outPoly[b]; }

    void TakeKnown(const KeptBlocks& known);
    void CountBlocks();
    void RunningSums();
    bool PlanSaves();
    void SaveTails();
    void CompactBlock(int64_t b);
};

// What the rewiring found of the same blocks.
void TeamCompaction::TakeKnown(const KeptBlocks& known)
{
    for (int64_t b = 0; b <= blocks; ++b) {
        inNode[b] = known.inNode[b];
        outNode[b] = known.outNode[b];
        outPoly[b] = known.outPoly[b];
    }
}

// Each block's first corner, and the corners and polygons it keeps.
void TeamCompaction::CountBlocks()
{
    const unsigned char* const cnt = counts;
    const int* const corners = idx;
    auto inPlace = [corners](int64_t k) { return corners[k]; };
    ksvthread::BlockStarts(team, blocks, inNode, [&](int64_t b) {
        int64_t in = 0;
        for (int64_t p = b * length; p < BlockEnd(b); ++p) in += cnt[p];
        return in;
    });
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t at = inNode[b], out = 0, polys = 0;
        for (int64_t p = b * length; p < BlockEnd(b); ++p) {
            const int c = cnt[p];
            const int kept = KeptCorners(inPlace, at, c);
            if (kept > 2) {
                out += kept;
                ++polys;
            }
            at += c;
        }
        outNode[b + 1] = out;
        outPoly[b + 1] = polys;
    }
}

void TeamCompaction::RunningSums()
{
    outNode[0] = outPoly[0] = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        outNode[b + 1] += outNode[b];
        outPoly[b + 1] += outPoly[b];
    }
}

// Where each block's copied tail starts among the copies (the totals last);
// false when a block reaches back past the block before it.
bool TeamCompaction::PlanSaves()
{
    saveAt[0] = savePolyAt[0] = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t next = b + 1 < blocks ? b + 1 : -1;
        const int64_t n = next < 0 ? 0 : NodeBack(next), q = next < 0 ? 0 : PolyBack(next);
        if (n > inNode[b + 1] - inNode[b] || q > BlockEnd(b) - b * length) return false;
        saveAt[b + 1] = saveAt[b] + n;
        savePolyAt[b + 1] = savePolyAt[b] + q;
    }
    return true;
}

// The tails the next blocks' output reaches into, copied aside.
void TeamCompaction::SaveTails()
{
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t n = saveAt[b + 1] - saveAt[b], from = inNode[b + 1] - n;
        for (int64_t k = 0; k < n; ++k) {
            sIdx[saveAt[b] + k] = idx[from + k];
            if (g.nodeNrm) sNrm[saveAt[b] + k] = g.nodeNrm[from + k];
            if (g.nodeUvw) sUvw[saveAt[b] + k] = g.nodeUvw[from + k];
            if (g.nodeCol) sCol[saveAt[b] + k] = g.nodeCol[from + k];
        }
        const int64_t q = savePolyAt[b + 1] - savePolyAt[b], fromPoly = BlockEnd(b) - q;
        for (int64_t k = 0; k < q; ++k) sCounts[savePolyAt[b] + k] = counts[fromPoly + k];
    }
}

// Block b into its place: its corners and counts read in place before its
// copied tail and from the copies past it.
void TeamCompaction::CompactBlock(int64_t b)
{
    // The arrays in locals: the count bytes written below would otherwise
    // have every member read again.
    int* const corners = idx;
    unsigned char* const cnt = counts;
    KSVVector3f* const nodeNrm = g.nodeNrm;
    KSVVector3f* const nodeUvw = g.nodeUvw;
    KSVColor4f* const nodeCol = g.nodeCol;
    const int* const savedIdx = sIdx;
    const KSVVector3f* const savedNrm = sNrm;
    const KSVVector3f* const savedUvw = sUvw;
    const KSVColor4f* const savedCol = sCol;
    const unsigned char* const savedCounts = sCounts;
    const int64_t saveBase = saveAt[b], savePolyBase = savePolyAt[b];
    const int64_t end = BlockEnd(b);
    // Corners and counts at or past these were copied aside.
    const int64_t tail = inNode[b + 1] - (saveAt[b + 1] - saveBase);
    const int64_t tailPoly = end - (savePolyAt[b + 1] - savePolyBase);
    auto cornerAt = [&](int64_t k) { return k < tail ? corners[k] : savedIdx[saveBase + k - tail]; };
    int64_t at = inNode[b], write = outNode[b];
    int64_t polys = outPoly[b];
    // Polygons that keep every corner go in runs, each array moved by
    // one block copy (output never lies past input, so what a copy
    // writes over was read before): corners from `from` on, `n` of
    // them, to `to`.
    auto moveCorners = [&](int64_t from, int64_t n, int64_t to) {
        const int64_t here = std::max<int64_t>(0, std::min(n, tail - from));
        auto move = [&](auto* a, const auto* saved) {
            if (!a) return;
            const size_t e = sizeof(*a);
            if (here > 0 && to != from) std::memmove(a + to, a + from, size_t(here) * e);
            if (n > here) std::memcpy(a + to + here, saved + (saveBase + from + here - tail), size_t(n - here) * e);
        };
        move(corners, savedIdx);
        move(nodeNrm, savedNrm);
        move(nodeUvw, savedUvw);
        move(nodeCol, savedCol);
    };
    int64_t runAt = at, runPoly = b * length;
    auto flush = [&](int64_t p) {
        const int64_t n = at - runAt, q = p - runPoly;
        moveCorners(runAt, n, write);
        write += n;
        const int64_t here = std::max<int64_t>(0, std::min(q, tailPoly - runPoly));
        if (here > 0 && polys != runPoly) std::memmove(cnt + polys, cnt + runPoly, size_t(here));
        if (q > here)
            std::memcpy(cnt + polys + here, savedCounts + (savePolyBase + runPoly + here - tailPoly), size_t(q - here));
        polys += q;
    };
    for (int64_t p = b * length; p < end; ++p) {
        const int c = p < tailPoly ? cnt[p] : savedCounts[savePolyBase + p - tailPoly];
        const int kept = KeptCorners(cornerAt, at, c);
        if (kept == c && kept > 2) {
            at += c;
            continue;
        }
        flush(p);
        if (kept > 2) {
            const int first = cornerAt(at);
            for (int j = 0; j < c; ++j) {
                const int64_t k = at + j;
                const int v = cornerAt(k);
                if (v == (j + 1 < c ? cornerAt(k + 1) : first)) continue;
                const bool aside = k >= tail;
                const int64_t s = saveBase + k - tail;
                corners[write] = v;
                if (nodeNrm) nodeNrm[write] = aside ? savedNrm[s] : nodeNrm[k];
                if (nodeUvw) nodeUvw[write] = aside ? savedUvw[s] : nodeUvw[k];
                if (nodeCol) nodeCol[write] = aside ? savedCol[s] : nodeCol[k];
                ++write;
            }
            cnt[polys++] = static_cast<unsigned char>(kept);
        }
        at += c;
        runAt = at;
        runPoly = p + 1;
    }
    flush(end);
}

}  // namespace

bool CompactOnTeam(KSVGeometry& g, int64_t& totalNodes, int& totalPolys, const KeptBlocks& known)
{
    using ksvdyn::TempArray;
    const int numPoly = g.numPoly;
    const int team = ksvthread::TeamFor(g.threading, numPoly);
    if (team <= 1) return false;
    const int64_t length = ksvthread::BlockLength(numPoly, team);
    const int64_t blocks = (numPoly + length - 1) / length;
    TempArray<int64_t> inNode(g.memory, blocks + 1, false), outNode(g.memory, blocks + 1, false);
    TempArray<int64_t> outPoly(g.memory, blocks + 1, false);
    if (!inNode || !outNode || !outPoly) return false;
    TeamCompaction t{g,           numPoly,       team,         length,       blocks,
                     g.polyNumNodes, g.polyVInd, inNode.get(), outNode.get(), outPoly.get()};
    if (known.Serves(length, blocks))
        t.TakeKnown(known);
    else
        t.CountBlocks();
    t.RunningSums();

    TempArray<int64_t> saveAt(g.memory, blocks + 1, false), savePolyAt(g.memory, blocks + 1, false);
    if (!saveAt || !savePolyAt) return false;
    t.saveAt = saveAt.get();
    t.savePolyAt = savePolyAt.get();
    if (!t.PlanSaves()) return false;
    const int64_t saved = saveAt[blocks], savedPolys = savePolyAt[blocks];
    TempArray<int> sIdx(g.memory, saved, false);
    TempArray<KSVVector3f> sNrm(g.memory, g.nodeNrm ? saved : 0, false);
    TempArray<KSVVector3f> sUvw(g.memory, g.nodeUvw ? saved : 0, false);
    TempArray<KSVColor4f> sCol(g.memory, g.nodeCol ? saved : 0, false);
    TempArray<unsigned char> sCounts(g.memory, savedPolys, false);
    if (!sIdx || !sNrm || !sUvw || !sCol || !sCounts) return false;
    t.sIdx = sIdx.get();
    t.sNrm = sNrm.get();
    t.sUvw = sUvw.get();
    t.sCol = sCol.get();
    t.sCounts = sCounts.get();
    t.SaveTails();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t b = 0; b < blocks; ++b) t.CompactBlock(b);
    totalNodes = outNode[blocks];
    totalPolys = static_cast<int>(outPoly[blocks]);
    return true;
}

}  // namespace ksvborder
