// Evaluation of the reader node: read the inputs, run the chain, hand the
// mesh to the host with per-vertex normals, colours and UVs.
#include <omp.h>

#include <cstdio>
#include <cstring>

#include <maya/MFnMesh.h>
#include <maya/MFnMeshData.h>
#include <maya/MGlobal.h>
#include <maya/MThreadUtils.h>

#include "ksvlib/mesh/KSVGeometry.h"
#include "plugins/common/ReaderChain.h"
#include "plugins/maya/VornalisNode.h"

namespace {

// Copies a host text into a fixed field; a longer text is refused (the
// evaluation then loads nothing), never cut.
void CopyText(char* dst, size_t cap, const MString& src, unsigned char& tooLong)
{
    // CopySettingText reports whether the text fit. tooLong is only ever raised here, so one
    // overlong field among the three marks the whole record.
    if (!vornalis::CopySettingText(dst, cap, src.asChar())) tooLong = 1;
}

}  // namespace

MStatus Vornalis::compute(const MPlug& plug, MDataBlock& data)
{
    ReaderSettings s;
    // Zeroing gives every field a known 0, including textTooLong, which only CopyText can raise.
    std::memset(&s, 0, sizeof(s));

    MStatus st;
    char message[256];
    MDataHandle h;
// The message names the attribute before the fetch, so a failed handle says which input it was,
// and compute stops with kFailure.
#define KSV_INPUT(attr, name)                                                                      \
    std::snprintf(message, sizeof(message), "ERROR getting Vornalis %s attribute handle\n", name); \
    h = data.inputValue(attr, &st);                                                                \
    if (!st) {                                                                                     \
        std::fputs(message, stderr);                                                               \
        return MStatus::kFailure;                                                                  \
    }

    // Each use of the macro leaves the handle in h for the statement that follows it, which copies
    // the value straight into its field.
    KSV_INPUT(m_active, "m_active") s.active = h.asBool();
    KSV_INPUT(m_flPath, "m_flPath") CopyText(s.directory, sizeof(s.directory), h.asString(), s.textTooLong);
    KSV_INPUT(m_flName, "m_flName") CopyText(s.pattern, sizeof(s.pattern), h.asString(), s.textTooLong);
    KSV_INPUT(m_flFormat, "m_flFormat") s.fileKind = h.asShort();
    KSV_INPUT(m_flIndexMode, "m_flIndexMode") s.indexMode = h.asShort();
    // Strength and index mode are read before the value, so all three are in s when the frame
    // index is derived just below.
    KSV_INPUT(m_flIdxFractionStrength, "m_flIdxFractionStrength") s.fractionStrength = h.asFloat();
    KSV_INPUT(m_flIdxValue, "m_flIdxValue") s.frameIndexValue = h.asFloat();
    // This call also writes s.fraction through the pointer. frameIndex and fraction are the only
    // fields not copied straight from an attribute.
    s.frameIndex = vornalis::FrameIndexFromValue(s.frameIndexValue, s.indexMode, s.fractionStrength, &s.fraction);
    KSV_INPUT(m_flLoadNormals, "m_flLoadNormals") s.loadNormals = h.asBool();
    KSV_INPUT(m_flLoadMotions, "m_flLoadMotions") s.loadMotions = h.asBool();
    KSV_INPUT(m_flLoadUVWs, "m_flLoadUVWs") s.loadUVWs = h.asBool();
    KSV_INPUT(m_flLoadColors, "m_flLoadColors") s.loadColors = h.asBool();
    KSV_INPUT(m_wfObjGroupActive, "m_wfObjGroupActive") s.groupFilterOn = h.asBool();
    KSV_INPUT(m_wfObjGroupInvert, "m_wfObjGroupInvert") s.groupFilterInvert = h.asBool();
    KSV_INPUT(m_wfObjGroupNames, "m_wfObjGroupNames") CopyText(s.groupNames, sizeof(s.groupNames), h.asString(), s.textTooLong);
    KSV_INPUT(m_dtScaleMotions, "m_dtScaleMotions") s.motionScale = h.asFloat();
    KSV_INPUT(m_dtBlurNormals, "m_dtBlurNormals") s.blurNormals = h.asInt();
    KSV_INPUT(m_dtBlurMotions, "m_dtBlurMotions") s.blurMotions = h.asInt();
    KSV_INPUT(m_dtBlurUVWs, "m_dtBlurUVWs") s.blurUVWs = h.asInt();
    KSV_INPUT(m_dtBlurColors, "m_dtBlurColors") s.blurColors = h.asInt();
    KSV_INPUT(m_fxFixDoubleEdges, "m_fxFixDoubleEdges") s.fixDoubleEdges = h.asBool();
    KSV_INPUT(m_fxFixNonManiEdges, "m_fxFixNonManiEdges") s.fixNonManiEdges = h.asBool();
    KSV_INPUT(m_fxCloseHoles, "m_fxCloseHoles") s.closeHoles = h.asBool();
    KSV_INPUT(m_fxInvertPolygons, "m_fxInvertPolygons") s.invertPolygons = h.asBool();
    KSV_INPUT(m_fxQuadrangulate, "m_fxQuadrangulate") s.quadrangulate = h.asBool();
    KSV_INPUT(m_fxRemoveInteriors, "m_fxRemoveInteriors") s.removeInteriors = h.asBool();
    KSV_INPUT(m_fxPush, "m_fxPush") s.push = h.asFloat();
    KSV_INPUT(m_fxThickness, "m_fxThickness") s.thickness = h.asFloat();
    KSV_INPUT(m_fxTriangulate, "m_fxTriangulate") s.triangulateMode = h.asInt();
    KSV_INPUT(m_fxSimpleSmooth, "m_fxSimpleSmooth") s.smoothPasses = h.asInt();
    KSV_INPUT(m_dtPostBlurNormals, "m_dtPostBlurNormals") s.postBlurNormals = h.asInt();
    KSV_INPUT(m_dtPostDisconnectPolys, "m_dtPostDisconnectPolys") s.postDisconnect = h.asBool();
    KSV_INPUT(m_msSetOnlyVertices, "m_msSetOnlyVertices") s.onlyVertices = h.asBool();
#undef KSV_INPUT

    // Passes the host's thread count to OpenMP for parallel regions started later from this
    // thread.
    omp_set_num_threads(MThreadUtils::getNumThreads());

    // Any plug other than outMesh is not computed here, and kUnknownParameter hands it back to the
    // host.
    if (plug != outMesh) return MStatus::kUnknownParameter;

    MDataHandle out = data.outputValue(outMesh, &st);
    if (!st) {
        std::fputs("[Vornalis] ERROR getting polygon data handle.\n", stderr);
        return MStatus::kFailure;
    }
    // A fresh mesh data object on each evaluation, which createMesh fills through an MFnMesh.
    MFnMeshData dataCreator;
    MObject outData = dataCreator.create(&st);
    if (!st) {
        std::fputs("[Vornalis] ERROR creating outputData.\n", stderr);
        return MStatus::kFailure;
    }
    MStatus meshStatus;
    // createMesh reports through meshStatus rather than a return value, so the output is set below
    // in either case.
    createMesh(s, outData, &meshStatus);
    // The output is set and marked clean even after a failed read, so it holds the empty mesh that
    // createMesh made first.
    out.set(outData);
    out.setClean();
    if (!meshStatus) {
        std::fputs("[Vornalis] ERROR creating mesh.\n", stderr);
        return MStatus::kFailure;
    }
    return MStatus::kSuccess;
}

namespace {

void ShowError(const char* text) { MGlobal::displayError(MString(text)); }

// Assigns one object-space normal per vertex, with ids 0..numVert-1 so normal i goes to vertex i.
// Failures are shown to the user but do not fail compute.
void SetNormals(MFnMesh& fn, KSVGeometry& geo)
{
    MVectorArray normals;
    MIntArray ids;
    if (!normals.setLength(static_cast<unsigned int>(geo.numVert)) ||
        !ids.setLength(static_cast<unsigned int>(geo.numVert))) {
        ShowError("[Vornalis] failed to resize arrays for the vertex normals.");
        return;
    }
    const KSVVector3f* vn = geo._DynGetVertNrm();
    if (!vn) {
        ShowError("[Vornalis] failed to get the source vertex normals.");
        return;
    }
    for (int i = 0; i < geo.numVert; ++i) {
        normals[i] = MVector(vn[i].x, vn[i].y, vn[i].z);
        ids[i] = i;
    }
    if (!fn.setVertexNormals(normals, ids, MSpace::kObject)) ShowError("[Vornalis] failed to assign the vertex normals.");
}

// Assigns one RGBA colour per vertex, colour i to vertex i. As with normals, failures are only
// displayed.
void SetColors(MFnMesh& fn, KSVGeometry& geo)
{
    const KSVColor4f* vc = geo._DynGetVertCol();
    if (!vc) {
        ShowError("[Vornalis] failed to get the vertex colors from geo.");
        return;
    }
    MIntArray ids;
    MColorArray colors;
    if (!ids.setLength(static_cast<unsigned int>(geo.numVert)) ||
        !colors.setLength(static_cast<unsigned int>(geo.numVert))) {
        ShowError("[Vornalis] failed to resize arrays for the vertex colors.");
        return;
    }
    for (int i = 0; i < geo.numVert; ++i) {
        ids[i] = i;
        colors[i] = MColor(MColor::kRGB, vc[i].r, vc[i].g, vc[i].b, vc[i].a);
    }
    if (!fn.setVertexColors(colors, ids)) ShowError("[Vornalis] failed to set vertex colors.");
}

// UVs are per polygon corner: UV k belongs to the k-th corner, so the ids are just 0..numNodes-1
// and the counts match the polygons. For two triangles, numNodes is 6, counts is {3,3} and ids is
// {0..5}. The third UVW component is dropped.
void SetUVs(MFnMesh& fn, const KSVGeometry& geo, unsigned int numNodes)
{
    MFloatArray u, v;
    if (!u.setLength(numNodes) || !v.setLength(numNodes)) {
        ShowError("[Vornalis] failed to resize arrays for the UVs.");
        return;
    }
    for (unsigned int k = 0; k < numNodes; ++k) {
        u[k] = geo.nodeUvw[k].x;
        v[k] = geo.nodeUvw[k].y;
    }
    if (!fn.setUVs(u, v)) {
        ShowError("[Vornalis] failed to set the UVs.");
        return;
    }
    // Frees the coordinate arrays before the mapping arrays are allocated.
    u.clear();
    v.clear();
    MIntArray counts, ids;
    if (!counts.setLength(static_cast<unsigned int>(geo.numPoly)) || !ids.setLength(numNodes)) {
        ShowError("[Vornalis] failed to resize arrays for the UV mapping.");
        return;
    }
    for (int p = 0; p < geo.numPoly; ++p) counts[p] = geo.polyNumNodes[p];
    for (unsigned int k = 0; k < numNodes; ++k) ids[k] = static_cast<int>(k);
    if (!fn.assignUVs(counts, ids)) ShowError("[Vornalis] failed to assign the UVs.");
}

}  // namespace

// First turns outData into an empty mesh, so every early return still leaves a valid mesh with no
// points behind.
void Vornalis::createMesh(const ReaderSettings& s, MObject& outData, MStatus* status)
{
    *status = MStatus::kSuccess;
    MFnMesh fn;
    {
        MFloatPointArray noPoints;
        MIntArray noCounts, noConnects;
        fn.create(0, 0, noPoints, noCounts, noConnects, outData);
    }

    KSVGeometry geo;
    // An inactive node skips the chain and builds the mesh from the default-constructed geo.
    if (s.active) {
        vornalis::ChainHost host;
        host.host = vornalis::Host::Maya;
        // Zeroed so the name is still a terminated string if the chain fails before it names a
        // file.
        char fileName[vornalis::kFileNameCapacity] = {0};
        // An overlong folder, pattern or group list is reported as an illegal setting, and nothing
        // is read.
        const int code = s.textTooLong ? vornalis::kIllegalSetting
                                       : vornalis::RunChain(vornalis::ChainSettingsFromRecord(s), host, geo, fileName);
        if (code != 0) {
            // Drops any partial geometry the chain left; outData keeps the empty mesh made above.
            geo.Clear();
            // Room for the longest file name plus the words around it: never cut.
            char line1[vornalis::kFileNameCapacity + 64], line2[2048];
            vornalis::FormatErrorLines("[Vornalis] ", code, fileName, line1, sizeof(line1), line2, sizeof(line2));
            MGlobal::displayError(MString(line1));
            MGlobal::displayError(MString(line2));
            *status = MStatus::kFailure;
            return;
        }
    }

    // The total count of polygon corners, which is also the length of the connects list and of the
    // UV list.
    const int64_t numNodes = geo.GetNumNodes();
    // With onlyVertices set, only the first polygon is kept. For 500 polygons whose first has 4
    // corners, counts gets 1 entry and connects gets 4, while every vertex stays. With no
    // polygons, onlyFirst is false, so polyNumNodes[0] is never read.
    const bool onlyFirst = s.onlyVertices && geo.numPoly > 0;
    MFloatPointArray points;
    MIntArray counts, connects;
    const unsigned int numCounts = onlyFirst ? 1u : static_cast<unsigned int>(geo.numPoly);
    const unsigned int numConnects =
        onlyFirst ? geo.polyNumNodes[0] : static_cast<unsigned int>(numNodes);
    if (!points.setLength(static_cast<unsigned int>(geo.numVert)) || !counts.setLength(numCounts) ||
        !connects.setLength(numConnects)) {
        ShowError("[Vornalis] failed to resize an array.");
        *status = MStatus::kInsufficientMemory;
        return;
    }
    for (int i = 0; i < geo.numVert; ++i)
        points[i] = MFloatPoint(geo.vertPos[i].x, geo.vertPos[i].y, geo.vertPos[i].z, 1.0f);
    // For onlyFirst, the first polygon's corners sit at the start of polyVInd, so copying the
    // first numConnects entries yields exactly that polygon.
    for (unsigned int p = 0; p < numCounts; ++p) counts[p] = geo.polyNumNodes[p];
    for (unsigned int k = 0; k < numConnects; ++k) connects[k] = geo.polyVInd[k];

    // Rebuilds outData over the empty mesh made earlier; status now reflects this call.
    fn.create(geo.numVert, static_cast<int>(numCounts), points, counts, connects, outData, status);
    // Vertices-only output also skips normals, colours and UVs, even when there were no polygons
    // to drop.
    if (s.onlyVertices || !*status) return;

    if (geo.nodeNrm) SetNormals(fn, geo);
    if (geo.nodeCol) SetColors(fn, geo);
    if (geo.nodeUvw) SetUVs(fn, geo, static_cast<unsigned int>(numNodes));
    geo.Clear();
}
