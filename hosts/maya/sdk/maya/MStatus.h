#pragma once
// Stand-in of the host's status type: a code plus perror() to stderr.
#include <iosfwd>

class MString;

class MStatus
{
public:
    enum MStatusCode
    {
        kSuccess = 0,
        kFailure,
        kInsufficientMemory,
        kInvalidParameter,
        kUnknownParameter,
        kNotImplemented
    };

    MStatus() : code_(kSuccess) {}
    MStatus(MStatusCode c) : code_(c) {}

    MStatusCode statusCode() const { return code_; }
    bool error() const { return code_ != kSuccess; }
    explicit operator bool() const { return code_ == kSuccess; }
    bool operator==(const MStatus& o) const { return code_ == o.code_; }
    bool operator!=(const MStatus& o) const { return code_ != o.code_; }
    bool operator==(MStatusCode c) const { return code_ == c; }
    bool operator!=(MStatusCode c) const { return code_ != c; }

    // Writes "<text>: <code name>" to the standard error stream.
    void perror(const char* text) const;
    void perror(const MString& text) const;
    const char* errorString() const;

private:
    MStatusCode code_;
};

#define MS MStatus
