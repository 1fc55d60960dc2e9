#include "ksvlib/foundation/KSVMemory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ksvmem {

// Refuse anything an allocation could not hold, before it reaches the allocator.
static constexpr int64_t kMaxBlockBytes = INT64_MAX / 4;

// The first touch of each fresh 4 KiB page is the dearest part of filling a
// large array on some systems (virtual machines above all). Past a few MiB a
// block is therefore aligned to and sized in 2 MiB huge pages and advised as
// such. The advice may be ignored; the block is an ordinary heap block either
// way (RealSize, realloc and free work on it).
static constexpr int64_t kHugePage = int64_t(2) << 20;
static constexpr int64_t kHugeFrom = int64_t(4) << 20;

static void AdviseHuge(void* block, int64_t bytes)
{
#if defined(MADV_HUGEPAGE)
    madvise(block, static_cast<size_t>(bytes), MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// A block of at least `bytes` (0 <= bytes <= kMaxBlockBytes), not charged.
static void* RawAlloc(int64_t bytes)
{
    if (bytes < kHugeFrom) return std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
    const int64_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(static_cast<size_t>(kHugePage), static_cast<size_t>(rounded));
    if (p) AdviseHuge(p, rounded);
    return p;
}

size_t RealSize(const void* block)
{
    return block ? malloc_usable_size(const_cast<void*>(block)) : 0;
}

bool Reserve(const KSVMemory& rec, int64_t n)
{
    if (!rec.limitOn) return true;
    return rec.limitBytes >= rec.currentBytes + n;
}

void Charge(KSVMemory& rec, const void* block)
{
    if (!rec.track || !block) return;
    rec.currentBytes += static_cast<int64_t>(RealSize(block));
    if (rec.currentBytes > rec.peakBytes) rec.peakBytes = rec.currentBytes;
}

void Uncharge(KSVMemory& rec, const void* block)
{
    if (!rec.track || !block) return;
    rec.currentBytes -= static_cast<int64_t>(RealSize(block));
}

void Reset(KSVMemory& rec)
{
    if (!rec.track) {
        rec.track = 1;
        rec.currentBytes = 0;
        rec.peakBytes = 0;
    }
    rec.limitOn = 0;
    rec.limitBytes = 0;
}

bool ArrayBytes(int64_t count, int64_t elemSize, int64_t* bytes)
{
    if (count < 0 || elemSize <= 0) return false;
    if (count > kMaxBlockBytes / elemSize) return false;
    *bytes = count * elemSize;
    return true;
}

void* Malloc(KSVMemory& rec, int64_t bytes)
{
    if (bytes < 0 || bytes > kMaxBlockBytes || !Reserve(rec, bytes)) return nullptr;
    void* p = RawAlloc(bytes);
    if (p) Charge(rec, p);
    return p;
}

void* Calloc(KSVMemory& rec, int64_t count, int64_t elemSize)
{
    int64_t bytes = 0;
    if (!ArrayBytes(count, elemSize, &bytes) || !Reserve(rec, bytes)) return nullptr;
    void* p = nullptr;
    if (bytes < kHugeFrom) {
        p = bytes > 0 ? std::calloc(static_cast<size_t>(count), static_cast<size_t>(elemSize)) : std::calloc(1, 1);
    } else if ((p = RawAlloc(bytes)) != nullptr) {
        std::memset(p, 0, static_cast<size_t>(bytes));
    }
    if (p) Charge(rec, p);
    return p;
}

bool Realloc(KSVMemory& rec, void** block, int64_t bytes)
{
    if (bytes < 0 || bytes > kMaxBlockBytes) return false;
    const int64_t realOld = static_cast<int64_t>(RealSize(*block));
    const int64_t oldSize = rec.track ? realOld : 0;
    if (rec.limitOn && rec.limitBytes < rec.currentBytes + bytes - oldSize) return false;
    void* p = nullptr;
    if (bytes >= kHugeFrom && bytes > realOld) {
        // Growing into the large range: a fresh large block, rather than the
        // allocator copying into pages it touches one by one.
        p = RawAlloc(bytes);
        if (!p) return false;
        if (*block) {
            std::memcpy(p, *block, static_cast<size_t>(realOld));
            std::free(*block);
        }
    } else {
        p = std::realloc(*block, bytes > 0 ? static_cast<size_t>(bytes) : 1);
        if (!p) return false;
    }
    if (rec.track) {
        rec.currentBytes = rec.currentBytes - oldSize + static_cast<int64_t>(RealSize(p));
        if (rec.currentBytes > rec.peakBytes) rec.peakBytes = rec.currentBytes;
    }
    *block = p;
    return true;
}

void FreeBlock(KSVMemory& rec, void* block)
{
    if (!block) return;
    Uncharge(rec, block);
    std::free(block);
}

void* ScratchAcquire(KSVMemory::__TemporaryMemoryStruct& tmp, KSVMemory& opRecord, int64_t bytes)
{
    if (bytes < 0 || bytes > kMaxBlockBytes) return nullptr;
    if (tmp.data && tmp.capacityBytes >= bytes) return tmp.data;
    if (tmp.owner) {
        if (tmp.data) {
            Uncharge(*tmp.owner, tmp.data);
            std::free(tmp.data);
            tmp.data = nullptr;
        }
        tmp.capacityBytes = 0;
        if (!Reserve(*tmp.owner, bytes)) return nullptr;
        void* p = RawAlloc(bytes);
        if (!p) return nullptr;
        Charge(*tmp.owner, p);
        tmp.data = p;
        tmp.capacityBytes = bytes;
        return p;
    }
    if (tmp.scratch) {
        FreeBlock(opRecord, tmp.scratch);
        tmp.scratch = nullptr;
    }
    tmp.scratch = Malloc(opRecord, bytes);
    return tmp.scratch;
}

void ScratchRelease(KSVMemory::__TemporaryMemoryStruct& tmp, KSVMemory& opRecord)
{
    if (tmp.scratch) {
        FreeBlock(opRecord, tmp.scratch);
        tmp.scratch = nullptr;
    }
}

}  // namespace ksvmem
