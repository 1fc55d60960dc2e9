// Triangulating a mesh whose holes were just closed, without cutting a cap
// along an edge the mesh already has: a hole's loop can pass two corners
// that an edge inside the mesh joins (a surface cut open along a tile's
// face, its seams left unwelded), and a cap cut along that edge leaves it
// with four polygons.
#pragma once

class KSVGeometry;

namespace ksvops {

// KSVGeometry::Modify_Triangulate on every polygon; then, when the polygons
// from `firstCap` on are the caps the hole closing appended, every edge the
// caps' triangles give more than two polygons is mended: a pair of the caps'
// triangles on it, one running each way, takes the other diagonal of the
// quad they make, the flattest pair whose other diagonal the mesh does not
// have yet. A mesh without caps (firstCap at numPoly) is the triangulation's
// alone. Nothing depends on the threads.
int TriangulateMendingCaps(KSVGeometry& g, int firstCap);

}  // namespace ksvops
