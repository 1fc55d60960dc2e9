#pragma once
// Stand-in handle to a host-owned object (attribute, data object, plug-in).
#include <memory>

namespace mayastandin {
struct HostObject
{
    virtual ~HostObject() = default;
};
}  // namespace mayastandin

class MObject
{
public:
    MObject() = default;
    explicit MObject(std::shared_ptr<mayastandin::HostObject> o) : obj_(std::move(o)) {}

    bool isNull() const { return !obj_; }
    bool operator==(const MObject& o) const { return obj_ == o.obj_; }
    bool operator!=(const MObject& o) const { return obj_ != o.obj_; }

    static const MObject kNullObj;

    // Stand-in access to what the handle refers to.
    template <typename T>
    T* as() const
    {
        return dynamic_cast<T*>(obj_.get());
    }
    const std::shared_ptr<mayastandin::HostObject>& ptr() const { return obj_; }

private:
    std::shared_ptr<mayastandin::HostObject> obj_;
};
