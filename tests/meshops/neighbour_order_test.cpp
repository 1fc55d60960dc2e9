#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ksvlib/meshops/KSVNeighbourOrder.h"

namespace {

// Neighbour lists as the renumbering takes them: counts, and each list in
// one vector of its own.
struct Lists
{
    std::vector<int> num;
    std::vector<std::vector<int>> entries;
    std::vector<int*> at;

    explicit Lists(const std::vector<std::vector<int>>& lists) : entries(lists)
    {
        for (auto& l : entries) {
            num.push_back(static_cast<int>(l.size()));
            at.push_back(l.data());
        }
    }
};

// Random lists over n vertices: symmetric (as a mesh's), in several
// components, with repeats and vertices of no neighbours.
std::vector<std::vector<int>> RandomLists(std::mt19937& rng, int n)
{
    std::vector<std::vector<int>> lists(static_cast<size_t>(n));
    const int edges = static_cast<int>(rng() % static_cast<unsigned>(3 * n + 1));
    const int parts = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edges; ++e) {
        const int a = static_cast<int>(rng() % static_cast<unsigned>(n));
        // Within a's part: vertices of the same remainder.
        int b = static_cast<int>(rng() % static_cast<unsigned>(n));
        b -= (b % parts) - (a % parts);
        if (b < 0 || b >= n) continue;
        lists[a].push_back(b);
        lists[b].push_back(a);
    }
    return lists;
}

// The plain breadth-first numbering: new-to-old.
std::vector<int> PlainOrder(const std::vector<std::vector<int>>& lists)
{
    const int n = static_cast<int>(lists.size());
    std::vector<int> order;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (int s = 0; s < n; ++s) {
        if (seen[s]) continue;
        seen[s] = 1;
        order.push_back(s);
        for (size_t h = order.size() - 1; h < order.size(); ++h)
            for (int w : lists[order[h]])
                if (!seen[w]) {
                    seen[w] = 1;
                    order.push_back(w);
                }
    }
    return order;
}

}  // namespace

// The numbering is the plain breadth-first one, place its inverse, and each
// new list the old one renamed in its order (long queues, to pass the early
// fetches, and short ones).
TEST(NeighbourOrder, BreadthFirstWithListsRenamedInOrder)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng() % (round % 3 == 0 ? 2000u : 40u));
        const std::vector<std::vector<int>> old = RandomLists(rng, n);
        Lists lists(old);
        KSVMemory rec;
        ksvmesh::NeighbourOrder o(rec);
        ASSERT_TRUE(o.Build(lists.num.data(), lists.at.data(), n));
        const std::vector<int> want = PlainOrder(old);
        ASSERT_EQ(std::vector<int>(o.order, o.order + n), want) << "round " << round;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(o.place[o.order[i]], i);
            const std::vector<int>& before = old[static_cast<size_t>(o.order[i])];
            ASSERT_EQ(o.num[i], static_cast<int>(before.size()));
            for (int j = 0; j < o.num[i]; ++j) ASSERT_EQ(o.lists[i][j], o.place[before[j]]) << "round " << round;
        }
    }
}

// An entry that names no vertex, in the first list or a later one, at its
// start or end: refused, every list as it was; counts of 0 or less have no
// entries and are kept.
TEST(NeighbourOrder, BadEntriesLeaveTheListsAsTheyWere)
{
    // Numbered 0 3 1 4 2: most entries change their names.
    const std::vector<std::vector<int>> good = {{3}, {3, 2}, {1}, {0, 1, 4}, {3}};
    const struct
    {
        int vertex, entry, value;
    } cases[] = {{0, 0, -1}, {1, 1, 5}, {3, 2, 5}, {2, 0, -7}, {4, 0, 1 << 30}};
    for (const auto& c : cases) {
        std::vector<std::vector<int>> bad = good;
        bad[c.vertex][c.entry] = c.value;
        Lists lists(bad);
        KSVMemory rec;
        ksvmesh::NeighbourOrder o(rec);
        EXPECT_FALSE(o.Build(lists.num.data(), lists.at.data(), 5)) << c.vertex << " " << c.value;
        EXPECT_EQ(lists.entries, bad) << c.vertex << " " << c.value;
        EXPECT_EQ(o.order, nullptr);
    }
    Lists lists({{2}, {}, {0}, {}});
    lists.num[1] = -3;
    KSVMemory rec;
    ksvmesh::NeighbourOrder o(rec);
    ASSERT_TRUE(o.Build(lists.num.data(), lists.at.data(), 4));
    EXPECT_EQ(std::vector<int>(o.order, o.order + 4), (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(std::vector<int>(o.num, o.num + 4), (std::vector<int>{1, 1, -3, 0}));
    EXPECT_EQ(o.lists[0][0], 1);
    EXPECT_EQ(o.lists[1][0], 0);
}
