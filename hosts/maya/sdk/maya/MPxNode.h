#pragma once
#include <maya/MObject.h>
#include <maya/MStatus.h>

class MPlug;
class MDataBlock;

class MPxNode
{
public:
    enum Type
    {
        kDependNode = 0
    };

    MPxNode() = default;
    virtual ~MPxNode() = default;
    virtual MStatus compute(const MPlug& plug, MDataBlock& data);

    // Add an attribute to the node type being initialised.
    static MStatus addAttribute(const MObject& attr);
    static MStatus attributeAffects(const MObject& whenChanges, const MObject& isAffected);
};
