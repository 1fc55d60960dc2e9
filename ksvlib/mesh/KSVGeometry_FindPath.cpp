// Shortest paths along the edges of a mesh. The open set is a plain list in
// vertex order scanned for its nearest entry: small meshes and repeated
// searches with caller-kept scratch buffers, no allocation per step.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// Reported when the start and end are one vertex; no one-vertex path is returned.
constexpr int kErrSameVertex = -2;

// Distance of a vertex no edge has reached yet; a popped vertex at this distance means no listed
// vertex is reachable.
constexpr float kUnreached = FLT_MAX;

}  // namespace

// Each getter is called before `ok` is combined, so every one runs even after an earlier one
// failed.
bool KSVGeometry::FindPath_prepare(bool islands)
{
    bool ok = true;
    if (islands) ok = _DynGetVertIID(nullptr, nullptr) != nullptr;
    ok = _DynGetVertAdjVertNum() != nullptr && ok;
    ok = _DynGetVertAdjVertArr() != nullptr && ok;
    return ok;
}

bool KSVGeometry::FindPath(int from, int to, int*& path, int& count, int mode, const char* mask, int& error,
                           KSVMemory& memory, KSVMemory::__TemporaryMemoryStruct* distances,
                           KSVMemory::__TemporaryMemoryStruct* predecessors,
                           KSVMemory::__TemporaryMemoryStruct* openFlags) const
{
    error = 0;
    // On entry `count` is the room in a caller-given path; zero or less allows up to numVert
    // vertices.
    const int capacity = count > 0 ? count : numVert;
    count = 0;

    // Later checks overwrite earlier codes: the most specific one is reported.
    if (!vertPos) error = ksverr::kInvalidState;
    if (!dynVertAdjVertNum || !dynVertAdjVertArr) error = ksverr::kNullPointer;
    if (from < 0 || from >= numVert || to < 0 || to >= numVert) error = ksverr::kIllegalParameter;
    if (error != 0) return false;
    // When island ids are present (dynNumVertI >= 0), vertices on different islands cannot be
    // joined, so the search is skipped.
    if (dynVertIID && dynNumVertI >= 0 && dynVertIID[from] != dynVertIID[to]) {
        error = ksverr::kPathNotFound;
        return false;
    }
    if (from == to) {
        error = kErrSameVertex;
        return false;
    }
    // Only mode 0, edge length, is handled.
    if (mode != 0) {
        error = ksverr::kIdOutOfRange;
        return false;
    }

    // Caller-kept scratch blocks are reused across calls; without them local ones serve this call
    // only.
    KSVMemory::__TemporaryMemoryStruct localDist, localPred, localOpen;
    KSVMemory::__TemporaryMemoryStruct& tDist = distances ? *distances : localDist;
    KSVMemory::__TemporaryMemoryStruct& tPred = predecessors ? *predecessors : localPred;
    KSVMemory::__TemporaryMemoryStruct& tOpen = openFlags ? *openFlags : localOpen;
    const int n = numVert;
    // Each block is asked for only when the one before it was granted, so any refusal ends as
    // kMemory.
    float* dist = static_cast<float*>(ksvmem::ScratchAcquire(tDist, memory, 4 * static_cast<int64_t>(n)));
    int* pred = dist ? static_cast<int*>(ksvmem::ScratchAcquire(tPred, memory, 4 * static_cast<int64_t>(n)))
                     : nullptr;
    unsigned char* open = pred ? static_cast<unsigned char*>(ksvmem::ScratchAcquire(tOpen, memory, n)) : nullptr;
    // The open list: next[v] is the listed vertex after v; entry n is the head.
    int* next = open ? ksvmem::Alloc<int>(memory, static_cast<int64_t>(n) + 1) : nullptr;

    if (!next) {
        error = ksverr::kMemory;
    } else {
        // A masked-out vertex never enters the list and keeps open 0, so it is never relaxed; a
        // masked-out start or end therefore ends in path not found.
        int tail = n;
        for (int v = 0; v < n; ++v) {
            dist[v] = kUnreached;
            pred[v] = -1;
            open[v] = !mask || mask[v] ? 1 : 0;
            if (open[v]) {
                next[tail] = v;
                tail = v;
            }
        }
        next[tail] = -1;
        dist[from] = 0.0f;

        const int* adjNum = dynVertAdjVertNum;
        int* const* adj = dynVertAdjVertArr;
        // Each pop scans the whole list, so a search costs up to n squared steps.
        while (next[n] >= 0) {
            // Nearest listed vertex; the first of equal ones, and an exact 0 ends the scan.
            int bestPrev = n, best = next[n];
            float bestDist = dist[best];
            for (int prev = best, v = next[best]; v >= 0 && bestDist != 0.0f; prev = v, v = next[v])
                if (dist[v] < bestDist) {
                    bestDist = dist[v];
                    best = v;
                    bestPrev = prev;
                }
            // The remembered predecessor unlinks the winner in one step; slot n stands before the
            // first entry.
            next[bestPrev] = next[best];
            open[best] = 0;
            // Once the end is popped its distance is final, so the search stops there.
            if (bestDist == kUnreached || best == to) break;

            const KSVVector3f& p = vertPos[best];
            const int* nb = adj[best];
            for (int i = 0; i < adjNum[best]; ++i) {
                const int l = nb[i];
                // Settled, masked-out and out-of-range neighbours are skipped.
                if (l < 0 || l >= n || open[l] != 1) continue;
                const KSVVector3f d = vertPos[l] - p;
                const float candidate = bestDist + std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
                if (dist[l] > candidate) {
                    dist[l] = candidate;
                    pred[l] = best;
                }
            }
        }

        // The start is not the end, so a reached end always has a predecessor.
        if (pred[to] < 0) {
            error = ksverr::kPathNotFound;
        } else {
            int length = 1;
            // Counts vertices back to the start, capped at n. For start, a, end: end gives 2, a
            // gives 3, the start stops the walk.
            for (int v = to; v != from && length <= n; v = pred[v]) ++length;
            if (length > capacity) {
                error = ksverr::kTooManyPoints;
            } else {
                // A caller-given path is written as is; otherwise one of `length` entries is
                // allocated from memory.
                if (!path) path = ksvmem::Alloc<int>(memory, length);
                if (!path) {
                    error = ksverr::kMemory;
                } else {
                    // Filled from the back so path[0] is the start and path[length-1] the end.
                    for (int i = length - 1, v = to; i >= 0; --i, v = pred[v]) path[i] = v;
                    count = length;
                }
            }
        }
    }

    // The same release runs after success and after every failure past the argument checks.
    ksvmem::Free(memory, next);
    ksvmem::ScratchRelease(tDist, memory);
    ksvmem::ScratchRelease(tPred, memory);
    ksvmem::ScratchRelease(tOpen, memory);
    return error == 0;
}
