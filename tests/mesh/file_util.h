#pragma once
// Whole-file helpers shared by the format tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace ksvtest {

// A path in the temp folder that no other test process uses.
inline std::string TempPath(const std::string& prefix, const std::string& name)
{
    return ::testing::TempDir() + prefix + "_" + std::to_string(::getpid()) + "_" + name;
}

// The file's bytes; empty when it cannot be opened.
inline std::string ReadFile(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

inline void WriteFile(const std::string& path, const void* bytes, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (size > 0) {
        ASSERT_EQ(std::fwrite(bytes, 1, size, f), size);
    }
    std::fclose(f);
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    WriteFile(path, bytes.data(), bytes.size());
}

}  // namespace ksvtest
