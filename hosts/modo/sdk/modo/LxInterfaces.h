/*
 * Declares, as pure virtual classes, the calls that pass between host and plug-in. The first group
 * is implemented by host objects and reached by the plug-in through the wrappers in LxUser.h. The
 * second group is implemented by the plug-in's objects and reached by the host through adapters.
 * Methods answer an LxResult code or a plain value, pass data back through out-parameters, and
 * hand objects back through a void** that the LxUser.h wrappers adopt as one reference. Each
 * destructor is protected and non-virtual, so no caller can delete an object through one of these
 * interfaces; lifetime runs through the object's ILxUnknown references.
 */
#pragma once
// The interfaces host objects offer, as abstract classes. The host asks an
// object for one with ILxUnknown::QueryInterface and the interface id.
#include <modo/LxCore.h>

// ---- offered by the host ----

class ILxItem
{
public:
    // The channel index written here is what the ILxChannelRead methods take together with the
    // item; a name the item lacks gives a failure code, and the index is then not to be used.
    virtual LxResult ChannelLookup(const char* name, unsigned* index) = 0;
    virtual LxResult Ident(const char** ident) = 0;

protected:
    // Protected: a delete through ILxItem* does not compile; the object goes away only when its
    // last ILxUnknown reference is released.
    ~ILxItem() = default;
};

class ILxLocator
{
public:
    // The channel read passed in decides which evaluated state the matrix and position come from;
    // both are written by the callee.
    virtual LxResult WorldTransform(ILxUnknownID chanRead, LXtMatrix xfrm, LXtVector pos) = 0;

protected:
    ~ILxLocator() = default;
};

class ILxChannelRead
{
public:
    // Each read names the item and a channel index from ILxItem::ChannelLookup; the value is valid
    // only when the result passes LXx_OK.
    virtual LxResult Integer(ILxUnknownID item, unsigned index, int* value) = 0;
    virtual LxResult Double(ILxUnknownID item, unsigned index, double* value) = 0;
    virtual LxResult String(ILxUnknownID item, unsigned index, const char** value) = 0;

protected:
    ~ILxChannelRead() = default;
};

class ILxAddChannel
{
public:
    virtual LxResult NewChannel(const char* name, const char* type) = 0;
    // Both a floating and an integer default are passed in one call; the channel record keeps them
    // as separate fields.
    virtual LxResult SetDefault(double number, int integer) = 0;
    virtual LxResult SetHint(const LXtTextValueHint* hint) = 0;
    virtual LxResult SetStorage(const char* type) = 0;
    virtual LxResult SetDefaultObj(void** ppvObj) = 0;  // a Value object, one reference for the caller

protected:
    ~ILxAddChannel() = default;
};

class ILxValue
{
public:
    virtual LxResult SetString(const char* text) = 0;
    // The caller owns buf and gives its size in len.
    virtual LxResult GetString(char* buf, unsigned len) = 0;

protected:
    ~ILxValue() = default;
};

class ILxMessage
{
public:
    virtual LxResult SetCode(LxResult code) = 0;
    // The message is named by table and id, the same key ILxMessageService::MessageText resolves
    // into text.
    virtual LxResult SetMessage(const char* table, const char* name, unsigned id) = 0;

protected:
    ~ILxMessage() = default;
};

class ILxEvaluation
{
public:
    // Registers a channel for the current evaluation; the index written is the one the later
    // ILxAttributes reads take, in the order the channels were added.
    virtual LxResult AddChanName(ILxUnknownID item, const char* name, unsigned access, unsigned* index) = 0;

protected:
    ~ILxEvaluation() = default;
};

class ILxAttributes
{
public:
    // The index is one returned by ILxEvaluation::AddChanName.
    virtual LxResult GetInt(unsigned index, int* value) = 0;
    virtual LxResult GetFlt(unsigned index, double* value) = 0;
    // LXe_SHORTBUFFER when the text and its terminator do not fit.
    virtual LxResult GetString(unsigned index, char* buf, unsigned len) = 0;

protected:
    ~ILxAttributes() = default;
};

class ILxTableau
{
public:
    // Channel read at the start (0) or the end (1) of the tableau's interval.
    virtual LxResult Channels(unsigned type, void** ppvObj) = 0;
    // The shader comes back through ppvObj; a failing result means none was found and ppvObj is
    // not to be used.
    virtual LxResult FindShader(ILxUnknownID item, ILxUnknownID tags, void** ppvObj) = 0;
    // Shader of the item the tableau is instancing now.
    virtual LxResult InstanceShader(ILxUnknownID tags, void** ppvObj) = 0;
    // An element is added with its shader; AddInstance then refers back to an element already
    // added.
    virtual LxResult AddElement(ILxUnknownID element, ILxUnknownID shader) = 0;
    virtual LxResult AddInstance(ILxUnknownID instance, ILxUnknownID element, ILxUnknownID shader) = 0;

protected:
    ~ILxTableau() = default;
};

class ILxTableauShader
{
public:
    // The shader's identifying name, as a pointer the caller only reads.
    virtual LxResult Ident(const char** name) = 0;

protected:
    ~ILxTableauShader() = default;
};

class ILxTableauVertex
{
public:
    virtual unsigned Size() = 0;  // floats in one vertex vector
    // LXe_OK and the feature's float offset when the host asks for it.
    virtual LxResult Lookup(LXtID4 type, const char* name, unsigned* offset) = 0;

protected:
    ~ILxTableauVertex() = default;
};

class ILxTriangleSoup
{
public:
    // LXtTableauBox is six floats; an answer of 0 means the box is of no interest and its geometry
    // can be skipped.
    virtual LxResult TestBox(const LXtTableauBox bbox) = 0;
    // Opens a segment for the vertices and polygons that follow; an answer of 1 asks the caller to
    // skip the segment.
    virtual LxResult Segment(unsigned segID, unsigned type) = 0;
    // Reads one vertex vector laid out as the tableau vertex description says and writes the index
    // that Polygon calls use.
    virtual LxResult Vertex(const float* vertex, unsigned* index) = 0;
    // The three indices are ones Vertex returned for the current segment.
    virtual LxResult Polygon(unsigned v0, unsigned v1, unsigned v2) = 0;
    virtual LxResult Connect(unsigned type) = 0;

protected:
    ~ILxTriangleSoup() = default;
};

class ILxStrokeDraw
{
public:
    // Begin with an explicit line width; Begin uses the default width.
    virtual LxResult BeginW(int type, const LXtVector color, double alpha, double width) = 0;
    virtual LxResult Begin(int type, const LXtVector color, double alpha) = 0;
    // Adds a point to the stroke opened by the last Begin or BeginW, so one of those must come
    // first.
    virtual LxResult Vertex(const LXtVector pos, int flags) = 0;
    virtual LxResult Text(const char* text, int just) = 0;

protected:
    ~ILxStrokeDraw() = default;
};

// Services.
class ILxFileService
{
public:
    // Converts a name into the host's local path form.
    virtual LxResult ToLocal(const char* name, char* buf, unsigned len) = 0;

protected:
    ~ILxFileService() = default;
};

class ILxSelectionService
{
public:
    virtual double GetTime() = 0;  // current time in seconds

protected:
    ~ILxSelectionService() = default;
};

class ILxValueService
{
public:
    // With GetTime this gives a frame number: 2.5 seconds at 24 frames per second is frame 60.
    virtual double GetFPS() = 0;

protected:
    ~ILxValueService() = default;
};

class ILxSceneService
{
public:
    // Maps an item type name to its LXtItemType; a failing result leaves type not to be used.
    virtual LxResult ItemTypeLookup(const char* name, LXtItemType* type) = 0;

protected:
    ~ILxSceneService() = default;
};

class ILxMessageService
{
public:
    // Writes the text stored under (table, id) into the caller's buffer of len bytes.
    virtual LxResult MessageText(const char* table, unsigned id, char* buf, unsigned len) = 0;

protected:
    ~ILxMessageService() = default;
};

class ILxCommandService
{
public:
    // Runs a query command; its first answer as text.
    virtual LxResult ExecuteQuery(const char* command, char* buf, unsigned len) = 0;

protected:
    ~ILxCommandService() = default;
};

// ---- offered by the plug-in's objects (through the adapters) ----

class ILxPackage
{
public:
    // addChan is a host object offering ILxAddChannel, through which the package declares its
    // channels.
    virtual LxResult SetupChannels(ILxUnknownID addChan) = 0;
    virtual LxResult Attach(void** ppvObj) = 0;
    // Answers whether the objects this package spawns offer the interface with the given id.
    virtual LxResult TestInterface(const char* guid) = 0;
    virtual LxResult PostLoad(ILxUnknownID scene) = 0;
    virtual LxResult CollectItems(ILxUnknownID collection, unsigned mode) = 0;

protected:
    ~ILxPackage() = default;
};

class ILxStaticDesc
{
public:
    virtual unsigned Count() = 0;
    // Index runs from 0 to Count() - 1 and yields one name/value pair.
    virtual LxResult ByIndex(unsigned index, const char** name, const char** value) = 0;

protected:
    ~ILxStaticDesc() = default;
};

class ILxChannelUI
{
public:
    // Answers whether the channel is editable; msg is where a reason for a disabled channel can be
    // left.
    virtual LxResult Enabled(const char* channelName, ILxUnknownID msg, ILxUnknownID item, ILxUnknownID chanRead) = 0;
    virtual LxResult DependencyCount(const char* channelName, unsigned* count) = 0;
    // Dependencies come as a count plus an index; each names an item type and a channel whose
    // changes affect channelName.
    virtual LxResult DependencyByIndex(const char* channelName, unsigned index, LXtItemType* depItemType,
                                       const char** depChannelName) = 0;
    // Same as DependencyByIndex, but the item type is given by name, which
    // ILxSceneService::ItemTypeLookup turns into an LXtItemType.
    virtual LxResult DependencyByIndexName(const char* channelName, unsigned index, const char** depItemTypeName,
                                           const char** depChannelName) = 0;
    virtual LxResult ItemEnabled(ILxUnknownID msg, ILxUnknownID item) = 0;
    virtual LxResult ItemIcon(ILxUnknownID item, const char** icon) = 0;
    virtual LxResult UIHints(const char* channelName, ILxUnknownID hints) = 0;
    virtual LxResult UIValueHints(const char* channelName, void** ppvObj) = 0;
    virtual LxResult Cookie(const char* channelName, const char* requested, const char** cookie) = 0;

protected:
    ~ILxChannelUI() = default;
};

class ILxPackageInstance
{
public:
    virtual LxResult Initialize(ILxUnknownID item, ILxUnknownID super) = 0;
    virtual void Cleanup() = 0;
    // Writes the item's synthesized display name into the caller's buffer of len bytes.
    virtual LxResult SynthName(char* buf, unsigned len) = 0;
    virtual unsigned DupType() = 0;
    virtual LxResult TestParent(ILxUnknownID item) = 0;
    virtual LxResult Newborn(ILxUnknownID original, unsigned flags) = 0;
    virtual LxResult Loading() = 0;
    virtual LxResult AfterLoad() = 0;
    virtual void Doomed() = 0;
    virtual LxResult Add() = 0;
    virtual LxResult Remove() = 0;

protected:
    ~ILxPackageInstance() = default;
};

class ILxTableauSource
{
public:
    // Adds the source's elements to the tableau through ILxTableau::AddElement.
    virtual LxResult Elements(ILxUnknownID tableau) = 0;
    // Adds an instance of an element already added, through ILxTableau::AddInstance.
    virtual LxResult Instance(ILxUnknownID tableau, ILxUnknownID instance) = 0;
    virtual LxResult PreviewUpdate(int chanIndex, int* update) = 0;
    virtual LxResult Preview(ILxUnknownID tableau) = 0;
    virtual LxResult SubShader(ILxUnknownID tableau, void** ppvObj) = 0;
    virtual LxResult GetCurves(ILxUnknownID tableau, const char* tag, void** ppvObj) = 0;
    virtual LxResult ElementType(const char** type) = 0;

protected:
    ~ILxTableauSource() = default;
};

class ILxViewItem3D
{
public:
    // Draws into the stroke object passed as strokeDraw, using channel values read through
    // chanRead.
    virtual LxResult Draw(ILxUnknownID chanRead, ILxUnknownID strokeDraw, int selectionFlags,
                          const LXtVector itemColor) = 0;
    virtual LxResult DrawBackground(ILxUnknownID chanRead, ILxUnknownID strokeDraw, const LXtVector itemColor) = 0;
    virtual LxResult WorldSpace(int* worldSpace) = 0;
    virtual LxResult HandleCount(int* count) = 0;
    virtual LxResult HandleMotion(int handleIndex, int* handleFlags, double* min, double* max, LXtVector plane,
                                  LXtVector offset) = 0;
    // Which channel handle handleIndex edits; the two conversions below map between that channel's
    // value and a handle position.
    virtual LxResult HandleChannel(int handleIndex, int* chanIndex) = 0;
    virtual LxResult HandleValueToPosition(int handleIndex, double* chanValue, LXtVector position) = 0;
    virtual LxResult HandlePositionToValue(int handleIndex, const LXtVector position, double* chanValue) = 0;
    virtual LxResult Test(ILxUnknownID chanRead, ILxUnknownID strokeDraw, int selectionFlags,
                          const LXtVector itemColor) = 0;

protected:
    ~ILxViewItem3D() = default;
};

class ILxSurfaceItem
{
public:
    virtual LxResult GetSurface(ILxUnknownID chanRead, unsigned morph, void** ppvObj) = 0;
    // Adds the channels the surface needs to eval and writes an index; Evaluate receives that
    // index together with the attributes.
    virtual LxResult Prepare(ILxUnknownID eval, unsigned* index) = 0;
    // Builds the surface from the attribute values read at the indices Prepare set up.
    virtual LxResult Evaluate(ILxUnknownID attr, unsigned index, void** ppvObj) = 0;

protected:
    ~ILxSurfaceItem() = default;
};

class ILxSurface
{
public:
    virtual LxResult GetBBox(LXtBBox* bbox) = 0;
    virtual LxResult FrontBBox(const LXtVector pos, const LXtVector dir, LXtBBox* bbox) = 0;
    // On a hit, writes the distance along dir from pos.
    virtual LxResult RayCast(const LXtVector pos, const LXtVector dir, double* distance) = 0;
    virtual LxResult BinCount(unsigned* count) = 0;
    // Index runs from 0 to BinCount() - 1; each bin offers ILxSurfaceBin.
    virtual LxResult BinByIndex(unsigned index, void** ppvObj) = 0;
    virtual LxResult TagCount(LXtID4 type, unsigned* count) = 0;
    virtual LxResult TagByIndex(LXtID4 type, unsigned index, const char** stag) = 0;
    virtual LxResult GLCount(unsigned* count) = 0;

protected:
    ~ILxSurface() = default;
};

class ILxSurfaceBin
{
public:
    virtual LxResult GetBBox(LXtBBox* bbox) = 0;
    virtual LxResult FrontBBox(const LXtVector pos, const LXtVector dir, LXtBBox* bbox) = 0;

protected:
    ~ILxSurfaceBin() = default;
};

class ILxStringTag
{
public:
    virtual LxResult Get(LXtID4 type, const char** tag) = 0;
    virtual LxResult Set(LXtID4 type, const char* tag) = 0;
    virtual LxResult Count(unsigned* count) = 0;
    virtual LxResult ByIndex(unsigned index, LXtID4* type, const char** tag) = 0;

protected:
    ~ILxStringTag() = default;
};

class ILxTableauSurface
{
public:
    virtual LxResult Bound(LXtTableauBox bbox) = 0;
    virtual unsigned FeatureCount(LXtID4 type) = 0;
    virtual LxResult FeatureByIndex(LXtID4 type, unsigned index, const char** name) = 0;
    // vdesc is an ILxTableauVertex that tells which features to fill and at which float offset in
    // each vertex vector.
    virtual LxResult SetVertex(ILxUnknownID vdesc) = 0;
    // Feeds vertices and triangles for the part of the surface inside bbox into the
    // ILxTriangleSoup passed as trisoup.
    virtual LxResult Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup) = 0;
    virtual LxResult Padding(float* dist) = 0;
    virtual LxResult SegmentBox(unsigned segID, LXtTableauBox bbox) = 0;

protected:
    ~ILxTableauSurface() = default;
};

class ILxTableauInstance
{
public:
    virtual LxResult Properties(ILxUnknownID vecstack) = 0;
    // endPoint picks one end of the tableau's interval; offset and matrix are written for that
    // end.
    virtual LxResult GetTransform(unsigned endPoint, LXtVector offset, LXtMatrix xfrm) = 0;
    virtual LxResult GetDissolve(double* dissolve) = 0;
    virtual LxResult ParticleDescription(void** ppvObj) = 0;
    virtual LxResult ParticleArray(void** ppvObj) = 0;

protected:
    ~ILxTableauInstance() = default;
};
