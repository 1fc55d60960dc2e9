// Spheres packed along a curve, touching one after the other, optionally with
// a sphere on every corner that the recursive split keeps.
#include <climits>
#include <cstdint>
#include <random>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

namespace {

using Kernel = KSVInterpolation::m_enum_type;

struct Request
{
    const float* radii;
    int radiusCount;
    int orientation;
    Kernel positionKernel, tangentKernel, upKernel;
    float radiusScale;
    int radiusOrder;
};

enum RadiusOrder
{
    kListOrder = 0,
    kRandomOrder = 1
};

// The radius indices in the order a packing draws them; the same seed gives
// the same sequence again.
class RadiusDraw
{
public:
    RadiusDraw(int order, int seed, int count)
        : m_order(order), m_count(count), m_next(seed % count), m_gen(static_cast<uint32_t>(seed))
    {
    }

    int Next()
    {
        if (m_order == kListOrder) {
            const int i = m_next;
            m_next = (m_next + 1) % m_count;
            return i;
        }
        if (m_order == kRandomOrder) return static_cast<int>(m_gen() % static_cast<uint32_t>(m_count));
        return 0;
    }

    // The generator's next number, drawn from the same sequence.
    uint32_t Raw() { return m_gen(); }

private:
    int m_order, m_count, m_next;
    std::mt19937 m_gen;
};

const KSVMatrix3f kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// Rows 0 to 2: the frame axes with the radius, column-1 value and radius
// index in column 3; row 3: the centre and the corner flag.
KSVMatrix4f SphereMatrix(const KSVMatrix3f& f, const KSVVector3f& centre, float radius, float stretch, int index,
                         float corner)
{
    return KSVMatrix4f{f.m0,     f.m1,     f.m2,     radius,
                       f.m3,     f.m4,     f.m5,     stretch,
                       f.m6,     f.m7,     f.m8,     static_cast<float>(static_cast<uint16_t>(index)),
                       centre.x, centre.y, centre.z, corner};
}

KSVMatrix3f Frame(const Request& q, const KSVVector3f& tangent, const KSVVector3f& up)
{
    if (q.orientation != 1 && q.orientation != 2) return kIdentity;
    KSVMatrix3f f;
    f.SetRotationFromDirectionAndUpVector(tangent, up, 0.0f, q.orientation == 1);
    return f;
}

// Centre and frame at a distance along the curve.
KSVMatrix3f FrameAt(KSVCurve& c, const Request& q, float at, KSVVector3f& centre)
{
    if (q.orientation != 1 && q.orientation != 2) {
        c.GetDataOnCurveFromLength(at, &centre, nullptr, nullptr, q.positionKernel, q.positionKernel,
                                   q.positionKernel);
        return kIdentity;
    }
    KSVVector3f tangent, up;
    c.GetDataOnCurveFromLength(at, &centre, &tangent, &up, q.positionKernel, q.tangentKernel, q.upKernel);
    return Frame(q, tangent, up);
}

// Packs spheres of unscaled radii over the fractions start..end of the
// curve's length, stretched by one factor to fill the range exactly.
int Pack(KSVCurve& c, const Request& q, float start, float end, int seed, int maxSpheres, KSVMemory& memory,
         KSVMatrix4f*& out, int& outCount)
{
    out = nullptr;
    outCount = 0;
    const float L = c.GetLength();
    const float a = (start > 0.0f ? start : 0.0f) * L;
    const float s = (end < 1.0f ? end : 1.0f) * L - a;
    if (!(s > 0.0f)) return 0;

    RadiusDraw count(q.radiusOrder, seed, q.radiusCount);
    double sum = 0.0;
    int n = 0;
    while (n < maxSpheres) {
        const double diameter = 2.0 * q.radii[count.Next()];
        if (sum + diameter > s) break;
        sum += diameter;
        ++n;
    }
    if (n == 0) return 0;
    const double k = s / sum;

    KSVMatrix4f* m = ksvmem::Alloc<KSVMatrix4f>(memory, n);  // every entry is written below
    if (!m) return ksverr::kMemory;
    RadiusDraw place(q.radiusOrder, seed, q.radiusCount);
    double acc = 0.0;
    for (int j = 0; j < n; ++j) {
        const int i = place.Next();
        const double r = q.radii[i];
        KSVVector3f centre;
        const KSVMatrix3f f = FrameAt(c, q, static_cast<float>(a + acc + k * r), centre);
        acc += 2.0 * k * r;
        m[j] = SphereMatrix(f, centre, q.radii[i], static_cast<float>(k), i, 0.0f);
    }
    out = m;
    outCount = n;
    return 0;
}

// The result array grown by `count` matrices; false (the array freed) when
// the memory is refused. Its room doubles, so that the corners of a long
// curve do not copy the whole array once each; the caller trims it at the end.
bool Append(KSVMemory& memory, KSVMatrix4f*& spheres, int& sphereCount, int64_t& room, const KSVMatrix4f* add,
            int count)
{
    if (count <= 0) return true;
    const int64_t need = int64_t(sphereCount) + count;
    if (need > room) {
        const int64_t grown = need > 2 * room ? need : 2 * room;
        if (ksvmem::Resize(memory, &spheres, grown)) {
            room = grown;
        } else if (grown > need && ksvmem::Resize(memory, &spheres, need)) {
            room = need;  // a memory limit may allow the exact size only
        } else {
            ksvmem::Free(memory, spheres);
            sphereCount = 0;
            room = 0;
            return false;
        }
    }
    for (int i = 0; i < count; ++i) spheres[sphereCount + i] = add[i];
    sphereCount += count;
    return true;
}

}  // namespace

int KSVCurve::DistributeSpheresAlongCurve(const float* radii, int radiusCount, int orientation,
                                          KSVInterpolation::m_enum_type positionKernel,
                                          KSVInterpolation::m_enum_type tangentKernel,
                                          KSVInterpolation::m_enum_type upKernel, float radiusScale,
                                          int radiusOrder, int seed, float cornerTolerance, float start, float end,
                                          int maxSpheres, KSVMemory& memory, KSVMatrix4f*& spheres,
                                          int& sphereCount)
{
    sphereCount = 0;
    spheres = nullptr;
    if (!points) return ksverr::kInvalidState;
    if (count < 2 || maxSpheres == 0) return 0;
    if (!radii || radiusCount < 1 || radiusScale < 0.0f || maxSpheres < 0 || seed < 0)
        return ksverr::kIllegalParameter;
    for (int i = 0; i < radiusCount; ++i)
        if (!(radii[i] > 0.0f)) return ksverr::kIllegalParameter;
    const bool corners = cornerTolerance > 0.0f;
    if (corners && (start != 0.0f || end != 1.0f)) return ksverr::kIllegalCombination;

    const Request q{radii, radiusCount, orientation, positionKernel, tangentKernel, upKernel, radiusScale,
                    radiusOrder};
    const float L = GetLength();
    const float a = (start > 0.0f ? start : 0.0f) * L;
    if (!((end < 1.0f ? end : 1.0f) * L - a > 0.0f)) return 0;
    if (!corners) return Pack(*this, q, start, end, seed, maxSpheres, memory, spheres, sphereCount);

    // The corners are the points the split keeps (always the first and last).
    KSVCurve split;
    if (const int code = split.Set(points, count)) return code;
    Simplify_recursive(split.points, split.count, cornerTolerance);
    GetControlPoints(true, true, true);
    const bool isClosed = closed != 0;

    // The corners' radii and the runs' seeds come from one sequence.
    RadiusDraw draw(radiusOrder, seed, radiusCount);
    // The seed of the run after a corner whose radius index is `next`.
    const auto runSeed = [&](int next) {
        if (radiusOrder == kListOrder) return next + 1;
        if (radiusOrder == kRandomOrder) {
            const int64_t v = static_cast<int32_t>(draw.Raw());
            return static_cast<int>(v < 0 ? (-v > INT_MAX ? INT_MAX : -v) : v);
        }
        return 0;
    };
    const auto pointSphere = [&](int i, float radius, int index) {
        const m_struct_ctrlPnt& p = points[i];
        return SphereMatrix(Frame(q, p.tangent, p.up), p.position, radius, 1.0f, index, 1.0f);
    };
    const auto movedSphere = [&](float at, float radius, int index) {
        KSVVector3f centre;
        const KSVMatrix3f f = FrameAt(*this, q, at, centre);
        return SphereMatrix(f, centre, radius, 1.0f, index, 1.0f);
    };

    int64_t room = 0;
    const int firstIndex = draw.Next();
    int cur = 0, curIndex = firstIndex;
    float R = radiusScale * radii[curIndex];
    float curAt = 0.0f;                   // the corner point's distance along the curve
    float curCentre = isClosed ? 0.0f : R;  // its sphere's centre (an open curve's first is moved in)
    for (;;) {
        const bool wrap = isClosed && cur == count - 1;
        int next = cur + 1;
        float nextAt = curAt + points[cur].segmentLength;
        while (!wrap && next < count - 1 && IsMarkedRemoved(split.points[next])) nextAt += points[next++].segmentLength;
        const bool lastPoint = !isClosed && next == count - 1;
        const int nextIndex = wrap ? firstIndex : draw.Next();
        const float Rn = radiusScale * radii[nextIndex];
        const float nextCentre = wrap ? L : (lastPoint ? L - Rn : nextAt);

        const KSVMatrix4f corner =
            (!isClosed && cur == 0) ? movedSphere(curCentre, R, curIndex) : pointSphere(cur, R, curIndex);
        if (!Append(memory, spheres, sphereCount, room, &corner, 1)) return ksverr::kMemory;
        if (sphereCount >= maxSpheres) break;

        KSVMatrix4f* run = nullptr;
        int runCount = 0;
        const int s = runSeed(nextIndex);
        // A run refused memory fails the call as a refused corner does
        // (it used to be dropped silently, the call reporting success).
        const int packed = Pack(*this, q, (curCentre + R) / L, (nextCentre - Rn) / L, s, maxSpheres - sphereCount,
                                memory, run, runCount);
        if (packed != 0) {
            ksvmem::Free(memory, spheres);
            sphereCount = 0;
            return packed;
        }
        const bool ok = Append(memory, spheres, sphereCount, room, run, runCount);
        ksvmem::Free(memory, run);
        if (!ok) return ksverr::kMemory;
        if (sphereCount >= maxSpheres) break;  // the bound holds for the corners to come as well
        if (lastPoint) {
            const KSVMatrix4f last = movedSphere(nextCentre, Rn, nextIndex);
            if (!Append(memory, spheres, sphereCount, room, &last, 1)) return ksverr::kMemory;
            break;
        }
        if (wrap) break;
        cur = next;
        curIndex = nextIndex;
        R = Rn;
        curAt = nextAt;
        curCentre = nextAt;
    }
    // Trimmed to its count; a refused trim leaves the larger block, which is as good.
    if (room > sphereCount) ksvmem::Resize(memory, &spheres, sphereCount);
    return 0;
}
