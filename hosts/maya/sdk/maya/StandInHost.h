#pragma once
// The host side of the stand-in: what the runner and the tests use to drive a
// plug-in and look at what it registered, printed and produced. Not part of
// the plug-in interface.
#include <memory>
#include <string>
#include <vector>

#include <maya/MDataBlock.h>
#include <maya/MFnMesh.h>
#include <maya/MFnPlugin.h>
#include <maya/MObject.h>
#include <maya/MPxCommand.h>
#include <maya/MPxNode.h>

namespace mayastandin {

struct AttributeRecord : HostObject
{
    enum Kind
    {
        kBool,
        kInt,
        kFloat,
        kEnum,
        kString,
        kMesh,
        kOther
    };
    std::string longName, shortName, niceName;
    Kind kind = kOther;
    double defaultNumber = 0.0;
    std::string defaultText;
    bool hasSoftMin = false, hasSoftMax = false;
    double softMin = 0.0, softMax = 0.0;
    bool keyable = false, storable = true, isArray = false, usesArrayDataBuilder = false;
    std::vector<std::pair<std::string, short>> enumFields;
};

struct StringData : HostObject
{
    std::string text;
};

struct PluginObject : HostObject
{
    std::string path;
};

struct NodeType
{
    std::string name;
    MTypeId id;
    MCreatorFunction creator = nullptr;
    MInitializeFunction initialize = nullptr;
    std::vector<MObject> attributes;  // in the order they were added
    std::vector<std::pair<MObject, MObject>> affects;
};

struct CommandType
{
    std::string name;
    MCreatorFunction creator = nullptr;
};

struct SceneNode
{
    std::string name, type, parent;
    std::shared_ptr<MPxNode> instance;  // plug-in nodes only
    MDataBlock data;                    // plug-in nodes only
};

struct Host
{
    std::vector<NodeType> nodeTypes;
    std::vector<CommandType> commands;
    std::vector<std::string> infoLines, warningLines, errorLines;
    std::vector<std::string> commandLog;  // every executeCommand text, in order
    std::vector<SceneNode> scene;
    std::vector<std::string> connections, setMembers, selection;
    int numThreads = 4;
    unsigned int arrayLimit = 0xFFFFFFFFu;
    bool echo = false;  // print displayed lines to stdout/stderr as they come

    // Failure injection.
    bool failRegisterNode = false, failRegisterCommand = false;
    bool failMeshDataCreate = false, failOutputValue = false;
    std::string failInputValueFor;

    NodeType* initializing = nullptr;  // node type whose initialize runs now
};

Host& TheHost();
// Forgets every registration, line, node and injected failure.
void ResetHost();

NodeType* FindNodeType(const std::string& name);
CommandType* FindCommand(const std::string& name);
SceneNode* FindSceneNode(const std::string& name);
const AttributeRecord* FindAttribute(const NodeType& type, const std::string& name);

// A data block holding every attribute of the type at its default.
MDataBlock MakeDataBlock(const NodeType& type);
// Sets one input from text ("1", "on", "0.5", "some/path"); false when the
// attribute does not exist or the text does not fit its kind.
bool SetInput(const NodeType& type, MDataBlock& block, const std::string& name, const std::string& value);

// Creates a plug-in node instance through its type's creator.
std::shared_ptr<MPxNode> CreateNodeInstance(const NodeType& type);
// Runs compute of `node` for attribute `attrName`.
MStatus Evaluate(const NodeType& type, MPxNode& node, MDataBlock& block, const std::string& attrName);

// Runs a registered command with the given arguments.
MStatus RunCommand(const std::string& name, const std::vector<std::string>& args);

}  // namespace mayastandin
