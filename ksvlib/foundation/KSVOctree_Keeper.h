#pragma once
// The records a capped radius search keeps (KSVOctree_Query.cpp).
#include <algorithm>
#include <cstdint>

namespace ksvoctree {

// Keeps the nearest records up to the capacity without sorting: while there
// is room a record is appended; then a record strictly nearer than the
// farthest held one replaces it, and where several are farthest, the first
// of them in the array. Which record is farthest next is found in one of
// three ways, chosen by the capacity, each giving the same record:
// - few records: a scan of them all;
// - up to kBucketsUpTo: buckets by distance, fine enough that a bucket
//   mostly holds one record. The farthest held record lies in the highest
//   bucket that holds any (found from a bit per bucket), a replacement puts
//   the new record into its bucket, and only the top bucket is scanned. The
//   farthest only ever comes nearer, so the top bucket only moves down; the
//   buckets are made again over a quarter of the range once it is that far
//   down;
// - more: blocks of records in a tournament, each node holding the farthest
//   record below it, so that a replacement rescans one block and the
//   games on its path.
// A search that reads a whole cloud replaces its records about capacity x
// log(cloud / capacity) times: a scan of every record per replacement would
// cost more than the reading.
template <typename Record>
class NearestKeeper
{
public:
    NearestKeeper(Record* records, int capacity) : m_out(records), m_capacity(capacity) {}

    int Held() const { return m_held; }
    bool Full() const { return m_held >= m_capacity; }
    // The farthest held distance (-1 while none is held).
    float FarDist() const { return m_farDist; }

    void Offer(const Record& r)
    {
        if (m_held < m_capacity) {
            m_out[m_held] = r;
            if (r.distance > m_farDist) {
                m_farDist = r.distance;
                m_farPos = m_held;
            }
            ++m_held;
            return;
        }
        if (!(r.distance < m_farDist)) return;
        const int slot = m_farPos;
        m_out[slot] = r;
        if (m_capacity < kBucketsFrom) {
            FarthestIn(0, m_held, m_farDist, m_farPos);
        } else if (m_capacity <= kBucketsUpTo) {
            if (m_scale > 0.0)
                MoveInBuckets(slot);
            else
                MakeBuckets(m_farDist);
        } else {
            if (m_numBlocks)
                Replay(slot >> m_blockShift);
            else
                MakeBlocks();
            m_farDist = m_space.blocks.dist[1];
            m_farPos = m_space.blocks.pos[1];
        }
    }

private:
    static constexpr int kBucketsFrom = 32;
    static constexpr int kBucketsUpTo = 1024;
    static constexpr int kBuckets = 4096;
    static constexpr int kMaxBlocks = 512;    // a power of two
    static constexpr int kBlockRecords = 8;   // until the blocks run out

    Record* m_out;
    int m_capacity;
    int m_held = 0;
    int m_farPos = -1;
    float m_farDist = -1.0f;

    // Buckets: bucket b holds the records at distances d with
    // floor(d * m_scale) = b (the last also those beyond), as lists through
    // their next slots; m_top is the highest bucket that holds any.
    double m_scale = 0.0;  // 0: no buckets yet
    int m_top = 0;
    int m_farPrev = -1;    // the farthest record's predecessor in its list, -1: first

    // Blocks: node 1 is the root, node m_numBlocks + b stands for block b;
    // each node holds the distance and position of the farthest record below
    // it, the first (leftmost) one where several tie.
    int m_numBlocks = 0;  // 0: no blocks yet
    int m_blockShift = 0; // a block holds 2^m_blockShift records

    // A keeper uses buckets or blocks, never both (by its capacity).
    struct Buckets
    {
        // The first record of bucket b at links[b], the one after the
        // record at slot s at links[kBuckets + s]: one array, so that where
        // a record is unlinked from is a number, not a branch.
        int links[kBuckets + kBucketsUpTo];
        uint64_t used[kBuckets / 64];  // bit b: bucket b holds a record
        int& Head(int b) { return links[b]; }
        int& Next(int s) { return links[kBuckets + s]; }
        int Head(int b) const { return links[b]; }
        int Next(int s) const { return links[kBuckets + s]; }
    };
    struct Blocks
    {
        float dist[2 * kMaxBlocks];
        int pos[2 * kMaxBlocks];
    };
    union Space {
        Buckets buckets;
        Blocks blocks;
    } m_space;

    // The first record of the farthest in m_out[from, to) (none: -1).
    void FarthestIn(int from, int to, float& dist, int& pos) const
    {
        float d = -1.0f;
        int p = -1;
        for (int j = from; j < to; ++j) {
            const bool farther = m_out[j].distance > d;
            d = farther ? m_out[j].distance : d;
            p = farther ? j : p;
        }
        dist = d;
        pos = p;
    }

    // ---- buckets ----

    // Monotone in d: a nearer record never goes into a higher bucket.
    int BucketOf(float d) const
    {
        const double x = double(d) * m_scale;
        return x < double(kBuckets - 1) ? int(x) : kBuckets - 1;
    }

    void Link(int slot)
    {
        Buckets& u = m_space.buckets;
        const int b = BucketOf(m_out[slot].distance);
        u.Next(slot) = u.Head(b);
        u.Head(b) = slot;
        u.used[b >> 6] |= uint64_t(1) << (b & 63);
    }

    // Buckets over [0, range]: every record linked, then the farthest found.
    void MakeBuckets(float range)
    {
        m_scale = double(kBuckets) / double(range);
        std::fill(m_space.buckets.links, m_space.buckets.links + kBuckets, -1);
        std::fill(m_space.buckets.used, m_space.buckets.used + kBuckets / 64, uint64_t(0));
        for (int s = 0; s < m_held; ++s) Link(s);
        m_top = kBuckets - 1;
        FindTop();
    }

    // The record at `slot` was the farthest and has been replaced by a
    // nearer one. Written without a branch on the lists' shapes (which a
    // processor cannot foretell): where the record is unlinked from, and
    // whether its bucket empties.
    void MoveInBuckets(int slot)
    {
        Buckets& u = m_space.buckets;
        const int link = m_farPrev < 0 ? m_top : kBuckets + m_farPrev;
        u.links[link] = u.Next(slot);
        u.used[m_top >> 6] &= ~(uint64_t(u.Head(m_top) < 0) << (m_top & 63));
        Link(slot);
        FindTop();
        // Far down the range: finer buckets over what is left. Nothing is
        // taken any more at a farthest distance of 0.
        if (m_top < kBuckets / 4 && m_farDist > 0.0f) MakeBuckets(m_farDist);
    }

    // The highest bucket at or below m_top that holds a record (from the
    // bits of the buckets in use), and its farthest record (the first in
    // the array where several tie; a bucket mostly holds one).
    void FindTop()
    {
        const Buckets& u = m_space.buckets;
        int word = m_top >> 6;
        uint64_t bits = u.used[word] & (~uint64_t(0) >> (63 - (m_top & 63)));
        while (!bits) bits = u.used[--word];
        const int top = (word << 6) + 63 - __builtin_clzll(bits);
        m_top = top;
        int best = u.Head(top), bestPrev = -1;
        float bestDist = m_out[best].distance;
        for (int s = u.Next(best), at = best; s >= 0; at = s, s = u.Next(s)) {
            const float d = m_out[s].distance;
            const bool farther = d > bestDist || (d == bestDist && s < best);
            bestDist = farther ? d : bestDist;
            best = farther ? s : best;
            bestPrev = farther ? at : bestPrev;
        }
        m_farDist = bestDist;
        m_farPos = best;
        m_farPrev = bestPrev;
    }

    // ---- blocks ----

    // A node takes the farther of its two children, the left one on a tie.
    void Play(int node)
    {
        Blocks& t = m_space.blocks;
        const int l = 2 * node, r = l + 1;
        const bool right = t.dist[r] > t.dist[l];
        t.dist[node] = right ? t.dist[r] : t.dist[l];
        t.pos[node] = right ? t.pos[r] : t.pos[l];
    }

    void MakeBlocks()
    {
        m_numBlocks = 2;
        while (m_numBlocks < kMaxBlocks && m_numBlocks * kBlockRecords < m_held) m_numBlocks *= 2;
        m_blockShift = 0;
        while ((m_numBlocks << m_blockShift) < m_held) ++m_blockShift;
        Blocks& t = m_space.blocks;
        for (int k = 0; k < m_numBlocks; ++k)
            FarthestIn(k << m_blockShift, std::min(m_held, (k + 1) << m_blockShift), t.dist[m_numBlocks + k],
                       t.pos[m_numBlocks + k]);
        for (int node = m_numBlocks - 1; node >= 1; --node) Play(node);
    }

    // Block b changed: its farthest again, then the games on its path to
    // the root, the winner carried up against each sibling.
    void Replay(int b)
    {
        Blocks& t = m_space.blocks;
        int node = m_numBlocks + b;
        float d;
        int p;
        FarthestIn(b << m_blockShift, std::min(m_held, (b + 1) << m_blockShift), d, p);
        t.dist[node] = d;
        t.pos[node] = p;
        for (; node > 1; node >>= 1) {
            const int sibling = node ^ 1;
            const float ds = t.dist[sibling];
            // An odd node is a right child: its sibling on the left wins a tie.
            const bool siblingWins = ds > d || (ds == d && (node & 1));
            d = siblingWins ? ds : d;
            p = siblingWins ? t.pos[sibling] : p;
            t.dist[node >> 1] = d;
            t.pos[node >> 1] = p;
        }
    }
};

}  // namespace ksvoctree
