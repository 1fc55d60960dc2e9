#include "ksvlib/foundation/KSVOctree_CellPool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ksvoctree {

void* CellPool::Carve(size_t bytes)
{
    bytes = (bytes + 7) & ~size_t(7);  // cells hold pointers: 8-byte alignment
    if (m_next && m_next + bytes <= m_chunks[m_current].end) {
        void* p = m_next;
        m_next += bytes;
        ++m_chunks[m_current].live;
        return p;
    }
    // Chunks double from small (a tree of a few cells takes little) to 16 MiB
    // (a big tree takes a few dozen, which the shared block cache can keep
    // for the next build).
    m_chunkBytes = m_chunkBytes ? std::min(2 * m_chunkBytes, kMaxChunkBytes) : kFirstChunkBytes;
    const size_t size = std::max(m_chunkBytes, bytes);
    char* base = static_cast<char*>(ksvmem::Malloc(m_chunkMemory, static_cast<int64_t>(size)));
    if (!base) return nullptr;
    if (!m_chunks.empty() && base < m_chunks.back().base) m_sorted = false;
    m_chunks.push_back({base, base + size, 1});
    m_current = m_chunks.size() - 1;
    m_next = base + bytes;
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
    char* base = static_cast<char*>(ksvmem::Calloc(m_chunkMemory, 1, static_cast<int64_t>(bytes)));
    if (!base) return nullptr;
    if (!m_chunks.empty() && base < m_chunks.back().base) m_sorted = false;
    // Appending after the carving chunk keeps `m_current` valid.
    m_chunks.push_back({base, base + bytes, 1});
    return base;
}

CellPool::Chunk* CellPool::Find(const void* cell)
{
    if (!m_sorted) {
        const char* cur = m_next ? m_chunks[m_current].base : nullptr;
        std::sort(m_chunks.begin(), m_chunks.end(), [](const Chunk& a, const Chunk& b) { return a.base < b.base; });
        if (cur)
            m_current = static_cast<size_t>(std::lower_bound(m_chunks.begin(), m_chunks.end(), cur,
                                                             [](const Chunk& c, const char* b) { return c.base < b; }) -
                                            m_chunks.begin());
        m_sorted = true;
    }
    const char* p = static_cast<const char*>(cell);
    auto it =
        std::upper_bound(m_chunks.begin(), m_chunks.end(), p, [](const char* a, const Chunk& c) { return a < c.base; });
    if (it == m_chunks.begin()) return nullptr;
    --it;
    return (it->base && p < it->end) ? &*it : nullptr;
}

void CellPool::Release(void* cell)
{
    Chunk* c = Find(cell);
    if (!c || --c->live > 0) return;
    // The chunk being carved from stays until the pool goes: more cells may come.
    if (m_next && c == &m_chunks[m_current]) return;
    ksvmem::FreeBlock(m_chunkMemory, c->base);
    c->base = nullptr;  // the entry stays so that the order holds
    c->end = nullptr;
}

void CellPool::ReleaseAllBut(const void* keep)
{
    EndThreads();
    Chunk kept{nullptr, nullptr, 0};
    for (Chunk& c : m_chunks) {
        if (!c.base) continue;
        if (keep && static_cast<const char*>(keep) >= c.base && static_cast<const char*>(keep) < c.end)
            kept = c;
        else
            ksvmem::FreeBlock(m_chunkMemory, c.base);
    }
    m_chunks.clear();
    m_next = nullptr;
    m_sorted = true;
    m_chunkBytes = 0;
    if (kept.base) {
        kept.live = 1;
        m_chunks.push_back(kept);
    }
}

void CellPool::Absorb(CellPool& other)
{
    for (const Chunk& c : other.m_chunks) {
        if (!c.base) continue;
        if (!m_chunks.empty() && c.base < m_chunks.back().base) m_sorted = false;
        m_chunks.push_back(c);
    }
    other.m_chunks.clear();
    other.m_next = nullptr;
    other.m_sorted = true;
    m_chunkMemory.currentBytes += other.m_chunkMemory.currentBytes;
    other.m_chunkMemory.currentBytes = 0;
}

bool CellPool::StartThreads(const void* records, size_t recordSize, int count)
{
    EndThreads();
    m_threadRecords = static_cast<const char*>(records);
    m_threadRecordSize = recordSize;
    for (int t = 0; t < count; ++t) {
        CellPool* p = new (std::nothrow) CellPool();
        if (!p) return false;
        m_threadPools.push_back(p);
    }
    return true;
}

CellPool* CellPool::ThreadPool(const void* record) const
{
    const size_t t = static_cast<size_t>(static_cast<const char*>(record) - m_threadRecords) / m_threadRecordSize;
    return t < m_threadPools.size() ? m_threadPools[t] : nullptr;
}

void CellPool::EndThreads()
{
    for (CellPool* p : m_threadPools) {
        Absorb(*p);
        delete p;
    }
    m_threadPools.clear();
    m_threadRecords = nullptr;
}

}  // namespace ksvoctree
