#pragma once
// The feature-preserving smoother's choice of road (not part of the public
// interface; the tests compare the roads).

namespace ksvsmooth {

// On one thread, meshes of this many vertices or more are smoothed in a
// breadth-first renumbering of their own (ksvmesh::NeighbourOrder), written
// back in the mesh's order at the end: the same bytes, with the neighbours a
// pass reads close together in memory. The tests set 0 to take that road on
// every mesh and INT_MAX to take it on none.
extern int localOrderFrom;

}  // namespace ksvsmooth
