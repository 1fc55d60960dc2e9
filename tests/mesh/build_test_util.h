/*
 * Groups the arguments of KSVGeometry::Set into structs with defaults, and SetFrom passes them in
 * Set's order. Every field is null or zero unless set, except polyForm, usrCol.type and
 * usrFlt.type. Each int type becomes a ksv_enum_dataTypeFormats only through T.
 */
#pragma once
// The array form of KSVGeometry::Set takes 43 arguments; tests name only the
// groups they use and leave the rest out.
#include "ksvlib/mesh/KSVGeometry.h"

namespace buildtest {

// This is a plain cast with no range check, so any int reaches Set unchanged.
inline ksv_enum_dataTypeFormats T(int v) { return static_cast<ksv_enum_dataTypeFormats>(v); }

// Unlike VertGroup, this carries a lookup array, which SetFrom passes between data and count.
struct NodeGroup
{
    const void* data = nullptr;
    const int* lookup = nullptr;
    int count = 0;
    int type = 0;
};
struct VertGroup
{
    const void* data = nullptr;
    int count = 0;
    int type = 0;
};
struct ChunkGroup
{
    const void** chunks = nullptr;
    int count = 0;
    int type = 0;
};

struct SetArgs
{
    const void* pos = nullptr;
    int numVert = 0;
    int posType = 0;
    const void* polyFirst = nullptr;
    const void* polySecond = nullptr;
    int numPoly = 0;
    int polyForm = 16;
    NodeGroup nodeNrm;
    VertGroup vertNrm;
    NodeGroup nodeUvw;
    VertGroup vertUvw;
    NodeGroup nodeCol;
    VertGroup vertCol;
    VertGroup mot;
    // usrCol and usrFlt default to a nonzero type, so a test that leaves them out still passes
    // that type with null chunks.
    ChunkGroup usrCol{nullptr, 0, 2};
    ChunkGroup usrVec;
    ChunkGroup usrFlt{nullptr, 0, 14};
};

inline int SetFrom(KSVGeometry& g, const SetArgs& a)
{
    // The literals 1, 2 and 4 before each chunk group's count are fixed here and cannot be set
    // through SetArgs.
    return g.Set(a.pos, a.numVert, T(a.posType), a.polyFirst, a.polySecond, a.numPoly, T(a.polyForm),
                 a.nodeNrm.data, a.nodeNrm.lookup, a.nodeNrm.count, T(a.nodeNrm.type), a.vertNrm.data,
                 a.vertNrm.count, T(a.vertNrm.type), a.nodeUvw.data, a.nodeUvw.lookup, a.nodeUvw.count,
                 T(a.nodeUvw.type), a.vertUvw.data, a.vertUvw.count, T(a.vertUvw.type), a.nodeCol.data,
                 a.nodeCol.lookup, a.nodeCol.count, T(a.nodeCol.type), a.vertCol.data, a.vertCol.count,
                 T(a.vertCol.type), a.mot.data, a.mot.count, T(a.mot.type), a.usrCol.chunks, 1, a.usrCol.count,
                 T(a.usrCol.type), a.usrVec.chunks, 2, a.usrVec.count, T(a.usrVec.type), a.usrFlt.chunks, 4,
                 a.usrFlt.count, T(a.usrFlt.type));
}

}  // namespace buildtest
