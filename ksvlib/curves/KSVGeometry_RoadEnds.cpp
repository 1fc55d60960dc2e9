// Road ends that carry a snap distance: found through an octree, gathered
// into groups (simple connections or junctions), cut back from crowded
// junctions and ordered around each group's up axis.
#include <cmath>
#include <cstring>

#include "ksvlib/curves/KSVRoads_Internal.h"
#include "ksvlib/foundation/KSVErrorCodes.h"

// Octree callback: an end's position is that of its control point.
void KSVGeometry::Helper_CRFCGetElementPosForOctree(const void* elements, int index, const void*, KSVVector3f& out)
{
    out = static_cast<const ksvroads::RoadEnd*>(elements)[index].point->position;
}

namespace ksvroads {

namespace {

// Snap type 1 makes a group simple, type 2 marks an end for cutting back, and larger types are
// refused in groups of three or more.
constexpr int kSnapSimple = 1;
constexpr int kSnapCut = 2;

// How far a sidewalk reaches out from the road edge (0 without one).
float Reach(float width, float offset)
{
    // There is no sidewalk when the width is zero, negative or not a number, and a negative total
    // is clamped to 0 (width 2 with offset -3 gives 0).
    if (!(width > 0.0f)) return 0.0f;
    const float r = width + offset;
    return r > 0.0f ? r : 0.0f;
}

}  // namespace

int Builder::GroupEnds(int depth)
{
    int r = CollectEnds();
    if (r) return r;
    // Fewer than two ends cannot form a group, so the array is released and grouping stops.
    if (m_numEnds < 2) {
        ksvmem::Free(m_mesh.memory, m_ends);
        m_numEnds = 0;
        return 0;
    }
    m_junctions = true;
    r = m_octree.Build(m_ends, m_numEnds, static_cast<int>(sizeof(RoadEnd)), nullptr, 0.0f, depth, 0, 0, 0, 0, 0,
                       0.0f, m_mesh.threading, KSVGeometry::Helper_CRFCGetElementPosForOctree, nullptr, nullptr, 0,
                       nullptr, nullptr, 1, 0);
    if (r) return r;
    if ((r = FormGroups()) != 0 || (r = CutBack()) != 0) return r;
    // The surfaces address sidewalk vertices by these values, so they must
    // describe the (possibly cut) end rows exactly.
    for (int i = 0; i < m_numEnds; ++i)
        if (m_ends[i].grouped) ReadSidewalks(m_ends[i]);
    OrderMembers();
    return 0;
}

void Builder::ReadSidewalks(RoadEnd& e) const
{
    const Road& road = m_roads[e.road];
    const int k = e.isStart ? 0 : road.curve->count - 1;
    for (int side = 0; side < 2; ++side) {
        // A missing walk array reads as zeros; channels r, g, b and a give each side's width,
        // offset, inner and outer values.
        const KSVColor4f w = road.walk[side] ? road.walk[side][k] : KSVColor4f{0.0f, 0.0f, 0.0f, 0.0f};
        e.sidewalk[kWidthL + side] = w.r;
        e.sidewalk[kOffsetL + side] = w.g;
        e.sidewalk[kInnerL + side] = w.b;
        e.sidewalk[kOuterL + side] = w.a;
    }
}

int Builder::CollectEnds()
{
    // Each road has at most two ends, its first and last points.
    m_ends = ksvmem::AllocZero<RoadEnd>(m_mesh.memory, 2 * static_cast<int64_t>(m_numRoads));
    if (!m_ends) return ksverr::kMemory;
    for (int i = 0; i < m_numRoads; ++i) {
        KSVCurve& c = *m_roads[i].curve;
        // A road without float "snpD" data contributes no ends.
        const float* snap = static_cast<const float*>(c.GetUserData("snpD", ksv_dataTypeFloat));
        if (!snap) continue;
        const uint8_t* type = static_cast<const uint8_t*>(c.GetUserData("snpT", ksv_dataTypeUInt8));
        // "snpT" may be unsigned or signed 8-bit; without it the snap type is 0.
        if (!type) type = static_cast<const uint8_t*>(c.GetUserData("snpT", ksv_dataTypeInt8));
        for (int k : {0, c.count - 1}) {
            // Only a positive snap distance makes a point an end.
            if (!(snap[k] > 0.0f)) continue;
            RoadEnd& e = m_ends[m_numEnds++];
            e.snapDistance = snap[k];
            e.curve = &c;
            e.point = &c.points[k];
            e.isStart = k == 0;
            e.snapType = type ? type[k] : 0;
            e.grouped = 0;
            e.group = -1;
            e.road = i;
            ReadSidewalks(e);
        }
    }
    return 0;
}

int Builder::FormGroups()
{
    KSVOctree::m_struct_1xLONG_1xfloat found[kMaxMembers];
    for (int i = 0; i < m_numEnds; ++i) {
        RoadEnd& e = m_ends[i];
        if (e.grouped) continue;
        int got = kMaxMembers;
        // Neighbours are searched within this end's own snap distance, at most kMaxMembers of
        // them.
        if (m_octree.FindNeighbors(i, e.snapDistance, 1, kMaxMembers, found, &got) <= 0) continue;
        bool any = false;
        for (int f = 0; f < got; ++f) any = any || !m_ends[found[f].index].grouped;
        // A group forms only if some neighbour is still unclaimed; groups are numbered in end
        // order.
        if (!any) continue;
        const int g = m_numGroups++;
        e.group = g;
        e.grouped = 1;
        for (int f = 0; f < got; ++f) {
            RoadEnd& o = m_ends[found[f].index];
            if (o.grouped) continue;
            o.group = g;
            o.grouped = 1;
        }
    }
    if (m_numGroups == 0) return 0;

    m_groups = ksvmem::AllocZero<Group>(m_mesh.memory, m_numGroups);
    if (!m_groups) return ksverr::kMemory;
    // Provisional up; OrderMembers replaces it.
    for (int g = 0; g < m_numGroups; ++g) m_groups[g].up = KSVVector3f{0.0f, 1.0f, 0.0f};
    // Ends join their group in end order; past eight an end keeps its index
    // without being a member.
    for (int i = 0; i < m_numEnds; ++i) {
        RoadEnd& e = m_ends[i];
        if (e.group < 0) continue;
        Group& g = m_groups[e.group];
        if (g.memberCount >= kMaxMembers) continue;
        g.members[g.memberCount++] = &e;
        // Positions are summed here and divided by the member count below.
        g.centre += e.point->position;
    }
    for (int gi = 0; gi < m_numGroups; ++gi) {
        Group& g = m_groups[gi];
        // Every group needs at least two members, or the call fails.
        if (g.memberCount < 2) return ksverr::kUnknown;
        g.centre *= 1.0f / static_cast<float>(g.memberCount);
        // Two members always make a simple group; a larger group becomes simple at its first
        // type-1 member, and a type above 2 found before that fails.
        if (g.memberCount == 2) {
            g.simple = 1;
            continue;
        }
        for (int m = 0; m < g.memberCount; ++m) {
            const int type = g.members[m]->snapType;
            if (type == kSnapSimple) {
                g.simple = 1;
                break;
            }
            if (type > kSnapCut) return ksverr::kUnknown;
        }
    }
    return 0;
}

int Builder::CutBack()
{
    for (int i = 0; i < m_numEnds; ++i) {
        RoadEnd& e = m_ends[i];
        // Only type-2 ends in groups that are not simple are cut back.
        if (!e.grouped || e.snapType != kSnapCut || e.group < 0 || m_groups[e.group].simple) continue;
        const Group& g = m_groups[e.group];
        const Settings& s = SettingsOf(e);
        const float scale = e.isStart ? s.startTrimScale : s.endTrimScale;

        // Far enough out to clear the widest other road of the junction.
        float need = 0.0f;
        for (int m = 0; m < g.memberCount; ++m) {
            const RoadEnd& o = *g.members[m];
            if (&o == &e) continue;
            const Settings& so = SettingsOf(o);
            float radius = o.point->radius;
            if (!o.isStart && so.laneChange != 0)
                radius *= static_cast<float>(so.laneCount + so.laneChange) / static_cast<float>(so.laneCount);
            const float reachL = Reach(o.sidewalk[kWidthL], o.sidewalk[kOffsetL]);
            const float reachR = Reach(o.sidewalk[kWidthR], o.sidewalk[kOffsetR]);
            // The reach is the larger sidewalk reach plus the radius, scaled by this end's trim
            // scale.
            const float v = ((reachL > reachR ? reachL : reachR) + radius) * scale;
            if (v > need) need = v;
        }
        // The end is cut only when it lies closer to the centre than that distance.
        if (!((e.point->position - g.centre).Length() < need)) continue;
        KSVCurve& c = *m_roads[e.road].curve;
        const float length = c.GetLength();
        if (!(length > kTiny)) continue;
        float f = need / length;
        // Fraction of the length to remove, capped at half: need 30 on length 40 gives 0.75, held
        // to 0.5.
        if (f > 0.5f) f = 0.5f;

        // Resample the part that stays and copy it over the curve in place,
        // so that the end records keep pointing at its points.
        KSVCurve part;
        // A start end keeps the part from f to 1, and a last end keeps the part from 0 to 1 − f.
        const int r = e.isStart ? part.Set(c, f, 1.0f, -1) : part.Set(c, 0.0f, 1.0f - f, -1);
        if (r) return r;
        // Copying in place needs matching point and array counts; otherwise the call fails.
        if (part.count != c.count || part.userDataCount != c.userDataCount) return ksverr::kUnknown;
        std::memcpy(c.points, part.points, sizeof(KSVCurve::m_struct_ctrlPnt) * static_cast<size_t>(c.count));
        for (int u = 0; u < c.userDataCount; ++u) {
            const int size = KSVCurve::GetUserDataElementSize(c.userData[u].type);
            if (size == 0) return ksverr::kUserDataUnknownType;
            std::memcpy(c.userData[u].data, part.userData[u].data, static_cast<size_t>(size) * c.count);
        }
        // Derived data is recomputed after the points are overwritten.
        c.EvaluateDynamicData(true);
    }
    return 0;
}

void Builder::OrderMembers()
{
    for (int gi = 0; gi < m_numGroups; ++gi) {
        Group& g = m_groups[gi];
        KSVVector3f up = {0.0f, 0.0f, 0.0f};
        for (int m = 0; m < g.memberCount; ++m) up += g.members[m]->point->up;
        // The members' up vectors are summed and normalised, with +Y as the alternative.
        g.up = up = NormalisedOr(up, KSVVector3f{0.0f, 1.0f, 0.0f});
        // Groups of two need no ordering.
        if (g.memberCount <= 2) continue;

        // The reference direction is perpendicular to up; when up is nearly parallel to X, Z is
        // used.
        KSVVector3f ref = up.Cross(KSVVector3f{1.0f, 0.0f, 0.0f});
        if (ref.Length() < kTiny) ref = up.Cross(KSVVector3f{0.0f, 0.0f, 1.0f});
        ref = NormalisedOr(ref, ref);
        const double refLen = ref.Length();
        float angle[kMaxMembers];
        for (int m = 0; m < g.memberCount; ++m) {
            RoadEnd& e = *g.members[m];
            const KSVVector3f d = e.point->position - g.centre;
            const double dLen = d.Length();
            float a = 0.0f;
            if (!(dLen * refLen < kTiny)) {
                const double dot = static_cast<double>(d.x) * ref.x + static_cast<double>(d.y) * ref.y +
                                   static_cast<double>(d.z) * ref.z;
                double cosv = dot / (dLen * refLen);
                cosv = cosv < -1.0 ? -1.0 : (cosv > 1.0 ? 1.0 : cosv);
                a = static_cast<float>(std::acos(cosv));
                // acos gives 0 to π; when ref × d points against up, the angle becomes 2π − a, so
                // 90° becomes 270°.
                if (ref.Cross(d).Dot(up) < 0.0f) a = 6.2831855f - a;
            }
            angle[m] = a;
            Road& road = m_roads[e.road];
            (e.isStart ? road.s.startJunctionAngle : road.s.endJunctionAngle) = a;
            // Each end's angle is stored in its road's settings and written back to the curve.
            KSVGeometry::SetRoadSettings(*road.curve, road.s);
        }
        // Bubble sort: few members, and equal angles keep their order.
        for (bool swapped = true; swapped;) {
            swapped = false;
            for (int m = 0; m + 1 < g.memberCount; ++m) {
                if (!(angle[m] > angle[m + 1])) continue;
                const float ta = angle[m];
                angle[m] = angle[m + 1];
                angle[m + 1] = ta;
                RoadEnd* te = g.members[m];
                g.members[m] = g.members[m + 1];
                g.members[m + 1] = te;
                swapped = true;
            }
        }
    }
}

}  // namespace ksvroads
