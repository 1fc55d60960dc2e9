#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/foundation/KSVPlatform.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

TEST(KSVMemory, InitialStateAndCharging)
{
    KSVMemory m;
    EXPECT_EQ(m.track, 1);
    EXPECT_EQ(m.limitOn, 0);
    EXPECT_EQ(m.currentBytes, 0);
    int* p = ksvmem::Alloc<int>(m, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(p)));
    EXPECT_GE(m.currentBytes, 400);
    const int64_t peak = m.peakBytes;
    ksvmem::Free(m, p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(m.currentBytes, 0);
    EXPECT_EQ(m.peakBytes, peak);
}

TEST(KSVMemory, LimitIsInclusive)
{
    KSVMemory m;
    m.limitOn = 1;
    m.limitBytes = m.currentBytes + 64;
    void* a = ksvmem::Malloc(m, 64);
    EXPECT_NE(a, nullptr);
    ksvmem::Free(m, a);
    m.limitBytes = m.currentBytes + 63;
    EXPECT_EQ(ksvmem::Malloc(m, 64), nullptr);
    EXPECT_EQ(m.currentBytes, 0);
}

TEST(KSVMemory, TrackingOffAndReset)
{
    KSVMemory m;
    m.track = 0;
    void* a = ksvmem::Malloc(m, 128);
    EXPECT_EQ(m.currentBytes, 0);
    EXPECT_EQ(m.peakBytes, 0);
    ksvmem::Free(m, a);
    m.currentBytes = 77;  // stale counters from a caller
    m.limitOn = 1;
    ksvmem::Reset(m);
    EXPECT_EQ(m.track, 1);
    EXPECT_EQ(m.currentBytes, 0);
    EXPECT_EQ(m.peakBytes, 0);
    EXPECT_EQ(m.limitOn, 0);
}

TEST(KSVMemory, ReallocKeepsOldBlockOnRefusal)
{
    KSVMemory m;
    int* p = ksvmem::Alloc<int>(m, 4);
    p[0] = 42;
    m.limitOn = 1;
    m.limitBytes = m.currentBytes;
    EXPECT_FALSE(ksvmem::Resize(m, &p, 1000));
    EXPECT_EQ(p[0], 42);
    m.limitOn = 0;
    EXPECT_TRUE(ksvmem::Resize(m, &p, 1000));
    EXPECT_EQ(p[0], 42);
    EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(p)));
    ksvmem::Free(m, p);
    EXPECT_EQ(m.currentBytes, 0);
}

// Large blocks take another road through the allocator; the protocol stays
// the same: the limit tests the size asked for, the record holds real sizes.
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
// Which of the n pages from the page-aligned `base` are in memory.
std::vector<bool> Resident(const unsigned char* base, int n)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec(static_cast<size_t>(n));
    std::vector<bool> in(static_cast<size_t>(n), false);
    if (mincore(const_cast<unsigned char*>(base), page * static_cast<size_t>(n), vec.data()) != 0) return in;
    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = (vec[static_cast<size_t>(i)] & 1) != 0;
    return in;
}

// True when every whole page inside [p, p + n) is in memory.
bool WholePagesResident(const void* p, int64_t n)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(n)) & ~(page - 1);
    if (end <= first) return true;
    const std::vector<bool> in = Resident(reinterpret_cast<const unsigned char*>(first), int((end - first) / page));
    return std::all_of(in.begin(), in.end(), [](bool b) { return b; });
}

// Prefault hands out exactly the whole pages inside the range (a page it only
// partly covers may belong to a neighbour) and keeps what pages in memory hold.
TEST(KSVMemory, PrefaultTakesTheWholePagesInsideAndKeepsContents)
{
    const int64_t page = sysconf(_SC_PAGESIZE);
    const int pages = 8;
    struct Case
    {
        int64_t from, length;  // in bytes from the mapping's start
    };
    const Case cases[] = {
        {0, pages * page},          {100, pages * page - 200}, {0, page - 1}, {page, 2 * page},
        {page + 1, 2 * page},       {3 * page - 1, page + 2},  {2 * page, 0}, {2 * page, -page},
        {7 * page, page},
    };
    for (const Case& c : cases) {
        void* map = mmap(nullptr, static_cast<size_t>(pages * page), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        unsigned char* base = static_cast<unsigned char*>(map);
        madvise(base, static_cast<size_t>(pages * page), MADV_NOHUGEPAGE);
        // A user-mode emulator (qemu-user) answers the advice without passing it on.
        if (madvise(base + 5 * page, static_cast<size_t>(page), MADV_POPULATE_WRITE) != 0 ||
            !Resident(base + 5 * page, 1)[0]) {
            munmap(map, static_cast<size_t>(pages * page));
            GTEST_SKIP() << "the system cannot prefault pages";
        }
        std::memset(base + 5 * page, 0x5A, static_cast<size_t>(page));  // a page in use keeps its bytes
        ksvmem::Prefault(base + c.from, c.length);
        const std::vector<bool> in = Resident(base, pages);
        for (int i = 0; i < pages; ++i) {
            const bool whole = c.length > 0 && i * page >= c.from && (i + 1) * page <= c.from + c.length;
            EXPECT_EQ(in[static_cast<size_t>(i)], whole || i == 5) << c.from << " " << c.length << " page " << i;
        }
        int64_t changed = 0;
        for (int64_t k = 0; k < pages * page; ++k) changed += base[k] != (k / page == 5 ? 0x5A : 0);
        EXPECT_EQ(changed, 0) << c.from << " " << c.length;
        munmap(map, static_cast<size_t>(pages * page));
    }
}

// Blocks from 64 KiB to below a MiB come with their pages in memory,
// whichever way they are made; contents and zero fills as ever.
TEST(KSVMemory, MidSizedBlocksArriveInMemory)
{
    {
        void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        // A user-mode emulator (qemu-user) answers the advice without passing it on.
        const bool can = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0 &&
                         Resident(static_cast<const unsigned char*>(probe), 1)[0];
        munmap(probe, 4096);
        if (!can) GTEST_SKIP() << "the system cannot prefault pages";
    }
    KSVMemory m;
    for (const int64_t bytes : {int64_t(64) << 10, (int64_t(200) << 10) + 3, (int64_t(1) << 20) - 1}) {
        unsigned char* a = ksvmem::Alloc<unsigned char>(m, bytes);
        int* z = ksvmem::AllocZero<int>(m, bytes / 4);
        int* g = ksvmem::Alloc<int>(m, 16);
        ASSERT_TRUE(a && z && g);
        for (int i = 0; i < 16; ++i) g[i] = 1000 + i;
        ASSERT_TRUE(ksvmem::Resize(m, &g, bytes / 4));
        EXPECT_TRUE(WholePagesResident(a, bytes)) << bytes;
        EXPECT_TRUE(WholePagesResident(z, bytes / 4 * 4)) << bytes;
        EXPECT_TRUE(WholePagesResident(g, bytes / 4 * 4)) << bytes;
        EXPECT_EQ(std::count(z, z + bytes / 4, 0), bytes / 4) << bytes;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(g[i], 1000 + i) << bytes;
        EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(a) + ksvmem::RealSize(z) + ksvmem::RealSize(g)));
        ksvmem::Free(m, a);
        ksvmem::Free(m, z);
        ksvmem::Free(m, g);
    }
    EXPECT_EQ(m.currentBytes, 0);
}
#endif

TEST(KSVMemory, LargeBlocksFollowTheProtocol)
{
    const int64_t big = (int64_t(9) << 20) + 12;
    KSVMemory m;
    m.limitOn = 1;
    m.limitBytes = big;
    unsigned char* a = ksvmem::Alloc<unsigned char>(m, big);
    ASSERT_NE(a, nullptr);
    EXPECT_GE(static_cast<int64_t>(ksvmem::RealSize(a)), big);
    EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(a)));
    std::memset(a, 0xAB, static_cast<size_t>(big));  // so a reused block shows through the zero fill below
    ksvmem::Free(m, a);
    EXPECT_EQ(m.currentBytes, 0);
    m.limitOn = 0;

    int* z = ksvmem::AllocZero<int>(m, big / 4);
    ASSERT_NE(z, nullptr);
    int64_t nonZero = 0;
    for (int64_t i = 0; i < big / 4; ++i) nonZero += z[i] != 0;
    EXPECT_EQ(nonZero, 0);
    ksvmem::Free(m, z);

    // Small to large, large to larger and back: contents kept, charge follows.
    int* p = ksvmem::Alloc<int>(m, 1000);
    for (int i = 0; i < 1000; ++i) p[i] = i;
    for (int64_t count : {big / 4, 3 * big / 4, int64_t(500)}) {
        ASSERT_TRUE(ksvmem::Resize(m, &p, count)) << count;
        EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(p)));
        for (int i = 0; i < 500; ++i) ASSERT_EQ(p[i], i) << count;
        if (count > 1000) p[count - 1] = -1;
    }
    ksvmem::Free(m, p);
    EXPECT_EQ(m.currentBytes, 0);

    // The scratch buffer kept between calls.
    KSVMemory owner;
    KSVMemory::__TemporaryMemoryStruct tmp;
    tmp.owner = &owner;
    void* s = ksvmem::ScratchAcquire(tmp, m, big);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(owner.currentBytes, static_cast<int64_t>(ksvmem::RealSize(s)));
    ksvmem::FreeBlock(owner, tmp.data);
    EXPECT_EQ(owner.currentBytes, 0);
}

// The VmFlags of the mapping holding address a ("" when not found).
std::string MappingFlags(uintptr_t a)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-' && line.find(':') > line.find(' ')) {
            inside = lo <= a && a < hi;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

TEST(KSVMemory, FreshLargeBlocksAreAdvisedIntoHugePages)
{
    {
        std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(thp, modes);
        if (modes.find('[') == std::string::npos || modes.find("[never]") != std::string::npos)
            GTEST_SKIP() << "transparent huge pages are off here";
    }
    {
        // A user-mode emulator (qemu-user) answers the advice without passing it on.
        const size_t bytes = size_t(4) << 20;
        void* probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(probe, MAP_FAILED);
        const bool advised = madvise(probe, bytes, MADV_HUGEPAGE) == 0 &&
                             MappingFlags(reinterpret_cast<uintptr_t>(probe)).find(" hg") != std::string::npos;
        munmap(probe, bytes);
        if (!advised) GTEST_SKIP() << "the system does not take huge-page advice";
    }
    ksvmem::ReleaseCachedBlocks();
    const uintptr_t huge = uintptr_t(2) << 20;
    KSVMemory m;
    for (const bool zeroed : {false, true}) {
        const int64_t bytes = (int64_t(11) << 20) + 100;
        unsigned char* p = zeroed ? ksvmem::AllocZero<unsigned char>(m, bytes) : ksvmem::Alloc<unsigned char>(m, bytes);
        ASSERT_NE(p, nullptr);
        const uintptr_t start = reinterpret_cast<uintptr_t>(p);
        const uintptr_t first = (start + huge - 1) & ~(huge - 1);
        const uintptr_t last = ((start + static_cast<uintptr_t>(bytes)) & ~(huge - 1)) - huge;
        for (const uintptr_t page : {first, last}) EXPECT_NE(MappingFlags(page).find(" hg"), std::string::npos) << zeroed;
        // What the record is charged is the allocator's size, as before.
        EXPECT_EQ(m.currentBytes, static_cast<int64_t>(ksvmem::RealSize(p)));
        std::memset(p, 1, static_cast<size_t>(bytes));
        ksvmem::Free(m, p);
    }
    // Small blocks are left alone: one gets the flags the heap had there
    // already. (Not necessarily none: once glibc serves large blocks from
    // the heap, which it does after freeing a mapped one, advice given to
    // them stays on the heap's pages.)
    void* plain = std::malloc(4000);
    ASSERT_NE(plain, nullptr);
    const std::string before = MappingFlags(reinterpret_cast<uintptr_t>(plain));
    std::free(plain);
    int* small = ksvmem::Alloc<int>(m, 1000);
    ASSERT_NE(small, nullptr);
    if (static_cast<void*>(small) == plain)
        EXPECT_EQ(MappingFlags(reinterpret_cast<uintptr_t>(small)), before);
    else  // an allocator that does not hand the same block back (the sanitizer's)
        EXPECT_EQ(MappingFlags(reinterpret_cast<uintptr_t>(small)).find(" hg"), std::string::npos);
    ksvmem::Free(m, small);
    ksvmem::ReleaseCachedBlocks();
}

TEST(KSVMemory, HugeCountsAreRefused)
{
    KSVMemory m;
    EXPECT_EQ(ksvmem::Alloc<double>(m, INT64_MAX / 2), nullptr);
    EXPECT_EQ(ksvmem::AllocZero<double>(m, -1), nullptr);
    EXPECT_EQ(m.currentBytes, 0);
}

TEST(KSVMemory, ScratchWithOwnerIsKept)
{
    KSVMemory owner, op;
    KSVMemory::__TemporaryMemoryStruct tmp;
    tmp.owner = &owner;
    void* a = ksvmem::ScratchAcquire(tmp, op, 100);
    ASSERT_NE(a, nullptr);
    const int64_t held = owner.currentBytes;
    EXPECT_GT(held, 0);
    EXPECT_EQ(ksvmem::ScratchAcquire(tmp, op, 80), a);  // fits: nothing allocated
    EXPECT_EQ(owner.currentBytes, held);
    ksvmem::ScratchRelease(tmp, op);
    void* b = ksvmem::ScratchAcquire(tmp, op, 120);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(tmp.capacityBytes, 120);
    EXPECT_EQ(owner.currentBytes, static_cast<int64_t>(ksvmem::RealSize(b)));
    EXPECT_EQ(op.currentBytes, 0);
    ksvmem::FreeBlock(owner, tmp.data);
}

TEST(KSVMemory, ScratchWithoutOwnerIsPerCall)
{
    KSVMemory op;
    KSVMemory::__TemporaryMemoryStruct tmp;
    ASSERT_NE(ksvmem::ScratchAcquire(tmp, op, 256), nullptr);
    EXPECT_GT(op.currentBytes, 0);
    ksvmem::ScratchRelease(tmp, op);
    EXPECT_EQ(op.currentBytes, 0);
    EXPECT_EQ(tmp.scratch, nullptr);
    EXPECT_EQ(tmp.data, nullptr);
}

// A freed large block waits for the next request of its size: the same block
// comes back, charged to whichever record takes it. While it waits no record
// counts it; the cache's own figure does, within its cap, until released.
TEST(KSVMemory, FreedLargeBlocksAreKeptForTheNextRequest)
{
    ksvmem::ReleaseCachedBlocks();
    const int64_t big = int64_t(3) << 20;
    KSVMemory a, b;
    unsigned char* p = ksvmem::Alloc<unsigned char>(a, big);
    ASSERT_NE(p, nullptr);
    const int64_t real = static_cast<int64_t>(ksvmem::RealSize(p));
    std::memset(p, 0xCD, static_cast<size_t>(big));
    ksvmem::FreeBlock(a, p);
    EXPECT_EQ(a.currentBytes, 0);
    EXPECT_EQ(ksvmem::CachedBlockBytes(), real);

    unsigned char* q = ksvmem::Alloc<unsigned char>(b, big);
    EXPECT_EQ(q, p);
    EXPECT_EQ(b.currentBytes, real);
    EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    ksvmem::FreeBlock(b, q);

    // A zero-filled request gets zeros, also from a used block.
    int* z = ksvmem::AllocZero<int>(b, big / 4);
    ASSERT_EQ(static_cast<void*>(z), static_cast<void*>(p));
    int64_t nonZero = 0;
    for (int64_t i = 0; i < big / 4; ++i) nonZero += z[i] != 0;
    EXPECT_EQ(nonZero, 0);
    ksvmem::FreeBlock(b, z);

    // A much smaller request does not take the block (it would hold too much).
    void* small = ksvmem::Malloc(b, big / 2);
    EXPECT_NE(small, static_cast<void*>(p));
    ksvmem::FreeBlock(b, small);
    EXPECT_EQ(b.currentBytes, 0);

    ksvmem::ReleaseCachedBlocks();
    EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    // An array outgrowing its block gives the old one back to the system.
    unsigned char* grown = ksvmem::Alloc<unsigned char>(b, big);
    ASSERT_TRUE(ksvmem::Resize(b, &grown, 2 * big));
    EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    ksvmem::Free(b, grown);
    ksvmem::ReleaseCachedBlocks();
    // With a cap of 0 nothing is kept.
    const int64_t cap = ksvmem::SetBlockCacheLimit(0);
    ksvmem::FreeBlock(a, ksvmem::Malloc(a, big));
    EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    EXPECT_EQ(ksvmem::SetBlockCacheLimit(cap), 0);

    // Nor while a pause lives (nested pauses included); a waiting block may
    // still be taken then, and freeing resumes keeping with the last pause gone.
    // (Its own size: once glibc has freed a mapped block of this size it
    // serves the size from the heap, with another real size.)
    void* waiting = ksvmem::Malloc(a, big);
    const int64_t waitingReal = static_cast<int64_t>(ksvmem::RealSize(waiting));
    ksvmem::FreeBlock(a, waiting);
    ASSERT_EQ(ksvmem::CachedBlockBytes(), waitingReal);
    {
        ksvmem::ParkingPause outer;
        {
            ksvmem::ParkingPause inner;
        }
        void* taken = ksvmem::Malloc(a, big);
        EXPECT_EQ(taken, waiting);
        ksvmem::FreeBlock(a, taken);
        ksvmem::FreeBlock(a, ksvmem::Malloc(a, 2 * big));
        EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    }
    ksvmem::FreeBlock(a, ksvmem::Malloc(a, big));
    EXPECT_GT(ksvmem::CachedBlockBytes(), 0);
    ksvmem::ReleaseCachedBlocks();
}

// A block whose size has been taken from the cache before waits longer than
// one of a size never asked for again: the frame-after-frame pattern keeps
// its blocks through a pause, work of ever other sizes does not.
TEST(KSVMemory, BlocksOfSizesThatComeBackWaitLonger)
{
    ksvmem::ReleaseCachedBlocks();
    double once = 0, recurring = 0;
    ksvmem::SetBlockCacheIdle(0.05, 60.0, &once, &recurring);
    KSVMemory rec;
    const int64_t frame = int64_t(3) << 20, oneOff = int64_t(5) << 20;
    // The frame's size comes back once, then waits; the one-off size waits at once.
    ksvmem::FreeBlock(rec, ksvmem::Malloc(rec, frame));
    void* again = ksvmem::Malloc(rec, frame);
    ASSERT_NE(again, nullptr);
    const int64_t frameReal = static_cast<int64_t>(ksvmem::RealSize(again));
    ksvmem::FreeBlock(rec, again);
    ksvmem::FreeBlock(rec, ksvmem::Malloc(rec, oneOff));
    EXPECT_GT(ksvmem::CachedBlockBytes(), frameReal);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // The next request (of neither size) looks at the waiting blocks.
    void* other = ksvmem::Malloc(rec, 4 * oneOff);
    EXPECT_EQ(ksvmem::CachedBlockBytes(), frameReal);
    void* next = ksvmem::Malloc(rec, frame);
    EXPECT_EQ(next, again);
    ksvmem::FreeBlock(rec, next);
    ksvmem::FreeBlock(rec, other);
    // While a pause lives, the frame's block goes as soon as any other.
    ksvmem::FreeBlock(rec, ksvmem::Malloc(rec, frame));
    {
        const ksvmem::ParkingPause pause;
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        void* during = ksvmem::Malloc(rec, 4 * oneOff);
        EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
        ksvmem::FreeBlock(rec, during);
    }

    // Sizes are forgotten with new idle times: the frame's size then goes soon too.
    double o2 = 0, r2 = 0;
    ksvmem::SetBlockCacheIdle(0.05, 60.0, &o2, &r2);
    EXPECT_EQ(o2, 0.05);
    EXPECT_EQ(r2, 60.0);
    ksvmem::ReleaseCachedBlocks();
    ksvmem::FreeBlock(rec, ksvmem::Malloc(rec, frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    void* later = ksvmem::Malloc(rec, 4 * oneOff);
    EXPECT_EQ(ksvmem::CachedBlockBytes(), 0);
    ksvmem::FreeBlock(rec, later);
    EXPECT_EQ(rec.currentBytes, 0);
    ksvmem::SetBlockCacheIdle(once, recurring, &o2, &r2);
    ksvmem::ReleaseCachedBlocks();
}

// Streamed copies equal plain ones at every alignment (of 16 and of 64
// bytes) and length; streaming
// is offered only for large blocks whose pages are all in memory.
TEST(KSVMemory, StreamedCopiesAndWhenToStream)
{
    std::vector<unsigned char> src(70000), dst(70000 + 80);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);
    for (size_t offset : {size_t(0), size_t(3), size_t(16), size_t(40), size_t(63)})
        for (size_t n : {size_t(0), size_t(5), size_t(255), size_t(256), size_t(4099), size_t(70000)}) {
            std::fill(dst.begin(), dst.end(), 0xEE);
            ksvmem::StreamCopy(dst.data() + offset, src.data(), static_cast<int64_t>(n));
            EXPECT_EQ(std::memcmp(dst.data() + offset, src.data(), n), 0) << offset << " " << n;
            EXPECT_EQ(dst[offset + n], 0xEE) << offset << " " << n;
        }
    // The road a large copy takes is the level's own: plain stores on the
    // plain level, 16-byte streaming ones from sse2 on, whole lines on avx512.
    if (ksvcpu::TakenIsKept()) {
        const ksvcpu::Level level = ksvcpu::Current();
        ksvcpu::ResetTaken();
        ksvmem::StreamCopy(dst.data() + 3, src.data(), 4099);
        const ksvcpu::Level road = level >= ksvcpu::kAvx512 ? ksvcpu::kAvx512
                                   : level >= ksvcpu::kSse2 ? ksvcpu::kSse2
                                                            : ksvcpu::kPlain;
        EXPECT_EQ(ksvcpu::HighestTaken(), road) << ksvcpu::LevelName(level);
    }

    KSVMemory m;
    void* small = ksvmem::Malloc(m, 4096);
    std::memset(small, 1, 4096);
    EXPECT_FALSE(ksvmem::Streamable(small, 4096));
    ksvmem::FreeBlock(m, small);
#if defined(__linux__) && KSV_X86_TARGETS
    // Pages of our own mapping: a block from the allocator may come from
    // heap pages earlier tests have touched, which are rightly streamable.
    const int64_t big = int64_t(4) << 20;
    void* map = mmap(nullptr, static_cast<size_t>(big), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    unsigned char* p = static_cast<unsigned char*>(map);
    EXPECT_FALSE(ksvmem::Streamable(p, big));  // fresh pages: plain stores are cheaper
    std::memset(p, 1, static_cast<size_t>(big));
    EXPECT_TRUE(ksvmem::Streamable(p, big));
    munmap(map, static_cast<size_t>(big));
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// A stale pointer into a block waiting for reuse is still caught.
TEST(KSVMemoryDeathTest, StalePointerIntoAKeptBlockIsCaught)
{
    EXPECT_DEATH(
        {
            KSVMemory m;
            volatile unsigned char* p = ksvmem::Alloc<unsigned char>(m, int64_t(2) << 20);
            ksvmem::FreeBlock(m, const_cast<unsigned char*>(p));
            p[100] = 1;
        },
        "use-after-poison");
}
#endif

}  // namespace
