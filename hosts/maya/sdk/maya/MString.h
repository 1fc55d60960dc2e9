/*
 * Text type over std::string. A null const char* counts as the empty string in construction,
 * append and comparison.
 */
#pragma once
// Stand-in text type.
#include <string>

class MString
{
public:
    MString() = default;
    MString(const char* s) : s_(s ? s : "") {}
    MString(const std::string& s) : s_(s) {}

    // The pointer follows std::string rules: it is valid only until the string changes or is
    // destroyed.
    const char* asChar() const { return s_.c_str(); }
    unsigned int length() const { return static_cast<unsigned int>(s_.size()); }
    // Inclusive range [start, end]; an empty or reversed range gives "".
    MString substring(int start, int end) const;
    MString& operator+=(const MString& o)
    {
        s_ += o.s_;
        return *this;
    }
    MString& operator+=(const char* o)
    {
        s_ += (o ? o : "");
        return *this;
    }
    bool operator==(const MString& o) const { return s_ == o.s_; }
    bool operator!=(const MString& o) const { return s_ != o.s_; }
    bool operator==(const char* o) const { return s_ == (o ? o : ""); }
    bool operator!=(const char* o) const { return !(*this == o); }
    const std::string& str() const { return s_; }

private:
    std::string s_;
};

// Copies a, then appends b, so neither operand changes.
inline MString operator+(const MString& a, const MString& b)
{
    MString r(a);
    r += b;
    return r;
}
inline MString operator+(const MString& a, const char* b)
{
    MString r(a);
    r += b;
    return r;
}
