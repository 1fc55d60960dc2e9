// Even resampling of a length range of one curve into another, user data
// interpolated along with the points.
#include <cstring>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/foundation/KSVColor.h"
#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVHalf.h"

namespace {

inline float Mix(float a, float b, float t) { return (1.0f - t) * a + t * b; }
inline KSVHalf MixHalf(KSVHalf a, KSVHalf b, float t) { return KSVHalf(Mix(a.ToFloat(), b.ToFloat(), t)); }

// Whole part of v held to [lo, hi]; NaN gives lo (a byte cannot hold it).
inline float ClampTruncate(float v, float lo, float hi) { return v > hi ? hi : (v >= lo ? v : lo); }

// Element j of `out` becomes the blend of elements a and b of `in`, both
// arrays of `type`.
void MixElement(int type, const void* in, int a, int b, void* out, int j, float t)
{
    switch (type) {
        case 0: {
            const KSVVector3f* v = static_cast<const KSVVector3f*>(in);
            static_cast<KSVVector3f*>(out)[j] =
                KSVVector3f{Mix(v[a].x, v[b].x, t), Mix(v[a].y, v[b].y, t), Mix(v[a].z, v[b].z, t)};
            break;
        }
        case 1:
        case 3:
        case 7: {
            // Halves: three, four or one per element, each through float.
            const int k = type == 1 ? 3 : (type == 3 ? 4 : 1);
            const KSVHalf* h = static_cast<const KSVHalf*>(in);
            KSVHalf* o = static_cast<KSVHalf*>(out);
            for (int c = 0; c < k; ++c) o[j * k + c] = MixHalf(h[a * k + c], h[b * k + c], t);
            break;
        }
        case 2: {
            const KSVColor4f* v = static_cast<const KSVColor4f*>(in);
            static_cast<KSVColor4f*>(out)[j] = KSVColor4f{Mix(v[a].r, v[b].r, t), Mix(v[a].g, v[b].g, t),
                                                          Mix(v[a].b, v[b].b, t), Mix(v[a].a, v[b].a, t)};
            break;
        }
        case 8: {
            const signed char* v = static_cast<const signed char*>(in);
            static_cast<signed char*>(out)[j] =
                static_cast<signed char>(ClampTruncate(Mix(v[a], v[b], t), -128.0f, 127.0f));
            break;
        }
        case 9: {
            const unsigned char* v = static_cast<const unsigned char*>(in);
            static_cast<unsigned char*>(out)[j] =
                static_cast<unsigned char>(ClampTruncate(Mix(v[a], v[b], t), 0.0f, 255.0f));
            break;
        }
        case 14: {
            const float* v = static_cast<const float*>(in);
            static_cast<float*>(out)[j] = Mix(v[a], v[b], t);
            break;
        }
        case 15: {
            const double* v = static_cast<const double*>(in);
            static_cast<double*>(out)[j] = (1.0 - t) * v[a] + t * v[b];
            break;
        }
        default: break;
    }
}

}  // namespace

int KSVCurve::Set(const KSVCurve& source, float start, float end, int n)
{
    if (&source == this) {
        // Clearing first would empty the source: resample a temporary copy.
        KSVCurve tmp;
        const int r = tmp.Set(source);
        if (r) {
            Clear();
            return r;
        }
        return Set(tmp, start, end, n);
    }
    Clear();
    if (!source.points) return ksverr::kInvalidState;
    // The source's length cache is refreshed like any query does.
    KSVCurve& src = const_cast<KSVCurve&>(source);
    const float total = src.GetLength();

    if (n < 0) n = src.count;
    start = start < 0.0f ? 0.0f : (start > 1.0f ? 1.0f : start);
    end = end < 0.0f ? 0.0f : (end > 1.0f ? 1.0f : end);
    if (start > end) {
        const float s = start;
        start = end;
        end = s;
    }
    if (n < 2 || !(end - start > 0.0f)) return ksverr::kIllegalParameter;

    // Every record is written below: either all defaults or one full sample each.
    int r = Allocate(n, false);
    if (r) {
        Clear();
        return r;
    }
    for (int u = 0; u < src.userDataCount; ++u) {
        r = AddUserData(src.userData[u].name, src.userData[u].type);
        if (r) {
            Clear();
            return r;
        }
    }
    std::memcpy(userWords, src.userWords, sizeof(userWords));
    const m_struct_ctrlPnt fresh;
    if (!(total >= 1e-15f)) {
        for (int j = 0; j < n; ++j) points[j] = fresh;
        return 0;
    }

    // One forward walk over the segments for all samples; the running sum is
    // formed in the same order as the total, so the last sample meets it.
    const int m = src.count;
    const int segments = src.closed ? m : m - 1;
    const double step = (static_cast<double>(end) - start) * total / (n - 1);
    int seg = 0;
    float before = 0.0f;
    float e = src.points[0].segmentLength;
    for (int j = 0; j < n; ++j) {
        const double d = static_cast<double>(start) * total + j * step;
        while (seg < segments - 1 && static_cast<double>(e) < d) {
            before = e;
            e += src.points[++seg].segmentLength;
        }
        const int b = (seg + 1) % m;
        const m_struct_ctrlPnt& A = src.points[seg];
        const m_struct_ctrlPnt& B = src.points[b];
        const float s = A.segmentLength;
        const float t = s > 0.0f ? static_cast<float>((d - before) / s) : 0.0f;

        m_struct_ctrlPnt p = fresh;
        p.position = A.position + (B.position - A.position) * t;
        p.radius = Mix(A.radius, B.radius, t);
        p.roll = Mix(A.roll, B.roll, t);
        p.up = A.up * (1.0f - t) + B.up * t;
        points[j] = p;
        for (int u = 0; u < userDataCount; ++u)
            MixElement(userData[u].type, src.userData[u].data, seg, b, userData[u].data, j, t);
    }
    return 0;
}
