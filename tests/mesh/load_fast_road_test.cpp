// The binary readers count vertex use and illegal polygons while they read,
// convert halves with vector instructions and spread per-vertex data in one
// pass. Each is checked against the plain road: the same file contents built
// into a mesh by hand, per-vertex data spread value by value, halves through
// the table, and cleaned with every count computed by the derived-data cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ksvlib/foundation/KSVHalf.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_FormatCommon.h"
#include "ksvlib/mesh/KSVUsageTally.h"
#include "mesh/file_util.h"

namespace {

// The raw contents of a file: anything a file may hold, illegal polygons
// (bad or repeated corners, fewer than three) and unused vertices included.
struct Raw
{
    std::vector<float> pos;  // 3 per vertex
    std::vector<unsigned char> counts;
    std::vector<int> idx;
    int NumVert() const { return static_cast<int>(pos.size() / 3); }
};

// Mostly runs of triangles or of quads (`base` corners; the readers' fast
// paths), now and then a larger polygon, a bad corner (unless `outside` is
// off), a repeated corner or (`small` in a hundred) a polygon of 0 to 2 corners.
Raw RandomRaw(std::mt19937& rng, int numVert, int numPoly, int maxIndex, int small = 3, int base = 3,
              bool outside = true)
{
    Raw r;
    std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
    for (int i = 0; i < 3 * numVert; ++i) r.pos.push_back(coord(rng));
    std::uniform_int_distribution<int> vert(0, numVert - 1), pick(0, 99);
    const int bad[] = {-1, numVert, numVert + 7, maxIndex};
    for (int p = 0; p < numPoly; ++p) {
        const int kind = pick(rng);
        int c = base;
        if (pick(rng) < small) c = kind % 3;  // 0, 1 or 2 corners
        else if (kind < 8) c = 4 + pick(rng) % 6;
        r.counts.push_back(static_cast<unsigned char>(c));
        for (int k = 0; k < c; ++k) r.idx.push_back(vert(rng));
        if (c >= 2 && kind >= 8 && kind < 10) r.idx[r.idx.size() - 1] = r.idx[r.idx.size() - 2];  // repeated
        if (outside && c >= 1 && kind >= 10 && kind < 12) r.idx[r.idx.size() - 1] = bad[pick(rng) % 4];
    }
    return r;
}

// Halves of every kind: ordinary, subnormal, zero, infinite and NaN (signalling ones too).
uint16_t RandomHalf(std::mt19937& rng)
{
    static const uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x83FF, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFD55};
    const uint32_t r = rng();
    return (r & 15) == 0 ? special[(r >> 4) % 9] : static_cast<uint16_t>(r >> 8);
}

// The plain road: the raw contents in a mesh, spread and cleaned the slow way.
void BuildReference(KSVGeometry& g, const Raw& r)
{
    g.Clear();
    g.numVert = r.NumVert();
    g.vertPos = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    std::memcpy(g.vertPos, r.pos.data(), r.pos.size() * sizeof(float));
    g.numPoly = static_cast<int>(r.counts.size());
    g.polyNumNodes = ksvmem::Alloc<unsigned char>(g.memory, g.numPoly);
    std::memcpy(g.polyNumNodes, r.counts.data(), r.counts.size());
    g.polyVInd = ksvmem::Alloc<int>(g.memory, static_cast<int64_t>(r.idx.size()));
    std::memcpy(g.polyVInd, r.idx.data(), r.idx.size() * sizeof(int));
}

// Node values from per-vertex ones: zeros where a corner names no vertex.
template <typename T>
T* Spread(KSVGeometry& g, const std::vector<T>& perVertex, const std::vector<int>& idx)
{
    T* nodes = ksvmem::Alloc<T>(g.memory, static_cast<int64_t>(idx.size()));
    for (size_t k = 0; k < idx.size(); ++k)
        nodes[k] = (idx[k] >= 0 && idx[k] < static_cast<int>(perVertex.size())) ? perVertex[idx[k]] : T{};
    return nodes;
}

void CleanPlainly(KSVGeometry& g)
{
    g._DynClear(-1);  // every count from scratch
    ASSERT_EQ(g.Modify_Clean(true, true, false), 0);
}

template <typename T>
bool SameBytes(const T* a, const T* b, int64_t n)
{
    if (!a || !b) return a == b;
    return std::memcmp(a, b, static_cast<size_t>(n) * sizeof(T)) == 0;
}

void ExpectSameMesh(const KSVGeometry& got, const KSVGeometry& want)
{
    ASSERT_EQ(got.numVert, want.numVert);
    ASSERT_EQ(got.numPoly, want.numPoly);
    const int64_t nodes = want.GetNumNodes();
    ASSERT_EQ(got.GetNumNodes(), nodes);
    EXPECT_TRUE(SameBytes(got.vertPos, want.vertPos, want.numVert));
    EXPECT_TRUE(SameBytes(got.vertMot, want.vertMot, want.numVert));
    EXPECT_TRUE(SameBytes(got.polyNumNodes, want.polyNumNodes, want.numPoly));
    EXPECT_TRUE(SameBytes(got.polyVInd, want.polyVInd, nodes));
    EXPECT_TRUE(SameBytes(got.nodeNrm, want.nodeNrm, nodes));
    EXPECT_TRUE(SameBytes(got.nodeUvw, want.nodeUvw, nodes));
    EXPECT_TRUE(SameBytes(got.nodeCol, want.nodeCol, nodes));
}

struct Bytes
{
    std::string b;
    template <typename T>
    Bytes& Put(const T& v)
    {
        b.append(reinterpret_cast<const char*>(&v), sizeof(T));
        return *this;
    }
    Bytes& Raw(const void* p, size_t n)
    {
        b.append(static_cast<const char*>(p), n);
        return *this;
    }
};

// Writes the bytes to a file of the given name and loads it through Set.
int LoadThroughSet(KSVGeometry& g, const std::string& bytes, const char* name)
{
    const std::string path = ksvtest::TempPath("fastroad", name);
    ksvtest::WriteFile(path, bytes);
    const int rc = g.Set(path.c_str(), 1, 1, 1, 1, nullptr, nullptr, nullptr, nullptr, 0);
    std::remove(path.c_str());
    return rc;
}

void SetMotions(KSVGeometry& g, const void* values)
{
    g.vertMot = ksvmem::Alloc<KSVVector3f>(g.memory, g.numVert);
    std::memcpy(g.vertMot, values, 12 * static_cast<size_t>(g.numVert));
}

// Sizes that cross every block and buffer the readers work in.
constexpr int kVerts = 6000;
constexpr int kPolys = 32000;

TEST(LoadFastRoad, KsvMatchesThePlainRoad)
{
    std::mt19937 rng(11);
    // Index width, then corners of most polygons: triangles with bad corners
    // here and there, or quads with every corner in range (per-vertex data
    // then spread without a test per corner).
    const struct
    {
        uint32_t width;
        int base;
    } cases[] = {{2, 3}, {4, 3}, {4, 4}, {2, 4}};
    for (const auto& cs : cases) {
        const uint32_t width = cs.width;
        SCOPED_TRACE(testing::Message() << width << " " << cs.base);
        const bool quads = cs.base == 4;
        const Raw r = RandomRaw(rng, kVerts, kPolys, width == 2 ? 65535 : 2147483647, 3, cs.base, !quads);
        std::vector<uint16_t> vertNrm(3 * kVerts), nodeCol(4 * r.idx.size()), mot(3 * kVerts);
        for (uint16_t& h : vertNrm) h = RandomHalf(rng);
        for (uint16_t& h : nodeCol) h = RandomHalf(rng);
        for (uint16_t& h : mot) h = RandomHalf(rng);
        std::vector<KSVVector3f> vertUvw(kVerts);
        for (KSVVector3f& u : vertUvw) u = KSVVector3f{float(rng() % 100), 0.5f, -1.0f};

        Bytes f;
        const auto frame = [&](uint32_t id, size_t size) {
            char name[24] = {};
            f.Put(id).Raw(name, 24).Put(static_cast<uint32_t>(size));
        };
        f.Raw("    KSV-File-Format    ", 24);
        frame(0xe5100000u, 4);
        f.Put(uint32_t(4060));
        frame(0x0abc0001u, 12 + r.pos.size() * 4 + r.counts.size() + width * r.idx.size());
        f.Put(int32_t(kVerts)).Raw(r.pos.data(), r.pos.size() * 4).Put(int32_t(kPolys));
        f.Raw(r.counts.data(), r.counts.size()).Put(width);
        for (int i : r.idx) width == 2 ? f.Put(static_cast<uint16_t>(i)) : f.Put(i);
        const auto halves = [&](uint32_t id, const std::vector<uint16_t>& h, size_t count) {
            frame(id, 4 + 2 * h.size());
            f.Put(static_cast<uint32_t>(count)).Raw(h.data(), 2 * h.size());
        };
        halves(0xda7a0001u, vertNrm, kVerts);
        halves(0xda7a0013u, nodeCol, r.idx.size());
        halves(0xda7a0002u, mot, kVerts);
        frame(0xda7a0004u, 4 + 12 * vertUvw.size());
        f.Put(uint32_t(kVerts)).Raw(vertUvw.data(), 12 * vertUvw.size());
        f.Raw("   >> END OF FILE <<   ", 24);
        KSVGeometry got;
        ASSERT_EQ(LoadThroughSet(got, f.b, "mesh.ksv"), 0);

        // The file's indices as the reader widens them.
        Raw widened = r;
        for (int& i : widened.idx) i = width == 2 ? static_cast<uint16_t>(i) : i;
        KSVGeometry want;
        BuildReference(want, widened);
        const auto toFloats = [](const std::vector<uint16_t>& h) {
            std::vector<float> out;
            for (uint16_t x : h) out.push_back(KSVHalf::FromBits(x).ToFloat());
            return out;
        };
        const std::vector<float> n = toFloats(vertNrm), c = toFloats(nodeCol), m = toFloats(mot);
        std::vector<KSVVector3f> nrm(kVerts);
        std::memcpy(nrm.data(), n.data(), n.size() * 4);
        want.nodeNrm = Spread(want, nrm, widened.idx);
        want.nodeCol = ksvmem::Alloc<KSVColor4f>(want.memory, static_cast<int64_t>(widened.idx.size()));
        std::memcpy(want.nodeCol, c.data(), c.size() * 4);
        want.nodeUvw = Spread(want, vertUvw, widened.idx);
        SetMotions(want, m.data());
        CleanPlainly(want);
        ExpectSameMesh(got, want);

        // The next frame into the same mesh: the same arrays and the same
        // byte counts (blocks kept between frames are charged to nobody).
        const int64_t bytes = got.memory.currentBytes;
        ASSERT_EQ(LoadThroughSet(got, f.b, "mesh.ksv"), 0);
        ExpectSameMesh(got, want);
        EXPECT_EQ(got.memory.currentBytes, bytes);
        got.Clear();
        EXPECT_EQ(got.memory.currentBytes, 0);
    }
}

TEST(LoadFastRoad, Kdx2BinaryMatchesThePlainRoad)
{
    std::mt19937 rng(12);
    // Count width, index width, and polygons of fewer than three corners in a
    // hundred (many of them outgrow the room first set aside for corner counts).
    const int cases[][3] = {{1, 4, 3}, {2, 2, 3}, {4, 4, 3}, {1, 4, 60}};
    for (const auto& w : cases) {
        SCOPED_TRACE(testing::Message() << w[0] << " " << w[1] << " " << w[2]);
        const Raw r = RandomRaw(rng, kVerts, kPolys, 65535, w[2]);
        std::vector<uint16_t> quant(4 * kVerts);
        for (uint16_t& q : quant) q = static_cast<uint16_t>(rng() % 65001);
        std::vector<KSVVector3f> mot(kVerts), nrm(kVerts);
        for (int v = 0; v < kVerts; ++v) {
            mot[v] = KSVVector3f{float(v), -0.5f, 0.25f};
            nrm[v] = KSVVector3f{0.0f, float(rng() % 7), 1.0f};
        }
        const float lo = -2.0f, hi = 3.5f;

        Bytes f;
        f.Raw("Kordax2-File-Format 4060 BIN FORMAT\n\n", 37);
        f.Put(int32_t(kVerts)).Raw(r.pos.data(), r.pos.size() * 4);
        f.Put(static_cast<int32_t>(r.counts.size() + r.idx.size())).Put(int32_t(w[0])).Put(int32_t(w[1]));
        const auto put = [&](uint32_t v, int width) {
            for (int i = 0; i < width; ++i) f.b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        for (size_t p = 0, k = 0; p < r.counts.size(); ++p)
            for (int c = -1; c < r.counts[p]; ++c) c < 0 ? put(r.counts[p], w[0]) : put(static_cast<uint32_t>(r.idx[k++]), w[1]);
        f.Put(int32_t(kVerts)).Put(lo).Put(hi).Raw(quant.data(), 2 * quant.size());
        f.Put(int32_t(kVerts)).Raw(mot.data(), 12 * mot.size());
        f.Put(int32_t(kVerts)).Raw(nrm.data(), 12 * nrm.size());
        KSVGeometry got;
        ASSERT_EQ(LoadThroughSet(got, f.b, "mesh.kdx2"), 0);

        // Indices as their width holds them (1- and 2-byte ones unsigned).
        Raw stored = r;
        for (int& i : stored.idx)
            i = w[1] == 4 ? i : static_cast<int>(static_cast<uint32_t>(i) & ((1u << (8 * w[1])) - 1));
        KSVGeometry want;
        BuildReference(want, stored);
        std::vector<KSVColor4f> col(kVerts);
        const float step = (hi - lo) / 65000.0f;
        for (int v = 0; v < kVerts; ++v) {
            float ch[4];
            for (int c = 0; c < 4; ++c) ch[c] = static_cast<float>(quant[4 * v + c]) * step + lo;
            col[v] = KSVColor4f{ch[0], ch[1], ch[2], ch[3]};
        }
        want.nodeCol = Spread(want, col, stored.idx);
        want.nodeNrm = Spread(want, nrm, stored.idx);
        SetMotions(want, mot.data());
        CleanPlainly(want);
        ExpectSameMesh(got, want);
    }
}

TEST(LoadFastRoad, RealflowMatchesThePlainRoad)
{
    std::mt19937 rng(13);
    Raw r = RandomRaw(rng, kVerts, kPolys, 2147483647);
    // Triangles only in this format: every polygon takes three corners.
    r.idx.clear();
    for (unsigned char& c : r.counts) {
        c = 3;
        for (int k = 0; k < 3; ++k) r.idx.push_back(static_cast<int>(rng() % (kVerts + 3)) - 1);
    }
    std::vector<KSVVector3f> uvw(kVerts), vel(kVerts);
    for (int v = 0; v < kVerts; ++v) {
        uvw[v] = KSVVector3f{float(v) / kVerts, 0.5f, float(rng() % 5)};
        vel[v] = KSVVector3f{1.0f, float(v), -3.0f};
    }
    Bytes f;
    f.Put(0xDADADADAu).Put(uint32_t(4)).Put(0xCCCCCCCCu).Put(int32_t(kVerts));
    for (int v = 0; v < kVerts; ++v) f.Put(r.pos[3 * v + 2]).Put(r.pos[3 * v + 1]).Put(r.pos[3 * v]);
    f.Put(int32_t(kPolys)).Raw(r.idx.data(), 4 * r.idx.size());
    f.Put(0xCCCCCC00u).Put(int32_t(1)).Raw(uvw.data(), 12 * uvw.size());
    f.Put(0xCCCCCC11u);
    for (const KSVVector3f& v : vel) f.Put(v.z).Put(v.y).Put(v.x);
    f.Put(0xDEDEDEDEu);
    KSVGeometry got;
    ASSERT_EQ(LoadThroughSet(got, f.b, "mesh.bin"), 0);

    KSVGeometry want;
    BuildReference(want, r);
    want.nodeUvw = Spread(want, uvw, r.idx);
    SetMotions(want, vel.data());
    CleanPlainly(want);
    ExpectSameMesh(got, want);
}

// The counts taken along while reading equal the cache's own, whatever the
// batches the polygons arrive in (a batch may end inside a polygon).
TEST(LoadFastRoad, TallyEqualsTheCacheCounts)
{
    std::mt19937 rng(14);
    for (int round = 0; round < 80; ++round) {
        const int numVert = 1 + static_cast<int>(rng() % 300);
        const int numPoly = static_cast<int>(rng() % 400);
        const Raw r = RandomRaw(rng, numVert, numPoly, 2147483647, 3, round % 2 == 0 ? 3 : 4);
        KSVGeometry mesh;
        BuildReference(mesh, r);
        if (round % 4 == 0)  // a mesh that uses every vertex
            for (int v = 0; v < numVert && !r.idx.empty(); ++v) mesh.polyVInd[v % r.idx.size()] = v;

        ksvfmt::UsageTally tally(mesh.memory);
        ASSERT_TRUE(tally.Start(numVert));
        int64_t polys = 0, nodes = 0;
        const int64_t totalNodes = mesh.GetNumNodes();
        while (polys < numPoly || nodes < totalNodes) {
            // Batches: some polygons, and corners up to a random point that may split the next one.
            polys += std::min<int64_t>(numPoly - polys, rng() % 40);
            int64_t upTo = 0;
            for (int64_t p = 0; p < polys; ++p) upTo += mesh.polyNumNodes[p];
            nodes = std::min<int64_t>(totalNodes, upTo + rng() % 5);
            if (polys == numPoly) nodes = totalNodes;
            tally.Advance(mesh.polyNumNodes, polys, mesh.polyVInd, nodes);
        }
        KSVGeometry counted;
        BuildReference(counted, r);
        std::memcpy(counted.polyVInd, mesh.polyVInd, static_cast<size_t>(totalNodes) * sizeof(int));
        tally.Finish(counted);
        const int used = counted.dynNumVertUsedCount, unused = counted.dynNumVertUnusedCount,
                  illegal = counted.dynNumPolyIllegalCount;
        counted._DynClear(-1);
        EXPECT_EQ(used, counted._DynGetNumVertUsed()) << round;
        EXPECT_EQ(unused, counted._DynGetNumVertUnused()) << round;
        EXPECT_EQ(illegal, counted._DynGetNumPolyIllegal()) << round;
        EXPECT_EQ(tally.CornersInRange(), [&] {
            for (int64_t k = 0; k < totalNodes; ++k)
                if (mesh.polyVInd[k] < 0 || mesh.polyVInd[k] >= numVert) return false;
            return true;
        }()) << round;
    }
}

// A tally that could not start saw no corner, so it vouches for none: a
// spread then tests every corner rather than reading outside the values.
TEST(LoadFastRoad, TallyRefusedByTheLimitVouchesForNoCorner)
{
    KSVMemory rec;
    rec.limitOn = 1;
    rec.limitBytes = 0;
    ksvfmt::UsageTally tally(rec);
    EXPECT_FALSE(tally.Start(1000));
    EXPECT_FALSE(tally.CornersInRange());
}

// Per-vertex values spread to the nodes equal a plain copy per node, on
// every road: into fresh or reused blocks, aligned or not, with corners
// outside the range or without, three or four components, up to six targets.
TEST(LoadFastRoad, SpreadEqualsThePlainCopy)
{
    std::mt19937 rng(15);
    const int numVert = 5000;
    const int64_t numNodes = 90001;  // past a MiB of floats, not a multiple of any batch
    std::vector<int> inRange(numNodes), someOutside(numNodes);
    for (int64_t k = 0; k < numNodes; ++k) {
        inRange[k] = static_cast<int>(rng() % numVert);
        someOutside[k] = rng() % 50 == 0 ? numVert + static_cast<int>(rng() % 3) - 1 : inRange[k];
    }
    std::vector<float> perVertex(4 * numVert);
    for (float& f : perVertex) {
        const uint32_t bits = rng();  // any bit pattern, NaNs included: the values are copied, never computed
        std::memcpy(&f, &bits, 4);
    }
    KSVMemory rec;
    for (const bool outside : {false, true})
        for (const bool reused : {false, true})
            for (const int shift : {0, 1})
                for (const int numTargets : {1, 2, 6}) {
                    SCOPED_TRACE(testing::Message() << outside << reused << shift << numTargets);
                    const std::vector<int>& vind = outside ? someOutside : inRange;
                    if (!reused) ksvmem::ReleaseCachedBlocks();
                    std::vector<float*> blocks;
                    std::vector<ksvfmt::SpreadTarget> targets;
                    for (int t = 0; t < numTargets; ++t) {
                        const int comps = t % 2 == 0 ? 3 : 4;
                        float* b = ksvmem::Alloc<float>(rec, numNodes * comps + shift);
                        ASSERT_NE(b, nullptr);
                        if (reused) std::memset(b, 0x55, static_cast<size_t>(numNodes * comps + shift) * 4);
                        blocks.push_back(b);
                        targets.push_back(ksvfmt::SpreadTarget{b + shift, perVertex.data(), comps});
                    }
                    ksvfmt::SpreadToNodes(targets.data(), numTargets, vind.data(), numNodes, numVert, !outside);
                    for (const ksvfmt::SpreadTarget& t : targets) {
                        std::vector<float> want(static_cast<size_t>(numNodes * t.comps), 0.0f);
                        for (int64_t k = 0; k < numNodes; ++k)
                            if (vind[k] >= 0 && vind[k] < numVert)
                                std::memcpy(&want[k * t.comps], &perVertex[static_cast<size_t>(vind[k]) * t.comps],
                                            4 * static_cast<size_t>(t.comps));
                        EXPECT_EQ(std::memcmp(want.data(), t.nodes, want.size() * 4), 0) << t.comps;
                    }
                    for (float*& b : blocks) ksvmem::Free(rec, b);
                }
}

}  // namespace
