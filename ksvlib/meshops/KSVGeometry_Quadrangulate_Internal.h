#pragma once
// Quadrangulation in two steps: the decisions, which read only the mesh's
// positions and corners, and the rebuild, which copies the corners and node
// data into the new polygon arrays. The decisions may run beside other work
// on the same mesh that neither moves its vertices nor changes its polygons.
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "ksvlib/foundation/KSVMemory.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace ksvquad {

// A quad made: its two triangles and the positions (0 to 2) of its corners Q,
// X and P in the first and Y in the second.
struct QuadPick
{
    int t1, t2;
    unsigned char q, x, p, y;
};

// What the decisions leave for the rebuild, held on `rec` (the mesh's record
// or the plan's own) and freed with the plan.
struct Plan
{
    explicit Plan(KSVMemory& mesh) : rec(&mesh) {}
    ~Plan() { Release(); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    void Release();

    KSVMemory* rec;
    KSVMemory own;                // the record when the decisions run beside other work
    int code = 0;                 // the decisions' code (a refused allocation)
    bool ready = false;           // false: nothing to rebuild, the mesh stays as it is
    int64_t* nodeAt = nullptr;    // per polygon: its first node
    unsigned char* state = nullptr;  // per polygon: free, consumed or left alone
    QuadPick* picks = nullptr;    // the quads, in the order made
    int64_t numQuads = 0;
    int64_t nodes = 0;            // the corners of the mesh
};

// Threads that join the search for pairs ahead of the walk once their own
// work is done. The pairs a block finds do not depend on which thread finds
// them, so joining changes only how soon they are there. Decide opens each
// pass's search to them and closes it before the next pass, and lets them go
// when it returns.
class AheadJoin
{
public:
    explicit AheadJoin(int threads) : m_threads(threads) {}
    AheadJoin(const AheadJoin&) = delete;
    AheadJoin& operator=(const AheadJoin&) = delete;
    int Threads() const { return m_threads; }
    // Runs on joining thread `slot` (0 to Threads() - 1) until Decide is done.
    void Join(int slot);

    // Decide's side: `find(context, slot)` finds one block's pairs on the
    // search's slot `slot` and returns false once none are left; joiner k
    // takes slot firstSlot + k.
    void Open(bool (*find)(void*, int), void* context, int firstSlot);
    void Close();
    void Done() { m_done.store(true, std::memory_order_release); }

private:
    int m_threads;
    std::atomic<int> m_pass{0};   // the open pass's number + 1, or 0 while closed
    std::atomic<int> m_inside{0};  // joiners inside the open pass's search
    std::atomic<bool> m_done{false};
    int m_passes = 0;
    bool (*m_find)(void*, int) = nullptr;
    void* m_context = nullptr;
    int m_firstSlot = 0;
};

// Whether g can have quads made at all: positions, two polygons or more and
// an angle that is not negative (the triangle count is asked after this).
inline bool HasWork(const KSVGeometry& g, float maxNormalAngle)
{
    return g.vertPos && g.numVert > 0 && g.numPoly >= 2 && !(maxNormalAngle < 0.0f);
}

// The quads of g (angles in degrees, as Modify_Quadrangulate takes them),
// with `tris` the mesh's triangle count. Touches no derived data and
// allocates only on plan.rec; returns the code also left in plan.code.
// Threads of `join` that come help are let go when it returns.
int Decide(const KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, int tris, Plan& plan,
           AheadJoin* join = nullptr);

// Ends what Decide began: on its failure the derived data is cleared and
// its code returned; otherwise the arrays are rebuilt when there is anything
// to rebuild. The plan is released.
int Finish(KSVGeometry& g, Plan& plan);

// Whether DecideBeside runs the two side by side on g.
bool DecidesBeside(const KSVGeometry& g);

// The untyped form of DecideBeside.
int DecideBesideWith(KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan,
                     int (*call)(void*), void* context);

// Runs `beside` (which must neither move g's vertices nor change its
// polygons, nor read what Decide allocates) and the decisions together: on
// g's team, each on its own share of the threads, when g runs on the team
// and its record sets no limit; else `beside` first, then the decisions when
// it returned 0. Returns `beside`'s code; the decisions' outcome is in
// `plan`, for Finish once the caller is done with what `beside` did.
template <typename Fn>
int DecideBeside(KSVGeometry& g, float maxNormalAngle, float maxCornerDeviation, Plan& plan, Fn&& beside)
{
    using F = std::remove_reference_t<Fn>;
    auto call = [](void* context) { return int((*static_cast<F*>(context))()); };
    return DecideBesideWith(g, maxNormalAngle, maxCornerDeviation, plan, call, &beside);
}

}  // namespace ksvquad
