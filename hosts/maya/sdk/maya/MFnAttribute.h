/*
 * Attribute function sets. Each create call builds a new attribute record, keeps its handle in
 * obj_ and returns it, and later setters on the same set edit that record. A set built from an
 * existing MObject, or retargeted with setObject, edits that attribute instead. Setters and name()
 * reach the record through rec(), so a set holding no attribute record makes setters fail and
 * name() return empty.
 */
#pragma once
// Stand-in attribute function sets. Each keeps the record of the attribute it
// created so the host can show names, defaults, ranges and flags.
#include <maya/MFnData.h>
#include <maya/MFnNumericData.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>
#include <maya/MString.h>

namespace mayastandin {
struct AttributeRecord;
}

class MFnAttribute
{
public:
    MFnAttribute() = default;
    explicit MFnAttribute(const MObject& attr) : obj_(attr) {}
    MStatus setObject(const MObject& attr)
    {
        obj_ = attr;
        return MStatus::kSuccess;
    }
    MObject object() const { return obj_; }

    MStatus setNiceNameOverride(const MString& nice);
    MStatus setKeyable(bool on);
    MStatus setStorable(bool on);
    MStatus setArray(bool on);
    MStatus setUsesArrayDataBuilder(bool on);
    MString name() const;

protected:
    mayastandin::AttributeRecord* rec() const;
    MObject obj_;
};

class MFnNumericAttribute : public MFnAttribute
{
public:
    // Maps the numeric type to a record kind: short and int both become int, and float and double
    // both become float. defaultValue is stored as the record's default.
    MObject create(const MString& longName, const MString& shortName, MFnNumericData::Type type,
                   double defaultValue = 0.0, MStatus* status = nullptr);
    MStatus setDefault(bool v);
    MStatus setDefault(int v);
    MStatus setDefault(float v);
    MStatus setDefault(double v);
    MStatus setSoftMin(double v);
    MStatus setSoftMax(double v);
};

class MFnEnumAttribute : public MFnAttribute
{
public:
    MObject create(const MString& longName, const MString& shortName, short defaultValue = 0,
                   MStatus* status = nullptr);
    MStatus addField(const MString& text, short value);
    MStatus setDefault(short value);
};

class MFnTypedAttribute : public MFnAttribute
{
public:
    MObject create(const MString& longName, const MString& shortName, MFnData::Type type,
                   const MObject& defaultData = MObject::kNullObj, MStatus* status = nullptr);
};

class MFnStringData
{
public:
    MObject create(const MString& text, MStatus* status = nullptr);
};
