// Named per-point user-data arrays of a curve.
#include <cstring>

#include "ksvlib/curves/KSVCurve.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

namespace {

// Longest name accepted, not counting the terminator; strnlen looks at no more than 64 characters,
// so a longer buffer is only read that far.
constexpr size_t kMaxName = 63;

// 0 for a usable name, else the code that refuses it.
int CheckName(const char* name)
{
    if (!name || !name[0]) return ksverr::kUserDataEmptyName;
    // A name of 64 characters gives strnlen 64, which is more than 63, so it is refused as too
    // long.
    if (strnlen(name, kMaxName + 1) > kMaxName) return ksverr::kUserDataNameTooLong;
    return 0;
}

}  // namespace

// Bytes per element for each accepted type code; 0 marks a type that AddUserData refuses and that
// CutBack treats as an error.
int KSVCurve::GetUserDataElementSize(int type)
{
    switch (type) {
        case 0: return 12;
        case 1: return 6;
        case 2: return 16;
        case 3: return 8;
        case 7: return 2;
        case 8:
        case 9: return 1;
        case 14: return 4;
        case 15: return 8;
        default: return 0;
    }
}

int KSVCurve::AddUserData(const char* name, int type)
{
    // An array is only added to a curve that has points, because the block is sized by the point
    // count.
    if (!points) return ksverr::kInvalidState;
    if (const int r = CheckName(name)) return r;
    const int size = GetUserDataElementSize(type);
    if (size == 0) return ksverr::kUserDataUnknownType;
    for (int u = 0; u < userDataCount; ++u)
        if (std::strcmp(userData[u].name, name) == 0) return ksverr::kUserDataNameConflict;

    // One zeroed element per control point, so a new array reads as all zero until it is written.
    void* data = ksvmem::Calloc(memory, count, size);
    if (!data) return ksverr::kMemory;
    // If the record array cannot grow, the new data block is freed before failing, so nothing is
    // left allocated.
    if (!ksvmem::Resize(memory, &userData, int64_t(userDataCount) + 1)) {
        ksvmem::FreeBlock(memory, data);
        return ksverr::kMemory;
    }
    m_struct_userData& rec = userData[userDataCount++];
    // Zeroing the record clears the whole name buffer; CheckName has already held the name to at
    // most 63 characters, so copying it with its terminator fits.
    std::memset(&rec, 0, sizeof(rec));
    rec.data = data;
    std::memcpy(rec.name, name, std::strlen(name) + 1);
    rec.type = type;
    return 0;
}

void KSVCurve::RemoveUserData(int index)
{
    // An index out of range, or a curve without points, is ignored without any signal.
    if (!points || index < 0 || index >= userDataCount) return;
    ksvmem::FreeBlock(memory, userData[index].data);
    // Later records move down one place in order, so the index of every later array drops by one.
    for (int u = index + 1; u < userDataCount; ++u) userData[u - 1] = userData[u];
    --userDataCount;
    if (userDataCount == 0)
        ksvmem::Free(memory, userData);
    else
        ksvmem::Resize(memory, &userData, userDataCount);  // a refused shrink keeps the larger block
}

int KSVCurve::RemoveUserData(const char* name)
{
    if (!points) return ksverr::kInvalidState;
    if (const int r = CheckName(name)) return r;
    for (int u = 0; u < userDataCount; ++u)
        if (std::strcmp(userData[u].name, name) == 0) {
            RemoveUserData(u);
            return 0;
        }
    return ksverr::kUserDataNameNotFound;
}

// Frees every array regardless of whether the curve has points.
void KSVCurve::RemoveUserData()
{
    for (int u = 0; u < userDataCount; ++u) ksvmem::FreeBlock(memory, userData[u].data);
    ksvmem::Free(memory, userData);
    userDataCount = 0;
}

void* KSVCurve::GetUserData(const char* name, int type) const
{
    if (!name) return nullptr;
    for (int u = 0; u < userDataCount; ++u)
        if (std::strcmp(userData[u].name, name) == 0) return userData[u].type == type ? userData[u].data : nullptr;
    return nullptr;
}
