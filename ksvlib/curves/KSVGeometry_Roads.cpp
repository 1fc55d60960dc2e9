// Roads from curves: the entry point, the road settings, the rows of
// vertices across each road and the strips of polygons between them.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "ksvlib/curves/KSVRoads_Internal.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

using ksvroads::Settings;

// Settings must be exactly as large as the curve's caller words, so that the memcpy in
// GetRoadSettings and SetRoadSettings copies the whole block each way and nothing more.
static_assert(sizeof(Settings) == sizeof(KSVCurve::userWords), "road settings fill the curve's caller words");
// These pin each field's byte offset, so settings stored in a curve's words keep their meaning;
// moving or resizing a field makes compilation fail here.
static_assert(offsetof(Settings, laneChangeIndex) == 8 && offsetof(Settings, startRoadVertex) == 12 &&
                  offsetof(Settings, startWalkLeft) == 20 && offsetof(Settings, startJunctionAngle) == 24 &&
                  offsetof(Settings, endTrimScale) == 36,
              "road settings layout");

// Copies out with memcpy rather than casting userWords, so no alignment or aliasing is assumed for
// the curve's word array.
KSVGeometry::m_struct_roadSettings KSVGeometry::GetRoadSettings(const KSVCurve& curve)
{
    m_struct_roadSettings s;
    std::memcpy(&s, curve.userWords, sizeof(s));
    return s;
}

// Writes the whole block back; PrepareRoads stores the clamped values this way, and PlaceRows
// stores the road vertex indices and sidewalk flags.
void KSVGeometry::SetRoadSettings(KSVCurve& curve, const m_struct_roadSettings& s)
{
    std::memcpy(curve.userWords, &s, sizeof(s));
}

// The mesh is cleared first and again on any error, so it ends up holding either the complete road
// mesh or nothing; 0 with an empty mesh is also returned when no vertex or polygon results.
int KSVGeometry::CreateRoadsFromCurves(const KSVCurve* curves, int count, bool withData, bool keepDirections,
                                       bool withJunctions, int octreeDepth)
{
    Clear();
    if (!curves || count < 1) return ksverr::kIllegalParameter;
    int r;
    {
        // The builder's temporary arrays are charged to this mesh and go
        // before the mesh is cleared on failure.
        ksvroads::Builder builder(*this, curves, count, withData, keepDirections);
        r = builder.Run(withJunctions, octreeDepth);
    }
    // A failed Run can leave partly filled mesh arrays behind; Clear drops them after the builder
    // has freed its own arrays.
    if (r) Clear();
    return r;
}

namespace ksvroads {

namespace {

// Lane code of lane k of N with B lanes against the curve: the low byte
// numbers the lane from the middle of the road outward within its direction,
// the high byte counts the lanes between it and its road edge.
float LaneCode(int k, int n, int b)
{
    // Example with n = 4 lanes and b = 1 against: k = 0 gives 0, k = 1 gives low 0, high 2 (512),
    // k = 2 gives 1 + 256 = 257, k = 3 gives 2; the masks keep each count in its byte, so counts
    // above 255 wrap.
    const int low = k < b ? b - 1 - k : k - b;
    const int high = k < b ? k : n - 1 - k;
    return static_cast<float>((low & 255) + 256 * (high & 255));
}

}  // namespace

// Only references and flags are stored here; the road, end and group arrays are allocated later
// from the mesh's memory by PrepareRoads and the grouping step.
Builder::Builder(KSVGeometry& mesh, const KSVCurve* curves, int count, bool withData, bool keepDirections)
    : m_mesh(mesh), m_curves(curves), m_numRoads(count), m_withData(withData), m_keepDirections(keepDirections)
{
}

// Releases the builder's arrays from the mesh's memory pool, which is why it must run before
// CreateRoadsFromCurves clears the mesh.
Builder::~Builder()
{
    m_octree.Clear();
    ksvmem::Free(m_mesh.memory, m_groups);
    ksvmem::Free(m_mesh.memory, m_ends);
    ksvmem::Free(m_mesh.memory, m_roads);
}

// The first invalid curve stops the loop with its error code; curves before it already have their
// normalised settings written back.
int Builder::PrepareRoads()
{
    m_roads = ksvmem::AllocZero<Road>(m_mesh.memory, m_numRoads);
    if (!m_roads) return ksverr::kMemory;
    for (int i = 0; i < m_numRoads; ++i) {
        Road& r = m_roads[i];
        r.curve = const_cast<KSVCurve*>(&m_curves[i]);  // settings and cut-back are written back
        if (!r.curve->points) return ksverr::kCurveInvalid;
        if (r.curve->count < 2) return ksverr::kCurveTooFewPoints;
        Settings& s = r.s;
        s = KSVGeometry::GetRoadSettings(*r.curve);
        // A zero lane count becomes 1, so the lane width 2 * radius / lanes in PlaceRows never
        // divides by zero.
        if (s.laneCount == 0) s.laneCount = 1;
        // laneChange is clamped to -1..1, and a road can lose a lane only when it has at least
        // two.
        if (s.laneChange < -1) s.laneChange = -1;
        if (s.laneChange > 1) s.laneChange = 1;
        if (s.laneChange == -1 && s.laneCount < 2) s.laneChange = 0;
        // The changing lane is clamped to the last lane, e.g. laneCount 3 with index 7 becomes 2.
        if (s.laneChangeIndex > s.laneCount - 1) s.laneChangeIndex = static_cast<uint16_t>(s.laneCount - 1);
        KSVGeometry::SetRoadSettings(*r.curve, s);
    }
    // Dynamic data and the per-point sidewalk arrays are read only after every curve's settings
    // are valid; a missing "swL" or "swR" array leaves that side without sidewalks.
    for (int i = 0; i < m_numRoads; ++i) {
        Road& r = m_roads[i];
        r.curve->EvaluateDynamicData(true);
        r.walk[0] = static_cast<const KSVColor4f*>(r.curve->GetUserData("swL", ksv_dataTypeColor4f));
        r.walk[1] = static_cast<const KSVColor4f*>(r.curve->GetUserData("swR", ksv_dataTypeColor4f));
    }
    return 0;
}

// Vertices are counted, allocated and placed once; polygons are emitted twice in the same order,
// first only counted and then written, and every count must match or kUnknown results.
int Builder::Run(bool withJunctions, int octreeDepth)
{
    int r = PrepareRoads();
    if (r) return r;
    if (withJunctions && octreeDepth > 1 && (r = GroupEnds(octreeDepth)) != 0) return r;

    // Vertices first: the connection walk of the polygon pass reads them.
    const int64_t numVerts = CountRowVertices() + CountJunctionVertices();
    // No vertices is not an error: the mesh stays empty.
    if (numVerts < 1) return 0;
    // Vertex indices are stored as int.
    if (numVerts > INT_MAX) return ksverr::kTooManyVertices;
    KSVGeometry& g = m_mesh;
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, numVerts);
    if (!g.vertPos) return ksverr::kMemory;
    // Every tag and, below, every corner's direction and codes are written
    // (the counts are checked), so only the UVWs need zeroing.
    if (m_withData && !(g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, numVerts))) return ksverr::kMemory;
    // m_vertexCap bounds AddVertex; placing more vertices than counted sets m_failed instead of
    // writing past the array.
    m_vertexCap = numVerts;
    m_writing = true;
    for (int i = 0; i < m_numRoads; ++i) PlaceRows(m_roads[i]);
    for (int i = 0; i < m_numGroups; ++i)
        if (!m_groups[i].simple) PlaceJunctionVertices(m_groups[i]);
    // A mismatch means the counting and placing code disagree on some row or junction.
    if (m_failed || g.numVert != numVerts) return ksverr::kUnknown;

    // Polygons: counted, allocated, written.
    m_writing = false;
    EmitAllPolygons();
    if (m_failed) return ksverr::kUnknown;
    // With no polygons the mesh is cleared, and this is still success.
    if (m_polyCount < 1) {
        g.Clear();
        return 0;
    }
    if (m_polyCount > INT_MAX) return ksverr::kMemory;
    m_polyCap = m_polyCount;
    m_nodeCap = m_nodeCount;
    // Every polygon emitted has three or four corners, so an unsigned char holds its node count.
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, m_polyCap);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, m_nodeCap);
    if (!g.polyNumNodes || !g.polyVInd) return ksverr::kMemory;
    if (m_withData) {
        g.nodeNrm = ksvmem::Alloc<KSVVector3f>(g.memory, m_nodeCap);
        g.nodeUvw = ksvmem::AllocZero<KSVVector3f>(g.memory, m_nodeCap);
        g.nodeCol = ksvmem::Alloc<KSVColor4f>(g.memory, m_nodeCap);
        if (!g.nodeNrm || !g.nodeUvw || !g.nodeCol) return ksverr::kMemory;
    }
    // Counters restart so the writing pass can be checked against the counted totals.
    m_polyCount = m_nodeCount = 0;
    m_writing = true;
    // Direction vectors and codes are computed only in the writing pass; Vec returns zero vectors
    // while they are off, and every choice of which polygons to emit is made from positions, so
    // both passes give the same polygons.
    m_dirs = m_withData;
    EmitAllPolygons();
    if (m_failed || m_polyCount != m_polyCap || m_nodeCount != m_nodeCap) return ksverr::kUnknown;

    if (m_withData && !m_keepDirections) {
        // Travel the other way: every direction turns round, and each lane
        // code's two bytes swap (its place from the middle and from the edge).
        for (int64_t k = 0; k < m_nodeCap; ++k) {
            g.nodeNrm[k] = -g.nodeNrm[k];
            // Lane codes are stored as floats; lround recovers the exact integer, which is exact
            // below 2^24.
            const long v = std::lround(g.nodeCol[k].g);
            // Example: 512 (low 0, high 2) becomes 2, and 769 (low 1, high 3) becomes 259; bits
            // above the two low bytes are kept.
            g.nodeCol[k].g = static_cast<float>((v & ~0xFFFFL) | ((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
        }
    }
    return 0;
}

// ---- rows ----

RowShape Builder::Shape(const Road& r, int k) const
{
    // A row has one column per lane boundary; a +1 road gains a column from row 1 on, since its
    // added lane has zero width in row 0, and a -1 road loses one in the last row, where its
    // ending lane has zero width.
    const int last = r.curve->count - 1;
    const int lanes = r.s.laneCount;
    RowShape shape;
    shape.cols = lanes + 1;
    if (r.s.laneChange == 1 && k >= 1) shape.cols = lanes + 2;
    if (r.s.laneChange == -1 && k == last) shape.cols = lanes;
    // A sidewalk exists at a point only when its width (the colour's r) is above zero.
    shape.left = r.walk[0] && r.walk[0][k].r > 0.0f;
    shape.right = r.walk[1] && r.walk[1][k].r > 0.0f;
    return shape;
}

int64_t Builder::CountRowVertices() const
{
    int64_t n = 0;
    for (int i = 0; i < m_numRoads; ++i)
        for (int k = 0; k < m_roads[i].curve->count; ++k) n += Shape(m_roads[i], k).Vertices();
    return n;
}

// On overflow this returns numVert, an index one past the end, and sets m_failed; callers go on,
// and Run rejects the result.
int Builder::AddVertex(const KSVVector3f& p, const KSVVector3f& tag)
{
    KSVGeometry& g = m_mesh;
    if (g.numVert >= m_vertexCap) {
        m_failed = true;
        return g.numVert;
    }
    g.vertPos[g.numVert] = p;
    if (g.vertMot) g.vertMot[g.numVert] = tag;
    return g.numVert++;
}

// Each control point gets one row, running from the left sidewalk's outer vertex across the road
// to the right sidewalk's outer vertex, in the order EmitStrips and the junction code index into.
void Builder::PlaceRows(Road& r)
{
    const KSVCurve& c = *r.curve;
    Settings& s = r.s;
    const int n = c.count, last = n - 1, lanes = s.laneCount;
    // PrepareRoads guarantees at least two points, so n - 1 is never zero.
    const float inv = 1.0f / static_cast<float>(n - 1);
    // Example: index 1 gives lane 2 when laneChangeSide is false and lane 1 when it is true.
    const int added = s.laneChangeIndex + (s.laneChangeSide ? 0 : 1);  // the lane a +1 road gains
    r.firstVertex = m_mesh.numVert;

    for (int k = 0; k < n; ++k) {
        const KSVCurve::m_struct_ctrlPnt& p = c.points[k];
        KSVMatrix3f frame;
        frame.SetRotationFromDirectionAndUpVector(p.tangent, p.up, p.roll, true);
        const KSVVector3f upAxis{frame.m3, frame.m4, frame.m5}, side{frame.m6, frame.m7, frame.m8};
        // (0, height, lateral) in the point's frame.
        const auto place = [&](float h, float x) {
            return KSVVector3f{h * upAxis.x + x * side.x + p.position.x, h * upAxis.y + x * side.y + p.position.y,
                               h * upAxis.z + x * side.z + p.position.z};
        };
        // Tags the first row 1, the last row 2, and the others 0.
        const float rowTag = k == 0 ? 1.0f : (k == last ? 2.0f : 0.0f);
        // Example: radius 3 and 3 lanes give lanes 2 wide.
        const float w = (p.radius + p.radius) / static_cast<float>(lanes);
        const float kf = static_cast<float>(k);
        float edge = -p.radius;

        // While the width changes, the edge named by the alignment stays put.
        if (k >= 1 && s.laneChange != 0) {
            // Both grow linearly along the curve, e.g. n = 5, k = 2, w = 2 give step 1 and half
            // 0.5; shifting the left edge by the whole step keeps the right edge in place, and
            // shifting by half keeps the middle.
            const float step = (kf * w) * inv;
            const float half = 0.5f * w * kf * inv;
            const uint8_t align = s.laneChangeAlign;
            if (s.laneChange == 1) {
                if (align == 1 || (align == 0 && s.laneChangeSide))
                    edge -= step;
                else if (align != 0 && align != 2)
                    edge -= half;
            } else {
                if (align == 2 || (align == 0 && !s.laneChangeSide))
                    edge += step;
                else if (align != 0 && align != 1)
                    edge += half;
            }
        }

        const RowShape shape = Shape(r, k);
        if (shape.left) {
            const KSVColor4f& wl = r.walk[0][k];  // width, offset, inner height, outer height
            AddVertex(place(wl.a, (edge - wl.g) - wl.r), {2.0f, rowTag, 0.0f});
            AddVertex(place(wl.b, edge - wl.g), {1.0f, rowTag, 0.0f});
        }
        // The road vertex indices are recorded only for junction work; Column reads them to find
        // an end's row.
        if (m_junctions) {
            if (k == 0) s.startRoadVertex = m_mesh.numVert;
            if (k == last) s.endRoadVertex = m_mesh.numVert;
        }
        float x = edge;
        for (int j = 0; j < shape.cols; ++j) {
            AddVertex(place(0.0f, x), {0.0f, rowTag, 0.0f});
            if (j + 1 == shape.cols) break;
            float width = w;
            // The ending lane of a -1 road shrinks from w toward zero, and the added lane of a +1
            // road grows from zero to w; with n = 5, k = 2, w = 2 either is 1 wide.
            if (s.laneChange == -1 && k > 0 && k < last && j == s.laneChangeIndex)
                width = (1.0f - inv * kf) * w;
            else if (s.laneChange == 1 && k >= 1 && j == added)
                width = (kf * w) * inv;
            x += width;
        }
        if (shape.right) {
            const KSVColor4f& wr = r.walk[1][k];
            // Mirrors the left side: the inner vertex comes first, then the outer, tagged -1 and
            // -2.
            AddVertex(place(wr.b, x + wr.g), {-1.0f, rowTag, 0.0f});
            AddVertex(place(wr.a, (x + wr.g) + wr.r), {-2.0f, rowTag, 0.0f});
        }
        // The end rows' sidewalk flags are kept in the settings for the junction and connection
        // code.
        if (k == 0) {
            s.startWalkLeft = shape.left;
            s.startWalkRight = shape.right;
        }
        if (k == last) {
            s.endWalkLeft = shape.left;
            s.endWalkRight = shape.right;
        }
    }
    // The written-back settings carry the vertex indices and flags set above.
    KSVGeometry::SetRoadSettings(*r.curve, s);
}

// ---- polygons ----

KSVVector3f Builder::Vec(int from, int to) const
{
    // Zero vectors when directions are off.
    if (!m_dirs) return KSVVector3f{0.0f, 0.0f, 0.0f};
    return Pos(to) - Pos(from);
}

// Any corner outside the placed vertices sets m_failed, which stops every later Polygon call in
// both passes; without writing, only the totals grow.
void Builder::Polygon(int n, const int* corners, const KSVVector3f* dirs, const float* codes, float laneCode)
{
    KSVGeometry& g = m_mesh;
    for (int i = 0; i < n; ++i)
        if (corners[i] < 0 || corners[i] >= g.numVert) m_failed = true;
    if (m_failed) return;
    if (!m_writing) {
        ++m_polyCount;
        m_nodeCount += n;
        return;
    }
    // Exceeding the counted totals means the two passes emitted different polygons.
    if (m_polyCount >= m_polyCap || m_nodeCount + n > m_nodeCap) {
        m_failed = true;
        return;
    }
    g.polyNumNodes[m_polyCount] = static_cast<unsigned char>(n);
    for (int i = 0; i < n; ++i) {
        const int64_t k = m_nodeCount + i;
        g.polyVInd[k] = corners[i];
        if (m_dirs) {
            g.nodeNrm[k] = dirs[i];
            g.nodeCol[k] = KSVColor4f{codes[i], laneCode, 0.0f, 0.0f};
        }
    }
    ++m_polyCount;
    m_nodeCount += n;
    // numPoly is kept equal to the written count, so the mesh's polygon data stays consistent
    // after each write.
    g.numPoly = static_cast<int>(m_polyCount);
}

// Each corner takes the direction of the line it lies on (from1 to to1, or from2 to to2) times
// sign; a corner on both takes their average, and a corner on neither takes the second line's.
void Builder::LinePolygon(int n, const int* corners, int from1, int to1, int from2, int to2, float sign, float code,
                          float laneCode)
{
    KSVVector3f dirs[4];
    const float codes[4] = {code, code, code, code};
    if (m_dirs) {
        const KSVVector3f l1 = Vec(from1, to1) * sign, l2 = Vec(from2, to2) * sign;
        for (int i = 0; i < n; ++i) {
            const int v = corners[i];
            const bool on1 = v == from1 || v == to1, on2 = v == from2 || v == to2;
            dirs[i] = on1 && on2 ? (l1 + l2) * 0.5f : (on1 ? l1 : l2);
        }
    }
    Polygon(n, corners, dirs, codes, laneCode);
}

void Builder::Quad(int c0, int c1, int c2, int c3, int f1, int t1, int f2, int t2, float sign, float code,
                   float laneCode)
{
    const int corners[4] = {c0, c1, c2, c3};
    LinePolygon(4, corners, f1, t1, f2, t2, sign, code, laneCode);
}

void Builder::Tri(int c0, int c1, int c2, int f1, int t1, int f2, int t2, float sign, float code, float laneCode)
{
    const int corners[3] = {c0, c1, c2};
    LinePolygon(3, corners, f1, t1, f2, t2, sign, code, laneCode);
}

// Walks consecutive row pairs; fa and fb are the first vertices of the two rows, found by adding
// each row's vertex count.
void Builder::EmitStrips(const Road& r, int first)
{
    const Settings& s = r.s;
    const int n = r.curve->count, last = n - 1;
    // A +1 road has one more lane polygon per segment, which is zero-width at row 0.
    const int lanes = s.laneCount + (s.laneChange == 1 ? 1 : 0);  // lane polygons per segment
    const int reverse = s.reverseLaneCount;
    const int added = s.laneChangeIndex + (s.laneChangeSide ? 0 : 1);
    // The lane that is a single column in a row (-1: none): the added lane in
    // the first row, the ending lane in the last.
    const auto collapsed = [&](int k) {
        if (s.laneChange == 1 && k == 0) return added;
        if (s.laneChange == -1 && k == last) return static_cast<int>(s.laneChangeIndex);
        return -1;
    };
    constexpr float kLeftWalk = 18.0f, kRightWalk = 34.0f, kAgainst = 17.0f, kWith = 33.0f;

    int fa = first;
    RowShape A = Shape(r, 0);
    for (int k = 0; k < last; ++k) {
        const RowShape B = Shape(r, k + 1);
        const int fb = fa + A.Vertices();
        // The road's first column follows the two left sidewalk vertices when that row has them.
        const int road0a = fa + 2 * A.left, road0b = fb + 2 * B.left;

        // Left sidewalk: a side missing in a row collapses onto that row's road edge.
        {
            const int oa = fa, ia = fa + 1, ob = fb, ib = fb + 1;
            if (A.left && B.left) {
                Quad(ia, ib, ob, oa, ia, ib, oa, ob, -1.0f, kLeftWalk);
                Quad(road0a, road0b, ib, ia, road0a, road0b, ia, ib, -1.0f, kLeftWalk);
            } else if (A.left) {
                Tri(road0b, oa, ia, oa, road0b, ia, road0b, -1.0f, kLeftWalk);
                Tri(road0b, ia, road0a, ia, road0b, road0a, road0b, -1.0f, kLeftWalk);
            } else if (B.left) {
                Tri(ob, road0a, ib, road0a, ob, road0a, ib, -1.0f, kLeftWalk);
                Tri(ib, road0a, road0b, road0a, ib, road0a, road0b, -1.0f, kLeftWalk);
            }
        }

        // Lanes, left to right; a lane of zero width in a row is one column there.
        const int xa = collapsed(k), xb = collapsed(k + 1);
        for (int j = 0; j < lanes; ++j) {
            // Columns after a collapsed lane shift down by one; e.g. with lane 1 collapsed, lane 1
            // is the single column road0a + 1, and lane 2 runs from road0a + 1 to road0a + 2.
            const int aL = road0a + j - (xa >= 0 && j > xa), aR = aL + (j != xa);
            const int bL = road0b + j - (xb >= 0 && j > xb), bR = bL + (j != xb);
            // Lanes below reverseLaneCount run against the curve, so their direction vectors are
            // turned round and given the other code.
            const bool against = j < reverse;
            const float sign = against ? -1.0f : 1.0f, code = against ? kAgainst : kWith;
            const float lane = LaneCode(j, lanes, reverse);
            if (aL == aR)
                Tri(aL, bR, bL, aL, bL, aL, bR, sign, code, lane);
            else if (bL == bR)
                Tri(bL, aL, aR, aL, bL, aR, bL, sign, code, lane);
            else
                Quad(bL, aL, aR, bR, aL, bL, aR, bR, sign, code, lane);
        }

        // Right sidewalk.
        {
            // la and lb are the last road columns; the right sidewalk's inner and outer vertices
            // follow them.
            const int la = road0a + A.cols - 1, lb = road0b + B.cols - 1;
            const int ia = la + 1, oa = la + 2, ib = lb + 1, ob = lb + 2;
            if (A.right && B.right) {
                Quad(lb, la, ia, ib, la, lb, ia, ib, 1.0f, kRightWalk);
                Quad(ib, ia, oa, ob, ia, ib, oa, ob, 1.0f, kRightWalk);
            } else if (A.right) {
                Tri(lb, la, ia, la, lb, ia, lb, 1.0f, kRightWalk);
                Tri(lb, ia, oa, ia, lb, oa, lb, 1.0f, kRightWalk);
            } else if (B.right) {
                Tri(lb, la, ib, la, lb, la, ib, 1.0f, kRightWalk);
                Tri(ib, la, ob, la, ib, la, ob, 1.0f, kRightWalk);
            }
        }
        // Row B becomes the next segment's first row.
        fa = fb;
        A = B;
    }
}

// Roads come before groups; the order only has to be the same in both passes, since Run compares
// their counts.
void Builder::EmitAllPolygons()
{
    for (int i = 0; i < m_numRoads; ++i) EmitStrips(m_roads[i], m_roads[i].firstVertex);
    for (int i = 0; i < m_numGroups; ++i) {
        if (m_groups[i].simple)
            EmitConnection(m_groups[i]);
        else
            EmitJunction(m_groups[i]);
    }
}

}  // namespace ksvroads
