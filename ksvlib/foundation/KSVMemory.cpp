#include "ksvlib/foundation/KSVMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVPlatform.h"

#if defined(__SANITIZE_ADDRESS__)
#define KSV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSV_ASAN 1
#endif
#endif
#if defined(KSV_ASAN)
#include <sanitizer/asan_interface.h>
#endif
#if KSV_X86_TARGETS
#include <immintrin.h>
#endif

namespace ksvmem {

// Refuse anything an allocation could not hold, before it reaches the allocator.
static constexpr int64_t kMaxBlockBytes = INT64_MAX / 4;

// ---------------------------------------------------------------------------
// Large blocks are kept for reuse.
//
// A reader fills a mesh of the same size frame after frame. Fresh pages from
// the kernel are the dearest part of filling a large array (each first touch
// faults and zeroes a page), so freed large blocks wait here for the next
// allocation of their size class instead of going back to the system. The
// blocks are ordinary heap blocks throughout (RealSize, realloc and free work
// on them).
//
// A fresh large block is advised into 2 MiB pages where it holds whole ones
// (its size and start are left as the allocator gives them, so what a record
// is charged does not change). Whether that pays depends on the machine: on
// some virtual machines a huge page not touched lately faults in slower than
// the same bytes in small pages; on most, a huge page's first touch costs far
// less per byte than the small pages' faults, most of all when warm, and the
// particle polygonizer's build is quicker with it. The advice only takes where
// the system leaves huge pages to it (transparent huge pages on "madvise" or
// "always").
//
// A cached block belongs to no record: it is uncharged when freed and charged
// again, at its real size, to whichever record takes it, so every record
// counts exactly the blocks its owner holds. What the cache holds is capped,
// released when it has sat unused for a while, and released at once by
// ReleaseCachedBlocks. A while is longer for a block of a size that has been
// taken from the cache before: a size that comes back is the frame-after-
// frame pattern (a reader's mesh, a repair step's output), and its next
// request may come after a pause of playback or a long step of the host.
// Blocks of sizes never asked for again (work of ever other sizes) go soon.

static constexpr int64_t kCacheFrom = int64_t(1) << 20;
static constexpr int kClassesPerDoubling = 8;
static constexpr int kSlots = 64;
static constexpr double kIdleSeconds = 5.0;
static constexpr double kRecurringIdleSeconds = 60.0;
static constexpr int kRecurringSizes = 64;  // real sizes remembered as taken again

// Enough to keep one large frame (a 10M-triangle mesh with node normals and
// UVWs is about 1 GiB) for the next one: an eighth of the machine's memory,
// at least 512 MiB and at most 2 GiB.
static int64_t DefaultCacheLimit()
{
    constexpr int64_t kLow = int64_t(512) << 20, kHigh = int64_t(2) << 30;
    const int64_t eighth = ksvmem::PhysicalBytes() / 8;
    if (eighth <= 0) return kLow;
    return eighth < kLow ? kLow : eighth > kHigh ? kHigh : eighth;
}

// Large requests are rounded up to one of eight sizes per doubling, so that a
// mesh growing a little from frame to frame still fits the blocks of the last
// one. Pages past what is written are never touched and never resident.
static int64_t ClassBytes(int64_t bytes)
{
#if defined(KSV_ASAN)
    return bytes;  // a fresh block ends where the request ends, so overruns show
#endif
    if (bytes < kCacheFrom) return bytes;
    int top = 63 - __builtin_clzll(static_cast<unsigned long long>(bytes));
    const int64_t step = (int64_t(1) << top) / kClassesPerDoubling;
    return (bytes + step - 1) / step * step;
}

// The live ParkingPause objects.
static std::atomic<int> g_parkingPauses{0};

namespace {

using Clock = std::chrono::steady_clock;

struct CachedBlock
{
    void* block;
    int64_t bytes;  // real size
    Clock::time_point since;
    bool recurring;  // its size has been taken from the cache before
};

// A stale pointer into a cached block is still a use after free.
#if defined(KSV_ASAN)
void Poison(void* block, int64_t bytes) { ASAN_POISON_MEMORY_REGION(block, static_cast<size_t>(bytes)); }
void Unpoison(void* block, int64_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, static_cast<size_t>(bytes)); }
#else
void Poison(void*, int64_t) {}
void Unpoison(void*, int64_t) {}
#endif

class BlockCache
{
public:
    // A block of at least `bytes` from the cache, or null.
    void* Take(int64_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        DropIdle(now);
        // Best fit, wasting at most a quarter (about two size classes).
        int best = -1;
        for (int i = 0; i < m_count; ++i) {
            const int64_t b = m_slots[i].bytes;
            if (b >= bytes && b - bytes <= bytes / 4 && (best < 0 || b < m_slots[best].bytes)) best = i;
        }
        if (best < 0) return nullptr;
        CachedBlock got = m_slots[best];
        m_slots[best] = m_slots[--m_count];
        m_held -= got.bytes;
        Remember(got.bytes);
        Unpoison(got.block, got.bytes);
        return got.block;
    }

    // Keeps a freed block, or frees it when it would pass the cap.
    void Put(void* block, int64_t bytes)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const Clock::time_point now = Clock::now();
        DropIdle(now);
        if (bytes > m_limit) {
            lock.unlock();
            std::free(block);
            return;
        }
        // Make room: the oldest blocks go first.
        while (m_count > 0 && (m_count == kSlots || m_held + bytes > m_limit)) DropSlot(Oldest());
        Poison(block, bytes);
        m_slots[m_count++] = CachedBlock{block, bytes, now, Recurring(bytes)};
        m_held += bytes;
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_count > 0) DropSlot(m_count - 1);
    }

    int64_t Held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }

    int64_t SetLimit(int64_t bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int64_t old = m_limit;
        m_limit = bytes > 0 ? bytes : 0;
        while (m_count > 0 && m_held > m_limit) DropSlot(Oldest());
        return old;
    }

    void SetIdle(double once, double recurring, double* oldOnce, double* oldRecurring)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        *oldOnce = m_idle;
        *oldRecurring = m_recurringIdle;
        m_idle = once;
        m_recurringIdle = recurring;
        m_recurringCount = 0;
        m_recurringNext = 0;
    }

private:
    int Oldest() const
    {
        int o = 0;
        for (int i = 1; i < m_count; ++i)
            if (m_slots[i].since < m_slots[o].since) o = i;
        return o;
    }

    void DropSlot(int i)
    {
        Unpoison(m_slots[i].block, m_slots[i].bytes);
        std::free(m_slots[i].block);
        m_held -= m_slots[i].bytes;
        m_slots[i] = m_slots[--m_count];
    }

    // While a pause lives every block has the short while: work of ever
    // other sizes is running, and waiting blocks would only add to its peak.
    void DropIdle(Clock::time_point now)
    {
        const bool paused = g_parkingPauses.load(std::memory_order_relaxed) > 0;
        for (int i = m_count - 1; i >= 0; --i) {
            const double idle = m_slots[i].recurring && !paused ? m_recurringIdle : m_idle;
            if (std::chrono::duration<double>(now - m_slots[i].since).count() > idle) DropSlot(i);
        }
    }

    bool Recurring(int64_t bytes) const
    {
        for (int i = 0; i < m_recurringCount; ++i)
            if (m_recurringSizes[i] == bytes) return true;
        return false;
    }

    // A size taken from the cache, remembered (the oldest forgotten first).
    void Remember(int64_t bytes)
    {
        if (Recurring(bytes)) return;
        m_recurringSizes[m_recurringNext] = bytes;
        m_recurringNext = (m_recurringNext + 1) % kRecurringSizes;
        if (m_recurringCount < kRecurringSizes) ++m_recurringCount;
    }

    std::mutex m_mutex;
    CachedBlock m_slots[kSlots];
    int m_count = 0;
    int64_t m_held = 0;
    int64_t m_limit = DefaultCacheLimit();
    double m_idle = kIdleSeconds;
    double m_recurringIdle = kRecurringIdleSeconds;
    int64_t m_recurringSizes[kRecurringSizes] = {};
    int m_recurringCount = 0;
    int m_recurringNext = 0;
};

// Never destroyed: blocks are freed into it until the very end of the process.
BlockCache& Cache()
{
    alignas(BlockCache) static unsigned char storage[sizeof(BlockCache)];
    static BlockCache* cache = new (storage) BlockCache();
    return *cache;
}

}  // namespace

// Gives the advice for the whole pages of `page` bytes (a power of two)
// inside [p, p + n); a system that does not know it ignores it.
[[maybe_unused]] static void AdviseWholePages(void* p, int64_t n, uintptr_t page, int advice)
{
    if (!p || n <= 0 || page == 0 || (page & (page - 1)) != 0) return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~(page - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}

// Huge-page advice for the whole 2 MiB pages inside a fresh block.
static void AdviseHuge(void* block, int64_t bytes)
{
#if defined(MADV_HUGEPAGE)
    constexpr int64_t kHuge = int64_t(2) << 20;
    if (bytes >= 2 * kHuge) AdviseWholePages(block, bytes, static_cast<uintptr_t>(kHuge), MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Smaller blocks from this size on are asked for at once (Prefault): they
// are arrays and tables about to be filled. Large ones are not: some are
// sparse tables whose untouched pages would only add to the peak, and their
// middles come in huge pages anyway.
static constexpr int64_t kPrefaultFrom = int64_t(64) << 10;

static void PrefaultSmall(void* block, int64_t bytes)
{
    if (block && bytes >= kPrefaultFrom && bytes < kCacheFrom) Prefault(block, bytes);
}

// A block of at least `bytes` (0 <= bytes <= kMaxBlockBytes), not charged.
// Large ones may be cached blocks with old contents.
static void* RawAlloc(int64_t bytes)
{
    if (bytes < kCacheFrom) {
        void* p = std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
        PrefaultSmall(p, bytes);
        return p;
    }
    if (void* p = Cache().Take(bytes)) return p;
    const int64_t real = ClassBytes(bytes);
    void* p = std::malloc(static_cast<size_t>(real));
    AdviseHuge(p, real);
    return p;
}

ParkingPause::ParkingPause() { g_parkingPauses.fetch_add(1, std::memory_order_relaxed); }
ParkingPause::~ParkingPause() { g_parkingPauses.fetch_sub(1, std::memory_order_relaxed); }

static void RawFree(void* block)
{
    if (!block) return;
    const int64_t bytes = static_cast<int64_t>(malloc_usable_size(block));
    if (bytes >= kCacheFrom && g_parkingPauses.load(std::memory_order_relaxed) == 0)
        Cache().Put(block, bytes);
    else
        std::free(block);
}

void ReleaseCachedBlocks() { Cache().Release(); }
int64_t CachedBlockBytes() { return Cache().Held(); }
int64_t SetBlockCacheLimit(int64_t bytes) { return Cache().SetLimit(bytes); }
void SetBlockCacheIdle(double once, double recurring, double* oldOnce, double* oldRecurring)
{
    Cache().SetIdle(once, recurring, oldOnce, oldRecurring);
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

int64_t PhysicalBytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageBytes <= 0) return 0;
    return static_cast<int64_t>(pages) * pageBytes;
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
    if (bytes < kCacheFrom) {
        p = bytes > 0 ? std::calloc(static_cast<size_t>(count), static_cast<size_t>(elemSize)) : std::calloc(1, 1);
        PrefaultSmall(p, bytes);
    } else if ((p = Cache().Take(bytes)) != nullptr) {
        std::memset(p, 0, static_cast<size_t>(bytes));
    } else {
        // Fresh pages come zeroed from the system; calloc knows when it may skip the fill.
        const int64_t real = ClassBytes(bytes);
        p = std::calloc(1, static_cast<size_t>(real));
        AdviseHuge(p, real);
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
    if (bytes >= kCacheFrom && bytes > realOld) {
        // Growing into the large range: a block of a size class (perhaps a
        // cached one), rather than the allocator copying into pages it
        // touches one by one. The outgrown block goes back to the system: an
        // array growing step by step would otherwise leave every step's
        // block waiting in the cache.
        p = RawAlloc(bytes);
        if (!p) return false;
        if (*block) {
            std::memcpy(p, *block, static_cast<size_t>(realOld));
            std::free(*block);
        }
    } else {
        p = std::realloc(*block, bytes > 0 ? static_cast<size_t>(bytes) : 1);
        if (!p) return false;
        if (bytes > realOld) PrefaultSmall(p, bytes);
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
    RawFree(block);
}

void Prefault(void* p, int64_t n)
{
#if defined(MADV_POPULATE_WRITE)
    // Without it the pages come on first touch as before.
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    AdviseWholePages(p, n, page, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

bool Streamable(const void* p, int64_t n)
{
    // Asked where StreamCopy has streaming stores at all; at a level without
    // them it copies plainly, the same bytes.
#if KSV_X86_TARGETS && defined(__linux__)
    if (!p || n < kCacheFrom) return false;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n) + page - 1) & ~(page - 1);
    unsigned char resident[4096];
    for (uintptr_t at = start; at < end;) {
        const uintptr_t len = end - at < 4096 * page ? end - at : 4096 * page;
        if (mincore(reinterpret_cast<void*>(at), len, resident) != 0) return false;
        for (uintptr_t i = 0; i < len / page; ++i)
            if (!(resident[i] & 1)) return false;
        at += len;
    }
    return true;
#else
    (void)p;
    (void)n;
    return false;
#endif
}

#if KSV_X86_TARGETS
// Whole cache lines in one store each where the processor has 64-byte
// vectors: a line's write-combining buffer is filled at once, which the
// narrower stores take four goes for.
KSV_TARGET_AVX512 static void StreamCopyLines(unsigned char* d, const unsigned char* s, int64_t n)
{
    const int64_t head = static_cast<int64_t>((64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63);
    std::memcpy(d, s, static_cast<size_t>(head));
    int64_t i = head;
    assert(Aligned(d + i, 64) && "streaming stores want whole lines");
    for (; i + 64 <= n; i += 64) _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i), _mm512_loadu_si512(s + i));
    std::memcpy(d + i, s + i, static_cast<size_t>(n - i));
    _mm_sfence();  // ordered before anything written after
}

// The same in x86-64's own 16-byte stores, four to a line.
static void StreamCopyQuads(unsigned char* d, const unsigned char* s, int64_t n)
{
    const int64_t head = static_cast<int64_t>((16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15);
    std::memcpy(d, s, static_cast<size_t>(head));
    int64_t i = head;
    assert(Aligned(d + i, 16) && "streaming stores want aligned quads");
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    std::memcpy(d + i, s + i, static_cast<size_t>(n - i));
    _mm_sfence();  // ordered before anything written after
}
#endif

void StreamCopy(void* dst, const void* src, int64_t n)
{
    // Small copies take plain stores on every level (the fence would cost
    // more than the cache saves).
#if KSV_X86_TARGETS
    if (n >= 256) {
        unsigned char* d = static_cast<unsigned char*>(dst);
        const unsigned char* s = static_cast<const unsigned char*>(src);
        if (ksvcpu::Road(ksvcpu::kAvx512)) {
            StreamCopyLines(d, s, n);
            return;
        }
        if (ksvcpu::Road(ksvcpu::kSse2)) {
            StreamCopyQuads(d, s, n);
            return;
        }
    }
#endif
    if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n));
}

void* ScratchAcquire(KSVMemory::__TemporaryMemoryStruct& tmp, KSVMemory& opRecord, int64_t bytes)
{
    if (bytes < 0 || bytes > kMaxBlockBytes) return nullptr;
    if (tmp.data && tmp.capacityBytes >= bytes) return tmp.data;
    if (tmp.owner) {
        if (tmp.data) {
            Uncharge(*tmp.owner, tmp.data);
            RawFree(tmp.data);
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
