#pragma once
// Host calls that write a text into the caller's buffer answer
// LXe_SHORTBUFFER when it is too small. The buffer then doubles from `start`
// and the call is repeated, up to `cap`: a host that keeps answering "too
// short" must not grow it forever.
#include <memory>
#include <new>

#include <modo/LxCore.h>

// `call(buffer, length)` is the host call. True when it succeeded: `out` then
// holds the zero-terminated text.
template <typename Call>
bool ReadHostText(unsigned start, unsigned cap, std::unique_ptr<char[]>& out, Call call)
{
    for (unsigned len = start; len <= cap; len *= 2) {
        out.reset(new (std::nothrow) char[len]);
        if (!out) return false;
        out[0] = '\0';
        const LxResult rc = call(out.get(), len);
        if (rc == LXe_SHORTBUFFER) continue;
        if (LXx_FAIL(rc)) return false;
        out[len - 1] = '\0';
        return true;
    }
    return false;
}
