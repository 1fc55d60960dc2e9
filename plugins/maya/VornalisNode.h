/*
 * Declares the settings record for one evaluation and the reader node class. compute fills a
 * ReaderSettings from the node's inputs and passes it to the static createMesh, which writes the
 * mesh into the output data object. The attribute handles are static, so every node shares them.
 * initialize creates them through the private add helpers, and each helper reports failure through
 * its status pointer.
 */
#pragma once
// The reader node: 32 inputs and the mesh output `outMesh`.
#include <maya/MDataBlock.h>
#include <maya/MObject.h>
#include <maya/MPlug.h>
#include <maya/MPxNode.h>
#include <maya/MStatus.h>
#include <maya/MString.h>
#include <maya/MTypeId.h>
#include <maya/MArrays.h>

// One evaluation's input values.
struct ReaderSettings
{
    // The unsigned char flags here and below hold 0 or 1, copied from the host's booleans.
    unsigned char active;
    // These text capacities reach CopyText through sizeof, so changing a size changes the longest
    // text that is accepted.
    char directory[1536];
    char pattern[512];
    // Holds the m_flFormat field value, 0 to 4.
    short fileKind;
    // Holds 0 to 2, from m_flIndexMode's Round, Floor and Ceil entries.
    short indexMode;
    // Not an attribute: compute derives it from frameIndexValue, indexMode and fractionStrength,
    // and the same call writes fraction.
    int frameIndex;
    float frameIndexValue;
    float fraction;
    float fractionStrength;
    unsigned char loadNormals, loadMotions, loadUVWs, loadColors;
    unsigned char groupFilterOn, groupFilterInvert;
    char groupNames[2048];
    float motionScale;
    int blurNormals, blurMotions, blurUVWs, blurColors;
    unsigned char fixDoubleEdges, fixNonManiEdges, closeHoles, invertPolygons, quadrangulate, removeInteriors;
    float push, thickness;
    // triangulateMode holds m_fxTriangulate's field value, 0 to 2; smoothPasses has a soft range
    // of 0 to 25.
    int triangulateMode, smoothPasses;
    int postBlurNormals;
    unsigned char postDisconnect;
    unsigned char onlyVertices;
    unsigned char textTooLong;  // a folder, pattern or group list did not fit its field: refused
};

class Vornalis : public MPxNode
{
public:
    Vornalis() = default;
    ~Vornalis() override;

    MStatus compute(const MPlug& plug, MDataBlock& data) override;

    static void* creator();
    static MStatus initialize();
    // Static, so it works only from the settings record and touches no node state; status is
    // written on every path.
    static void createMesh(const ReaderSettings& settings, MObject& outData, MStatus* status);

    static const MTypeId id;
    static const char* const kTypeName;

    // Null MObjects until initialize runs; compute reads every input through these handles.
    static MObject m_active;
    static MObject m_flPath, m_flName, m_flFormat, m_flIndexMode, m_flIdxValue, m_flIdxFractionStrength;
    static MObject m_flLoadNormals, m_flLoadMotions, m_flLoadUVWs, m_flLoadColors;
    static MObject m_wfObjGroupActive, m_wfObjGroupInvert, m_wfObjGroupNames;
    static MObject m_dtScaleMotions, m_dtBlurNormals, m_dtBlurMotions, m_dtBlurUVWs, m_dtBlurColors;
    static MObject m_fxFixDoubleEdges, m_fxFixNonManiEdges, m_fxCloseHoles, m_fxInvertPolygons, m_fxQuadrangulate,
        m_fxRemoveInteriors, m_fxPush, m_fxThickness, m_fxTriangulate, m_fxSimpleSmooth;
    static MObject m_dtPostBlurNormals, m_dtPostDisconnectPolys;
    static MObject m_msSetOnlyVertices;
    static MObject outMesh;

private:
    // Each helper writes its result through status, and attr may already be set when a later step
    // fails.
    static void addBoolAttribute(MObject& attr, const char* nice, const char* name, bool def, MStatus* status);
    static void addIntAttribute(MObject& attr, const char* nice, const char* name, int def, MStatus* status,
                                int softMin, int softMax);
    static void addFloatAttribute(MObject& attr, const char* nice, const char* name, float def, MStatus* status,
                                  float softMin, float softMax);
    static void addEnumAttribute(MObject& attr, const char* nice, const char* name, short def, MStatus* status,
                                 const MStringArray& fieldNames, const MIntArray& fieldValues);
    static void addStringAttribute(MObject& attr, const char* nice, const char* name, const char* def,
                                   MStatus* status, bool isArray);
};
