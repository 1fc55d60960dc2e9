// Adding other grids of the same resolution cell by cell: a source grid (or
// its negation) in any of the nine depth pairs, and the length of a vector
// triple. Cell size, box and name are neither compared nor changed.
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

// dst = dst + s (or - s) for one depth pair; 8-bit destinations add the
// truncated source in integers.
template <bool Subtract>
int AddGrid(KSVGrid& dst, KSVGrid& src)
{
    if (!dst.cells || !src.cells) return ksverr::kInvalidState;
    if (!(dst.resolution == src.resolution)) return ksverr::kResolutionsDontMatch;
    const bool threaded = dst.IsThreaded();
    ForDepthPair(dst.bitDepth, src.bitDepth, [&](auto D, auto S) {
        constexpr int d = decltype(D)::value;
        using CS = Cell<decltype(S)::value>;
        EachCellPair<d, decltype(S)::value>(dst, src, threaded, [](CellT<d>& c, typename CS::T sv) {
            const float s = CS::Read(sv);
            if constexpr (d == 1)
                c = AddInt8(c, MakeInt8Addend(Subtract ? -s : s));
            else
                c = Cell<d>::Store(Subtract ? Cell<d>::Read(c) - s : Cell<d>::Read(c) + s);
        });
    });
    return 0;
}

}  // namespace

int KSVGrid::AddInPlace(KSVGrid& source) { return AddGrid<false>(*this, source); }

int KSVGrid::SubInPlace(KSVGrid& source) { return AddGrid<true>(*this, source); }

int KSVGrid::AddInPlace(KSVGrid& sourceX, KSVGrid& sourceY, KSVGrid& sourceZ)
{
    if (const int code = TripleCode(*this, sourceX, sourceY, sourceZ)) return code;
    const bool threaded = IsThreaded();
    ForDepthPair(bitDepth, sourceX.bitDepth, [&](auto D, auto S) {
        constexpr int d = decltype(D)::value;
        using CS = Cell<decltype(S)::value>;
        CellT<d>* t = static_cast<CellT<d>*>(cells);
        const auto* x = static_cast<const typename CS::T*>(sourceX.cells);
        const auto* y = static_cast<const typename CS::T*>(sourceY.cells);
        const auto* z = static_cast<const typename CS::T*>(sourceZ.cells);
        ForChunks(threaded, cellCount, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                const float vx = CS::Read(x[i]), vy = CS::Read(y[i]), vz = CS::Read(z[i]);
                const float q = vx * vx + vy * vy + vz * vz;
                if constexpr (d == 4)
                    t[i] = static_cast<float>(static_cast<double>(t[i]) + std::sqrt(static_cast<double>(q)));
                else if constexpr (d == 2)
                    t[i] = Cell<2>::Store(Cell<2>::Read(t[i]) + std::sqrt(q));
                else
                    t[i] = AddInt8(t[i], MakeInt8Addend(std::sqrt(static_cast<double>(q))));
            }
        });
    });
    return 0;
}
