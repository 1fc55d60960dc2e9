// The tetrahedral step: six tetrahedra about the diagonal from corner 1 to
// corner 7, each cut by a 16-case table. Complementary cases cut the same
// points and face opposite ways (case 15 - k lists case k's vertices in
// reverse), and no case is ambiguous, so neighbouring cubes always agree.
// Also the public edge interpolation, VertexInterp.
#include "ksvlib/grid/raster/KSVPolygonise.h"

#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"

namespace {

// One vertex: interpolated from tetrahedron corner `from` toward `to`
// (0 = a, 1 = b, 2 = c, 3 = d).
struct TetraVertex
{
    int8_t from, to;
};

struct TetraCase
{
    int8_t triangles;
    TetraVertex v[6];
};

constexpr int8_t A = 0, B = 1, C = 2, D = 3;

// Indexed by the case number: bit 1 a inside, 2 b, 4 c, 8 d.
constexpr TetraCase kCases[16] = {
    {0, {}},
    {1, {{A, D}, {A, C}, {A, B}}},
    {1, {{B, C}, {B, D}, {B, A}}},
    {2, {{A, D}, {A, C}, {B, D}, {A, C}, {B, C}, {B, D}}},
    {1, {{C, D}, {C, B}, {C, A}}},
    {2, {{A, D}, {C, D}, {A, B}, {C, D}, {B, C}, {A, B}}},
    {2, {{C, D}, {B, D}, {A, B}, {A, B}, {A, C}, {C, D}}},
    {1, {{D, A}, {D, C}, {D, B}}},
    {1, {{D, B}, {D, C}, {D, A}}},
    {2, {{A, B}, {B, D}, {C, D}, {C, D}, {A, C}, {A, B}}},
    {2, {{A, B}, {C, D}, {A, D}, {A, B}, {B, C}, {C, D}}},
    {1, {{C, A}, {C, B}, {C, D}}},
    {2, {{B, D}, {A, C}, {A, D}, {B, D}, {B, C}, {A, C}}},
    {1, {{B, A}, {B, D}, {B, C}}},
    {1, {{A, B}, {A, C}, {A, D}}},
    {0, {}},
};

constexpr int TetraCaseOf(int cube, const int8_t (&t)[4])
{
    return (cube >> t[0] & 1) | (cube >> t[1] & 1) << 1 | (cube >> t[2] & 1) << 2 | (cube >> t[3] & 1) << 3;
}

struct TetraCounts
{
    uint8_t n[256];
};

constexpr TetraCounts MakeTetraCounts()
{
    TetraCounts c{};
    for (int cube = 0; cube < 256; ++cube) {
        int n = 0;
        for (const auto& t : ksvsurf::kTetrahedra) n += kCases[TetraCaseOf(cube, t)].triangles;
        c.n[cube] = static_cast<uint8_t>(n);
    }
    return c;
}

constexpr TetraCounts kTetraCounts = MakeTetraCounts();

}  // namespace

const uint8_t (&ksvsurf::kTetraTriangles)[256] = kTetraCounts.n;

namespace {

using VertexFn = void (*)(ksvsurf::IsoCut, const KSVVector3f&, const KSVVector3f&, float, float, KSVVector3f&);

template <VertexFn Vertex>
char CutTetrahedron(const KSVVector3f* positions, const float* values, char a, char b, char c, char d,
                    ksvsurf::IsoCut cut, KSVVector3f* out)
{
    const float iso = cut.iso;
    const int q[4] = {a, b, c, d};
    int index = 0;
    for (int k = 0; k < 4; ++k)
        if (values[q[k]] < iso) index |= 1 << k;
    const TetraCase& tc = kCases[index];
    for (int v = 0; v < 3 * tc.triangles; ++v) {
        const int p = q[tc.v[v].from], r = q[tc.v[v].to];
        Vertex(cut, positions[p], positions[r], values[p], values[r], out[v]);
    }
    return static_cast<char>(tc.triangles);
}

}  // namespace

int ksvsurf::TetraCutEnds(int cube, int t, int8_t (*ends)[2])
{
    const int8_t(&q)[4] = kTetrahedra[t];
    const TetraCase& tc = kCases[TetraCaseOf(cube, q)];
    for (int v = 0; v < 3 * tc.triangles; ++v) {
        ends[v][0] = q[tc.v[v].from];
        ends[v][1] = q[tc.v[v].to];
    }
    return 3 * tc.triangles;
}

void VertexInterp(float iso, const KSVVector3f& p1, const KSVVector3f& p2, float value1, float value2,
                  KSVVector3f& out)
{
    ksvsurf::InterpolatedVertex(ksvsurf::IsoCut(iso), p1, p2, value1, value2, out);
}

char PolygoniseTri(const KSVVector3f* positions, const float* values, char a, char b, char c, char d, float iso,
                   KSVVector3f* out)
{
    return CutTetrahedron<ksvsurf::InterpolatedVertex>(positions, values, a, b, c, d, ksvsurf::IsoCut(iso), out);
}

char ksvsurf::PolygoniseTriShared(const KSVVector3f* positions, const float* values, char a, char b, char c, char d,
                                  IsoCut cut, KSVVector3f* out)
{
    return CutTetrahedron<SharedEdgeVertex>(positions, values, a, b, c, d, cut, out);
}
