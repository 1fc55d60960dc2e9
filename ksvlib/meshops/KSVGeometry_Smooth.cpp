// Neighbour averaging of per-vertex data (the kernel every smoothing and blur
// rests on), position smoothing and smoothing weighted by facing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {


// One pass over arrays of `Lanes` scalars per vertex. Float data is averaged
// in float, double data in double.
template <typename S, int Lanes>
void AveragePass(const S* in, S* out, int begin, int end, const int* adjNum, int* const* adj, float amount,
                 const float* weights)
{
    // In the unweighted case a vertex keeps `1 - amount` of its own value and takes `amount` split
    // evenly over its neighbours; with amount 0.5 and four neighbours that is 0.5 of its own and
    // 0.125 of each neighbour.
    const S keep = static_cast<S>(1) - static_cast<S>(amount);
    for (int v = begin; v < end; ++v) {
        const S* own = in + static_cast<int64_t>(v) * Lanes;
        S* dst = out + static_cast<int64_t>(v) * Lanes;
        const int k = adjNum[v];
        // A vertex with no neighbours is copied unchanged, which also keeps `k` from dividing by
        // zero below.
        if (k <= 0) {
            for (int l = 0; l < Lanes; ++l) dst[l] = own[l];
            continue;
        }
        S sum[Lanes] = {};
        const int* list = adj[v];
        // Neighbour values are read only from `in`, so a pass never sees values it has just
        // written, whatever the order of vertices or blocks.
        for (int j = 0; j < k; ++j) {
            const S* nb = in + static_cast<int64_t>(list[j]) * Lanes;
            for (int l = 0; l < Lanes; ++l) sum[l] += nb[l];
        }
        if (!weights) {
            // Folding `amount / k` into one factor gives the neighbours' mean times `amount`.
            const S f = static_cast<S>(amount) / static_cast<S>(k);
            for (int l = 0; l < Lanes; ++l) dst[l] = sum[l] * f + keep * own[l];
        } else {
            // The per-vertex weight scales `amount` and is clamped to 0..1. With amount 0.8 and
            // weight 1.5 the product 1.2 becomes 1, so the vertex takes its neighbours' mean
            // outright. A negative product becomes 0, so the vertex keeps its value.
            S w = static_cast<S>(amount * weights[v]);
            w = w < 0 ? 0 : (w > 1 ? 1 : w);
            for (int l = 0; l < Lanes; ++l) dst[l] = (sum[l] / static_cast<S>(k)) * w + (1 - w) * own[l];
        }
    }
}

// Halves are averaged in float and stored back (a zero of either sign as +0).
void AveragePassHalf(const KSVHalf* in, KSVHalf* out, int begin, int end, const int* adjNum, int* const* adj,
                     float amount, const float* weights)
{
    const float keep = 1.0f - amount;
    for (int v = begin; v < end; ++v) {
        const int k = adjNum[v];
        if (k <= 0) {
            out[v] = in[v];
            continue;
        }
        float sum = 0.0f;
        const int* list = adj[v];
        // Halves are widened to float for the sum, so the sum is not rounded to half after each
        // neighbour.
        for (int j = 0; j < k; ++j) sum += in[list[j]].ToFloat();
        const float own = in[v].ToFloat();
        float r;
        if (!weights) {
            r = sum * (amount / static_cast<float>(k)) + keep * own;
        } else {
            float w = amount * weights[v];
            w = w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
            r = (sum / static_cast<float>(k)) * w + (1.0f - w) * own;
        }
        out[v] = KSVHalf(r);
    }
}

void RunBlock(ksv_enum_dataTypeFormats type, const void* in, void* out, int b, int e, const int* adjNum,
              int* const* adj, float amount, const float* weights)
{
    // SmoothPerVertexData refuses any format for which ElementBytes gives 0 before a pass runs, so
    // from there only the five listed cases arrive.
    switch (type) {
    case ksv_dataTypeVector3f:
        AveragePass<float, 3>(static_cast<const float*>(in), static_cast<float*>(out), b, e, adjNum, adj, amount,
                              weights);
        break;
    case ksv_dataTypeColor4f:
        AveragePass<float, 4>(static_cast<const float*>(in), static_cast<float*>(out), b, e, adjNum, adj, amount,
                              weights);
        break;
    case ksv_dataTypeFloat:
        AveragePass<float, 1>(static_cast<const float*>(in), static_cast<float*>(out), b, e, adjNum, adj, amount,
                              weights);
        break;
    case ksv_dataTypeDouble:
        AveragePass<double, 1>(static_cast<const double*>(in), static_cast<double*>(out), b, e, adjNum, adj,
                               amount, weights);
        break;
    case ksv_dataTypeHalf:
        AveragePassHalf(static_cast<const KSVHalf*>(in), static_cast<KSVHalf*>(out), b, e, adjNum, adj, amount,
                        weights);
        break;
    default: break;
    }
}

// Every vertex's value is computed from the input alone, so the blocks may
// run on any threads.
void RunPass(ksv_enum_dataTypeFormats type, const void* in, void* out, int n, const int* adjNum, int* const* adj,
             float amount, const float* weights, ksv_enum_threading threading)
{
    // The vertex range is cut into blocks and handed out according to `threading`. The bounds fit
    // in int because `n` is an int.
    ksvthread::ForBlocks(threading, n, [&](int64_t b, int64_t e) {
        RunBlock(type, in, out, static_cast<int>(b), static_cast<int>(e), adjNum, adj, amount, weights);
    });
}

// Gives the size of one element, which sizes the scratch array; 0 marks a format this smoothing
// cannot average.
int64_t ElementBytes(ksv_enum_dataTypeFormats type)
{
    switch (type) {
    case ksv_dataTypeVector3f: return sizeof(KSVVector3f);
    case ksv_dataTypeColor4f: return sizeof(KSVColor4f);
    case ksv_dataTypeHalf: return sizeof(KSVHalf);
    case ksv_dataTypeFloat: return sizeof(float);
    case ksv_dataTypeDouble: return sizeof(double);
    default: return 0;
    }
}

inline KSVVector3f Unit(const KSVVector3f& v, float len) { return KSVVector3f{v.x / len, v.y / len, v.z / len}; }

}  // namespace

int KSVGeometry::SmoothPerVertexData(float amount, const float* weights, int iterations, void* data, int count,
                                     ksv_enum_dataTypeFormats type)
{
    // When there is nothing to smooth, the call returns 0 and leaves the data untouched; only
    // after this are the array and its length checked.
    if (!vertPos || numVert < 2 || numPoly <= 0 || amount <= 0.0f || iterations <= 0) return 0;
    if (!data || count != numVert) return ksverr::kIllegalParameter;
    const int64_t elemBytes = ElementBytes(type);
    if (elemBytes == 0) return ksverr::kUnsupportedDataType;
    const int* adjNum = _DynGetVertAdjVertNum();
    if (!adjNum) return ksverr::kDynVertAdjVertNum;
    int* const* adj = _DynGetVertAdjVertArr();
    if (!adj) return ksverr::kDynVertAdjVertArr;
    // Capping `amount` at 1 keeps the unweighted own-value share `1 - amount` from going negative.
    if (amount > 1.0f) amount = 1.0f;

    void* scratch = ksvmem::Malloc(memory, elemBytes * numVert);
    if (!scratch) return ksverr::kMemory;
    // Ping-pong: even iterations write the scratch, odd ones the caller's array.
    for (int it = 0; it < iterations; ++it) {
        // Each pass reads one buffer and writes the other, so input and output never alias within
        // a pass.
        const bool toScratch = (it & 1) == 0;
        RunPass(type, toScratch ? data : scratch, toScratch ? scratch : data, numVert, adjNum, adj, amount, weights,
                threading);
    }
    // An odd count leaves the last result in the scratch array. With three iterations the passes
    // run data→scratch, scratch→data, then data→scratch, so the result is copied back.
    if (iterations & 1) std::memcpy(data, scratch, static_cast<size_t>(elemBytes * numVert));
    ksvmem::FreeBlock(memory, scratch);
    return 0;
}

int KSVGeometry::Modify_Smooth(float strength, int iterations)
{
    if (!vertPos || numVert < 2 || numPoly <= 0 || strength <= 0.0f || iterations <= 0) return 0;
    const int rc = SmoothPerVertexData(strength, nullptr, iterations, vertPos, numVert, ksv_dataTypeVector3f);
    // Positions may have moved, so every derived array is cleared, including when smoothing failed
    // partway.
    _DynClear(resetAll);
    return rc;
}

int KSVGeometry::Modify_SmoothFacingSurface(float amount, float exponent, int iterations,
                                            const KSVVector3f& direction)
{
    if (!vertPos || numVert < 2 || numPoly <= 0 || amount <= 0.0f || iterations <= 0) return 0;
    KSVVector3f dir = direction;
    const float len = dir.Length();
    // A direction shorter than 1e-15 cannot be normalised, so the weights are measured against +Y
    // instead.
    dir = len < 1e-15f ? KSVVector3f{0.0f, 1.0f, 0.0f} : Unit(dir, len);

    const KSVVector3f* nrm = _DynGetVertNrm();
    if (!nrm) {
        // Derived data is cleared on this early return as on every other path after the guard.
        _DynClear(resetAll);
        return ksverr::kDynVertNrm;
    }
    float* weights = ksvmem::Alloc<float>(memory, numVert);
    if (!weights) {
        _DynClear(resetAll);
        return ksverr::kMemory;
    }
    // Each weight is the facing factor raised to `1 / exponent`. With exponent 2, a facing of 0.25
    // gives a weight of 0.5.
    const float inverse = exponent == 1.0f ? 1.0f : 1.0f / exponent;
    for (int v = 0; v < numVert; ++v) {
        // Vertices whose normals point away from the direction get a factor of 0, so they keep
        // their positions.
        const float f = std::max(0.0f, dir.Dot(nrm[v]));
        if (exponent == 1.0f)
            weights[v] = f;
        else if (exponent >= 1e-9f)
            weights[v] = static_cast<float>(std::pow(static_cast<double>(f), static_cast<double>(inverse)));
        else  // only vertices facing the direction exactly keep a weight
            weights[v] = static_cast<float>(std::pow(static_cast<double>(f), 1e9));
    }
    const int rc = SmoothPerVertexData(amount, weights, iterations, vertPos, numVert, ksv_dataTypeVector3f);
    // The weights are freed on both success and failure, since the code from the smoothing is
    // returned only afterwards.
    ksvmem::Free(memory, weights);
    _DynClear(resetAll);
    return rc;
}
