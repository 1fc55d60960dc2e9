// Out-of-line operations of the matrix types: eigenvalues, inversion and
// rotation builders. Row vectors throughout (v' = v * M).
#include <cmath>
#include <cstring>
#include "ksvlib/foundation/KSVPlatform.h"
#if KSV_X86_TARGETS
#include <emmintrin.h>
#endif

#include "ksvlib/foundation/KSVMath.h"
#include "ksvlib/foundation/KSVMath_AcosLanes.h"
#include "ksvlib/foundation/KSVMatrix.h"
#include "ksvlib/foundation/KSVMatrix_Columns.h"

int KSVMatrix2f::GetEigenvalues(float* values) const
{
    if (!values) return 0;
    const float h = -(m0 + m3) / 2.0f;
    const float det = m0 * m3 - m1 * m2;
    const float disc = h * h - det;
    if (disc < 0.0f) return 0;
    if (disc == 0.0f) {
        values[0] = values[1] = -h;
        return 1;
    }
    const float r = std::sqrt(disc);
    values[0] = -h - r;
    values[1] = r - h;
    return 2;
}

bool KSVMatrix3f::InvertInPlace()
{
    const float c00 = m4 * m8 - m7 * m5;
    const float c01 = -(m3 * m8 - m5 * m6);
    const float c02 = m3 * m7 - m4 * m6;
    const float det = m0 * c00 + m1 * c01 + m2 * c02;
    if (det == 0.0f) return false;
    const float inv = 1.0f / det;
    const KSVMatrix3f a = *this;
    m0 = c00 * inv;
    m1 = (a.m2 * a.m7 - a.m1 * a.m8) * inv;
    m2 = (a.m1 * a.m5 - a.m2 * a.m4) * inv;
    m3 = c01 * inv;
    m4 = (a.m0 * a.m8 - a.m2 * a.m6) * inv;
    m5 = (a.m2 * a.m3 - a.m0 * a.m5) * inv;
    m6 = c02 * inv;
    m7 = (a.m1 * a.m6 - a.m0 * a.m7) * inv;
    m8 = (a.m0 * a.m4 - a.m1 * a.m3) * inv;
    return true;
}

void KSVMatrix3f::SetRotationFromQuaternion(double w, double x, double y, double z)
{
    const double n2 = w * w + x * x + y * y + z * z;
    if (!(n2 > 0.0)) {
        *this = KSVMatrix3f{1, 0, 0, 0, 1, 0, 0, 0, 1};
        return;
    }
    const double inv = 1.0 / std::sqrt(n2);
    w *= inv;
    x *= inv;
    y *= inv;
    z *= inv;
    m0 = static_cast<float>(1.0 - 2.0 * (y * y + z * z));
    m1 = static_cast<float>(2.0 * (x * y + w * z));
    m2 = static_cast<float>(2.0 * (x * z - w * y));
    m3 = static_cast<float>(2.0 * (x * y - w * z));
    m4 = static_cast<float>(1.0 - 2.0 * (z * z + x * x));
    m5 = static_cast<float>(2.0 * (y * z + w * x));
    m6 = static_cast<float>(2.0 * (x * z + w * y));
    m7 = static_cast<float>(2.0 * (y * z - w * x));
    m8 = static_cast<float>(1.0 - 2.0 * (x * x + y * y));
}

int KSVMatrix3f::GetEigenvalues(float* real, float* imaginary, bool refuseSingular) const
{
    if (!real || !imaginary) return 0;
    // Rule of Sarrus.
    const float det = m0 * m4 * m8 + m1 * m5 * m6 + m2 * m3 * m7 - m2 * m4 * m6 - m1 * m3 * m8 - m0 * m5 * m7;
    if (refuseSingular && det == 0.0f) return 0;
    const float tr = m0 + m4 + m8;
    const float c = m1 * m3 + m2 * m6 + m5 * m7 - m0 * m4 - m0 * m8 - m4 * m8;
    return KSVMath::GetRootsOfCubicFunction(-1.0f, tr, c, det, real, imaginary);
}

namespace {

void AxisAngle(KSVMatrix3f& m, float x, float y, float z, float angle)
{
    const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
    m.m0 = x * x * t + c;
    m.m1 = x * y * t - z * s;
    m.m2 = x * z * t + y * s;
    m.m3 = x * y * t + z * s;
    m.m4 = y * y * t + c;
    m.m5 = y * z * t - x * s;
    m.m6 = x * z * t - y * s;
    m.m7 = y * z * t + x * s;
    m.m8 = z * z * t + c;
}

KSVMatrix3f Multiply(const KSVMatrix3f& a, const KSVMatrix3f& b)
{
    return KSVMatrix3f{a.m0 * b.m0 + a.m1 * b.m3 + a.m2 * b.m6, a.m0 * b.m1 + a.m1 * b.m4 + a.m2 * b.m7,
                       a.m0 * b.m2 + a.m1 * b.m5 + a.m2 * b.m8, a.m3 * b.m0 + a.m4 * b.m3 + a.m5 * b.m6,
                       a.m3 * b.m1 + a.m4 * b.m4 + a.m5 * b.m7, a.m3 * b.m2 + a.m4 * b.m5 + a.m5 * b.m8,
                       a.m6 * b.m0 + a.m7 * b.m3 + a.m8 * b.m6, a.m6 * b.m1 + a.m7 * b.m4 + a.m8 * b.m7,
                       a.m6 * b.m2 + a.m7 * b.m5 + a.m8 * b.m8};
}

float ClampedAcos(float c)
{
    double d = c;
    if (d < -1.0) d = -1.0;
    if (d > 1.0) d = 1.0;
    return static_cast<float>(std::acos(d));
}

// Roll angle that turns row `ref` of the first frame onto p, the part of
// the second vector perpendicular to the leading one; signed by k.
float RollAngle(const KSVVector3f& ref, const KSVVector3f& p, const KSVVector3f& k)
{
    const float n = ref.Length() * p.Length();
    float phi = n >= 1e-15f ? ClampedAcos(ref.Dot(p) / n) : 0.0f;
    if (ref.Dot(k) < 0.0f) phi = -phi;
    return phi;
}

}  // namespace

void KSVMatrix3f::SetRotationFromUnitAxisAngle_ambiguous(const KSVVector3f& axis, float angle)
{
    AxisAngle(*this, axis.x, axis.y, axis.z, angle);
}

void KSVMatrix3f::SetRotationFromUnitAxisAngle_ambiguous(const KSVVector3h& axis, float angle)
{
    AxisAngle(*this, axis.x.ToFloat(), axis.y.ToFloat(), axis.z.ToFloat(), angle);
}

void KSVMatrix3f::SetRotationFromDirectionAndUpVector(KSVVector3f d, KSVVector3f u, float roll, bool directionFirst)
{
    constexpr float kPi = 3.1415927f;
    KSVMatrix3f r1, r2;
    if (directionFirst) {
        // First turn x onto the direction, then roll about it until y lies
        // in the plane of the direction and the up vector.
        const float f = std::sqrt(d.z * d.z + d.y * d.y);
        if (f >= 1e-15f)
            AxisAngle(r1, 0.0f, d.z / f, -d.y / f, ClampedAcos(d.x / d.Length()));
        else
            AxisAngle(r1, 0.0f, 1.0f, 0.0f, d.x > 0.0f ? 0.0f : kPi);
        const KSVVector3f k = d.Cross(u);
        const KSVVector3f p = k.Cross(d);
        const float phi = RollAngle(KSVVector3f{r1.m3, r1.m4, r1.m5}, p, k);
        AxisAngle(r2, d.x, d.y, d.z, phi + roll);
    } else {
        // The same with y onto the up vector and x into the plane.
        const float f = std::sqrt(u.z * u.z + u.x * u.x);
        if (f >= 1e-15f)
            AxisAngle(r1, -u.z / f, 0.0f, u.x / f, ClampedAcos(u.y / u.Length()));
        else
            AxisAngle(r1, 0.0f, 0.0f, 1.0f, u.y > 0.0f ? 0.0f : kPi);
        const KSVVector3f k = u.Cross(d);
        const KSVVector3f p = k.Cross(u);
        const float phi = RollAngle(KSVVector3f{r1.m0, r1.m1, r1.m2}, p, k);
        AxisAngle(r2, u.x, u.y, u.z, phi + roll);
    }
    *this = Multiply(r1, r2);
}

#if KSV_X86_TARGETS
namespace {

// Four floats side by side, each operation the scalar one lane by lane (the
// build contracts nothing, and these are single SSE operations).
struct F4
{
    __m128 v;
    F4() = default;
    F4(__m128 a) : v(a) {}
    F4(float a) : v(_mm_set1_ps(a)) {}
};
inline F4 operator+(F4 a, F4 b) { return _mm_add_ps(a.v, b.v); }
inline F4 operator-(F4 a, F4 b) { return _mm_sub_ps(a.v, b.v); }
inline F4 operator*(F4 a, F4 b) { return _mm_mul_ps(a.v, b.v); }
inline F4 operator/(F4 a, F4 b) { return _mm_div_ps(a.v, b.v); }
inline F4 operator-(F4 a) { return _mm_xor_ps(a.v, _mm_set1_ps(-0.0f)); }
inline F4 Sqrt(F4 a) { return _mm_sqrt_ps(a.v); }
// a where the mask is set, else b.
inline F4 Sel(__m128 mask, F4 a, F4 b) { return _mm_or_ps(_mm_and_ps(mask, a.v), _mm_andnot_ps(mask, b.v)); }
inline F4 Load(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }

// ClampedAcos of four cosines: the clamp to [-1, 1] in float is the one in
// double (both ends are floats) and keeps a NaN (the maximum and minimum
// instructions pass on their second operand there).
inline F4 ClampedAcos4(F4 c)
{
    return ksvmath::AcosToFloat4(_mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), c.v)));
}

// AxisAngle with the cosine and sine given.
void AxisAngle4(F4 m[9], F4 x, F4 y, F4 z, F4 c, F4 s)
{
    const F4 t = F4(1.0f) - c;
    m[0] = x * x * t + c;
    m[1] = x * y * t - z * s;
    m[2] = x * z * t + y * s;
    m[3] = x * y * t + z * s;
    m[4] = y * y * t + c;
    m[5] = y * z * t - x * s;
    m[6] = x * z * t - y * s;
    m[7] = y * z * t + x * s;
    m[8] = z * z * t + c;
}

// The cosines and sines of four angles, one library call each as AxisAngle
// makes them.
void CosSin4(const float angle[4], F4& c, F4& s)
{
    float cs[4], sn[4];
    for (int k = 0; k < 4; ++k) {
        cs[k] = std::cos(angle[k]);
        sn[k] = std::sin(angle[k]);
    }
    c = _mm_loadu_ps(cs);
    s = _mm_loadu_ps(sn);
}

}  // namespace
#endif

void ksvmatrix::RotationsFromDirectionAndUp4(const KSVVector3f directions[4], const KSVVector3f ups[4],
                                             const float rolls[4], KSVMatrix3f out[4])
{
#if KSV_X86_TARGETS
    constexpr float kPi = 3.1415927f;
    const KSVVector3f* d4 = directions;
    const KSVVector3f* u4 = ups;
    const F4 dx = Load(d4[0].x, d4[1].x, d4[2].x, d4[3].x), dy = Load(d4[0].y, d4[1].y, d4[2].y, d4[3].y),
             dz = Load(d4[0].z, d4[1].z, d4[2].z, d4[3].z);
    const F4 ux = Load(u4[0].x, u4[1].x, u4[2].x, u4[3].x), uy = Load(u4[0].y, u4[1].y, u4[2].y, u4[3].y),
             uz = Load(u4[0].z, u4[1].z, u4[2].z, u4[3].z);
    // First turn: x onto the direction about (0, z, -y) / f, or about y
    // where the direction lies along x.
    const F4 f = Sqrt(dz * dz + dy * dy);
    const __m128 turned = _mm_cmpge_ps(f.v, _mm_set1_ps(1e-15f));
    const F4 len = Sqrt(dx * dx + dy * dy + dz * dz);
    // The arc cosines on lanes, a lane that takes none fed 1 (whose arc
    // cosine is 0) instead of what it holds, which may be no number.
    const F4 one(1.0f);
    const F4 turnAngle = ClampedAcos4(Sel(turned, dx / len, one));
    const F4 alongAngle = Sel(_mm_cmpgt_ps(dx.v, _mm_setzero_ps()), F4(0.0f), F4(kPi));
    float angle[4];
    _mm_storeu_ps(angle, Sel(turned, turnAngle, alongAngle).v);
    F4 c, s;
    CosSin4(angle, c, s);
    F4 r1[9];
    AxisAngle4(r1, F4(0.0f), Sel(turned, dz / f, F4(1.0f)), Sel(turned, (-dy) / f, F4(0.0f)), c, s);
    // Then the roll about the direction that brings r1's y into the plane
    // of the direction and the up vector (RollAngle).
    const F4 kx = dy * uz - dz * uy, ky = dz * ux - dx * uz, kz = dx * uy - dy * ux;
    const F4 px = ky * dz - kz * dy, py = kz * dx - kx * dz, pz = kx * dy - ky * dx;
    const F4 n = Sqrt(r1[3] * r1[3] + r1[4] * r1[4] + r1[5] * r1[5]) * Sqrt(px * px + py * py + pz * pz);
    const __m128 rolled = _mm_cmpge_ps(n.v, _mm_set1_ps(1e-15f));
    const __m128 flip = _mm_cmplt_ps((r1[3] * kx + r1[4] * ky + r1[5] * kz).v, _mm_setzero_ps());
    F4 phi = Sel(rolled, ClampedAcos4(Sel(rolled, (r1[3] * px + r1[4] * py + r1[5] * pz) / n, one)), F4(0.0f));
    phi = Sel(flip, -phi, phi);
    _mm_storeu_ps(angle, (phi + F4(_mm_loadu_ps(rolls))).v);
    CosSin4(angle, c, s);
    F4 r2[9];
    AxisAngle4(r2, dx, dy, dz, c, s);
    // r1 r2 (Multiply).
    F4 m[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i * 3 + j] = r1[i * 3] * r2[j] + r1[i * 3 + 1] * r2[3 + j] + r1[i * 3 + 2] * r2[6 + j];
    alignas(16) float lanes[9][4];
    for (int e = 0; e < 9; ++e) _mm_store_ps(lanes[e], m[e].v);
    for (int k = 0; k < 4; ++k) {
        float* o = &out[k].m0;
        for (int e = 0; e < 9; ++e) o[e] = lanes[e][k];
    }
#else
    for (int k = 0; k < 4; ++k) out[k].SetRotationFromDirectionAndUpVector(directions[k], ups[k], rolls[k], true);
#endif
}

void ksvmatrix::InverseColumns23x4(const KSVMatrix4f* const a[4], float col2[4][4], float col3[4][4], bool ok[4])
{
#if KSV_X86_TARGETS
    using detail::Cofactor4;
    F4 m[16];
    for (int e = 0; e < 16; ++e) m[e] = Load((&a[0]->m0)[e], (&a[1]->m0)[e], (&a[2]->m0)[e], (&a[3]->m0)[e]);
    const F4 det = m[0] * Cofactor4<0, 0>(m) + m[1] * Cofactor4<0, 1>(m) + m[2] * Cofactor4<0, 2>(m) +
                   m[3] * Cofactor4<0, 3>(m);
    const F4 inv = F4(1.0f) / det;
    const F4 c[8] = {Cofactor4<2, 0>(m) * inv, Cofactor4<2, 1>(m) * inv, Cofactor4<2, 2>(m) * inv,
                     Cofactor4<2, 3>(m) * inv, Cofactor4<3, 0>(m) * inv, Cofactor4<3, 1>(m) * inv,
                     Cofactor4<3, 2>(m) * inv, Cofactor4<3, 3>(m) * inv};
    alignas(16) float lanes[8][4];
    for (int e = 0; e < 8; ++e) _mm_store_ps(lanes[e], c[e].v);
    const int zero = _mm_movemask_ps(_mm_cmpeq_ps(det.v, _mm_setzero_ps()));
    for (int k = 0; k < 4; ++k) {
        ok[k] = !(zero >> k & 1);
        if (!ok[k]) continue;
        for (int r = 0; r < 4; ++r) {
            col2[k][r] = lanes[r][k];
            col3[k][r] = lanes[4 + r][k];
        }
    }
#else
    for (int k = 0; k < 4; ++k) ok[k] = InverseColumns23(*a[k], col2[k], col3[k]);
#endif
}

namespace {

// Determinant of the 3x3 minor of a 4x4 matrix that leaves out row r and
// column c.
float Minor(const float* m, int r, int c)
{
    int rows[3], cols[3];
    for (int i = 0, k = 0; i < 4; ++i)
        if (i != r) rows[k++] = i;
    for (int i = 0, k = 0; i < 4; ++i)
        if (i != c) cols[k++] = i;
    const auto e = [&](int i, int j) { return m[rows[i] * 4 + cols[j]]; };
    return e(0, 0) * (e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1)) - e(0, 1) * (e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)) +
           e(0, 2) * (e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
}

float Cofactor(const float* m, int r, int c)
{
    const float v = Minor(m, r, c);
    return ((r + c) & 1) ? -v : v;
}

}  // namespace

float KSVMatrix4f::GetDeterminant() const
{
    float m[16];
    std::memcpy(m, this, sizeof(m));
    return m[0] * Cofactor(m, 0, 0) + m[1] * Cofactor(m, 0, 1) + m[2] * Cofactor(m, 0, 2) + m[3] * Cofactor(m, 0, 3);
}

bool KSVMatrix4f::InvertInPlace()
{
    float m[16];
    std::memcpy(m, this, sizeof(m));
    float cof[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) cof[r * 4 + c] = Cofactor(m, r, c);
    const float det = m[0] * cof[0] + m[1] * cof[1] + m[2] * cof[2] + m[3] * cof[3];
    if (det == 0.0f) return false;
    const float inv = 1.0f / det;
    // The inverse is the adjugate (the transposed cofactors) over det.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[r * 4 + c] = cof[c * 4 + r] * inv;
    std::memcpy(this, m, sizeof(m));
    return true;
}
