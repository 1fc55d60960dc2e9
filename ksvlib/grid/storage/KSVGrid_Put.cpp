// Filling a grid: a value everywhere or under a control, a ramp along one
// axis, and the template operation that shows the frame of a controlled pass.
#include <algorithm>
#include <cstring>

#include "ksvlib/foundation/KSVErrorCodes.h"
#include "ksvlib/grid/storage/KSVGrid.h"
#include "ksvlib/grid/storage/KSVGrid_Passes.h"

using namespace ksvgrid;

int KSVGrid::Put(float value, const __ControlStruct* control)
{
    int code;
    if (ControlledEntry(*this, control, value, [](float, float v, const CellAt&) { return v; }, &code)) return code;
    // The value is converted once and written into every cell; a value whose
    // cell is zero bytes (+0 at every depth) as a memset, which a fill of
    // floats does not become.
    const bool threaded = IsThreaded();
    ForDepth(bitDepth, [&](auto D) {
        using C = Cell<decltype(D)::value>;
        const typename C::T s = C::Store(value);
        typename C::T* c = static_cast<typename C::T*>(cells);
        const typename C::T zero{};
        if (std::memcmp(&s, &zero, sizeof(s)) == 0)
            ForChunks(threaded, cellCount, [&](int64_t b, int64_t e) {
                if (e > b) std::memset(c + b, 0, size_t(e - b) * sizeof(s));
            });
        else
            ForChunks(threaded, cellCount, [&](int64_t b, int64_t e) { std::fill(c + b, c + e, s); });
    });
    return 0;
}

int KSVGrid::Put(float a, float b, const __ControlStruct* control, ksv_enum_components component, bool byIndex)
{
    if (!cells) return ksverr::kInvalidState;
    if (a == 0.0f || (b == 0.0f && !control)) return Put(0.0f, nullptr);
    KSVVector3i mn, mx;
    ParseOne(*this, control, true, mn, mx);
    if (mx.x < mn.x) return 0;
    // An inactive control leaves v and gives the weight 1: the plain ramp.
    const int axis = component == ksv_componentX ? 0 : (component == ksv_componentY ? 1 : 2);
    ControlledValuePass(*this, control, b, mn, mx, [a, axis, byIndex](float, float v, const CellAt& c) {
        float coord;
        if (byIndex)
            coord = static_cast<float>(axis == 0 ? c.x : (axis == 1 ? c.y : c.z));
        else
            coord = axis == 0 ? c.centre.x : (axis == 1 ? c.centre.y : c.centre.z);
        return a * (v * coord);
    });
    return 0;
}

int KSVGrid::nop_template_(float value, const __ControlStruct* control)
{
    // 1. Checks before any cell is touched.
    if (!cells) return ksverr::kInvalidState;
    // 2. The control narrows the region (here without shrinking) and says
    //    whether it takes part.
    KSVVector3i mn, mx;
    const bool active = ParseOne(*this, control, false, mn, mx);
    // 3. An empty region changes nothing.
    if (mx.x < mn.x) return 0;
    // 4. A control that varies the value, or a falloff with a value that does
    //    something: the region pass, per cell v and w from the control. This
    //    template writes w * v into float cells and leaves the others.
    if (active && (control->valueActive || value != 0.0f)) {
        const bool threaded = IsThreaded();
        float* f = bitDepth == bitDepth32 ? static_cast<float*>(cells) : nullptr;
        ForRegion(*this, threaded, mn, mx, [&](const CellAt& c) {
            float v = value;
            const float w = ControlGetValueAndFalloff(v, control, c.centre, c.index, nullptr);
            if (f) f[c.index] = w * v;
        });
        return 0;
    }
    // 5. A value that changes nothing returns before any pass.
    if (value == 0.0f) return 0;
    // 6. Otherwise the whole-array pass, its body chosen once per depth; this
    //    template's bodies leave every cell as it is.
    ForDepth(bitDepth, [&](auto D) {
        constexpr int d = decltype(D)::value;
        EachCell<d>(*this, IsThreaded(), [](CellT<d>&) {});
    });
    return 0;
}
