// Building, copying and clearing curves; the open/closed switch.
#include "ksvlib/curves/KSVCurve.h"

#include <cstring>
#include <utility>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/foundation/KSVSplineSimplify.h"

KSVCurve::KSVCurve(KSVCurve&& other) noexcept { *this = std::move(other); }

KSVCurve& KSVCurve::operator=(KSVCurve&& other) noexcept
{
    if (this == &other) return *this;
    // The curve frees what it held before taking over the other curve's blocks.
    Clear();
    // The blocks keep the bytes they were charged with: the record moves along.
    std::memcpy(userWords, other.userWords, sizeof(userWords));
    memory = other.memory;
    count = other.count;
    points = other.points;
    closed = other.closed;
    tangentsDirty = other.tangentsDirty;
    upVectorsDirty = other.upVectorsDirty;
    lengthsDirty = other.lengthsDirty;
    length = other.length;
    userDataCount = other.userDataCount;
    userData = other.userData;
    threadingMode = other.threadingMode;

    // The source loses its pointers and its memory record before its Clear, so that Clear cannot
    // free blocks that now belong to this curve.
    other.points = nullptr;
    other.userData = nullptr;
    other.userDataCount = 0;
    other.memory = KSVMemory();
    other.Clear();
    return *this;
}

void KSVCurve::Clear()
{
    RemoveUserData();
    ksvmem::Free(memory, points);
    ksvmem::Reset(memory);
    count = 0;
    closed = 0;
    tangentsDirty = upVectorsDirty = lengthsDirty = 1;
    // -1 is the same length value that SwitchClosed and MarkAllDirty set when marking the curve
    // stale.
    length = -1.0f;
    std::memset(userWords, 0, sizeof(userWords));
}

int KSVCurve::Allocate(int n, bool defaults)
{
    Clear();
    // A negative count fails after the clear, which leaves an empty curve.
    if (n < 0) return ksverr::kIllegalParameter;
    // An empty curve still holds one record, so that it counts as set.
    points = ksvmem::Alloc<m_struct_ctrlPnt>(memory, n > 0 ? n : 1);
    if (!points) return ksverr::kMemory;
    count = n;
    if (defaults) {
        const m_struct_ctrlPnt fresh;
        // Without defaults, the records keep whatever Alloc gave them.
        for (int i = 0; i < n; ++i) points[i] = fresh;
    }
    return 0;
}

int KSVCurve::Prepare(int n)
{
    const int r = Allocate(n);
    // A failed allocation leaves the curve cleared.
    if (r) Clear();
    return r;
}

int KSVCurve::Set(const KSVVector3f* positions, int n, const KSVVector3f* upVectors, int upCount)
{
    Clear();
    // n of 0 succeeds even with null positions and gives an empty but allocated curve.
    if (n == 0) return Prepare(0);
    if (!positions || n < 0) return ksverr::kIllegalParameter;
    if (upCount > 0 && !upVectors) return ksverr::kIllegalCombination;
    const int r = Prepare(n);
    if (r) return r;
    for (int i = 0; i < n; ++i) {
        points[i].position = positions[i];
        // Points past upCount repeat the last up vector. With upCount 2 and four points, the curve
        // uses up[0], up[1], up[1], up[1].
        if (upCount > 0) points[i].up = upVectors[i < upCount ? i : upCount - 1];
    }
    return 0;
}

namespace {

// Every carried field of a record; the derived values are marked stale.
void CopyPoints(KSVCurve::m_struct_ctrlPnt* dst, const KSVCurve::m_struct_ctrlPnt* src, int n)
{
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i];
        dst[i].tangentDirty = dst[i].upDirty = dst[i].segmentLengthDirty = 1;
    }
}

}  // namespace

int KSVCurve::Set(const m_struct_ctrlPnt* src, int n)
{
    Clear();
    if (n == 0) return Prepare(0);
    if (!src || n < 0) return ksverr::kIllegalParameter;
    const int r = Prepare(n);
    if (r) return r;
    CopyPoints(points, src, n);
    return 0;
}

int KSVCurve::Set(const KSVCurve& other)
{
    if (&other == this) {
        // Clearing first would empty the source: copy through a temporary.
        KSVCurve tmp;
        const int r = tmp.Set(other);
        if (r) {
            Clear();
            return r;
        }
        return Set(tmp);
    }
    Clear();
    // A source that was never allocated is refused. An empty one made by Prepare(0) still copies.
    if (!other.points) return ksverr::kInvalidState;
    int r = Prepare(other.count);
    if (r) return r;
    CopyPoints(points, other.points, other.count);
    closed = other.closed;
    // If adding any user-data block fails, the curve is cleared and the error returned.
    for (int u = 0; u < other.userDataCount; ++u) {
        const m_struct_userData& src = other.userData[u];
        r = AddUserData(src.name, src.type);
        if (r) {
            Clear();
            return r;
        }
        // Each block holds count elements of its type's size, so nothing is copied for an empty
        // curve.
        if (count > 0)
            std::memcpy(userData[u].data, src.data, static_cast<size_t>(count) * GetUserDataElementSize(src.type));
    }
    std::memcpy(userWords, other.userWords, sizeof(userWords));
    return 0;
}

void KSVCurve::SetAsOpen() { SwitchClosed(0); }

void KSVCurve::SetAsClosed() { SwitchClosed(1); }

void KSVCurve::SwitchClosed(uint8_t value)
{
    // Nothing changes on an unallocated or empty curve, or when the state already matches.
    if (!points || count <= 0 || closed == value) return;
    closed = value;
    // Only the ends gain or lose a neighbour.
    points[0].tangentDirty = 1;
    points[count - 1].tangentDirty = points[count - 1].segmentLengthDirty = 1;
    tangentsDirty = lengthsDirty = 1;
    length = -1.0f;
}

float KSVCurve::GetMaxRadius() const
{
    if (!points) return 0.0f;
    // The search starts far below any radius, so an allocated curve with count 0 returns -1e32.
    float m = -1e32f;
    for (int i = 0; i < count; ++i)
        if (points[i].radius > m) m = points[i].radius;
    return m;
}

void KSVCurve::MarkAllDirty()
{
    tangentsDirty = upVectorsDirty = lengthsDirty = 1;
    length = -1.0f;
    for (int i = 0; i < count; ++i) points[i].tangentDirty = points[i].upDirty = points[i].segmentLengthDirty = 1;
}

// A record counts as removed when ksvspline::IsDropped accepts its x position.
bool KSVCurve::IsMarkedRemoved(const m_struct_ctrlPnt& p) { return ksvspline::IsDropped(p.position.x); }
