#pragma once
// Stand-in of the host's scene nodes: objects, the polygon object and tags.
#include <memory>
#include <vector>

#include "c4d_basecontainer.h"
#include "c4d_string.h"
#include "c4d_types.h"

class AliasTrans;
class NodeData;

// Opaque help object handed to generators.
class HierarchyHelp
{
};

// Phong tag parameters.
enum : Int32
{
    PHONGTAG_PHONG_ANGLELIMIT = 1,
    PHONGTAG_PHONG_ANGLE = 2,
};

class GeListNode
{
public:
    explicit GeListNode(Int32 type) : type_(type) {}
    virtual ~GeListNode();
    GeListNode(const GeListNode&) = delete;
    GeListNode& operator=(const GeListNode&) = delete;

    Int32 GetType() const { return type_; }
    BaseContainer* GetDataInstance() { return &data_; }
    String GetName() const { return name_; }
    void SetName(const String& name) { name_ = name; }
    // Sends a message to the node (and to its plug-in instance, if any).
    Bool Message(Int32 type, void* data = nullptr);

    // Host side.
    const BaseContainer& Data() const { return data_; }
    const std::vector<Int32>& Messages() const { return messages_; }
    NodeData* GetNodeData() const { return nodeData_; }
    void AttachNodeData(NodeData* data) { nodeData_ = data; }

private:
    Int32 type_;
    String name_;
    BaseContainer data_;
    std::vector<Int32> messages_;
    NodeData* nodeData_ = nullptr;  // freed with the node
};

class BaseTag : public GeListNode
{
public:
    explicit BaseTag(Int32 type) : GeListNode(type) {}
    virtual Bool IsVariable() const { return false; }
    virtual BaseTag* Clone() const;
};

// A tag holding one fixed-size entry per point or polygon.
class VariableTag : public BaseTag
{
public:
    VariableTag(Int32 type, Int32 count, size_t entrySize);
    Bool IsVariable() const override { return true; }
    BaseTag* Clone() const override;

    Int32 GetDataCount() const { return count_; }
    void* GetDataAddressW() { return data_.data(); }
    const void* GetDataAddressR() const { return data_.data(); }

private:
    Int32 count_;
    size_t entrySize_;
    std::vector<unsigned char> data_;
};

// Four corner normals of one polygon.
struct NormalStruct
{
    Vector a, b, c, d;
};

class NormalTag : public VariableTag
{
public:
    explicit NormalTag(Int32 count) : VariableTag(Tnormal, count, sizeof(NormalStruct)) {}
    static void Set(void* handle, Int32 index, const NormalStruct& value);
    static void Get(const void* handle, Int32 index, NormalStruct& value);
};

// Four corner UVWs of one polygon.
struct UVWStruct
{
    Vector a, b, c, d;
};

class UVWTag : public VariableTag
{
public:
    explicit UVWTag(Int32 count) : VariableTag(Tuvw, count, sizeof(UVWStruct)) {}
    static void Set(void* handle, Int32 index, const UVWStruct& value);
    static void Get(const void* handle, Int32 index, UVWStruct& value);
};

// One Float32 per point.
class VertexMapTag : public VariableTag
{
public:
    explicit VertexMapTag(Int32 count) : VariableTag(Tvertexmap, count, sizeof(Float32)) {}
};

class BaseObject : public GeListNode
{
public:
    explicit BaseObject(Int32 type) : GeListNode(type) {}
    ~BaseObject() override;

    static void Free(BaseObject*& op);

    // True when the object has no cache or the host has dropped it.
    Bool CheckCache(HierarchyHelp* hh);
    // DIRTYFLAGS_DATA: true when the container changed since the last build.
    Bool IsDirty(Int32 flags);
    BaseObject* GetCache(HierarchyHelp* hh = nullptr);

    // Gives the object a phong tag (or removes it when `on` is false).
    void SetPhong(Bool on, Bool angleLimit, Float angle);
    // Copies the visible tags, and the variable ones when `variable` is set.
    Bool CopyTagsTo(BaseObject* dest, Bool visible, Bool variable, Bool hierarchical, AliasTrans* trans);
    // A new tag of a variable type with `count` entries; null on failure.
    VariableTag* MakeVariableTag(Int32 type, Int32 count, BaseTag* pred = nullptr);

    // Host side.
    const std::vector<std::unique_ptr<BaseTag>>& Tags() const { return tags_; }
    BaseTag* FindTag(Int32 type, const char* name = nullptr) const;
    void AddTag(std::unique_ptr<BaseTag> tag, BaseTag* pred = nullptr);
    void SetCache(BaseObject* cache);  // takes ownership, frees the old one
    void MarkBuilt();                  // cache valid, data clean
    void InvalidateCache() { cacheInvalid_ = true; }

private:
    std::vector<std::unique_ptr<BaseTag>> tags_;
    BaseObject* cache_ = nullptr;
    bool cacheInvalid_ = false;
    Int64 builtRevision_ = -1;
};

class PolygonObject : public BaseObject
{
public:
    // A polygon object with room for the given points and polygons; null on
    // failure.
    static PolygonObject* Alloc(Int32 pointCount, Int32 polygonCount);
    static void Free(PolygonObject*& op);

    Vector* GetPointW() { return points_.data(); }
    CPolygon* GetPolygonW() { return polygons_.data(); }
    const Vector* GetPointR() const { return points_.data(); }
    const CPolygon* GetPolygonR() const { return polygons_.data(); }
    Int32 GetPointCount() const { return static_cast<Int32>(points_.size()); }
    Int32 GetPolygonCount() const { return static_cast<Int32>(polygons_.size()); }

private:
    PolygonObject() : BaseObject(Opolygon) {}

    std::vector<Vector> points_;
    std::vector<CPolygon> polygons_;
};
