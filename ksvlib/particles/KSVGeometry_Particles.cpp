// Meshes from particle records: one disc, quad, sphere, box, cylinder, cone
// or placed instance mesh per particle, in array order, each placed by its
// record's matrix, with optional motions, corner normals, colours and UVWs.
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVMeshBuild.h"
#include "ksvlib/meshops/KSVMeshArrays.h"
#include "ksvlib/particles/KSVParticle.h"

namespace {

using ksvmesh::MeshBuilder;

// Lengths below this count as zero: Normalised leaves such a vector as it is, so a zero direction
// stays zero instead of dividing by zero.
constexpr float kTiny = 1e-15f;
constexpr float kPi = 3.1415927f;

// The local unit shapes placed by one particle's matrix.
struct Placement
{
    // Held by reference, so the Placement must not outlive the particle record whose matrix it
    // names.
    const KSVMatrix4f& m;

    KSVVector3f Point(float x, float y, float z) const { return TransformPoint(m, x, y, z); }
    KSVVector3f Point(const KSVVector3f& p) const { return TransformPoint(m, p); }

    // A direction turned by the 3x3 part and normalised (kept as it is when shorter than kTiny).
    KSVVector3f Dir(const KSVVector3f& d) const
    {
        // Only the 3x3 part is applied, with no translation, so a direction is turned and scaled
        // but never moved.
        const KSVVector3f t{d.x * m.m0 + d.y * m.m4 + d.z * m.m8, d.x * m.m1 + d.y * m.m5 + d.z * m.m9,
                            d.x * m.m2 + d.y * m.m6 + d.z * m.m10};
        return Normalised(t);
    }

    static KSVVector3f Normalised(const KSVVector3f& v)
    {
        const float len = v.Length();
        return len < kTiny ? v : v * (1.0f / len);
    }
};

// The corners of one particle as they are written: index, and normal and
// UVW where the mesh has those arrays.
struct Corners
{
    // Each pointer already points at this particle's first entry; p and k count polygons and
    // corners from there, so after a fill k is the particle's corner count.
    unsigned char* counts;
    int* idx;
    KSVVector3f* nrm;
    KSVVector3f* uvw;
    // Added to every local vertex number, so shapes number their vertices from 0.
    int base;  // the particle's first vertex
    int64_t k = 0, p = 0;

    // The count is stored in one byte; resolutions are capped at 255, so round shapes fit.
    void Polygon(int corners) { counts[p++] = static_cast<unsigned char>(corners); }
    void Corner(int v, const KSVVector3f& normal, float u, float w)
    {
        idx[k] = base + v;
        if (nrm) nrm[k] = normal;
        // The two UV values go to x and y; the third component is always 0.
        if (uvw) uvw[k] = KSVVector3f{u, w, 0.0f};
        ++k;
    }
};

// The box's corner UVWs per quad, a cross layout.
const float kBoxUV[6][4][2] = {
    {{0.333f, 0.75f}, {0.333f, 0.5f}, {0.666f, 0.5f}, {0.666f, 0.75f}},
    {{0.333f, 0.0f}, {0.666f, 0.0f}, {0.666f, 0.25f}, {0.333f, 0.25f}},
    {{0.0f, 0.5f}, {0.0f, 0.25f}, {0.333f, 0.25f}, {0.333f, 0.5f}},
    {{1.0f, 0.5f}, {0.666f, 0.5f}, {0.666f, 0.25f}, {1.0f, 0.25f}},
    {{0.333f, 0.75f}, {0.666f, 0.75f}, {0.666f, 1.0f}, {0.333f, 1.0f}},
    {{0.333f, 0.5f}, {0.333f, 0.25f}, {0.666f, 0.25f}, {0.666f, 0.5f}},
};
// Indexed by the same face number p as kBoxUV and ksvmesh::kBoxQuads in Box.
const KSVVector3f kBoxNormals[6] = {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}};

class ParticleMesher
{
public:
    struct Options
    {
        bool normals, motions, colors, uvws;
        float resolution;
        const float* resolutionScales;
        // Bounds on the segment count of round shapes, set by SetGeometryFromParticles so that 5
        // <= lo <= hi <= 255.
        int lo, hi;
        const char* selection;
        bool sizeFilter;
        float minSize;
    };

    ParticleMesher(KSVGeometry& g, const KSVParticle* particles, int count, const Options& o)
        : m_g(g), m_particles(particles), m_count(count), m_o(o), m_circles(g.memory)
    {
    }

    // Both walks: blocks are taken particle by particle, and written when filling.
    int Walk(MeshBuilder& b)
    {
        // Skips and counts depend only on the records and options, so each walk leaves out the
        // same particles and takes the same block sizes, in array order.
        for (int i = 0; i < m_count; ++i) {
            const KSVParticle& q = m_particles[i];
            if (LeftOut(i, q)) continue;
            int n = 0;
            const float* circle = nullptr;
            // n stays 0 for quads, boxes and instances, whose counts do not use it.
            if (IsRound(q.shape)) {
                n = Resolution(i, q);
                // The unit circle table is only needed to write positions, so it is fetched only
                // on the filling walk.
                if (b.Filling() && !(circle = m_circles.Get(n))) return ksverr::kMemory;
            }
            int64_t nv, np, nc;
            KSVGeometry* inst = nullptr;
            if (q.shape == KSVParticle::shapeInstance) {
                if (const int code = Instance(q, inst, nv, np, nc)) return code;
            } else if (!Counts(q.shape, n, nv, np, nc)) {
                return ksverr::kUnsupportedParticleShape;
            }
            // Take reserves nv vertices, np polygons and nc corners; a refusal stops the walk with
            // the builder's own code.
            if (!b.Take(nv, np, nc)) return b.TakeFailure();
            if (b.Filling()) Fill(b, q, n, circle, inst);
        }
        return 0;
    }

private:
    static bool IsRound(int shape)
    {
        return shape == KSVParticle::shapeDisc || shape == KSVParticle::shapeSphere ||
               shape == KSVParticle::shapeCylinder || shape == KSVParticle::shapeCone;
    }

    bool LeftOut(int i, const KSVParticle& q) const
    {
        if (m_o.selection && m_o.selection[i] == 0) return true;
        // All three scales must be strictly greater than minSize, so a particle flat on one axis
        // is left out.
        return m_o.sizeFilter && !(q.scale.x > m_o.minSize && q.scale.y > m_o.minSize && q.scale.z > m_o.minSize);
    }

    int Resolution(int i, const KSVParticle& q) const
    {
        // A negative s asks for -s segments directly, e.g. -12 gives 12. Otherwise the count grows
        // with the largest scale: resolution 2, largest scale 3 gives pi * 2 * 3, about 18.85,
        // before clamping to lo..hi.
        const float s = m_o.resolution * (m_o.resolutionScales ? m_o.resolutionScales[i] : 1.0f);
        const float biggest = std::fmax(q.scale.x, std::fmax(q.scale.y, q.scale.z));
        const double x = s < 0.0f ? -static_cast<double>(s) : static_cast<double>(kPi * s * biggest);
        return static_cast<int>(ksvmesh::NearestClamped(x, m_o.lo, m_o.hi));
    }

    static bool Counts(int shape, int64_t n, int64_t& nv, int64_t& np, int64_t& nc)
    {
        // Counts for the sphere with n = 8, r = 4: two poles and four rings of 8 make 34 vertices.
        // It has 8 + 24 + 8 = 40 polygons, and 24 + 24 + 96 = 144 corners. That matches 6n + 4n(r
        // - 1).
        const int64_t r = n / 2;
        switch (shape) {
        case KSVParticle::shapeDisc: nv = n, np = 1, nc = n; return true;
        case KSVParticle::shapeQuad: nv = 4, np = 1, nc = 4; return true;
        case KSVParticle::shapeSphere: nv = n * r + 2, np = n * (r + 1), nc = 6 * n + 4 * n * (r - 1); return true;
        case KSVParticle::shapeBox: nv = 8, np = 6, nc = 24; return true;
        // Two rings of n vertices, two n-gon caps and n side quads: n + n + 4n corners.
        case KSVParticle::shapeCylinder: nv = 2 * n, np = n + 2, nc = 6 * n; return true;
        // An apex and one ring, one n-gon base and n side triangles: n + 3n corners.
        case KSVParticle::shapeCone: nv = n + 1, np = n + 1, nc = 4 * n; return true;
        default: return false;
        }
    }

    // The instance mesh of a record and its counts. A mesh whose polygons
    // cannot be read whole (no position array, no corner arrays where it has
    // corners, a corner naming no vertex) is refused, so nothing is read past
    // its arrays.
    static int Instance(const KSVParticle& q, KSVGeometry*& inst, int64_t& nv, int64_t& np, int64_t& nc)
    {
        // A direct instance pointer wins over the reference; with neither, the record is refused.
        inst = q.instance ? q.instance : (q.instanceRef ? *q.instanceRef : nullptr);
        if (!inst) return ksverr::kInstanceNull;
        if (!inst->vertPos || inst->numVert < 0 || inst->numPoly < 0 || !ksvmesh::CornersValid(*inst))
            return ksverr::kInstanceInvalid;
        nv = inst->numVert;
        np = inst->numPoly;
        nc = inst->GetNumNodes();
        return 0;
    }

    void Fill(const MeshBuilder& b, const KSVParticle& q, int n, const float* circle, KSVGeometry* inst)
    {
        KSVGeometry& g = m_g;
        const Placement at{q.matrix};
        KSVVector3f* pos = g.vertPos + b.v;
        Corners c{g.polyNumNodes + b.p, g.polyVInd + b.k, g.nodeNrm ? g.nodeNrm + b.k : nullptr,
                  g.nodeUvw ? g.nodeUvw + b.k : nullptr, static_cast<int>(b.v)};
        int64_t verts = 0;
        switch (q.shape) {
        case KSVParticle::shapeDisc: verts = Disc(at, pos, c, n, circle); break;
        case KSVParticle::shapeQuad: verts = Quad(at, pos, c); break;
        case KSVParticle::shapeSphere: verts = Sphere(at, pos, c, n, circle); break;
        case KSVParticle::shapeBox: verts = Box(at, pos, c); break;
        case KSVParticle::shapeCylinder: verts = Cylinder(at, pos, c, n, circle); break;
        case KSVParticle::shapeCone: verts = Cone(at, pos, c, n, circle); break;
        default: verts = Instance(at, pos, c, *inst); break;
        }
        // Every vertex of the particle moves with the record's velocity.
        if (g.vertMot)
            for (int64_t v = 0; v < verts; ++v) g.vertMot[b.v + v] = q.velocity;
        if (g.nodeCol) {
            // An instance's own corner colours are copied corner for corner; otherwise every
            // corner takes the record's colour. c.k is the corner count just written.
            if (inst && inst->nodeCol) {
                for (int64_t k = 0; k < c.k; ++k) g.nodeCol[b.k + k] = inst->nodeCol[k];
            } else {
                for (int64_t k = 0; k < c.k; ++k) g.nodeCol[b.k + k] = q.color;
            }
        }
    }

    // Each shape writes its vertices and corners and returns its vertex count.

    static int64_t Disc(const Placement& at, KSVVector3f* pos, Corners& c, int n, const float* circle)
    {
        // The unit circle lies in the local xz plane at y = 0, read as (x, z) pairs.
        for (int k = 0; k < n; ++k) pos[k] = at.Point(circle[2 * k], 0.0f, circle[2 * k + 1]);
        const KSVVector3f up = c.nrm ? at.Dir({0, 1, 0}) : KSVVector3f{};
        c.Polygon(n);
        for (int k = 0; k < n; ++k) {
            const float x = circle[2 * k], z = circle[2 * k + 1];
            // Maps x and z from -1..1 onto 0..1, with the second coordinate flipped.
            c.Corner(k, up, 0.5f + 0.5f * x, 0.5f - 0.5f * z);
        }
        return n;
    }

    static int64_t Quad(const Placement& at, KSVVector3f* pos, Corners& c)
    {
        // The vertices lie in grid order, so the corners below go 0, 1, 3, 2 to walk round the
        // edge rather than across it.
        pos[0] = at.Point(-1, 0, 1);
        pos[1] = at.Point(1, 0, 1);
        pos[2] = at.Point(-1, 0, -1);
        pos[3] = at.Point(1, 0, -1);
        const KSVVector3f up = c.nrm ? at.Dir({0, 1, 0}) : KSVVector3f{};
        c.Polygon(4);
        c.Corner(0, up, 0, 0);
        c.Corner(1, up, 1, 0);
        c.Corner(3, up, 1, 1);
        c.Corner(2, up, 0, 1);
        return 4;
    }

    static int64_t Sphere(const Placement& at, KSVVector3f* pos, Corners& c, int n, const float* circle)
    {
        const int r = n / 2;
        // The r rings and the two poles split the half turn into r + 1 equal steps. Ring j sits at
        // angle j * step from the bottom pole, at height -cos and radius sin.
        const float step = kPi / static_cast<float>(r + 1);
        pos[0] = at.Point(0, -1, 0);
        float t = 0.0f;
        for (int j = 1; j <= r; ++j) {
            t += step;
            const float st = std::sin(t), ct = std::cos(t);
            KSVVector3f* ring = pos + 1 + (j - 1) * n;
            for (int k = 0; k < n; ++k) ring[k] = at.Point(st * circle[2 * k], -ct, st * circle[2 * k + 1]);
        }
        const int top = 1 + r * n;
        pos[top] = at.Point(0, 1, 0);

        // u(k): k steps of 1/n summed (u(n) is the seam, near 1); v(j) = j / (r + 1).
        float u[256];
        u[0] = 0.0f;
        for (int k = 0; k < n; ++k) u[k + 1] = u[k] + 1.0f / static_cast<float>(n);
        const auto v = [r](int j) { return static_cast<float>(j) / static_cast<float>(r + 1); };
        const KSVVector3f origin = at.Point(0, 0, 0);
        // A corner normal here is the normalised direction from the placed centre to the placed
        // vertex.
        const auto corner = [&](int vertex, float cu, float cv) {
            c.Corner(vertex, c.nrm ? Placement::Normalised(pos[vertex] - origin) : KSVVector3f{}, cu, cv);
        };
        // k % n folds the seam index n back to the ring's first vertex, while the UVs use u[n] so
        // the seam gets its own texture edge.
        const auto R = [n](int j, int k) { return 1 + (j - 1) * n + k % n; };
        // A fan of triangles from the bottom pole to ring 1.
        for (int k = 0; k < n; ++k) {
            c.Polygon(3);
            corner(0, 0.5f, 0.0f);
            corner(R(1, k + 1), u[k + 1], v(1));
            corner(R(1, k), u[k], v(1));
        }
        // Quads between consecutive rings; with r = 1 this loop does nothing.
        for (int j = 1; j < r; ++j)
            for (int k = 0; k < n; ++k) {
                c.Polygon(4);
                corner(R(j, k), u[k], v(j));
                corner(R(j, k + 1), u[k + 1], v(j));
                corner(R(j + 1, k + 1), u[k + 1], v(j + 1));
                corner(R(j + 1, k), u[k], v(j + 1));
            }
        for (int k = 0; k < n; ++k) {
            c.Polygon(3);
            corner(R(r, k), u[k], v(r));
            corner(R(r, k + 1), u[k + 1], v(r));
            corner(top, 0.5f, 1.0f);
        }
        // The top pole is the last vertex, so there are 1 + r * n + 1 vertices, as Counts gives.
        return top + 1;
    }

    static int64_t Box(const Placement& at, KSVVector3f* pos, Corners& c)
    {
        // Bit 0 of i picks x, bit 1 picks y and bit 2 picks z, each at -1 or +1.
        for (int i = 0; i < 8; ++i)
            pos[i] = at.Point((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f);
        for (int p = 0; p < 6; ++p) {
            const KSVVector3f nrm = c.nrm ? at.Dir(kBoxNormals[p]) : KSVVector3f{};
            c.Polygon(4);
            for (int k = 0; k < 4; ++k) c.Corner(ksvmesh::kBoxQuads[p][k], nrm, kBoxUV[p][k][0], kBoxUV[p][k][1]);
        }
        return 8;
    }

    // U(n, n) is exactly 1, so the last side quad reaches the right edge of the texture.
    static float U(int k, int n) { return static_cast<float>(k) / static_cast<float>(n); }

    static int64_t Cylinder(const Placement& at, KSVVector3f* pos, Corners& c, int n, const float* circle)
    {
        for (int k = 0; k < n; ++k) {
            pos[k] = at.Point(circle[2 * k], -1.0f, circle[2 * k + 1]);
            pos[n + k] = at.Point(circle[2 * k], 1.0f, circle[2 * k + 1]);
        }
        const bool wantN = c.nrm != nullptr;
        const KSVVector3f down = wantN ? at.Dir({0, -1, 0}) : KSVVector3f{};
        const KSVVector3f up = wantN ? at.Dir({0, 1, 0}) : KSVVector3f{};
        c.Polygon(n);
        // The bottom cap walks the ring backwards, so its winding faces the opposite way from the
        // top cap.
        for (int j = 0; j < n; ++j) {
            const int k = n - 1 - j;
            // The bottom cap maps into the square round (0.25, 0.25) and the top cap round (0.75,
            // 0.75), each with radius 0.25. The sides take v from 0.5 to 1.
            c.Corner(k, down, 0.25f * circle[2 * k] + 0.25f, 0.25f * circle[2 * k + 1] + 0.25f);
        }
        c.Polygon(n);
        for (int k = 0; k < n; ++k)
            c.Corner(n + k, up, 0.25f * circle[2 * k] + 0.75f, -0.25f * circle[2 * k + 1] + 0.75f);
        const auto side = [&](int k) {
            return wantN ? at.Dir({circle[2 * (k % n)], 0.0f, circle[2 * (k % n) + 1]}) : KSVVector3f{};
        };
        // Each side normal is carried to the next quad, so it is worked out once per ring vertex;
        // side(n) folds back to side(0).
        KSVVector3f nk = side(0);
        for (int k = 0; k < n; ++k) {
            const int k1 = (k + 1) % n;
            const KSVVector3f nk1 = side(k + 1);
            c.Polygon(4);
            c.Corner(k, nk, U(k, n), 0.5f);
            c.Corner(k1, nk1, U(k + 1, n), 0.5f);
            c.Corner(n + k1, nk1, U(k + 1, n), 1.0f);
            c.Corner(n + k, nk, U(k, n), 1.0f);
            nk = nk1;
        }
        return 2 * n;
    }

    static int64_t Cone(const Placement& at, KSVVector3f* pos, Corners& c, int n, const float* circle)
    {
        pos[0] = at.Point(0, 1, 0);
        // The apex is vertex 0 at y = 1, so circle point k is vertex 1 + k on the base ring at y =
        // -1.
        for (int k = 0; k < n; ++k) pos[1 + k] = at.Point(circle[2 * k], -1.0f, circle[2 * k + 1]);
        const bool wantN = c.nrm != nullptr;
        const KSVVector3f down = wantN ? at.Dir({0, -1, 0}) : KSVVector3f{};
        c.Polygon(n);
        for (int j = 0; j < n; ++j) {
            const int k = n - 1 - j;  // vertex n - j holds circle point n - j - 1
            c.Corner(n - j, down, 0.25f * circle[2 * k] + 0.25f, 0.25f * circle[2 * k + 1] + 0.25f);
        }
        const auto slope = [&](int k) {
            // For a radius 1 and height 2 the side rises 2 over 1 outward, so (x, 0.5, z) is
            // perpendicular to it.
            return wantN ? at.Dir({circle[2 * (k % n)], 0.5f, circle[2 * (k % n) + 1]}) : KSVVector3f{};
        };
        KSVVector3f ck = slope(0);
        for (int k = 0; k < n; ++k) {
            const KSVVector3f ck1 = slope(k + 1);
            c.Polygon(3);
            // The apex has no single normal: each triangle gives it the normalised mean of its two
            // base-edge normals.
            c.Corner(0, wantN ? Placement::Normalised((ck + ck1) * 0.5f) : KSVVector3f{}, 0.5f, 1.0f);
            c.Corner(1 + k, ck, U(k, n), 0.5f);
            c.Corner(1 + (k + 1) % n, ck1, U(k + 1, n), 0.5f);
            ck = ck1;
        }
        return n + 1;
    }

    static int64_t Instance(const Placement& at, KSVVector3f* pos, Corners& c, KSVGeometry& inst)
    {
        for (int v = 0; v < inst.numVert; ++v) pos[v] = at.Point(inst.vertPos[v]);
        // Vertex normals are worked out from the instance only when the output wants normals and
        // the instance has no corner normals; if that gives none, normals are zero.
        const KSVVector3f* vn = (c.nrm && !inst.nodeNrm) ? inst._DynGetVertNrm() : nullptr;
        const int64_t nodes = inst.GetNumNodes();
        for (int p = 0; p < inst.numPoly; ++p) c.Polygon(inst.polyNumNodes[p]);
        const KSVVector3f zero{0.0f, 0.0f, 0.0f};
        for (int64_t k = 0; k < nodes; ++k) {
            const int v = inst.polyVInd[k];
            KSVVector3f nrm = zero;
            if (c.nrm) nrm = at.Dir(inst.nodeNrm ? inst.nodeNrm[k] : (vn ? vn[v] : zero));
            // UVWs are copied unchanged; only positions and normals are placed by the matrix.
            const KSVVector3f uvw = inst.nodeUvw ? inst.nodeUvw[k] : zero;
            c.idx[c.k] = c.base + v;
            if (c.nrm) c.nrm[c.k] = nrm;
            if (c.uvw) c.uvw[c.k] = uvw;
            ++c.k;
        }
        return inst.numVert;
    }

    KSVGeometry& m_g;
    const KSVParticle* m_particles;
    int m_count;
    Options m_o;
    ksvmesh::UnitCircles m_circles;
};

}  // namespace

int KSVGeometry::SetGeometryFromParticles(const KSVParticle* particles, int count, unsigned char withNormals,
                                          unsigned char withMotions, unsigned char withColors,
                                          unsigned char withUVWs, float resolution, const float* resolutionScales,
                                          int minResolution, int maxResolution, const char* selection,
                                          unsigned char useMinSize, float minSize)
{
    // The mesh is cleared first, so every early return below leaves it empty.
    Clear();
    if (count < 1) return 0;
    if (!particles) return ksverr::kNullPointer;
    // With no particle selected the result is an empty mesh and success.
    if (!ksvmesh::AnySelected(selection, count)) return 0;

    ParticleMesher::Options o;
    o.normals = withNormals != 0;
    o.motions = withMotions != 0;
    o.colors = withColors != 0;
    o.uvws = withUVWs != 0;
    o.resolution = resolution;
    o.resolutionScales = resolutionScales;
    // The low bound is raised to at least 5 and capped at 255. If the high bound is below it, it
    // is lifted to match, e.g. min 3, max 2 gives 5..5.
    o.lo = minResolution <= 4 ? 5 : (minResolution < 255 ? minResolution : 255);
    o.hi = maxResolution < 255 ? maxResolution : 255;
    if (o.hi < o.lo) o.hi = o.lo;
    o.selection = selection;
    // A negative minSize turns the filter off.
    o.sizeFilter = useMinSize != 0 && minSize >= 0.0f;
    o.minSize = minSize;

    ParticleMesher mesher(*this, particles, count, o);
    MeshBuilder b(*this);
    // Build is given the walk as a callback and which optional arrays to make.
    return b.Build(MeshBuilder::ExtrasOf(o.motions, o.normals, o.uvws, o.colors), [&] { return mesher.Walk(b); });
}
