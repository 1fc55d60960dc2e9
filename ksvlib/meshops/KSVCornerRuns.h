#pragma once
// Block copies of runs of polygon corners (indices and node data) into
// rebuilt polygon arrays, on the team when the mesh's mode allows: the runs
// are laid end to end and cut into pieces of one length, so that one long
// run (the whole mesh between two changed polygons) spreads over the threads
// as well as many short ones. Every corner lands where the plain copy puts
// it, whichever thread copies it.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_DynCommon.h"

namespace ksvmesh {

// Corners src .. src + n - 1 go to dst ...
struct CornerRun
{
    int64_t dst, src, n;
};

// The mesh's node arrays (null where the mesh has none) and their targets.
struct CornerArrays
{
    int* indices = nullptr;
    KSVVector3f* nrm = nullptr;
    KSVVector3f* uvw = nullptr;
    KSVColor4f* col = nullptr;
};

inline void CopyCornerRange(const CornerArrays& to, const KSVGeometry& g, int64_t dst, int64_t src, int64_t n)
{
    if (n <= 0) return;
    const size_t k = static_cast<size_t>(n);
    std::memcpy(to.indices + dst, g.polyVInd + src, k * sizeof(int));
    if (to.nrm) std::memcpy(to.nrm + dst, g.nodeNrm + src, k * sizeof(KSVVector3f));
    if (to.uvw) std::memcpy(to.uvw + dst, g.nodeUvw + src, k * sizeof(KSVVector3f));
    if (to.col) std::memcpy(to.col + dst, g.nodeCol + src, k * sizeof(KSVColor4f));
}

// Copies `count` runs of the mesh's corners into `to`. `memory` charges the
// run table a team needs; without it the runs are copied on this thread.
inline void CopyCornerRuns(const CornerArrays& to, const KSVGeometry& g, KSVMemory& memory, const CornerRun* runs,
                           int64_t count)
{
    int64_t total = 0;
    for (int64_t r = 0; r < count; ++r) total += runs[r].n;
    const int team = ksvthread::TeamFor(g.threading, total);
    ksvdyn::TempArray<int64_t> start(memory, team > 1 ? count + 1 : 0, false);
    if (team <= 1 || !start) {
        for (int64_t r = 0; r < count; ++r) CopyCornerRange(to, g, runs[r].dst, runs[r].src, runs[r].n);
        return;
    }
    // start[r]: where run r begins with the runs laid end to end.
    start[0] = 0;
    for (int64_t r = 0; r < count; ++r) start[r + 1] = start[r] + runs[r].n;
    const int64_t length = ksvthread::BlockLength(total, team);
    const int64_t pieces = (total + length - 1) / length;
    const int64_t* const at = start.get();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (int64_t i = 0; i < pieces; ++i) {
        const int64_t lo = i * length, hi = std::min(total, lo + length);
        // The last run that begins at or before lo, then on through the runs.
        int64_t r = std::upper_bound(at, at + count + 1, lo) - at - 1;
        for (int64_t pos = lo; pos < hi; ++r) {
            const int64_t end = std::min(hi, at[r + 1]);
            const int64_t skip = pos - at[r];
            CopyCornerRange(to, g, runs[r].dst + skip, runs[r].src + skip, end - pos);
            pos = end;
        }
    }
}

}  // namespace ksvmesh
