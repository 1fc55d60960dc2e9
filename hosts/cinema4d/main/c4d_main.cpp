// The plug-in main, compiled into every plug-in: checks the host's interface
// version, then hands the host's actions to PluginStart, PluginMessage and
// PluginEnd.
#include <cstdint>

#include "c4d.h"

GeResource resource;

namespace {
bool versionAccepted = false;
}

extern "C" __attribute__((visibility("default"))) Int32 c4d_main(Int32 action, void* p1, void* p2, void*)
{
    if (action == C4DPL_INIT_VERSION) {
        const auto* hostVersion = static_cast<const Int32*>(p1);
        versionAccepted = hostVersion && *hostVersion >= kMinimumApiVersion;
        return versionAccepted ? kMinimumApiVersion : 0;
    }
    if (!versionAccepted) return 0;
    switch (action) {
    case C4DPL_INIT:
        return PluginStart() ? 1 : 0;
    case C4DPL_MESSAGE:
        return PluginMessage(static_cast<Int32>(reinterpret_cast<intptr_t>(p1)), p2) ? 1 : -1;
    case C4DPL_END:
        PluginEnd();
        resource.Free();
        versionAccepted = false;
        return 1;
    default:
        return 0;
    }
}
