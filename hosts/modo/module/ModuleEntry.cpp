// The module entry every plug-in exports; compiled into the plug-in itself.
#include <modo/LxServer.h>

extern "C" __attribute__((visibility("default"))) LxResult _ILxModule_Create()
{
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        initialize();
    }
    return LXe_OK;
}
