#pragma once
// File access of the particle and point-data formats (internal header).
//
// Saves that never destroy the file already at the target: the data goes to a
// temporary file in the target's folder, which replaces the target only when
// every byte was written and the file closed cleanly.
#include <cstdint>
#include <cstdio>
#include <string>

namespace ksvpart {

class SafeSave
{
public:
    SafeSave() = default;
    ~SafeSave() { Abandon(); }
    SafeSave(const SafeSave&) = delete;
    SafeSave& operator=(const SafeSave&) = delete;

    // Creates the temporary file for `target` (with the target's permissions
    // when it exists); null when it cannot be created. The caller writes and
    // closes the stream, then calls Commit.
    FILE* Create(const char* target);
    // Renames the temporary file over the target; false (and the temporary
    // file removed) when that fails.
    bool Commit();
    // Removes the temporary file if it is still there.
    void Abandon();

private:
    std::string m_target;
    std::string m_temp;
};

// Writes, flushes and closes `file`: true only when every step succeeded.
bool CloseChecked(FILE* file);

// Opens a regular file for binary reading; null for anything else (a named
// pipe would block the caller until some writer opened it). `size` gets the
// file's length.
FILE* OpenForReading(const char* path, int64_t* size);

}  // namespace ksvpart
