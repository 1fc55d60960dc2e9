#pragma once
// Byte accounting for every array-owning object, and the scratch-buffer record
// that long operations borrow from their caller.
#include <cstddef>
#include <cstdint>

struct KSVMemory
{
    int16_t track = 1;        // non-zero: currentBytes / peakBytes are kept
    int16_t limitOn = 0;      // non-zero: allocations past limitBytes are refused
    int64_t limitBytes = 0;
    int64_t currentBytes = 0;
    int64_t peakBytes = 0;

    struct __TemporaryMemoryStruct
    {
        void* data = nullptr;        // kept between calls, charged to owner
        int64_t capacityBytes = 0;
        KSVMemory* owner = nullptr;  // null: nothing is kept between calls
        void* scratch = nullptr;     // per-call buffer, freed before the call returns
    };
};

// The allocation protocol, done once here so every allocation site follows it
// the same way. All sizes are 64-bit; a size that does not fit is a failure.
namespace ksvmem {

// The allocator's real size of a block (0 for null).
size_t RealSize(const void* block);

// True when n more bytes may be allocated under the record's limit.
bool Reserve(const KSVMemory& rec, int64_t n);
void Charge(KSVMemory& rec, const void* block);
void Uncharge(KSVMemory& rec, const void* block);

// Owner's Clear: switches tracking on with fresh counters when it was off,
// and removes the limit.
void Reset(KSVMemory& rec);

// Raw blocks. Null on refusal or failure; nothing charged then. Blocks of a
// MiB and more are sized in classes (eight per doubling; the real size charged
// may exceed the size asked for) and, once freed, kept for the next request of
// their class; they are ordinary heap blocks still.
void* Malloc(KSVMemory& rec, int64_t bytes);
void* Calloc(KSVMemory& rec, int64_t count, int64_t elemSize);
// Grows or shrinks *block to n bytes; on failure *block is unchanged and false is returned.
bool Realloc(KSVMemory& rec, void** block, int64_t bytes);
void FreeBlock(KSVMemory& rec, void* block);

// The freed large blocks kept for reuse belong to no record (each is charged
// again to whichever record takes it). They are capped (SetBlockCacheLimit;
// 0 keeps none, returns the previous cap), dropped after sitting unused for
// some seconds (longer for blocks of a size taken from the cache before),
// and all released by ReleaseCachedBlocks.
void ReleaseCachedBlocks();
int64_t CachedBlockBytes();
int64_t SetBlockCacheLimit(int64_t bytes);
// The seconds a block may sit unused: `once` for a size not taken from the
// cache before, `recurring` for one that was; the sizes seen so far are
// forgotten. The previous values go to *oldOnce and *oldRecurring.
void SetBlockCacheIdle(double once, double recurring, double* oldOnce, double* oldRecurring);

// While one of these lives (on any thread), freed large blocks go back to
// the system instead of waiting in the cache: for work that frees and makes
// blocks of ever other sizes, where waiting blocks would only add to the
// peak. Blocks already waiting stay, and may still be taken; they are all
// dropped after the shorter idle time then.
class ParkingPause
{
public:
    ParkingPause();
    ~ParkingPause();
    ParkingPause(const ParkingPause&) = delete;
    ParkingPause& operator=(const ParkingPause&) = delete;
};

// Whether p lies on a multiple of `bytes` (a power of two): for the debug
// checks of roads whose aligned loads and stores rely on it.
inline bool Aligned(const void* p, size_t bytes) { return (reinterpret_cast<uintptr_t>(p) & (bytes - 1)) == 0; }

// count * elemSize in 64 bits; false when negative or past what an allocation can hold.
bool ArrayBytes(int64_t count, int64_t elemSize, int64_t* bytes);

// The machine's physical memory in bytes; 0 when the system does not tell.
int64_t PhysicalBytes();

// Typed helpers.
template <typename T>
T* Alloc(KSVMemory& rec, int64_t count)
{
    int64_t bytes = 0;
    if (!ArrayBytes(count, static_cast<int64_t>(sizeof(T)), &bytes)) return nullptr;
    return static_cast<T*>(Malloc(rec, bytes));
}

template <typename T>
T* AllocZero(KSVMemory& rec, int64_t count)
{
    return static_cast<T*>(Calloc(rec, count, static_cast<int64_t>(sizeof(T))));
}

template <typename T>
bool Resize(KSVMemory& rec, T** block, int64_t count)
{
    int64_t bytes = 0;
    if (!ArrayBytes(count, static_cast<int64_t>(sizeof(T)), &bytes)) return false;
    void* p = *block;
    if (!Realloc(rec, &p, bytes)) return false;
    *block = static_cast<T*>(p);
    return true;
}

// Uncharges, frees and nulls.
template <typename T>
void Free(KSVMemory& rec, T*& block)
{
    FreeBlock(rec, const_cast<void*>(static_cast<const void*>(block)));
    block = nullptr;
}

// Makes the system hand out, at once, the whole pages inside [p, p + n) that
// are not in memory yet, as if written (the contents stay as they are; pages
// in memory already are left alone). On the virtual machines measured a
// page's first touch costs several times more than a page of such a batch.
// Only for bytes about to be written: each page asked for stays resident.
// Malloc, Calloc and Realloc do it for blocks from 64 KiB to below a MiB.
void Prefault(void* p, int64_t n);

// Filling a large array that is written once and read later (a reader's
// output): stores that bypass the cache save reading the old contents in, but
// cost more than plain ones in pages the system has not handed out yet. So:
// Streamable is true for n of a MiB or more whose pages are all in memory
// already (a reused block), and StreamCopy copies with such stores (plain
// ones for small n or where the processor has none).
bool Streamable(const void* p, int64_t n);
void StreamCopy(void* dst, const void* src, int64_t n);

// Scratch protocol. `opRecord` is the record of the object whose operation runs
// (charged for a per-call buffer). Returns the buffer to work in, or null when
// the reservation or the allocation failed (the operation's memory error).
void* ScratchAcquire(KSVMemory::__TemporaryMemoryStruct& tmp, KSVMemory& opRecord, int64_t bytes);
// Frees the per-call buffer; the kept buffer stays for the next call.
void ScratchRelease(KSVMemory::__TemporaryMemoryStruct& tmp, KSVMemory& opRecord);

}  // namespace ksvmem
