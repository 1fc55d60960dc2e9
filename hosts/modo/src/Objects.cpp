// The recording host objects handed to the plug-in.
#include <modo/StandInHost.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace modostandin {

namespace {

// A null guid never matches, so every QueryInterface here returns nullptr for it instead of
// passing null to strcmp.
bool Is(const char* guid, const char* want) { return guid && std::strcmp(guid, want) == 0; }

bool IsText(const std::string& type) { return type == "string"; }
// Booleans are stored as integers, so both types take defaultInt in the Item constructor and the
// clamped conversion in Set.
bool IsInteger(const std::string& type) { return type == "boolean" || type == "integer"; }

// Host values converted to int: NaN and huge values must not reach the cast.
int ToInt(double v)
{
    // Out-of-range values are clamped before the cast: NaN gives 0, 3e9 gives 2147483647 and -3e9
    // gives INT_MIN. Values inside the range truncate toward zero, so 2.9 gives 2 and -2.9 gives
    // -2.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

}  // namespace

// ---- AddChannel ----

namespace {

// The default value object of a string channel: writes into the record.
class DefaultValue final : public ILxUnknown, public ILxValue
{
public:
    // The object holds a reference on its AddChannel so the channels vector outlives it. index_ is
    // fixed at creation, so later NewChannel calls do not move it off the channel that was newest
    // when SetDefaultObj ran.
    DefaultValue(AddChannel* owner, size_t index) : owner_(owner), index_(index) { owner_->AddRef(); }
    ~DefaultValue() override { owner_->Release(); }
    void* QueryInterface(const char* guid) override
    {
        return Is(guid, LXu_VALUE) ? static_cast<ILxValue*>(this) : nullptr;
    }
    LxResult SetString(const char* text) override
    {
        ChannelDef& c = owner_->channels[index_];
        c.hasDefaultText = true;
        // A null text stores an empty default but still marks the channel as having one.
        c.defaultText = text ? text : "";
        return LXe_OK;
    }
    LxResult GetString(char* buf, unsigned len) override
    {
        const std::string& t = owner_->channels[index_].defaultText;
        // snprintf always terminates, so a buffer that is too short gets a cut text plus
        // LXe_SHORTBUFFER. For example, "abcd" with len 4 yields "abc".
        if (!buf || len == 0) return LXe_SHORTBUFFER;
        std::snprintf(buf, len, "%s", t.c_str());
        return t.size() < len ? LXe_OK : LXe_SHORTBUFFER;
    }

private:
    AddChannel* owner_;
    size_t index_;
};

}  // namespace

void* AddChannel::QueryInterface(const char* guid)
{
    return Is(guid, LXu_ADDCHANNEL) ? static_cast<ILxAddChannel*>(this) : nullptr;
}

// Channels are appended in call order and duplicate names are kept. The SetDefault, SetHint,
// SetStorage and SetDefaultObj calls that follow all apply to the newest channel.
LxResult AddChannel::NewChannel(const char* name, const char* type)
{
    ChannelDef c;
    c.name = name ? name : "";
    c.type = type ? type : "";
    channels.push_back(c);
    return LXe_OK;
}

LxResult AddChannel::SetDefault(double number, int integer)
{
    // Without an earlier NewChannel there is nothing to change, so the call fails instead of using
    // back() on an empty vector.
    if (channels.empty()) return LXe_FAILED;
    channels.back().hasDefault = true;
    channels.back().defaultNumber = number;
    channels.back().defaultInt = integer;
    return LXe_OK;
}

LxResult AddChannel::SetHint(const LXtTextValueHint* hint)
{
    if (channels.empty()) return LXe_FAILED;
    auto& hints = channels.back().hints;
    hints.clear();
    // The list ends at the entry whose value is -1 and whose text is null, and a null hint pointer
    // gives an empty list. An entry with value -1 and real text is still kept.
    for (; hint && !(hint->value == -1 && !hint->text); ++hint)
        hints.emplace_back(hint->value, hint->text ? hint->text : "");
    return LXe_OK;
}

LxResult AddChannel::SetStorage(const char* type)
{
    if (channels.empty()) return LXe_FAILED;
    channels.back().storage = type ? type : "";
    return LXe_OK;
}

LxResult AddChannel::SetDefaultObj(void** ppvObj)
{
    // The value object created here goes to the caller, which must release it; it writes into the
    // newest channel.
    if (channels.empty() || !ppvObj) return LXe_FAILED;
    *ppvObj = static_cast<ILxUnknownID>(new DefaultValue(this, channels.size() - 1));
    return LXe_OK;
}

// ---- Item ----

Item::Item(const std::vector<ChannelDef>& defs, std::string id) : ident(std::move(id))
{
    // Integer and boolean channels start from defaultInt and the others from defaultNumber. The
    // hasDefault flags are not read, so a channel without a default starts from the ChannelDef
    // fields as they stand.
    for (const auto& d : defs) {
        Channel c;
        c.name = d.name;
        c.type = d.type;
        c.number = IsInteger(d.type) ? d.defaultInt : d.defaultNumber;
        c.text = d.defaultText;
        channels.push_back(c);
    }
}

// The first channel with the name is returned. The pointer is valid only until the channels vector
// grows or shrinks.
Item::Channel* Item::Find(const std::string& name)
{
    for (auto& c : channels)
        if (c.name == name) return &c;
    return nullptr;
}

bool Item::Set(const std::string& name, const std::string& value)
{
    // The result is false for an unknown channel or for a value that does not fully parse; in both
    // cases the channel is left unchanged.
    Channel* c = Find(name);
    if (!c) return false;
    if (IsText(c->type)) {
        c->text = value;
        return true;
    }
    // Boolean words are checked before numeric parsing. Any other boolean text goes through
    // strtod, so "2" stores 2.
    if (c->type == "boolean" && (value == "on" || value == "true")) c->number = 1;
    else if (c->type == "boolean" && (value == "off" || value == "false")) c->number = 0;
    else {
        char* end = nullptr;
        const double d = std::strtod(value.c_str(), &end);
        // The whole string must be a number, so "1.5x" and "" are rejected. Integer channels are
        // clamped through ToInt, so "3.7" stores 3.
        if (end == value.c_str() || *end != '\0') return false;
        c->number = IsInteger(c->type) ? ToInt(d) : d;
    }
    return true;
}

void Item::Remove(const std::string& name)
{
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].name == name) channels.erase(channels.begin() + static_cast<long>(i));
}

void* Item::QueryInterface(const char* guid)
{
    if (Is(guid, LXu_ITEM)) return static_cast<ILxItem*>(this);
    // The locator interface is offered only when offersLocator is set.
    if (Is(guid, LXu_LOCATOR) && offersLocator) return static_cast<ILxLocator*>(this);
    return nullptr;
}

LxResult Item::ChannelLookup(const char* name, unsigned* index)
{
    // A null name gives LXe_NOTFOUND; otherwise index receives the position of the first matching
    // channel.
    for (size_t i = 0; name && i < channels.size(); ++i) {
        if (channels[i].name == name) {
            *index = static_cast<unsigned>(i);
            return LXe_OK;
        }
    }
    return LXe_NOTFOUND;
}

LxResult Item::Ident(const char** out)
{
    *out = ident.c_str();
    return LXe_OK;
}

LxResult Item::WorldTransform(ILxUnknownID chanRead, LXtMatrix m, LXtVector p)
{
    // Only a ChannelRead carries a slot, so any other reader fails.
    auto* read = dynamic_cast<ChannelRead*>(chanRead);
    if (!read) return LXe_FAILED;
    // Any nonzero slot picks the second stored transform. The Tableau builds its start reader with
    // slot 0 and its end reader with slot 1.
    const unsigned s = read->slot ? 1 : 0;
    std::memcpy(m, xfrm[s], sizeof(LXtMatrix));
    std::memcpy(p, pos[s], sizeof(LXtVector));
    return LXe_OK;
}

// ---- ChannelRead ----

void* ChannelRead::QueryInterface(const char* guid)
{
    return Is(guid, LXu_CHANNELREAD) ? static_cast<ILxChannelRead*>(this) : nullptr;
}

Item::Channel* ChannelRead::Channel(ILxUnknownID item, unsigned index)
{
    // The counter rises before any check, so failed and out-of-range reads are counted too.
    ++reads;
    auto* it = dynamic_cast<Item*>(item);
    if (!it || index >= it->channels.size()) return nullptr;
    Item::Channel* c = &it->channels[index];
    // Channels named in failing read as missing, so every typed getter fails on them.
    return failing.count(c->name) ? nullptr : c;
}

LxResult ChannelRead::Integer(ILxUnknownID item, unsigned index, int* value)
{
    Item::Channel* c = Channel(item, index);
    // Number getters refuse text channels and String refuses all others. Integer reads are clamped
    // through ToInt.
    if (!c || IsText(c->type)) return LXe_FAILED;
    *value = ToInt(c->number);
    return LXe_OK;
}

LxResult ChannelRead::Double(ILxUnknownID item, unsigned index, double* value)
{
    Item::Channel* c = Channel(item, index);
    if (!c || IsText(c->type)) return LXe_FAILED;
    *value = c->number;
    return LXe_OK;
}

LxResult ChannelRead::String(ILxUnknownID item, unsigned index, const char** value)
{
    Item::Channel* c = Channel(item, index);
    if (!c || !IsText(c->type)) return LXe_FAILED;
    *value = c->text.c_str();
    return LXe_OK;
}

// ---- Message ----

void* Message::QueryInterface(const char* guid)
{
    return Is(guid, LXu_MESSAGE) ? static_cast<ILxMessage*>(this) : nullptr;
}

LxResult Message::SetCode(LxResult c)
{
    // calls counts SetCode and SetMessage together.
    ++calls;
    code = c;
    return LXe_OK;
}

LxResult Message::SetMessage(const char* t, const char*, unsigned msgId)
{
    ++calls;
    // The middle argument is ignored; only the table and the id are kept.
    table = t ? t : "";
    id = msgId;
    return LXe_OK;
}

// ---- Evaluation and Attributes ----

void* Evaluation::QueryInterface(const char* guid)
{
    return Is(guid, LXu_EVALUATION) ? static_cast<ILxEvaluation*>(this) : nullptr;
}

LxResult Evaluation::AddChanName(ILxUnknownID item, const char* name, unsigned access, unsigned* index)
{
    unsigned channel = 0;
    auto* it = dynamic_cast<Item*>(item);
    // The channel must exist on the item. A missing channel gives LXe_NOTFOUND before failAt is
    // looked at.
    if (!it || !name || LXx_FAIL(it->ChannelLookup(name, &channel))) return LXe_NOTFOUND;
    // failAt is the zero-based position of the add that fails. For example, failAt 1 lets the
    // first add succeed and fails the second without recording it.
    if (failAt == static_cast<int>(added.size())) return LXe_FAILED;
    *index = base + static_cast<unsigned>(added.size());
    added.emplace_back(name, access);
    return LXe_OK;
}

Attributes::Attributes(const Evaluation& eval, Item& item) : base(eval.base)
{
    // Each requested channel's value is copied at construction, so later changes to the item are
    // not seen.
    for (const auto& a : eval.added) values.push_back(*item.Find(a.first));
}

void* Attributes::QueryInterface(const char* guid)
{
    return Is(guid, LXu_ATTRIBUTES) ? static_cast<ILxAttributes*>(this) : nullptr;
}

LxResult Attributes::GetInt(unsigned index, int* value)
{
    // The index is shifted back by base. An index below base, past the end, or of the wrong kind
    // gives LXe_OUTOFBOUNDS.
    if (index < base || index - base >= values.size() || IsText(values[index - base].type)) return LXe_OUTOFBOUNDS;
    *value = ToInt(values[index - base].number);
    return LXe_OK;
}

LxResult Attributes::GetFlt(unsigned index, double* value)
{
    if (index < base || index - base >= values.size() || IsText(values[index - base].type)) return LXe_OUTOFBOUNDS;
    *value = values[index - base].number;
    return LXe_OK;
}

LxResult Attributes::GetString(unsigned index, char* buf, unsigned len)
{
    if (index < base || index - base >= values.size() || !IsText(values[index - base].type)) return LXe_OUTOFBOUNDS;
    // The length of every request that passes the index check is recorded, including requests that
    // then fail for size.
    stringLengths.push_back(len);
    const std::string& t = values[index - base].text;
    // Unlike CopyOut, a short buffer gets nothing written. The text "abc" needs len 4.
    if (!buf || t.size() >= len) return LXe_SHORTBUFFER;
    std::memcpy(buf, t.c_str(), t.size() + 1);
    return LXe_OK;
}

// ---- Tableau ----

void* Shader::QueryInterface(const char* guid)
{
    return Is(guid, LXu_TABLEAUSHADER) ? static_cast<ILxTableauShader*>(this) : nullptr;
}

LxResult Shader::Ident(const char** out)
{
    *out = name.c_str();
    return LXe_OK;
}

// start serves channel type 0 and end serves type 1.
Tableau::Tableau() : start(Make<ChannelRead>(0u)), end(Make<ChannelRead>(1u)) {}

Tableau::~Tableau()
{
    // These releases match the references taken by AddElement and AddInstance; instance is null
    // for plain elements.
    for (auto* list : {&elements, &instances}) {
        for (auto& a : *list) {
            if (a.instance) a.instance->Release();
            if (a.element) a.element->Release();
            if (a.shader) a.shader->Release();
        }
    }
}

void* Tableau::QueryInterface(const char* guid)
{
    return Is(guid, LXu_TABLEAU) ? static_cast<ILxTableau*>(this) : nullptr;
}

LxResult Tableau::Channels(unsigned type, void** ppvObj)
{
    const Ref& r = type == 0 ? start : end;
    // Types above 1 are refused. r is bound before this check but only read after it.
    if (type > 1 || !r) return LXe_NOTAVAILABLE;
    // A reference is added for the caller, which releases it.
    r.get()->AddRef();
    *ppvObj = r.get();
    return LXe_OK;
}

LxResult Tableau::ShaderFor(bool found, const char* name, ILxUnknownID tags, void** ppvObj)
{
    auto* tag = Ifc<ILxStringTag>(tags, LXu_STRINGTAG);
    const char* text = nullptr;
    // The material tag is recorded whenever it can be read, even when no shader is then returned.
    if (tag && LXx_OK(tag->Get(LxID4('M', 'T', 'R', 'L'), &text)) && text) shaderTags.push_back(text);
    if (!found) return LXe_NOTFOUND;
    *ppvObj = static_cast<ILxUnknownID>(new Shader(name));
    return LXe_OK;
}

LxResult Tableau::FindShader(ILxUnknownID, ILxUnknownID tags, void** ppvObj)
{
    return ShaderFor(hasShader, "item shader", tags, ppvObj);
}

LxResult Tableau::InstanceShader(ILxUnknownID tags, void** ppvObj)
{
    return ShaderFor(hasInstanceShader, "instance shader", tags, ppvObj);
}

LxResult Tableau::AddElement(ILxUnknownID element, ILxUnknownID shader)
{
    if (!element) return LXe_FAILED;
    element->AddRef();
    if (shader) shader->AddRef();
    // The element and shader references are held until the tableau is destroyed.
    elements.push_back({nullptr, element, shader});
    return LXe_OK;
}

LxResult Tableau::AddInstance(ILxUnknownID instance, ILxUnknownID element, ILxUnknownID shader)
{
    if (!element) return LXe_FAILED;
    if (instance) instance->AddRef();
    element->AddRef();
    if (shader) shader->AddRef();
    instances.push_back({instance, element, shader});
    return LXe_OK;
}

// ---- vertex description and soup ----

void* VertexDesc::QueryInterface(const char* guid)
{
    return Is(guid, LXu_TABLEAUVERTEX) ? static_cast<ILxTableauVertex*>(this) : nullptr;
}

LxResult VertexDesc::Lookup(LXtID4 type, const char* name, unsigned* offset)
{
    for (const auto& f : features) {
        // A feature matches on both type and name. Its stored answer is returned as it is, and the
        // offset is written only when that answer is LXe_OK.
        if (f.type == type && name && f.name == name) {
            if (f.answer == LXe_OK) *offset = f.offset;
            return f.answer;
        }
    }
    return LXe_NOTFOUND;
}

Ref RenderVertexDesc()
{
    Ref r = Make<VertexDesc>();
    auto& d = *static_cast<VertexDesc*>(r.get());
    // Offsets step by three from 0 through 15 across the six features.
    d.Add(LXiTBLX_BASEFEATURE, "pos", 0);
    d.Add(LXiTBLX_BASEFEATURE, "opos", 3);
    d.Add(LXiTBLX_BASEFEATURE, "norm", 6);
    d.Add(LXiTBLX_BASEFEATURE, "vel", 9);
    d.Add(LXiTBLX_TVERTEX, "Texture", 12);
    d.Add(LXiTBLX_DPDU, "Texture", 15);
    return r;
}

void* TriangleSoup::QueryInterface(const char* guid)
{
    return Is(guid, LXu_TRIANGLESOUP) ? static_cast<ILxTriangleSoup*>(this) : nullptr;
}

LxResult TriangleSoup::TestBox(const LXtTableauBox bbox)
{
    // Every tested box is recorded, and the same configured boxAnswer is returned for each one.
    boxes.push_back({bbox[0], bbox[1], bbox[2], bbox[3], bbox[4], bbox[5]});
    return boxAnswer;
}

LxResult TriangleSoup::Segment(unsigned segID, unsigned type)
{
    // events records the order of calls as letters. For example, "SVVVP" means a segment, three
    // vertices and one polygon.
    events += 'S';
    segments.emplace_back(segID, type);
    return segmentAnswer;
}

LxResult TriangleSoup::Vertex(const float* vertex, unsigned* index)
{
    events += 'V';
    // vectorSize floats are copied from the vertex. Indices are zero-based in order of arrival.
    vertices.emplace_back(vertex, vertex + vectorSize);
    if (index) *index = static_cast<unsigned>(vertices.size() - 1);
    return LXe_OK;
}

LxResult TriangleSoup::Polygon(unsigned v0, unsigned v1, unsigned v2)
{
    events += 'P';
    // The triangle at position failPolygonAt is still recorded, but the call reports failure.
    if (failPolygonAt == static_cast<int>(triangles.size())) {
        triangles.push_back({v0, v1, v2});
        return LXe_FAILED;
    }
    triangles.push_back({v0, v1, v2});
    return LXe_OK;
}

LxResult TriangleSoup::Connect(unsigned)
{
    events += 'C';
    return LXe_OK;
}

// ---- strokes ----

void* StrokeDraw::QueryInterface(const char* guid)
{
    return Is(guid, LXu_STROKEDRAW) ? static_cast<ILxStrokeDraw*>(this) : nullptr;
}

LxResult StrokeDraw::BeginW(int type, const LXtVector color, double alpha, double width)
{
    // Each BeginW or Begin opens a new stroke; Begin uses width 0.
    strokes.push_back({type, {color[0], color[1], color[2]}, alpha, width, {}, {}});
    return LXe_OK;
}

LxResult StrokeDraw::Begin(int type, const LXtVector color, double alpha) { return BeginW(type, color, alpha, 0.0); }

LxResult StrokeDraw::Vertex(const LXtVector p, int)
{
    // Vertices and texts sent before any Begin fail. Later ones join the newest stroke.
    if (strokes.empty()) return LXe_FAILED;
    strokes.back().vertices.push_back({p[0], p[1], p[2]});
    return LXe_OK;
}

LxResult StrokeDraw::Text(const char* text, int just)
{
    if (strokes.empty()) return LXe_FAILED;
    strokes.back().texts.emplace_back(text ? text : "", just);
    return LXe_OK;
}

}  // namespace modostandin
