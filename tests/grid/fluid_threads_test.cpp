// The fluid steps threaded (mode 1) against the calling thread (mode 0):
// per-cell maps give identical cells; the conjugate gradient, whose sums are
// split by thread, agrees to float rounding.
#include <omp.h>

#include <functional>
#include <string>

#include "grid/fluid_util.h"

using namespace gridtest;
using namespace fluidtest;

namespace {

// One full set of grids for a single run. Two Scenes built alike differ only in threading mode, so
// any cell difference comes from the threading.
struct Scene
{
    Velocity v;
    KSVGrid field, out, obstacle;
    // The grids are 9×7×8 so no axis is a power of two, and with three threads the split into
    // chunks is uneven.
    Scene(Depth fieldDepth, Depth velocityDepth, int mode)
        : v({9, 7, 8}, velocityDepth, [](int, int y, int z) { return 0.8f * std::sin(0.6f * y) + 0.1f * z; },
            [](int x, int, int z) { return -0.9f * std::cos(0.5f * x) + 0.05f * z; },
            [](int x, int y, int) { return 0.4f * std::sin(0.3f * (x + y)); })
    {
        FillField(field, {9, 7, 8}, fieldDepth, Wavy);
        FillConstant(out, {9, 7, 8}, fieldDepth, 0);
        // The obstacle has a wall of value 1 at x = 4 for y > 2, plus a slab of 0.6 at z = 5 for x
        // > 5, so both the solid and the partial cases are exercised.
        FillField(obstacle, {9, 7, 8}, KSVGrid::bitDepth16,
                  [](int x, int y, int z) { return (x == 4 && y > 2) ? 1.0f : (z == 5 && x > 5 ? 0.6f : 0.0f); });
        v.SetThreading(mode);
        // The obstacle keeps its default mode because it is only read.
        field.threadingMode = out.threadingMode = mode;
    }
};

}  // namespace

TEST(FluidThreads, ThreadedRunsMatchTheCallingThread)
{
    using Op = std::function<int(Scene&)>;
    const KSVGrid::__ControlStruct ctl = Sphere({4.5f, 3.5f, 4}, 3, 0.7f, 2);
    const KSVGrid::__ControlStruct cut = Sphere({4.5f, 3.5f, 4}, 3, 1.0f, 1);
    KSVGrid ones;
    FillConstant(ones, {9, 7, 8}, KSVGrid::bitDepth32, 1.0f);
    const KSVGrid::__ControlStruct turn = AngleControl(ones, 50.0f, true);
    // exact marks ops whose threaded cells must equal the single-thread cells bit for bit. The
    // others get a tolerance.
    const struct
    {
        std::string name;
        bool exact;
        Op op;
    } ops[] = {
        {"SemiLagrange", true,
         [&](Scene& s) {
             // Codes are summed so a failure in either call shows up as nonzero. The second call
             // advects out back into field, so both grids change.
             return s.out.AdvectSemiLangrange(s.field, 1.3f, nullptr, 0.4f, 0.9f, s.v.x, s.v.y, s.v.z) +
                    s.field.AdvectSemiLangrange(s.out, 0.7f, &ctl, 1.0f, 0.0f, s.v.x, s.v.y, s.v.z);
         }},
        {"MacCormack", true,
         [&](Scene& s) {
             return s.out.AdvectMacCormack(s.field, 1.3f, nullptr, 1.0f, 0.2f, 0.0f, s.v.x, s.v.y, s.v.z, &s.obstacle,
                                           nullptr, nullptr) +
                    s.field.AdvectMacCormack(s.out, 0.9f, &cut, 0.6f, 0.0f, 1.0f, s.v.x, s.v.y, s.v.z, nullptr,
                                             nullptr, nullptr);
         }},
        {"AdvectInPlace", true,
         [&](Scene& s) {
             return s.field.Advect(s.field, 1.1f, &ctl, 0.8f, 0.5f, 0.0f, s.v.x, s.v.y, s.v.z, &s.obstacle, nullptr,
                                   nullptr, nullptr);
         }},
        {"Trio", true,
         [&](Scene& s) {
             // The velocity triple is both the advected grids and the carrying velocity, so
             // in-place reads and writes race if any thread writes early.
             return KSVGrid::AdvectTrioInPlace(s.v.x, s.v.y, s.v.z, 1.2f, nullptr, 1.0f, 0.3f, 0.0f, 0.8f, 0.5f, 0.0f,
                                               s.v.x, s.v.y, s.v.z, &s.obstacle, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, s.v.x.memory);
         }},
        {"ProjectGS", true,
         [&](Scene& s) {
             return KSVGrid::ProjectInPlace(KSVGrid::linearSolve_gaussSeidel, 1.0f, 15, 0.0f, s.v.x, s.v.y, s.v.z,
                                            &s.obstacle, 0x0C, nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
        {"ProjectCG", false,
         [&](Scene& s) {
             return KSVGrid::ProjectInPlace(KSVGrid::linearSolve_conjugateGradient, 1.0f, 15, 0.0f, s.v.x, s.v.y,
                                            s.v.z, &s.obstacle, 0x30, nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
        {"PCG", false,
         [&](Scene& s) {
             return s.out.LinSolvePCG(s.field, 0.7f, 12, 0.0f, 0x3F, 0, 0, &s.obstacle, nullptr, nullptr, nullptr);
         }},
        {"Boundary", true,
         [&](Scene& s) {
             int code = 0;
             for (auto t : {KSVGrid::boundary_blend, KSVGrid::boundary_inflow, KSVGrid::boundary_interface,
                            KSVGrid::boundary_interfaceBlend})
                 code += KSVGrid::BoundaryConditionsInPlace(s.v.x, s.v.y, s.v.z, t, s.obstacle, &s.field, &s.out,
                                                            &s.field, &s.out, &s.field, &s.out, nullptr);
             return code;
         }},
        {"Buoyancy", true,
         [&](Scene& s) {
             return KSVGrid::Buoyancy(0.7f, &ctl, s.field, 0.1f, nullptr, 0.2f, 1.5f, -1, 1, 0, 2, true, {0.2f, 1, 0},
                                      2, &turn, s.v.x, s.v.y, s.v.z, 0.0f, nullptr, nullptr, nullptr, nullptr);
         }},
        {"Combustion", true,
         [&](Scene& s) {
             return KSVGrid::Combustion(0.4f, &ctl, 2.0f, nullptr, 0.2f, nullptr, 0.1f, nullptr, false, &s.field,
                                        nullptr, &s.v.x, 1.0f, 0.0f, &s.v.y, 0.5f, &s.out, KSVGrid::drawMode_add, 1.0f,
                                        &s.v.z, KSVGrid::drawMode_blend, 0.5f, nullptr, KSVGrid::drawMode_set, 1.0f,
                                        false, true, 0.3f, true, &s.obstacle, nullptr);
         }},
        {"Vorticity", true,
         [&](Scene& s) {
             return KSVGrid::Vorticity(0.5f, nullptr, s.v.x, s.v.y, s.v.z, &s.obstacle, s.v.x, s.v.y, s.v.z, nullptr,
                                       nullptr, nullptr, nullptr) +
                    KSVGrid::Vorticity(0.5f, &ctl, s.v.x, s.v.y, s.v.z, nullptr, s.v.x, s.v.y, s.v.z, nullptr,
                                       nullptr, nullptr, nullptr);
         }},
        {"CurlNoise", true,
         [&](Scene& s) {
             return KSVGrid::CurlNoise(s.v.x, s.v.y, s.v.z, 0.8f, &ctl, KSVGrid::mathBlend, 1.0f, 0.2f, 0.3f, 2, 0.5f,
                                       {3, 4, 5});
         }},
        {"Turbulize", true,
         [&](Scene& s) { return KSVGrid::TurbulizeVectorFieldInPlace(s.v.x, s.v.y, s.v.z, &turn); }},
        {"Damp", true,
         [&](Scene& s) {
             return s.field.DampInPlace(0.3f, &ctl, 0.1f, nullptr, 0, 0, true, 0.2f, &s.obstacle, 0.8f) +
                    s.field.DampInPlace(0.6f, nullptr, -0.1f, nullptr, 0, 0, false, 0, nullptr, 0);
         }},
    };
    // Three threads force a real split. The saved count is restored after the loops.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    for (Depth fd : {KSVGrid::bitDepth16, KSVGrid::bitDepth32})
        for (Depth vd : {KSVGrid::bitDepth16, KSVGrid::bitDepth32})
            for (const auto& op : ops) {
                // These ops use only the velocity and obstacle grids, so a field depth other than
                // the velocity's would just repeat a run.
                const bool vectorOnly = op.name == "Trio" || op.name.rfind("Project", 0) == 0 ||
                                        op.name == "Vorticity" || op.name == "CurlNoise" || op.name == "Turbulize";
                if (vectorOnly && fd != vd) continue;
                // inline_ runs in mode 0 on the calling thread, team in mode 1 threaded, from
                // identical starting cells.
                Scene inline_(fd, vd, 0), team(fd, vd, 1);
                ASSERT_EQ(op.op(inline_), 0) << op.name;
                ASSERT_EQ(op.op(team), 0) << op.name;
                const std::string what = op.name + " field " + std::to_string(fd) + " velocity " + std::to_string(vd);
                // All five grids are compared, including any the op should not touch, so a stray
                // write by one thread is also caught.
                const KSVGrid* a[5] = {&inline_.field, &inline_.out, &inline_.v.x, &inline_.v.y, &inline_.v.z};
                const KSVGrid* b[5] = {&team.field, &team.out, &team.v.x, &team.v.y, &team.v.z};
                for (int i = 0; i < 5; ++i) {
                    if (op.exact)
                        EXPECT_TRUE(SameCells(*a[i], *b[i])) << what << " grid " << i;
                    else
                        EXPECT_LT(MaxAbsDiff(*a[i], *b[i]), fd == 2 ? 4e-3f : 1e-5f) << what << " grid " << i;
                }
            }
    omp_set_num_threads(saved);
}
