// Scene nodes: objects, the polygon object, tags and plug-in instances.
#include <algorithm>
#include <cstring>
#include <new>

#include "c4d_nodedata.h"
#include "c4d_objects.h"
#include "c4d_standin_host.h"

using c4dstandin::TheHost;

// ---- plug-in classes: the defaults a plug-in keeps when it does not override ----

BaseData::~BaseData() = default;
// These are the defaults: Init and Message succeed. An ObjectData that builds nothing returns
// null, so Evaluate caches nothing.
Bool NodeData::Init(GeListNode*) { return true; }
Bool NodeData::Message(GeListNode*, Int32, void*) { return true; }
BaseObject* ObjectData::GetVirtualObjects(BaseObject*, HierarchyHelp*) { return nullptr; }

// ---- nodes ----

GeListNode::~GeListNode() { DeleteObj(nodeData_); }

// Every message type is logged in arrival order, even without node data. Without node data the
// message counts as handled.
Bool GeListNode::Message(Int32 type, void* data)
{
    messages_.push_back(type);
    return nodeData_ ? nodeData_->Message(this, type, data) : true;
}

// The copy carries the type, the name and the whole container, and the caller owns it.
BaseTag* BaseTag::Clone() const
{
    auto* t = new BaseTag(GetType());
    t->SetName(GetName());
    *t->GetDataInstance() = Data();
    return t;
}

// The buffer holds count × entrySize bytes, multiplied in size_t: 4 entries of 12 bytes give 48.
// MakeVariableTag refuses negative counts before this runs.
VariableTag::VariableTag(Int32 type, Int32 count, size_t entrySize)
    : BaseTag(type), count_(count), entrySize_(entrySize), data_(static_cast<size_t>(count) * entrySize)
{
}

// The raw entry buffer is copied as well, so the clone holds the same per-element values as the
// source.
BaseTag* VariableTag::Clone() const
{
    auto* t = new VariableTag(GetType(), count_, entrySize_);
    t->SetName(GetName());
    *t->GetDataInstance() = Data();
    t->data_ = data_;
    return t;
}

// handle is the start of the tag's data, viewed as an array of NormalStruct. Callers keep index
// below the tag's count.
void NormalTag::Set(void* handle, Int32 index, const NormalStruct& value)
{
    static_cast<NormalStruct*>(handle)[index] = value;
}

void NormalTag::Get(const void* handle, Int32 index, NormalStruct& value)
{
    value = static_cast<const NormalStruct*>(handle)[index];
}

void UVWTag::Set(void* handle, Int32 index, const UVWStruct& value) { static_cast<UVWStruct*>(handle)[index] = value; }

void UVWTag::Get(const void* handle, Int32 index, UVWStruct& value)
{
    value = static_cast<const UVWStruct*>(handle)[index];
}

// ---- objects ----

BaseObject::~BaseObject() { SetCache(nullptr); }

// The caller's pointer is nulled, so a second Free on the same variable deletes null.
void BaseObject::Free(BaseObject*& op)
{
    delete op;
    op = nullptr;
}

// A rebuild is due when there is no cache or when the cache has been marked invalid.
Bool BaseObject::CheckCache(HierarchyHelp*) { return !cache_ || cacheInvalid_; }

// Only the data flag is answered: the object is dirty when the container's revision differs from
// the one MarkBuilt recorded. Any other flags on their own give false.
Bool BaseObject::IsDirty(Int32 flags)
{
    return (flags & DIRTYFLAGS_DATA) && Data().Revision() != builtRevision_;
}

BaseObject* BaseObject::GetCache(HierarchyHelp*) { return cache_; }

// Existing phong tags are removed first, so at most one remains. With on false the object ends up
// with none.
void BaseObject::SetPhong(Bool on, Bool angleLimit, Float angle)
{
    tags_.erase(std::remove_if(tags_.begin(), tags_.end(),
                               [](const std::unique_ptr<BaseTag>& t) { return t->GetType() == Tphong; }),
                tags_.end());
    if (!on) return;
    auto tag = std::make_unique<BaseTag>(Tphong);
    tag->GetDataInstance()->SetBool(PHONGTAG_PHONG_ANGLELIMIT, angleLimit);
    tag->GetDataInstance()->SetFloat(PHONGTAG_PHONG_ANGLE, angle);
    // No predecessor is given, so the new phong tag becomes the first tag.
    AddTag(std::move(tag));
}

// Variable tags are copied when variable is true, and all others when visible is true. The fourth
// flag and the alias translator are not used. Copies are appended after dest's own tags in source
// order. With the host's failCopyTags set, nothing is copied and the call returns false.
Bool BaseObject::CopyTagsTo(BaseObject* dest, Bool visible, Bool variable, Bool, AliasTrans*)
{
    if (!dest || TheHost().failCopyTags) return false;
    for (const auto& t : tags_) {
        if (t->IsVariable() ? !variable : !visible) continue;
        dest->tags_.emplace_back(t->Clone());
    }
    return true;
}

// Returns null for a negative count, for a type listed in failTagTypes, for any type but the three
// below, or when allocation throws. The object owns the returned tag.
VariableTag* BaseObject::MakeVariableTag(Int32 type, Int32 count, BaseTag* pred)
{
    const auto& fail = TheHost().failTagTypes;
    if (count < 0 || std::find(fail.begin(), fail.end(), type) != fail.end()) return nullptr;
    std::unique_ptr<VariableTag> tag;
    try {
        switch (type) {
        case Tnormal: tag = std::make_unique<NormalTag>(count); break;
        case Tuvw: tag = std::make_unique<UVWTag>(count); break;
        case Tvertexmap: tag = std::make_unique<VertexMapTag>(count); break;
        default: return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    VariableTag* raw = tag.get();
    AddTag(std::move(tag), pred);
    return raw;
}

BaseTag* BaseObject::FindTag(Int32 type, const char* name) const
{
    for (const auto& t : tags_)
        if (t->GetType() == type && (!name || t->GetName().str() == name)) return t.get();
    return nullptr;
}

// A predecessor that is not among the tags leaves at at end(), so the tag is appended. A found
// predecessor gets the new tag right after it.
void BaseObject::AddTag(std::unique_ptr<BaseTag> tag, BaseTag* pred)
{
    // Without a predecessor a new tag goes first, as in the host.
    auto at = tags_.begin();
    if (pred) {
        at = std::find_if(tags_.begin(), tags_.end(), [pred](const std::unique_ptr<BaseTag>& t) { return t.get() == pred; });
        if (at != tags_.end()) ++at;
    }
    tags_.insert(at, std::move(tag));
}

// Passing the current cache again must not delete it. Otherwise the old cache is freed here, so
// callers must not keep pointers to it.
void BaseObject::SetCache(BaseObject* cache)
{
    if (cache == cache_) return;
    delete cache_;
    cache_ = cache;
}

// Recording the revision is what ties IsDirty to this build.
void BaseObject::MarkBuilt()
{
    cacheInvalid_ = false;
    builtRevision_ = Data().Revision();
}

// Both counts must be non-negative. The unique_ptr frees the half-built object if a resize throws.
PolygonObject* PolygonObject::Alloc(Int32 pointCount, Int32 polygonCount)
{
    if (pointCount < 0 || polygonCount < 0 || TheHost().failPolygonAlloc) return nullptr;
    try {
        std::unique_ptr<PolygonObject> op(new PolygonObject());
        op->points_.resize(static_cast<size_t>(pointCount));
        op->polygons_.resize(static_cast<size_t>(polygonCount));
        return op.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void PolygonObject::Free(PolygonObject*& op)
{
    delete op;
    op = nullptr;
}
