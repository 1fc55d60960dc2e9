#pragma once
// Wrappers the plug-in uses on host objects and services. A wrapper holds one
// reference to its object while it is set.
#include <modo/LxInterfaces.h>
#include <modo/LxServer.h>

// Only declared: naming a wrapper for an interface without an LX_GUID_OF entry below fails to
// compile.
template <typename I>
struct LxGuidOf;

// Defines the specialization whose value is the interface id string passed to QueryInterface.
#define LX_GUID_OF(I, guid)                                 \
    template <>                                             \
    struct LxGuidOf<I>                                      \
    {                                                       \
        static constexpr const char* value = guid;          \
    };

// Only the host-offered interfaces get ids here; the macro is undefined afterwards so it cannot
// leak into other headers.
LX_GUID_OF(ILxItem, LXu_ITEM)
LX_GUID_OF(ILxLocator, LXu_LOCATOR)
LX_GUID_OF(ILxChannelRead, LXu_CHANNELREAD)
LX_GUID_OF(ILxAddChannel, LXu_ADDCHANNEL)
LX_GUID_OF(ILxValue, LXu_VALUE)
LX_GUID_OF(ILxMessage, LXu_MESSAGE)
LX_GUID_OF(ILxEvaluation, LXu_EVALUATION)
LX_GUID_OF(ILxAttributes, LXu_ATTRIBUTES)
LX_GUID_OF(ILxTableau, LXu_TABLEAU)
LX_GUID_OF(ILxTableauShader, LXu_TABLEAUSHADER)
LX_GUID_OF(ILxTableauVertex, LXu_TABLEAUVERTEX)
LX_GUID_OF(ILxTriangleSoup, LXu_TRIANGLESOUP)
LX_GUID_OF(ILxStrokeDraw, LXu_STROKEDRAW)
LX_GUID_OF(ILxFileService, LXu_FILESERVICE)
LX_GUID_OF(ILxSelectionService, LXu_SELECTIONSERVICE)
LX_GUID_OF(ILxValueService, LXu_VALUESERVICE)
LX_GUID_OF(ILxSceneService, LXu_SCENESERVICE)
LX_GUID_OF(ILxMessageService, LXu_MESSAGESERVICE)
LX_GUID_OF(ILxCommandService, LXu_COMMANDSERVICE)
#undef LX_GUID_OF

template <typename I>
class CLxUser_Wrapper
{
public:
    // Empty: test() is false and any forwarding call throws LXe_FAILED.
    CLxUser_Wrapper() = default;
    explicit CLxUser_Wrapper(ILxUnknownID obj) { set(obj); }
    // The copy takes its own reference through set, so both wrappers release independently.
    CLxUser_Wrapper(const CLxUser_Wrapper& o) { set(o.unk_); }
    CLxUser_Wrapper& operator=(const CLxUser_Wrapper& o)
    {
        // set already copes with being handed the object it holds, so this check only spares an
        // AddRef/Release pair.
        if (this != &o) set(o.unk_);
        return *this;
    }
    ~CLxUser_Wrapper() { clear(); }

    // Whether an object offers this wrapper's interface.
    static bool Offers(ILxUnknownID obj) { return obj && obj->QueryInterface(LxGuidOf<I>::value); }

    // Takes a new reference; false (and empty) when the object lacks the interface.
    bool set(ILxUnknownID obj)
    {
        // Taking the new reference before clear() matters: if obj is the held object and clear()
        // dropped its last reference, obj would be freed before the QueryInterface below.
        if (obj) obj->AddRef();  // obj may be the object held now
        clear();
        if (!obj) return false;
        // The interface pointer adds no reference of its own; it stays valid as long as unk_ is
        // held.
        void* p = obj->QueryInterface(LxGuidOf<I>::value);
        if (!p) {
            // clear() has already run, so a failed set leaves the wrapper empty even if it held an
            // object before.
            obj->Release();
            return false;
        }
        unk_ = obj;
        ifc_ = static_cast<I*>(p);
        return true;
    }
    // Adopts the reference that a host call handed out.
    bool take(void* obj)
    {
        ILxUnknownID u = static_cast<ILxUnknownID>(obj);
        const bool ok = set(u);
        // set added its own reference, so the one handed out is released whether or not set
        // worked: a host object at count 1 goes to 2, then back to 1, now owned by the wrapper.
        if (u) u->Release();
        return ok;
    }
    void clear()
    {
        if (unk_) unk_->Release();
        unk_ = nullptr;
        ifc_ = nullptr;
    }
    bool test() const { return ifc_ != nullptr; }
    ILxUnknownID object() const { return unk_; }

protected:
    I* ifc() const
    {
        // Thrown as an LxResult, the same way lx::check raises failures.
        if (!ifc_) throw LXe_FAILED;
        return ifc_;
    }

private:
    ILxUnknownID unk_ = nullptr;
    I* ifc_ = nullptr;
};

class CLxUser_Item : public CLxUser_Wrapper<ILxItem>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult ChannelLookup(const char* name, unsigned* index) const
    {
        // Unlike the other wrappers, an empty item answers LXe_NOTFOUND instead of throwing.
        return test() ? ifc()->ChannelLookup(name, index) : LXe_NOTFOUND;
    }
};

class CLxLoc_Locator : public CLxUser_Wrapper<ILxLocator>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult WorldTransform(ILxUnknownID chanRead, LXtMatrix xfrm, LXtVector pos) const
    {
        return ifc()->WorldTransform(chanRead, xfrm, pos);
    }
};

class CLxUser_ChannelRead : public CLxUser_Wrapper<ILxChannelRead>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult Integer(ILxUnknownID item, unsigned index, int* value) const
    {
        return ifc()->Integer(item, index, value);
    }
    LxResult Double(ILxUnknownID item, unsigned index, double* value) const
    {
        return ifc()->Double(item, index, value);
    }
    LxResult String(ILxUnknownID item, unsigned index, const char** value) const
    {
        return ifc()->String(item, index, value);
    }
};

class CLxUser_Value : public CLxUser_Wrapper<ILxValue>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult SetString(const char* text) const { return ifc()->SetString(text); }
};

class CLxUser_AddChannel : public CLxUser_Wrapper<ILxAddChannel>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult NewChannel(const char* name, const char* type) const { return ifc()->NewChannel(name, type); }
    LxResult SetDefault(double number, int integer) const { return ifc()->SetDefault(number, integer); }
    LxResult SetHint(const LXtTextValueHint* hint) const { return ifc()->SetHint(hint); }
    LxResult SetStorage(const char* type) const { return ifc()->SetStorage(type); }
    bool SetDefaultObj(CLxUser_Value& value) const
    {
        void* obj = nullptr;
        // When the host call fails, value is left as it was; only take() replaces what it holds.
        if (LXx_FAIL(ifc()->SetDefaultObj(&obj))) return false;
        return value.take(obj);
    }
};

class CLxUser_Message : public CLxUser_Wrapper<ILxMessage>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult SetCode(LxResult code) const { return ifc()->SetCode(code); }
    LxResult SetMessage(const char* table, const char* name, unsigned id) const
    {
        return ifc()->SetMessage(table, name, id);
    }
};

class CLxUser_Evaluation : public CLxUser_Wrapper<ILxEvaluation>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult AddChan(ILxUnknownID item, const char* name, unsigned access, unsigned* index) const
    {
        // Forwards to AddChanName; index is the attribute index for the later reads.
        return ifc()->AddChanName(item, name, access, index);
    }
};

class CLxUser_Attributes : public CLxUser_Wrapper<ILxAttributes>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult GetInt(unsigned index, int* value) const { return ifc()->GetInt(index, value); }
    LxResult GetFlt(unsigned index, double* value) const { return ifc()->GetFlt(index, value); }
    LxResult GetString(unsigned index, char* buf, unsigned len) const { return ifc()->GetString(index, buf, len); }
};

class CLxUser_TableauShader : public CLxUser_Wrapper<ILxTableauShader>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
};

class CLxUser_Tableau : public CLxUser_Wrapper<ILxTableau>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    // type 0 reads the start of the interval and 1 the end; false when the tableau has no such
    // read or it lacks ILxChannelRead.
    bool GetChannels(unsigned type, CLxUser_ChannelRead& chan) const
    {
        void* obj = nullptr;
        if (LXx_FAIL(ifc()->Channels(type, &obj))) return false;
        return chan.take(obj);
    }
    bool FindShader(ILxUnknownID item, ILxUnknownID tags, CLxUser_TableauShader& shader) const
    {
        void* obj = nullptr;
        if (LXx_FAIL(ifc()->FindShader(item, tags, &obj))) return false;
        return shader.take(obj);
    }
    bool GetInstanceShader(ILxUnknownID tags, CLxUser_TableauShader& shader) const
    {
        void* obj = nullptr;
        if (LXx_FAIL(ifc()->InstanceShader(tags, &obj))) return false;
        return shader.take(obj);
    }
    LxResult AddElement(ILxUnknownID element, ILxUnknownID shader) const
    {
        return ifc()->AddElement(element, shader);
    }
    LxResult AddInstance(ILxUnknownID instance, ILxUnknownID element, ILxUnknownID shader) const
    {
        return ifc()->AddInstance(instance, element, shader);
    }
};

class CLxUser_TableauVertex : public CLxUser_Wrapper<ILxTableauVertex>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    unsigned Size() const { return ifc()->Size(); }
    LxResult Lookup(LXtID4 type, const char* name, unsigned* offset) const
    {
        return ifc()->Lookup(type, name, offset);
    }
};

class CLxUser_TriangleSoup : public CLxUser_Wrapper<ILxTriangleSoup>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult TestBox(const LXtTableauBox bbox) const { return ifc()->TestBox(bbox); }
    LxResult Segment(unsigned segID, unsigned type) const { return ifc()->Segment(segID, type); }
    LxResult Vertex(const float* vertex, unsigned* index) const { return ifc()->Vertex(vertex, index); }
    LxResult Polygon(unsigned v0, unsigned v1, unsigned v2) const { return ifc()->Polygon(v0, v1, v2); }
    LxResult Connect(unsigned type) const { return ifc()->Connect(type); }
};

class CLxLoc_StrokeDraw : public CLxUser_Wrapper<ILxStrokeDraw>
{
public:
    using CLxUser_Wrapper::CLxUser_Wrapper;
    LxResult BeginW(int type, const LXtVector color, double alpha, double width) const
    {
        return ifc()->BeginW(type, color, alpha, width);
    }
    LxResult Begin(int type, const LXtVector color, double alpha) const { return ifc()->Begin(type, color, alpha); }
    LxResult Vertex(const LXtVector pos, int flags) const { return ifc()->Vertex(pos, flags); }
    LxResult Text(const char* text, int just) const { return ifc()->Text(text, just); }
};

// Services: set from the global lookup when constructed.
template <typename I>
class CLxUser_Service : public CLxUser_Wrapper<I>
{
public:
    // When the host has no such service, the lookup fails and the wrapper stays empty, so every
    // call through it throws LXe_FAILED.
    CLxUser_Service()
    {
        void* obj = nullptr;
        // this-> is required because the wrapper base depends on I.
        if (LXx_OK(lx::GetGlobal(LxGuidOf<I>::value, &obj))) this->take(obj);
    }
};

class CLxUser_FileService : public CLxUser_Service<ILxFileService>
{
public:
    // The converted path goes into the caller's buffer of len bytes.
    LxResult ToLocal(const char* name, char* buf, unsigned len) const { return ifc()->ToLocal(name, buf, len); }
};

class CLxUser_SelectionService : public CLxUser_Service<ILxSelectionService>
{
public:
    // Time in seconds; ValueService::GetFPS turns it into frames.
    double GetTime() const { return ifc()->GetTime(); }
};

class CLxUser_ValueService : public CLxUser_Service<ILxValueService>
{
public:
    double GetFPS() const { return ifc()->GetFPS(); }
};

class CLxUser_SceneService : public CLxUser_Service<ILxSceneService>
{
public:
    LxResult ItemTypeLookup(const char* name, LXtItemType* type) const
    {
        return ifc()->ItemTypeLookup(name, type);
    }
};

class CLxUser_MessageService : public CLxUser_Service<ILxMessageService>
{
public:
    LxResult MessageText(const char* table, unsigned id, char* buf, unsigned len) const
    {
        return ifc()->MessageText(table, id, buf, len);
    }
};

class CLxUser_CommandService : public CLxUser_Service<ILxCommandService>
{
public:
    LxResult ExecuteQuery(const char* command, char* buf, unsigned len) const
    {
        return ifc()->ExecuteQuery(command, buf, len);
    }
};

// A log message bound to a log subsystem.
class CLxLogMessage
{
public:
    explicit CLxLogMessage(const char* subsystem);
    virtual ~CLxLogMessage();
    // Not copyable: two copies would carry the same subsystem pointer and run the destructor
    // twice.
    CLxLogMessage(const CLxLogMessage&) = delete;
    CLxLogMessage& operator=(const CLxLogMessage&) = delete;

    virtual const char* GetFormat() = 0;
    virtual const char* GetVersion() = 0;
    virtual const char* GetCopyright() = 0;
    const char* Subsystem() const { return subsystem_; }

private:
    const char* subsystem_;
};
