#pragma once
// The host side of the stand-in: what the runner and the tests use to drive a
// plug-in and to look at what it registered and produced. Every object here
// records what the plug-in did with it. Not part of the plug-in interface.
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <modo/LxImpl.h>
#include <modo/LxUser.h>

namespace modostandin {

// A channel as the package added it.
struct ChannelDef
{
    std::string name, type, storage;
    bool hasDefault = false;
    double defaultNumber = 0.0;
    int defaultInt = 0;
    bool hasDefaultText = false;
    std::string defaultText;
    std::vector<std::pair<int, std::string>> hints;
};

struct Server
{
    std::string name;
    std::unique_ptr<CLxGenericPolymorph> factory;
};

struct Host
{
    std::vector<Server> servers;
    std::vector<CLxLogMessage*> logs;  // live log messages

    double time = 0.0;  // selection service: current time, seconds
    double fps = 24.0;  // value service
    LXtItemType itemType = 0x4e0;
    bool itemTypeKnown = true;
    // Message tables beside the plug-in: (table, id) -> text.
    std::map<std::pair<std::string, unsigned>, std::string> messages = {
        {{"Vornalis", 1}, "Vornalis"}, {{"Vornalis", 1001}, "Not used with the current settings."}};

    // File service: converts names unchanged; counts calls and records the
    // buffer lengths it was given.
    int fileConversions = 0;
    std::vector<std::string> fileNames;  // names given, in order
    std::vector<unsigned> fileBufferLengths;
    LxResult fileServiceAnswer = LXe_OK;  // any other value: answered instead
    bool fileServiceAlwaysShort = false;

    // Command service.
    std::vector<std::string> queries;
    std::string queryAnswer;
    LxResult queryResult = LXe_OK;

    // Failure injection for factories: the n-th spawn from now (1 = next)
    // yields nothing, or an object without its instance.
    int failSpawnIn = 0;
    int hollowSpawnIn = 0;
};

Host& TheHost();
// Forgets servers, settings and injected failures. Objects spawned from the
// servers must be released before.
void ResetHost();

Server* FindServer(const std::string& name);
// A new object of the server, one reference for the caller; null on failure.
ILxUnknownID SpawnServer(const std::string& name);

template <typename I>
I* Ifc(ILxUnknownID obj, const char* guid)
{
    return obj ? static_cast<I*>(obj->QueryInterface(guid)) : nullptr;
}

// Owns one reference to a host object.
struct Ref
{
    ILxUnknownID p = nullptr;
    Ref() = default;
    explicit Ref(ILxUnknownID obj) : p(obj) {}
    explicit Ref(void* obj) : p(static_cast<ILxUnknownID>(obj)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p(o.p) { o.p = nullptr; }
    Ref& operator=(Ref&& o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    ~Ref() { reset(); }
    void reset()
    {
        if (p) p->Release();
        p = nullptr;
    }
    ILxUnknownID get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

template <typename T, typename... A>
Ref Make(A&&... args)
{
    return Ref(static_cast<ILxUnknownID>(new T(std::forward<A>(args)...)));
}

// ---- recording host objects ----

class AddChannel final : public ILxUnknown, public ILxAddChannel
{
public:
    std::vector<ChannelDef> channels;

    void* QueryInterface(const char* guid) override;
    LxResult NewChannel(const char* name, const char* type) override;
    LxResult SetDefault(double number, int integer) override;
    LxResult SetHint(const LXtTextValueHint* hint) override;
    LxResult SetStorage(const char* type) override;
    LxResult SetDefaultObj(void** ppvObj) override;
};

// An item of the plug-in's type: its channel store starts at the defaults.
class Item final : public ILxUnknown, public ILxItem, public ILxLocator
{
public:
    struct Channel
    {
        std::string name, type;
        double number = 0.0;
        std::string text;
    };
    explicit Item(const std::vector<ChannelDef>& defs, std::string ident = "Vornalis1");

    std::string ident;
    std::vector<Channel> channels;
    bool offersLocator = true;
    LXtMatrix xfrm[2] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    LXtVector pos[2] = {{0, 0, 0}, {0, 0, 0}};

    Channel* Find(const std::string& name);
    // Sets a channel from text ("on", "2", "0.5", "a/path"); false when the
    // channel does not exist or the text does not fit its type.
    bool Set(const std::string& name, const std::string& value);
    // Drops a channel, as an item of an older type would lack it.
    void Remove(const std::string& name);

    void* QueryInterface(const char* guid) override;
    LxResult ChannelLookup(const char* name, unsigned* index) override;
    LxResult Ident(const char** out) override;
    LxResult WorldTransform(ILxUnknownID chanRead, LXtMatrix m, LXtVector p) override;
};

// Reads an item's store; `slot` picks the start (0) or end (1) transform.
class ChannelRead final : public ILxUnknown, public ILxChannelRead
{
public:
    explicit ChannelRead(unsigned slot = 0) : slot(slot) {}
    unsigned slot;
    int reads = 0;
    std::set<std::string> failing;  // channels whose reads fail

    void* QueryInterface(const char* guid) override;
    LxResult Integer(ILxUnknownID item, unsigned index, int* value) override;
    LxResult Double(ILxUnknownID item, unsigned index, double* value) override;
    LxResult String(ILxUnknownID item, unsigned index, const char** value) override;

private:
    Item::Channel* Channel(ILxUnknownID item, unsigned index);
};

class Message final : public ILxUnknown, public ILxMessage
{
public:
    LxResult code = LXe_OK;
    std::string table;
    unsigned id = 0;
    int calls = 0;

    void* QueryInterface(const char* guid) override;
    LxResult SetCode(LxResult c) override;
    LxResult SetMessage(const char* t, const char* name, unsigned msgId) override;
};

// An evaluation: channels added for reading get consecutive attribute
// indices starting at `base`.
class Evaluation final : public ILxUnknown, public ILxEvaluation
{
public:
    unsigned base = 100;
    int failAt = -1;  // the addition with this number fails
    std::vector<std::pair<std::string, unsigned>> added;  // channel name, access

    void* QueryInterface(const char* guid) override;
    LxResult AddChanName(ILxUnknownID item, const char* name, unsigned access, unsigned* index) override;
};

// Evaluated values: a snapshot of the item's channels in the order the
// evaluation added them.
class Attributes final : public ILxUnknown, public ILxAttributes
{
public:
    Attributes(const Evaluation& eval, Item& item);
    unsigned base;
    std::vector<Item::Channel> values;
    std::vector<unsigned> stringLengths;  // buffer lengths the string reads got

    void* QueryInterface(const char* guid) override;
    LxResult GetInt(unsigned index, int* value) override;
    LxResult GetFlt(unsigned index, double* value) override;
    LxResult GetString(unsigned index, char* buf, unsigned len) override;
};

class Shader final : public ILxUnknown, public ILxTableauShader
{
public:
    explicit Shader(std::string n) : name(std::move(n)) {}
    std::string name;
    void* QueryInterface(const char* guid) override;
    LxResult Ident(const char** out) override;
};

class Tableau final : public ILxUnknown, public ILxTableau
{
public:
    Tableau();
    ~Tableau() override;
    Ref start, end;  // channel reads; either may be missing
    bool hasShader = true, hasInstanceShader = true;
    std::vector<std::string> shaderTags;  // tags the providers named
    struct Added
    {
        ILxUnknownID instance;  // null for elements
        ILxUnknownID element;
        ILxUnknownID shader;
    };
    std::vector<Added> elements, instances;  // the tableau holds references

    void* QueryInterface(const char* guid) override;
    LxResult Channels(unsigned type, void** ppvObj) override;
    LxResult FindShader(ILxUnknownID item, ILxUnknownID tags, void** ppvObj) override;
    LxResult InstanceShader(ILxUnknownID tags, void** ppvObj) override;
    LxResult AddElement(ILxUnknownID element, ILxUnknownID shader) override;
    LxResult AddInstance(ILxUnknownID instance, ILxUnknownID element, ILxUnknownID shader) override;

private:
    LxResult ShaderFor(bool found, const char* name, ILxUnknownID tags, void** ppvObj);
};

// A vertex description: the features the host asks for, with their offsets.
class VertexDesc final : public ILxUnknown, public ILxTableauVertex
{
public:
    struct Feature
    {
        LXtID4 type;
        std::string name;
        unsigned offset;
        LxResult answer;  // what Lookup answers (LXe_OK: found at offset)
    };
    unsigned size = 21;
    std::vector<Feature> features;
    void Add(LXtID4 type, const std::string& name, unsigned offset, LxResult answer = LXe_OK)
    {
        features.push_back({type, name, offset, answer});
    }

    void* QueryInterface(const char* guid) override;
    unsigned Size() override { return size; }
    LxResult Lookup(LXtID4 type, const char* name, unsigned* offset) override;
};

// The layout a renderer asks for: pos@0, opos@3, norm@6, vel@9, the texture
// coordinates at 12 and their dpdu tangents at 15.
Ref RenderVertexDesc();

class TriangleSoup final : public ILxUnknown, public ILxTriangleSoup
{
public:
    unsigned vectorSize = 21;     // floats copied per vertex
    LxResult boxAnswer = 1;       // 0: the box is of no interest
    LxResult segmentAnswer = 0;   // 1 skips the segment
    int failPolygonAt = -1;       // the polygon with this number fails
    std::vector<std::array<float, 6>> boxes;
    std::vector<std::pair<unsigned, unsigned>> segments;
    std::vector<std::vector<float>> vertices;
    std::vector<std::array<unsigned, 3>> triangles;
    std::string events;  // one letter per call: S segment, V vertex, P polygon, C connect

    void* QueryInterface(const char* guid) override;
    LxResult TestBox(const LXtTableauBox bbox) override;
    LxResult Segment(unsigned segID, unsigned type) override;
    LxResult Vertex(const float* vertex, unsigned* index) override;
    LxResult Polygon(unsigned v0, unsigned v1, unsigned v2) override;
    LxResult Connect(unsigned type) override;
};

class StrokeDraw final : public ILxUnknown, public ILxStrokeDraw
{
public:
    struct Stroke
    {
        int kind;
        std::array<double, 3> color;
        double alpha, width;
        std::vector<std::array<double, 3>> vertices;
        std::vector<std::pair<std::string, int>> texts;
    };
    std::vector<Stroke> strokes;

    void* QueryInterface(const char* guid) override;
    LxResult BeginW(int type, const LXtVector color, double alpha, double width) override;
    LxResult Begin(int type, const LXtVector color, double alpha) override;
    LxResult Vertex(const LXtVector p, int flags) override;
    LxResult Text(const char* text, int just) override;
};

// Any object: stands for what the host passes without the plug-in looking
// inside (the instance of tsrc_Instance, an unused argument).
class Opaque final : public ILxUnknown
{
public:
    void* QueryInterface(const char*) override { return nullptr; }
};

}  // namespace modostandin
