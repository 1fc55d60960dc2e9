#pragma once
// The road generator's working state, shared by its three files: the rows and
// strips of each road (KSVGeometry_Roads.cpp), the grouping of road ends into
// junctions and connections (KSVGeometry_RoadEnds.cpp) and the surfaces of
// those groups (KSVGeometry_RoadJunctions.cpp).
//
// The mesh is built in two passes over the same code: vertices are counted,
// allocated and placed first; then the polygons are counted (the connection
// walk reads the placed vertices) and written. Every vertex and polygon
// written is checked against what was counted, so a disagreement between the
// passes is an error, never a write past an array.
#include <cstdint>
#include <initializer_list>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/curves/KSVCurve_Kernels.h"
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVOctree.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvroads {

using Settings = KSVGeometry::m_struct_roadSettings;

using ksvcurve::kTiny;
using ksvcurve::NormalisedOr;
constexpr int kMaxMembers = 8;

// Sidewalk value layout: left and right interleaved.
enum
{
    kWidthL,
    kWidthR,
    kOffsetL,
    kOffsetR,
    kInnerL,
    kInnerR,
    kOuterL,
    kOuterR
};

// One road end that carries a snap distance.
struct RoadEnd
{
    float snapDistance;
    const KSVCurve* curve;
    KSVCurve::m_struct_ctrlPnt* point;
    uint8_t isStart;
    uint8_t snapType;
    float sidewalk[8];
    uint8_t grouped;
    int group;
    int road;  // index of the curve in the call's array
};

struct Group
{
    RoadEnd* members[kMaxMembers];
    int memberCount;
    KSVVector3f centre;
    KSVVector3f up;
    int centreVertex;
    int gapVertex[kMaxMembers];
    uint8_t simple;
};

// One curve of the call, with its normalised settings.
struct Road
{
    KSVCurve* curve;
    Settings s;
    const KSVColor4f* walk[2];  // "swL", "swR" when present with four floats per point
    int firstVertex;            // of its first row
};

// The columns and sidewalks of one row.
struct RowShape
{
    bool left, right;
    int cols;
    int Vertices() const { return cols + 2 * (left + right); }
};

class Builder
{
public:
    Builder(KSVGeometry& mesh, const KSVCurve* curves, int count, bool withData, bool keepDirections);
    ~Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // The whole road network into the mesh; 0 or an error code.
    int Run(bool withJunctions, int octreeDepth);

private:
    // ---- roads (KSVGeometry_Roads.cpp) ----
    int PrepareRoads();
    RowShape Shape(const Road& r, int k) const;
    void PlaceRows(Road& r);
    void EmitStrips(const Road& r, int first);
    int64_t CountRowVertices() const;

    // ---- ends and groups (KSVGeometry_RoadEnds.cpp) ----
    int GroupEnds(int octreeDepth);
    int CollectEnds();
    int FormGroups();
    int CutBack();
    void OrderMembers();
    void ReadSidewalks(RoadEnd& e) const;

    // ---- group surfaces (KSVGeometry_RoadJunctions.cpp) ----
    int64_t CountJunctionVertices() const;
    void PlaceJunctionVertices(Group& g);
    void EmitJunction(const Group& g);
    void EmitConnection(const Group& g);
    // The sidewalk bridges on one side of a connection's lane quad: edge,
    // inner and outer vertex of the A and the B member there.
    void Bridge(const int (&a)[3], const int (&b)[3], bool aHas, bool bHas, bool high, float code);

    // ---- per road end ----
    const Settings& SettingsOf(const RoadEnd& e) const { return m_roads[e.road].s; }
    int Lanes(const RoadEnd& e) const;         // lanes of the end's row
    int ReverseLanes(const RoadEnd& e) const;  // lanes of that row running against the curve
    int Column(const RoadEnd& e, int j) const;
    bool HasWalk(const RoadEnd& e, bool left) const { return e.sidewalk[left ? kWidthL : kWidthR] > 0.0f; }
    // The sidewalk an end shows to the next member of its group, and to the previous one.
    bool FacesNext(const RoadEnd& e) const { return HasWalk(e, e.isStart); }
    bool FacesPrevious(const RoadEnd& e) const { return HasWalk(e, !e.isStart); }
    bool ThreeGaps(const RoadEnd& e, const RoadEnd& next) const { return FacesNext(e) && FacesPrevious(next); }

    // ---- emission ----
    int AddVertex(const KSVVector3f& p, const KSVVector3f& tag);
    // The vector from vertex `from` to vertex `to` (zero when no data is written).
    KSVVector3f Vec(int from, int to) const;
    // A placed vertex; one that does not exist fails the build.
    KSVVector3f Pos(int v) const
    {
        if (v >= 0 && v < m_mesh.numVert) return m_mesh.vertPos[v];
        m_failed = true;
        return KSVVector3f{0.0f, 0.0f, 0.0f};
    }
    void Polygon(int n, const int* corners, const KSVVector3f* dirs, const float* codes, float laneCode);
    // A polygon over two lines (from1 -> to1, from2 -> to2) that join the
    // same two rows or gaps: each corner carries its line's vector times
    // sign, a corner where both lines meet their mean.
    void LinePolygon(int n, const int* corners, int from1, int to1, int from2, int to2, float sign, float code,
                     float laneCode);
    void Quad(int c0, int c1, int c2, int c3, int f1, int t1, int f2, int t2, float sign, float code,
              float laneCode = 0.0f);
    void Tri(int c0, int c1, int c2, int f1, int t1, int f2, int t2, float sign, float code,
             float laneCode = 0.0f);
    void EmitAllPolygons();

    KSVGeometry& m_mesh;
    const KSVCurve* m_curves;
    int m_numRoads;
    bool m_withData, m_keepDirections;

    Road* m_roads = nullptr;
    RoadEnd* m_ends = nullptr;
    int m_numEnds = 0;
    Group* m_groups = nullptr;
    int m_numGroups = 0;
    bool m_junctions = false;
    KSVOctree m_octree;

    // Emission: counting (m_writing false) or writing into the mesh.
    bool m_writing = false;
    bool m_dirs = false;  // direction vectors wanted for the polygons being written
    mutable bool m_failed = false;
    int64_t m_vertexCap = 0;
    int64_t m_polyCount = 0, m_nodeCount = 0;
    int64_t m_polyCap = 0, m_nodeCap = 0;
};

}  // namespace ksvroads
