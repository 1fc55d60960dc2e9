// Registration of the node's attributes, in the order compute reads them.
#include <cstdio>
#include <new>

#include <maya/MFnEnumAttribute.h>
#include <maya/MFnNumericAttribute.h>
#include <maya/MFnStringData.h>
#include <maya/MFnTypedAttribute.h>

#include "plugins/maya/VornalisNode.h"

// Stable across releases: saved scenes refer to it.
const MTypeId Vornalis::id(0x0013A5C1);
// createNode uses this type name, and VornalisCreate passes the same literal "Vornalis", so the
// two must change together.
const char* const Vornalis::kTypeName = "Vornalis";

// These handles are shared by every node instance. They stay null until initialize fills them.
MObject Vornalis::m_active;
MObject Vornalis::m_flPath, Vornalis::m_flName, Vornalis::m_flFormat, Vornalis::m_flIndexMode,
    Vornalis::m_flIdxValue, Vornalis::m_flIdxFractionStrength;
MObject Vornalis::m_flLoadNormals, Vornalis::m_flLoadMotions, Vornalis::m_flLoadUVWs, Vornalis::m_flLoadColors;
MObject Vornalis::m_wfObjGroupActive, Vornalis::m_wfObjGroupInvert, Vornalis::m_wfObjGroupNames;
MObject Vornalis::m_dtScaleMotions, Vornalis::m_dtBlurNormals, Vornalis::m_dtBlurMotions, Vornalis::m_dtBlurUVWs,
    Vornalis::m_dtBlurColors;
MObject Vornalis::m_fxFixDoubleEdges, Vornalis::m_fxFixNonManiEdges, Vornalis::m_fxCloseHoles,
    Vornalis::m_fxInvertPolygons, Vornalis::m_fxQuadrangulate, Vornalis::m_fxRemoveInteriors, Vornalis::m_fxPush,
    Vornalis::m_fxThickness, Vornalis::m_fxTriangulate, Vornalis::m_fxSimpleSmooth;
MObject Vornalis::m_dtPostBlurNormals, Vornalis::m_dtPostDisconnectPolys;
MObject Vornalis::m_msSetOnlyVertices;
// The only output. initialize wires every input to it, so a change to any input marks it dirty.
MObject Vornalis::outMesh;

Vornalis::~Vornalis() = default;

// Uses the non-throwing new, so a failed allocation hands the host a null pointer rather than
// raising an exception.
void* Vornalis::creator() { return new (std::nothrow) Vornalis(); }

namespace {

// The numeric attributes share one road: created keyable with their default
// and, where softMin < softMax, a soft range. Stops at the first failed step.
template <typename T>
void AddNumericAttribute(MObject& attr, const char* nice, const char* name, MFnNumericData::Type type, T def,
                         MStatus* status, T softMin, T softMax)
{
    // The long and short names are the same string. The 0 passed to create is only a placeholder
    // until setDefault below.
    MFnNumericAttribute fn;
    attr = fn.create(name, name, type, 0, status);
    // status must point to a valid MStatus. Each step overwrites it, so on return it holds either
    // the first failure or the result of addAttribute.
    if (!*status) return;
    if (!(*status = fn.setNiceNameOverride(nice))) return;
    if (!(*status = fn.setDefault(def))) return;
    if (!(*status = fn.setKeyable(true))) return;
    // A soft range is set only when softMin < softMax. Booleans pass false,false and
    // m_dtScaleMotions passes 0,0, so neither gets one. The blur ints pass 0,10 and get a slider
    // from 0 to 10.
    if (softMin < softMax) {
        // The limits are widened to double, the type the soft-range setters take.
        if (!(*status = fn.setSoftMin(static_cast<double>(softMin)))) return;
        if (!(*status = fn.setSoftMax(static_cast<double>(softMax)))) return;
    }
    *status = MPxNode::addAttribute(attr);
}

}  // namespace

// Passes an empty range, so a boolean never gets soft limits.
void Vornalis::addBoolAttribute(MObject& attr, const char* nice, const char* name, bool def, MStatus* status)
{
    AddNumericAttribute(attr, nice, name, MFnNumericData::kBoolean, def, status, false, false);
}

void Vornalis::addIntAttribute(MObject& attr, const char* nice, const char* name, int def, MStatus* status,
                               int softMin, int softMax)
{
    AddNumericAttribute(attr, nice, name, MFnNumericData::kInt, def, status, softMin, softMax);
}

void Vornalis::addFloatAttribute(MObject& attr, const char* nice, const char* name, float def, MStatus* status,
                                 float softMin, float softMax)
{
    AddNumericAttribute(attr, nice, name, MFnNumericData::kFloat, def, status, softMin, softMax);
}

void Vornalis::addEnumAttribute(MObject& attr, const char* nice, const char* name, short def, MStatus* status,
                                const MStringArray& fieldNames, const MIntArray& fieldValues)
{
    // An empty list, or names and values of different lengths, fails before anything is created,
    // which leaves attr untouched.
    if (fieldNames.length() == 0 || fieldNames.length() != fieldValues.length()) {
        *status = MStatus::kFailure;
        return;
    }
    MFnEnumAttribute fn;
    attr = fn.create(name, name, 0, status);
    if (!*status) return;
    // Each value is narrowed to short. The status of addField is not read, so only create and the
    // later steps can report failure.
    for (unsigned int i = 0; i < fieldNames.length(); ++i) fn.addField(fieldNames[i], static_cast<short>(fieldValues[i]));
    if (!(*status = fn.setNiceNameOverride(nice))) return;
    // The default is a field value, not a position. For example, m_flFormat passes 4, which
    // selects the entry whose value is 4.
    if (!(*status = fn.setDefault(def))) return;
    if (!(*status = fn.setKeyable(true))) return;
    *status = MPxNode::addAttribute(attr);
}

void Vornalis::addStringAttribute(MObject& attr, const char* nice, const char* name, const char* def,
                                  MStatus* status, bool isArray)
{
    // The default text is wrapped in a string data object because a typed attribute takes its
    // default as an MObject.
    MFnStringData data;
    const MObject defObj = data.create(def, status);
    if (!*status) return;
    MFnTypedAttribute fn;
    attr = fn.create(name, name, MFnData::kString, defObj, status);
    if (!*status) return;
    if (!(*status = fn.setNiceNameOverride(nice))) return;
    // Array mode and the array data builder are switched together; every call in initialize passes
    // false.
    if (!(*status = fn.setArray(isArray))) return;
    if (!(*status = fn.setUsesArrayDataBuilder(isArray))) return;
    *status = MPxNode::addAttribute(attr);
}

namespace {

// Appends each label/value pair in list order without clearing the arrays first, so each call
// needs empty arrays. It always returns success, and the callers ignore the result.
MStatus Fields(std::initializer_list<std::pair<const char*, int>> items, MStringArray& names, MIntArray& values)
{
    for (const auto& it : items) {
        names.append(MString(it.first));
        values.append(it.second);
    }
    return MStatus::kSuccess;
}

}  // namespace

MStatus Vornalis::initialize()
{
    // st is the status that every add helper writes and that KSV_ATTR tests.
    MStatus st;
    char message[256];
    // Each step names its attribute first, so a failure says which one.
#define KSV_ATTR(name, call)                                                                   \
    std::snprintf(message, sizeof(message), "ERROR creating Vornalis %s attribute\n", name);   \
    call;                                                                                      \
    if (!st) {                                                                                 \
        std::fputs(message, stderr);                                                           \
        return MStatus::kFailure;                                                              \
    }

    // Label and value lists for the three enum attributes; entries line up by index.
    MStringArray formatNames, indexNames, triNames;
    MIntArray formatValues, indexValues, triValues;
    Fields({{"Proprietary, binary   (.kdx2)", 0},
            {"Proprietary, ascii   (.kdx2)", 1},
            {"Wavefront   (.obj)", 2},
            {"RealFlow   (.bin)", 3},
            {"Proprietary, binary   (.ksv)", 4}},
           formatNames, formatValues);
    Fields({{"Use Idx Value (Round)", 0}, {"Use Idx Value (Floor)", 1}, {"Use Idx Value (Ceil)", 2}}, indexNames,
           indexValues);
    Fields({{"Off", 0}, {"Concave Polygons", 1}, {"All Polygons", 2}}, triNames, triValues);

    // If a step fails, the macro prints that step's name and returns at once, so the attributes
    // after it are never created.
    KSV_ATTR("m_active", addBoolAttribute(m_active, "Active", "m_active", true, &st))
    KSV_ATTR("m_flPath", addStringAttribute(m_flPath, "Path", "m_flPath", "C:/Temp/Cache/", &st, false))
    KSV_ATTR("m_flName", addStringAttribute(m_flName, "Filename", "m_flName", "File.#", &st, false))
    KSV_ATTR("m_flFormat",
             addEnumAttribute(m_flFormat, "Fileformat", "m_flFormat", 4, &st, formatNames, formatValues))
    KSV_ATTR("m_flIndexMode",
             addEnumAttribute(m_flIndexMode, "Index Mode", "m_flIndexMode", 0, &st, indexNames, indexValues))
    KSV_ATTR("m_flIdxValue", addFloatAttribute(m_flIdxValue, "Idx Value", "m_flIdxValue", 1.0f, &st, 1.0f, 10.0f))
    KSV_ATTR("m_flIdxFractionStrength",
             addFloatAttribute(m_flIdxFractionStrength, "Idx Fraction Strength", "m_flIdxFractionStrength", 0.0f,
                               &st, 0.0f, 1.0f))
    KSV_ATTR("m_flLoadNormals", addBoolAttribute(m_flLoadNormals, "Load Normal Vectors", "m_flLoadNormals", false, &st))
    KSV_ATTR("m_flLoadMotions", addBoolAttribute(m_flLoadMotions, "Load Motion Vectors", "m_flLoadMotions", false, &st))
    KSV_ATTR("m_flLoadUVWs", addBoolAttribute(m_flLoadUVWs, "Load UVWs", "m_flLoadUVWs", false, &st))
    KSV_ATTR("m_flLoadColors", addBoolAttribute(m_flLoadColors, "Load Colors", "m_flLoadColors", false, &st))
    KSV_ATTR("m_wfObjGroupActive", addBoolAttribute(m_wfObjGroupActive, "Use Groups", "m_wfObjGroupActive", false, &st))
    KSV_ATTR("m_wfObjGroupInvert", addBoolAttribute(m_wfObjGroupInvert, "Invert", "m_wfObjGroupInvert", false, &st))
    KSV_ATTR("m_wfObjGroupNames",
             addStringAttribute(m_wfObjGroupNames, "Group Names", "m_wfObjGroupNames", "grp1;grp2;", &st, false))
    KSV_ATTR("m_dtScaleMotions",
             addFloatAttribute(m_dtScaleMotions, "Scale Motion Vectors", "m_dtScaleMotions", 1.0f, &st, 0.0f, 0.0f))
    KSV_ATTR("m_dtBlurNormals", addIntAttribute(m_dtBlurNormals, "Blur Normals", "m_dtBlurNormals", 0, &st, 0, 10))
    KSV_ATTR("m_dtBlurMotions", addIntAttribute(m_dtBlurMotions, "Blur Motions", "m_dtBlurMotions", 0, &st, 0, 10))
    KSV_ATTR("m_dtBlurUVWs", addIntAttribute(m_dtBlurUVWs, "Blur UVWs", "m_dtBlurUVWs", 0, &st, 0, 10))
    KSV_ATTR("m_dtBlurColors", addIntAttribute(m_dtBlurColors, "Blur Colors", "m_dtBlurColors", 0, &st, 0, 10))
    KSV_ATTR("m_fxFixDoubleEdges",
             addBoolAttribute(m_fxFixDoubleEdges, "Fix double Edges", "m_fxFixDoubleEdges", false, &st))
    KSV_ATTR("m_fxFixNonManiEdges",
             addBoolAttribute(m_fxFixNonManiEdges, "Fix non-manifold Edges", "m_fxFixNonManiEdges", false, &st))
    KSV_ATTR("m_fxCloseHoles", addBoolAttribute(m_fxCloseHoles, "Close Holes", "m_fxCloseHoles", false, &st))
    KSV_ATTR("m_fxInvertPolygons",
             addBoolAttribute(m_fxInvertPolygons, "Invert Polygons", "m_fxInvertPolygons", false, &st))
    KSV_ATTR("m_fxQuadrangulate", addBoolAttribute(m_fxQuadrangulate, "Quadrangulate", "m_fxQuadrangulate", false, &st))
    KSV_ATTR("m_fxRemoveInteriors",
             addBoolAttribute(m_fxRemoveInteriors, "Remove Interiors", "m_fxRemoveInteriors", false, &st))
    KSV_ATTR("m_fxPush", addFloatAttribute(m_fxPush, "Push", "m_fxPush", 0.0f, &st, 0.0f, 3.0f))
    KSV_ATTR("m_fxThickness", addFloatAttribute(m_fxThickness, "Thickness", "m_fxThickness", 0.0f, &st, 0.0f, 3.0f))
    KSV_ATTR("m_fxTriangulate",
             addEnumAttribute(m_fxTriangulate, "Triangulate", "m_fxTriangulate", 0, &st, triNames, triValues))
    KSV_ATTR("m_fxSimpleSmooth",
             addIntAttribute(m_fxSimpleSmooth, "Simple Smooth", "m_fxSimpleSmooth", 0, &st, 0, 25))
    KSV_ATTR("m_dtPostBlurNormals",
             addIntAttribute(m_dtPostBlurNormals, "Blur Normals", "m_dtPostBlurNormals", 0, &st, 0, 10))
    KSV_ATTR("m_dtPostDisconnectPolys", addBoolAttribute(m_dtPostDisconnectPolys, "Disconnect all Polygons",
                                                         "m_dtPostDisconnectPolys", false, &st))
    KSV_ATTR("m_msSetOnlyVertices", addBoolAttribute(m_msSetOnlyVertices, "Set only Vertices (and 1st Polygon)",
                                                     "m_msSetOnlyVertices", false, &st))
    {
        // outMesh is built by hand because it is a mesh-typed output with no default and no nice
        // name, which none of the helpers covers.
        MFnTypedAttribute fn;
        // The null default object means the output holds nothing until compute sets it.
        KSV_ATTR("outMesh", outMesh = fn.create("outMesh", "outMesh", MFnData::kMesh, MObject::kNullObj, &st))
        fn.setStorable(false);
        // Because outMesh is not storable, scene files keep only the inputs, and compute rebuilds
        // the mesh.
        KSV_ATTR("outMesh", st = MPxNode::addAttribute(outMesh))
    }
#undef KSV_ATTR

    // Every input must be listed here to dirty outMesh. An input left out would change without
    // making the node evaluate again.
    const MObject* inputs[] = {&m_active, &m_flPath, &m_flName, &m_flFormat, &m_flIndexMode, &m_flIdxValue,
                               &m_flIdxFractionStrength, &m_flLoadNormals, &m_flLoadMotions, &m_flLoadUVWs,
                               &m_flLoadColors, &m_wfObjGroupActive, &m_wfObjGroupInvert, &m_wfObjGroupNames,
                               &m_dtScaleMotions, &m_dtBlurNormals, &m_dtBlurMotions, &m_dtBlurUVWs,
                               &m_dtBlurColors, &m_fxFixDoubleEdges, &m_fxFixNonManiEdges, &m_fxCloseHoles,
                               &m_fxInvertPolygons, &m_fxQuadrangulate, &m_fxRemoveInteriors, &m_fxPush,
                               &m_fxThickness, &m_fxTriangulate, &m_fxSimpleSmooth, &m_dtPostBlurNormals,
                               &m_dtPostDisconnectPolys, &m_msSetOnlyVertices};
    // attributeAffects needs both attributes already added, which is why this loop runs last; the
    // first failure aborts initialize.
    for (const MObject* in : inputs) {
        if (!MPxNode::attributeAffects(*in, outMesh)) {
            std::fputs("ERROR in attributeAffects\n", stderr);
            return MStatus::kFailure;
        }
    }
    return MStatus::kSuccess;
}
