#pragma once
// Stand-in of the plug-in class hierarchy of host nodes and of the host
// allocator that creates and frees plug-in instances.
#include <new>

#include "c4d_types.h"

class BaseObject;
class GeListNode;
class HierarchyHelp;

class BaseData
{
public:
    virtual ~BaseData();
};

class NodeData : public BaseData
{
public:
    virtual Bool Init(GeListNode* node);
    virtual Bool Message(GeListNode* node, Int32 type, void* data);
};

class ObjectData : public NodeData
{
public:
    virtual BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh);
};

using DataAllocator = NodeData*();

// Host memory: zero-filled blocks, null when refused.
void* MemAllocClear(Int64 size);
void MemFree(void* block);

// A zeroed instance of T, constructed in host memory; null when refused.
template <typename T>
T* NewObjClear()
{
    void* block = MemAllocClear(static_cast<Int64>(sizeof(T)));
    return block ? new (block) T() : nullptr;
}

// Destroys an instance made by NewObjClear and gives its memory back.
template <typename T>
void DeleteObj(T*& p)
{
    if (!p) return;
    p->~T();
    MemFree(p);
    p = nullptr;
}
