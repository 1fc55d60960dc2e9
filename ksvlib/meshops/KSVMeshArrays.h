#pragma once
// Replacement arrays for the operations that rebuild a mesh: allocated up
// front in the shape of the mesh's own arrays, filled, and handed over only
// when every one of them is complete. Whatever is not handed over is freed.
#include <cstdint>
#include <cstring>
#include <utility>

#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvmesh {

// Per-vertex factor of a user float chunk picked by a selector 1..4; null for
// any other selector or a chunk the mesh does not have (factor 1).
inline const float* UserFloatChunk(const KSVGeometry& g, int selector)
{
    return selector >= 1 && selector <= 4 ? g.vertUsrFlt[selector - 1] : nullptr;
}

// True when every corner of every polygon names an existing vertex (and the
// corner arrays exist wherever the counts say there are corners).
inline bool CornersValid(const KSVGeometry& g)
{
    if (g.numPoly > 0 && !g.polyNumNodes) return false;
    const int64_t numNodes = g.GetNumNodes();
    if (numNodes > 0 && !g.polyVInd) return false;
    const unsigned n = static_cast<unsigned>(g.numVert);
    for (int64_t k = 0; k < numNodes; ++k)
        if (static_cast<unsigned>(g.polyVInd[k]) >= n) return false;
    return true;
}

// One array per vertex array the mesh has (positions always).
class VertexArrays
{
public:
    explicit VertexArrays(KSVMemory& rec) : m_rec(rec) {}
    ~VertexArrays() { Release(); }
    VertexArrays(const VertexArrays&) = delete;
    VertexArrays& operator=(const VertexArrays&) = delete;

    bool Allocate(const KSVGeometry& g, int64_t count)
    {
        pos = ksvmem::Alloc<KSVVector3f>(m_rec, count);
        bool ok = pos != nullptr;
        if (g.vertMot) ok = ok && (mot = ksvmem::Alloc<KSVVector3f>(m_rec, count)) != nullptr;
        if (g.vertUsrCol) ok = ok && (usrCol = ksvmem::Alloc<KSVColor4f>(m_rec, count)) != nullptr;
        for (int c = 0; c < 2; ++c)
            if (g.vertUsrVec[c]) ok = ok && (usrVec[c] = ksvmem::Alloc<KSVVector3f>(m_rec, count)) != nullptr;
        for (int c = 0; c < 4; ++c)
            if (g.vertUsrFlt[c]) ok = ok && (usrFlt[c] = ksvmem::Alloc<float>(m_rec, count)) != nullptr;
        return ok;
    }

    // Everything of vertex `src` but its position goes to entry `dst`.
    void CopyAttributes(const KSVGeometry& g, int src, int64_t dst)
    {
        if (mot) mot[dst] = g.vertMot[src];
        if (usrCol) usrCol[dst] = g.vertUsrCol[src];
        for (int c = 0; c < 2; ++c)
            if (usrVec[c]) usrVec[c][dst] = g.vertUsrVec[c][src];
        for (int c = 0; c < 4; ++c)
            if (usrFlt[c]) usrFlt[c][dst] = g.vertUsrFlt[c][src];
    }

    // Entries dst .. dst + numVert - 1 take everything of the mesh's vertices
    // but their positions, one block copy per array.
    void CopyAttributesOfAll(const KSVGeometry& g, int64_t dst)
    {
        const int64_t n = g.numVert;
        Copy(mot, g.vertMot, dst, n);
        Copy(usrCol, g.vertUsrCol, dst, n);
        for (int c = 0; c < 2; ++c) Copy(usrVec[c], g.vertUsrVec[c], dst, n);
        for (int c = 0; c < 4; ++c) Copy(usrFlt[c], g.vertUsrFlt[c], dst, n);
    }

    // Entry k of every array takes vertex src[k] of the mesh, array by array
    // (one tight loop each rather than a test per array per entry).
    void GatherFrom(const KSVGeometry& g, const int* src, int64_t count)
    {
        Gather(pos, g.vertPos, src, count);
        Gather(mot, g.vertMot, src, count);
        Gather(usrCol, g.vertUsrCol, src, count);
        for (int c = 0; c < 2; ++c) Gather(usrVec[c], g.vertUsrVec[c], src, count);
        for (int c = 0; c < 4; ++c) Gather(usrFlt[c], g.vertUsrFlt[c], src, count);
    }

    // Frees the mesh's vertex arrays and puts these in their place.
    void InstallInto(KSVGeometry& g, int count)
    {
        std::swap(g.vertPos, pos);
        std::swap(g.vertMot, mot);
        std::swap(g.vertUsrCol, usrCol);
        for (int c = 0; c < 2; ++c) std::swap(g.vertUsrVec[c], usrVec[c]);
        for (int c = 0; c < 4; ++c) std::swap(g.vertUsrFlt[c], usrFlt[c]);
        g.numVert = count;
        Release();  // now the old arrays
    }

    KSVVector3f* pos = nullptr;
    KSVVector3f* mot = nullptr;
    KSVColor4f* usrCol = nullptr;
    KSVVector3f* usrVec[2] = {nullptr, nullptr};
    float* usrFlt[4] = {nullptr, nullptr, nullptr, nullptr};

private:
    template <typename T>
    static void Copy(T* out, const T* in, int64_t dst, int64_t count)
    {
        if (out && count > 0) std::memcpy(out + dst, in, static_cast<size_t>(count) * sizeof(T));
    }

    template <typename T>
    static void Gather(T* out, const T* in, const int* src, int64_t count)
    {
        if (!out) return;
        for (int64_t k = 0; k < count; ++k) out[k] = in[src[k]];
    }

    void Release()
    {
        ksvmem::Free(m_rec, pos);
        ksvmem::Free(m_rec, mot);
        ksvmem::Free(m_rec, usrCol);
        for (auto& a : usrVec) ksvmem::Free(m_rec, a);
        for (auto& a : usrFlt) ksvmem::Free(m_rec, a);
    }

    KSVMemory& m_rec;
};

// New polygon arrays (corner counts and corner indices) and one array per
// node array the mesh has.
class PolygonArrays
{
public:
    explicit PolygonArrays(KSVMemory& rec) : m_rec(rec) {}
    ~PolygonArrays() { Release(); }
    PolygonArrays(const PolygonArrays&) = delete;
    PolygonArrays& operator=(const PolygonArrays&) = delete;

    bool Allocate(const KSVGeometry& g, int64_t polygons, int64_t corners)
    {
        counts = ksvmem::Alloc<unsigned char>(m_rec, polygons);
        indices = ksvmem::Alloc<int>(m_rec, corners);
        bool ok = counts && indices;
        if (g.nodeNrm) ok = ok && (nrm = ksvmem::Alloc<KSVVector3f>(m_rec, corners)) != nullptr;
        if (g.nodeUvw) ok = ok && (uvw = ksvmem::Alloc<KSVVector3f>(m_rec, corners)) != nullptr;
        if (g.nodeCol) ok = ok && (col = ksvmem::Alloc<KSVColor4f>(m_rec, corners)) != nullptr;
        return ok;
    }

    // Corners src .. src + n - 1 of the mesh (vertex indices and node data)
    // go to dst .., one block copy per array.
    void CopyCorners(const KSVGeometry& g, int64_t dst, int64_t src, int64_t n)
    {
        if (n <= 0) return;
        std::memcpy(indices + dst, g.polyVInd + src, static_cast<size_t>(n) * sizeof(int));
        if (nrm) std::memcpy(nrm + dst, g.nodeNrm + src, static_cast<size_t>(n) * sizeof(KSVVector3f));
        if (uvw) std::memcpy(uvw + dst, g.nodeUvw + src, static_cast<size_t>(n) * sizeof(KSVVector3f));
        if (col) std::memcpy(col + dst, g.nodeCol + src, static_cast<size_t>(n) * sizeof(KSVColor4f));
    }

    // One corner of the mesh (vertex index and node data) goes to dst.
    void CopyCorner(const KSVGeometry& g, int64_t dst, int64_t src)
    {
        indices[dst] = g.polyVInd[src];
        if (nrm) nrm[dst] = g.nodeNrm[src];
        if (uvw) uvw[dst] = g.nodeUvw[src];
        if (col) col[dst] = g.nodeCol[src];
    }

    void InstallInto(KSVGeometry& g, int polygons)
    {
        std::swap(g.polyNumNodes, counts);
        std::swap(g.polyVInd, indices);
        std::swap(g.nodeNrm, nrm);
        std::swap(g.nodeUvw, uvw);
        std::swap(g.nodeCol, col);
        g.numPoly = polygons;
        Release();
    }

    unsigned char* counts = nullptr;
    int* indices = nullptr;
    KSVVector3f* nrm = nullptr;
    KSVVector3f* uvw = nullptr;
    KSVColor4f* col = nullptr;

private:
    void Release()
    {
        ksvmem::Free(m_rec, counts);
        ksvmem::Free(m_rec, indices);
        ksvmem::Free(m_rec, nrm);
        ksvmem::Free(m_rec, uvw);
        ksvmem::Free(m_rec, col);
    }

    KSVMemory& m_rec;
};

}  // namespace ksvmesh
