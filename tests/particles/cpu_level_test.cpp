// The instruction-set level: a capped level takes no road above it, and the
// library's main users of wide roads give the same bytes at every level.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/particles/KSVPolygonizer.h"
#include "mesh/file_util.h"
#include "mesh/mesh_fixtures.h"
#include "particles/polygonizer_util.h"
#include "support/scoped.h"

namespace {

using ksvcpu::Level;

// The level is the processor's own, capped; the cap comes back as it was.
TEST(CpuLevel, CapLowersTheLevelAndComesBack)
{
    const Level start = ksvcpu::Current();
    EXPECT_LE(start, ksvcpu::Native());
    for (int l = ksvcpu::kPlain; l < ksvcpu::kLevelCount; ++l) {
        const Level cap = static_cast<Level>(l);
        EXPECT_EQ(ksvcpu::LevelFromName(ksvcpu::LevelName(cap)), l);
        {
            const ksvtest::ScopedLevel scoped(cap);
            EXPECT_EQ(ksvcpu::Current(), cap < start ? cap : start);
            EXPECT_EQ(ksvcpu::AtLeast(cap), cap <= start);
        }
        EXPECT_EQ(ksvcpu::Current(), start);
    }
    EXPECT_EQ(ksvcpu::LevelFromName("avx3"), -1);
    EXPECT_EQ(ksvcpu::LevelFromName(nullptr), -1);
}

// What the wide roads' main users make: the polygonizer with its blurred
// normal grids, PCA normals, smoothing and quads (one thread and the team),
// Polygonize on its own, and the OBJ reader; as bytes, to compare.
std::string Outputs()
{
    std::string out;
    polytest::Cloud cloud;
    cloud.pos = polytest::Ball(4000, 1.2f);
    cloud.iso = 4.0f;
    for (const int threading : {0, 1}) {
        KSVPolygonizer p;
        cloud.Attach(p);
        p.threading = threading;
        p.pzResolution = 24.0f;
        p.pzTileSize = 16;
        p.pzNormals = 1;
        p.pzNormalBlurIterations = 2;
        p.smooth = 2;
        p.pcaNormals = 1;
        p.quadrangulate = 1;
        KSVGeometry g;
        out += std::to_string(polytest::Build(p, g)) + ":" + std::to_string(g.numVert) + ":";
        ksvtest::AppendMeshArrays(out, g, false);
    }

    KSVGrid grid;
    if (grid.Set(KSVVector3i{24, 20, 22}, KSVGrid::bitDepth32, nullptr, false, false) != 0) return "no grid";
    float* cells = static_cast<float*>(grid.cells);
    for (int64_t i = 0; i < grid.cellCount; ++i) {
        const int64_t x = i % 24, y = i / 24 % 20, z = i / (24 * 20);
        cells[i] = float((x - 11) * (x - 11) + (y - 9) * (y - 10) + (z - 10) * (z - 12)) * 0.1f;
    }
    KSVMemory memory;
    KSVVector3f *vertices = nullptr, *normals = nullptr;
    int triangles = 0;
    out += std::to_string(grid.Polygonize(nullptr, nullptr, 4.0f, 0.5f, nullptr, &vertices, &normals, &triangles,
                                          nullptr, memory, false));
    out.append(reinterpret_cast<const char*>(vertices), sizeof(KSVVector3f) * 3 * size_t(triangles));
    out.append(reinterpret_cast<const char*>(normals), sizeof(KSVVector3f) * 3 * size_t(triangles));
    ksvmem::Free(memory, vertices);
    ksvmem::Free(memory, normals);

    std::string obj;
    for (int i = 0; i < 400; ++i) {
        obj += "v " + std::to_string(i * 0.25) + " " + std::to_string(i % 7) + " -" + std::to_string(i % 13) + ".5\n";
        obj += "vt 0." + std::to_string(i % 10) + " 1\nvn 0 0 1\n";
    }
    for (int i = 1; i + 2 <= 400; i += 3)
        obj += "f " + std::to_string(i) + "/" + std::to_string(i) + "/1 " + std::to_string(i + 1) + "/1/1 " +
               std::to_string(i + 2) + "//1\n";
    const std::string path = ksvtest::TempPath("cpulevel", "in.obj");
    ksvtest::WriteFile(path, obj);
    KSVGeometry g;
    out += std::to_string(g.WAVEFRONT_Load(path.c_str(), 1, 1, nullptr, 0)) + ":";
    std::remove(path.c_str());
    ksvtest::AppendMeshArrays(out, g, false);
    return out;
}

// Capped to each level in turn, the users take no road above it (the roads
// mark themselves where they are chosen; debug builds keep the highest) and
// make the bytes they make at the level this run started at.
TEST(CpuLevel, CappedLevelsTakeNoRoadAboveThemAndGiveTheSameBytes)
{
    ksvcpu::ResetTaken();
    const std::string want = Outputs();
    const Level start = ksvtest::ScopedLevel::Start();
    if (ksvcpu::TakenIsKept()) {
        EXPECT_LE(ksvcpu::HighestTaken(), start);
    }
    for (const Level level : ksvtest::LevelsUpToCurrent()) {
        SCOPED_TRACE(ksvcpu::LevelName(level));
        const ksvtest::ScopedLevel cap(level);
        ksvcpu::ResetTaken();
        EXPECT_EQ(Outputs(), want);
        if (ksvcpu::TakenIsKept()) {
            EXPECT_LE(ksvcpu::HighestTaken(), level);
            // From AVX2 up the users reach the level's own roads.
            if (level >= ksvcpu::kAvx2) {
                EXPECT_EQ(ksvcpu::HighestTaken(), level);
            }
        }
    }
}

}  // namespace
