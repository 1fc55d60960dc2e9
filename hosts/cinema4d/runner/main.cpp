// A stand-in host session: loads the reader plug-in with dlopen, runs its
// main through version check, start-up message and start, creates the reader
// object, sets its parameters by ID and evaluates it frame by frame.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "c4d_standin_host.h"
#include "hosts/common/RunnerCommon.h"
#include "ksvlib/foundation/KSVTools.h"

namespace {

constexpr Int32 kReaderId = 1061427;  // the reader object's registered type
// Parameter IDs in the object's data container: FrameFile reads the path, name and format from
// them, and the frame loop stores each frame number under kIndexValue.
constexpr Int32 kPath = 1011, kName = 1012, kFormat = 1013, kIndexValue = 1021;

void Usage()
{
    std::printf(
        "usage: c4d_host --plugin <Vornalis.cdl64> [--name <object name>] [--set ID=value]...\n"
        "                [--frames <first>[-<last>]] [--obj <file.obj>]\n"
        "Loads the plug-in, creates its reader object, sets parameters by ID and\n"
        "evaluates the object for each frame (parameter 1021 = frame). --obj writes\n"
        "the polygon object of the last frame, in host coordinates, as an OBJ file.\n");
}

// Writes all points as v lines, then four vt and four vn lines per polygon when the UVW or normal
// tag exists, then one face per polygon; false when the file cannot be opened or closing it
// reports failure.
bool WriteObj(const PolygonObject& poly, const char* path)
{
    KSVSafeFile out;
    if (!out.Open(path)) return false;
    FILE* f = out.File();
    const Int32 np = poly.GetPolygonCount();
    // Either tag may be absent (null); the vt and vn loops then write nothing, and the faces pass
    // 0 in place of that index.
    const auto* normalTag = static_cast<const NormalTag*>(poly.FindTag(Tnormal));
    const auto* uvwTag = static_cast<const UVWTag*>(poly.FindTag(Tuvw));
    std::fprintf(f, "# host polygon object: %d points, %d polygons\n", poly.GetPointCount(), np);
    for (Int32 i = 0; i < poly.GetPointCount(); ++i) {
        const Vector& p = poly.GetPointR()[i];
        std::fprintf(f, "v %g %g %g\n", p.x, p.y, p.z);
    }
    // Corner data is stored per polygon: four entries each.
    for (Int32 p = 0; uvwTag && p < np; ++p) {
        UVWStruct u;
        UVWTag::Get(uvwTag->GetDataAddressR(), p, u);
        for (const Vector* c : {&u.a, &u.b, &u.c, &u.d}) std::fprintf(f, "vt %g %g %g\n", c->x, c->y, c->z);
    }
    for (Int32 p = 0; normalTag && p < np; ++p) {
        NormalStruct n;
        NormalTag::Get(normalTag->GetDataAddressR(), p, n);
        for (const Vector* c : {&n.a, &n.b, &n.c, &n.d}) std::fprintf(f, "vn %g %g %g\n", c->x, c->y, c->z);
    }
    for (Int32 p = 0; p < np; ++p) {
        const CPolygon& q = poly.GetPolygonR()[p];
        const Int32 corners[4] = {q.a, q.b, q.c, q.d};
        // A triangle repeats c in d, so it gets three corners: {0,1,2,2} writes three, {0,1,2,3}
        // writes four.
        const int count = (q.c == q.d) ? 3 : 4;
        std::fputc('f', f);
        for (int c = 0; c < count; ++c) {
            const long v = static_cast<long>(corners[c]) + 1, k = 4L * p + c + 1;
            hostrunner::WriteObjCorner(f, v, uvwTag ? k : 0, normalTag ? k : 0);
        }
        std::fputc('\n', f);
    }
    return hostrunner::CloseObj(out);
}

// One text of tag names in tag order for the frame report, such as "tags normal,uvw"; vertex maps
// add their name and unknown types show their number.
std::string TagSummary(const BaseObject& op)
{
    std::string s;
    for (const auto& t : op.Tags()) {
        if (!s.empty()) s += ",";
        switch (t->GetType()) {
        case Tnormal: s += "normal"; break;
        case Tuvw: s += "uvw"; break;
        case Tphong: s += "phong"; break;
        case Tvertexmap: s += "map " + t->GetName().str(); break;
        default: s += std::to_string(t->GetType());
        }
    }
    return s.empty() ? "no tags" : "tags " + s;
}

// The file a frame maps to, as the reader builds it.
std::string FrameFile(const BaseContainer& bc)
{
    // Indexed by the format value; entries 0 and 1 share an extension.
    static const char* const kExt[] = {".kdx2", ".kdx2", ".obj", ".bin", ".ksv"};
    // Only the low 16 bits of the format count, read as signed: 65535 becomes -1 and, like any
    // value outside 0..4, gets no extension.
    const int kind = static_cast<int16_t>(static_cast<uint16_t>(bc.GetInt32(kFormat, 0)));
    // The frame is stored as a float and cut toward zero for the file name, so 12.0 gives 12.
    const double value = bc.GetFloat(kIndexValue, 0.0);
    char file[2048] = {0};
    // A false answer from BuildFilepath yields a placeholder text in place of a file name.
    if (!KSVTools::BuildFilepath(bc.GetString(kPath).str().c_str(), bc.GetString(kName).str().c_str(),
                                 (kind >= 0 && kind <= 4) ? kExt[kind] : "", static_cast<int>(value), file))
        return "(no file name)";
    return file;
}

// --name <object name>.
bool OwnOption(const std::string& name, const char* value, void* objectName)
{
    // False for any other option.
    if (name != "--name") return false;
    *static_cast<std::string*>(objectName) = value;
    return true;
}

// Parameters are addressed by their whole-number ID.
bool IsParameterId(const std::string& name)
{
    // Accepts only text that strtol reads to its end, a sign included: "1021" and "-3" pass, "12a"
    // does not.
    char* end = nullptr;
    std::strtol(name.c_str(), &end, 10);
    return end == name.c_str() + name.size();
}

}  // namespace

int main(int argc, char** argv)
{
    // Default object name, replaced through OwnOption when --name is given.
    std::string objectName = "Vornalis";
    hostrunner::Options opts;
    // A non-negative result is an exit code to return at once; a negative one means go on.
    const int exitCode = hostrunner::ParseCommandLine(argc, argv, opts, Usage, &OwnOption, &objectName, IsParameterId);
    if (exitCode >= 0) return exitCode;
    if (opts.pluginPath.empty()) {
        Usage();
        return 2;
    }

    auto& host = c4dstandin::TheHost();
    c4dstandin::Module module;
    std::string error;
    if (!c4dstandin::LoadModule(opts.pluginPath, module, &error)) {
        std::fprintf(stderr, "cannot load %s: %s\n", opts.pluginPath.c_str(), error.c_str());
        return 1;
    }
    // Console lines from start-up go straight to stdout. Echo is switched off again before the
    // frames, so the loop can print each frame's lines under its report.
    host.echo = true;
    if (!c4dstandin::StartModule(module)) {
        std::fprintf(stderr, "%s refused to start\n", opts.pluginPath.c_str());
        c4dstandin::UnloadModule(module);
        return 1;
    }
    // Start-up must have registered the reader type; without it the module is ended and unloaded
    // before the exit.
    const c4dstandin::ObjectPlugin* type = c4dstandin::FindObjectPlugin(kReaderId);
    if (!type) {
        std::fprintf(stderr, "%s registered no reader object\n", opts.pluginPath.c_str());
        c4dstandin::EndModule(module);
        c4dstandin::UnloadModule(module);
        return 1;
    }
    std::printf("plug-in %s: \"%s\" (id %d, %s, icon %dx%d)\n", opts.pluginPath.c_str(), type->name.c_str(), type->id,
                type->description.c_str(), type->iconWidth, type->iconHeight);
    host.echo = false;

    int rc = 0;
    // Created as from the menu, so the object also gets MSG_MENUPREPARE after Init; null when the
    // type is unknown, the allocator fails or Init refuses.
    BaseObject* op = c4dstandin::CreateObject(kReaderId, true);
    if (!op) {
        std::fprintf(stderr, "cannot create the reader object\n");
        rc = 1;
    } else {
        op->SetName(String(objectName));
    }
    for (const auto& kv : opts.sets) {
        // The key already passed IsParameterId, so the whole text is the number.
        const Int32 id = static_cast<Int32>(std::strtol(kv.first.c_str(), nullptr, 10));
        // Sets run in option order. A missing object or the first failed set stops the rest, and
        // the non-zero rc keeps every frame from running.
        if (rc == 0 && !c4dstandin::SetParameter(op, id, kv.second)) {
            std::fprintf(stderr, "cannot set %d to \"%s\"\n", id, kv.second.c_str());
            rc = 2;
        }
    }

    // A failed frame is reported and the next one still runs.
    const bool ready = rc == 0;
    // 64-bit counter: the loop ends at any last frame, INT_MAX included.
    for (long long f = opts.first; ready && f <= opts.last; ++f) {
        const int frame = static_cast<int>(f);
        // Each Set raises the container's revision, so the object counts as changed for every
        // frame, even when the value repeats.
        op->GetDataInstance()->SetFloat(kIndexValue, frame);
        const std::string file = FrameFile(*op->GetDataInstance());
        // Remembers the console length, so only lines added during this evaluation are printed
        // below the frame's report.
        const size_t linesBefore = host.console.size();
        const auto t0 = std::chrono::steady_clock::now();
        BaseObject* result = c4dstandin::Evaluate(op);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // A null result, or one that is not a polygon object, is reported as no object and sets rc
        // to 1.
        const auto* poly = dynamic_cast<const PolygonObject*>(result);
        if (poly)
            std::printf("frame %d: %s -> %d points, %d polygons, %s, \"%s\", %.2f ms\n", frame, file.c_str(),
                        poly->GetPointCount(), poly->GetPolygonCount(), TagSummary(*poly).c_str(),
                        poly->GetName().str().c_str(), ms);
        else
            std::printf("frame %d: %s -> no object, %.2f ms\n", frame, file.c_str(), ms);
        for (size_t e = linesBefore; e < host.console.size(); ++e)
            std::printf("  console: %s\n", host.console[e].c_str());
        if (!poly) rc = 1;
        // Only the last frame is written, and only when it produced a polygon object; a failed
        // write sets rc to 1.
        if (frame == opts.last && poly && !opts.objPath.empty() &&
            !hostrunner::ReportObjWritten(WriteObj(*poly, opts.objPath.c_str()), opts.objPath))
            rc = 1;
    }

    // The plug-in's objects go before its code is unloaded.
    BaseObject::Free(op);
    // EndModule runs the plug-in's end action while its code is still loaded.
    c4dstandin::EndModule(module);
    c4dstandin::UnloadModule(module);
    return rc;
}
