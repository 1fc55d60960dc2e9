// Smoothing that leaves no polygon without area: the pieces of a mesh the
// smoothing squashes keep their shape, and polygons without area get one.
// A surface whose vertices sit on a sample lattice has vertices of different
// lattice edges at one place (a sample on the iso value), and small closed
// pieces of a few vertices around a sample, which the smoothing can fold
// onto themselves and pull to a point.
#pragma once

class KSVGeometry;

namespace ksvops {

// KSVGeometry::Modify_Smooth with these arguments, leaving no polygon (of
// three or more corners) without area where it can:
// - A piece of the mesh (vertices joined by polygons) with a polygon the
//   smoothing squashed (left without area, or with less than a thousandth
//   of its area), whose spread about its middle the smoothing cut to less
//   than half, gets back the positions it had before. A large surface only
//   rounds a polygon away here and there; it keeps its smoothing.
// - The corners of the polygons still without area move apart in a few
//   rounds: an eighth of the way towards the middle of their own
//   neighbours, which parts corners of different lattice edges that share a
//   place, then an eighth of their reach along their polygons' normals,
//   which parts the two sides of a sheet without thickness; at least a float
//   step.
// - A piece still left with a polygon without area goes when all its
//   polygons lack area (a surface that encloses nothing, as where the field
//   only touches the iso value at samples) or it has at most 64 vertices;
//   so does a piece at most 8 float steps across on every axis (its
//   polygons have next to no area: the parting moves corners by a float
//   step at least). Without `removePieces` such pieces stay (for a copy
//   whose attributes come from its source island by island, which must keep
//   the source's islands; RemovePiecesWithoutArea takes them away
//   afterwards), and `kept` (when given) counts their polygons.
// A mesh in which the smoothing squashed no polygon is the smoothing's, to
// the bit; nothing depends on the threads. A refusal leaves the mesh as it
// was, but for one while the vertices of removed pieces go (their polygons
// are gone then).
int SmoothKeepingArea(KSVGeometry& g, double passes, float factorHigh, float factorMid, float factorLow,
                      float angleHigh, float angleMid, float angleLow, int measurePasses, bool removePieces = true,
                      int* kept = nullptr);

// The pieces SmoothKeepingArea keeps without `removePieces`, removed once
// the copy has its attributes (before any other change of its polygons):
// those with a polygon without area whose polygons all lack area or that
// have at most 64 vertices, and those at most 8 float steps across, with
// their vertices and all they carry. Nothing else changes; a mesh without
// such pieces is left as it is, and one of such pieces alone is left empty.
// A refusal leaves the mesh as it was, but for one while the pieces'
// vertices go (their polygons are gone then).
int RemovePiecesWithoutArea(KSVGeometry& g);

}  // namespace ksvops
