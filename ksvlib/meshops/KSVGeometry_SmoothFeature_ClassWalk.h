#pragma once
// The feature smoother's class directions (KSVGeometry_SmoothFeature_ClassWalk.cpp):
// the direction each vertex's edges are measured against, from the normals
// of its polygons. Included by the smoother only.
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVVector.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVPolygonShareBlocks.h"

namespace ksvsmooth {

// A thread's first walk for the class directions notes the runs of
// consecutive polygons that touch its range; its later walks visit only
// those, in the same order.
struct PolygonRun
{
    int first, end;
    int64_t node;  // of the run's first corner
};

// The class directions of one call's vertices, walk after walk. The normals
// come from the positions `pos` (the mesh's array); the unit sums go to
// `sums` and the bits of the vertices that measure to `measured` (bit 0: the
// vertex measures with its sum; bit 1: it may).
class ClassDirections
{
public:
    ClassDirections(const KSVGeometry& g, const KSVVector3f* pos, KSVVector3f* sums, unsigned char* measured,
                    int usable, int team, bool fours);

    // The blocks of polygons that reach each thread's range, for a team's
    // walk that has no runs yet.
    void BuildReach();

    // The corners the normals are taken at (NormalCorner of each polygon),
    // from the start positions, into `corner`.
    void ChooseCorners(uint16_t* corner) const;

    // The direction a vertex's edges are measured against: the sum of the
    // normals of its polygons, made a unit. It is taken only at vertices of
    // more than one neighbour and more than one such corner, and not when the
    // sum is shorter than 1e-15. Each thread owns a range of vertices and
    // walks the polygons that reach it; the normals come from the mesh's
    // array at the corners NormalCorner chose at the start positions, as a
    // fetch of the polygon normals with the node flags of the start would
    // give them (zero for a polygon with a corner that is no vertex). Only a
    // team notes runs: one thread's would be all the polygons.
    // `choose`: one thread also chooses the corners in its walk; `corner`:
    // the polygons' normal corners; `adjNum`: the neighbour counts.
    void Take(bool choose, uint16_t* corner, const int* adjNum);

private:
    // Thread t's walk over the polygons that reach its range lo .. hi - 1.
    template <bool count, bool choose>
    void Walk(int threads, int t, int lo, int hi, std::vector<PolygonRun>* note, const std::vector<PolygonRun>* known,
              bool& noted, uint16_t* corner, const int* adjNum);

    const KSVGeometry& m_g;
    const KSVVector3f* const m_pos;
    KSVVector3f* const m_sums;
    unsigned char* const m_measured;
    const int m_n;
    const int m_usable;
    const int m_team;
    const bool m_fours;
    std::vector<std::vector<PolygonRun>> m_runs;
    int m_runThreads = 0;  // the team the runs were noted on; 0: none
    bool m_counted = false;  // the corners at each vertex are counted
    ksvdyn::PolygonShareBlocks m_reach;
};

}  // namespace ksvsmooth
