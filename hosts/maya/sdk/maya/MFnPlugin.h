/*
 * Plug-in registration interface. It defines the callback types for node and command creators, and
 * MFnPlugin, whose register and deregister calls add and remove node types and commands in the
 * host's shared tables.
 */
#pragma once
#include <maya/MObject.h>
#include <maya/MPxNode.h>
#include <maya/MStatus.h>
#include <maya/MString.h>
#include <maya/MTypeId.h>

typedef void* (*MCreatorFunction)();
typedef MStatus (*MInitializeFunction)();
typedef void* (*MCreateSyntaxFunction)();

class MFnPlugin
{
public:
    MFnPlugin(MObject& object, const char* vendor = "Unknown", const char* version = "Unknown",
              const char* requiredApiVersion = "Any", MStatus* status = nullptr);

    /* Registration runs initialize at once, so attributes must be added from inside it. */
    MStatus registerNode(const MString& typeName, const MTypeId& typeId, MCreatorFunction creator,
                         MInitializeFunction initialize, MPxNode::Type type = MPxNode::kDependNode,
                         const MString* classification = nullptr);
    MStatus deregisterNode(const MTypeId& typeId);
    MStatus registerCommand(const MString& name, MCreatorFunction creator, MCreateSyntaxFunction syntax = nullptr);
    MStatus deregisterCommand(const MString& name);

    MString vendor() const { return vendor_; }
    MString version() const { return version_; }

private:
    MObject plugin_;
    MString vendor_, version_;
};
