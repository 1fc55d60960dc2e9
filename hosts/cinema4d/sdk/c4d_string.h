#pragma once
// Stand-in of the host's text type.
#include <string>

#include "c4d_types.h"

class String
{
public:
    String() = default;
    String(const char* text) : s_(text ? text : "") {}  // NOLINT: implicit, as host texts are built from literals
    String(const std::string& text) : s_(text) {}       // NOLINT

    // Writes the text as a terminated C string of at most size - 1 bytes
    // (cut when longer; nothing is written when size is 0 or less).
    void GetCString(char* buffer, Int32 size, Int32 encoding = STRINGENCODING_UTF8) const;

    bool operator==(const String& o) const { return s_ == o.s_; }
    bool operator!=(const String& o) const { return s_ != o.s_; }

    // Host side.
    const std::string& str() const { return s_; }

private:
    std::string s_;
};
