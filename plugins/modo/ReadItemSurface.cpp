// The item's surface: the evaluated road and the channel-read road, the
// surface with its single bin, and the bin.
#include <cstring>
#include <memory>

#include "ReadHostText.h"
#include "ReadItem.h"

namespace {

// Beyond the cap no channel text can be used anyway.
constexpr unsigned kTextStart = 1024;
constexpr unsigned kTextCap = 64 * 1024;

// Fetches channel text through ReadHostText, passing the start size of 1024 and the 64 KiB cap.
// `out` owns the buffer that any answered text lives in.
bool ReadText(const CLxUser_Attributes& attr, unsigned index, std::unique_ptr<char[]>& out)
{
    return ReadHostText(kTextStart, kTextCap, out,
                        [&](char* b, unsigned len) { return attr.GetString(index, b, len); });
}

// The extent and centre are derived from the stored corners. For example, min 0 and max 2 on an
// axis give extent 2 and centre 1.
void FillBox(const vnUserData& d, LXtBBox* box)
{
    const float mn[3] = {d.bboxMin.x, d.bboxMin.y, d.bboxMin.z};
    const float mx[3] = {d.bboxMax.x, d.bboxMax.y, d.bboxMax.z};
    for (int i = 0; i < 3; ++i) {
        box->min[i] = mn[i];
        box->max[i] = mx[i];
        box->extent[i] = box->max[i] - box->min[i];
        box->center[i] = (box->min[i] + box->max[i]) * 0.5;
    }
}

}  // namespace

// ---- on the item ----

LxResult CReadItemInstance::SpawnSurface(void** ppvObj)
{
    // The surface's part tracks this instance's userData. The surface therefore reads whatever
    // bounds and mesh Read later leaves there, and the part registers itself in trackedParts.
    ILxUnknownID obj = src_pkg ? src_pkg->surf_factory.Spawn() : nullptr;
    lx::check(obj != nullptr);
    CReadItemSurface* surf = src_pkg->surf_factory.Cast(obj);
    if (!surf) {
        obj->Release();
        return LXe_FAILED;
    }
    surf->src_pkg = src_pkg;
    surf->part.Track(&userData);
    *ppvObj = obj;
    return LXe_OK;
}

// Every channel is added for reading in table order, and only the first index is reported.
// isurf_Evaluate assumes the rest follow as index+1, index+2 and so on.
LxResult CReadItemInstance::isurf_Prepare(ILxUnknownID eval, unsigned* index)
{
    CLxUser_Evaluation ev(eval);
    for (int c = 0; c < kReadItemChannelCount; ++c) {
        unsigned idx = 0;
        const LxResult rc = ev.AddChan(m_item.object(), kReadItemChannels[c].name, LXfECHAN_READ, &idx);
        if (LXx_FAIL(rc)) return rc;
        if (c == 0) *index = idx;
    }
    return LXe_OK;
}

// The surface is spawned before Read fills userData. Because it holds a pointer to userData, it
// sees the result.
LxResult CReadItemInstance::isurf_Evaluate(ILxUnknownID attr, unsigned index, void** ppvObj)
{
    const LxResult rc = SpawnSurface(ppvObj);
    if (LXx_FAIL(rc)) return rc;

    CLxUser_Attributes at(attr);
    RawChannels raw{};
    // These buffers own the channel strings that raw.texts points into, and they stay alive until
    // the function returns.
    std::unique_ptr<char[]> texts[kReadItemChannelCount];
    for (int c = 0; c < kReadItemChannelCount; ++c) {
        raw.found[c] = true;
        raw.texts[c] = "";
        // Without an attributes object, every channel is still marked found, with 0, 0.0 or "" as
        // its value.
        if (!at.test()) continue;
        const unsigned i = index + static_cast<unsigned>(c);
        switch (kReadItemChannels[c].kind) {
        case ChannelKind::Integer:
            if (LXx_FAIL(at.GetInt(i, &raw.ints[c]))) raw.ints[c] = 0;
            break;
        case ChannelKind::Float:
            if (LXx_FAIL(at.GetFlt(i, &raw.numbers[c]))) raw.numbers[c] = 0.0;
            break;
        case ChannelKind::Text:
            if (ReadText(at, i, texts[c])) raw.texts[c] = texts[c].get();
            break;
        }
    }
    bakedChannels record{};
    BakeChannels(raw, 0, record);
    Read(record);
    return LXe_OK;
}

// Reads the channels straight from the channel reader, then hands out a surface that tracks the
// same userData.
LxResult CReadItemInstance::isurf_GetSurface(ILxUnknownID chanRead, unsigned, void** ppvObj)
{
    CLxUser_ChannelRead chan(chanRead);
    Read(chan);
    return SpawnSurface(ppvObj);
}

// ---- surface ----

LxResult CReadItemSurface::surf_GetBBox(LXtBBox* bbox)
{
    lx::check(part.userData != nullptr);
    FillBox(*part.userData, bbox);
    return LXe_OK;
}

LxResult CReadItemSurface::surf_BinCount(unsigned* count)
{
    *count = 1;
    return LXe_OK;
}

// Only bin 0 exists, matching surf_BinCount. The bin tracks the same userData as this surface.
LxResult CReadItemSurface::surf_BinByIndex(unsigned index, void** ppvObj)
{
    if (index != 0 || !src_pkg) return LXe_FAILED;
    ILxUnknownID obj = src_pkg->bin_factory.Spawn();
    lx::check(obj != nullptr);
    CReadItemBin* bin = src_pkg->bin_factory.Cast(obj);
    if (!bin) {
        obj->Release();
        return LXe_FAILED;
    }
    bin->part.Track(part.userData);
    *ppvObj = obj;
    return LXe_OK;
}

LxResult CReadItemSurface::surf_TagCount(LXtID4, unsigned* count)
{
    *count = 1;
    return LXe_OK;
}

// Every tag type answers with the single tag "Default", matching CReadItemBin::stag_Get.
LxResult CReadItemSurface::surf_TagByIndex(LXtID4, unsigned, const char** stag)
{
    *stag = "Default";
    return LXe_OK;
}

// ---- bin ----

LxResult CReadItemBin::surfbin_GetBBox(LXtBBox* bbox)
{
    lx::check(part.userData != nullptr);
    FillBox(*part.userData, bbox);
    return LXe_OK;
}

LxResult CReadItemBin::stag_Get(LXtID4, const char** tag)
{
    *tag = "Default";
    return LXe_OK;
}

LxResult CReadItemBin::tsrf_Bound(LXtTableauBox bbox) { return part.Bound(bbox); }
unsigned CReadItemBin::tsrf_FeatureCount(LXtID4 type) { return part.FeatureCount(type); }
LxResult CReadItemBin::tsrf_FeatureByIndex(LXtID4 type, unsigned index, const char** name)
{
    return part.FeatureByIndex(type, index, name);
}
LxResult CReadItemBin::tsrf_SetVertex(ILxUnknownID vdesc) { return part.SetVertex(vdesc); }
LxResult CReadItemBin::tsrf_Sample(const LXtTableauBox bbox, float scale, ILxUnknownID trisoup)
{
    return part.Sample(bbox, scale, trisoup);
}
