/*
 * Base for plug-in commands: doIt is required, while undo and redo fail and undo stays off unless
 * overridden.
 */
#pragma once
#include <maya/MArgList.h>
#include <maya/MStatus.h>

class MPxCommand
{
public:
    MPxCommand() = default;
    virtual ~MPxCommand() = default;
    virtual MStatus doIt(const MArgList& args) = 0;
    virtual MStatus undoIt() { return MStatus::kFailure; }
    virtual MStatus redoIt() { return MStatus::kFailure; }
    virtual bool isUndoable() const { return false; }
};
