// Iso-surface extraction into a triangle soup: the entry and the choice of
// roads. Two walks over the same cubes: the first counts (tables only, no
// interpolation) so that the arrays are allocated once at their exact size,
// the second emits.
//
// The walk is the speed of the whole: most cubes of a field are all inside or
// all outside. Each row of cells becomes a bit row of inside flags (64 cells
// per word); a cube row is then four bit rows, and the cubes that are neither
// all inside nor all outside come out of a few word operations. Only those
// cubes read their values. Bit rows are shared between neighbouring cube rows
// of one slice.
//
// A call chooses its roads by the instruction-set level at two dispatch
// points, both here: BitRoadFor (the walks' bit rows) and NormalRoadsFor (the
// vertex normals, once the count is known). Every road gives the plain one's
// bytes.
//
// The other files of the set: KSVGrid_Polygonize_Bits.h (the inside bit
// rows), KSVGrid_Polygonize_Walk.h (the cube walk and its steps),
// KSVGrid_Polygonize_Memo.h (the edge memo), KSVGrid_Polygonize_Normals.h and
// .cpp (the vertex normals, their batch and the finite check),
// KSVGrid_Polygonize_Lanes.cpp (the batch's lane roads) and
// KSVGrid_PolygonizeNormals_Kernel.h (the grid-line kernel on lanes).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVPlatform.h"
#include "ksvlib/grid/raster/KSVGrid_Polygonize_Walk.h"
#include "ksvlib/grid/raster/KSVPolygonise_Internal.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;
using namespace ksvsurf;

namespace {

constexpr int64_t kMaxTriangles = int64_t(1) << 30;

// The dispatch point of the walks' bit rows, once per call: sixteen floats at
// a time with AVX-512, else four (or sixteen 8-bit cells) with SSE2; half
// cells and the plain level compare one by one.
inline BitRoad BitRoadFor(int depth)
{
#if KSV_X86_TARGETS
    if (depth == KSVGrid::bitDepth32 && ksvcpu::Road(ksvcpu::kAvx512)) return BitRoad::kAvx512;
    if ((depth == KSVGrid::bitDepth32 || depth == KSVGrid::bitDepth8) && ksvcpu::Road(ksvcpu::kSse2))
        return BitRoad::kSse2;
#else
    (void)depth;
#endif
    return BitRoad::kPlain;
}

// The dispatch point of a call's normal roads, once the counting walk has
// told whether the normals are many enough for the finite check and the
// batches: each road is asked for only where the call takes it.
NormalRoads NormalRoadsFor(const KSVGrid& F, float h, bool normals, bool many, bool tetrahedral)
{
    NormalRoads r;
#if KSV_X86_TARGETS
    if (!normals || F.bitDepth != KSVGrid::bitDepth32) return r;
    r.interiorAvx = ksvcpu::Road(ksvcpu::kAvx);
    r.finiteAvx2 = many && ksvcpu::Road(ksvcpu::kAvx2);
    if (many && !tetrahedral && NormalBatch::LanesFit(F)) {
        // With a step of one cell every vertex takes the full differences,
        // which run on four lanes (EvaluateLanes).
        if (h != 1.0f && ksvcpu::Road(ksvcpu::kAvx512))
            r.lanes = LaneRoad::kEight;
        else if (ksvcpu::Road(ksvcpu::kAvx2))
            r.lanes = LaneRoad::kFour;
    }
#else
    (void)F, (void)h, (void)normals, (void)many, (void)tetrahedral;
#endif
    return r;
}

// The arrays a call hands out. Every failure leaves the count at 0 and no
// array handed out.
struct Handout
{
    KSVVector3f** vertices;
    KSVVector3f** normals;
    int* triangles;
    KSVMemory* memory;

    int Fail(int code) const
    {
        *triangles = 0;
        if (vertices && *vertices) ksvmem::Free(*memory, *vertices);
        if (normals && *normals) ksvmem::Free(*memory, *normals);
        return code;
    }
};

// The cubes a call walks: the index bounds held to the interior. False when
// there are none.
bool CubeRegion(const KSVVector3i& resolution, const KSVVector3i* minIndex, const KSVVector3i* maxIndex,
                KSVVector3i& lo, KSVVector3i& hi)
{
    lo = {1, 1, 1};
    hi = {resolution.x - 3, resolution.y - 3, resolution.z - 3};
    if (minIndex) lo = {std::max(minIndex->x, 1), std::max(minIndex->y, 1), std::max(minIndex->z, 1)};
    if (maxIndex) hi = {std::min(maxIndex->x, hi.x), std::min(maxIndex->y, hi.y), std::min(maxIndex->z, hi.z)};
    return !(hi.x < lo.x || hi.y < lo.y || hi.z < lo.z);
}

// Placement of two grids: cell size and box corners equal (NaN never equal).
bool SamePlacement(const KSVGrid& a, const KSVGrid& b)
{
    return a.cellSize == b.cellSize && a.boxMin == b.boxMin && a.boxMax == b.boxMax;
}

// The arrays, each at its exact size (a block of at least one byte when
// there is nothing, so an empty surface is no allocation failure); the
// normal grid is checked before the normals' array is taken.
int AllocateSoup(const KSVGrid& g, const KSVGrid* normalGrid, int64_t total, const Handout& out)
{
    const int64_t bytes = total * 3 * static_cast<int64_t>(sizeof(KSVVector3f));
    *out.vertices = static_cast<KSVVector3f*>(ksvmem::Malloc(*out.memory, bytes));
    if (!*out.vertices) return ksverr::kMemory;
    if (!out.normals) return 0;
    if (normalGrid) {
        if (!normalGrid->cells) return ksverr::kInvalidState;
        if (normalGrid->bitDepth != g.bitDepth) return ksverr::kBitDepthMismatch;
        if (!(normalGrid->resolution == g.resolution)) return ksverr::kGridResolutionMismatch;
        if (!SamePlacement(*normalGrid, g)) return ksverr::kGridPlacementMismatch;
    }
    *out.normals = static_cast<KSVVector3f*>(ksvmem::Malloc(*out.memory, bytes));
    if (!*out.normals) return ksverr::kMemory;
    return 0;
}

// The emitting walk into vout (and nout, with normals).
void Emit(const KSVGrid& g, const KSVGrid& F, const KSVVector3i& lo, const KSVVector3i& hi, float iso, float h,
          bool tetrahedral, BitRoad bits, const Census& census, KSVVector3f* vout, KSVVector3f* nout)
{
    const int64_t total = census.total;
    // The check reads every cell once: it pays only where the surface has
    // triangles enough for the cells read (the bound was found on spheres and
    // noisy fields).
    const bool many = nout && total > 0 && total * 128 >= F.sliceXY * F.resolution.z;
    const Surface s{g, F, lo, hi, ksvsurf::IsoCut(iso), h, tetrahedral, bits, NormalRoadsFor(F, h, nout != nullptr, many, tetrahedral)};
    // Marching cubes ask for their normals during the walk and have them
    // worked out in batches where the batches run in lanes.
    const bool lanes = s.roads.lanes != LaneRoad::kNone;
    EdgeNormals memo(nout && !tetrahedral && total > 0, lanes, g, lo, hi);
    NormalBatch batch(memo.Active() && memo.Deferrable() ? s.roads.lanes : LaneRoad::kNone);
    batch.Into(nout);
    FiniteCheck check(F, census.cutLo, census.cutHi, h, many, int64_t(hi.y) - lo.y + 1, s.roads.finiteAvx2);
    if (batch.Active())
        check.Ahead();
    else
        check.Whole(many);
    ForDepth(g.bitDepth, [&](auto Dc) {
        Emitter<decltype(Dc)::value> emit(s, memo, batch, check);
        if (batch.Active())
            emit.RunBatched(vout, census.cutRows.get());
        else
            emit.RunCubeByCube(vout, nout, census.cutRows.get());
    });
}

}  // namespace

int KSVGrid::Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue,
                        float normalStep, const KSVGrid* normalGrid, KSVVector3f** outVertices,
                        KSVVector3f** outNormals, int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory,
                        bool tetrahedral) const
{
    return Polygonize(minIndex, maxIndex, isoValue, normalStep, normalGrid, outVertices, outNormals,
                      outTriangleCount, countGrid, memory, tetrahedral, nullptr, nullptr);
}

// A vertex lies on its cube (give or take a rounding), and its normal's
// samples at +-|step| read the cells from floor(-|step|) below to
// floor(|step|) + 1 above it.
int KSVGrid::NormalGridMargin(float normalStep) { return static_cast<int>(std::ceil(std::fabs(normalStep))) + 2; }

// Two walks over the same cubes: the first counts, the second emits.
int KSVGrid::Polygonize(const KSVVector3i* minIndex, const KSVVector3i* maxIndex, float isoValue,
                        float normalStep, const KSVGrid* normalGrid, KSVVector3f** outVertices,
                        KSVVector3f** outNormals, int* outTriangleCount, KSVGrid* countGrid, KSVMemory& memory,
                        bool tetrahedral, PolygonizeReadyFn ready, void* user) const
{
    if (!outTriangleCount) return ksverr::kIllegalParameter;
    *outTriangleCount = 0;
    if (outVertices) *outVertices = nullptr;
    if (outNormals) *outNormals = nullptr;
    const Handout out{outVertices, outNormals, outTriangleCount, &memory};
    if (!cells || !ValidDepth(bitDepth)) return out.Fail(ksverr::kInvalidState);
    KSVVector3i lo, hi;
    if (!CubeRegion(resolution, minIndex, maxIndex, lo, hi)) return 0;

    int8_t* counts = nullptr;
    if (countGrid) {
        // Laying the count grid out would free the cells being read.
        if (countGrid == this || countGrid == normalGrid) return out.Fail(ksverr::kNotInPlace);
        const int code = countGrid->Set(KSVVector3i{hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1},
                                        bitDepth8, nullptr, false, false);
        if (code) return out.Fail(code);
        counts = static_cast<int8_t*>(countGrid->cells);
    }

    const BitRoad bits = BitRoadFor(bitDepth);
    const uint8_t* table = tetrahedral ? ksvsurf::kTetraTriangles : ksvsurf::kCubeTriangles;
    Census census;
    ForDepth(bitDepth, [&](auto Dc) {
        census = Count<decltype(Dc)::value>(*this, lo, hi, isoValue, bits, table, counts, outVertices != nullptr,
                                            ready || outNormals);
    });
    if (census.total > kMaxTriangles) return out.Fail(ksverr::kTooManyTriangles);
    *outTriangleCount = static_cast<int>(census.total);
    if (!outVertices) return 0;
    if (ready) {
        if (census.cutHi.x < census.cutLo.x) {
            census.cutLo = {0, 0, 0};
            census.cutHi = {-1, -1, -1};
        }
        if (const int code = ready(user, census.cutLo, census.cutHi)) return out.Fail(code);
    }
    if (const int code = AllocateSoup(*this, normalGrid, census.total, out)) return out.Fail(code);
    Emit(*this, normalGrid ? *normalGrid : *this, lo, hi, isoValue, normalStep, tetrahedral, bits, census,
         *outVertices, outNormals ? *outNormals : nullptr);
    return 0;
}
