#pragma once
// Loads the real Vornalis.lx with dlopen into the host stand-in, defines the
// item type and makes items of it, as the host does.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <modo/StandInHost.h>

#include "ksvlib/mesh/KSVGeometry.h"
#include "plugins/modo/ReadItem.h"
#include "support/scoped.h"

namespace modotest {

using namespace modostandin;

class ModoPlugin : public ::testing::Test
{
protected:
    using CreateFn = LxResult (*)();

    void SetUp() override
    {
        ResetHost();
        lib_ = dlopen(VORNALIS_LX, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        create_ = reinterpret_cast<CreateFn>(dlsym(lib_, "_ILxModule_Create"));
        ASSERT_NE(create_, nullptr);
        ASSERT_EQ(create_(), LXe_OK);
        pkg_ = Ref(SpawnServer("Vornalis"));
        ASSERT_TRUE(pkg_);
        adder_ = Make<AddChannel>();
        ASSERT_EQ(Package()->SetupChannels(adder_.get()), LXe_OK);
    }

    void TearDown() override
    {
        DropItem();
        pkg_.reset();
        ResetHost();
        if (lib_) dlclose(lib_);
    }

    ILxPackage* Package() { return Ifc<ILxPackage>(pkg_.get(), LXu_PACKAGE); }
    ILxChannelUI* ChannelUI() { return Ifc<ILxChannelUI>(pkg_.get(), LXu_CHANNELUI); }
    const std::vector<ChannelDef>& Channels() { return static_cast<AddChannel*>(adder_.get())->channels; }

    // A new item at the channel defaults, attached and initialised.
    void MakeItem()
    {
        item_ = Make<Item>(Channels());
        void* obj = nullptr;
        ASSERT_EQ(Package()->Attach(&obj), LXe_OK);
        inst_ = Ref(obj);
        ASSERT_EQ(Pins()->Initialize(item_.get(), nullptr), LXe_OK);
    }

    // The host dooms and drops the item.
    void DropItem()
    {
        if (inst_) {
            Pins()->Doomed();
            Pins()->Cleanup();
        }
        inst_.reset();
        item_.reset();
    }

    Item& item() { return *static_cast<Item*>(item_.get()); }
    ILxPackageInstance* Pins() { return Ifc<ILxPackageInstance>(inst_.get(), LXu_PACKAGEINSTANCE); }
    ILxSurfaceItem* SurfaceItem() { return Ifc<ILxSurfaceItem>(inst_.get(), LXu_SURFACEITEM); }
    ILxTableauSource* Source() { return Ifc<ILxTableauSource>(inst_.get(), LXu_TABLEAUSOURCE); }
    ILxViewItem3D* View() { return Ifc<ILxViewItem3D>(inst_.get(), LXu_VIEWITEM3D); }

    // The plug-in's own object behind the item, to look at its record.
    CReadItemInstance* Instance()
    {
        auto* pkg = static_cast<CReadItemPackage*>(FindServer("Vornalis")->factory->CastObject(pkg_.get()));
        return pkg ? pkg->inst_factory.Cast(inst_.get()) : nullptr;
    }
    std::string ErrorText() { return Instance()->userData.errorText; }

    void Set(const char* name, const std::string& value) { ASSERT_TRUE(item().Set(name, value)) << name; }

    // ctest runs every test in its own process at the same time: each process
    // writes its fixtures into a folder of its own, removed when it ends.
    static std::string FixtureDir()
    {
        static const ksvtest::ScopedFolder folder(::testing::TempDir() + "modo_" + std::to_string(::getpid()) + "/");
        return folder.Path();
    }

    // Points the item at <temp dir>/<pattern> with format 0 .ksv, 2 .obj.
    void UseFile(const std::string& pattern, int format)
    {
        Set("vnLs_flPath", FixtureDir());
        Set("vnLs_flName", pattern);
        Set("vnLs_flFormat", std::to_string(format));
    }

    // The surface asked for through a channel read (loads when needed).
    Ref GetSurface()
    {
        void* obj = nullptr;
        EXPECT_EQ(SurfaceItem()->GetSurface(chan_.get(), 0, &obj), LXe_OK);
        return Ref(obj);
    }

    int Loads() const { return TheHost().fileConversions; }

    static void WriteText(const std::string& name, const std::string& text)
    {
        std::ofstream(FixtureDir() + name, std::ios::binary) << text;
    }

    // A quad from x = -1 to 3 and y = 0 to 2, motions (0, 0, 0.5), UVWs per corner.
    static void WriteQuadKsv(const std::string& name)
    {
        KSVGeometry g;
        g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, 4);
        g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, 4);
        g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, 1);
        g.polyVInd = ksvmem::Alloc<int>(g.memory, 4);
        g.nodeUvw = ksvmem::Alloc<KSVVector3f>(g.memory, 4);
        ASSERT_TRUE(g.vertPos && g.vertMot && g.polyNumNodes && g.polyVInd && g.nodeUvw);
        g.numVert = 4;
        g.numPoly = 1;
        const KSVVector3f p[4] = {{-1, 0, 0}, {3, 0, 0}, {3, 2, 0}, {-1, 2, 0}};
        const KSVVector3f uv[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        g.polyNumNodes[0] = 4;
        for (int i = 0; i < 4; ++i) {
            g.vertPos[i] = p[i];
            g.vertMot[i] = KSVVector3f{0, 0, 0.5f};
            g.polyVInd[i] = i;
            g.nodeUvw[i] = uv[i];
        }
        const std::string path = FixtureDir() + name;
        ASSERT_EQ(g.Save(path.c_str(), 1, 0, KSVGeometry::fileFormatByExtension, 0, 1, 0, 1, nullptr, nullptr, nullptr),
                  0);
    }

    void* lib_ = nullptr;
    CreateFn create_ = nullptr;
    Ref pkg_, adder_, item_, inst_;
    Ref chan_ = Make<ChannelRead>();
};

inline ChannelRead& Reader(const Ref& r) { return *static_cast<ChannelRead*>(r.get()); }

}  // namespace modotest
