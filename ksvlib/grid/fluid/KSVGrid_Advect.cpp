// The advection dispatch (MacCormack or semi-Lagrangian, in place through a
// copy) and the advection of a vector triple with length restoration.
#include <cmath>

#include "ksvlib/grid/fluid/KSVGrid_Fluid.h"

using namespace ksvfluid;

// Dispatches straight to one of the two solvers when the source is another grid of this grid's bit
// depth. Otherwise the source is first copied into a scratch grid laid out like this one, and the
// call repeats once with that copy, which then takes the direct path.
int KSVGrid::Advect(KSVGrid& source, float timeStep, const __ControlStruct* control, float strength, float blend,
                    float speedLimit, KSVGrid& vx, KSVGrid& vy, KSVGrid& vz, KSVGrid* obstacle,
                    KSVMemory::__TemporaryMemoryStruct* temp1, KSVMemory::__TemporaryMemoryStruct* temp2,
                    KSVMemory::__TemporaryMemoryStruct* temp3)
{
    if (!cells || !source.cells) return ksverr::kInvalidState;
    temp2 = Unshared(temp2, {temp1});
    temp3 = Unshared(temp3, {temp1, temp2});
    if (&source != this && source.bitDepth == bitDepth) {
        // strength != strength is true only for NaN, so a positive or NaN strength picks
        // MacCormack, and a zero or negative strength picks the semi-Lagrangian step; for example,
        // 0.0f goes to AdvectSemiLangrange.
        if (strength > 0.0f || strength != strength)
            return AdvectMacCormack(source, timeStep, control, strength, blend, speedLimit, vx, vy, vz, obstacle,
                                    temp2, temp3);
        return AdvectSemiLangrange(source, timeStep, control, blend, speedLimit, vx, vy, vz);
    }
    // Reached only for self-advection or a depth mismatch: a zero step without control moves
    // nothing, so nothing is allocated or copied.
    if (timeStep == 0.0f && !control) return 0;
    // A snapshot of this grid, or the source in this grid's depth.
    ksvgrid::Scratch buffer(temp1, memory, ksvgrid::CellBytes(*this));
    if (!buffer.data()) return ksverr::kMemory;
    ksvgrid::LentGrid copy;
    // The copy takes this grid's layout and depth, so Copy converts a source of another depth into
    // it.
    copy.LayOver(*this, bitDepth, buffer.data());
    if (const int code = copy.grid.Copy(source)) return code;
    return Advect(copy.grid, timeStep, control, strength, blend, speedLimit, vx, vy, vz, obstacle, temp1, temp2,
                  temp3);
}

namespace {

// The three targets are the velocity grids themselves (in any order): 1;
// none of them is: 0; some but not all: -1.
int SelfAdvection(const KSVGrid* t[3], const KSVGrid* v[3])
{
    // seen lets each velocity grid be matched only once. For targets (vx, vx, vy), the first vx
    // matches, the second finds no unseen match, and vy matches, so found is 2 and the answer is
    // -1.
    int found = 0;
    bool seen[3] = {false, false, false};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            if (t[a] == v[b] && !seen[b]) {
                seen[b] = true;
                ++found;
                break;
            }
    return found == 0 ? 0 : (found == 3 ? 1 : -1);
}

// M = |(x, y, z)| of the targets per cell, in double.
template <int D>
void Lengths(KSVGrid& m, const KSVGrid& xg, const KSVGrid& yg, const KSVGrid& zg)
{
    using C = Cell<D>;
    using T = CellT<D>;
    T* M = static_cast<T*>(m.cells);
    const T* X = static_cast<const T*>(xg.cells);
    const T* Y = static_cast<const T*>(yg.cells);
    const T* Z = static_cast<const T*>(zg.cells);
    ksvgrid::ForChunks(xg.IsThreaded(), xg.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            // Components are read into double so that the squares and the root lose no precision
            // before the float store.
            const double x = C::Read(X[i]), y = C::Read(Y[i]), z = C::Read(Z[i]);
            M[i] = C::Store(static_cast<float>(std::sqrt(x * x + y * y + z * z)));
        }
    });
}

// Each vector pulled towards the advected length by weight w; where either
// length is (near) zero the vector becomes zero.
template <int D>
void RestoreLengths(const KSVGrid& m, KSVGrid& xg, KSVGrid& yg, KSVGrid& zg, double w)
{
    using C = Cell<D>;
    using T = CellT<D>;
    const T* M = static_cast<const T*>(m.cells);
    T* v[3] = {static_cast<T*>(xg.cells), static_cast<T*>(yg.cells), static_cast<T*>(zg.cells)};
    ksvgrid::ForChunks(xg.IsThreaded(), xg.cellCount, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const double len = C::Read(M[i]);
            double c[3], q = 0.0;
            for (int a = 0; a < 3; ++a) {
                c[a] = C::Read(v[a][i]);
                q += c[a] * c[a];
            }
            // k scales the vector to the advected length, and w blends toward it. For example, c =
            // (3,4,0), len 10 and w 0.5 give k 2 and a result of (4.5,6,0) with length 7.5; w 1
            // reaches length 10, and w 0 keeps 5.
            if (len > 1e-9 && q > 1e-18) {
                const double k = len / std::sqrt(q);
                for (int a = 0; a < 3; ++a) v[a][i] = C::Store(static_cast<float>(c[a] + (c[a] * k - c[a]) * w));
            } else {
                // The zero case ignores w, so even a small weight clears such cells.
                for (int a = 0; a < 3; ++a) v[a][i] = C::Store(0.0f);
            }
        }
    });
}

}  // namespace

int KSVGrid::AdvectTrioInPlace(KSVGrid& targetX, KSVGrid& targetY, KSVGrid& targetZ, float timeStep,
                               const __ControlStruct* control, float strength, float blend, float speedLimit,
                               float lengthRestore, float lengthStrength, float lengthBlend, KSVGrid& vx, KSVGrid& vy,
                               KSVGrid& vz, KSVGrid* obstacle, KSVMemory::__TemporaryMemoryStruct* temp1,
                               KSVMemory::__TemporaryMemoryStruct* temp2, KSVMemory::__TemporaryMemoryStruct* temp3,
                               KSVMemory::__TemporaryMemoryStruct* temp4, KSVMemory::__TemporaryMemoryStruct* temp5,
                               KSVMemory::__TemporaryMemoryStruct* temp6, KSVMemory& memory)
{
    KSVGrid* t[3] = {&targetX, &targetY, &targetZ};
    KSVGrid* v[3] = {&vx, &vy, &vz};
    // All six grids must have cells before any check on their shape.
    for (const KSVGrid* g : {t[0], t[1], t[2], v[0], v[1], v[2]})
        if (!g->cells) return ksverr::kInvalidState;
    // Every resolution is compared with vx, so targets and velocities must all share one
    // resolution.
    for (const KSVGrid* g : {v[1], v[2], t[0], t[1], t[2]})
        if (!(g->resolution == vx.resolution)) return ksverr::kResolutionsDontMatch;
    // Depth must agree within each trio only; the targets may differ in depth from the velocities.
    if (vy.bitDepth != vx.bitDepth || vz.bitDepth != vx.bitDepth || targetY.bitDepth != targetX.bitDepth ||
        targetZ.bitDepth != targetX.bitDepth)
        return ksverr::kBitDepthsDontMatch;
    if (vx.bitDepth == bitDepth8 || targetX.bitDepth == bitDepth8) return ksverr::kUnsupportedBitDepth;
    if (const int code = ObstacleCode(obstacle, vx)) return code;
    // Targets that are partly the velocity grids would be left unadvected
    // while their lengths are restored: refused before anything changes.
    const KSVGrid* tc[3] = {t[0], t[1], t[2]};
    const KSVGrid* vc[3] = {v[0], v[1], v[2]};
    const int self = SelfAdvection(tc, vc);
    if (self < 0) return ksverr::kIllegalCombination;
    // Refused here, not by the advections: the length restoration after them
    // would still change the targets.
    if (std::isnan(strength) || std::isnan(blend) ||
        (lengthRestore > 0.0f && (std::isnan(lengthStrength) || std::isnan(lengthBlend))))
        return ksverr::kIllegalParameter;
    // Placed after every validation so that bad arguments are reported even when the step does
    // nothing.
    if (timeStep == 0.0f && !control) return 0;

    temp2 = Unshared(temp2, {temp1});
    temp3 = Unshared(temp3, {temp1, temp2});
    temp4 = Unshared(temp4, {temp1, temp2, temp3});
    temp5 = Unshared(temp5, {temp1, temp2, temp3, temp4});
    temp6 = Unshared(temp6, {temp1, temp2, temp3, temp4, temp5});

    // The length field, advected alongside.
    const bool restore = lengthRestore > 0.0f;
    // The size is 0 when no restore is asked for, and only then is a null buffer acceptable.
    ksvgrid::Scratch lengthBuf(temp4, memory, restore ? ksvgrid::CellBytes(targetX) : 0);
    if (restore && !lengthBuf.data()) return ksverr::kMemory;
    ksvgrid::LentGrid length;
    if (restore) {
        // The length grid reuses targetX's layout and depth; it is advected with itself as the
        // source, so Advect takes its copy path.
        length.LayOver(targetX, targetX.bitDepth, lengthBuf.data());
        ForSolverDepth(targetX.bitDepth,
                       [&](auto D) { Lengths<decltype(D)::value>(length.grid, targetX, targetY, targetZ); });
        length.grid.Advect(length.grid, timeStep, control, lengthStrength, lengthBlend, speedLimit, vx, vy, vz,
                           obstacle, temp1, temp2, temp3);
    }

    int code = 0;
    // With separate targets, each one is advected in place along the unchanged velocities.
    if (self == 0) {
        for (KSVGrid* g : t) {
            code = g->Advect(*g, timeStep, control, strength, blend, speedLimit, vx, vy, vz, obstacle, temp1, temp2,
                             temp3);
            if (code) break;
        }
    } else {
        // Every component moves along the velocity as it was before the step.
        ksvgrid::Scratch bx(temp1, memory, ksvgrid::CellBytes(vx));
        if (!bx.data()) return ksverr::kMemory;
        ksvgrid::Scratch by(temp2, memory, ksvgrid::CellBytes(vy));
        if (!by.data()) return ksverr::kMemory;
        ksvgrid::Scratch bz(temp3, memory, ksvgrid::CellBytes(vz));
        if (!bz.data()) return ksverr::kMemory;
        ksvgrid::LentGrid c[3];
        void* buf[3] = {bx.data(), by.data(), bz.data()};
        for (int a = 0; a < 3; ++a) {
            c[a].LayOver(*v[a], v[a]->bitDepth, buf[a]);
            c[a].grid.Copy(*v[a]);
        }
        for (int a = 0; a < 3; ++a) {
            // Each component reads its pre-step copy and moves along the copied velocities, so
            // later components never see earlier ones already advected. Because the source differs
            // from the target and has the same depth, Advect dispatches directly.
            code = v[a]->Advect(c[a].grid, timeStep, control, strength, blend, speedLimit, c[0].grid, c[1].grid,
                                c[2].grid, obstacle, nullptr, temp5, temp6);
            // On the first failure, the remaining components stay unadvected; the restoration
            // below still runs, and the failing code is returned.
            if (code) break;
        }
    }

    if (restore)
        ForSolverDepth(targetX.bitDepth, [&](auto D) {
            // lengthRestore serves as the blend weight w, so a value of 1 restores the advected
            // length fully.
            RestoreLengths<decltype(D)::value>(length.grid, targetX, targetY, targetZ, lengthRestore);
        });
    return code;
}
