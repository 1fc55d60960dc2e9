#pragma once
// Memory of the octree's cells. Cells are carved from chunks (16 KiB, growing
// to 16 MiB) instead of one allocation each (a million small blocks cost more to make and
// to free than the tree costs to fill). The accounting stays per cell: each
// cell is charged what a block of its own would cost and freeing it uncharges
// that (see KSVOctree_Internal.h); a chunk goes back to the system as soon as
// its last cell is freed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ksvlib/foundation/KSVMemory.h"

namespace ksvoctree {

class CellPool
{
public:
    CellPool() = default;
    ~CellPool()
    {
        EndThreads();
        ReleaseAll();
    }
    CellPool(const CellPool&) = delete;
    CellPool& operator=(const CellPool&) = delete;

    // A zero-filled cell of `bytes`, or null when memory runs out.
    void* New(size_t bytes);
    // The same, not filled.
    void* NewUnfilled(size_t bytes) { return Carve(bytes); }
    // A zero-filled cell in a chunk of its own (the root: freeing everything
    // below it then frees every other chunk).
    void* NewAlone(size_t bytes);
    // One cell is freed.
    void Release(void* cell);
    // Frees every chunk but the one holding `keep` (null: all of them).
    void ReleaseAllBut(const void* keep);
    void ReleaseAll() { ReleaseAllBut(nullptr); }
    // Takes over the chunks of a per-thread pool.
    void Absorb(CellPool& other);

    // Pools of the threads of a parallel insertion, one per thread record
    // (records of recordSize bytes from `records` on); EndThreads absorbs them.
    bool StartThreads(const void* records, size_t recordSize, int count);
    CellPool* ThreadPool(const void* record) const;
    void EndThreads();

private:
    struct Chunk
    {
        char* base;
        char* end;
        int64_t live;  // cells handed out and not yet released
    };
    static constexpr size_t kFirstChunkBytes = size_t(16) << 10;
    static constexpr size_t kMaxChunkBytes = size_t(16) << 20;

    Chunk* Find(const void* cell);
    void* Carve(size_t bytes);

    // The chunks themselves go through the shared block functions (large
    // freed blocks may be kept there for the next build) on a record of their
    // own: what the octree is charged is counted per cell.
    KSVMemory m_chunkMemory;
    std::vector<Chunk> m_chunks;
    std::vector<CellPool*> m_threadPools;
    const char* m_threadRecords = nullptr;
    size_t m_threadRecordSize = 0;
    bool m_sorted = true;
    size_t m_current = 0;     // index of the chunk New carves from, when `m_next` is set
    char* m_next = nullptr;   // first free byte of that chunk
    size_t m_chunkBytes = 0;  // size of the last chunk made
};

}  // namespace ksvoctree
