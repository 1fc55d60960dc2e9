#pragma once
// Closest-vertex ties as a vertex octree answers them, settled without that
// octree (internal to the attribute transfer and the derived-data cache).
// An octree's answer to a tie follows its cells; an octree over the vertices
// near a query and those spanning the bounding box of all has the same cells
// and, where the query's descent stays among those vertices, the same answer.
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/foundation/KSVThreading.h"
#include "ksvlib/foundation/KSVVector.h"

class KSVNearestGrid;
class KSVOctreeNearest;

namespace ksvtransfer {

// The depths of the mesh's vertex octree and of its island octrees.
constexpr int kVertexOctreeDepth = 11;
constexpr int kIslandOctreeDepth = 10;

// The vertex at each side of the bounding box of pos[0 .. count - 1] as the
// octree takes them (a coordinate that is not a number is passed over; the
// first of several at a side), -1 where none. True when some coordinate was
// not a number. In mode 1 (and many positions) ranges of them on the team.
bool SpanningVertices(const KSVVector3f* pos, int count, int side[6], ksv_enum_threading threading);

// Whether an octree build's code means memory ran out (10 for its arrays, 12
// for a thread's record).
inline bool OutOfMemory(int octreeCode) { return octreeCode == 10 || octreeCode == 12; }

// The layout of the mesh's vertex octrees (the given depth, lists on all
// levels) over `count` positions: 0 or the build's code.
int BuildVertexOctree(KSVOctree& t, const KSVVector3f* pos, int count, int depth, ksv_enum_threading threading);

// What a settling reads: the vertices as the octree holds them (in its
// element order) and the depth that octree was made with, and what finds
// the ties' distances and the vertices around them: the compact copy that
// left them unsettled, or (tieD2 given) a grid over the vertices or, without
// one, a look at every vertex.
struct TieSource
{
    const KSVVector3f* pos;
    int count;
    int depth;
    const KSVOctreeNearest* copy;  // without tieD2
    const float* tieD2;            // each query's tie distance
    const KSVNearestGrid* grid;    // with tieD2; may be null
};

// The closest vertices to q[0 .. n - 1] as the octree over all of s.pos
// answers; vertex[k] -1 where the small octrees cannot settle
// query k (its octree's own search must). False when memory ran out.
bool SettleClosest(const TieSource& s, const KSVVector3f* q, int n, int* vertex, float* d2);

}  // namespace ksvtransfer
