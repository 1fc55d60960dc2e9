#pragma once
// Servers and their factories: a factory spawns host objects around a new
// C++ object of one class, with one adapter per interface it was given; the
// module entry registers the plug-in's servers with the host.
#include <vector>

#include <modo/LxCore.h>

namespace lx {

// Plug-in code raises failures as result codes; the adapters catch them and
// answer them as the method's result.
inline void check(LxResult rc)
{
    if (LXx_FAIL(rc)) throw rc;
}
inline void check(bool ok, LxResult rc = LXe_FAILED)
{
    if (!ok) throw rc;
}

// Global lookup of a host service by interface id. The service object comes
// with one reference for the caller.
LxResult GetGlobal(const char* guid, void** ppvObj);

}  // namespace lx

// One interface of one spawned object.
class CLxAdapter
{
public:
    virtual ~CLxAdapter() = default;
    virtual void* Interface() = 0;
};

// The prototype of an interface that a factory puts on every object it spawns.
class CLxGenericIfc
{
public:
    virtual ~CLxGenericIfc() = default;
    virtual const char* Guid() const = 0;
    virtual CLxAdapter* Bind(void* object) const = 0;
};

class CLxGenericPolymorph
{
public:
    CLxGenericPolymorph() = default;
    CLxGenericPolymorph(const CLxGenericPolymorph&) = delete;
    CLxGenericPolymorph& operator=(const CLxGenericPolymorph&) = delete;
    virtual ~CLxGenericPolymorph();

    void AddInterface(CLxGenericIfc* ifc);  // takes ownership
    bool TestInterface(const char* guid) const;
    // A new host object with one reference, or null when the host refuses.
    ILxUnknownID Spawn();
    // The C++ object behind a host object spawned here; null for any other
    // object, or one whose instance is gone.
    void* CastObject(ILxUnknownID obj) const;

protected:
    virtual void* NewObj() = 0;
    virtual void FreeObj(void* object) = 0;

private:
    friend class CLxSpawnedObject;
    std::vector<CLxGenericIfc*> ifcs_;
};

template <typename T>
class CLxPolymorph : public CLxGenericPolymorph
{
public:
    T* Cast(ILxUnknownID obj) const { return static_cast<T*>(CastObject(obj)); }

protected:
    void* NewObj() override { return new T; }
    void FreeObj(void* object) override { delete static_cast<T*>(object); }
};

// The plug-in's registration with the host; valid inside initialize().
class CLxThisModule
{
public:
    // The host takes the factory; servers live until the module is unloaded.
    static void AddServer(const char* name, CLxGenericPolymorph* factory);
};

// Defined by the plug-in: registers its servers. The module entry calls it
// on its first call only.
void initialize();
