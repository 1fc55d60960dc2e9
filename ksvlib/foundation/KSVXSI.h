/*
 * Declares the bridge through which the library asks the host application for object bounds,
 * transformations, cameras, lights, meshes, voxel and sample sets, and per-point attribute data,
 * most of it in both an object-reference and a name-based overload. Each int entry point answers
 * with a code fixed by its group: 0 for bounds, placement, SDK-array meshes, approximation
 * settings, voxel sets, sample sets and attribute data; kNotFound for single cameras and lights;
 * and kSdkNotAvailable for scene lights, KSVGeometry fills and node data. Because no output is
 * written, callers must initialise their outputs and check the code before reading them. The
 * layout helpers are static; everything else works on an object that owns a memory record and a
 * state integer.
 */
#pragma once
// Bridge to the scenes, cameras, lights, meshes and ICE data of the Softimage
// XSI host. The SDK is not available in this build: every entry point answers
// with a fixed result and writes none of its outputs.
#include "ksvlib/foundation/KSVCamera.h"
#include "ksvlib/foundation/KSVDataTypes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVPlanes.h"
#include "ksvlib/foundation/KSVVector.h"

// Types of the layers above, named by the signatures only (the run-set
// record is KSVGrid::m_struct_hLineObject).
class KSVCurve;
class KSVGeometry;
struct KSVHLineObject;
struct KSVLight;
struct KSVParticle;

// Stand-ins for the SDK types of the signatures; nothing reads them.
namespace XSI {
// Each of these is a distinct empty type, so the reference-based and name-based overloads still
// differ and resolve by argument type, and an empty object can be default-constructed for any
// parameter.
class X3DObject {};
class CString {};
class CStringArray {};
class CRef {};
class Camera {};
class Light {};
class CDoubleArray {};
class CLongArray {};
class CFloatArray {};
class PluginRegistrar {};
class PPGLayout {};
class PPGItem {};
namespace MATH {
class CTransformation {};
}  // namespace MATH
}  // namespace XSI

// Holds no host connection: the entry points depend only on their arguments and return fixed
// codes, so one object can serve any number of calls in any order.
class KSVXSI
{
public:
    // Results of the entry points without an SDK.
    static constexpr int kSdkNotAvailable = 217;
    // -127 comes only from the six GetCamera and GetLight overloads; 217 comes from
    // GetLightsFromScene, the five KSVGeometry fills and the two node-data writes.
    static constexpr int kNotFound = -127;

    // memory is built by its own default constructor, and m_state starts at 0 from its
    // initialiser.
    KSVXSI() {}

    // Resets the memory record (counting on, limit off); keeps the state field.
    void Clear();

    // Does nothing with the registrar.
    void PluginCheckFirstTimeLoaded(XSI::PluginRegistrar& registrar);
    // Returns 0 and leaves object as it was.
    int SetX3DObjectFromName(XSI::X3DObject& object, const XSI::CString& name);

    // ---- bounds and placement: 0 ----
    int GetBoundingBox(const XSI::CDoubleArray& points, const XSI::MATH::CTransformation* transformation,
                       KSVVector3f& min, KSVVector3f& max);
    // withChildren and time change nothing; min and max keep their values.
    int GetBoundingBox(const XSI::X3DObject& object, double time, bool withChildren, KSVVector3f& min,
                       KSVVector3f& max);
    int GetBoundingBox(const XSI::CString& name, double time, bool withChildren, KSVVector3f& min, KSVVector3f& max);
    // Either pointer may be null, and neither is written through.
    int GetTransformation(const XSI::X3DObject& object, double time, KSVTransformation* local,
                          KSVTransformation* global);
    int GetTransformation(const XSI::CString& name, double time, KSVTransformation* local, KSVTransformation* global);

    // ---- cameras and lights: -127, the scene's lights: 217 ----
    int GetCamera(const XSI::Camera& camera, double time, KSVCamera& result, XSI::CString& message);
    // The CRef form answers -127, like the typed and named forms.
    int GetCamera(const XSI::CRef& ref, double time, KSVCamera& result, XSI::CString& message);
    int GetCamera(const XSI::CString& name, double time, KSVCamera& result, XSI::CString& message);
    int GetLight(const XSI::Light& light, double time, bool withShadows, KSVLight& result);
    int GetLight(const XSI::CRef& ref, double time, bool withShadows, KSVLight& result);
    int GetLight(const XSI::CString& name, double time, bool withShadows, KSVLight& result);
    // lights and count are not set and memory gives up nothing, so lights is valid afterwards only
    // if the caller initialised it.
    int GetLightsFromScene(double time, bool visibleOnly, bool withShadows, const XSI::CString& name,
                           KSVMemory& memory, KSVLight*& lights, int& count);

    // ---- meshes into a KSVGeometry: 217 ----
    int GetGeometryFromX3DObject(const XSI::X3DObject& object, KSVGeometry& geometry, double time, char mode,
                                 const XSI::MATH::CTransformation* transformation, bool withMotions,
                                 bool withNormals, int subdivision, int uvwIndex, int colorIndex, bool withUvws,
                                 bool withColors, double motionScale);
    // The named form of the same fill also answers 217 and leaves geometry unchanged.
    int GetGeometryFromX3DObject(const XSI::CString& name, KSVGeometry& geometry, double time, char mode,
                                 const XSI::MATH::CTransformation* transformation, bool withMotions,
                                 bool withNormals, int subdivision, int uvwIndex, int colorIndex, bool withUvws,
                                 bool withColors, double motionScale);
    // A single 217 answers for the whole name list, and geometry gets nothing from any name.
    int GetGeometryFromX3DObjects(const XSI::CStringArray& names, KSVGeometry& geometry, double time, char mode,
                                  bool withMotions);
    // The got pointers are not written, so a caller reading them after a 217 sees its own initial
    // values.
    int GetGeometryFromX3DObject(const XSI::X3DObject& object, KSVGeometry& geometry, double time,
                                 bool wantNormals, bool* gotNormals, bool wantUvws, bool* gotUvws, bool wantColors,
                                 bool* gotColors, XSI::CString& normalsName, XSI::CString& uvwsName,
                                 XSI::CString& colorsName, XSI::CString& motionsName, XSI::CString& weightsName,
                                 XSI::CString& clustersName);
    int GetGeometryFromX3DObject(const XSI::CString& name, KSVGeometry& geometry, double time, bool wantNormals,
                                 bool* gotNormals, bool wantUvws, bool* gotUvws, bool wantColors, bool* gotColors,
                                 XSI::CString& normalsName, XSI::CString& uvwsName, XSI::CString& colorsName,
                                 XSI::CString& motionsName, XSI::CString& weightsName, XSI::CString& clustersName);

    // ---- meshes into SDK arrays and approximation settings: 0 ----
    int GetGeometryFromX3DObject(const XSI::X3DObject& object, double time, bool global,
                                 XSI::CDoubleArray& positions, XSI::CLongArray& polygonCounts,
                                 XSI::CLongArray& polygonIndices, int& nodeCount, bool& hasNodes,
                                 XSI::CFloatArray& normals, bool wantNormals, XSI::CFloatArray& uvws, bool wantUvws,
                                 XSI::CFloatArray& colors, bool wantColors, XSI::CString& normalsName,
                                 XSI::CString& uvwsName, XSI::CString& colorsName, XSI::CString& motionsName,
                                 XSI::CString& weightsName, XSI::CString& clustersName);
    // Answers 0 even though nodeCount, hasNodes and every array keep what the caller passed.
    int GetGeometryFromX3DObject(const XSI::CString& name, double time, bool global, XSI::CDoubleArray& positions,
                                 XSI::CLongArray& polygonCounts, XSI::CLongArray& polygonIndices, int& nodeCount,
                                 bool& hasNodes, XSI::CFloatArray& normals, bool wantNormals, XSI::CFloatArray& uvws,
                                 bool wantUvws, XSI::CFloatArray& colors, bool wantColors, XSI::CString& normalsName,
                                 XSI::CString& uvwsName, XSI::CString& colorsName, XSI::CString& motionsName,
                                 XSI::CString& weightsName, XSI::CString& clustersName);
    // subdivision, renderSubdivision, the two flags and angle keep their prior values.
    int GetX3DObjectGeometryApproximationParameters(const XSI::X3DObject& object, double time, int& subdivision,
                                                    int& renderSubdivision, bool& discontinuity,
                                                    bool& geometryApproximation, double& angle);
    int GetX3DObjectGeometryApproximationParameters(const XSI::CString& name, double time, int& subdivision,
                                                    int& renderSubdivision, bool& discontinuity,
                                                    bool& geometryApproximation, double& angle);

    // ---- voxelised and sampled objects: 0 ----
    int GetX3DObjectAsHLineSet(const XSI::X3DObject& object, float cellSize, int subdivision, double time,
                               ksv_enum_planes plane, const char* include, const char* exclude, bool solid,
                               KSVMemory& memory, KSVHLineObject& lineSet, KSVGeometry* geometry,
                               XSI::CString& message);
    // include and exclude are not read, so null is accepted; lineSet and geometry stay as passed.
    int GetX3DObjectAsHLineSet(const XSI::CString& name, float cellSize, int subdivision, double time,
                               ksv_enum_planes plane, const char* include, const char* exclude, bool solid,
                               KSVMemory& memory, KSVHLineObject& lineSet, KSVGeometry* geometry,
                               XSI::CString& message);
    // The list form takes no subdivision and no include or exclude filters; it answers the same 0
    // and leaves lineSet unchanged.
    int GetX3DObjectsAsHLineSet(const XSI::CStringArray& names, float cellSize, double time, ksv_enum_planes plane,
                                KSVMemory& memory, KSVHLineObject& lineSet, XSI::CString& message);
    int GetX3DObjectAsPositionSet(const XSI::X3DObject& object, float spacing, double time, const char* include,
                                  const char* exclude, KSVMemory& memory, KSVVector3f*& positions, int& count,
                                  KSVGeometry* geometry, XSI::CString& message);
    // positions and count are not assigned, so start them at null and 0 to read an empty set.
    int GetX3DObjectAsPositionSet(const XSI::CString& name, float spacing, double time, const char* include,
                                  const char* exclude, KSVMemory& memory, KSVVector3f*& positions, int& count,
                                  KSVGeometry* geometry, XSI::CString& message);
    // The list form also answers 0 and leaves positions and count unchanged.
    int GetX3DObjectAsPositionSet(const XSI::CStringArray& names, float spacing, double time, const char* include,
                                  const char* exclude, KSVMemory& memory, KSVVector3f*& positions, int& count,
                                  KSVGeometry* geometry, XSI::CString& message);

    // ---- ICE data: 0 ----
    int GetICEDataAsSphereSet(const XSI::X3DObject& object, double time, KSVMemory& memory, int& count,
                              KSVVector3f*& positions, float*& radii, void** data0, const XSI::CString& attribute0,
                              ksv_enum_dataTypeFormats type0, void** data1, const XSI::CString& attribute1,
                              ksv_enum_dataTypeFormats type1, XSI::CString& message, bool verbose);
    // data0 and data1 are not dereferenced, so null is accepted; radii and positions stay as
    // passed.
    int GetICEDataAsSphereSet(const XSI::CString& name, double time, KSVMemory& memory, int& count,
                              KSVVector3f*& positions, float*& radii, void** data0, const XSI::CString& attribute0,
                              ksv_enum_dataTypeFormats type0, void** data1, const XSI::CString& attribute1,
                              ksv_enum_dataTypeFormats type1, XSI::CString& message, bool verbose);
    int GetICEDataAsParticleSet(const XSI::X3DObject& object, double time, double timeStep, bool global,
                                KSVMemory& memory, int& count, KSVParticle*& particles, bool withVelocity,
                                bool withColor, bool withSize, bool withScale, bool withOrientation, bool withShape,
                                XSI::CString& message, bool verbose);
    // particles and count keep their values whatever the with flags ask for.
    int GetICEDataAsParticleSet(const XSI::CString& name, double time, double timeStep, bool global,
                                KSVMemory& memory, int& count, KSVParticle*& particles, bool withVelocity,
                                bool withColor, bool withSize, bool withScale, bool withOrientation, bool withShape,
                                XSI::CString& message, bool verbose);
    int GetICEDataAsCurveSet(const XSI::X3DObject& object, double time, bool global, KSVMemory& memory, int& count,
                             KSVCurve*& curves, int minPoints, bool withVelocity, bool withColor, bool withSize,
                             bool withScale, bool withOrientation, bool withUserData, XSI::CString& message,
                             bool verbose);
    // minPoints is not applied, and curves stays as passed.
    int GetICEDataAsCurveSet(const XSI::CString& name, double time, bool global, KSVMemory& memory, int& count,
                             KSVCurve*& curves, int minPoints, bool withVelocity, bool withColor, bool withSize,
                             bool withScale, bool withOrientation, bool withUserData, XSI::CString& message,
                             bool verbose);
    int GetICEData(const XSI::X3DObject& object, double time, KSVMemory& memory, int attributeCount,
                   const XSI::CStringArray& attributes, const ksv_enum_dataTypeFormats* types, void** data,
                   int* counts, XSI::CString& message);
    // attributeCount is not checked against attributes, types, data or counts, none of which is
    // read or written.
    int GetICEData(const XSI::CString& name, double time, KSVMemory& memory, int attributeCount,
                   const XSI::CStringArray& attributes, const ksv_enum_dataTypeFormats* types, void** data,
                   int* counts, XSI::CString& message);
    int GetICEData(const XSI::X3DObject& object, double time, KSVMemory& memory, const XSI::CString& attribute,
                   ksv_enum_dataTypeFormats type, void*& data, int& count, XSI::CString& message);
    // The single-attribute form leaves data and count with the caller's values.
    int GetICEData(const XSI::CString& name, double time, KSVMemory& memory, const XSI::CString& attribute,
                   ksv_enum_dataTypeFormats type, void*& data, int& count, XSI::CString& message);

    // ---- ICE data onto mesh nodes: 217 ----
    int SetKSVGeometryNodeDataFromX3DObjectICEData(KSVGeometry& geometry, const XSI::X3DObject& object, double time,
                                                   const XSI::CString& attribute, bool perNode,
                                                   const XSI::CString& weightAttribute, bool normalize,
                                                   bool accumulate);
    // geometry receives no node data for any attribute or weighting flags.
    int SetKSVGeometryNodeDataFromX3DObjectICEData(KSVGeometry& geometry, const XSI::CString& name, double time,
                                                   const XSI::CString& attribute, bool perNode,
                                                   const XSI::CString& weightAttribute, bool normalize,
                                                   bool accumulate);

    // ---- property-page layout helpers: nothing ----
    static void LayoutAddBooleanParameterAsButtonItem(XSI::PPGLayout& layout, const XSI::CString& parameter,
                                                      const XSI::CString& label, XSI::PPGItem& item, int width);
    // Static like the button helper, so it can be called without an object; it changes neither
    // layout nor item.
    static void LayoutAddFCurveItem(XSI::PPGLayout& layout, const XSI::CString& parameter, XSI::PPGItem& item,
                                    int height, float minX, float maxX, float minY, float maxY, float gridX,
                                    float gridY);

    // The entry points receive their memory as an argument and do not use this member; only Clear
    // acts on it.
    KSVMemory memory;
    // No member function changes it and Clear keeps it, so it stays 0 unless a caller assigns it.
    int m_state = 0;
};
