/*
 * Host state and the helpers that drive a plug-in. One process-wide Host holds node types,
 * commands, displayed lines, the scene and the failure switches, and the Find functions search its
 * vectors linearly by name. A test builds a block with MakeDataBlock, fills it with SetInput,
 * makes an instance with CreateNodeInstance and calls Evaluate; RunCommand does the same for
 * commands. Pointers from the Find functions point into vectors, so later additions or removals
 * can invalidate them.
 */
#include <maya/StandInHost.h>

#include <cstdio>
#include <cstdlib>

#include <maya/MArgList.h>
#include <maya/MGlobal.h>
#include <maya/MPlug.h>
#include <maya/MThreadUtils.h>

const MObject MObject::kNullObj;

namespace mayastandin {

Host& TheHost()
{
    static Host host;
    return host;
}

// Assigning a fresh Host clears every vector and switch and puts numThreads back to 4, with echo
// off.
void ResetHost() { TheHost() = Host(); }

bool ArrayLengthAllowed(unsigned int length) { return length <= TheHost().arrayLimit; }

NodeType* FindNodeType(const std::string& name)
{
    for (auto& t : TheHost().nodeTypes)
        if (t.name == name) return &t;
    return nullptr;
}

CommandType* FindCommand(const std::string& name)
{
    for (auto& c : TheHost().commands)
        if (c.name == name) return &c;
    return nullptr;
}

SceneNode* FindSceneNode(const std::string& name)
{
    for (auto& n : TheHost().scene)
        if (n.name == name) return &n;
    return nullptr;
}

// Matches either the long or the short name and returns the first match in the order attributes
// were added.
const AttributeRecord* FindAttribute(const NodeType& type, const std::string& name)
{
    for (const auto& a : type.attributes) {
        const auto* rec = a.as<AttributeRecord>();
        if (rec && (rec->longName == name || rec->shortName == name)) return rec;
    }
    return nullptr;
}

MDataBlock MakeDataBlock(const NodeType& type)
{
    MDataBlock block;
    for (const auto& a : type.attributes) {
        const auto* rec = a.as<AttributeRecord>();
        // Each value starts from the record's default number and text, with a null data object and
        // clean false.
        PlugValue v;
        v.number = rec->defaultNumber;
        v.text = MString(rec->defaultText);
        block.values[rec] = v;
    }
    return block;
}

bool SetInput(const NodeType& type, MDataBlock& block, const std::string& name, const std::string& value)
{
    const AttributeRecord* rec = FindAttribute(type, name);
    if (!rec) return false;
    PlugValue* v = block.find(rec);
    if (!v) return false;
    switch (rec->kind) {
    case AttributeRecord::kString:
        v->text = MString(value);
        return true;
    case AttributeRecord::kBool:
        // Booleans accept exactly on/true/1 or off/false/0; anything else, such as "yes", is
        // rejected.
        if (value == "on" || value == "true" || value == "1") v->number = 1;
        else if (value == "off" || value == "false" || value == "0") v->number = 0;
        else return false;
        return true;
    case AttributeRecord::kInt:
    case AttributeRecord::kEnum:
    case AttributeRecord::kFloat: {
        char* end = nullptr;
        const double d = std::strtod(value.c_str(), &end);
        // Nothing may follow the number. Int and enum values then truncate toward zero, so "2.7"
        // stores 2 and "-2.7" stores -2, while a float keeps 2.7.
        if (end == value.c_str() || *end != '\0') return false;
        v->number = (rec->kind == AttributeRecord::kFloat) ? d : static_cast<double>(static_cast<long long>(d));
        return true;
    }
    default:
        return false;
    }
}

std::shared_ptr<MPxNode> CreateNodeInstance(const NodeType& type)
{
    if (!type.creator) return nullptr;
    // The creator's void pointer is taken as an MPxNode and owned by the returned shared_ptr.
    return std::shared_ptr<MPxNode>(static_cast<MPxNode*>(type.creator()));
}

MStatus Evaluate(const NodeType& type, MPxNode& node, MDataBlock& block, const std::string& attrName)
{
    for (const auto& a : type.attributes) {
        const auto* rec = a.as<AttributeRecord>();
        // Only the long name selects the attribute, and the plug passed to compute has a null node
        // handle.
        if (rec->longName == attrName) return node.compute(MPlug(MObject(), a), block);
    }
    return MStatus::kInvalidParameter;
}

MStatus RunCommand(const std::string& name, const std::vector<std::string>& args)
{
    CommandType* c = FindCommand(name);
    if (!c || !c->creator) return MStatus::kFailure;
    // A fresh command object runs each time and is destroyed once doIt returns.
    std::unique_ptr<MPxCommand> cmd(static_cast<MPxCommand*>(c->creator()));
    if (!cmd) return MStatus::kInsufficientMemory;
    MArgList list;
    for (const auto& a : args) list.addArg(MString(a));
    return cmd->doIt(list);
}

}  // namespace mayastandin

using namespace mayastandin;

// ---- MStatus / MString / MArgList ----

const char* MStatus::errorString() const
{
    switch (code_) {
    case kSuccess: return "Success";
    case kFailure: return "Failure";
    case kInsufficientMemory: return "Insufficient memory";
    case kInvalidParameter: return "Invalid parameter";
    case kUnknownParameter: return "Unknown parameter";
    case kNotImplemented: return "Not implemented";
    }
    return "Unknown status";
}

void MStatus::perror(const char* text) const { std::fprintf(stderr, "%s: %s\n", text ? text : "", errorString()); }
void MStatus::perror(const MString& text) const { perror(text.asChar()); }

MString MString::substring(int start, int end) const
{
    // Clamps start and end to the string, so substring(2, 99) of "hello" gives "llo", and any
    // range on an empty string gives "".
    if (start < 0) start = 0;
    if (end >= static_cast<int>(s_.size())) end = static_cast<int>(s_.size()) - 1;
    if (end < start) return MString();
    return MString(s_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
}

MString MArgList::asString(unsigned int index, MStatus* status) const
{
    // An index past the end gives an empty string and kInvalidParameter.
    if (index >= args_.size()) {
        if (status) *status = MStatus::kInvalidParameter;
        return MString();
    }
    if (status) *status = MStatus::kSuccess;
    return args_[index];
}

// ---- MGlobal / MThreadUtils ----

void MGlobal::displayInfo(const MString& text)
{
    // Lines are always recorded; echo only decides whether they are also printed.
    TheHost().infoLines.push_back(text.str());
    if (TheHost().echo) std::printf("%s\n", text.asChar());
}

void MGlobal::displayWarning(const MString& text)
{
    TheHost().warningLines.push_back(text.str());
    if (TheHost().echo) std::printf("// Warning: %s\n", text.asChar());
}

void MGlobal::displayError(const MString& text)
{
    TheHost().errorLines.push_back(text.str());
    if (TheHost().echo) std::fprintf(stderr, "// Error: %s\n", text.asChar());
}

int MThreadUtils::getNumThreads() { return TheHost().numThreads; }
