#pragma once
// The reader object: a generator that loads one frame of a mesh cache
// sequence and hands the host a polygon object.
#include "c4d.h"
#include "plugins/cinema4d/res/description/OVornalis.h"

// The object type's identity in saved scenes, registered for this product
// alone: it must never change.
constexpr Int32 kVornalisPluginId = 1061427;

class Vornalis : public ObjectData
{
public:
    ~Vornalis() override;

    static NodeData* Create();

    Bool Init(GeListNode* node) override;
    Bool Message(GeListNode* node, Int32 type, void* data) override;
    BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override;
};
