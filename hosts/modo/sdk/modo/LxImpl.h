/*
 * Supplies both halves of the glue between host interfaces and plug-in classes. A plug-in class
 * derives from CLxImpl_ bases and overrides the slots it supports. A CLxIfc_ template over that
 * class reports the interface id through Guid, and Bind wraps an object of the class in a new
 * Adapter that implements the host interface and forwards each call to the object. Calls with a
 * result code run through lx::Guard. Calls returning void or unsigned run through lx::GuardValue,
 * so their failures are lost. The static-description adapter forwards nothing and reads the
 * class's descInfo table instead.
 */
#pragma once
// Implementation bases the plug-in's classes derive from (every slot the
// plug-in does not override answers "not implemented"), and the adapter
// templates that put them on a factory: each adapter forwards a host call to
// the method of the same name and answers a raised result code as the call's
// result.
#include <new>

#include <modo/LxInterfaces.h>
#include <modo/LxServer.h>

namespace lx {

// f's result is returned unchanged. A thrown LxResult becomes the result as it stands, so throwing
// LXe_NOTFOUND gives the host LXe_NOTFOUND, and a thrown non-negative code would read as success.
// Allocation failures and every other exception become LXe_FAILED, so no exception leaves an
// adapter call made through Guard.
template <typename F>
LxResult Guard(F f)
{
    try {
        return f();
    } catch (LxResult rc) {
        return rc;
    } catch (const std::bad_alloc&) {
        return LXe_FAILED;
    } catch (...) {
        return LXe_FAILED;
    }
}

// Methods without a result code swallow the failure and answer `fallback`.
template <typename R, typename F>
R GuardValue(R fallback, F f)
{
    // Unlike Guard, even a thrown LxResult is dropped here. R is deduced from the fallback, so
    // passing 0u makes the call unsigned and 0 makes it int.
    try {
        return f();
    } catch (...) {
        return fallback;
    }
}

}  // namespace lx

// ---- implementation bases ----

class CLxImpl_Package
{
public:
    // The runner calls pkg_SetupChannels and pkg_Attach; a plug-in that leaves either one
    // unoverridden makes the runner stop with an error.
    virtual ~CLxImpl_Package() = default;
    virtual LxResult pkg_SetupChannels(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult pkg_Attach(void**) { return LXe_NOTIMPL; }
    virtual LxResult pkg_TestInterface(const char*) { return LXe_NOTIMPL; }
    virtual LxResult pkg_PostLoad(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult pkg_CollectItems(ILxUnknownID, unsigned) { return LXe_NOTIMPL; }
};

// Every slot answers LXe_NOTIMPL until overridden.
class CLxImpl_ChannelUI
{
public:
    virtual ~CLxImpl_ChannelUI() = default;
    virtual LxResult cui_Enabled(const char*, ILxUnknownID, ILxUnknownID, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult cui_DependencyCount(const char*, unsigned*) { return LXe_NOTIMPL; }
    virtual LxResult cui_DependencyByIndex(const char*, unsigned, LXtItemType*, const char**) { return LXe_NOTIMPL; }
    virtual LxResult cui_DependencyByIndexName(const char*, unsigned, const char**, const char**)
    {
        return LXe_NOTIMPL;
    }
    virtual LxResult cui_ItemEnabled(ILxUnknownID, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult cui_ItemIcon(ILxUnknownID, const char**) { return LXe_NOTIMPL; }
    virtual LxResult cui_UIHints(const char*, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult cui_UIValueHints(const char*, void**) { return LXe_NOTIMPL; }
    virtual LxResult cui_Cookie(const char*, const char*, const char**) { return LXe_NOTIMPL; }
};

// pins_Cleanup and pins_Doomed return nothing and do nothing by default, and pins_DupType answers
// 0; the runner calls Initialize, SynthName, Doomed and Cleanup in that order.
class CLxImpl_PackageInstance
{
public:
    virtual ~CLxImpl_PackageInstance() = default;
    virtual LxResult pins_Initialize(ILxUnknownID, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual void pins_Cleanup() {}
    virtual LxResult pins_SynthName(char*, unsigned) { return LXe_NOTIMPL; }
    virtual unsigned pins_DupType() { return 0; }
    virtual LxResult pins_TestParent(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult pins_Newborn(ILxUnknownID, unsigned) { return LXe_NOTIMPL; }
    virtual LxResult pins_Loading() { return LXe_NOTIMPL; }
    virtual LxResult pins_AfterLoad() { return LXe_NOTIMPL; }
    virtual void pins_Doomed() {}
    virtual LxResult pins_Add() { return LXe_NOTIMPL; }
    virtual LxResult pins_Remove() { return LXe_NOTIMPL; }
};

// The runner calls tsrc_Elements once per frame with a fresh tableau and reads back the number of
// elements added.
class CLxImpl_TableauSource
{
public:
    virtual ~CLxImpl_TableauSource() = default;
    virtual LxResult tsrc_Elements(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_Instance(ILxUnknownID, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_PreviewUpdate(int, int*) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_Preview(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_SubShader(ILxUnknownID, void**) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_GetCurves(ILxUnknownID, const char*, void**) { return LXe_NOTIMPL; }
    virtual LxResult tsrc_ElementType(const char**) { return LXe_NOTIMPL; }
};

// vitm_Draw and vitm_Test take the same arguments; the runner passes flags 0 and its fixed colour
// to Draw.
class CLxImpl_ViewItem3D
{
public:
    virtual ~CLxImpl_ViewItem3D() = default;
    virtual LxResult vitm_Draw(ILxUnknownID, ILxUnknownID, int, const LXtVector) { return LXe_NOTIMPL; }
    virtual LxResult vitm_DrawBackground(ILxUnknownID, ILxUnknownID, const LXtVector) { return LXe_NOTIMPL; }
    virtual LxResult vitm_WorldSpace(int*) { return LXe_NOTIMPL; }
    virtual LxResult vitm_HandleCount(int*) { return LXe_NOTIMPL; }
    virtual LxResult vitm_HandleMotion(int, int*, double*, double*, LXtVector, LXtVector) { return LXe_NOTIMPL; }
    virtual LxResult vitm_HandleChannel(int, int*) { return LXe_NOTIMPL; }
    virtual LxResult vitm_HandleValueToPosition(int, double*, LXtVector) { return LXe_NOTIMPL; }
    virtual LxResult vitm_HandlePositionToValue(int, const LXtVector, double*) { return LXe_NOTIMPL; }
    virtual LxResult vitm_Test(ILxUnknownID, ILxUnknownID, int, const LXtVector) { return LXe_NOTIMPL; }
};

// Prepare runs once against an evaluation and yields an attribute index; Evaluate then takes
// attributes with that index and returns a new surface through its last argument.
class CLxImpl_SurfaceItem
{
public:
    virtual ~CLxImpl_SurfaceItem() = default;
    virtual LxResult isurf_GetSurface(ILxUnknownID, unsigned, void**) { return LXe_NOTIMPL; }
    virtual LxResult isurf_Prepare(ILxUnknownID, unsigned*) { return LXe_NOTIMPL; }
    virtual LxResult isurf_Evaluate(ILxUnknownID, unsigned, void**) { return LXe_NOTIMPL; }
};

// The runner asks only for bin 0 through surf_BinByIndex and ignores the result code.
class CLxImpl_Surface
{
public:
    virtual ~CLxImpl_Surface() = default;
    virtual LxResult surf_GetBBox(LXtBBox*) { return LXe_NOTIMPL; }
    virtual LxResult surf_FrontBBox(const LXtVector, const LXtVector, LXtBBox*) { return LXe_NOTIMPL; }
    virtual LxResult surf_RayCast(const LXtVector, const LXtVector, double*) { return LXe_NOTIMPL; }
    virtual LxResult surf_BinCount(unsigned*) { return LXe_NOTIMPL; }
    virtual LxResult surf_BinByIndex(unsigned, void**) { return LXe_NOTIMPL; }
    virtual LxResult surf_TagCount(LXtID4, unsigned*) { return LXe_NOTIMPL; }
    virtual LxResult surf_TagByIndex(LXtID4, unsigned, const char**) { return LXe_NOTIMPL; }
    virtual LxResult surf_GLCount(unsigned*) { return LXe_NOTIMPL; }
};

// Only the two box queries can be overridden; other bin behaviour comes through interfaces queried
// on the same object.
class CLxImpl_SurfaceBin
{
public:
    virtual ~CLxImpl_SurfaceBin() = default;
    virtual LxResult surfbin_GetBBox(LXtBBox*) { return LXe_NOTIMPL; }
    virtual LxResult surfbin_FrontBBox(const LXtVector, const LXtVector, LXtBBox*) { return LXe_NOTIMPL; }
};

// Tags are keyed by four-character ids built by LxID4.
class CLxImpl_StringTag
{
public:
    virtual ~CLxImpl_StringTag() = default;
    virtual LxResult stag_Get(LXtID4, const char**) { return LXe_NOTIMPL; }
    virtual LxResult stag_Set(LXtID4, const char*) { return LXe_NOTIMPL; }
    virtual LxResult stag_Count(unsigned*) { return LXe_NOTIMPL; }
    virtual LxResult stag_ByIndex(unsigned, LXtID4*, const char**) { return LXe_NOTIMPL; }
};

// tsrf_FeatureCount answers a count rather than a result code, and its default of 0 means no
// features. The runner calls tsrf_SetVertex with a vertex layout before tsrf_Sample.
class CLxImpl_TableauSurface
{
public:
    virtual ~CLxImpl_TableauSurface() = default;
    virtual LxResult tsrf_Bound(LXtTableauBox) { return LXe_NOTIMPL; }
    virtual unsigned tsrf_FeatureCount(LXtID4) { return 0; }
    virtual LxResult tsrf_FeatureByIndex(LXtID4, unsigned, const char**) { return LXe_NOTIMPL; }
    virtual LxResult tsrf_SetVertex(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tsrf_Sample(const LXtTableauBox, float, ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tsrf_Padding(float*) { return LXe_NOTIMPL; }
    virtual LxResult tsrf_SegmentBox(unsigned, LXtTableauBox) { return LXe_NOTIMPL; }
};

// Every slot answers LXe_NOTIMPL until overridden.
class CLxImpl_TableauInstance
{
public:
    virtual ~CLxImpl_TableauInstance() = default;
    virtual LxResult tins_Properties(ILxUnknownID) { return LXe_NOTIMPL; }
    virtual LxResult tins_GetTransform(unsigned, LXtVector, LXtMatrix) { return LXe_NOTIMPL; }
    virtual LxResult tins_GetDissolve(double*) { return LXe_NOTIMPL; }
    virtual LxResult tins_ParticleDescription(void**) { return LXe_NOTIMPL; }
    virtual LxResult tins_ParticleArray(void**) { return LXe_NOTIMPL; }
};

// ---- adapters ----

#define LX_ADAPTER_HEAD(Iface, guid)                                                       \
public:                                                                                    \
    const char* Guid() const override { return guid; }                                     \
    CLxAdapter* Bind(void* object) const override { return new Adapter(static_cast<T*>(object)); } \
                                                                                           \
private:                                                                                   \
    struct Adapter final : CLxAdapter, Iface                                               \
    {                                                                                      \
        explicit Adapter(T* o) : obj(o) {}                                                 \
        void* Interface() override { return static_cast<Iface*>(this); }                   \
        T* obj;

// The lambda captures by reference, so arguments reach the implementation unchanged. Because of
// override, a method name or signature that does not match the interface is a compile error.
#define LX_FWD(Method, impl, params, args) \
    LxResult Method params override { return lx::Guard([&] { return obj->impl args; }); }

// Closes the Adapter struct opened by the head macro.
#define LX_ADAPTER_TAIL \
    }                   \
    ;

template <typename T>
class CLxIfc_Package : public CLxGenericIfc
{
    // The head declares Guid, Bind and the nested Adapter, which derives from both CLxAdapter and
    // the host interface and hands out the interface pointer. Bind casts its argument statically,
    // so it must point to an object of the template's class.
    LX_ADAPTER_HEAD(ILxPackage, LXu_PACKAGE)
    LX_FWD(SetupChannels, pkg_SetupChannels, (ILxUnknownID a), (a))
    LX_FWD(Attach, pkg_Attach, (void** p), (p))
    LX_FWD(TestInterface, pkg_TestInterface, (const char* g), (g))
    LX_FWD(PostLoad, pkg_PostLoad, (ILxUnknownID s), (s))
    LX_FWD(CollectItems, pkg_CollectItems, (ILxUnknownID c, unsigned m), (c, m))
    LX_ADAPTER_TAIL
};

// Answers the class's static descInfo table.
template <typename T>
class CLxIfc_StaticDesc : public CLxGenericIfc
{
    // Count walks descInfo until an entry with a null name, so the table must end with the
    // {nullptr, nullptr} entry; two tags plus the terminator give 2.
    LX_ADAPTER_HEAD(ILxStaticDesc, LXu_STATICDESC)
    unsigned Count() override
    {
        unsigned n = 0;
        while (T::descInfo[n].name) ++n;
        return n;
    }
    LxResult ByIndex(unsigned index, const char** name, const char** value) override
    {
        // ByIndex counts the table again on each call; with two tags, index 2 answers
        // LXe_OUTOFBOUNDS and leaves both outputs untouched.
        if (index >= Count()) return LXe_OUTOFBOUNDS;
        *name = T::descInfo[index].name;
        *value = T::descInfo[index].value;
        return LXe_OK;
    }
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_ChannelUI : public CLxGenericIfc
{
    // Each slot passes the channel name first, except ItemEnabled and ItemIcon, which work on the
    // whole item.
    LX_ADAPTER_HEAD(ILxChannelUI, LXu_CHANNELUI)
    LX_FWD(Enabled, cui_Enabled, (const char* n, ILxUnknownID m, ILxUnknownID i, ILxUnknownID c), (n, m, i, c))
    LX_FWD(DependencyCount, cui_DependencyCount, (const char* n, unsigned* c), (n, c))
    LX_FWD(DependencyByIndex, cui_DependencyByIndex, (const char* n, unsigned i, LXtItemType* t, const char** c),
           (n, i, t, c))
    LX_FWD(DependencyByIndexName, cui_DependencyByIndexName, (const char* n, unsigned i, const char** t, const char** c),
           (n, i, t, c))
    LX_FWD(ItemEnabled, cui_ItemEnabled, (ILxUnknownID m, ILxUnknownID i), (m, i))
    LX_FWD(ItemIcon, cui_ItemIcon, (ILxUnknownID i, const char** c), (i, c))
    LX_FWD(UIHints, cui_UIHints, (const char* n, ILxUnknownID h), (n, h))
    LX_FWD(UIValueHints, cui_UIValueHints, (const char* n, void** p), (n, p))
    LX_FWD(Cookie, cui_Cookie, (const char* n, const char* r, const char** c), (n, r, c))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_PackageInstance : public CLxGenericIfc
{
    // Cleanup, Doomed and DupType have no result code, so they go through GuardValue rather than
    // Guard.
    LX_ADAPTER_HEAD(ILxPackageInstance, LXu_PACKAGEINSTANCE)
    LX_FWD(Initialize, pins_Initialize, (ILxUnknownID i, ILxUnknownID s), (i, s))
    void Cleanup() override
    {
        // The void method is wrapped in a lambda that returns 0 only so GuardValue has a value
        // type; any exception from cleanup is dropped.
        lx::GuardValue(0, [&] {
            obj->pins_Cleanup();
            return 0;
        });
    }
    LX_FWD(SynthName, pins_SynthName, (char* b, unsigned l), (b, l))
    unsigned DupType() override { return lx::GuardValue(0u, [&] { return obj->pins_DupType(); }); }
    LX_FWD(TestParent, pins_TestParent, (ILxUnknownID i), (i))
    LX_FWD(Newborn, pins_Newborn, (ILxUnknownID o, unsigned f), (o, f))
    LX_FWD(Loading, pins_Loading, (), ())
    LX_FWD(AfterLoad, pins_AfterLoad, (), ())
    void Doomed() override
    {
        // As with Cleanup, an exception from Doomed is dropped and the host sees nothing.
        lx::GuardValue(0, [&] {
            obj->pins_Doomed();
            return 0;
        });
    }
    LX_FWD(Add, pins_Add, (), ())
    LX_FWD(Remove, pins_Remove, (), ())
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_TableauSource : public CLxGenericIfc
{
    // Seven forwards, one for each slot of the source implementation base.
    LX_ADAPTER_HEAD(ILxTableauSource, LXu_TABLEAUSOURCE)
    LX_FWD(Elements, tsrc_Elements, (ILxUnknownID t), (t))
    LX_FWD(Instance, tsrc_Instance, (ILxUnknownID t, ILxUnknownID i), (t, i))
    LX_FWD(PreviewUpdate, tsrc_PreviewUpdate, (int c, int* u), (c, u))
    LX_FWD(Preview, tsrc_Preview, (ILxUnknownID t), (t))
    LX_FWD(SubShader, tsrc_SubShader, (ILxUnknownID t, void** p), (t, p))
    LX_FWD(GetCurves, tsrc_GetCurves, (ILxUnknownID t, const char* g, void** p), (t, g, p))
    LX_FWD(ElementType, tsrc_ElementType, (const char** t), (t))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_ViewItem3D : public CLxGenericIfc
{
    // HandleMotion passes its six arguments through in order, the last two being output vectors.
    LX_ADAPTER_HEAD(ILxViewItem3D, LXu_VIEWITEM3D)
    LX_FWD(Draw, vitm_Draw, (ILxUnknownID c, ILxUnknownID s, int f, const LXtVector col), (c, s, f, col))
    LX_FWD(DrawBackground, vitm_DrawBackground, (ILxUnknownID c, ILxUnknownID s, const LXtVector col), (c, s, col))
    LX_FWD(WorldSpace, vitm_WorldSpace, (int* w), (w))
    LX_FWD(HandleCount, vitm_HandleCount, (int* c), (c))
    LX_FWD(HandleMotion, vitm_HandleMotion, (int h, int* f, double* mn, double* mx, LXtVector p, LXtVector o),
           (h, f, mn, mx, p, o))
    LX_FWD(HandleChannel, vitm_HandleChannel, (int h, int* c), (h, c))
    LX_FWD(HandleValueToPosition, vitm_HandleValueToPosition, (int h, double* v, LXtVector p), (h, v, p))
    LX_FWD(HandlePositionToValue, vitm_HandlePositionToValue, (int h, const LXtVector p, double* v), (h, p, v))
    LX_FWD(Test, vitm_Test, (ILxUnknownID c, ILxUnknownID s, int f, const LXtVector col), (c, s, f, col))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_SurfaceItem : public CLxGenericIfc
{
    // The three surface-item calls forward with their argument order unchanged.
    LX_ADAPTER_HEAD(ILxSurfaceItem, LXu_SURFACEITEM)
    LX_FWD(GetSurface, isurf_GetSurface, (ILxUnknownID c, unsigned m, void** p), (c, m, p))
    LX_FWD(Prepare, isurf_Prepare, (ILxUnknownID e, unsigned* i), (e, i))
    LX_FWD(Evaluate, isurf_Evaluate, (ILxUnknownID a, unsigned i, void** p), (a, i, p))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_Surface : public CLxGenericIfc
{
    // Every surface call has a result code, so all of them go through Guard.
    LX_ADAPTER_HEAD(ILxSurface, LXu_SURFACE)
    LX_FWD(GetBBox, surf_GetBBox, (LXtBBox * b), (b))
    LX_FWD(FrontBBox, surf_FrontBBox, (const LXtVector p, const LXtVector d, LXtBBox* b), (p, d, b))
    LX_FWD(RayCast, surf_RayCast, (const LXtVector p, const LXtVector d, double* t), (p, d, t))
    LX_FWD(BinCount, surf_BinCount, (unsigned* c), (c))
    LX_FWD(BinByIndex, surf_BinByIndex, (unsigned i, void** p), (i, p))
    LX_FWD(TagCount, surf_TagCount, (LXtID4 t, unsigned* c), (t, c))
    LX_FWD(TagByIndex, surf_TagByIndex, (LXtID4 t, unsigned i, const char** s), (t, i, s))
    LX_FWD(GLCount, surf_GLCount, (unsigned* c), (c))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_SurfaceBin : public CLxGenericIfc
{
    // Only the two box calls are forwarded.
    LX_ADAPTER_HEAD(ILxSurfaceBin, LXu_SURFACEBIN)
    LX_FWD(GetBBox, surfbin_GetBBox, (LXtBBox * b), (b))
    LX_FWD(FrontBBox, surfbin_FrontBBox, (const LXtVector p, const LXtVector d, LXtBBox* b), (p, d, b))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_StringTag : public CLxGenericIfc
{
    // Get and Set are keyed by tag id; Count and ByIndex enumerate the tags.
    LX_ADAPTER_HEAD(ILxStringTag, LXu_STRINGTAG)
    LX_FWD(Get, stag_Get, (LXtID4 t, const char** s), (t, s))
    LX_FWD(Set, stag_Set, (LXtID4 t, const char* s), (t, s))
    LX_FWD(Count, stag_Count, (unsigned* c), (c))
    LX_FWD(ByIndex, stag_ByIndex, (unsigned i, LXtID4* t, const char** s), (i, t, s))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_TableauSurface : public CLxGenericIfc
{
    LX_ADAPTER_HEAD(ILxTableauSurface, LXu_TABLEAUSURFACE)
    LX_FWD(Bound, tsrf_Bound, (LXtTableauBox b), (b))
    unsigned FeatureCount(LXtID4 t) override { return lx::GuardValue(0u, [&] { return obj->tsrf_FeatureCount(t); }); }
    // FeatureCount above goes through GuardValue, so a throwing tsrf_FeatureCount reports zero
    // features rather than a failure.
    LX_FWD(FeatureByIndex, tsrf_FeatureByIndex, (LXtID4 t, unsigned i, const char** n), (t, i, n))
    LX_FWD(SetVertex, tsrf_SetVertex, (ILxUnknownID v), (v))
    LX_FWD(Sample, tsrf_Sample, (const LXtTableauBox b, float s, ILxUnknownID t), (b, s, t))
    LX_FWD(Padding, tsrf_Padding, (float* d), (d))
    LX_FWD(SegmentBox, tsrf_SegmentBox, (unsigned i, LXtTableauBox b), (i, b))
    LX_ADAPTER_TAIL
};

template <typename T>
class CLxIfc_TableauInstance : public CLxGenericIfc
{
    // Every instance call has a result code, so each goes through Guard.
    LX_ADAPTER_HEAD(ILxTableauInstance, LXu_TABLEAUINSTANCE)
    LX_FWD(Properties, tins_Properties, (ILxUnknownID v), (v))
    LX_FWD(GetTransform, tins_GetTransform, (unsigned e, LXtVector o, LXtMatrix x), (e, o, x))
    LX_FWD(GetDissolve, tins_GetDissolve, (double* d), (d))
    LX_FWD(ParticleDescription, tins_ParticleDescription, (void** p), (p))
    LX_FWD(ParticleArray, tins_ParticleArray, (void** p), (p))
    LX_ADAPTER_TAIL
};

#undef LX_ADAPTER_HEAD
#undef LX_FWD
#undef LX_ADAPTER_TAIL
