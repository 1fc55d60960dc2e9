// Scoped settings for tests: each puts a setting back when the scope ends, so
// a failing ASSERT_* (which returns early) leaves nothing behind for the tests
// after it; and a scoped folder for the files a test writes.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ksvlib/foundation/KSVCpu.h"
#include "ksvlib/foundation/KSVThreadBlocks.h"

namespace ksvtest {

// Caps the instruction-set level for the scope (never raises it above the cap
// the test program started with, e.g. from KSV_TEST_LEVEL).
class ScopedLevel
{
public:
    explicit ScopedLevel(ksvcpu::Level cap) : old_(ksvcpu::CapLevel(cap < Start() ? cap : Start())) {}
    ~ScopedLevel() { ksvcpu::CapLevel(old_); }
    ScopedLevel(const ScopedLevel&) = delete;
    ScopedLevel& operator=(const ScopedLevel&) = delete;

    // The level in force before any scoped cap: the one the program runs at.
    static ksvcpu::Level Start()
    {
        static const ksvcpu::Level start = ksvcpu::Current();
        return start;
    }

private:
    ksvcpu::Level old_;
};

// The levels this run can take, plain first, up to the one it runs at: a
// randomized fast-against-plain test loops over them under ScopedLevel.
inline std::vector<ksvcpu::Level> LevelsUpToCurrent()
{
    std::vector<ksvcpu::Level> levels;
    const ksvcpu::Level top = ScopedLevel::Start();
    for (int l = ksvcpu::kPlain; l <= top; ++l) levels.push_back(static_cast<ksvcpu::Level>(l));
    return levels;
}

// Sets `target` to `value` for the scope.
template <class T>
class ScopedValue
{
public:
    ScopedValue(T& target, T value) : target_(target), old_(std::exchange(target, std::move(value))) {}
    ~ScopedValue() { target_ = std::move(old_); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& target_;
    T old_;
};

// While alive, loops start their team from a few dozen elements per thread,
// so that small test meshes take the team roads.
class SmallTeamGrain
{
public:
    SmallTeamGrain() : grain_(ksvthread::TeamGrain(), 64) {}

private:
    ScopedValue<int64_t> grain_;
};

// A folder for the files a test writes, removed with everything in it when
// the scope ends: every run of the suite leaves the temp directory as it was.
class ScopedFolder
{
public:
    ScopedFolder() = default;
    explicit ScopedFolder(const std::string& path) { Make(path); }
    ~ScopedFolder() { Remove(); }
    ScopedFolder(const ScopedFolder&) = delete;
    ScopedFolder& operator=(const ScopedFolder&) = delete;

    // Makes the folder and any missing parent (the folder made before goes
    // first); false when it is not there after.
    bool Make(const std::string& path)
    {
        Remove();
        path_ = path;
        std::error_code ec;
        std::filesystem::create_directories(path_, ec);
        return std::filesystem::is_directory(path_, ec);
    }

    void Remove()
    {
        if (path_.empty()) return;
        std::filesystem::path folder(path_);
        if (!folder.has_filename()) folder = folder.parent_path();  // a closing '/'
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        path_.clear();
    }

    // The path as given ("" when none).
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ksvtest
