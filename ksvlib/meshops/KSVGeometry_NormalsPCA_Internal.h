#pragma once
// Parts of the normals by principal components shared with their tests: the
// gathering, the centres' blocks, the weight bases and moment sums (in lanes
// and plain), and the flatness sum in its general projective form and the
// shortcut taken for the frames that rotations give, which yields the same
// bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvpca {

// The neighbourhood of centre v in state s: the flags of the previous centre
// reset, v marked and recorded, then the gathering step on each vertex
// adjacent to v in turn, taken as one depth-first walk whose bottom is v's
// adjacency. The mesh's vertex adjacency must be computed.
void Gather(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, int v);

// The same neighbourhood, the visits marked by writing v + 1 into `stamps`
// (one int per vertex, none of them v + 1 before) instead of flags: no flags
// to reset, and the state's flags and visited list are not used. Each
// vertex may be the centre once per stamp array.
void GatherStamped(const KSVGeometry& g, KSVGeometry::pcaNrm_neighbors& s, int* stamps, int v);

// Starts of the centres' blocks over [0, n), then n: blocks of `length`,
// except on a team the last two per thread, a sixteenth as long, and the two
// per thread before them, a quarter as long, so that the threads run out of
// work at nearly the same time.
inline std::vector<int64_t> CentreBlocks(int64_t n, int64_t length, int threads)
{
    std::vector<int64_t> tail{n};
    int64_t end = n;
    if (threads > 1)
        for (const int64_t tier : {std::max<int64_t>(1, length / 16), std::max<int64_t>(1, length / 4)})
            for (int i = 0; i < 2 * threads && end > 0; ++i) {
                end = std::max<int64_t>(0, end - tier);
                tail.push_back(end);
            }
    std::vector<int64_t> starts;
    for (int64_t first = 0; first < end; first += length) starts.push_back(first);
    starts.insert(starts.end(), tail.rbegin(), tail.rend());
    return starts;
}

// The confidence smoothing's half steps of vertices [lo, hi): each the mean
// of its own value and its neighbours' mean (their sum in list order from
// +0), or its own value where it has no neighbours. Eight vertices at a time
// where the processor allows, with the bits of HalfStepsPlain.
void HalfSteps(const float* from, float* to, int lo, int hi, const int* adjNum, int* const* adj);
void HalfStepsPlain(const float* from, float* to, int lo, int hi, const int* adjNum, int* const* adj);

// The blend of normal n towards the new normal m by confidence c:
// n (1 - c) + c m, renormalised.
inline KSVVector3f Blended(const KSVVector3f& n, const KSVVector3f& m, float c)
{
    KSVVector3f r{n.x * (1.0f - c) + c * m.x, n.y * (1.0f - c) + c * m.y, n.z * (1.0f - c) + c * m.z};
    const float len = r.Length();
    if (len >= 1e-15f) r = {r.x / len, r.y / len, r.z / len};
    return r;
}

// Whether the blend at confidence c gives the same bits for every finite
// new normal m: at c = 0 (or -0) it adds c m, a zero, to n times 1, and the
// zero's sign shows only where a component of n is -0.
inline bool BlendKeeps(float c, const KSVVector3f& n)
{
    const auto negativeZero = [](float x) { return x == 0.0f && std::signbit(x); };
    return c == 0.0f && !negativeZero(n.x) && !negativeZero(n.y) && !negativeZero(n.z);
}

// Mean of x and 3x^2 - 2x^3: 0, 0.5 and 1 at 0, 0.5 and 1 (the weights'
// and the confidences' ramp, in float and double).
inline float Smoothstep(float x) { return 0.5f * x * (x * (3.0f - 2.0f * x) + 1.0f); }
inline double Smoothstep(double x) { return 0.5 * x * (x * (3.0 - 2.0 * x) + 1.0); }

// The base of a record's weight from its squared distance: weights peak at
// half the radius and vanish at the centre and the rim. t = 2 d / radius
// when t <= 1, else 2 - t (the smaller of the two, taken without a branch
// the processor would guess wrong for about every third record), through
// the smoothstep 0.5 t (t (3 - 2 t) + 1); 0 outside (0, radius).
inline double WeightBase(float distanceSq, double radius)
{
    const float d = std::sqrt(distanceSq);
    if (!(static_cast<double>(d) < radius && d > 0.0f)) return 0.0;
    const double t = 2.0 * d / radius;
    return Smoothstep(std::min(t, 2.0 - t));
}

// The bases of records[j] for j < n, into bases[j]: four at a time where
// the processor allows, with the bits of WeightBasesPlain.
void WeightBases(const KSVGeometry::pcaNrm_record* records, int n, double radius, double* bases);
void WeightBasesPlain(const KSVGeometry::pcaNrm_record* records, int n, double radius, double* bases);

// The weight sum and the weighted second moments of the records' offsets
// (W, xx, xy, xz, yy, yz, zz), each summed in record order.
void MomentSumsPlain(const KSVGeometry::pcaNrm_record* records, int n, double sums[7]);

// The flat-case normal average's sums over the records, in record order:
// each neighbour normal k = normals[vertex] facing the centre's normal nv
// (k.nv > 0, or not a number) adds a k to `sum` and a to `A`, where a is the
// record's weight, scaled by the smoothstep of 2 k.nv below k.nv = 0.5.
// Both are added to as given.
void NeighbourNormalSumPlain(const KSVGeometry::pcaNrm_record* records, int n, const KSVVector3f* normals,
                             const KSVVector3f& nv, KSVVector3f& sum, double& A);

// Both sums above of the same records in one pass (the moments' sums side by
// side in lanes, the normals four records at a time, where the processor
// allows), with the bits of CentreSumsPlain: the two plain roads one after
// the other. Record i's weight is read from weights[i], not from the record:
// the weights as computed, side by side, need not be stored into the
// records of a centre whose sums settle it.
void CentreSums(const KSVGeometry::pcaNrm_record* records, const double* weights, int n,
                const KSVVector3f* normals, const KSVVector3f& nv, double moments[7], KSVVector3f& sum, double& A);
void CentreSumsPlain(const KSVGeometry::pcaNrm_record* records, int n, const KSVVector3f* normals,
                     const KSVVector3f& nv, double moments[7], KSVVector3f& sum, double& A);

// A later pass's normal average: of a centre's records, those the sum
// reads (their normal's dot with nv not at most 0: facing the centre, or
// not a number), side by side, each with its place among the records, its
// dot, its normal and (filled by the caller) its weight.
struct FacingRecords
{
    int* place;
    float* dot;
    KSVVector3f* normal;
    double* weight;
};

// The records of records[0, n) facing nv into f (room for n of each), in
// record order; their count.
int GatherFacing(const KSVGeometry::pcaNrm_record* records, int n, const KSVVector3f* normals, const KSVVector3f& nv,
                 const FacingRecords& f);

// NeighbourNormalSumPlain's sums over the first `count` records of f, with
// their weights f.weight: the same additions in the same order, those of
// the records facing away left out as it leaves them out.
void FacingSum(const FacingRecords& f, int count, KSVVector3f& sum, double& A);

// Sum of weight * |distance from the plane| over the records, each offset
// taken through the inverse frame (its third column z, fourth column h) as
// a projective point.
inline double PlaneDistanceSumProjective(const KSVGeometry::pcaNrm_record* records, int n, const float z[4],
                                         const float h[4])
{
    double D = 0.0;
    for (int i = 0; i < n; ++i) {
        const KSVGeometry::pcaNrm_record& r = records[i];
        const float px = r.offset[0], py = r.offset[1], pz = r.offset[2];
        const float w = px * h[0] + py * h[1] + pz * h[2] + h[3];
        D += r.weight * std::fabs((px * z[0] + py * z[1] + pz * z[2] + z[3]) / w);
    }
    return D;
}

// The same sum for records whose offsets are all finite (a record holds an
// offset only when its squared length stayed below the squared radius).
// With the fourth column (0, 0, 0, h3), h3 finite and non-zero, the
// homogeneous w is exactly h3 for every finite offset, and a zero z3 can
// only flip the sign of a zero, which the absolute value drops: the
// translation is not added, and the division by w not done where h3 is 1.
inline double PlaneDistanceSum(const KSVGeometry::pcaNrm_record* records, int n, const float z[4], const float h[4])
{
    const bool affine = h[0] == 0.0f && h[1] == 0.0f && h[2] == 0.0f && std::isfinite(h[3]) && h[3] != 0.0f &&
                        z[3] == 0.0f;
    if (!affine) return PlaneDistanceSumProjective(records, n, z, h);
    double D = 0.0;
    if (h[3] == 1.0f) {
        for (int i = 0; i < n; ++i) {
            const KSVGeometry::pcaNrm_record& r = records[i];
            const float d = r.offset[0] * z[0] + r.offset[1] * z[1] + r.offset[2] * z[2];
            D += r.weight * std::fabs(d);
        }
    } else {
        const float w = h[3];
        for (int i = 0; i < n; ++i) {
            const KSVGeometry::pcaNrm_record& r = records[i];
            const float d = (r.offset[0] * z[0] + r.offset[1] * z[1] + r.offset[2] * z[2]) / w;
            D += r.weight * std::fabs(d);
        }
    }
    return D;
}

}  // namespace ksvpca
