// A NaN amount, strength, weight or scale would turn every cell an operation
// reaches into NaN: the fluid and grid operations refuse it (7) before any
// cell changes.
#include <cmath>
#include <functional>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// 8^3 = 512 cells in every grid of a Scene.
const KSVVector3i kRes{8, 8, 8};

// Every grid an operation below reads or writes, with finite values.
struct Scene
{
    // Two velocity triples and two scalar grids, all 32-bit and built from fixed formulas. Each
    // Scene therefore starts identical to any other, so one fresh Scene can serve as the
    // reference.
    Velocity v, t;
    KSVGrid d, s;
    Scene()
        : v(kRes, KSVGrid::bitDepth32, Wavy, [](int x, int y, int z) { return Wavy(y, z, x); },
            [](int x, int y, int z) { return Wavy(z, x, y); }),
          t(kRes, KSVGrid::bitDepth32, [](int x, int, int) { return 0.2f * x; }, [](int, int y, int) { return -0.1f * y; },
            [](int x, int, int z) { return 0.1f * (x + z); })
    {
        FillField(d, kRes, KSVGrid::bitDepth32, [](int x, int y, int z) { return 0.5f + 0.3f * Wavy(x, y, z); });
        FillField(s, kRes, KSVGrid::bitDepth32, [](int x, int y, int z) { return 0.5f + 0.3f * Wavy(z, y, x); });
    }
    // Compares all eight grids cell by cell. A grid whose cells are gone counts as different, so
    // an operation that clears a grid also shows up as a change.
    bool Same(const Scene& o) const
    {
        const KSVGrid* a[8] = {&v.x, &v.y, &v.z, &t.x, &t.y, &t.z, &d, &s};
        const KSVGrid* b[8] = {&o.v.x, &o.v.y, &o.v.z, &o.t.x, &o.t.y, &o.t.z, &o.d, &o.s};
        for (int k = 0; k < 8; ++k)
            if (!a[k]->cells || !SameCells(*a[k], *b[k])) return false;
        return true;
    }
};

using Op = std::function<int(Scene&, float)>;

constexpr KSVGrid::m_enum_linearSolveModes kCG = KSVGrid::linearSolve_conjugateGradient;
constexpr KSVGrid::m_enum_drawModes kAdd = KSVGrid::drawMode_add;

// Only five of Combustion's arguments vary; every other one stays fixed, so each case changes one
// value. t.x, t.y and t.z are passed with drawMode_add and weights w1, 1 and w3.
int Burn(Scene& c, float rate, float yield, float dissipation, float w1, float w3)
{
    return KSVGrid::Combustion(rate, nullptr, yield, nullptr, 0, nullptr, dissipation, nullptr, false, &c.d, nullptr,
                               nullptr, 1, 0, nullptr, 1, &c.t.x, kAdd, w1, &c.t.y, kAdd, 1, &c.t.z, kAdd, w3, true,
                               false, 0, false, nullptr, nullptr);
}

int Trio(Scene& c, float strength, float blend, float lengthStrength, float lengthBlend)
{
    // The trio call takes a memory object by reference; a local one serves each call.
    KSVMemory m;
    return KSVGrid::AdvectTrioInPlace(c.t.x, c.t.y, c.t.z, 1, nullptr, strength, blend, 0, 1, lengthStrength,
                                      lengthBlend, c.v.x, c.v.y, c.v.z, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, m);
}

}  // namespace

TEST(GridParameters, ANaNScaleIsRefusedBeforeAnyCellChanges)
{
    struct Case
    {
        const char* name;
        Op op;
        float finite;  // a value with which the same call changes cells
    };
    const Case cases[] = {
        {"ProjectInPlace amount",
         [](Scene& c, float a) {
             return KSVGrid::ProjectInPlace(kCG, a, 20, 0, c.v.x, c.v.y, c.v.z, nullptr, 0, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
         },
         1.0f},
        {"AdvectMacCormack strength",
         [](Scene& c, float a) {
             return c.d.AdvectMacCormack(c.s, 1, nullptr, a, 0, 0, c.v.x, c.v.y, c.v.z, nullptr, nullptr, nullptr);
         },
         1.0f},
        {"Advect strength",
         [](Scene& c, float a) {
             return c.d.Advect(c.s, 1, nullptr, a, 0, 0, c.v.x, c.v.y, c.v.z, nullptr, nullptr, nullptr, nullptr);
         },
         1.0f},
        {"Advect strength in place",
         [](Scene& c, float a) {
             // Source and destination are the same grid here, covering the in-place path.
             return c.d.Advect(c.d, 1, nullptr, a, 0, 0, c.v.x, c.v.y, c.v.z, nullptr, nullptr, nullptr, nullptr);
         },
         1.0f},
        {"Advect blend",
         [](Scene& c, float a) {
             return c.d.Advect(c.s, 1, nullptr, 0, a, 0, c.v.x, c.v.y, c.v.z, nullptr, nullptr, nullptr, nullptr);
         },
         0.5f},
        {"AdvectTrioInPlace strength", [](Scene& c, float a) { return Trio(c, a, 0, 1, 0); }, 1.0f},
        {"AdvectTrioInPlace length strength", [](Scene& c, float a) { return Trio(c, 0, 0, a, 0); }, 1.0f},
        {"AdvectTrioInPlace length blend", [](Scene& c, float a) { return Trio(c, 0, 0, 0, a); }, 0.5f},
        {"DampInPlace amount",
         [](Scene& c, float a) { return c.d.DampInPlace(a, nullptr, 0, nullptr, 0, 0, false, 0, nullptr, 0); }, 0.5f},
        {"Buoyancy strength",
         [](Scene& c, float a) {
             return KSVGrid::Buoyancy(a, nullptr, c.s, 0, nullptr, -1, -1, 0, 1, 0, 1, false, {0, 1, 0}, 0, nullptr,
                                      c.v.x, c.v.y, c.v.z, 0, nullptr, nullptr, nullptr, nullptr);
         },
         1.0f},
        {"Vorticity strength",
         [](Scene& c, float a) {
             return KSVGrid::Vorticity(a, nullptr, c.v.x, c.v.y, c.v.z, nullptr, c.t.x, c.t.y, c.t.z, nullptr,
                                       nullptr, nullptr, nullptr);
         },
         1.0f},
        {"CurlNoise strength",
         [](Scene& c, float a) {
             return KSVGrid::CurlNoise(c.v.x, c.v.y, c.v.z, a, nullptr, KSVGrid::mathAdd, 1, 0.1f, 0, 2, 0.5f,
                                       {1, 1, 1});
         },
         1.0f},
        {"CurlNoise amplitude",
         [](Scene& c, float a) {
             return KSVGrid::CurlNoise(c.v.x, c.v.y, c.v.z, 1, nullptr, KSVGrid::mathAdd, a, 0.1f, 0, 2, 0.5f,
                                       {1, 1, 1});
         },
         1.0f},
        {"Combustion burn rate", [](Scene& c, float a) { return Burn(c, a, 1, 0.1f, 1, 1); }, 0.5f},
        {"Combustion yield", [](Scene& c, float a) { return Burn(c, 0.5f, a, 0.1f, 1, 1); }, 2.0f},
        {"Combustion dissipation", [](Scene& c, float a) { return Burn(c, 0.5f, 1, a, 1, 1); }, 0.5f},
        {"Combustion weight 1", [](Scene& c, float a) { return Burn(c, 0.5f, 1, 0.1f, a, 1); }, 0.5f},
        {"Combustion weight 3", [](Scene& c, float a) { return Burn(c, 0.5f, 1, 0.1f, 1, a); }, 0.5f},
        {"LinSolveGaussSeidel weight",
         [](Scene& c, float a) { return c.d.LinSolveGaussSeidel(c.s, a, 3, 0, 6, 1, 0x3F, 0, 0, nullptr); }, 1.0f},
        {"LinSolveGaussSeidel divisor",
         [](Scene& c, float a) { return c.d.LinSolveGaussSeidel(c.s, 1, 3, 0, 6, a, 0x3F, 0, 0, nullptr); }, 1.0f},
        {"ScaleInPlace", [](Scene& c, float a) { return c.d.ScaleInPlace(a, nullptr); }, 0.5f},
        {"Copy weight", [](Scene& c, float a) { return c.d.Copy(a, nullptr, 1, &c.s, nullptr, nullptr); }, 0.5f},
        {"MathInPlace amount",
         [](Scene& c, float a) {
             // The interpolation type is passed as a cast from 1, with fill outside on and an
             // outside value of 0.
             return c.d.MathInPlace(c.s, a, KSVGrid::mathAdd, KSVInterpolation::m_enum_type(1), true, 0);
         },
         0.5f},
        {"CombineInPlace amount",
         [](Scene& c, float a) {
             return c.d.CombineInPlace(c.s, a, KSVGrid::drawMode_set, 0, KSVGrid::__Rescale(), KSVGrid::__Level(),
                                       nullptr, 0, nullptr, nullptr);
         },
         0.5f},
        {"CombineInPlace amount of a vector",
         [](Scene& c, float a) {
             return c.d.CombineInPlace(c.v.x, c.v.y, c.v.z, a, KSVGrid::drawMode_set, 0, KSVGrid::__Rescale(),
                                       KSVGrid::__Level(), nullptr, 0, nullptr, nullptr);
         },
         0.5f},
        {"Flatten scale", [](Scene& c, float a) { return c.d.Flatten(c.s, ksv_planeXY, KSVGrid::combineSum, a, false); },
         0.5f},
        {"Gradient amount",
         [](Scene& c, float a) {
             return c.s.Gradient(c.v.x, c.v.y, c.v.z, a, nullptr, KSVGrid::mathAdd, 1, false, {0, 0, 0});
         },
         0.5f},
        {"Gradient scale",
         [](Scene& c, float a) {
             return c.s.Gradient(c.v.x, c.v.y, c.v.z, 1, nullptr, KSVGrid::mathAdd, a, false, {0, 0, 0});
         },
         0.5f},
        {"Outline amount",
         [](Scene& c, float a) {
             return c.d.Outline(c.s, a, KSVGrid::mathAdd, 0.5f, 1, false, 0, 0, nullptr, nullptr);
         },
         0.5f},
        {"AddInPlace weight", [](Scene& c, float a) { return c.d.AddInPlace(c.s, a, nullptr, nullptr, false); }, 0.5f},
        {"AddInPlace3D weight",
         [](Scene& c, float a) {
             return KSVGrid::AddInPlace3D(c.t.x, c.t.y, c.t.z, c.v.x, c.v.y, c.v.z, 1, nullptr, a, nullptr, 1,
                                          nullptr, nullptr, nullptr, false, false, false);
         },
         0.5f},
    };
    // Built once as the reference. Each case then builds new Scenes, so no change from one case
    // can reach the next.
    const Scene fresh;
    for (const Case& c : cases) {
        Scene refused;
        // 7 is the refusal code these operations return for NaN. It is compared as a plain number.
        EXPECT_EQ(c.op(refused, std::nanf("")), 7) << c.name;
        EXPECT_TRUE(refused.Same(fresh)) << c.name;
        Scene done;
        // The finite call must succeed and must change at least one cell.
        EXPECT_EQ(c.op(done, c.finite), 0) << c.name;
        EXPECT_FALSE(done.Same(fresh)) << c.name << ": the case does not reach the cells";
    }
}
