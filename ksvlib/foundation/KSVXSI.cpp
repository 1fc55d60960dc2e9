// Without the SDK nothing can be looked up: the entry points keep their
// outputs exactly as the caller left them.
#include "ksvlib/foundation/KSVXSI.h"

using XSI::CString;
using XSI::CStringArray;
using XSI::X3DObject;

namespace {
// These are short names for the two non-zero result codes; every other int entry point below
// returns a literal 0.
constexpr int kSdk = KSVXSI::kSdkNotAvailable;
constexpr int kNone = KSVXSI::kNotFound;
}  // namespace

// Hands the member record to ksvmem::Reset; no other member is touched.
void KSVXSI::Clear() { ksvmem::Reset(memory); }

// Registration does nothing, and the registrar is neither read nor changed.
void KSVXSI::PluginCheckFirstTimeLoaded(XSI::PluginRegistrar&) {}
// The object reference is non-const, but the object is left exactly as it was.
int KSVXSI::SetX3DObjectFromName(X3DObject&, const CString&) { return 0; }

// min and max keep their previous contents, so a caller that reads them after the call must have
// initialised them first.
int KSVXSI::GetBoundingBox(const XSI::CDoubleArray&, const XSI::MATH::CTransformation*, KSVVector3f&, KSVVector3f&)
{
    return 0;
}
int KSVXSI::GetBoundingBox(const X3DObject&, double, bool, KSVVector3f&, KSVVector3f&) { return 0; }
int KSVXSI::GetBoundingBox(const CString&, double, bool, KSVVector3f&, KSVVector3f&) { return 0; }
// local and global may be null here, since neither pointer is dereferenced.
int KSVXSI::GetTransformation(const X3DObject&, double, KSVTransformation*, KSVTransformation*) { return 0; }
int KSVXSI::GetTransformation(const CString&, double, KSVTransformation*, KSVTransformation*) { return 0; }

// Camera lookups answer kNotFound (-127) and leave result and message untouched.
int KSVXSI::GetCamera(const XSI::Camera&, double, KSVCamera&, CString&) { return kNone; }
int KSVXSI::GetCamera(const XSI::CRef&, double, KSVCamera&, CString&) { return kNone; }
int KSVXSI::GetCamera(const CString&, double, KSVCamera&, CString&) { return kNone; }
// Lights get the same -127; withShadows has no effect.
int KSVXSI::GetLight(const XSI::Light&, double, bool, KSVLight&) { return kNone; }
int KSVXSI::GetLight(const XSI::CRef&, double, bool, KSVLight&) { return kNone; }
int KSVXSI::GetLight(const CString&, double, bool, KSVLight&) { return kNone; }
// Unlike the single-light lookups, this answers 217; lights and count are not assigned and nothing
// is taken from memory, so lights must not be read after the call unless the caller set it.
int KSVXSI::GetLightsFromScene(double, bool, bool, const CString&, KSVMemory&, KSVLight*&, int&) { return kSdk; }

// geometry is left exactly as passed, whatever mode, subdivision or index arguments are given.
int KSVXSI::GetGeometryFromX3DObject(const X3DObject&, KSVGeometry&, double, char, const XSI::MATH::CTransformation*,
                                     bool, bool, int, int, int, bool, bool, double)
{
    return kSdk;
}
int KSVXSI::GetGeometryFromX3DObject(const CString&, KSVGeometry&, double, char, const XSI::MATH::CTransformation*,
                                     bool, bool, int, int, int, bool, bool, double)
{
    return kSdk;
}
// The name list is not walked; a single 217 answers for all the names.
int KSVXSI::GetGeometryFromX3DObjects(const CStringArray&, KSVGeometry&, double, char, bool) { return kSdk; }
// gotNormals, gotUvws and gotColors are not written, so they keep the caller's values, even true;
// the six name strings likewise stay as passed.
int KSVXSI::GetGeometryFromX3DObject(const X3DObject&, KSVGeometry&, double, bool, bool*, bool, bool*, bool, bool*,
                                     CString&, CString&, CString&, CString&, CString&, CString&)
{
    return kSdk;
}
int KSVXSI::GetGeometryFromX3DObject(const CString&, KSVGeometry&, double, bool, bool*, bool, bool*, bool, bool*,
                                     CString&, CString&, CString&, CString&, CString&, CString&)
{
    return kSdk;
}

// Answers 0 even though positions, the polygon arrays, nodeCount, hasNodes, the attribute arrays
// and the names all keep what the caller passed.
int KSVXSI::GetGeometryFromX3DObject(const X3DObject&, double, bool, XSI::CDoubleArray&, XSI::CLongArray&,
                                     XSI::CLongArray&, int&, bool&, XSI::CFloatArray&, bool, XSI::CFloatArray&, bool,
                                     XSI::CFloatArray&, bool, CString&, CString&, CString&, CString&, CString&,
                                     CString&)
{
    return 0;
}
int KSVXSI::GetGeometryFromX3DObject(const CString&, double, bool, XSI::CDoubleArray&, XSI::CLongArray&,
                                     XSI::CLongArray&, int&, bool&, XSI::CFloatArray&, bool, XSI::CFloatArray&, bool,
                                     XSI::CFloatArray&, bool, CString&, CString&, CString&, CString&, CString&,
                                     CString&)
{
    return 0;
}
// All five settings outputs keep their prior values.
int KSVXSI::GetX3DObjectGeometryApproximationParameters(const X3DObject&, double, int&, int&, bool&, bool&, double&)
{
    return 0;
}
int KSVXSI::GetX3DObjectGeometryApproximationParameters(const CString&, double, int&, int&, bool&, bool&, double&)
{
    return 0;
}

// include and exclude are never read, so null is accepted here; lineSet, memory and the optional
// geometry are not touched.
int KSVXSI::GetX3DObjectAsHLineSet(const X3DObject&, float, int, double, ksv_enum_planes, const char*, const char*,
                                   bool, KSVMemory&, KSVHLineObject&, KSVGeometry*, CString&)
{
    return 0;
}
int KSVXSI::GetX3DObjectAsHLineSet(const CString&, float, int, double, ksv_enum_planes, const char*, const char*,
                                   bool, KSVMemory&, KSVHLineObject&, KSVGeometry*, CString&)
{
    return 0;
}
int KSVXSI::GetX3DObjectsAsHLineSet(const CStringArray&, float, double, ksv_enum_planes, KSVMemory&,
                                    KSVHLineObject&, CString&)
{
    return 0;
}
// positions and count are not assigned, so callers that start them at null and 0 see an empty set.
int KSVXSI::GetX3DObjectAsPositionSet(const X3DObject&, float, double, const char*, const char*, KSVMemory&,
                                      KSVVector3f*&, int&, KSVGeometry*, CString&)
{
    return 0;
}
int KSVXSI::GetX3DObjectAsPositionSet(const CString&, float, double, const char*, const char*, KSVMemory&,
                                      KSVVector3f*&, int&, KSVGeometry*, CString&)
{
    return 0;
}
int KSVXSI::GetX3DObjectAsPositionSet(const CStringArray&, float, double, const char*, const char*, KSVMemory&,
                                      KSVVector3f*&, int&, KSVGeometry*, CString&)
{
    return 0;
}

// count, positions, radii and whatever data0 and data1 point to are all left unchanged.
int KSVXSI::GetICEDataAsSphereSet(const X3DObject&, double, KSVMemory&, int&, KSVVector3f*&, float*&, void**,
                                  const CString&, ksv_enum_dataTypeFormats, void**, const CString&,
                                  ksv_enum_dataTypeFormats, CString&, bool)
{
    return 0;
}
int KSVXSI::GetICEDataAsSphereSet(const CString&, double, KSVMemory&, int&, KSVVector3f*&, float*&, void**,
                                  const CString&, ksv_enum_dataTypeFormats, void**, const CString&,
                                  ksv_enum_dataTypeFormats, CString&, bool)
{
    return 0;
}
// particles and count stay as passed for every combination of the with flags.
int KSVXSI::GetICEDataAsParticleSet(const X3DObject&, double, double, bool, KSVMemory&, int&, KSVParticle*&, bool,
                                    bool, bool, bool, bool, bool, CString&, bool)
{
    return 0;
}
int KSVXSI::GetICEDataAsParticleSet(const CString&, double, double, bool, KSVMemory&, int&, KSVParticle*&, bool,
                                    bool, bool, bool, bool, bool, CString&, bool)
{
    return 0;
}
// minPoints is not applied; curves and count stay as passed.
int KSVXSI::GetICEDataAsCurveSet(const X3DObject&, double, bool, KSVMemory&, int&, KSVCurve*&, int, bool, bool,
                                 bool, bool, bool, bool, CString&, bool)
{
    return 0;
}
int KSVXSI::GetICEDataAsCurveSet(const CString&, double, bool, KSVMemory&, int&, KSVCurve*&, int, bool, bool, bool,
                                 bool, bool, bool, CString&, bool)
{
    return 0;
}
// attributeCount is ignored, and neither the data pointers nor counts are written, so their
// lengths need not match it here.
int KSVXSI::GetICEData(const X3DObject&, double, KSVMemory&, int, const CStringArray&, const ksv_enum_dataTypeFormats*,
                       void**, int*, CString&)
{
    return 0;
}
int KSVXSI::GetICEData(const CString&, double, KSVMemory&, int, const CStringArray&, const ksv_enum_dataTypeFormats*,
                       void**, int*, CString&)
{
    return 0;
}
// data and count keep the caller's values.
int KSVXSI::GetICEData(const X3DObject&, double, KSVMemory&, const CString&, ksv_enum_dataTypeFormats, void*&, int&,
                       CString&)
{
    return 0;
}
int KSVXSI::GetICEData(const CString&, double, KSVMemory&, const CString&, ksv_enum_dataTypeFormats, void*&, int&,
                       CString&)
{
    return 0;
}

// geometry is left without node data, whatever attribute or weighting flags are given.
int KSVXSI::SetKSVGeometryNodeDataFromX3DObjectICEData(KSVGeometry&, const X3DObject&, double, const CString&, bool,
                                                       const CString&, bool, bool)
{
    return kSdk;
}
int KSVXSI::SetKSVGeometryNodeDataFromX3DObjectICEData(KSVGeometry&, const CString&, double, const CString&, bool,
                                                       const CString&, bool, bool)
{
    return kSdk;
}

// The layout helpers add nothing: layout and item are unchanged.
void KSVXSI::LayoutAddBooleanParameterAsButtonItem(XSI::PPGLayout&, const CString&, const CString&, XSI::PPGItem&,
                                                   int)
{
}
void KSVXSI::LayoutAddFCurveItem(XSI::PPGLayout&, const CString&, XSI::PPGItem&, int, float, float, float, float,
                                 float, float)
{
}
