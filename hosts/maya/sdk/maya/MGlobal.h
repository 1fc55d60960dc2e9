#pragma once
#include <maya/MStatus.h>
#include <maya/MString.h>

class MGlobal
{
public:
    static void displayInfo(const MString& text);
    static void displayWarning(const MString& text);
    static void displayError(const MString& text);
    // Runs one host command (the stand-in knows createNode, sets, connectAttr
    // and select, and refuses anything else).
    static MStatus executeCommand(const MString& command, MString& result, bool displayEnabled = false,
                                  bool undoEnabled = false);
    static MStatus executeCommand(const MString& command, bool displayEnabled = false, bool undoEnabled = false);
};
