#pragma once
// Element-type tag of caller-typed arrays. KSVTools::GetDataSize gives the
// bytes of one element; the four polygon descriptions have no element size.
enum ksv_enum_dataTypeFormats : int
{
    ksv_dataTypeVector3f = 0,       // three floats (KSVVector3f)
    ksv_dataTypeVector3h = 1,       // three halves (KSVVector3h)
    ksv_dataTypeColor4f = 2,        // r, g, b, a floats (KSVColor4f)
    ksv_dataTypeColor4h = 3,        // r, g, b, a halves (KSVColor4h)
    ksv_dataTypeQuaternionf = 4,    // four floats; no operation reads or writes it
    ksv_dataTypeMatrix3f = 5,       // nine floats; no operation reads or writes it
    ksv_dataTypeMatrix4f = 6,       // sixteen floats; no operation reads or writes it
    ksv_dataTypeHalf = 7,           // one KSVHalf
    ksv_dataTypeInt8 = 8,           // signed 8-bit
    ksv_dataTypeUInt8 = 9,          // unsigned 8-bit
    ksv_dataTypeInt32 = 10,         // signed 32-bit
    ksv_dataTypeUInt32 = 11,        // unsigned 32-bit
    ksv_dataTypeInt64 = 12,         // no operation reads or writes it
    ksv_dataTypeUInt64 = 13,        // no operation reads or writes it
    ksv_dataTypeFloat = 14,         // one float
    ksv_dataTypeDouble = 15,        // one double
    ksv_dataTypePolyByteCounts = 16,   // one unsigned byte corner count per polygon + int index array
    ksv_dataTypePolyInlineCounts = 17, // one int array: count, then that many indices, per polygon
    ksv_dataTypePolyIntCounts = 18,    // one int corner count per polygon + int index array
    ksv_dataTypePolyTriangles = 19     // three int indices per polygon
};
