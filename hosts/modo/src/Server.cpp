// Factories, spawned objects, server registration, services and the log.
#include <modo/StandInHost.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace modostandin {

Host& TheHost()
{
    // One host serves the whole process and is created on first use.
    static Host host;
    return host;
}

void ResetHost()
{
    // Everything except the log list goes back to its default, and the assignment destroys the old
    // servers and their factories. Log messages stay registered because each one removes itself
    // from this list when destroyed.
    Host fresh;
    fresh.logs = TheHost().logs;  // log messages live as long as their module
    TheHost() = std::move(fresh);
}

Server* FindServer(const std::string& name)
{
    // The first server with the name wins.
    for (auto& s : TheHost().servers)
        if (s.name == name) return &s;
    return nullptr;
}

ILxUnknownID SpawnServer(const std::string& name)
{
    Server* s = FindServer(name);
    // An unknown name gives nullptr, and so can a known one when failSpawnIn triggers.
    return s ? s->factory->Spawn() : nullptr;
}

}  // namespace modostandin

using modostandin::TheHost;

// ---- factories ----

class CLxSpawnedObject final : public ILxUnknown
{
public:
    CLxSpawnedObject(CLxGenericPolymorph* factory, void* instance) : factory_(factory), instance_(instance)
    {
        // One adapter is made per interface registered on the factory, bound to this instance.
        // QueryInterface answers from the first adapter whose guid matches.
        for (const CLxGenericIfc* ifc : factory->ifcs_) adapters_.emplace_back(ifc->Guid(), ifc->Bind(instance));
    }
    ~CLxSpawnedObject() override
    {
        for (auto& a : adapters_) delete a.second;
        // A hollow object has no instance, so nothing is returned to the factory.
        if (instance_) factory_->FreeObj(instance_);
    }
    void* QueryInterface(const char* guid) override
    {
        for (auto& a : adapters_)
            if (guid && std::strcmp(a.first, guid) == 0) return a.second->Interface();
        return nullptr;
    }
    // Only the factory that spawned the object gets the instance back; any other factory gets
    // nullptr.
    void* Instance(const CLxGenericPolymorph* factory) const { return factory == factory_ ? instance_ : nullptr; }

private:
    CLxGenericPolymorph* factory_;
    void* instance_;
    std::vector<std::pair<const char*, CLxAdapter*>> adapters_;
};

CLxGenericPolymorph::~CLxGenericPolymorph()
{
    for (CLxGenericIfc* ifc : ifcs_) delete ifc;
}

void CLxGenericPolymorph::AddInterface(CLxGenericIfc* ifc)
{
    if (ifc) ifcs_.push_back(ifc);
}

bool CLxGenericPolymorph::TestInterface(const char* guid) const
{
    for (const CLxGenericIfc* ifc : ifcs_)
        if (guid && std::strcmp(ifc->Guid(), guid) == 0) return true;
    return false;
}

ILxUnknownID CLxGenericPolymorph::Spawn()
{
    auto& host = TheHost();
    // failSpawnIn counts down on each Spawn, and the spawn that brings it to zero fails. With 2,
    // the first spawn succeeds, the second returns nullptr, and later ones succeed again.
    if (host.failSpawnIn > 0 && --host.failSpawnIn == 0) return nullptr;
    // hollowSpawnIn counts down the same way, but only on spawns that failSpawnIn let through. The
    // spawn it triggers returns an object without an instance.
    if (host.hollowSpawnIn > 0 && --host.hollowSpawnIn == 0) return new CLxSpawnedObject(this, nullptr);
    return new CLxSpawnedObject(this, NewObj());
}

void* CLxGenericPolymorph::CastObject(ILxUnknownID obj) const
{
    const auto* spawned = dynamic_cast<const CLxSpawnedObject*>(obj);
    return spawned ? spawned->Instance(this) : nullptr;
}

void CLxThisModule::AddServer(const char* name, CLxGenericPolymorph* factory)
{
    // The host takes ownership of the factory; a null name is stored as empty.
    TheHost().servers.push_back({name ? name : "", std::unique_ptr<CLxGenericPolymorph>(factory)});
}

// ---- services ----

namespace {

// Copies text into a host buffer; LXe_SHORTBUFFER (and a cut text) when it does not fit.
LxResult CopyOut(const std::string& text, char* buf, unsigned len)
{
    if (!buf || len == 0) return LXe_SHORTBUFFER;
    // snprintf cuts and terminates the text, so "hello" with len 3 gives "he".
    std::snprintf(buf, len, "%s", text.c_str());
    return text.size() < len ? LXe_OK : LXe_SHORTBUFFER;
}

class Services final : public ILxUnknown,
                       public ILxFileService,
                       public ILxSelectionService,
                       public ILxValueService,
                       public ILxSceneService,
                       public ILxMessageService,
                       public ILxCommandService
{
public:
    void* QueryInterface(const char* guid) override
    {
        // A null guid becomes an empty string, which matches no service.
        const std::string g = guid ? guid : "";
        if (g == LXu_FILESERVICE) return static_cast<ILxFileService*>(this);
        if (g == LXu_SELECTIONSERVICE) return static_cast<ILxSelectionService*>(this);
        if (g == LXu_VALUESERVICE) return static_cast<ILxValueService*>(this);
        if (g == LXu_SCENESERVICE) return static_cast<ILxSceneService*>(this);
        if (g == LXu_MESSAGESERVICE) return static_cast<ILxMessageService*>(this);
        if (g == LXu_COMMANDSERVICE) return static_cast<ILxCommandService*>(this);
        return nullptr;
    }
    LxResult ToLocal(const char* name, char* buf, unsigned len) override
    {
        auto& host = TheHost();
        ++host.fileConversions;
        host.fileNames.push_back(name ? name : "");
        host.fileBufferLengths.push_back(len);
        // Each call is recorded before the configured answers are applied, in this order:
        // always-short first, then any forced error, otherwise the name is echoed back.
        if (host.fileServiceAlwaysShort) return LXe_SHORTBUFFER;
        if (host.fileServiceAnswer != LXe_OK) return host.fileServiceAnswer;
        return CopyOut(name ? name : "", buf, len);
    }
    double GetTime() override { return TheHost().time; }
    double GetFPS() override { return TheHost().fps; }
    LxResult ItemTypeLookup(const char* name, LXtItemType* type) override
    {
        // Only one fixed name is known, and only while itemTypeKnown is set.
        if (!TheHost().itemTypeKnown || !name || std::strcmp(name, "Vornalis") != 0) return LXe_NOTFOUND;
        *type = TheHost().itemType;
        return LXe_OK;
    }
    LxResult MessageText(const char* table, unsigned id, char* buf, unsigned len) override
    {
        const auto& m = TheHost().messages;
        const auto it = m.find({table ? table : "", id});
        if (it == m.end()) return LXe_NOTFOUND;
        return CopyOut(it->second, buf, len);
    }
    LxResult ExecuteQuery(const char* command, char* buf, unsigned len) override
    {
        auto& host = TheHost();
        host.queries.push_back(command ? command : "");
        // A failing configured result is returned without copying anything.
        if (LXx_FAIL(host.queryResult)) return host.queryResult;
        return CopyOut(host.queryAnswer, buf, len);
    }
};

}  // namespace

LxResult lx::GetGlobal(const char* guid, void** ppvObj)
{
    // Each request builds a fresh Services object. It is released when the guid is unknown;
    // otherwise the caller owns it.
    auto* services = new Services;
    void* ifc = services->QueryInterface(guid);
    if (!ifc) {
        services->Release();
        return LXe_NOTFOUND;
    }
    *ppvObj = static_cast<ILxUnknownID>(services);
    return LXe_OK;
}

// ---- log ----

CLxLogMessage::CLxLogMessage(const char* subsystem) : subsystem_(subsystem) { TheHost().logs.push_back(this); }

CLxLogMessage::~CLxLogMessage()
{
    auto& logs = TheHost().logs;
    // Every entry for this message is removed, so the list never points at a destroyed object.
    logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
}
