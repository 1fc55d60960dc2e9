#pragma once
// The feature smoother's flow of blocks through the steps of its passes.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "ksvlib/foundation/KSVPlatform.h"

namespace ksvsmooth {

// The blocks of `length` vertices a team walks, and for each block the
// blocks it shares an edge with (itself included): a step of a block may run
// once the step before has finished on each of them, as no vertex's values
// in a step depend on any but its neighbours' values of the step before, and
// a block's inputs of a step are overwritten only after the blocks reading
// them have finished that step (the adjacency runs both ways, and is taken
// both ways anyway).
class BlockFlow
{
public:
    BlockFlow(const int* adjNum, int* const* adj, int n, int64_t length, int team)
        : m_length(length), m_blocks((n + length - 1) / length), m_first(static_cast<size_t>(m_blocks) + 1, 0)
    {
        m_done.reset(new std::atomic<int>[static_cast<size_t>(m_blocks)]);
        if (m_blocks == 1) {
            m_list.push_back(0);
            m_first[1] = 1;
            return;
        }
        const int64_t words = (m_blocks + 63) / 64;
        std::vector<uint64_t> bits(static_cast<size_t>(m_blocks * words), 0);
        auto set = [&](int64_t a, int64_t b) {
            bits[static_cast<size_t>(a * words + b / 64)] |= uint64_t(1) << (b % 64);
        };
        // Each block divides only for neighbours outside itself, and stores
        // into its row only a bit not set yet (rows of neighbouring blocks
        // share cache lines).
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
        for (int64_t b = 0; b < m_blocks; ++b) {
            uint64_t* const row = bits.data() + b * words;
            row[b / 64] |= uint64_t(1) << (b % 64);
            const int lo = static_cast<int>(b * length), hi = static_cast<int>(std::min<int64_t>(n, (b + 1) * length));
            const unsigned width = static_cast<unsigned>(hi - lo);
            for (int v = lo; v < hi; ++v)
                for (int j = 0; j < adjNum[v]; ++j) {
                    const int u = adj[v][j];
                    if (static_cast<unsigned>(u - lo) < width) continue;
                    const int64_t o = u / length;
                    const uint64_t bit = uint64_t(1) << (o % 64);
                    if (!(row[o / 64] & bit)) row[o / 64] |= bit;
                }
        }
        for (int64_t a = 0; a < m_blocks; ++a)
            for (int64_t b = 0; b < m_blocks; ++b)
                if (bits[static_cast<size_t>(a * words + b / 64)] >> (b % 64) & 1) set(b, a);
        for (int64_t a = 0; a < m_blocks; ++a) {
            for (int64_t b = 0; b < m_blocks; ++b)
                if (bits[static_cast<size_t>(a * words + b / 64)] >> (b % 64) & 1)
                    m_list.push_back(static_cast<int>(b));
            m_first[static_cast<size_t>(a) + 1] = static_cast<int64_t>(m_list.size());
        }
    }

    // Runs steps [0, numSteps) on every block: step(s, begin, end). Called by
    // every thread of a parallel region (or by one thread alone); the
    // threads take (step, block) pairs in order as they come free and wait
    // only for the blocks a pair depends on. A pair waits only for pairs
    // taken before it, so the flow always goes on.
    template <typename Step>
    void Run(int numSteps, int n, Step&& step)
    {
        const int64_t pairs = static_cast<int64_t>(numSteps) * m_blocks;
        for (;;) {
            const int64_t t = m_next.fetch_add(1, std::memory_order_relaxed);
            if (t >= pairs) break;
            const int s = static_cast<int>(t / m_blocks);
            const int64_t b = t % m_blocks;
            if (s > 0)
                for (int64_t i = m_first[static_cast<size_t>(b)]; i < m_first[static_cast<size_t>(b) + 1]; ++i)
                    WaitFor(m_done[m_list[static_cast<size_t>(i)]], s);
            step(s, b * m_length, std::min<int64_t>(n, (b + 1) * m_length));
            m_done[b].store(s + 1, std::memory_order_release);
        }
    }

    // Before each run, outside the region.
    void Reset()
    {
        for (int64_t b = 0; b < m_blocks; ++b) m_done[b].store(0, std::memory_order_relaxed);
        m_next.store(0, std::memory_order_relaxed);
    }

private:
    static void WaitFor(const std::atomic<int>& done, int step)
    {
        // A thread the system has set aside gets the processor back sooner
        // when the waiting ones give theirs up.
        for (int spin = 0; done.load(std::memory_order_acquire) < step; ++spin) {
            if (spin < 256) {
                KSVSpinPause();
            } else {
                std::this_thread::yield();
            }
        }
    }

    int64_t m_length;
    int64_t m_blocks;
    std::vector<int64_t> m_first;
    std::vector<int> m_list;
    std::unique_ptr<std::atomic<int>[]> m_done;
    std::atomic<int64_t> m_next{0};
};

}  // namespace ksvsmooth
