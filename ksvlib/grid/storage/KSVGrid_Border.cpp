// Boundary cells: each of the six faces zeroed, copied from one or two layers
// inward, or copied negated; edges and corners averaged from their face (edge)
// neighbours. The whole-grid form is the slice form run over the inner slices,
// then slice 0, then the last slice: every face cell's source is treated before
// or after it exactly as in a face-by-face walk, and every edge and corner reads
// finished faces (edges), so the two forms cannot drift apart.
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

namespace {

constexpr unsigned kFaceBits = 0x3F;

// The negated copy on the stored bits: float -v (+0 gives -0), half with its
// sign bit flipped, 8-bit -v with -128 giving 127.
inline int8_t Negated(int8_t v) { return v == -128 ? int8_t(127) : static_cast<int8_t>(-v); }
inline KSVHalf Negated(KSVHalf v)
{
    KSVHalf r;
    r.bits = static_cast<uint16_t>(v.bits ^ 0x8000u);
    return r;
}
inline float Negated(float v) { return -v; }

struct BorderArgs
{
    unsigned zero, copy, negated;
    int depth;  // 1 or 2 layers inward
    bool edges;
};

template <int D>
void BorderSlice(KSVGrid& g, int s, const BorderArgs& a)
{
    using C = Cell<D>;
    using T = typename C::T;
    T* c = static_cast<T*>(g.cells);
    const int nx = g.resolution.x, ny = g.resolution.y, nz = g.resolution.z, m = a.depth;
    const int64_t sx = nx, sxy = g.sliceXY;
    auto at = [&](int x, int y, int z) { return x + sx * y + sxy * z; };
    // Zero before copy before negated copy; a face in no mask stays.
    auto face = [&](unsigned bit, int64_t dst, int64_t src) {
        if (a.zero & bit)
            c[dst] = C::Store(0.0f);
        else if (a.copy & bit)
            c[dst] = c[src];
        else if (a.negated & bit)
            c[dst] = Negated(c[src]);
    };
    auto rd = [&](int x, int y, int z) { return C::Read(c[at(x, y, z)]); };
    auto avg2 = [&](int x, int y, int z, float p, float q) { c[at(x, y, z)] = C::Store((p + q) * 0.5f); };

    const bool bottom = s == 0, top = s == nz - 1;
    if ((a.zero | a.copy | a.negated) & kFaceBits) {
        if (!bottom && !top) {
            for (int y = 1; y < ny - 1; ++y) face(0x01, at(0, y, s), at(m, y, s));
            for (int y = 1; y < ny - 1; ++y) face(0x02, at(nx - 1, y, s), at(nx - 1 - m, y, s));
            for (int x = 1; x < nx - 1; ++x) face(0x04, at(x, 0, s), at(x, m, s));
            for (int x = 1; x < nx - 1; ++x) face(0x08, at(x, ny - 1, s), at(x, ny - 1 - m, s));
        } else {
            const unsigned bit = bottom ? 0x10u : 0x20u;
            const int src = bottom ? m : nz - 1 - m;
            if ((a.zero | a.copy | a.negated) & bit)
                for (int y = 1; y < ny - 1; ++y)
                    for (int x = 1; x < nx - 1; ++x) face(bit, at(x, y, s), at(x, y, src));
        }
    }
    if (!a.edges) return;
    if (!bottom && !top) {
        // The four edges along z of this slice.
        avg2(0, 0, s, rd(1, 0, s), rd(0, 1, s));
        avg2(nx - 1, 0, s, rd(nx - 2, 0, s), rd(nx - 1, 1, s));
        avg2(nx - 1, ny - 1, s, rd(nx - 2, ny - 1, s), rd(nx - 1, ny - 2, s));
        avg2(0, ny - 1, s, rd(1, ny - 1, s), rd(0, ny - 2, s));
        return;
    }
    // The outer slice: its edges along x and y from the face cell inward and
    // the neighbouring slice, then its corners from those edges.
    const int zn = bottom ? 1 : nz - 2;
    for (int x = 1; x < nx - 1; ++x) {
        avg2(x, 0, s, rd(x, 1, s), rd(x, 0, zn));
        avg2(x, ny - 1, s, rd(x, ny - 2, s), rd(x, ny - 1, zn));
    }
    for (int y = 1; y < ny - 1; ++y) {
        avg2(0, y, s, rd(1, y, s), rd(0, y, zn));
        avg2(nx - 1, y, s, rd(nx - 2, y, s), rd(nx - 1, y, zn));
    }
    auto corner = [&](int x, int y, int xi, int yi) {
        c[at(x, y, s)] = C::Store(((rd(xi, y, s) + rd(x, yi, s)) + rd(x, y, zn)) / 3.0f);
    };
    corner(0, 0, 1, 1);
    corner(0, ny - 1, 1, ny - 2);
    corner(nx - 1, ny - 1, nx - 2, ny - 2);
    corner(nx - 1, 0, nx - 2, 1);
}

// Common refusals: true when the call changes nothing.
bool BorderIsNoOp(const KSVGrid& g, const BorderArgs& a)
{
    if (!a.zero && !a.copy && !a.negated && !a.edges) return true;
    return g.resolution.x <= 2 || g.resolution.y <= 2 || g.resolution.z <= 2 || !ValidDepth(g.bitDepth);
}

}  // namespace

int KSVGrid::BorderInPlace(unsigned short zeroFaces, unsigned short copyFaces, unsigned short negatedFaces,
                           bool fromSecondLayer, bool edgesAndCorners)
{
    if (!cells) return ksverr::kInvalidState;
    const BorderArgs a{zeroFaces, copyFaces, negatedFaces, fromSecondLayer ? 2 : 1, edgesAndCorners};
    if (BorderIsNoOp(*this, a)) return 0;
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        const int nz = resolution.z;
        for (int s = 1; s < nz - 1; ++s) BorderSlice<d>(*this, s, a);
        BorderSlice<d>(*this, 0, a);
        BorderSlice<d>(*this, nz - 1, a);
    });
    return 0;
}

int KSVGrid::BorderInPlace(int slice, unsigned short zeroFaces, unsigned short copyFaces,
                           unsigned short negatedFaces, bool fromSecondLayer, bool edgesAndCorners)
{
    if (!cells) return ksverr::kInvalidState;
    if (slice < 0 || slice >= resolution.z) return 0;
    const BorderArgs a{zeroFaces, copyFaces, negatedFaces, fromSecondLayer ? 2 : 1, edgesAndCorners};
    if (BorderIsNoOp(*this, a)) return 0;
    ForDepth(bitDepth, [&](auto D) { BorderSlice<decltype(D)::value>(*this, slice, a); });
    return 0;
}
