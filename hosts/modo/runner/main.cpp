// A stand-in host session: loads the reader plug-in with dlopen, defines the
// item type from its package, creates one item, sets channels and, frame by
// frame, evaluates the item's surface, samples it into a triangle soup, makes
// its render element and draws its viewport strokes, as the host would.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <modo/StandInHost.h>

#include "hosts/common/RunnerCommon.h"

namespace {

using namespace modostandin;
using CreateFn = LxResult (*)();

void Usage()
{
    std::printf(
        "usage: modo_host --plugin <Vornalis.lx> [--set channel=value]... [--frames <first>[-<last>]]\n"
        "                 [--fps N] [--obj <file.obj>]\n"
        "Loads the plug-in, creates a Vornalis item, sets its channels and for each frame\n"
        "(vnLs_flIdxValue = frame, scene time = frame / fps) evaluates the item's surface,\n"
        "samples it, makes its render element and draws it. --obj writes the sampled\n"
        "triangles of the last frame as an OBJ file.\n");
}

// Each soup vertex is read as a flat array, with position at elements 0 to 2, normal at 6 to 8 and
// texture coordinate at 12 and 13. Because each vertex carries all three, one index serves the v,
// vt and vn parts of a face, shifted by one since OBJ counts from 1: triangle {0, 1, 2} becomes "f
// 1/1/1 2/2/2 3/3/3". The result is that of CloseObj, so an error on closing also reports failure.
bool WriteObj(const TriangleSoup& soup, const char* path)
{
    KSVSafeFile out;
    if (!out.Open(path)) return false;
    FILE* f = out.File();
    std::fprintf(f, "# sampled soup: %zu vertices, %zu triangles\n", soup.vertices.size(), soup.triangles.size());
    for (const auto& v : soup.vertices) std::fprintf(f, "v %g %g %g\n", v[0], v[1], v[2]);
    for (const auto& v : soup.vertices) std::fprintf(f, "vn %g %g %g\n", v[6], v[7], v[8]);
    for (const auto& v : soup.vertices) std::fprintf(f, "vt %g %g\n", v[12], v[13]);
    for (const auto& t : soup.triangles)
        std::fprintf(f, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", t[0] + 1, t[0] + 1, t[0] + 1, t[1] + 1, t[1] + 1, t[1] + 1,
                     t[2] + 1, t[2] + 1, t[2] + 1);
    return hostrunner::CloseObj(out);
}

// --fps N.
bool OwnOption(const std::string& name, const char* value, void* fps)
{
    // Returning false tells the caller that the option is not this one; true means it was
    // consumed, even when its value was refused.
    if (name != "--fps") return false;
    char* end = nullptr;
    const double v = std::strtod(value, &end);
    // Anything but a plain positive number is refused (the usage follows).
    *static_cast<double*>(fps) = (end != value && *end == 0 && std::isfinite(v)) ? v : 0.0;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // The default rate used for scene time; at 24, frame 12 runs at time 0.5.
    double fps = 24.0;
    hostrunner::Options opts;
    const int exitCode = hostrunner::ParseCommandLine(argc, argv, opts, Usage, &OwnOption, &fps);
    // A negative result means parsing succeeded and the run goes on; any other value is the
    // process's exit code.
    if (exitCode >= 0) return exitCode;
    if (opts.pluginPath.empty() || fps <= 0.0) {
        Usage();
        return 2;
    }

    // RTLD_NOW resolves every symbol at load, so an unresolved one fails here instead of partway
    // through a frame; RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
    void* lib = dlopen(opts.pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", opts.pluginPath.c_str(), dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(lib, "_ILxModule_Create"));
    // The entry point runs the module's initialize only on its first call, so calling it here is
    // what registers the plug-in's servers before SpawnServer looks for them.
    if (!create || LXx_FAIL(create())) {
        std::fprintf(stderr, "%s is not a module of this host\n", opts.pluginPath.c_str());
        return 1;
    }
    // Set before any server is spawned, so every later time computation sees the chosen rate.
    TheHost().fps = fps;

    int rc = 0;
    {
        // This block closes before ResetHost and dlclose, so every object it holds goes away
        // first. package is null when the spawned server does not offer the package interface.
        Ref pkg(SpawnServer("Vornalis"));
        auto* package = Ifc<ILxPackage>(pkg.get(), LXu_PACKAGE);
        if (!package) {
            std::fprintf(stderr, "no server \"Vornalis\" in %s\n", opts.pluginPath.c_str());
            return 1;
        }
        // The package declares its channels into this collector, and the item below is built from
        // that list.
        Ref adder = Make<AddChannel>();
        package->SetupChannels(adder.get());
        const auto& channels = static_cast<AddChannel*>(adder.get())->channels;
        std::printf("plug-in %s: item type \"Vornalis\" with %zu channels\n", opts.pluginPath.c_str(), channels.size());

        Ref itemRef = Make<Item>(channels);
        Item& item = *static_cast<Item*>(itemRef.get());
        void* obj = nullptr;
        if (LXx_FAIL(package->Attach(&obj))) {
            std::fprintf(stderr, "cannot attach an item\n");
            return 1;
        }
        Ref inst(obj);
        auto* pins = Ifc<ILxPackageInstance>(inst.get(), LXu_PACKAGEINSTANCE);
        // Initialize binds the instance to the item before its name is synthesized and before any
        // channel is set. The buffer is zeroed, so the name stays terminated even if SynthName
        // writes nothing.
        pins->Initialize(itemRef.get(), nullptr);
        char name[64] = {0};
        pins->SynthName(name, sizeof(name));
        item.ident = name;
        // Every set is tried and each failure reported; with rc set to 2, Prepare is skipped and
        // the frame loop does not run.
        for (const auto& kv : opts.sets) {
            if (!item.Set(kv.first, kv.second)) {
                std::fprintf(stderr, "cannot set %s to \"%s\"\n", kv.first.c_str(), kv.second.c_str());
                rc = 2;
            }
        }

        auto* isurf = Ifc<ILxSurfaceItem>(inst.get(), LXu_SURFACEITEM);
        auto* view = Ifc<ILxViewItem3D>(inst.get(), LXu_VIEWITEM3D);
        auto* source = Ifc<ILxTableauSource>(inst.get(), LXu_TABLEAUSOURCE);
        Ref evalRef = Make<Evaluation>();
        unsigned firstAttr = 0;
        // Prepare runs once for the whole run; the index it returns is passed to every per-frame
        // Evaluate.
        if (rc == 0 && LXx_FAIL(isurf->Prepare(evalRef.get(), &firstAttr))) {
            std::fprintf(stderr, "cannot prepare the item's evaluation\n");
            rc = 1;
        }
        Ref chan = Make<ChannelRead>();
        const Ref layout = RenderVertexDesc();
        const LXtVector colour = {0.6, 0.8, 1.0};
        // A frame that fails to load is reported and the next one follows.
        // 64-bit counter: the loop ends at any last frame, INT_MAX included.
        const bool ready = rc == 0;
        // ready is fixed before the loop, so a frame that sets rc to 1 through viewport text does
        // not stop later frames; only a failed evaluation breaks out.
        for (long long f = opts.first; ready && f <= opts.last; ++f) {
            const int frame = static_cast<int>(f);
            // The frame number reaches the plug-in as a channel value set the same way as the
            // command-line values.
            item.Set("vnLs_flIdxValue", std::to_string(frame));
            TheHost().time = frame / fps;
            // If the conversion count grows during this frame, the last converted file name is
            // printed; otherwise the frame reused earlier data and prints "(cached)".
            const int loadsBefore = TheHost().fileConversions;
            const auto t0 = std::chrono::steady_clock::now();

            // A fresh Attributes object each frame reads the shared evaluation against the item's
            // channel values as they now stand.
            Ref attr = Make<Attributes>(*static_cast<Evaluation*>(evalRef.get()), item);
            void* surfObj = nullptr;
            if (LXx_FAIL(isurf->Evaluate(attr.get(), firstAttr, &surfObj))) {
                std::fprintf(stderr, "frame %d: no surface\n", frame);
                rc = 1;
                break;
            }
            Ref surf(surfObj);
            void* binObj = nullptr;
            // Only bin 0 is sampled. When the bin offers no tableau surface, sampling is skipped
            // and the frame reports an empty soup.
            Ifc<ILxSurface>(surf.get(), LXu_SURFACE)->BinByIndex(0, &binObj);
            Ref bin(binObj);
            auto* tsrf = Ifc<ILxTableauSurface>(bin.get(), LXu_TABLEAUSURFACE);
            Ref soupRef = Make<TriangleSoup>();
            // Bounds of 1e30 on every axis enclose any geometry, so nothing is left out by the
            // box.
            LXtTableauBox everything = {-1e30f, -1e30f, -1e30f, 1e30f, 1e30f, 1e30f};
            if (tsrf) {
                tsrf->SetVertex(layout.get());
                tsrf->Sample(everything, 1.0f, soupRef.get());
            }
            // The time covers evaluation and sampling only; drawing and render elements come
            // after.
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

            Ref strokeRef = Make<StrokeDraw>();
            view->Draw(chan.get(), strokeRef.get(), 0, colour);
            Ref tableau = Make<Tableau>();
            source->Elements(tableau.get());

            const auto& soup = *static_cast<TriangleSoup*>(soupRef.get());
            const auto& strokes = static_cast<StrokeDraw*>(strokeRef.get())->strokes;
            size_t strokeVertices = 0;
            std::string error;
            // Any text stroke marks the frame as failed, and the message printed is the last text
            // of the last stroke.
            for (const auto& s : strokes) {
                strokeVertices += s.vertices.size();
                for (const auto& t : s.texts) error = t.first;
            }
            const std::string file =
                TheHost().fileConversions > loadsBefore ? TheHost().fileNames.back() : std::string("(cached)");
            std::printf("frame %d: %s -> %zu vertices, %zu triangles, %zu stroke vertices, %zu render element(s), "
                        "%.2f ms\n",
                        frame, file.c_str(), soup.vertices.size(), soup.triangles.size(), strokeVertices,
                        static_cast<Tableau*>(tableau.get())->elements.size(), ms);
            if (!error.empty()) {
                std::printf("  viewport text: %s\n", error.c_str());
                rc = 1;
            }
            // The OBJ is written only on the iteration for the last frame, so a loop that breaks
            // earlier writes none.
            if (frame == opts.last && !opts.objPath.empty() &&
                !hostrunner::ReportObjWritten(WriteObj(soup, opts.objPath.c_str()), opts.objPath))
                rc = 1;
        }
        // The instance is told it is doomed and then cleaned up, in that order, while the item and
        // the plug-in's code are still present.
        pins->Doomed();
        pins->Cleanup();
    }
    // Objects made by the plug-in must go before its code is unloaded.
    ResetHost();
    // rc is 0 on success, 1 after a failed load, evaluation, viewport text or OBJ write, and 2
    // after a refused channel set.
    dlclose(lib);
    return rc;
}
