#pragma once
// "VornalisCreate": builds transform, mesh shape and reader node in one step.
#include <maya/MArgList.h>
#include <maya/MPxCommand.h>
#include <maya/MStatus.h>
#include <maya/MString.h>

class VornalisCreateCmd : public MPxCommand
{
public:
    ~VornalisCreateCmd() override;
    MStatus doIt(const MArgList& args) override;

    static void* creator();
    static MStatus parseArgs(const MArgList& args, bool& verbose, MString& baseName);
    static void printUsage();

    static const char* const kName;
};
