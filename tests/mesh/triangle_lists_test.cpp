#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/grid/raster/KSVGrid_SoupKeys.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/mesh/KSVGeometry.h"
#include "ksvlib/mesh/KSVGeometry_WeldGroups.h"
#include "support/scoped.h"

namespace {

// A grid whose 8-bit cells hold the triangle counts of a list, x fastest.
struct CountGrid
{
    std::vector<signed char> counts;
    KSVGrid grid;
    CountGrid(int rx, int ry, int rz, std::vector<signed char> c) : counts(std::move(c))
    {
        grid.cells = counts.data();
        grid.resolution = KSVVector3i{rx, ry, rz};
        grid.cellCount = static_cast<int64_t>(rx) * ry * rz;
        grid.bitDepth = KSVGrid::bitDepth8;
    }
    // The cells are lent: the grid must not free them.
    ~CountGrid() { grid.cells = nullptr; }
};

std::vector<int> Indices(const KSVGeometry& g) { return std::vector<int>(g.polyVInd, g.polyVInd + 3 * g.numPoly); }

void ExpectNear(const KSVVector3f& a, const KSVVector3f& b, float tol = 1e-6f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// Triangle A in cell 0, triangle B in cell 1 sharing A's edge (1,0,0)-(0,1,0);
// B's copy of (1,0,0) is off by 0.0004.
const std::vector<KSVVector3f> kPairPos = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1.0004f, 0, 0}, {1, 1, 0}, {0, 1, 0}};
const std::vector<KSVVector3f> kPairNrm = {{0, 0, 2}, {0, 0, 2}, {0, 0, 2}, {2, 0, 0}, {2, 0, 0}, {2, 0, 0}};

// The weld corner by corner, straight from its rules, into a mesh that then
// gets the same clean as Set gives its own.
void ModelWeld(const std::vector<KSVVector3f>& pos, const std::vector<KSVVector3f>& nrm, const CountGrid& cg,
               float weld, KSVGeometry& out)
{
    struct Rec
    {
        KSVVector3f pos, nrm;
    };
    const int n = static_cast<int>(pos.size());
    std::vector<Rec> rec(n);
    std::vector<int> rep(n), vnum(n, -1), start(cg.counts.size());
    for (int k = 0; k < n; ++k) {
        rec[k] = {pos[k], nrm[k]};
        rep[k] = k;
    }
    for (size_t c = 0, run = 0; c < cg.counts.size(); run += 3 * cg.counts[c], ++c) start[c] = static_cast<int>(run);
    const KSVVector3i r = cg.grid.resolution;
    auto cellAt = [&](int x, int y, int z) { return x + r.x * (y + r.y * z); };
    for (int z = 0; z < r.z; ++z)
        for (int y = 0; y < r.y; ++y)
            for (int x = 0; x < r.x; ++x) {
                const int cell = cellAt(x, y, z), own = cg.counts[cell];
                std::vector<int> cand;
                for (int k = 0; k < 3 * own; ++k) cand.push_back(start[cell] + k);
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int nx = x + dx, ny = y + dy, nz = z + dz;
                            if ((dx | dy | dz) == 0 || nx < 0 || ny < 0 || nz < 0 || nx >= r.x || ny >= r.y ||
                                nz >= r.z)
                                continue;
                            const int nc = cellAt(nx, ny, nz);
                            for (int t = 0; t < cg.counts[nc]; ++t) {
                                const int a = start[nc] + 3 * t;
                                if (rep[a] == rep[a + 1] && rep[a + 1] == rep[a + 2]) continue;
                                cand.insert(cand.end(), {a, a + 1, a + 2});
                            }
                        }
                for (int k = 0; k < 3 * own; ++k) {
                    const int c = rep[start[cell] + k];
                    Rec sum = rec[c];
                    int merged = 1;
                    for (const int w : cand) {
                        const int o = rep[w];
                        if (o == c || (rec[o].pos - rec[c].pos).LengthSquared() >= weld * weld) continue;
                        sum.pos += rec[o].pos;
                        sum.nrm += rec[o].nrm;
                        ++merged;
                        rep[w] = c;
                    }
                    const float m = static_cast<float>(merged);
                    if (merged > 1)
                        rec[c] = {{sum.pos.x / m, sum.pos.y / m, sum.pos.z / m},
                                  {sum.nrm.x / m, sum.nrm.y / m, sum.nrm.z / m}};
                }
            }
    std::vector<int> tris;
    for (int t = 0; t < n / 3; ++t) tris.push_back(t);
    for (size_t t = 0; t < tris.size();) {
        const int a = rep[3 * tris[t]], b = rep[3 * tris[t] + 1], c = rep[3 * tris[t] + 2];
        if (a != b && b != c && a != c) {
            ++t;
            continue;
        }
        tris[t] = tris.back();
        tris.pop_back();
    }
    int numV = 0;
    for (const int t : tris)
        for (int q = 0; q < 3; ++q)
            if (vnum[rep[3 * t + q]] < 0) vnum[rep[3 * t + q]] = numV++;
    const int kept = static_cast<int>(tris.size());
    out.vertPos = ksvmem::Alloc<KSVVector3f>(out.memory, numV);
    out.polyNumNodes = ksvmem::Alloc<unsigned char>(out.memory, kept);
    out.polyVInd = ksvmem::Alloc<int>(out.memory, 3 * kept);
    out.nodeNrm = ksvmem::Alloc<KSVVector3f>(out.memory, 3 * kept);
    std::vector<KSVVector3f> vn(numV);
    for (int k = 0; k < n; ++k)
        if (vnum[k] >= 0) {
            out.vertPos[vnum[k]] = rec[k].pos;
            const float len = rec[k].nrm.Length();
            const KSVVector3f& v = rec[k].nrm;
            vn[vnum[k]] = len >= 1e-15f ? KSVVector3f{v.x / len, v.y / len, v.z / len} : v;
        }
    for (int t = 0; t < kept; ++t) {
        out.polyNumNodes[t] = 3;
        for (int q = 0; q < 3; ++q) {
            out.polyVInd[3 * t + q] = vnum[rep[3 * tris[t] + q]];
            out.nodeNrm[3 * t + q] = vn[out.polyVInd[3 * t + q]];
        }
    }
    out.numVert = numV;
    out.numPoly = kept;
    ASSERT_EQ(out.Modify_Clean(true, true, false), 0);
}

template <typename T>
bool SameBits(const T* a, const T* b, int64_t count)
{
    return count == 0 || std::memcmp(a, b, sizeof(T) * static_cast<size_t>(count)) == 0;
}

// Two welded meshes alike bit for bit: positions, corners and normals.
void ExpectSameMesh(const KSVGeometry& a, const KSVGeometry& b)
{
    ASSERT_EQ(a.numVert, b.numVert);
    ASSERT_EQ(a.numPoly, b.numPoly);
    EXPECT_TRUE(SameBits(a.vertPos, b.vertPos, a.numVert));
    EXPECT_TRUE(SameBits(a.polyVInd, b.polyVInd, 3 * int64_t(a.numPoly)));
    EXPECT_TRUE(SameBits(a.nodeNrm, b.nodeNrm, 3 * int64_t(a.numPoly)));
}

// The weld by groups in the lists themselves against the same weld from
// copies of them: the same positions, normals and representatives when it
// takes the lists, the lists as given (bit for bit) when it does not.
// Returns whether it took them; *undone counts refusals that came after
// the weld had changed something (which the weld in place must put back).
bool ExpectGroupWeldInPlaceLikeCopies(const signed char* cells, const KSVVector3i& resolution,
                                      const std::vector<KSVVector3f>& pos, const std::vector<KSVVector3f>& nrm,
                                      float threshold, int* undone)
{
    const int n = static_cast<int>(pos.size());
    int64_t cellCount = int64_t(resolution.x) * resolution.y * resolution.z;
    std::vector<int> starts(cellCount), rep(n), repIn(n);
    for (int64_t c = 0, run = 0; c < cellCount; run += 3 * cells[c], ++c) starts[c] = int(run);
    for (int k = 0; k < n; ++k) rep[k] = repIn[k] = k;
    KSVMemory mem;
    std::vector<KSVVector3f> P(pos), Nr(nrm), inP(pos), inNr(nrm);
    const bool took = ksvweld::WeldByGroups(mem, cells, resolution, starts.data(), n, pos.data(), P.data(),
                                            Nr.data(), rep.data(), threshold);
    const bool tookIn = ksvweld::WeldByGroups(mem, cells, resolution, starts.data(), n, inP.data(), inP.data(),
                                              inNr.data(), repIn.data(), threshold);
    EXPECT_EQ(took, tookIn);
    if (took && tookIn) {
        EXPECT_TRUE(SameBits(P.data(), inP.data(), n));
        EXPECT_TRUE(SameBits(Nr.data(), inNr.data(), n));
        EXPECT_EQ(rep, repIn);
    } else {
        EXPECT_TRUE(SameBits(pos.data(), inP.data(), n));
        EXPECT_TRUE(SameBits(nrm.data(), inNr.data(), n));
        if (!SameBits(pos.data(), P.data(), n) || !SameBits(nrm.data(), Nr.data(), n)) ++*undone;
    }
    return took;
}

// Set and SetInPlace (on copies of the lists) alike bit for bit.
void ExpectSetInPlaceLikeSet(const std::vector<KSVVector3f>& pos, const std::vector<KSVVector3f>& nrm,
                             const KSVGrid& counts, float weld)
{
    const int count = static_cast<int>(pos.size() / 3);
    std::vector<KSVVector3f> p(pos), n(nrm);
    KSVGeometry copied, inPlace;
    ASSERT_EQ(copied.Set(pos.data(), nrm.empty() ? nullptr : nrm.data(), count, &counts, weld), 0);
    ASSERT_EQ(inPlace.SetInPlace(p.data(), n.empty() ? nullptr : n.data(), count, &counts, weld), 0);
    ASSERT_EQ(copied.nodeNrm != nullptr, inPlace.nodeNrm != nullptr);
    if (copied.nodeNrm) {
        ExpectSameMesh(copied, inPlace);
    } else {
        ASSERT_EQ(copied.numVert, inPlace.numVert);
        ASSERT_EQ(copied.numPoly, inPlace.numPoly);
        EXPECT_TRUE(SameBits(copied.vertPos, inPlace.vertPos, copied.numVert));
        EXPECT_TRUE(SameBits(copied.polyVInd, inPlace.polyVInd, 3 * int64_t(copied.numPoly)));
    }
    EXPECT_EQ(copied.dynVertNrm != nullptr, inPlace.dynVertNrm != nullptr);
    if (copied.dynVertNrm && inPlace.dynVertNrm) {
        EXPECT_TRUE(SameBits(copied.dynVertNrm, inPlace.dynVertNrm, copied.numVert));
    }
}

// Welds the lists through Set and through the model, and compares the two
// meshes bit for bit.
void ExpectWeldLikeTheModel(const std::vector<KSVVector3f>& pos, const std::vector<KSVVector3f>& nrm,
                            const CountGrid& cg, float weld)
{
    const int triangles = static_cast<int>(pos.size() / 3);
    KSVGeometry fast, model;
    ASSERT_EQ(fast.Set(pos.data(), nrm.data(), triangles, &cg.grid, weld), 0);
    ModelWeld(pos, nrm, cg, weld, model);
    ExpectSameMesh(fast, model);
    if (::testing::Test::HasFatalFailure()) return;
    // The usage counts Set hands over are those a clean counts.
    EXPECT_EQ(fast.dynNumVertUsedCount, model.dynNumVertUsedCount);
    EXPECT_EQ(fast.dynNumVertUnusedCount, model.dynNumVertUnusedCount);
    EXPECT_EQ(fast.dynNumPolyIllegalCount, model.dynNumPolyIllegalCount);
    ExpectSetInPlaceLikeSet(pos, nrm, cg.grid, weld);
}

// Set's weld by groups turned off while it lives.
struct CellLoopOnly
{
    CellLoopOnly() { ksvweld::GroupsEnabled() = false; }
    ~CellLoopOnly() { ksvweld::GroupsEnabled() = true; }
};

// A random field on a unit-cell grid whose surfacing puts different vertices
// within a weld distance of each other: kind 0 random values with nodes set
// exactly at or next to the iso value 0 (every vertex around such a node sits
// at it), kind 1 planes through grid nodes as a lattice of particles gives
// them, kind 2 overlapping balls.
void RandomField(std::mt19937& rng, int kind, KSVGrid& g)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const KSVVector3i r = g.resolution;
    float* f = static_cast<float*>(g.cells);
    const float tilt = 1e-6f * unit(rng);
    KSVVector3f ball[3];
    for (KSVVector3f& b : ball)
        b = {float(r.x) * 0.5f * (1.0f + unit(rng) * 0.5f), float(r.y) * 0.5f * (1.0f + unit(rng) * 0.5f),
             float(r.z) * 0.5f * (1.0f + unit(rng) * 0.5f)};
    for (int z = 0; z < r.z; ++z)
        for (int y = 0; y < r.y; ++y)
            for (int x = 0; x < r.x; ++x) {
                float v;
                if (kind == 0) {
                    v = unit(rng);
                    const unsigned pick = rng() % 8;
                    if (pick == 0) v = 0.0f;
                    if (pick == 1) v = 1e-7f * unit(rng);
                } else if (kind == 1) {
                    v = float(z) - 0.5f * float(r.z) + tilt * float(x + y);
                } else {
                    v = 1e30f;
                    for (const KSVVector3f& b : ball) {
                        const KSVVector3f d{float(x) - b.x, float(y) - b.y, float(z) - b.z};
                        v = std::min(v, d.Length() - 0.3f * float(std::min(r.x, std::min(r.y, r.z))));
                    }
                }
                f[x + r.x * (y + r.y * int64_t(z))] = v;
            }
}

}  // namespace

TEST(TriangleLists, GroupWeldMatchesTheCellLoopOnSurfacedFields)
{
    // Surfaced fields welded by groups and by the cell loop, bit for bit; the
    // group road must carry every finite list at the polygonizer's weld
    // distances, and hand NaN or huge corners to the cell loop.
    std::mt19937 rng(29);
    std::uniform_int_distribution<int> size(5, 13);
    int grouped = 0, undone = 0;
    for (int round = 0; round < 36; ++round) {
        const int kind = round % 3;
        const bool tetra = round % 2 == 1;
        KSVGrid field, counts;
        ASSERT_EQ(field.Set(KSVVector3i{size(rng), size(rng), size(rng)}, KSVGrid::bitDepth32, nullptr, true, false),
                  0);
        RandomField(rng, kind, field);
        KSVMemory mem;
        KSVVector3f *v = nullptr, *nv = nullptr;
        int count = 0;
        ASSERT_EQ(field.Polygonize(nullptr, nullptr, 0.0f, 0.5f, nullptr, &v, &nv, &count, &counts, mem, tetra), 0);
        std::vector<KSVVector3f> pos(v, v + 3 * int64_t(count)), nrm(nv, nv + 3 * int64_t(count));
        ksvmem::Free(mem, v);
        ksvmem::Free(mem, nv);
        if (count < 2) continue;
        // Now and then a NaN or a huge corner.
        const int spoil = round % 6 == 5 ? 1 : round % 6 == 4 ? 2 : 0;
        if (spoil == 1) pos[rng() % pos.size()].y = std::nanf("");
        if (spoil == 2) pos[rng() % pos.size()].x = 1e25f;
        for (const float weld : {0.0f, 1e-6f, 0.005f, 0.05f, 1.0f / 3.0f}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld);
            KSVGeometry byGroups, byCells;
            ASSERT_EQ(byGroups.Set(pos.data(), nrm.data(), count, &counts, weld), 0);
            {
                CellLoopOnly only;
                ASSERT_EQ(byCells.Set(pos.data(), nrm.data(), count, &counts, weld), 0);
            }
            ExpectSameMesh(byGroups, byCells);
            if (::testing::Test::HasFatalFailure()) return;

            // Welded in the lists themselves, with normals and without.
            ExpectSetInPlaceLikeSet(pos, nrm, counts, weld);
            ExpectSetInPlaceLikeSet(pos, {}, counts, weld);
            if (::testing::Test::HasFatalFailure()) return;

            // Whether the group road took it (alike in the lists themselves).
            const bool took = ExpectGroupWeldInPlaceLikeCopies(static_cast<const signed char*>(counts.cells),
                                                               counts.resolution, pos, nrm, weld * weld, &undone);
            if (spoil != 0) {
                EXPECT_FALSE(took);
            } else if (weld <= 0.005f) {
                EXPECT_TRUE(took);
            }
            grouped += took;
        }
    }
    EXPECT_GT(grouped, 50);
}

TEST(TriangleLists, GroupWeldMatchesTheCellLoopOnClusteredCorners)
{
    // Corners around a few points, a weld distance apart: chains of welds,
    // averages that move and triangles welded into a point, whose corners
    // later cells must pass over.
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> few(0, 4), point(0, 3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float weld = 0.1f;
    int grouped = 0, undone = 0;
    for (int round = 0; round < 400; ++round) {
        const KSVVector3f points[4] = {{0.5f, 0.5f, 0.5f}, {0.62f, 0.5f, 0.5f}, {0.5f, 0.75f, 0.5f}, {1.5f, 1.0f, 0.5f}};
        std::vector<signed char> cells;
        std::vector<KSVVector3f> pos, nrm;
        for (int c = 0; c < 8; ++c) {
            cells.push_back(static_cast<signed char>(few(rng)));
            for (int k = 0; k < 3 * cells.back(); ++k) {
                const KSVVector3f& q = points[point(rng)];
                const float spread = rng() % 2 ? 0.3f : 1.2f;
                pos.push_back({q.x + spread * weld * unit(rng), q.y + spread * weld * unit(rng), q.z});
                nrm.push_back({unit(rng), unit(rng), unit(rng)});
            }
        }
        const int count = static_cast<int>(pos.size() / 3);
        if (count < 2) continue;
        CountGrid cg(2, 2, 2, cells);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        KSVGeometry byGroups, byCells;
        ASSERT_EQ(byGroups.Set(pos.data(), nrm.data(), count, &cg.grid, weld), 0);
        {
            CellLoopOnly only;
            ASSERT_EQ(byCells.Set(pos.data(), nrm.data(), count, &cg.grid, weld), 0);
        }
        ExpectSameMesh(byGroups, byCells);
        ExpectSetInPlaceLikeSet(pos, nrm, cg.grid, weld);
        if (::testing::Test::HasFatalFailure()) return;
        grouped += ExpectGroupWeldInPlaceLikeCopies(cells.data(), cg.grid.resolution, pos, nrm, weld * weld, &undone);
    }
    EXPECT_GT(grouped, 300);
    // Averages that drifted too far: refused after welds, put back in place.
    EXPECT_GT(undone, 0);
}

TEST(TriangleLists, WeldMatchesTheCornerByCornerModel)
{
    // Corners snapped to a coarse lattice with jitter around the weld
    // distance, so that welds chain and averages move; a few NaN corners;
    // cells busy enough to spill past the stack list; long sparse rows whose
    // empty runs are passed over in words.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> lattice(0, 12), few(0, 4), busy(30, 60);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f), unit(-1.0f, 1.0f);
    for (int round = 0; round < 16; ++round) {
        const bool sparse = round >= 12;
        const int rx = sparse ? 8 + 5 * (round - 12) : 3 + round % 4, ry = 2 + round % 3, rz = 1 + round % 3;
        std::vector<signed char> counts;
        for (int c = 0; c < rx * ry * rz; ++c)
            counts.push_back(static_cast<signed char>(round % 5 == 4 && c == 1 ? busy(rng)
                                                      : sparse && rng() % 5 != 0 ? 0
                                                                                 : few(rng)));
        std::vector<KSVVector3f> pos, nrm;
        for (size_t c = 0; c < counts.size(); ++c)
            for (int k = 0; k < 3 * counts[c]; ++k) {
                KSVVector3f p{0.25f * lattice(rng) + jitter(rng), 0.25f * lattice(rng) + jitter(rng),
                              0.25f * lattice(rng) + jitter(rng)};
                if (rng() % 97 == 0) p.y = std::nanf("");
                pos.push_back(p);
                nrm.push_back({unit(rng), unit(rng), unit(rng)});
            }
        const int triangles = static_cast<int>(pos.size() / 3);
        if (triangles < 2) continue;
        CountGrid cg(rx, ry, rz, counts);
        for (float weld : {0.01f, 0.03f, 0.3f}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld);
            ExpectWeldLikeTheModel(pos, nrm, cg, weld);
        }
    }
}

TEST(TriangleLists, WeldMatchesTheModelWhenCornersLieOnTheirCellsEdges)
{
    // As a grid's surfacing lists them: corners on the edges of their own
    // unit cell, most of the other cells' corners far from a cell's own, a
    // few shared edges' corners jittered around the weld distance (chains of
    // welds move the averages), now and then far off the grid or NaN.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> few(0, 5), axis(0, 2), side(0, 1), step(0, 4);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int round = 0; round < 24; ++round) {
        const int rx = 2 + round % 4, ry = 2 + round % 3, rz = 1 + round % 2;
        const float weld = round % 3 == 0 ? 0.004f : round % 3 == 1 ? 0.03f : 0.2f;
        std::vector<signed char> counts;
        std::vector<KSVVector3f> pos, nrm;
        for (int z = 0; z < rz; ++z)
            for (int y = 0; y < ry; ++y)
                for (int x = 0; x < rx; ++x) {
                    const int tris = few(rng);
                    counts.push_back(static_cast<signed char>(tris));
                    for (int k = 0; k < 3 * tris; ++k) {
                        // A point of one of the cell's twelve edges, a quarter step apart.
                        float p[3] = {float(x + side(rng)), float(y + side(rng)), float(z + side(rng))};
                        const int a = axis(rng);
                        p[a] = float(a == 0 ? x : a == 1 ? y : z) + 0.25f * float(step(rng));
                        for (float& c : p) c += unit(rng) * 1.5f * weld * (rng() % 3 == 0 ? 1.0f : 0.0f);
                        KSVVector3f v{p[0], p[1], p[2]};
                        if (rng() % 151 == 0) v.x = std::nanf("");
                        if (rng() % 173 == 0) v.z = 3.0e38f;
                        pos.push_back(v);
                        nrm.push_back({unit(rng), unit(rng), unit(rng)});
                    }
                }
        const int triangles = static_cast<int>(pos.size() / 3);
        if (triangles < 2) continue;
        CountGrid cg(rx, ry, rz, counts);
        SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld);
        ExpectWeldLikeTheModel(pos, nrm, cg, weld);
    }
}

TEST(TriangleLists, CellLoopWeldsAlikeAtEveryLevel)
{
    // The candidate scans of the cell loop take eight, four or one candidate
    // at a time by the level: each level welds the same bytes as the plain
    // one, and takes no road above it. Lattice corners with jitter around the
    // weld distance and a few NaN ones; some cells busy enough to spill past
    // the lanes.
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> lattice(0, 10), few(0, 5), busy(40, 120);
    std::uniform_real_distribution<float> jitter(-0.03f, 0.03f), unit(-1.0f, 1.0f);
    for (int round = 0; round < 6; ++round) {
        const int rx = 2 + round % 3, ry = 2 + round % 2, rz = 1 + round % 2;
        std::vector<signed char> counts;
        for (int c = 0; c < rx * ry * rz; ++c)
            counts.push_back(static_cast<signed char>(round >= 4 && c % 3 == 0 ? busy(rng) : few(rng)));
        std::vector<KSVVector3f> pos, nrm;
        for (size_t c = 0; c < counts.size(); ++c)
            for (int k = 0; k < 3 * counts[c]; ++k) {
                KSVVector3f p{0.25f * lattice(rng) + jitter(rng), 0.25f * lattice(rng) + jitter(rng),
                              0.25f * lattice(rng) + jitter(rng)};
                if (rng() % 89 == 0) p.z = std::nanf("");
                pos.push_back(p);
                nrm.push_back({unit(rng), unit(rng), unit(rng)});
            }
        const int triangles = static_cast<int>(pos.size() / 3);
        if (triangles < 2) continue;
        CountGrid cg(rx, ry, rz, counts);
        CellLoopOnly only;
        for (const float weld : {0.02f, 0.06f, 0.3f}) {
            KSVGeometry plain;
            {
                const ksvtest::ScopedLevel cap(ksvcpu::kPlain);
                ASSERT_EQ(plain.Set(pos.data(), nrm.data(), triangles, &cg.grid, weld), 0);
            }
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld << " level "
                                                  << ksvcpu::LevelName(level));
                const ksvtest::ScopedLevel cap(level);
                ksvcpu::ResetTaken();
                KSVGeometry g;
                ASSERT_EQ(g.Set(pos.data(), nrm.data(), triangles, &cg.grid, weld), 0);
                ExpectSameMesh(g, plain);
                if (ksvcpu::TakenIsKept()) {
                    EXPECT_LE(ksvcpu::HighestTaken(), level);
                }
            }
        }
    }
}

TEST(TriangleLists, NeighbouringCellsWeldAcrossTheirBorder)
{
    CountGrid cg(2, 1, 1, {1, 1});
    KSVGeometry g;
    ASSERT_EQ(g.Set(kPairPos.data(), kPairNrm.data(), 2, &cg.grid, 0.001f), 0);
    ASSERT_EQ(g.numVert, 4);
    ASSERT_EQ(g.numPoly, 2);
    EXPECT_EQ(g.polyNumNodes[0], 3);
    EXPECT_EQ(g.polyNumNodes[1], 3);
    EXPECT_EQ(Indices(g), (std::vector<int>{0, 1, 2, 1, 3, 2}));
    ExpectNear(g.vertPos[1], {1.0002f, 0, 0});  // the welded corners' average
    ExpectNear(g.vertPos[2], {0, 1, 0});
    ExpectNear(g.vertPos[3], {1, 1, 0});

    // Shared vertices get the average normal, normalised; the others their own.
    ASSERT_NE(g.dynVertNrm, nullptr);
    const float h = std::sqrt(0.5f);
    ExpectNear(g.dynVertNrm[0], {0, 0, 1});
    ExpectNear(g.dynVertNrm[1], {h, 0, h});
    ExpectNear(g.dynVertNrm[2], {h, 0, h});
    ExpectNear(g.dynVertNrm[3], {1, 0, 0});
    ASSERT_NE(g.nodeNrm, nullptr);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g.nodeNrm[k], g.dynVertNrm[g.polyVInd[k]]);
}

TEST(TriangleLists, WithoutWeldingEveryCornerStaysAVertex)
{
    CountGrid cg(2, 1, 1, {1, 1});
    CountGrid apart(3, 1, 1, {1, 0, 1});  // the same two triangles, cells too far apart to weld
    struct Case
    {
        const char* what;
        const KSVGrid* grid;
        float weld;
        bool derivedNormals;
    };
    const Case cases[] = {
        {"no grid", nullptr, 0.001f, false},
        {"weld -1", &cg.grid, -1.0f, false},
        {"weld NaN", &cg.grid, std::nanf(""), false},
        {"weld 0: the strict test merges nothing", &cg.grid, 0.0f, true},
        {"cells that are not neighbours", &apart.grid, 0.5f, true},
    };
    std::vector<KSVVector3f> pos = kPairPos;
    pos[3] = {1, 0, 0};  // exactly shared
    for (const Case& c : cases) {
        KSVGeometry g;
        ASSERT_EQ(g.Set(pos.data(), kPairNrm.data(), 2, c.grid, c.weld), 0) << c.what;
        ASSERT_EQ(g.numVert, 6) << c.what;
        ASSERT_EQ(g.numPoly, 2) << c.what;
        EXPECT_EQ(Indices(g), (std::vector<int>{0, 1, 2, 3, 4, 5})) << c.what;
        EXPECT_EQ(g.dynNumVertUsedCount, 6) << c.what;
        EXPECT_EQ(g.dynNumVertUnusedCount, 0) << c.what;
        EXPECT_EQ(g.dynNumPolyIllegalCount, 0) << c.what;
        for (int v = 0; v < 6; ++v) EXPECT_EQ(g.vertPos[v], pos[v]) << c.what;
        EXPECT_EQ(g.dynVertNrm != nullptr, c.derivedNormals) << c.what;
        if (c.derivedNormals) ExpectNear(g.dynVertNrm[3], {1, 0, 0});
        ASSERT_NE(g.nodeNrm, nullptr);
        EXPECT_EQ(g.nodeNrm[0], (c.derivedNormals ? KSVVector3f{0, 0, 1} : KSVVector3f{0, 0, 2})) << c.what;
    }

    // One triangle is never welded, even with a grid.
    KSVGeometry one;
    CountGrid single(1, 1, 1, {1});
    ASSERT_EQ(one.Set(kPairPos.data(), nullptr, 1, &single.grid, 10.0f), 0);
    EXPECT_EQ(one.numVert, 3);
    EXPECT_EQ(one.nodeNrm, nullptr);
}

TEST(TriangleLists, CollapsedTrianglesAreReplacedByTheLast)
{
    // Three cells in a row: a triangle that welds into a point, then two far apart.
    const std::vector<KSVVector3f> pos = {{0, 0, 0},  {0.0004f, 0, 0}, {0, 0.0004f, 0}, {10, 0, 0}, {11, 0, 0},
                                          {10, 1, 0}, {20, 0, 0},      {21, 0, 0},      {20, 1, 0}};
    CountGrid cg(3, 1, 1, {1, 1, 1});
    KSVGeometry g;
    ASSERT_EQ(g.Set(pos.data(), nullptr, 3, &cg.grid, 0.001f), 0);
    ASSERT_EQ(g.numPoly, 2);
    ASSERT_EQ(g.numVert, 6);
    // The last triangle took the first one's place and was numbered first.
    EXPECT_EQ(Indices(g), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(g.vertPos[0], (KSVVector3f{20, 0, 0}));
    EXPECT_EQ(g.vertPos[3], (KSVVector3f{10, 0, 0}));

    // Two corners welding is enough to drop a triangle; all of them collapsing leaves an empty mesh.
    const std::vector<KSVVector3f> slivers = {{0, 0, 0}, {0.0004f, 0, 0}, {5, 0, 0}, {0, 0, 0}, {0, 0, 0.0002f},
                                              {0, 5, 0}};
    CountGrid two(2, 1, 1, {1, 1});
    ASSERT_EQ(g.Set(slivers.data(), nullptr, 2, &two.grid, 0.001f), 0);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);
    EXPECT_EQ(g.vertPos, nullptr);
}

TEST(TriangleLists, BusyNeighbourhoodsWeldIntoOneSurface)
{
    // A 15 x 15 lattice of quads (two triangles each) listed cell by cell over
    // 3 x 3 cells of 5 x 5 quads: 50 triangles per cell, 1350 corners around
    // the centre cell, more than the stack list holds.
    const int quads = 15, perCell = 5;
    std::vector<KSVVector3f> pos;
    std::vector<signed char> counts;
    for (int cy = 0; cy < 3; ++cy)
        for (int cx = 0; cx < 3; ++cx) {
            counts.push_back(2 * perCell * perCell);
            for (int qy = cy * perCell; qy < (cy + 1) * perCell; ++qy)
                for (int qx = cx * perCell; qx < (cx + 1) * perCell; ++qx) {
                    const float x = static_cast<float>(qx), y = static_cast<float>(qy);
                    pos.insert(pos.end(), {{x, y, 0}, {x + 1, y, 0}, {x + 1, y + 1, 0}});
                    pos.insert(pos.end(), {{x, y, 0}, {x + 1, y + 1, 0}, {x, y + 1, 0}});
                }
        }
    CountGrid cg(3, 3, 1, counts);
    KSVGeometry g;
    ASSERT_EQ(g.Set(pos.data(), nullptr, static_cast<int>(pos.size() / 3), &cg.grid, 0.01f), 0);
    EXPECT_EQ(g.numVert, (quads + 1) * (quads + 1));
    EXPECT_EQ(g.numPoly, 2 * quads * quads);
    EXPECT_EQ(g._DynGetNumPolyIllegal(), 0);
    // One connected sheet: every inner edge is shared by two triangles, only
    // the outline's 4 x 15 edges by one.
    std::map<std::pair<int, int>, int> uses;
    for (int k = 0; k < 3 * g.numPoly; ++k) {
        const int t = k / 3 * 3;
        int a = g.polyVInd[k], b = g.polyVInd[t + (k - t + 1) % 3];
        if (a > b) std::swap(a, b);
        ++uses[{a, b}];
    }
    EXPECT_EQ(uses.size(), static_cast<size_t>(2 * quads * (quads + 1) + quads * quads));
    int border = 0;
    for (const auto& e : uses) {
        EXPECT_LE(e.second, 2);
        border += e.second == 1;
    }
    EXPECT_EQ(border, 4 * quads);
}

TEST(TriangleLists, EmptyListsAndRefusedInput)
{
    KSVGeometry g;
    ASSERT_EQ(g.Set(nullptr, nullptr, 0, nullptr, 0.1f), 0);
    EXPECT_NE(g.vertPos, nullptr);
    EXPECT_EQ(g.numVert, 0);
    EXPECT_EQ(g.numPoly, 0);

    CountGrid cg(2, 1, 1, {1, 1});
    CountGrid half(2, 1, 1, {1, 1});
    half.grid.bitDepth = KSVGrid::bitDepth16;
    CountGrid noCells(2, 1, 1, {1, 1});
    noCells.grid.cells = nullptr;
    CountGrid tooFew(2, 1, 1, {1, 0});        // counts add up to 1, the list has 2
    CountGrid tooMany(2, 1, 1, {2, 1});       // 3: would index past the list
    CountGrid negative(3, 1, 1, {2, -1, 1});  // adds up, but a count below 0
    CountGrid badLayout(2, 1, 1, {1, 1});
    badLayout.grid.cellCount = 8;             // more cells than the resolution has
    struct Case
    {
        const char* what;
        const KSVVector3f* pos;
        int triangles;
        const KSVGrid* grid;
        int rc;
    };
    const Case cases[] = {
        {"null positions", nullptr, 2, &cg.grid, 7},
        {"negative count", kPairPos.data(), -2, &cg.grid, 7},
        {"16-bit grid", kPairPos.data(), 2, &half.grid, 162},
        {"grid without cells", kPairPos.data(), 2, &noCells.grid, 6},
        {"counts short of the list", kPairPos.data(), 2, &tooFew.grid, 7},
        {"counts beyond the list", kPairPos.data(), 2, &tooMany.grid, 7},
        {"negative cell count", kPairPos.data(), 2, &negative.grid, 7},
        {"cell count not the resolution's", kPairPos.data(), 2, &badLayout.grid, 7},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(g.Set(kPairPos.data(), nullptr, 2, nullptr, -1.0f), 0);  // something to discard
        EXPECT_EQ(g.Set(c.pos, kPairNrm.data(), c.triangles, c.grid, 0.001f), c.rc) << c.what;
        EXPECT_EQ(g.numVert, 0) << c.what;
        EXPECT_EQ(g.numPoly, 0) << c.what;
        EXPECT_EQ(g.vertPos, nullptr) << c.what;
        EXPECT_EQ(g.nodeNrm, nullptr) << c.what;
        EXPECT_EQ(g.memory.currentBytes, 0) << c.what;
    }
}

namespace {

// A field placed at `origin` with cells of `cell`, surfaced whole by marching
// cubes or tetrahedra: the soup and its count grid, and where its cubes lie.
struct Surfaced
{
    std::vector<KSVVector3f> pos, nrm;
    KSVGrid counts;
    ksvweld::CubeLattice cubes{};
    int triangles = 0;
};

void Surface(std::mt19937& rng, int kind, const KSVVector3i& size, float cell, const KSVVector3f& origin, bool tetra,
             Surfaced& s)
{
    KSVGrid field;
    ASSERT_EQ(field.Set(size, KSVGrid::bitDepth32, nullptr, true, false), 0);
    RandomField(rng, kind, field);
    field.cellSize = cell;
    field.invCellSize = 1.0f / cell;
    field.boxMin = origin;
    KSVMemory mem;
    KSVVector3f *v = nullptr, *nv = nullptr;
    ASSERT_EQ(field.Polygonize(nullptr, nullptr, 0.0f, 0.5f, nullptr, &v, &nv, &s.triangles, &s.counts, mem, tetra),
              0);
    s.pos.assign(v, v + 3 * int64_t(s.triangles));
    s.nrm.assign(nv, nv + 3 * int64_t(s.triangles));
    ksvmem::Free(mem, v);
    ksvmem::Free(mem, nv);
    // The whole field: the cubes from (1, 1, 1) on.
    s.cubes = ksvweld::CubeLattice{KSVVector3i{1, 1, 1}, origin, cell};
}

// Placements whose grid planes the cubes on their two sides work out to
// different floats (a third of a cell, far from the origin) and exact ones.
struct Placement
{
    float cell;
    KSVVector3f origin;
};
constexpr Placement kPlacements[] = {
    {1.0f, {0.0f, 0.0f, 0.0f}},
    {1.0f / 3.0f, {-5.3f, 1000.1f, 0.7f}},
    {0.7f, {10000.3f, -2048.9f, 3.1f}},
};

// Each triangle's cell of a surfacing, packed as the weld packs it.
std::vector<uint32_t> TriangleCells(const Surfaced& s)
{
    const KSVVector3i r = s.counts.resolution;
    const signed char* c = static_cast<const signed char*>(s.counts.cells);
    std::vector<uint32_t> cells;
    for (int z = 0; z < r.z; ++z)
        for (int y = 0; y < r.y; ++y)
            for (int x = 0; x < r.x; ++x)
                for (int t = 0; t < c[x + r.x * (y + r.y * z)]; ++t)
                    cells.push_back(uint32_t(x) | uint32_t(y) << 10 | uint32_t(z) << 20);
    return cells;
}

// fn(s, place, round) for each of `rounds` random surfaced fields with a
// triangle, 5 to `most` cells an axis, in the three placements in turn; it
// stops at a fatal failure.
template <class Fn>
void ForSurfacedFields(unsigned seed, int most, int rounds, Fn&& fn)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(5, most);
    for (int round = 0; round < rounds; ++round) {
        const Placement& place = kPlacements[round % 3];
        Surfaced s;
        Surface(rng, round / 3 % 3, KSVVector3i{size(rng), size(rng), size(rng)}, place.cell, place.origin, false, s);
        if (::testing::Test::HasFatalFailure()) return;
        if (s.triangles < 1) continue;
        fn(s, place, round);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace

TEST(TriangleLists, EdgeGroupsJoinEveryTwoCornersWithinTheLinkingDistance)
{
    // The edge road's subgroups against every pair of corners: two corners
    // closer than the linking distance on every axis must end in one group.
    // Fields with nodes at and next to the iso value put corners on and near
    // the lattice points, where edges meet.
    int taken = 0;
    ForSurfacedFields(41, 11, 24, [&](const Surfaced& s, const Placement& place, int round) {
        const int n = 3 * s.triangles;
        const KSVVector3i r = s.counts.resolution;
        const std::vector<uint32_t> triCell = TriangleCells(s);
        for (const double link : {0.0, 1e-6 * place.cell, 0.02 * place.cell, 0.1 * place.cell}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " link " << link);
            KSVMemory mem;
            std::vector<int> sub(n), up(n);
            int numSub = 0;
            const bool took = ksvweld::EdgeSubgroups(mem, s.cubes, triCell.data(), r, n, s.pos.data(), link,
                                                     sub.data(), up.data(), numSub);
            // Cells far wider than the link: every marching-cubes corner is on an edge.
            if (link <= 0.02 * place.cell) {
                ASSERT_TRUE(took);
            }
            if (!took) continue;
            ++taken;
            ASSERT_LE(numSub, n);
            for (int i = 0; i < n; ++i)
                for (int j = i + 1; j < n; ++j) {
                    const KSVVector3f& a = s.pos[i];
                    const KSVVector3f& b = s.pos[j];
                    if (std::fabs(double(a.x) - b.x) < link && std::fabs(double(a.y) - b.y) < link &&
                        std::fabs(double(a.z) - b.z) < link) {
                        ASSERT_EQ(ksvweld::FindUp(up.data(), sub[i]), ksvweld::FindUp(up.data(), sub[j]))
                            << "corners " << i << " and " << j;
                    }
                }
        }
    });
    EXPECT_GT(taken, 60);
}

namespace {

// Each corner's group as its first corner: the edge grouping walked plainly,
// edges and lattice points found by their integer coordinates in a map, a
// corner joined to the point at an end of its edge it lies within `near` of
// (the link grown by the rounding the cubes' coordinates may carry).
std::vector<int> PlainEdgeGroups(const Surfaced& s, const std::vector<uint32_t>& triCell, double link)
{
    const ksvweld::CubeLattice& L = s.cubes;
    const float cs = L.cell;
    const float origin[3] = {L.origin.x, L.origin.y, L.origin.z};
    const int first[3] = {L.first.x, L.first.y, L.first.z};
    const int res[3] = {s.counts.resolution.x, s.counts.resolution.y, s.counts.resolution.z};
    double big = 0.0;
    for (int a = 0; a < 3; ++a)
        big = std::max(big, std::fabs(double(origin[a])) +
                                (std::fabs(double(first[a])) + double(res[a]) + 2.0) * std::fabs(double(cs)));
    const double near = link + big * 0x1p-19;
    std::map<std::vector<int>, int> ids;
    std::vector<int> parent;
    auto id = [&](int x, int y, int z, int what) {
        const auto it = ids.emplace(std::vector<int>{x, y, z, what}, int(parent.size()));
        if (it.second) parent.push_back(int(parent.size()));
        return it.first->second;
    };
    auto root = [&](int i) {
        while (parent[size_t(i)] != i) i = parent[size_t(i)];
        return i;
    };
    const int n = 3 * int(triCell.size());
    std::vector<int> of(static_cast<size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        const uint32_t cell = triCell[size_t(k / 3)];
        const int cube[3] = {int(cell & 1023u), int(cell >> 10 & 1023u), int(cell >> 20)};
        const float p[3] = {s.pos[size_t(k)].x, s.pos[size_t(k)].y, s.pos[size_t(k)].z};
        int g[3], on = 0, free = 0;
        float c0[3], c1[3];
        for (int a = 0; a < 3; ++a) {
            c0[a] = (static_cast<float>(int64_t(first[a]) + cube[a]) + 0.5f) * cs + origin[a];
            c1[a] = c0[a] + cs;
            g[a] = cube[a] + (p[a] == c1[a] ? 1 : 0);
            if (p[a] == c0[a] || p[a] == c1[a])
                ++on;
            else
                free = a;
        }
        if (on < 2) return {};
        of[size_t(k)] = id(g[0], g[1], g[2], on == 3 ? 3 : free);
        if (on == 3) continue;
        for (int end = 0; end < 2; ++end) {
            const double apart = end == 0 ? double(p[free]) - double(c0[free]) : double(c1[free]) - double(p[free]);
            if (!(apart < near)) continue;
            g[free] = cube[free] + end;
            const int a = root(of[size_t(k)]), b = root(id(g[0], g[1], g[2], 3));
            parent[size_t(std::max(a, b))] = std::min(a, b);
        }
    }
    std::map<int, int> firstOf;
    std::vector<int> group(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) group[size_t(k)] = firstOf.emplace(root(of[size_t(k)]), k).first->second;
    return group;
}

}  // namespace

TEST(TriangleLists, EdgeGroupsAreThoseOfAPlainWalkOfTheEdges)
{
    // The ring of lattice points the edge road keeps against a map of every
    // edge and point: the same groups, corner for corner, on fields with
    // corners on, near and between lattice points, placed where the planes'
    // floats differ on their two sides, cells odd and even in z.
    int compared = 0;
    ForSurfacedFields(47, 12, 27, [&](const Surfaced& s, const Placement& place, int round) {
        const int n = 3 * s.triangles;
        const std::vector<uint32_t> triCell = TriangleCells(s);
        for (const double link : {0.0, 1e-6 * place.cell, 0.02 * place.cell}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " link " << link);
            KSVMemory mem;
            std::vector<int> sub(static_cast<size_t>(n)), up(static_cast<size_t>(n));
            int numSub = 0;
            ASSERT_TRUE(ksvweld::EdgeSubgroups(mem, s.cubes, triCell.data(), s.counts.resolution, n, s.pos.data(),
                                               link, sub.data(), up.data(), numSub));
            std::map<int, int> firstOf;
            std::vector<int> group(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k)
                group[size_t(k)] = firstOf.emplace(ksvweld::FindUp(up.data(), sub[size_t(k)]), k).first->second;
            ASSERT_EQ(group, PlainEdgeGroups(s, triCell, link));
            ++compared;
        }
    });
    EXPECT_GT(compared, 60);
}

TEST(TriangleLists, EdgeGroupWeldMatchesTheCellLoop)
{
    // Surfaced fields welded in place by cube edges and by the cell loop, bit
    // for bit, across placements, weld distances (up to ones the edge road
    // must leave to the position road) and tetrahedra (corners off the
    // edges: the position road).
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> size(5, 13);
    for (int round = 0; round < 36; ++round) {
        const Placement& place = kPlacements[round % 3];
        const bool tetra = round % 4 == 3;
        Surfaced s;
        Surface(rng, round / 3 % 3, KSVVector3i{size(rng), size(rng), size(rng)}, place.cell, place.origin, tetra, s);
        if (::testing::Test::HasFatalFailure()) return;
        if (s.triangles < 2) continue;
        for (const float factor : {0.0f, 1e-6f, 0.005f, 0.05f, 1.0f / 3.0f}) {
            const float weld = factor * place.cell;
            SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld);
            KSVGeometry byEdges, byCells;
            std::vector<KSVVector3f> p(s.pos), nr(s.nrm);
            ASSERT_EQ(byEdges.SetInPlace(p.data(), nr.data(), s.triangles, &s.counts, weld, &s.cubes), 0);
            {
                CellLoopOnly only;
                ASSERT_EQ(byCells.Set(s.pos.data(), s.nrm.data(), s.triangles, &s.counts, weld), 0);
            }
            ExpectSameMesh(byEdges, byCells);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(TriangleLists, GroupWeldGivesThePlainBytesAtEveryLevel)
{
    // The box road keys its corners on the AVX2 road where the level allows
    // and on the plain one below: the same positions, normals,
    // representatives and answer at every level, far from the origin too
    // (where the keys' floors and bands matter most).
    ForSurfacedFields(47, 13, 18, [](const Surfaced& s, const Placement& place, int round) {
        const signed char* cells = static_cast<const signed char*>(s.counts.cells);
        const KSVVector3i r = s.counts.resolution;
        const int n = 3 * s.triangles;
        std::vector<int> starts(size_t(r.x) * r.y * r.z);
        for (size_t c = 0, run = 0; c < starts.size(); run += 3 * size_t(cells[c]), ++c) starts[c] = int(run);
        for (const float factor : {1e-6f, 0.005f, 0.05f}) {
            const float weld = factor * place.cell;
            SCOPED_TRACE(::testing::Message() << "round " << round << " weld " << weld);
            std::vector<KSVVector3f> plainP, plainNr;
            std::vector<int> plainR;
            bool plainTook = false;
            for (const ksvcpu::Level level : ksvtest::LevelsUpToCurrent()) {
                const ksvtest::ScopedLevel cap(level);
                std::vector<KSVVector3f> P(s.pos), Nr(s.nrm);
                std::vector<int> R(static_cast<size_t>(n));
                for (int k = 0; k < n; ++k) R[size_t(k)] = k;
                KSVMemory mem;
                const bool took = ksvweld::WeldByGroups(mem, cells, r, starts.data(), n, s.pos.data(), P.data(),
                                                        Nr.data(), R.data(), weld * weld);
                if (level == ksvcpu::kPlain) {
                    plainTook = took;
                    plainP = P;
                    plainNr = Nr;
                    plainR = R;
                    continue;
                }
                EXPECT_EQ(took, plainTook) << "level " << level;
                if (!took || !plainTook) continue;
                EXPECT_TRUE(SameBits(P.data(), plainP.data(), n)) << "level " << level;
                EXPECT_TRUE(SameBits(Nr.data(), plainNr.data(), n)) << "level " << level;
                EXPECT_EQ(R, plainR) << "level " << level;
            }
        }
    });
}

TEST(TriangleLists, GroupWeldTakesAGroupInOnePassOnlyWhenItsFirstCornerTakesAll)
{
    // Three triangles in a row of three cells, their first corners near one
    // point: the group of those corners is welded in one pass when the first
    // takes every other, and otherwise in the order the cell loop takes them
    // (an average of averages: other normals, other vertex counts).
    struct Case
    {
        const char* what;
        std::vector<signed char> cells;
        float dx[3];  // each first corner's offset from the point along x
    };
    const Case cases[] = {
        {"every corner taken at once", {2, 1, 0}, {0.0f, 0.125f, -0.25f}},
        {"a corner two cells on", {1, 1, 1}, {0.0f, 0.0f, 0.0f}},
        {"a corner at the weld distance", {2, 1, 0}, {0.0f, 0.0f, 0.5f}},
        {"a corner just within it", {1, 2, 0}, {0.0f, 0.25f, 0.4375f}},
    };
    const float weld = 0.5f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<KSVVector3f> pos, nrm;
        for (int t = 0; t < 3; ++t) {
            const float far = 10.0f * float(t + 1);
            pos.push_back({1.0f + c.dx[t], 0.5f, 0.5f});
            pos.push_back({far, 0.0f, 0.0f});
            pos.push_back({far, 3.0f, 0.0f});
            for (int k = 0; k < 3; ++k)
                nrm.push_back({0.1f + 0.37f * float(3 * t + k), 0.7f - 0.11f * float(t), 0.3f * float(k + 1)});
        }
        CountGrid cg(3, 1, 1, c.cells);
        KSVGeometry byGroups, byCells;
        ASSERT_EQ(byGroups.Set(pos.data(), nrm.data(), 3, &cg.grid, weld), 0);
        {
            CellLoopOnly only;
            ASSERT_EQ(byCells.Set(pos.data(), nrm.data(), 3, &cg.grid, weld), 0);
        }
        ExpectSameMesh(byGroups, byCells);
        ExpectSetInPlaceLikeSet(pos, nrm, cg.grid, weld);
        int undone = 0;
        EXPECT_TRUE(ExpectGroupWeldInPlaceLikeCopies(cg.counts.data(), cg.grid.resolution, pos, nrm, weld * weld,
                                                     &undone));
    }
}

namespace {

// The pair of triangles with lattice keys: corners of one key weld at any
// distance (their mean), corners of different keys never; a triangle with
// two corners of one key goes away; each vertex reports its key.
TEST(TriangleLists, LatticeKeysDecideTheWeld)
{
    const uint64_t p = ksvgrid::SoupKey(1, 0, 0, 0), e = ksvgrid::SoupKey(0, 1, 0, 0);
    const uint64_t o = ksvgrid::SoupKey(0, 0, 0, 1), q = ksvgrid::SoupKey(1, 1, 0, 2);
    // B's copy of (1, 0, 0) lies 0.3 off.
    std::vector<KSVVector3f> far = kPairPos;
    far[3].x = 1.3f;
    const struct
    {
        const char* name;
        std::vector<KSVVector3f> pos;
        std::vector<uint64_t> keys;
        int vertices, triangles;
    } cases[] = {
        {"one key far apart", far, {o, p, e, p, q, e}, 4, 2},
        {"different keys at one place", kPairPos, {o, p, e, o + 16, q, p + 16}, 6, 2},
        {"two corners of one key", kPairPos, {o, p, e, p, p, e}, 3, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const CountGrid cg(2, 1, 1, {1, 1});
        std::vector<KSVVector3f> pos = k.pos, nrm = kPairNrm;
        std::vector<uint64_t> vertexKeys(6, ~uint64_t(0));
        ksvweld::CornerKeys keys{k.keys.data(), KSVVector3i{3, 3, 3}, ksvgrid::kKeySlotsCubes, vertexKeys.data()};
        KSVGeometry g;
        ASSERT_EQ(g.SetInPlace(pos.data(), nrm.data(), 2, &cg.grid, 0.001f, nullptr, &keys), 0);
        ASSERT_TRUE(keys.used);
        EXPECT_EQ(g.numVert, k.vertices);
        EXPECT_EQ(g.numPoly, k.triangles);
        for (int v = 0; v < g.numVert; ++v) {
            // Every vertex is the corners of its key, at their mean.
            KSVVector3f sum{0, 0, 0};
            int count = 0;
            for (int c = 0; c < 6; ++c)
                if (k.keys[c] == vertexKeys[v]) {
                    sum += k.pos[c];
                    ++count;
                }
            ASSERT_GT(count, 0) << v;
            ExpectNear(g.vertPos[v], KSVVector3f{sum.x / count, sum.y / count, sum.z / count});
        }
    }
}

}  // namespace
