// Entry points of Vornalis.mll.
#include <cstdio>

#include <maya/MFnPlugin.h>
#include <maya/MGlobal.h>

#include "plugins/maya/VornalisCreateCmd.h"
#include "plugins/maya/VornalisNode.h"

#define KSV_EXPORT extern "C" __attribute__((visibility("default")))

// The host finds its entry points by their unmangled names and takes its own
// status type back from them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

namespace {
const double kRelease = 1.2;
}

extern "C" {
__attribute__((visibility("default"))) const char* MApiVersion = "20180000";
}

KSV_EXPORT MStatus initializePlugin(MObject obj)
{
    char release[32];
    std::snprintf(release, sizeof(release), "%g", kRelease);
    MFnPlugin plugin(obj, "Brenvask", release, "Any");
    MGlobal::displayInfo(MString("[Brenvask] initializing plugin ") + "Vornalis " + "v." + release + ".");

    const MStatus nodeStatus = plugin.registerNode(Vornalis::kTypeName, Vornalis::id, Vornalis::creator,
                                                   Vornalis::initialize, MPxNode::kDependNode);
    if (!nodeStatus) nodeStatus.perror("registerNode");
    const MStatus cmdStatus = plugin.registerCommand(VornalisCreateCmd::kName, VornalisCreateCmd::creator);
    if (!cmdStatus) cmdStatus.perror("registerCommand VornalisCreate");
    // A plug-in whose node type is missing has not loaded.
    return !nodeStatus ? nodeStatus : cmdStatus;
}

KSV_EXPORT MStatus uninitializePlugin(MObject obj)
{
    MFnPlugin plugin(obj);
    MStatus st = plugin.deregisterNode(Vornalis::id);
    if (!st) st.perror("deregisterNode");
    const MStatus cmdStatus = plugin.deregisterCommand(VornalisCreateCmd::kName);
    if (!cmdStatus) cmdStatus.perror("deregisterCommand VornalisCreate");
    return !st ? st : cmdStatus;
}
