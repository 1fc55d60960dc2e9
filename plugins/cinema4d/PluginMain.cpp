// Entry points of Vornalis.cdl64: registration of the reader object.
#include <cstdio>

#include "plugins/cinema4d/Vornalis.h"

namespace {
const double kRelease = 1.2;
}

Bool PluginStart()
{
    char name[256];
    // The release number goes through %g, which drops trailing zeros, so 1.2 shows as "1.2" and a
    // value of 2.0 would show as "2".
    std::snprintf(name, sizeof(name), "Brenvask - Vornalis %g%s", kRelease, "");
    const String iconFile("Vornalis.tif");
    const String description("OVornalis");
    const String displayName(name);
    AutoBitmap icon(iconFile, 1.0);
    // Registered as a generator, so the host calls Vornalis::GetVirtualObjects to build the
    // object, and Vornalis::Create makes each new instance.
    return RegisterObjectPlugin(kVornalisPluginId, displayName, OBJECT_GENERATOR, Vornalis::Create, description,
                                icon, 0);
}

void PluginEnd() {}

Bool PluginMessage(Int32 id, void*)
{
    // Resources are loaded at system init so the object's description is available. Every other
    // message is answered with false.
    if (id == C4DPL_INIT_SYS) return resource.Init();
    return false;
}
