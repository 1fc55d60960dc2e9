/*
 * Holds the values a node's compute reads and writes. MDataBlock maps each attribute record to one
 * PlugValue, and MDataHandle points into that map without owning it. A handle stays valid only
 * while its block entry lives. A default handle reads false, zero, empty text or a null object.
 */
#pragma once
// Stand-in data block: one value per attribute of a node.
#include <map>

#include <maya/MObject.h>
#include <maya/MStatus.h>
#include <maya/MString.h>

namespace mayastandin {
struct AttributeRecord;
struct PlugValue
{
    double number = 0.0;
    MString text;
    MObject data;
    bool clean = false;
};
}  // namespace mayastandin

class MDataHandle
{
public:
    MDataHandle() = default;
    explicit MDataHandle(mayastandin::PlugValue* v) : v_(v) {}

    // Numeric reads truncate toward zero through static_cast, so a stored 2.9 gives asInt 2 and
    // -2.9 gives -2.
    bool asBool() const { return v_ && v_->number != 0.0; }
    int asInt() const { return v_ ? static_cast<int>(v_->number) : 0; }
    short asShort() const { return v_ ? static_cast<short>(v_->number) : 0; }
    float asFloat() const { return v_ ? static_cast<float>(v_->number) : 0.0f; }
    MString& asString() const;
    MObject data() const { return v_ ? v_->data : MObject(); }
    MStatus set(const MObject& data);
    void setClean();

private:
    mayastandin::PlugValue* v_ = nullptr;
};

class MDataBlock
{
public:
    MDataHandle inputValue(const MObject& attribute, MStatus* status = nullptr);
    MDataHandle outputValue(const MObject& attribute, MStatus* status = nullptr);

    // Stand-in access for the host.
    mayastandin::PlugValue* find(const mayastandin::AttributeRecord* rec);
    std::map<const mayastandin::AttributeRecord*, mayastandin::PlugValue> values;
};
