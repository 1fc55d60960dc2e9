// A mesh's border vertices straight from its polygons' sides, without the
// vertex adjacency a census builds (a surfacing tile needs only the marks).
#pragma once

class KSVGeometry;

namespace ksvops {

// marks[v] (numVert entries) 1 for a vertex on an edge of exactly one
// polygon, else 0: the marks KSVGeometry::GetBorderVertexMarks gives. Only
// when every polygon is legal (three or more corners, all of them vertices,
// none used twice); false otherwise or when memory is short, marks then in
// an unknown state. Caches nothing.
bool BorderMarksBySides(KSVGeometry& g, unsigned char* marks);

}  // namespace ksvops
