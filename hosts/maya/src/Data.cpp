// Data blocks, data handles and mesh data.
#include <maya/StandInHost.h>

using namespace mayastandin;

// ---- MDataBlock / MDataHandle ----

PlugValue* MDataBlock::find(const AttributeRecord* rec)
{
    auto it = values.find(rec);
    return it == values.end() ? nullptr : &it->second;
}

MDataHandle MDataBlock::inputValue(const MObject& attribute, MStatus* status)
{
    // Looks up the block entry for the attribute's record. A handle that is not an attribute
    // record, an attribute this block lacks, or the long name held in failInputValueFor each fail
    // with an empty handle.
    const auto* rec = attribute.as<AttributeRecord>();
    PlugValue* v = rec ? find(rec) : nullptr;
    if (!v || (rec && rec->longName == TheHost().failInputValueFor)) {
        if (status) *status = MStatus::kFailure;
        return MDataHandle();
    }
    if (status) *status = MStatus::kSuccess;
    return MDataHandle(v);
}

MDataHandle MDataBlock::outputValue(const MObject& attribute, MStatus* status)
{
    const auto* rec = attribute.as<AttributeRecord>();
    PlugValue* v = rec ? find(rec) : nullptr;
    // Unlike inputValue, this failure switch is global: failOutputValue fails every output lookup.
    if (!v || TheHost().failOutputValue) {
        if (status) *status = MStatus::kFailure;
        return MDataHandle();
    }
    if (status) *status = MStatus::kSuccess;
    return MDataHandle(v);
}

MString& MDataHandle::asString() const
{
    // With no value, the caller gets a per-thread empty string that every such call resets, so
    // anything written through it is lost at the next call.
    static thread_local MString empty;
    return v_ ? v_->text : (empty = MString());
}

MStatus MDataHandle::set(const MObject& data)
{
    if (!v_) return MStatus::kFailure;
    v_->data = data;
    return MStatus::kSuccess;
}

void MDataHandle::setClean()
{
    if (v_) v_->clean = true;
}

// ---- mesh data ----

MObject MFnMeshData::create(MStatus* status)
{
    if (TheHost().failMeshDataCreate) {
        if (status) *status = MStatus::kFailure;
        return MObject();
    }
    if (status) *status = MStatus::kSuccess;
    return MObject(std::make_shared<MeshData>());
}

// Binds only to a MeshData object. A null or other handle leaves the set unbound and reports
// kInvalidParameter, and setters fail until create binds it.
MFnMesh::MFnMesh(const MObject& meshData, MStatus* status) : mesh_(meshData.as<MeshData>())
{
    if (status) *status = mesh_ ? MStatus::kSuccess : MStatus::kInvalidParameter;
}

MObject MFnMesh::create(int numVertices, int numPolygons, const MFloatPointArray& points, const MIntArray& counts,
                        const MIntArray& connects, MObject parentOrOwner, MStatus* status)
{
    auto fail = [&]() {
        if (status) *status = MStatus::kFailure;
        return MObject();
    };
    MeshData* m = parentOrOwner.as<MeshData>();
    // The owner must be a MeshData object from MFnMeshData::create, and the same handle is
    // returned on success.
    if (!m || numVertices < 0 || numPolygons < 0) return fail();
    // The host checks the description before it accepts it.
    if (points.length() < static_cast<unsigned int>(numVertices)) return fail();
    if (counts.length() < static_cast<unsigned int>(numPolygons)) return fail();
    // Corners are summed in long long. For example, counts {4,3} give 7 corners, so connects needs
    // at least 7 entries, each in [0, numVertices).
    long long corners = 0;
    for (int p = 0; p < numPolygons; ++p) {
        if (counts[p] < 0) return fail();
        corners += counts[p];
    }
    if (corners > connects.length()) return fail();
    for (long long k = 0; k < corners; ++k)
        if (connects[k] < 0 || connects[k] >= numVertices) return fail();

    // Replacing the whole MeshData drops normals, colors and UVs from any earlier create and keeps
    // only the call count.
    const int calls = m->createCalls;
    *m = MeshData{};
    m->createCalls = calls + 1;
    m->numVertices = numVertices;
    m->numPolygons = numPolygons;
    // Only the first numVertices points, numPolygons counts and corners ids are copied; any extra
    // entries are ignored.
    m->points.assign(points.vec().begin(), points.vec().begin() + numVertices);
    m->counts.assign(counts.vec().begin(), counts.vec().begin() + numPolygons);
    m->connects.assign(connects.vec().begin(), connects.vec().begin() + corners);
    mesh_ = m;
    if (status) *status = MStatus::kSuccess;
    return parentOrOwner;
}

namespace {

// True when every id lies in [0, n).
bool IdsBelow(const MIntArray& ids, long long n)
{
    for (unsigned int i = 0; i < ids.length(); ++i)
        if (ids[i] < 0 || ids[i] >= n) return false;
    return true;
}

}  // namespace

MStatus MFnMesh::setVertexNormals(const MVectorArray& normals, const MIntArray& vertexIds, MSpace::Space)
{
    // Normals pair one-to-one with vertex ids, each below the current vertex count, and replace
    // any earlier normals.
    if (!mesh_ || normals.length() != vertexIds.length()) return MStatus::kFailure;
    if (!IdsBelow(vertexIds, mesh_->numVertices)) return MStatus::kFailure;
    mesh_->normals = normals.vec();
    mesh_->normalIds = vertexIds.vec();
    return MStatus::kSuccess;
}

MStatus MFnMesh::setVertexColors(const MColorArray& colors, const MIntArray& vertexIds)
{
    if (!mesh_ || colors.length() != vertexIds.length()) return MStatus::kFailure;
    if (!IdsBelow(vertexIds, mesh_->numVertices)) return MStatus::kFailure;
    mesh_->colors = colors.vec();
    mesh_->colorIds = vertexIds.vec();
    return MStatus::kSuccess;
}

MStatus MFnMesh::setUVs(const MFloatArray& u, const MFloatArray& v, const MString*)
{
    // u and v must have equal length but are not checked against the mesh. assignUVs checks its
    // ids against them, so setUVs must come first.
    if (!mesh_ || u.length() != v.length()) return MStatus::kFailure;
    mesh_->u = u.vec();
    mesh_->v = v.vec();
    return MStatus::kSuccess;
}

MStatus MFnMesh::assignUVs(const MIntArray& counts, const MIntArray& uvIds, const MString*)
{
    // The per-polygon UV counts must equal the mesh's own counts. For example, counts {4,3}
    // require 7 uvIds, each below the number of UVs set.
    if (!mesh_ || counts.length() != static_cast<unsigned int>(mesh_->numPolygons)) return MStatus::kFailure;
    long long total = 0;
    for (unsigned int p = 0; p < counts.length(); ++p) {
        if (counts[p] != mesh_->counts[p]) return MStatus::kFailure;
        total += counts[p];
    }
    if (total != static_cast<long long>(uvIds.length())) return MStatus::kFailure;
    if (!IdsBelow(uvIds, static_cast<long long>(mesh_->u.size()))) return MStatus::kFailure;
    mesh_->uvCounts = counts.vec();
    mesh_->uvIds = uvIds.vec();
    return MStatus::kSuccess;
}

int MFnMesh::numVertices() const { return mesh_ ? mesh_->numVertices : 0; }
int MFnMesh::numPolygons() const { return mesh_ ? mesh_->numPolygons : 0; }
