// Reordering or duplicating the components of one kind of mesh data in place.
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

template <int N>
void SwapAll(float* data, int64_t count, const int (&sel)[4])
{
    // A selector outside 0..N-1 keeps the component where it is.
    int src[N];
    // With sel {2, 1, 0, -1} and N = 3, src is {2, 1, 0}, so x and z trade places; the fourth
    // selector is ignored.
    for (int k = 0; k < N; ++k) src[k] = (sel[k] >= 0 && sel[k] < N) ? sel[k] : k;
    for (int64_t i = 0; i < count; ++i) {
        float* e = data + i * N;
        // The old values are copied first, so a selector that duplicates components, such as {0,
        // 0, 0}, still reads the original x each time.
        float old[N];
        for (int k = 0; k < N; ++k) old[k] = e[k];
        for (int k = 0; k < N; ++k) e[k] = old[src[k]];
    }
}

}  // namespace

int KSVGeometry::Modify_SwapComponents(m_enum_data dataKind, m_enum_components c0, m_enum_components c1,
                                       m_enum_components c2, m_enum_components c3)
{
    // A mesh without vertices has nothing to reorder and succeeds.
    if (!vertPos || numVert <= 0) return 0;

    float* data = nullptr;
    int64_t count = 0;
    int width = 3;
    int staleGroups = 0;
    switch (dataKind) {
        case dataVertPos:
            data = &vertPos[0].x;
            count = numVert;
            // Moving positions invalidates all derived data.
            staleGroups = resetAll;
            break;
        case dataVertMot:
            // Motions have no derived group to reset, so staleGroups stays 0.
            data = vertMot ? &vertMot[0].x : nullptr;
            count = numVert;
            break;
        case dataNodeNrm:
            data = nodeNrm ? &nodeNrm[0].x : nullptr;
            count = GetNumNodes();
            staleGroups = resetVertNrm;
            break;
        case dataNodeUvw:
            data = nodeUvw ? &nodeUvw[0].x : nullptr;
            count = GetNumNodes();
            staleGroups = resetVertUvw;
            break;
        case dataNodeCol:
            data = nodeCol ? &nodeCol[0].r : nullptr;
            count = GetNumNodes();
            width = 4;
            staleGroups = resetVertCol;
            break;
        default:
            return 7;
    }
    // A missing array is not an error: the call succeeds and changes nothing.
    if (!data || count <= 0) return 0;

    const int sel[4] = {c0, c1, c2, c3};
    bool identity = true;
    for (int k = 0; k < width; ++k) {
        // Only the first width selectors count; any selector out of range means the component
        // stays where it is.
        const bool keeps = sel[k] == k || sel[k] < 0 || sel[k] >= width;
        identity = identity && keeps;
    }
    if (identity) return 0;

    if (width == 4)
        SwapAll<4>(data, count, sel);
    else
        SwapAll<3>(data, count, sel);
    // Derived data is cleared only after the values have actually changed.
    if (staleGroups) _DynClear(staleGroups);
    return 0;
}
