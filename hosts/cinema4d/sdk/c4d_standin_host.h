#pragma once
// The host side of the stand-in: what the runner and the tests use to load a
// plug-in, create and evaluate its objects and look at what it registered,
// printed and produced. Not part of the plug-in interface.
#include <string>
#include <utility>
#include <vector>

#include "c4d.h"

namespace c4dstandin {

struct ObjectPlugin
{
    Int32 id = 0;
    std::string name;
    Int32 info = 0;
    DataAllocator* alloc = nullptr;
    std::string description;
    bool hasIcon = false;
    Int32 iconWidth = 0, iconHeight = 0;
    Int32 diskLevel = 0;
};

// A description resource as loaded by a plug-in's GeResource::Init: the
// parameter IDs it declares and the kind of value each holds.
struct Description
{
    std::string name, folder;
    std::vector<std::pair<Int32, BaseContainer::Kind>> parameters;
};

struct Host
{
    Int32 apiVersion = 15037;
    std::string pluginDirectory;  // folder of the plug-in whose main runs now
    std::vector<ObjectPlugin> objectPlugins;
    std::vector<Description> descriptions;
    std::vector<std::string> console;
    bool echo = false;  // print console lines to stdout as they come

    // Failure injection.
    bool failRegister = false, failMemAlloc = false, failPolygonAlloc = false, failCopyTags = false;
    std::vector<Int32> failTagTypes;
};

Host& TheHost();
// Forgets every registration, line and injected failure.
void ResetHost();

using MainFn = Int32 (*)(Int32 action, void* p1, void* p2, void* p3);

struct Module
{
    void* handle = nullptr;
    MainFn main = nullptr;
    std::string directory;
};

// Opens a plug-in library and finds its main; false with a reason otherwise.
bool LoadModule(const std::string& path, Module& module, std::string* error);
void UnloadModule(Module& module);

// The host's start-up of a plug-in: the version check, the system start-up
// message and the start action. False when any of them refuses.
bool StartModule(const Module& module);
// Runs one action of the plug-in main with the module's folder current.
Int32 CallMain(const Module& module, Int32 action, void* p1 = nullptr, void* p2 = nullptr);
// The end action.
void EndModule(const Module& module);

const ObjectPlugin* FindObjectPlugin(Int32 id);
const Description* FindDescription(const std::string& name);

// A new object of a registered plug-in type: its instance from the
// allocator, then Init; created from the menu it also gets MSG_MENUPREPARE.
// Null when the type is unknown, the allocator fails or Init refuses.
BaseObject* CreateObject(Int32 pluginId, bool fromMenu);
// One evaluation of a generator, as the host runs it: GetVirtualObjects,
// whose answer becomes the object's cache (owned by the object).
BaseObject* Evaluate(BaseObject* op);
// Sets a parameter from text by the kind of value it holds ("on"/"off" or
// 1/0 for switches); false for an unknown ID or a text that does not fit.
bool SetParameter(BaseObject* op, Int32 id, const std::string& text);

}  // namespace c4dstandin
