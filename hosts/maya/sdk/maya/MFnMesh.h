/*
 * Mesh data and the function sets that fill it. MFnMeshData makes an empty MeshData object, and
 * MFnMesh::create checks a vertex and polygon description and writes it into that object. Later
 * calls add normals, colors and UVs to the same mesh. MFnMesh keeps a non-owning pointer, so the
 * data object must outlive the set.
 */
#pragma once
// Stand-in mesh function set over a mesh data object.
#include <vector>

#include <maya/MArrays.h>
#include <maya/MObject.h>
#include <maya/MSpace.h>
#include <maya/MStatus.h>

namespace mayastandin {
// createCalls counts successful create calls and survives the reset each create performs. connects
// lists the vertex ids of every polygon corner in order, and counts says how many corners each
// polygon takes.
struct MeshData : HostObject
{
    int createCalls = 0;
    int numVertices = 0;
    int numPolygons = 0;
    std::vector<MFloatPoint> points;
    std::vector<int> counts, connects;
    std::vector<MVector> normals;
    std::vector<int> normalIds;
    std::vector<MColor> colors;
    std::vector<int> colorIds;
    std::vector<float> u, v;
    std::vector<int> uvCounts, uvIds;
};
}  // namespace mayastandin

class MFnMeshData
{
public:
    MObject create(MStatus* status = nullptr);
};

class MFnMesh
{
public:
    MFnMesh() = default;
    explicit MFnMesh(const MObject& meshData, MStatus* status = nullptr);

    MObject create(int numVertices, int numPolygons, const MFloatPointArray& points, const MIntArray& counts,
                   const MIntArray& connects, MObject parentOrOwner = MObject::kNullObj, MStatus* status = nullptr);
    MStatus setVertexNormals(const MVectorArray& normals, const MIntArray& vertexIds,
                             MSpace::Space space = MSpace::kPreTransform);
    MStatus setVertexColors(const MColorArray& colors, const MIntArray& vertexIds);
    MStatus setUVs(const MFloatArray& u, const MFloatArray& v, const MString* uvSet = nullptr);
    MStatus assignUVs(const MIntArray& counts, const MIntArray& uvIds, const MString* uvSet = nullptr);

    // Read-back, for the host and its tests.
    int numVertices() const;
    int numPolygons() const;
    const mayastandin::MeshData* meshData() const { return mesh_; }

private:
    mayastandin::MeshData* mesh_ = nullptr;
};
