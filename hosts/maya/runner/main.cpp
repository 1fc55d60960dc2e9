// A stand-in host session: loads the reader plug-in with dlopen, registers it,
// builds the node network with the plug-in's create command, sets inputs and
// evaluates the mesh output frame by frame, as the host would.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <maya/MFnMesh.h>
#include <maya/StandInHost.h>

#include "hosts/common/RunnerCommon.h"
#include "ksvlib/foundation/KSVTools.h"

namespace {

void Usage()
{
    std::printf(
        "usage: maya_host --plugin <Vornalis.mll> [--name <base>] [--set attr=value]...\n"
        "                 [--frames <first>[-<last>]] [--obj <file.obj>] [--threads N]\n"
        "Loads the plug-in, runs its create command, sets the node's inputs and\n"
        "evaluates outMesh for each frame (m_flIdxValue = frame). --obj writes the\n"
        "host mesh of the last frame as an OBJ file.\n");
}

using EntryFn = MStatus (*)(MObject);

// Written through KSVSafeFile, so a failed write keeps the file that was there. Texture
// coordinates are written only when there are UV IDs. Normals are used only when there is one per
// vertex, and then the normal number equals the vertex number. counts gives the corners of each
// polygon, taken from connects in turn: counts {3,4} use connects 0–2, then 3–6. Indices move from
// 0-based to 1-based.
bool WriteObj(const mayastandin::MeshData& m, const char* path)
{
    KSVSafeFile out;
    if (!out.Open(path)) return false;
    FILE* f = out.File();
    std::fprintf(f, "# host mesh: %d vertices, %d polygons\n", m.numVertices, m.numPolygons);
    for (const auto& p : m.points) std::fprintf(f, "v %g %g %g\n", p.x, p.y, p.z);
    for (const auto& n : m.normals) std::fprintf(f, "vn %g %g %g\n", n.x, n.y, n.z);
    const bool uvs = !m.uvIds.empty();
    for (size_t k = 0; uvs && k < m.u.size(); ++k) std::fprintf(f, "vt %g %g\n", m.u[k], m.v[k]);
    const bool normals = m.normals.size() == static_cast<size_t>(m.numVertices);
    size_t k = 0;
    for (int c : m.counts) {
        std::fputc('f', f);
        for (int i = 0; i < c; ++i, ++k) {
            const long v = static_cast<long>(m.connects[k]) + 1;
            hostrunner::WriteObjCorner(f, v, uvs ? static_cast<long>(m.uvIds[k]) + 1 : 0, normals ? v : 0);
        }
        std::fputc('\n', f);
    }
    return hostrunner::CloseObj(out);
}

// Gives an empty string, or 0.0 below, when the attribute is unknown or has no value on the node.
std::string InputText(const mayastandin::NodeType& type, mayastandin::SceneNode& node, const char* name)
{
    const auto* rec = mayastandin::FindAttribute(type, name);
    const auto* v = rec ? node.data.find(rec) : nullptr;
    return v ? v->text.str() : std::string();
}

double InputNumber(const mayastandin::NodeType& type, mayastandin::SceneNode& node, const char* name)
{
    const auto* rec = mayastandin::FindAttribute(type, name);
    const auto* v = rec ? node.data.find(rec) : nullptr;
    return v ? v->number : 0.0;
}

// --name <base> and --threads N.
bool OwnOption(const std::string& name, const char* value, void* baseName)
{
    // A --threads value that fails ParseInt returns false, so ParseCommandLine prints the usage
    // and returns 2.
    if (name == "--name") *static_cast<std::string*>(baseName) = value;
    else if (name == "--threads") {
        int n = 0;
        if (!hostrunner::ParseInt(value, n)) return false;  // the usage follows
        mayastandin::TheHost().numThreads = n;
    } else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string baseName = "Vornalis";
    auto& host = mayastandin::TheHost();
    hostrunner::Options opts;
    const int exitCode = hostrunner::ParseCommandLine(argc, argv, opts, Usage, &OwnOption, &baseName);
    // -1 means every argument was taken; 0 or 2 end the run.
    if (exitCode >= 0) return exitCode;
    if (opts.pluginPath.empty()) {
        Usage();
        return 2;
    }

    host.echo = true;
    void* lib = dlopen(opts.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", opts.pluginPath.c_str(), dlerror());
        return 1;
    }
    auto init = reinterpret_cast<EntryFn>(dlsym(lib, "initializePlugin"));
    auto uninit = reinterpret_cast<EntryFn>(dlsym(lib, "uninitializePlugin"));
    // MApiVersion is a data symbol holding a string pointer, so it is dereferenced when printed.
    auto apiVersion = static_cast<const char**>(dlsym(lib, "MApiVersion"));
    if (!init || !uninit || !apiVersion) {
        std::fprintf(stderr, "%s is not a plug-in of this host\n", opts.pluginPath.c_str());
        return 1;
    }
    std::printf("plug-in %s (API %s)\n", opts.pluginPath.c_str(), *apiVersion);
    // The same plug-in object is passed to initializePlugin and to uninitializePlugin.
    MObject pluginObj(std::make_shared<mayastandin::PluginObject>());
    if (!init(pluginObj)) {
        std::fprintf(stderr, "initializePlugin failed\n");
        return 1;
    }

    int rc = 0;
    if (!mayastandin::RunCommand("VornalisCreate", {"-n", baseName})) {
        std::fprintf(stderr, "VornalisCreate failed\n");
        rc = 1;
    }
    for (const auto& c : host.commandLog) std::printf("  command: %s\n", c.c_str());

    // The create command names its nodes from the base name, so the node looked for is
    // "<base>Node1".
    mayastandin::SceneNode* node = mayastandin::FindSceneNode(baseName + "Node1");
    const mayastandin::NodeType* type = mayastandin::FindNodeType("Vornalis");
    if (rc == 0 && (!node || !type || !node->instance)) {
        std::fprintf(stderr, "no reader node in the scene\n");
        rc = 1;
    }
    // The first failed set makes the code 2; later sets are skipped once rc is non-zero.
    for (const auto& kv : opts.sets) {
        if (rc == 0 && !mayastandin::SetInput(*type, node->data, kv.first, kv.second)) {
            std::fprintf(stderr, "cannot set %s to \"%s\"\n", kv.first.c_str(), kv.second.c_str());
            rc = 2;
        }
    }

    // From here on the runner prints each frame's error lines under its summary line.
    host.echo = false;
    // ready is fixed here, so a frame that fails later does not stop the frames after it.
    const bool ready = rc == 0;
    // 64-bit counter: the loop ends at any last frame, INT_MAX included.
    for (long long f = opts.first; ready && f <= opts.last; ++f) {
        const int frame = static_cast<int>(f);
        // The frame number goes in as text before every evaluation.
        mayastandin::SetInput(*type, node->data, "m_flIdxValue", std::to_string(frame));
        // Which file this frame maps to, as the node builds it.
        static const char* const kExt[] = {".kdx2", ".kdx2", ".obj", ".bin", ".ksv"};
        // The format value picks the extension: 2 gives ".obj", and any value outside 0–4 gives
        // none.
        const int kind = static_cast<int>(InputNumber(*type, *node, "m_flFormat"));
        char file[2048] = {0};
        KSVTools::BuildFilepath(InputText(*type, *node, "m_flPath").c_str(),
                                InputText(*type, *node, "m_flName").c_str(), (kind >= 0 && kind <= 4) ? kExt[kind] : "",
                                frame, file);

        // Only the error lines added during this frame are printed.
        const size_t errorsBefore = host.errorLines.size();
        const auto t0 = std::chrono::steady_clock::now();
        // The timing covers only the evaluation.
        const MStatus st = mayastandin::Evaluate(*type, *node->instance, node->data, "outMesh");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        const auto* outRec = mayastandin::FindAttribute(*type, "outMesh");
        MFnMesh mesh(node->data.find(outRec)->data);
        std::printf("frame %d: %s -> %d vertices, %d polygons, %s, %.2f ms\n", frame, file, mesh.numVertices(),
                    mesh.numPolygons(), st ? "ok" : "FAILED", ms);
        for (size_t e = errorsBefore; e < host.errorLines.size(); ++e)
            std::printf("  error line: %s\n", host.errorLines[e].c_str());
        if (!st) rc = 1;
        // Only the last frame is written, and only when the mesh has data. A failed write sets the
        // code to 1.
        if (frame == opts.last && !opts.objPath.empty() && mesh.meshData() &&
            !hostrunner::ReportObjWritten(WriteObj(*mesh.meshData(), opts.objPath.c_str()), opts.objPath))
            rc = 1;
    }

    // A failed uninitializePlugin gives 1 only when no earlier code was set.
    if (!uninit(pluginObj)) rc = rc ? rc : 1;
    // Nodes made by the plug-in must go before its code is unloaded.
    host.scene.clear();
    // The scene has been cleared first, since the nodes hold code from the library.
    dlclose(lib);
    return rc;
}
