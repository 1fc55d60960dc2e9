// The handful of host commands the stand-in understands. Anything else is
// refused, so a plug-in cannot run arbitrary text through it.
#include <maya/StandInHost.h>

#include <cctype>
#include <sstream>

#include <maya/MGlobal.h>

using namespace mayastandin;

namespace {

// Accepts a non-empty name of letters, digits and underscores that does not start with a digit.
// For example, "pCube1" passes, while "1cube" and "a-b" fail.
bool IsIdentifier(const std::string& s)
{
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

// The host's rule for a taken name: bump its trailing number until free.
std::string UniqueName(const std::string& wanted)
{
    if (!FindSceneNode(wanted)) return wanted;
    // Strips the trailing digits and counts up from them. If "mesh3" and "mesh4" are both taken,
    // the base is "mesh", n starts at 3, mesh4 is tried and then mesh5 is returned.
    size_t cut = wanted.size();
    while (cut > 0 && std::isdigit(static_cast<unsigned char>(wanted[cut - 1]))) --cut;
    const std::string base = wanted.substr(0, cut);
    // A name with no trailing digits counts from 0, so a taken "shape" becomes "shape1".
    long n = (cut < wanted.size()) ? std::stol(wanted.substr(cut)) : 0;
    std::string name;
    do {
        name = base + std::to_string(++n);
    } while (FindSceneNode(name));
    return name;
}

// Splits at the first dot only, so "a.b.c" gives node a and attribute b.c. An empty part on either
// side, as in "node." or ".attr", fails.
bool SplitPlug(const std::string& plug, std::string& node, std::string& attr)
{
    const size_t dot = plug.find('.');
    if (dot == std::string::npos) return false;
    node = plug.substr(0, dot);
    attr = plug.substr(dot + 1);
    return !node.empty() && !attr.empty();
}

MStatus CreateNode(const std::vector<std::string>& t, MString& result)
{
    // createNode <type> -n <name> [-p <parent>]
    if (t.size() < 2) return MStatus::kFailure;
    const std::string& type = t[1];
    std::string name, parent;
    // Options come as flag/value pairs. A trailing flag without a value, or any flag other than -n
    // and -p, fails the whole command.
    for (size_t i = 2; i < t.size(); i += 2) {
        if (i + 1 >= t.size()) return MStatus::kFailure;
        if (t[i] == "-n") name = t[i + 1];
        else if (t[i] == "-p") parent = t[i + 1];
        else return MStatus::kFailure;
    }
    NodeType* pluginType = FindNodeType(type);
    if (type != "transform" && type != "mesh" && !pluginType) return MStatus::kFailure;
    // Without -n the name is the type plus 1, and UniqueName then bumps it if it is taken.
    if (name.empty()) name = type + "1";
    if (!IsIdentifier(name)) return MStatus::kFailure;
    if (!parent.empty() && !FindSceneNode(parent)) return MStatus::kFailure;

    SceneNode node;
    node.name = UniqueName(name);
    node.type = type;
    node.parent = parent;
    // Plug-in nodes get a live instance and a data block at attribute defaults. Transform and mesh
    // nodes only get name, type and parent.
    if (pluginType) {
        node.instance = CreateNodeInstance(*pluginType);
        if (!node.instance) return MStatus::kFailure;
        node.data = MakeDataBlock(*pluginType);
    }
    result = MString(node.name);
    // The node is stored only after every check passes, so a failed command leaves the scene
    // unchanged.
    TheHost().scene.push_back(std::move(node));
    return MStatus::kSuccess;
}

}  // namespace

MStatus MGlobal::executeCommand(const MString& command, MString& result, bool, bool)
{
    Host& host = TheHost();
    // Every command text is logged before parsing, including ones that then fail.
    host.commandLog.push_back(command.str());
    std::istringstream in(command.str());
    std::vector<std::string> t;
    // Splits on whitespace and does not group quoted text, so a name with spaces becomes several
    // tokens.
    for (std::string w; in >> w;) t.push_back(w);
    if (t.empty()) return MStatus::kFailure;

    if (t[0] == "createNode") return CreateNode(t, result);
    // The form is sets -add <set> <node>. Only the node must exist, and the pair is recorded as
    // set:node.
    if (t[0] == "sets" && t.size() == 4 && t[1] == "-add") {
        if (!FindSceneNode(t[3])) return MStatus::kFailure;
        host.setMembers.push_back(t[2] + ":" + t[3]);
        return MStatus::kSuccess;
    }
    if (t[0] == "connectAttr" && t.size() == 3) {
        std::string n0, a0, n1, a1;
        if (!SplitPlug(t[1], n0, a0) || !SplitPlug(t[2], n1, a1)) return MStatus::kFailure;
        if (!FindSceneNode(n0) || !FindSceneNode(n1)) return MStatus::kFailure;
        // Both nodes must exist, but the attribute names are not checked against any type.
        host.connections.push_back(t[1] + " -> " + t[2]);
        return MStatus::kSuccess;
    }
    if (t[0] == "select" && t.size() == 2) {
        if (!FindSceneNode(t[1])) return MStatus::kFailure;
        host.selection.assign(1, t[1]);
        return MStatus::kSuccess;
    }
    return MStatus::kFailure;
}

MStatus MGlobal::executeCommand(const MString& command, bool displayEnabled, bool undoEnabled)
{
    MString ignored;
    return executeCommand(command, ignored, displayEnabled, undoEnabled);
}
