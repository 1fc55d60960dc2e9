#include <gtest/gtest.h>

#include <cstdint>

#include "ksvlib/foundation/KSVMemory.h"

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

}  // namespace
