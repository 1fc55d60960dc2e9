// Denoise and anisotropy: two passes over the particles that share one shape
// (an octree over the positions, a dynamic parallel loop with a neighbour
// search per particle, per-thread neighbour arrays and a progress callback).
#include <omp.h>

#include <algorithm>
#include <cmath>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/particles/KSVPolygonizer_Internal.h"

namespace ksvpoly {

namespace {

// body(i, workspace) for every one of n particles on the workspaces'
// threads: dynamic chunks of a quarter of each thread's share, progress
// from the per-thread counters in a critical section. The particles are
// taken in the order of the pass's octree (its deepest level's list, where
// every element appears once, cell by cell): searches one after another then
// read much the same cells, which stay in the cache. Each particle's result
// is its own, so the order changes no value.
template <typename Body>
void ParticleLoop(const Workspaces& ws, const KSVOctree& tree, int n, ksv_callback_progress progress, void* user,
                  Body body)
{
    const int* order = tree.levelLists && tree.numElements == n ? tree.levelLists[tree.maxDepth] : nullptr;
    const int threads = ws.Count();
    const int64_t step = n < 100 ? 1 : n / 100;
    for (int t = 0; t < threads; ++t) ws[t].progress.store(0, std::memory_order_relaxed);
    const int chunk = ParticleChunk(n, threads);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
    for (int k = 0; k < n; ++k) {
        Workspace& w = ws[omp_get_thread_num()];
        body(order ? order[k] : k, w);
        const int64_t done = w.progress.fetch_add(1, std::memory_order_relaxed) + 1;
        if (progress && done % step == 0) {
#pragma omp critical(ksvpoly_progress)
            {
                int64_t sum = 0;
                for (int t = 0; t < threads; ++t) sum += ws[t].progress.load(std::memory_order_relaxed);
                progress(user, double(sum) * 100.0 / double(n + 1));
            }
        }
    }
    if (progress) {
#pragma omp critical(ksvpoly_progress)
        progress(user, 100.0);
    }
}

}  // namespace

bool Workspaces::AllocNeighbors(Neighbor* Workspace::*array, int Workspace::*capacity, int entries)
{
    for (int t = 0; t < Count(); ++t) {
        m_spaces[t].*array = ksvmem::Alloc<Neighbor>(m_memory, entries);
        if (!(m_spaces[t].*array)) return false;
        m_spaces[t].*capacity = entries;
    }
    return true;
}

void Workspaces::FreeNeighbors(Neighbor* Workspace::*array)
{
    for (int t = 0; t < Count(); ++t) ksvmem::Free(m_memory, m_spaces[t].*array);
}

namespace {

// A size hint as a float leaf size: a leaf of 1e30 already holds any cloud
// within the coordinate limit whole; a larger one (a radius factor near the
// float range) gives the tree a root that is not a float.
float LeafOf(double sizeHint) { return static_cast<float>(sizeHint < 1e-9 ? 1e-9 : sizeHint > 1e30 ? 1e30 : sizeHint); }

// The radius factor past which a search's cells are larger than a search
// that holds `capacity` neighbours needs (at about one particle per extent
// cubed): the octree's leaves follow the factor only up to it, and the
// cells of a larger factor are split below, so that such a search passes
// over what lies beyond its farthest neighbour instead of reading the cloud.
double CapacityFactor(int capacity) { return std::max(2.0, std::cbrt(capacity / 4.0)); }

// The octree of a pass with radius factor `factor`, the sum of the extents
// `sum` and neighbour capacity `capacity`.
int PassOctree(KSVOctree& tree, const KSVPolygonizer& p, int n, float factor, double sum, int capacity,
               KSVOctree::m_callback_getElementPosition position)
{
    const double f = double(factor);
    return ParticleOctree(tree, p, n, std::max(1.0, f) * sum / (n + 1.0), position,
                          std::max(1.0, std::min(f, CapacityFactor(capacity))) * sum / (n + 1.0));
}

}  // namespace

int ParticleOctree(KSVOctree& tree, const KSVPolygonizer& p, int n, double sizeHint,
                   KSVOctree::m_callback_getElementPosition position, double finerHint)
{
    return tree.Build(p.pos, n, sizeof(KSVVector3f), nullptr, LeafOf(sizeHint), 0, 1, 0, 0, 0, 0, 0.0f,
                      static_cast<ksv_enum_threading>(p.threading), position, nullptr, nullptr,
                      static_cast<unsigned char>(p.allowAbort != 0), p.octreeProgressFn, p.progressUser, 1, 0,
                      finerHint > 0.0 ? LeafOf(finerHint) : 0.0f);
}

int BuildRun::Denoise()
{
    const int n = m_n;
    const bool scaled = p.scl && p.sclCount >= n;
    auto extent = [&](int i) {
        const float e = Extent(p, i);
        return scaled ? e * MeanScale(p.scl[i]) : e;
    };
    if (!m_workspaces.AllocNeighbors(&Workspace::dnFindNeighbors, &Workspace::dnCapacity,
                                     std::min(n, p.dnMaxNeighbors))) {
        Error("\"denoise\": failed to allocate memory for dnFindNeighbors[].");
        return ksverr::kMemory;
    }
    KSVVector3f* out = Own<KSVVector3f>(n);
    if (!out) {
        Error("\"denoise\": failed to allocate memory for temporary position array.");
        return ksverr::kMemory;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        if (scaled && !(MeanScale(p.scl[i]) > 0.0f)) continue;
        sum += extent(i);
    }
    const int code = PassOctree(m_octree, p, n, p.dnRadiusFactor, sum, std::min(n, p.dnMaxNeighbors),
                                KSVPolygonizer::dnGetElementData_Position);
    if (code) {
        Error("\"denoise\": failed to create octree.");
        return code;
    }
    Log("    time (denoise octree):              %s   (#leaves = %ld)", Elapsed(), long(m_octree.numLeaves));

    const KSVVector3f* P = p.pos;
    const float strength = p.dnStrength, power = p.dnPower, factor = p.dnRadiusFactor;
    ParticleLoop(m_workspaces, m_octree, n, p.denoiseProgressFn, p.progressUser, [&](int i, Workspace& w) {
        out[i] = P[i];
        const float t = extent(i);
        if (!(t > 0.0f)) return;
        const float u = t * factor;
        int count = w.dnCapacity;
        if (m_octree.FindNeighbors(i, u, 0, -1, w.dnFindNeighbors, &count, &w.windows) <= 0) return;
        double W = 1.0, qx = P[i].x, qy = P[i].y, qz = P[i].z;
        for (int k = 0; k < count; ++k) {
            const int j = w.dnFindNeighbors[k].index;
            const float e = extent(j);
            if (!(e > 0.0f)) continue;
            double l = 1.0 - double(w.dnFindNeighbors[k].distance) / u;
            if (t > e) l *= double(e) / t;
            if (power != 1.0f) l = std::pow(l, double(power));
            W += l;
            qx += l * P[j].x;
            qy += l * P[j].y;
            qz += l * P[j].z;
        }
        KSVVector3f q{float(qx / W), float(qy / W), float(qz / W)};
        if (strength < 1.0f) q = (1.0f - strength) * P[i] + strength * q;
        out[i] = q;
    });
    m_workspaces.FreeNeighbors(&Workspace::dnFindNeighbors);
    for (int t = 0; t < m_workspaces.Count(); ++t) m_workspaces[t].windows.Release();
    p.pos = out;
    Log("    time (denoise):                     %s", Elapsed());
    return 0;
}

void PcaScales(float* values, KSVVector3f* vectors, double minRatio, double maxStretch)
{
    for (int k = 0; k < 3; ++k)
        if (values[k] < 0.0f) {
            values[k] = -values[k];
            vectors[k] = -vectors[k];
        }
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < 2; ++k)
            if (values[k] > values[k + 1]) {
                std::swap(values[k], values[k + 1]);
                std::swap(vectors[k], vectors[k + 1]);
            }
    double l0 = values[0], l1 = values[1], l2 = values[2];
    if (maxStretch <= 1.0 || l2 < 1e-24) {
        l0 = l1 = l2 = 1.0;
    } else {
        if (l0 < minRatio * l2) l0 = minRatio * l2;
        if (l1 < minRatio * l2) l1 = minRatio * l2;
        const double sphere = 4.1887902047863905;  // 4 pi / 3
        const double f = std::pow(sphere / (sphere * l0 * l1 * l2), 1.0 / 3.0);
        l0 *= f;
        l1 *= f;
        l2 *= f;
        if (l2 > maxStretch) {
            const double g = std::sqrt(l2 / maxStretch);
            l0 *= g;
            l1 *= g;
            l2 = maxStretch;
        }
        if (l1 > maxStretch) {
            l0 *= l1 / maxStretch;
            l1 = maxStretch;
        }
    }
    values[0] = float(l0);
    values[1] = float(l1);
    values[2] = float(l2);
}

int BuildRun::Anisotropy()
{
    const int n = m_n;
    if (!m_workspaces.AllocNeighbors(&Workspace::pcaFindNeighbors, &Workspace::pcaCapacity,
                                     std::min(n, p.pcaMaxNeighbors))) {
        Error("\"PCA\": failed to allocate memory for pcaFindNeighbors[].");
        return ksverr::kMemory;
    }
    KSVVector3f* scales = Own<KSVVector3f>(n);
    if (!scales) {
        Error("\"PCA\": failed to allocate memory for temporary scaling array.");
        return ksverr::kMemory;
    }
    KSVMatrix3f* rotations = Own<KSVMatrix3f>(n);
    if (!rotations) {
        Error("\"PCA\": failed to allocate memory for temporary rotation array.");
        return ksverr::kMemory;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += Extent(p, i);
    const int code = PassOctree(m_octree, p, n, p.pcaRadiusFactor, sum, std::min(n, p.pcaMaxNeighbors),
                                KSVPolygonizer::pcaGetElementData_Position);
    if (code) {
        Error("\"PCA\": failed to create octree.");
        return code;
    }
    Log("    time (PCA octree):                  %s   (#leaves = %ld)", Elapsed(), long(m_octree.numLeaves));

    const KSVVector3f* P = p.pos;
    const double power = p.pcaPower;
    const KSVMatrix3f identity{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    ParticleLoop(m_workspaces, m_octree, n, p.pcaProgressFn, p.progressUser, [&](int i, Workspace& w) {
        scales[i] = {1.0f, 1.0f, 1.0f};
        rotations[i] = identity;
        const float ei = Extent(p, i);
        if (!(ei > 0.0f)) return;
        const float R = ei * p.pcaRadiusFactor;
        int count = w.pcaCapacity;
        if (m_octree.FindNeighbors(i, R, 0, -1, w.pcaFindNeighbors, &count, &w.windows) <= 0) return;

        double cx = P[i].x, cy = P[i].y, cz = P[i].z;
        if (p.pcaCenterMode != 2) {
            for (int k = 0; k < count; ++k) {
                const KSVVector3f& q = P[w.pcaFindNeighbors[k].index];
                cx += q.x;
                cy += q.y;
                cz += q.z;
            }
            cx /= count + 1;
            cy /= count + 1;
            cz /= count + 1;
        }
        double cov[6] = {0, 0, 0, 0, 0, 0};  // xx, xy, xz, yy, yz, zz
        auto add = [&cov](double D, double gx, double gy, double gz) {
            cov[0] += D * gx * gx;
            cov[1] += D * gx * gy;
            cov[2] += D * gx * gz;
            cov[3] += D * gy * gy;
            cov[4] += D * gy * gz;
            cov[5] += D * gz * gz;
        };
        double U = 1.0;
        if (p.pcaCenterMode != 2) {
            const double gx = P[i].x - cx, gy = P[i].y - cy, gz = P[i].z - cz;
            const double s = std::sqrt(gx * gx + gy * gy + gz * gz) / R;
            U = s >= 1.0 ? 0.0 : (power != 1.0 ? std::pow(1.0 - s, power) : 1.0 - s);
            add(U, gx, gy, gz);
        }
        for (int k = 0; k < count; ++k) {
            const int j = w.pcaFindNeighbors[k].index;
            const double gx = P[j].x - cx, gy = P[j].y - cy, gz = P[j].z - cz;
            const double s = std::sqrt(gx * gx + gy * gy + gz * gz);
            const float ej = Extent(p, j);
            if (s / R >= 1.0 || !(ej > 0.0f)) continue;
            double D = 1.0 - s / R;
            if (ei > ej) D *= double(ej) / ei;
            if (power != 1.0) D = std::pow(D, power);
            const double both = double(ei) + ej;
            if (s < both) {
                const double z = (s - 0.25 * both) / (0.75 * both);
                if (z <= 0.0) continue;
                D *= z;
            }
            U += D;
            add(D, gx, gy, gz);
        }
        const double Z = U - 1.0;
        const double wBlend = Z >= p.pcaWeightThreshold ? 1.0 : (Z <= 0.0 ? 0.0 : Z / p.pcaWeightThreshold);
        if (U > 0.0)
            for (double& c : cov) c /= U;
        const KSVMatrix3f m{float(cov[0]), float(cov[1]), float(cov[2]), float(cov[1]), float(cov[3]),
                            float(cov[4]), float(cov[2]), float(cov[4]), float(cov[5])};
        KSVVector3f axes[3];
        float values[3];
        m.EigenDecompositionOfSymmetricMatrix(axes, values);
        if (p.pcaScaling) PcaScales(values, axes, p.pcaMinRatio, p.pcaMaxStretch);
        if (p.pcaOrient) {
            if (axes[2].Dot(p.pcaAxisA) < 0.0f) axes[2] = -axes[2];
            if (axes[1].Dot(p.pcaAxisB) < 0.0f) axes[1] = -axes[1];
        }
        const KSVVector3f full{values[2], values[1], values[0]};
        if (wBlend >= 1.0) {
            scales[i] = full;
        } else if (wBlend > 0.0) {
            const float wf = float(wBlend);
            scales[i] = {wf * full.x + (1.0f - wf), wf * full.y + (1.0f - wf), wf * full.z + (1.0f - wf)};
        }
        rotations[i].SetRotationFromDirectionAndUpVector(axes[2], axes[1], 0.0f, true);
    });
    m_workspaces.FreeNeighbors(&Workspace::pcaFindNeighbors);
    for (int t = 0; t < m_workspaces.Count(); ++t) m_workspaces[t].windows.Release();
    p.scl = scales;
    p.sclCount = n;
    p.rot = rotations;
    p.rotCount = n;
    Log("    time (PCA):                         %s", Elapsed());
    return 0;
}

}  // namespace ksvpoly
