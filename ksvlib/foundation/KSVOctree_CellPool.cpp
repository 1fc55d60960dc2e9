#include "ksvlib/foundation/KSVOctree_CellPool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ksvoctree {

void* CellPool::Carve(size_t bytes)
{
    bytes = (bytes + 7) & ~size_t(7);  // cells hold pointers: 8-byte alignment
    if (next && next + bytes <= chunks[current].end) {
        void* p = next;
        next += bytes;
        ++chunks[current].live;
        return p;
    }
    // Chunks double from small (a tree of a few cells takes little) to 16 MiB
    // (a big tree takes a few dozen, which the shared block cache can keep
    // for the next build).
    chunkBytes = chunkBytes ? std::min(2 * chunkBytes, kMaxChunkBytes) : kFirstChunkBytes;
    const size_t size = std::max(chunkBytes, bytes);
    char* base = static_cast<char*>(ksvmem::Malloc(chunkMemory, static_cast<int64_t>(size)));
    if (!base) return nullptr;
    if (!chunks.empty() && base < chunks.back().base) sorted = false;
    chunks.push_back({base, base + size, 1});
    current = chunks.size() - 1;
    next = base + bytes;
    return base;
}

void* CellPool::New(size_t bytes)
{
    // Zeroed as it is handed out, so that the lines are at hand for the
    // fields written next (a whole chunk zeroed ahead would leave the cache).
    void* p = Carve(bytes);
    if (p) std::memset(p, 0, bytes);
    return p;
}

void* CellPool::NewAlone(size_t bytes)
{
    char* base = static_cast<char*>(ksvmem::Calloc(chunkMemory, 1, static_cast<int64_t>(bytes)));
    if (!base) return nullptr;
    if (!chunks.empty() && base < chunks.back().base) sorted = false;
    // Appending after the carving chunk keeps `current` valid.
    chunks.push_back({base, base + bytes, 1});
    return base;
}

CellPool::Chunk* CellPool::Find(const void* cell)
{
    if (!sorted) {
        const char* cur = next ? chunks[current].base : nullptr;
        std::sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.base < b.base; });
        if (cur)
            current = static_cast<size_t>(std::lower_bound(chunks.begin(), chunks.end(), cur,
                                                           [](const Chunk& c, const char* b) { return c.base < b; }) -
                                          chunks.begin());
        sorted = true;
    }
    const char* p = static_cast<const char*>(cell);
    auto it = std::upper_bound(chunks.begin(), chunks.end(), p, [](const char* a, const Chunk& c) { return a < c.base; });
    if (it == chunks.begin()) return nullptr;
    --it;
    return (it->base && p < it->end) ? &*it : nullptr;
}

void CellPool::Release(void* cell)
{
    Chunk* c = Find(cell);
    if (!c || --c->live > 0) return;
    // The chunk being carved from stays until the pool goes: more cells may come.
    if (next && c == &chunks[current]) return;
    ksvmem::FreeBlock(chunkMemory, c->base);
    c->base = nullptr;  // the entry stays so that the order holds
    c->end = nullptr;
}

void CellPool::ReleaseAllBut(const void* keep)
{
    EndThreads();
    Chunk kept{nullptr, nullptr, 0};
    for (Chunk& c : chunks) {
        if (!c.base) continue;
        if (keep && static_cast<const char*>(keep) >= c.base && static_cast<const char*>(keep) < c.end)
            kept = c;
        else
            ksvmem::FreeBlock(chunkMemory, c.base);
    }
    chunks.clear();
    next = nullptr;
    sorted = true;
    chunkBytes = 0;
    if (kept.base) {
        kept.live = 1;
        chunks.push_back(kept);
    }
}

void CellPool::Absorb(CellPool& other)
{
    for (const Chunk& c : other.chunks) {
        if (!c.base) continue;
        if (!chunks.empty() && c.base < chunks.back().base) sorted = false;
        chunks.push_back(c);
    }
    other.chunks.clear();
    other.next = nullptr;
    other.sorted = true;
    chunkMemory.currentBytes += other.chunkMemory.currentBytes;
    other.chunkMemory.currentBytes = 0;
}

bool CellPool::StartThreads(const void* records, size_t recordSize, int count)
{
    EndThreads();
    threadRecords = static_cast<const char*>(records);
    threadRecordSize = recordSize;
    for (int t = 0; t < count; ++t) {
        CellPool* p = new (std::nothrow) CellPool();
        if (!p) return false;
        threadPools.push_back(p);
    }
    return true;
}

CellPool* CellPool::ThreadPool(const void* record) const
{
    const size_t t = static_cast<size_t>(static_cast<const char*>(record) - threadRecords) / threadRecordSize;
    return t < threadPools.size() ? threadPools[t] : nullptr;
}

void CellPool::EndThreads()
{
    for (CellPool* p : threadPools) {
        Absorb(*p);
        delete p;
    }
    threadPools.clear();
    threadRecords = nullptr;
}

}  // namespace ksvoctree
