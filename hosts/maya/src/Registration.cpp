// Plug-in registration, node attributes and their function sets.
#include <maya/StandInHost.h>

#include <maya/MFnAttribute.h>

using namespace mayastandin;

// ---- MFnPlugin ----

MFnPlugin::MFnPlugin(MObject& object, const char* vendor, const char* version, const char*, MStatus* status)
    : plugin_(object), vendor_(vendor), version_(version)
{
    // Construction always reports success, and the vendor and version strings are kept for
    // vendor() and version().
    if (status) *status = MStatus::kSuccess;
}

MStatus MFnPlugin::registerNode(const MString& typeName, const MTypeId& typeId, MCreatorFunction creator,
                                MInitializeFunction initialize, MPxNode::Type, const MString*)
{
    Host& host = TheHost();
    // Refuses a null creator or initializer, the failRegisterNode switch, and any type whose name
    // or id is already registered.
    if (host.failRegisterNode || !creator || !initialize) return MStatus::kFailure;
    for (const auto& t : host.nodeTypes)
        if (t.name == typeName.str() || t.id == typeId) return MStatus::kFailure;
    NodeType type;
    type.name = typeName.str();
    type.id = typeId;
    type.creator = creator;
    type.initialize = initialize;
    host.nodeTypes.push_back(type);
    // As the host does: the type's attributes are made at registration.
    host.initializing = &host.nodeTypes.back();
    const MStatus st = initialize();
    host.initializing = nullptr;
    // If initialize fails, the type is removed again and its status is returned, so it does not
    // stay registered.
    if (!st) {
        host.nodeTypes.pop_back();
        return st;
    }
    return MStatus::kSuccess;
}

MStatus MFnPlugin::deregisterNode(const MTypeId& typeId)
{
    auto& types = TheHost().nodeTypes;
    // Removes the first type with the id. Scene nodes already made from it keep their instances
    // and data blocks.
    for (auto it = types.begin(); it != types.end(); ++it) {
        if (it->id == typeId) {
            types.erase(it);
            return MStatus::kSuccess;
        }
    }
    return MStatus::kFailure;
}

MStatus MFnPlugin::registerCommand(const MString& name, MCreatorFunction creator, MCreateSyntaxFunction)
{
    Host& host = TheHost();
    // Command names must be unique. A taken name, a null creator or failRegisterCommand fails the
    // call.
    if (host.failRegisterCommand || !creator || FindCommand(name.str())) return MStatus::kFailure;
    host.commands.push_back(CommandType{name.str(), creator});
    return MStatus::kSuccess;
}

MStatus MFnPlugin::deregisterCommand(const MString& name)
{
    auto& cmds = TheHost().commands;
    for (auto it = cmds.begin(); it != cmds.end(); ++it) {
        if (it->name == name.str()) {
            cmds.erase(it);
            return MStatus::kSuccess;
        }
    }
    return MStatus::kFailure;
}

// ---- MPxNode statics ----

MStatus MPxNode::compute(const MPlug&, MDataBlock&) { return MStatus::kUnknownParameter; }

MStatus MPxNode::addAttribute(const MObject& attr)
{
    NodeType* t = TheHost().initializing;
    // This works only inside a registerNode initialize call; outside one there is no type to
    // attach to and it fails.
    if (!t || !attr.as<AttributeRecord>()) return MStatus::kFailure;
    for (const auto& a : t->attributes) {
        // Rejects the same handle twice and any second attribute with an equal long name; short
        // names may repeat.
        if (a == attr || a.as<AttributeRecord>()->longName == attr.as<AttributeRecord>()->longName)
            return MStatus::kFailure;
    }
    t->attributes.push_back(attr);
    return MStatus::kSuccess;
}

MStatus MPxNode::attributeAffects(const MObject& whenChanges, const MObject& isAffected)
{
    NodeType* t = TheHost().initializing;
    if (!t) return MStatus::kFailure;
    // Both attributes must already be added to the type being initialized, so the addAttribute
    // calls come first.
    bool haveIn = false, haveOut = false;
    for (const auto& a : t->attributes) {
        haveIn = haveIn || a == whenChanges;
        haveOut = haveOut || a == isAffected;
    }
    if (!haveIn || !haveOut) return MStatus::kFailure;
    t->affects.emplace_back(whenChanges, isAffected);
    return MStatus::kSuccess;
}

// ---- attribute function sets ----

namespace {

// Every attribute function set makes its record here. An empty long name gives a null handle and
// kInvalidParameter, while an empty short name is accepted.
MObject NewAttribute(const MString& longName, const MString& shortName, AttributeRecord::Kind kind,
                     MStatus* status)
{
    if (longName.length() == 0) {
        if (status) *status = MStatus::kInvalidParameter;
        return MObject();
    }
    auto rec = std::make_shared<AttributeRecord>();
    rec->longName = longName.str();
    rec->shortName = shortName.str();
    rec->kind = kind;
    if (status) *status = MStatus::kSuccess;
    return MObject(rec);
}

}  // namespace

// Returns null when the set holds no attribute record, which every setter below checks.
AttributeRecord* MFnAttribute::rec() const { return obj_.as<AttributeRecord>(); }

// Wraps a setter body. It fails with kInvalidParameter when the set has no record, and otherwise
// runs body, which may hold several statements, and succeeds.
#define KSV_WITH_REC(body)                        \
    AttributeRecord* r = rec();                   \
    if (!r) return MStatus::kInvalidParameter;    \
    body;                                         \
    return MStatus::kSuccess

MStatus MFnAttribute::setNiceNameOverride(const MString& nice) { KSV_WITH_REC(r->niceName = nice.str()); }
MStatus MFnAttribute::setKeyable(bool on) { KSV_WITH_REC(r->keyable = on); }
MStatus MFnAttribute::setStorable(bool on) { KSV_WITH_REC(r->storable = on); }
MStatus MFnAttribute::setArray(bool on) { KSV_WITH_REC(r->isArray = on); }
MStatus MFnAttribute::setUsesArrayDataBuilder(bool on) { KSV_WITH_REC(r->usesArrayDataBuilder = on); }
MString MFnAttribute::name() const { return rec() ? MString(rec()->longName) : MString(); }

MObject MFnNumericAttribute::create(const MString& longName, const MString& shortName, MFnNumericData::Type type,
                                    double defaultValue, MStatus* status)
{
    AttributeRecord::Kind kind = AttributeRecord::kOther;
    // Unknown numeric types become kOther, which SetInput refuses.
    switch (type) {
    case MFnNumericData::kBoolean: kind = AttributeRecord::kBool; break;
    case MFnNumericData::kShort:
    case MFnNumericData::kInt: kind = AttributeRecord::kInt; break;
    case MFnNumericData::kFloat:
    case MFnNumericData::kDouble: kind = AttributeRecord::kFloat; break;
    default: break;
    }
    obj_ = NewAttribute(longName, shortName, kind, status);
    // When NewAttribute fails, obj_ becomes null, so the default is skipped and the null handle is
    // returned.
    if (rec()) rec()->defaultNumber = defaultValue;
    return obj_;
}

// Every numeric default is stored as a double, and a bool becomes 1.0 or 0.0.
MStatus MFnNumericAttribute::setDefault(bool v) { KSV_WITH_REC(r->defaultNumber = v ? 1.0 : 0.0); }
MStatus MFnNumericAttribute::setDefault(int v) { KSV_WITH_REC(r->defaultNumber = v); }
MStatus MFnNumericAttribute::setDefault(float v) { KSV_WITH_REC(r->defaultNumber = v); }
MStatus MFnNumericAttribute::setDefault(double v) { KSV_WITH_REC(r->defaultNumber = v); }
// Setting a soft limit also marks it present, so a limit of 0 differs from having no limit.
MStatus MFnNumericAttribute::setSoftMin(double v) { KSV_WITH_REC(r->hasSoftMin = true; r->softMin = v); }
MStatus MFnNumericAttribute::setSoftMax(double v) { KSV_WITH_REC(r->hasSoftMax = true; r->softMax = v); }

MObject MFnEnumAttribute::create(const MString& longName, const MString& shortName, short defaultValue,
                                 MStatus* status)
{
    obj_ = NewAttribute(longName, shortName, AttributeRecord::kEnum, status);
    if (rec()) rec()->defaultNumber = defaultValue;
    return obj_;
}

MStatus MFnEnumAttribute::addField(const MString& text, short value)
{
    // Fields are appended in call order, and duplicate texts or values are not checked.
    KSV_WITH_REC(r->enumFields.emplace_back(text.str(), value));
}

MStatus MFnEnumAttribute::setDefault(short value) { KSV_WITH_REC(r->defaultNumber = value); }

MObject MFnTypedAttribute::create(const MString& longName, const MString& shortName, MFnData::Type type,
                                  const MObject& defaultData, MStatus* status)
{
    AttributeRecord::Kind kind = AttributeRecord::kOther;
    // Only string and mesh get their own kind; other data types become kOther.
    if (type == MFnData::kString) kind = AttributeRecord::kString;
    if (type == MFnData::kMesh) kind = AttributeRecord::kMesh;
    obj_ = NewAttribute(longName, shortName, kind, status);
    // The string default is read only from a StringData object. A null or other default leaves the
    // text empty.
    if (rec() && kind == AttributeRecord::kString) {
        if (const auto* s = defaultData.as<StringData>()) rec()->defaultText = s->text;
    }
    return obj_;
}

MObject MFnStringData::create(const MString& text, MStatus* status)
{
    // Makes the StringData object that typed string attributes read their default text from.
    auto s = std::make_shared<StringData>();
    s->text = text.str();
    if (status) *status = MStatus::kSuccess;
    return MObject(s);
}
