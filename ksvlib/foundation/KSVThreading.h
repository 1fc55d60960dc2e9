#pragma once
// Threading mode of long operations: 1 runs an object's own parallel regions
// with the runtime's default team, any other value on the calling thread.
//
// A region that may run on the calling thread alone says so with its thread
// count (num_threads(1)), never with an `if` clause beside num_threads: one
// runtime keeps the count of a region whose `if` was false for the next
// region that names none, which then runs on one thread.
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
