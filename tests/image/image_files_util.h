/*
 * Gives each file test a folder named after the test, emptied by SetUp and removed by TearDown;
 * Path builds names inside it, so SetUp must run first. PutBE16 and PutBE32 write the low 16 or
 * all 32 bits of v into a header string, high byte first, and Byte reads one byte back as
 * unsigned.
 */
#pragma once
// A fresh folder per test for the image file tests, and byte helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "mesh/file_util.h"

namespace imgtest {

class ImageFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder_ = ksvtest::TempPath("imagefiles", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(std::system(("rm -rf '" + folder_ + "' && mkdir '" + folder_ + "'").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    std::string folder_;
};

inline void PutBE16(std::string& s, size_t at, uint32_t v)
{
    s[at] = char(v >> 8), s[at + 1] = char(v);
}
inline void PutBE32(std::string& s, size_t at, uint32_t v)
{
    PutBE16(s, at, v >> 16);
    PutBE16(s, at + 2, v & 0xFFFF);
}
inline uint32_t Byte(const std::string& s, size_t at) { return uint8_t(s[at]); }

}  // namespace imgtest
