// The host's side: loading plug-ins, running their main, creating and
// evaluating objects.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "c4d_standin_host.h"

namespace c4dstandin {

// Holds the one process-wide host state, made on first use. Every function here reads or writes
// it, so registered plug-ins and loaded descriptions stay until ResetHost.
Host& TheHost()
{
    static Host host;
    return host;
}

// Assigning a fresh Host drops all plug-ins, descriptions and flags at once. The object keeps its
// address, so references taken from TheHost stay usable.
void ResetHost() { TheHost() = Host(); }

// module is cleared first, so on any failure the caller holds an empty Module rather than stale
// fields. RTLD_NOW resolves every symbol at load time, so a missing one fails here and not in the
// middle of a call. RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
bool LoadModule(const std::string& path, Module& module, std::string* error)
{
    module = Module();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = dlerror();
        return false;
    }
    auto main = reinterpret_cast<MainFn>(dlsym(handle, "c4d_main"));
    if (!main) {
        if (error) *error = path + " has no plug-in main";
        // The handle is closed here because the cleared module holds nothing the caller could
        // release.
        dlclose(handle);
        return false;
    }
    module.handle = handle;
    module.main = main;
    // The directory is everything before the last slash: "/opt/p/x.so" gives "/opt/p" and a bare
    // "x.so" gives ".".
    const size_t slash = path.find_last_of('/');
    module.directory = (slash == std::string::npos) ? "." : path.substr(0, slash);
    return true;
}

void UnloadModule(Module& module)
{
    // A cleared module has no handle, so unloading it again only resets it.
    if (module.handle) dlclose(module.handle);
    module = Module();
}

// pluginDirectory is set before every call so that resources and icons loaded inside the plug-in's
// main are looked up in this module's folder. The fourth argument is always null.
Int32 CallMain(const Module& module, Int32 action, void* p1, void* p2)
{
    TheHost().pluginDirectory = module.directory;
    return module.main(action, p1, p2, nullptr);
}

// The three calls run in this order, and the first unexpected reply stops the start. The version
// goes in by pointer, and a reply of 0 refuses it. The other two calls must return exactly 1.
bool StartModule(const Module& module)
{
    Int32 version = TheHost().apiVersion;
    if (CallMain(module, C4DPL_INIT_VERSION, &version) == 0) return false;
    // The message ID travels as the pointer value itself, not as the address of a variable.
    const auto sys = reinterpret_cast<void*>(static_cast<intptr_t>(C4DPL_INIT_SYS));
    if (CallMain(module, C4DPL_MESSAGE, sys) != 1) return false;
    return CallMain(module, C4DPL_INIT) == 1;
}

void EndModule(const Module& module) { CallMain(module, C4DPL_END); }

const ObjectPlugin* FindObjectPlugin(Int32 id)
{
    for (const auto& p : TheHost().objectPlugins)
        if (p.id == id) return &p;
    return nullptr;
}

const Description* FindDescription(const std::string& name)
{
    for (const auto& d : TheHost().descriptions)
        if (d.name == name) return &d;
    return nullptr;
}

// The object takes the node data before Init, so Init sees a fully attached object. If Init fails,
// Free deletes the object and the caller gets null.
BaseObject* CreateObject(Int32 pluginId, bool fromMenu)
{
    const ObjectPlugin* p = FindObjectPlugin(pluginId);
    if (!p) return nullptr;
    NodeData* data = p->alloc();
    if (!data) return nullptr;
    auto* op = new BaseObject(pluginId);
    op->AttachNodeData(data);
    if (!data->Init(op)) {
        BaseObject::Free(op);
        return nullptr;
    }
    // MSG_MENUPREPARE goes only to objects made as if from the menu, and only after Init has
    // succeeded.
    if (fromMenu) op->Message(MSG_MENUPREPARE);
    return op;
}

// Only nodes whose data is an ObjectData can be built. The result replaces the cache, and a null
// result clears it. MarkBuilt then records the data revision, so IsDirty answers false until the
// parameters change again.
BaseObject* Evaluate(BaseObject* op)
{
    auto* data = op ? dynamic_cast<ObjectData*>(op->GetNodeData()) : nullptr;
    if (!data) return nullptr;
    HierarchyHelp hh;
    BaseObject* result = data->GetVirtualObjects(op, &hh);
    op->SetCache(result);
    op->MarkBuilt();
    return result;
}

// Only IDs already in the container can be set, and the text is parsed by the kind of that entry.
// On false (unknown ID, unreadable text or another kind) the container is left as it was.
bool SetParameter(BaseObject* op, Int32 id, const std::string& text)
{
    BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
    const BaseContainer::Entry* e = bc ? bc->Find(id) : nullptr;
    if (!e) return false;
    char* end = nullptr;
    switch (e->kind) {
    case BaseContainer::kString:
        bc->SetString(id, String(text));
        return true;
    case BaseContainer::kBool:
        // Exactly these six spellings are accepted, case-sensitive; "On" or "yes" return false.
        if (text == "on" || text == "true" || text == "1") bc->SetBool(id, true);
        else if (text == "off" || text == "false" || text == "0") bc->SetBool(id, false);
        else return false;
        return true;
    case BaseContainer::kInt32: {
        const long long v = std::strtoll(text.c_str(), &end, 10);
        // The whole text must be consumed and fit Int32: "12" sets 12, while "12x", "" or
        // "3000000000" fail.
        if (end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
        bc->SetInt32(id, static_cast<Int32>(v));
        return true;
    }
    case BaseContainer::kFloat: {
        const double v = std::strtod(text.c_str(), &end);
        // strtod also takes forms such as "1e3", but nothing may follow the number.
        if (end == text.c_str() || *end != '\0') return false;
        bc->SetFloat(id, v);
        return true;
    }
    default:
        return false;
    }
}

}  // namespace c4dstandin
