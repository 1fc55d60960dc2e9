// The scan of list positions takes the widest road the level allows: every
// road must return the plain road's records, in list order, with the same
// rounding at the bound, the same self left out and nothing past `to`.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVOctree_Scan.h"
#include "support/scoped.h"

namespace {

using ksvoctree::ListPositions;
using ksvoctree::NearRecord;

// The points of one test scan. `lp` points into this Cloud's own vectors, so it stays valid only
// while those vectors keep their storage.
struct Cloud
{
    std::vector<float> x, y, z;
    std::vector<int> list;
    ListPositions lp;
};

Cloud MakeCloud(int n, unsigned seed)
{
    Cloud c;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        // Every fifth place on a coarse lattice: distances that meet the
        // bound exactly, and duplicates.
        const bool lattice = i % 5 == 0;
        // Every fifth place lies at x = 0, 1.0 or 0.5 by i % 3 (i = 0, 5, 10), on the axis. From
        // (0,0,0), x = 0.5 gives d2 = 0.25, exactly the 0.25 bound.
        c.x.push_back(lattice ? float(i % 3) * 0.5f : u(rng));
        c.y.push_back(lattice ? 0.0f : u(rng));
        c.z.push_back(lattice ? 0.0f : u(rng));
        // With n = 200, 37 shares no factor with n, so the list is a permutation of 0..199.
        c.list.push_back((i * 37) % n);
    }
    // Element 7 is not a lattice place. Any record kept for it would fail the strict check against
    // the bound, since a NaN distance never compares below it.
    c.x[7] = std::numeric_limits<float>::quiet_NaN();
    c.lp.x = c.x.data();
    c.lp.y = c.y.data();
    c.lp.z = c.z.data();
    c.lp.list = c.list.data();
    c.lp.count = n;
    return c;
}

std::vector<std::pair<int, float>> Scan(const Cloud& c, int from, int to, const KSVVector3f& p, float below,
                                        int self)
{
    // Room for to - from + 1 records, which is enough even if every position from `from` through
    // `to` is kept.
    std::vector<NearRecord> out(size_t(to - from) + 1);
    const int n = ksvoctree::ScanNear(c.lp, from, to, p, below, self, out.data());
    std::vector<std::pair<int, float>> records;
    for (int i = 0; i < n; ++i) records.emplace_back(out[size_t(i)].index, out[size_t(i)].d2);
    return records;
}

TEST(KSVOctreeScan, EveryRoadGivesThePlainRecords)
{
    const Cloud c = MakeCloud(200, 5);
    const KSVVector3f points[] = {{0.0f, 0.0f, 0.0f}, {0.25f, -0.5f, 0.125f}, {2.0f, 2.0f, 2.0f}};
    const float bounds[] = {0.0f, 0.25f, 1.0f, std::numeric_limits<float>::infinity()};
    for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
        for (const KSVVector3f& p : points)
            for (float below : bounds)
                for (int from : {0, 1, 5, 13})
                    for (int count = 0; count <= 64; count += (count < 18 ? 1 : 7)) {
                        // from 5, count 9: self = list[9] = 133.
                        const int to = from + count, self = c.list[size_t(from + count / 2)];
                        std::vector<std::pair<int, float>> plain, wide;
                        {
                            // The cap lasts until the closing brace, so the wide scan below runs
                            // at its own level.
                            const ksvtest::ScopedLevel cap(ksvcpu::kPlain);
                            plain = Scan(c, from, to, p, below, self);
                        }
                        {
                            const ksvtest::ScopedLevel cap(level);
                            wide = Scan(c, from, to, p, below, self);
                        }
                        ASSERT_EQ(wide, plain) << "level " << ksvcpu::LevelName(level) << ", places " << from << ".." << to << ", bound " << below;
                        for (const auto& r : plain) ASSERT_LT(r.second, below);
                    }
    }
}

}  // namespace
