#pragma once
// Small hand-built meshes for the mesh tests. Every array goes through the
// mesh's memory record, as the loaders do, so Clear and the accounting apply.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "support/scoped.h"

namespace ksvtest {

// The mesh's positions, corner counts, corner indices, normals and texture
// coordinates appended byte for byte, for comparing two loads exactly; with
// `presence`, each array preceded by whether it exists.
inline void AppendMeshArrays(std::string& out, const KSVGeometry& g, bool presence)
{
    auto put = [&out, presence](const void* p, int64_t n) {
        if (presence) out += p ? 'A' : '-';
        if (p && n > 0) out.append(static_cast<const char*>(p), static_cast<size_t>(n));
    };
    const int64_t nodes = g.GetNumNodes();
    put(g.vertPos, int64_t(g.numVert) * 12);
    put(g.polyNumNodes, g.numPoly);
    put(g.polyVInd, nodes * 4);
    put(g.nodeNrm, nodes * 12);
    put(g.nodeUvw, nodes * 12);
}

// Replaces the mesh by the given positions, corner counts and corner indices.
// Indices are copied as given (a test may pass bad ones on purpose); the index
// list must hold exactly the sum of the counts.
inline void SetMesh(KSVGeometry& g, const std::vector<KSVVector3f>& positions, const std::vector<int>& counts,
                    const std::vector<int>& indices)
{
    g.Clear();
    size_t nodes = 0;
    for (int c : counts) {
        if (c < 0 || c > 255) std::abort();
        nodes += static_cast<size_t>(c);
    }
    if (nodes != indices.size()) std::abort();
    g.numVert = static_cast<int>(positions.size());
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, static_cast<int64_t>(positions.size()));
    if (!positions.empty()) std::memcpy(g.vertPos, positions.data(), positions.size() * sizeof(KSVVector3f));
    g.numPoly = static_cast<int>(counts.size());
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, static_cast<int64_t>(counts.size()));
    for (size_t p = 0; p < counts.size(); ++p) g.polyNumNodes[p] = static_cast<unsigned char>(counts[p]);
    g.polyVInd = ksvmem::Alloc<int>(g.memory, static_cast<int64_t>(indices.size()));
    if (!indices.empty()) std::memcpy(g.polyVInd, indices.data(), indices.size() * sizeof(int));
}

// One node-array entry per corner (normals or UVWs), charged to the mesh.
inline KSVVector3f* SetNodeVectors(KSVGeometry& g, KSVVector3f*& field, const std::vector<KSVVector3f>& values)
{
    ksvmem::Free(g.memory, field);
    field = ksvmem::Alloc<KSVVector3f>(g.memory, static_cast<int64_t>(values.size()));
    if (!values.empty()) std::memcpy(field, values.data(), values.size() * sizeof(KSVVector3f));
    return field;
}

// Corners 0, 1, 2 at (0,0,0), (1,0,0), (0,1,0): counter-clockwise seen from +z.
inline void MakeTriangle(KSVGeometry& g) { SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {3}, {0, 1, 2}); }

// The unit square split along its diagonal 0-2: triangles (0,1,2) and (0,2,3).
inline void MakeTwoTriangles(KSVGeometry& g)
{
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {3, 3}, {0, 1, 2, 0, 2, 3});
}

// Closed tetrahedron with outward-facing windings.
inline void MakeTetrahedron(KSVGeometry& g)
{
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {3, 3, 3, 3}, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3});
}

// Unit square in the xy plane, counter-clockwise (normal +z) or reversed (normal -z).
inline void MakeUnitSquare(KSVGeometry& g, bool reversed = false)
{
    SetMesh(g, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {4},
            reversed ? std::vector<int>{3, 2, 1, 0} : std::vector<int>{0, 1, 2, 3});
}

// L-shaped hexagon in the xy plane, counter-clockwise; vertex 3 at (1,1) is the
// reflex corner. firstCorner rotates the corner list so it starts at that vertex.
inline void MakeLHexagon(KSVGeometry& g, int firstCorner = 0)
{
    std::vector<int> idx(6);
    for (int k = 0; k < 6; ++k) idx[k] = (firstCorner + k) % 6;
    SetMesh(g, {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}}, {6}, idx);
}

// Closed disk of `segments` triangles around vertex 0 at the origin (rim
// vertices 1..segments on the unit circle, counter-clockwise): vertex 0 has
// `segments` neighbours.
inline void MakeFan(KSVGeometry& g, int segments)
{
    std::vector<KSVVector3f> pos{{0, 0, 0}};
    std::vector<int> counts, idx;
    for (int i = 0; i < segments; ++i) {
        const double a = 2.0 * 3.14159265358979323846 * i / segments;
        pos.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.0f});
        counts.push_back(3);
        idx.insert(idx.end(), {0, 1 + i, 1 + (i + 1) % segments});
    }
    SetMesh(g, pos, counts, idx);
}

// Grid of quads in the xy plane: (nx + 1) x (ny + 1) vertices, row after row.
inline void MakeGrid(KSVGeometry& g, int nx, int ny)
{
    std::vector<KSVVector3f> pos;
    std::vector<int> counts, idx;
    for (int y = 0; y <= ny; ++y)
        for (int x = 0; x <= nx; ++x) pos.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int v = y * (nx + 1) + x;
            counts.push_back(4);
            idx.insert(idx.end(), {v, v + 1, v + nx + 2, v + nx + 1});
        }
    SetMesh(g, pos, counts, idx);
}

// SmallTeamGrain lives in support/scoped.h.

// Polygons without area: the sum of their fan's cross products (in double,
// from the float corners) is zero, as when corners share a place or all
// lie on one line. `shared`, when given, counts the polygons with two
// corners at one place (whatever their area).
inline int ZeroAreaPolygons(const KSVGeometry& g, int* shared = nullptr)
{
    int zero = 0, twice = 0;
    const int* v = g.polyVInd;
    for (int f = 0; f < g.numPoly; ++f) {
        const int n = g.polyNumNodes[f];
        double s[3] = {0, 0, 0};
        bool same = false;
        const KSVVector3f& o = g.vertPos[v[0]];
        for (int k = 0; k < n; ++k) {
            const KSVVector3f& a = g.vertPos[v[k]];
            for (int j = k + 1; j < n && !same; ++j) {
                const KSVVector3f& b = g.vertPos[v[j]];
                same = a.x == b.x && a.y == b.y && a.z == b.z;
            }
            if (k == 0 || k + 1 >= n) continue;
            const KSVVector3f& b = g.vertPos[v[k + 1]];
            const double ax = double(a.x) - o.x, ay = double(a.y) - o.y, az = double(a.z) - o.z;
            const double bx = double(b.x) - o.x, by = double(b.y) - o.y, bz = double(b.z) - o.z;
            s[0] += ay * bz - az * by;
            s[1] += az * bx - ax * bz;
            s[2] += ax * by - ay * bx;
        }
        zero += s[0] == 0.0 && s[1] == 0.0 && s[2] == 0.0 ? 1 : 0;
        twice += same ? 1 : 0;
        v += n;
    }
    if (shared) *shared = twice;
    return zero;
}

}  // namespace ksvtest
