/*
 * Implements the VornalisCreate command. It builds a transform, a mesh shape under it and a
 * Vornalis node, adds the shape to initialShadingGroup, connects the node's outMesh to the shape's
 * inMesh and selects the transform. doIt first calls parseArgs, which reads the arguments as
 * flag/value pairs; an empty base name signals that help was printed and nothing should be built.
 * The host may rename the transform, so its suffix is copied onto the other two names, and each
 * later command uses the name the host returned.
 */
#include "plugins/maya/VornalisCreateCmd.h"

#include <cctype>
#include <cstdio>
#include <new>

#include <maya/MGlobal.h>

const char* const VornalisCreateCmd::kName = "VornalisCreate";

VornalisCreateCmd::~VornalisCreateCmd() = default;

void* VornalisCreateCmd::creator() { return new (std::nothrow) VornalisCreateCmd(); }

void VornalisCreateCmd::printUsage()
{
    MGlobal::displayInfo("usage: VornalisCreate [-h] [-v on|off] [-n baseName]");
    MGlobal::displayInfo("    -h     log help.");
    MGlobal::displayInfo("    -v     verbose.                          Default: off.");
    MGlobal::displayInfo("    -n     the base name for the nodes.      Default: \"Vornalis\".");
    MGlobal::displayInfo("example: VornalisCreate -v on -n myReaderMesh");
}

namespace {

// The base name ends up inside host commands: only plain identifiers pass.
bool IsIdentifier(const MString& s)
{
    // An empty name or a leading digit fails; "_cache2" passes, while "my-mesh" fails on the
    // hyphen.
    const char* p = s.asChar();
    if (!*p || std::isdigit(static_cast<unsigned char>(*p))) return false;
    for (; *p; ++p)
        if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return false;
    return true;
}

MStatus SyntaxError(const MString& flag)
{
    char text[600];
    // %.500s caps the echoed flag so the message always fits the 600-byte buffer.
    std::snprintf(text, sizeof(text), "[VornalisCreate] syntax error: \"%.500s\" (unknown or missing argument?)",
                  flag.asChar());
    MGlobal::displayError(text);
    return MStatus::kFailure;
}

}  // namespace

MStatus VornalisCreateCmd::parseArgs(const MArgList& args, bool& verbose, MString& baseName)
{
    verbose = false;
    baseName = "Vornalis";
    const unsigned int n = args.length();
    char text[128];
    // Steps two at a time: argument i is the flag and i+1 is its value. A trailing flag gets an
    // empty value, which both -v and -n reject.
    for (unsigned int i = 0; i < n; i += 2) {
        MStatus st;
        const MString flag = args.asString(i, &st);
        if (!st) {
            std::snprintf(text, sizeof(text), "[VornalisCreate] failed to get argument %u!", i);
            MGlobal::displayError(text);
            return st;
        }
        MString value;
        if (i + 1 < n) {
            value = args.asString(i + 1, &st);
            if (!st) {
                std::snprintf(text, sizeof(text), "[VornalisCreate] failed to get argument %u!", i + 1);
                MGlobal::displayError(text);
                return st;
            }
        }
        // Help ends parsing at once, whatever follows it. The empty base name tells doIt to build
        // nothing, and flags before it have already been applied.
        if (flag == "-h" || flag == "-help" || flag == "--help") {
            baseName = "";
            printUsage();
            return MStatus::kSuccess;
        }
        if (flag == "-v") {
            if (value == "1" || value == "on") verbose = true;
            else if (value == "0" || value == "off") verbose = false;
            else return SyntaxError(flag);
        } else if (flag == "-n") {
            // A value starting with '-' is taken for the next flag, so "-n -v" reports a missing
            // name.
            if (value.length() == 0 || value.asChar()[0] == '-') {
                MGlobal::displayError("[VornalisCreate] missing name after \"-n\".");
                return MStatus::kFailure;
            }
            if (!IsIdentifier(value)) return SyntaxError(flag);
            // A repeated -n overwrites the earlier name.
            baseName = value;
        } else {
            return SyntaxError(flag);
        }
    }
    return MStatus::kSuccess;
}

MStatus VornalisCreateCmd::doIt(const MArgList& args)
{
    bool verbose = false;
    MString baseName;
    MStatus st = parseArgs(args, verbose, baseName);
    if (!st) return st;
    if (baseName.length() == 0) return MStatus::kSuccess;

    char text[2600];
    if (verbose) {
        std::snprintf(text, sizeof(text), "[VornalisCreate] base node name: %s", baseName.asChar());
        MGlobal::displayInfo(text);
    }
    // These are trial names; with the base "Vornalis" the transform is requested as "Vornalis1".
    MString transform = baseName + "1";
    MString shape = baseName + "Shape";
    MString node = baseName + "Node";
    if (verbose) MGlobal::displayInfo("[VornalisCreate] creating the main nodes.");

    // Runs a command without echo or undo entry. On success, the name the host reports is written
    // back into result.
    auto run = [&](const MString& command, MString* result) -> MStatus {
        MString out;
        const MStatus s = MGlobal::executeCommand(command, out, false, false);
        if (!s) {
            std::snprintf(text, sizeof(text), "[VornalisCreate] failed to execute \"%.2500s\".", command.asChar());
            MGlobal::displayError(text);
        } else if (result) {
            *result = out;
        }
        return s;
    };

    if (!(st = run("createNode transform -n " + transform, &transform))) return st;
    // Carry the host's numbering over to the other two names; a name the host
    // changed otherwise gives no suffix to carry.
    const int baseLen = static_cast<int>(baseName.length());
    // MString::substring takes inclusive ends, so this compares the first baseLen characters. If
    // the host returned "Vornalis2", the suffix is "2", giving "VornalisShape2" and
    // "VornalisNode2".
    if (transform.length() < baseName.length() || transform.substring(0, baseLen - 1) != baseName) {
        std::snprintf(text, sizeof(text), "[VornalisCreate] unexpected node name \"%.2000s\".", transform.asChar());
        MGlobal::displayError(text);
        return MStatus::kFailure;
    }
    const MString suffix = transform.substring(baseLen, static_cast<int>(transform.length()) - 1);
    shape += suffix;
    node += suffix;
    if (!(st = run("createNode mesh -n " + shape + " -p " + transform, &shape))) return st;
    if (!(st = run("sets -add initialShadingGroup " + shape, nullptr))) return st;
    if (!(st = run("createNode Vornalis -n " + node, &node))) return st;
    if (!(st = run("connectAttr " + node + ".outMesh " + shape + ".inMesh", nullptr))) return st;
    // The command's final status is the status of this selection.
    return MGlobal::executeCommand("select " + transform, false, false);
}
