// The confidence smoothing's half step on lanes against the plain one, bit
// for bit: lists of every length (none and negative counts too), in one pool
// or scattered, values with the edge cases mixed in, ranges starting and
// ending anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ksvlib/meshops/KSVGeometry_NormalsPCA_Internal.h"

#include "foundation/foundation_util.h"

namespace {

// The same bits, or both not numbers.
bool Same(float a, float b) { return foundtest::FloatBits(a) == foundtest::FloatBits(b); }

TEST(NormalsViaPCAHalfSteps, LanesGiveThePlainBits)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0.0f, -0.0f, inf, -inf, nan, 1e-40f, -1e-40f, 3e38f, -3e38f, 1.0f};
    // Counts: as the chain's meshes have them, all alike (the lanes end
    // together), one long list among empty ones, and any.
    enum Kind { kMesh, kAlike, kOneLong, kAny };
    int cases = 0;
    for (int n = 0; n < 400; ++n) {
        const Kind kind = static_cast<Kind>(n % 4);
        const int V = n % 50 == 0 ? 3000 : 1 + pick(rng) * 2;
        const int alike = pick(rng) % 8;
        std::vector<int> num(V);
        for (int v = 0; v < V; ++v) {
            const int p = pick(rng);
            switch (kind) {
            case kMesh: num[v] = p < 3 ? 3 : p < 63 ? 4 : p < 95 ? 5 : p < 99 ? 6 : 9; break;
            case kAlike: num[v] = alike; break;
            case kOneLong: num[v] = v % 8 == p % 8 ? 13 : 0; break;
            case kAny: num[v] = p < 5 ? -p : p % 14; break;
            }
        }
        // Lists in one pool in vertex order, or each on its own.
        const bool pooled = pick(rng) < 50;
        std::vector<int> pool;
        std::vector<std::unique_ptr<int[]>> own(V);
        std::vector<int*> adj(V);
        for (int v = 0; v < V; ++v) pool.insert(pool.end(), num[v] > 0 ? num[v] : 0, 0);
        for (int v = 0, at = 0; v < V; ++v) {
            const int k = num[v] > 0 ? num[v] : 0;
            if (pooled) {
                adj[v] = pool.data() + at;
                at += k;
            } else {
                own[v] = std::make_unique<int[]>(k > 0 ? k : 1);
                adj[v] = own[v].get();
            }
            for (int j = 0; j < k; ++j) adj[v][j] = static_cast<int>(pick(rng) * 7919u % V);
        }
        std::vector<float> from(V);
        for (float& f : from) {
            const int p = pick(rng);
            f = p < 20 ? special[p % 10] : unit(rng) * (p < 30 ? 1e30f : 1.0f);
        }
        int lo = pick(rng) % (V + 1), hi = pick(rng) % (V + 1);
        if (n % 3 == 0) lo = 0, hi = V;
        if (lo > hi) std::swap(lo, hi);
        std::vector<float> plain(V, 7.0f), lanes(V, 7.0f);
        ksvpca::HalfStepsPlain(from.data(), plain.data(), lo, hi, num.data(), adj.data());
        ksvpca::HalfSteps(from.data(), lanes.data(), lo, hi, num.data(), adj.data());
        for (int v = 0; v < V; ++v)
            ASSERT_TRUE(Same(lanes[v], plain[v])) << lanes[v] << " against " << plain[v] << " case " << n << " vertex "
                                                  << v << " of [" << lo << ", " << hi << ") count " << num[v];
        cases += hi - lo >= 8;
    }
    EXPECT_GT(cases, 250);  // most ranges reach the lanes
}

}  // namespace
