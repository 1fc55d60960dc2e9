#pragma once
// Threading mode of long operations: 1 runs an object's own parallel regions
// with the runtime's default team, any other value on the calling thread.
enum ksv_enum_threading : int
{
    ksv_threadingSingle = 0,
    ksv_threadingMulti = 1
};

namespace ksvthread {

// The threads a long operation runs on in this mode: the default team's size
// in mode 1 (at least 1), else 1.
int TeamSize(ksv_enum_threading threading);

}  // namespace ksvthread
