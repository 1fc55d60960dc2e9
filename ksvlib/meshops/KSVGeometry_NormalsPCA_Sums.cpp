// A centre's weight bases and weighted moments, several records or sums at
// a time where the processor allows: every lane does the plain road's
// operations in its order, so both roads give the same bits.
#include <cmath>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

namespace {

using Record = KSVGeometry::pcaNrm_record;

#if KSV_X86_TARGETS
// Four bases at a time: root, ratio, the smaller of t and 2 - t and the
// smoothstep on four doubles, the range test as a mask.
KSV_TARGET_AVX2 int WeightBasesAvx2(const Record* records, int n, double radius, double* bases)
{
    const __m256d R = _mm256_set1_pd(radius), zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0),
                  two = _mm256_set1_pd(2.0), three = _mm256_set1_pd(3.0), half = _mm256_set1_pd(0.5);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128 d2 = _mm_setr_ps(records[j].distance, records[j + 1].distance, records[j + 2].distance,
                                      records[j + 3].distance);
        const __m256d d = _mm256_cvtps_pd(_mm_sqrt_ps(d2));
        const __m256d in = _mm256_and_pd(_mm256_cmp_pd(d, R, _CMP_LT_OQ), _mm256_cmp_pd(d, zero, _CMP_GT_OQ));
        const __m256d t = _mm256_div_pd(_mm256_mul_pd(two, d), R);
        // The smaller of t and u as std::min(t, u) takes it: u where u < t.
        const __m256d x = _mm256_min_pd(_mm256_sub_pd(two, t), t);
        const __m256d inner = _mm256_add_pd(_mm256_mul_pd(x, _mm256_sub_pd(three, _mm256_mul_pd(two, x))), one);
        const __m256d s = _mm256_mul_pd(_mm256_mul_pd(half, x), inner);
        _mm256_storeu_pd(bases + j, _mm256_and_pd(in, s));
    }
    return j;
}

// Per record, the products (w ox) ox, (w ox) oy, (w ox) oz, (w oy) oy in one
// register and (w oy) oz, (w oz) oz, (w 1) 1 in another, each lane added to
// its own sum in record order.
struct MomentLanes
{
    __m256d a, b;
};
KSV_TARGET_AVX2 inline MomentLanes NoMoments() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
KSV_TARGET_AVX2 inline void AddMoments(MomentLanes& m, const Record& r, const double& weight)
{
    // The offset and the distance after it, as four doubles.
    const __m256d o = _mm256_cvtps_pd(_mm_loadu_ps(r.offset));
    const __m256d w = _mm256_broadcast_sd(&weight);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d p = _mm256_mul_pd(w, _mm256_permute4x64_pd(o, _MM_SHUFFLE(1, 0, 0, 0)));
    m.a = _mm256_add_pd(m.a, _mm256_mul_pd(p, _mm256_permute4x64_pd(o, _MM_SHUFFLE(1, 2, 1, 0))));
    const __m256d q = _mm256_blend_pd(_mm256_permute4x64_pd(o, _MM_SHUFFLE(3, 3, 2, 1)), one, 0xC);
    const __m256d r2 = _mm256_blend_pd(_mm256_permute4x64_pd(o, _MM_SHUFFLE(3, 3, 2, 2)), one, 0xC);
    m.b = _mm256_add_pd(m.b, _mm256_mul_pd(_mm256_mul_pd(w, q), r2));
}
KSV_TARGET_AVX2 inline void StoreMoments(const MomentLanes& m, double sums[7])
{
    alignas(32) double lo[4], hi[4];
    _mm256_store_pd(lo, m.a);
    _mm256_store_pd(hi, m.b);
    sums[0] = hi[2];
    sums[1] = lo[0];
    sums[2] = lo[1];
    sums[3] = lo[2];
    sums[4] = lo[3];
    sums[5] = hi[0];
    sums[6] = hi[1];
}

// Four records a step: their normals turned into x, y and z lanes for the
// dot products, the weights' factors on four doubles with the branches as
// masks, each term masked out where the plain road skips the record, then
// turned back and added one record after another. A term masked out adds
// +0, which leaves the sums as they are: a sum starting at +0 never becomes
// -0 in round-to-nearest.
struct NormalLanes
{
    __m128 nx, ny, nz;
    __m128 s;  // x, y, z and +0
    double a;
};
KSV_TARGET_AVX2 inline NormalLanes StartNormals(const KSVVector3f& nv, const KSVVector3f& sum,
                                                                double A)
{
    return {_mm_set1_ps(nv.x), _mm_set1_ps(nv.y), _mm_set1_ps(nv.z), _mm_setr_ps(sum.x, sum.y, sum.z, 0.0f), A};
}
// A normal as (x, y, z, +0): x and y in one 8-byte load, z inserted from
// a 4-byte one. (A masked 16-byte load does it in one instruction, but some
// processors take several times as long over it.)
KSV_TARGET_AVX2 inline __m128 NormalLoad(const KSVVector3f& k)
{
    const __m128 xy = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&k.x)));
    return _mm_insert_ps(xy, _mm_load_ss(&k.z), 0x20);
}
KSV_TARGET_AVX2 inline void AddNormals4(NormalLanes& l, const Record* records,
                                                        const KSVVector3f* normals, __m256d w)
{
    const __m128 zeroF = _mm_setzero_ps(), twoF = _mm_set1_ps(2.0f);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0), two = _mm256_set1_pd(2.0),
                  three = _mm256_set1_pd(3.0), half = _mm256_set1_pd(0.5);
    const KSVVector3f& k0 = normals[records[0].vertex];
    const KSVVector3f& k1 = normals[records[1].vertex];
    const KSVVector3f& k2 = normals[records[2].vertex];
    const KSVVector3f& k3 = normals[records[3].vertex];
    __m128 r0 = NormalLoad(k0), r1 = NormalLoad(k1), r2 = NormalLoad(k2), r3 = NormalLoad(k3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    // r0, r1, r2: the x, y and z of the four normals.
    const __m128 dot = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r0, l.nx), _mm_mul_ps(r1, l.ny)), _mm_mul_ps(r2, l.nz));
    const __m256d d = _mm256_cvtps_pd(dot);
    const __m256d t = _mm256_cvtps_pd(_mm_mul_ps(twoF, dot));
    const __m256d smooth = _mm256_mul_pd(
        _mm256_mul_pd(half, t), _mm256_add_pd(_mm256_mul_pd(t, _mm256_sub_pd(three, _mm256_mul_pd(two, t))), one));
    const __m256d factor = _mm256_blendv_pd(smooth, one, _mm256_cmp_pd(d, half, _CMP_GE_OQ));
    const __m256d wa = _mm256_mul_pd(w, factor);
    const __m256d added = _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_NLE_UQ), wa);
    const __m128 af = _mm256_cvtpd_ps(wa);
    const __m128 keep = _mm_cmp_ps(dot, zeroF, _CMP_NLE_UQ);
    __m128 tx = _mm_and_ps(keep, _mm_mul_ps(r0, af)), ty = _mm_and_ps(keep, _mm_mul_ps(r1, af)),
           tz = _mm_and_ps(keep, _mm_mul_ps(r2, af)), tw = zeroF;
    _MM_TRANSPOSE4_PS(tx, ty, tz, tw);
    l.s = _mm_add_ps(l.s, tx);
    l.s = _mm_add_ps(l.s, ty);
    l.s = _mm_add_ps(l.s, tz);
    l.s = _mm_add_ps(l.s, tw);
    // The four terms taken from the register, not through memory: the
    // sum's chain then has no store and load in it.
    const __m128d lo = _mm256_castpd256_pd128(added), hi = _mm256_extractf128_pd(added, 1);
    __m128d a = _mm_set_sd(l.a);
    a = _mm_add_sd(a, lo);
    a = _mm_add_sd(a, _mm_unpackhi_pd(lo, lo));
    a = _mm_add_sd(a, hi);
    a = _mm_add_sd(a, _mm_unpackhi_pd(hi, hi));
    l.a = _mm_cvtsd_f64(a);
}
KSV_TARGET_AVX2 inline void StoreNormals(const NormalLanes& l, KSVVector3f& sum, double& A)
{
    alignas(16) float out[4];
    _mm_store_ps(out, l.s);
    sum = {out[0], out[1], out[2]};
    A = l.a;
}

// Both sums in one pass over the records: the moments' chains of additions
// and the normals' run side by side instead of one after the other.
KSV_TARGET_AVX2 int CentreSumsAvx2(const Record* records, const double* weights, int n,
                                                   const KSVVector3f* normals, const KSVVector3f& nv,
                                                   double moments[7], KSVVector3f& sum, double& A)
{
    MomentLanes m = NoMoments();
    NormalLanes l = StartNormals(nv, sum, A);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        AddNormals4(l, records + i, normals, _mm256_loadu_pd(weights + i));
        AddMoments(m, records[i], weights[i]);
        AddMoments(m, records[i + 1], weights[i + 1]);
        AddMoments(m, records[i + 2], weights[i + 2]);
        AddMoments(m, records[i + 3], weights[i + 3]);
    }
    for (int k = i; k < n; ++k) AddMoments(m, records[k], weights[k]);
    StoreMoments(m, moments);
    StoreNormals(l, sum, A);
    return i;
}

#endif

// The plain roads' loops, record i's weight weightOf(i): the records' own,
// or a separate array's.
template <typename WeightOf>
void NormalSum(const Record* records, int n, WeightOf weightOf, const KSVVector3f* normals, const KSVVector3f& nv,
               KSVVector3f& sum, double& A)
{
    for (int i = 0; i < n; ++i) {
        const Record& r = records[i];
        const KSVVector3f& nk = normals[r.vertex];
        const float dot = nk.Dot(nv);
        if (dot <= 0.0f) continue;
        const double w = weightOf(i);
        const double t = static_cast<double>(2.0f * dot);
        const double a = dot >= 0.5f ? w : w * ksvpca::Smoothstep(t);
        sum += nk * static_cast<float>(a);
        A += a;
    }
}

template <typename WeightOf>
void MomentSum(const Record* records, int n, WeightOf weightOf, double sums[7])
{
    double W = 0.0, sxx = 0.0, sxy = 0.0, sxz = 0.0, syy = 0.0, syz = 0.0, szz = 0.0;
    for (int i = 0; i < n; ++i) {
        const Record& r = records[i];
        const double w = weightOf(i), ox = r.offset[0], oy = r.offset[1], oz = r.offset[2];
        W += w;
        sxx += w * ox * ox;
        sxy += w * ox * oy;
        sxz += w * ox * oz;
        syy += w * oy * oy;
        syz += w * oy * oz;
        szz += w * oz * oz;
    }
    sums[0] = W;
    sums[1] = sxx;
    sums[2] = sxy;
    sums[3] = sxz;
    sums[4] = syy;
    sums[5] = syz;
    sums[6] = szz;
}

}  // namespace

void ksvpca::NeighbourNormalSumPlain(const Record* records, int n, const KSVVector3f* normals, const KSVVector3f& nv,
                                     KSVVector3f& sum, double& A)
{
    NormalSum(records, n, [records](int i) { return records[i].weight; }, normals, nv, sum, A);
}

void ksvpca::WeightBasesPlain(const Record* records, int n, double radius, double* bases)
{
    for (int j = 0; j < n; ++j) bases[j] = WeightBase(records[j].distance, radius);
}

void ksvpca::WeightBases(const Record* records, int n, double radius, double* bases)
{
    int j = 0;
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) j = WeightBasesAvx2(records, n, radius, bases);
#endif
    WeightBasesPlain(records + j, n - j, radius, bases + j);
}

void ksvpca::MomentSumsPlain(const Record* records, int n, double sums[7])
{
    MomentSum(records, n, [records](int i) { return records[i].weight; }, sums);
}

void ksvpca::CentreSumsPlain(const Record* records, int n, const KSVVector3f* normals, const KSVVector3f& nv,
                             double moments[7], KSVVector3f& sum, double& A)
{
    MomentSumsPlain(records, n, moments);
    NeighbourNormalSumPlain(records, n, normals, nv, sum, A);
}

void ksvpca::CentreSums(const Record* records, const double* weights, int n, const KSVVector3f* normals,
                        const KSVVector3f& nv, double moments[7], KSVVector3f& sum, double& A)
{
    const auto weightOf = [weights](int i) { return weights[i]; };
#if KSV_X86_TARGETS
    if (ksvcpu::Road(ksvcpu::kAvx2)) {
        const int i = CentreSumsAvx2(records, weights, n, normals, nv, moments, sum, A);
        NormalSum(records + i, n - i, [weights, i](int k) { return weights[i + k]; }, normals, nv, sum, A);
        return;
    }
#endif
    MomentSum(records, n, weightOf, moments);
    NormalSum(records, n, weightOf, normals, nv, sum, A);
}

int ksvpca::GatherFacing(const Record* records, int n, const KSVVector3f* normals, const KSVVector3f& nv,
                         const FacingRecords& f)
{
    // Every record is written, and counts only where it faces: no branch
    // the processor would guess wrong for about every other record.
    int count = 0;
    for (int i = 0; i < n; ++i) {
        const KSVVector3f nk = normals[records[i].vertex];
        const float dot = nk.Dot(nv);
        f.place[count] = i;
        f.dot[count] = dot;
        f.normal[count] = nk;
        count += !(dot <= 0.0f);
    }
    return count;
}

void ksvpca::FacingSum(const FacingRecords& f, int count, KSVVector3f& sum, double& A)
{
    for (int k = 0; k < count; ++k) {
        const float dot = f.dot[k];
        const double w = f.weight[k];
        const double t = static_cast<double>(2.0f * dot);
        const double a = dot >= 0.5f ? w : w * Smoothstep(t);
        sum += f.normal[k] * static_cast<float>(a);
        A += a;
    }
}
