// Render elements: one per tableau, carrying the item's transforms.
#include <cstring>

#include "ReadItem.h"
#include "ksvlib/mesh/KSVGeometry.h"

namespace {

// Drops the reference returned by Spawn when it leaves scope, including on the early failure
// returns.
struct Releaser
{
    ILxUnknownID obj;
    ~Releaser()
    {
        if (obj) obj->Release();
    }
};

}  // namespace

// Needs channel reads for time endpoints 0 and 1. The load is run at the start time only. Nothing
// is added on a load error, when inactive, or with an empty mesh. A bin is spawned only to find
// the shader and is released on return. The element is keyed by tableau in `elements` and holds
// the map's address, so its destructor can remove itself. It stores world transforms at both
// endpoints for tins_GetTransform. The result is AddElement's.
LxResult CReadItemInstance::tsrc_Elements(ILxUnknownID tableau)
{
    CLxUser_Tableau tbl(tableau);
    CLxUser_ChannelRead start, end;
    if (!tbl.test() || !tbl.GetChannels(0, start) || !tbl.GetChannels(1, end)) return LXe_NOTAVAILABLE;

    const int code = Read(start);
    if (code != 0 || !userData.channels.active || !userData.geometry || userData.geometry->numVert <= 0) return LXe_OK;
    // One element per tableau; repeated calls for the same tableau add nothing.
    if (elements.count(tableau)) return LXe_OK;

    lx::check(src_pkg != nullptr);
    ILxUnknownID eltObj = src_pkg->elt_factory.Spawn();
    if (!eltObj) return LXe_FAILED;
    Releaser eltRef{eltObj};  // the tableau and the map keep the element
    CReadItemElement* elt = src_pkg->elt_factory.Cast(eltObj);
    if (!elt) return LXe_FAILED;

    ILxUnknownID binObj = src_pkg->bin_factory.Spawn();
    lx::check(binObj != nullptr);
    Releaser binRef{binObj};
    CReadItemBin* bin = src_pkg->bin_factory.Cast(binObj);
    if (!bin) return LXe_FAILED;
    // This bin is untracked and lives only for the FindShader call.
    bin->part.Init(&userData);

    CLxUser_TableauShader shader;
    tbl.FindShader(m_item.object(), binObj, shader);

    elements.emplace(tableau, elt);
    elt->m_tableau = tableau;
    elt->m_object = eltObj;
    // Cleared again by DetachElements if the item goes first.
    elt->m_elements = &elements;
    elt->part.Init(&userData);

    CLxLoc_Locator locator;
    // If the item cannot be set as a locator, both transforms keep their identity defaults.
    if (locator.set(m_item.object())) {
        locator.WorldTransform(start.object(), elt->m_startMatrix, elt->m_startPos);
        locator.WorldTransform(end.object(), elt->m_endMatrix, elt->m_endPos);
    }
    return tbl.AddElement(eltObj, shader.object());
}

// Builds the element first if this tableau has none. If that added nothing, the range is empty and
// OK is returned with no instance. For the element found, a fresh bin fetches the instance shader,
// and the instance is added with the element's object.
LxResult CReadItemInstance::tsrc_Instance(ILxUnknownID tableau, ILxUnknownID instance)
{
    if (!elements.count(tableau)) tsrc_Elements(tableau);
    CLxUser_Tableau tbl(tableau);
    const auto range = elements.equal_range(tableau);
    for (auto it = range.first; it != range.second; ++it) {
        lx::check(src_pkg != nullptr);
        ILxUnknownID binObj = src_pkg->bin_factory.Spawn();
        lx::check(binObj != nullptr);
        Releaser binRef{binObj};
        if (!src_pkg->bin_factory.Cast(binObj)) return LXe_FAILED;
        CLxUser_TableauShader shader;
        if (!tbl.GetInstanceShader(binObj, shader)) return LXe_NOTFOUND;
        tbl.AddInstance(instance, it->second->m_object, shader.object());
    }
    return LXe_OK;
}

// Display and opacity only change viewport strokes, so they ask for no preview update (0); every
// other channel asks for one (1). A failed lookup gives -1.
LxResult CReadItemInstance::tsrc_PreviewUpdate(int chanIndex, int* update)
{
    auto indexOf = [&](int channel) {
        unsigned index = 0;
        if (LXx_FAIL(m_item.ChannelLookup(kReadItemChannels[channel].name, &index))) return -1;
        return static_cast<int>(index);
    };
    *update = (chanIndex == indexOf(chVpDisplay) || chanIndex == indexOf(chVpOpacity)) ? 0 : 1;
    return LXe_OK;
}

// Erases the map entry only if it still points at this element, so a newer element for the same
// tableau is kept. After DetachElements m_elements is null and nothing is touched.
CReadItemElement::~CReadItemElement()
{
    if (!m_elements) return;
    const auto it = m_elements->find(m_tableau);
    if (it != m_elements->end() && it->second == this) m_elements->erase(it);
}

// Forwards to the part, whose record pointer is null once the item has detached it.
LxResult CReadItemElement::tsrf_Bound(LXtTableauBox bbox) { return part.Bound(bbox); }
unsigned CReadItemElement::tsrf_FeatureCount(LXtID4 type) { return part.FeatureCount(type); }
LxResult CReadItemElement::tsrf_FeatureByIndex(LXtID4 type, unsigned index, const char** name)
{
    return part.FeatureByIndex(type, index, name);
}
LxResult CReadItemElement::tsrf_SetVertex(ILxUnknownID vdesc) { return part.SetVertex(vdesc); }
LxResult CReadItemElement::tsrf_Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup)
{
    return part.Sample(bbox, scale, trisoup);
}

LxResult CReadItemElement::tins_GetTransform(unsigned endPoint, LXtVector offset, LXtMatrix xfrm)
{
    // Endpoint 0 is the start transform, 1 the end; anything larger is refused.
    if (endPoint > 1) return LXe_OUTOFBOUNDS;
    std::memcpy(offset, endPoint ? m_endPos : m_startPos, sizeof(LXtVector));
    std::memcpy(xfrm, endPoint ? m_endMatrix : m_startMatrix, sizeof(LXtMatrix));
    return LXe_OK;
}
