#pragma once
// Stand-in of registration, resources, icons and the console, and the three
// functions every plug-in provides for the plug-in main.
#include "c4d_nodedata.h"
#include "c4d_string.h"
#include "c4d_types.h"

class BaseBitmap
{
public:
    BaseBitmap(Int32 width, Int32 height) : w_(width), h_(height) {}
    Int32 GetBw() const { return w_; }
    Int32 GetBh() const { return h_; }

private:
    Int32 w_, h_;
};

// An icon loaded from the plug-in's "res" folder, released with this object;
// empty (null) when the file cannot be read as a picture.
class AutoBitmap
{
public:
    explicit AutoBitmap(const String& fileName, Float pixelRatio = 1.0);
    ~AutoBitmap();
    AutoBitmap(const AutoBitmap&) = delete;
    AutoBitmap& operator=(const AutoBitmap&) = delete;
    operator BaseBitmap*() const { return bmp_; }  // NOLINT: handed on as the host's bitmap
    Float GetPixelRatio() const { return ratio_; }

private:
    BaseBitmap* bmp_ = nullptr;
    Float ratio_;
};

// The plug-in's resources: string and description resources from its folder.
class GeResource
{
public:
    Bool Init();
    void Free();

private:
    bool loaded_ = false;
};

// The plug-in's resource object, defined by the plug-in main.
extern GeResource resource;

Bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                          const String& descriptionName, BaseBitmap* icon, Int32 diskLevel);

// One line to the host console.
void GePrint(const String& text);

// Provided by the plug-in.
Bool PluginStart();
void PluginEnd();
Bool PluginMessage(Int32 id, void* data);

// Actions of the plug-in main.
enum : Int32
{
    C4DPL_INIT_VERSION = 1,  // p1: const Int32* host API version; answers the plug-in's, or 0 to refuse
    C4DPL_INIT = 2,          // PluginStart: 1 or 0
    C4DPL_MESSAGE = 3,       // p1: message id, p2: data; PluginMessage: 1 or -1
    C4DPL_END = 4,           // PluginEnd, then the resource object is freed
};

// The lowest host API version a plug-in of this interface runs on.
constexpr Int32 kMinimumApiVersion = 15000;

extern "C" Int32 c4d_main(Int32 action, void* p1, void* p2, void* p3);
