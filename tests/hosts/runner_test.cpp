// The stand-in host runners as a user runs them: frame ranges up to the end
// of the int range, and numbers that do not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/scoped.h"

namespace {

struct RunResult
{
    int exitCode = -1;
    std::string out;  // stdout and stderr
};

RunResult RunCommand(const std::string& cmd)
{
    RunResult r;
    // The time limit turns a runaway loop into a failure instead of a hung suite.
    FILE* p = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Runner
{
    const char* host;
    const char* plugin;
    const char* settings;  // folder, name and .ksv format
};

const Runner kRunners[] = {
    {MAYA_HOST, VORNALIS_MLL, "--set m_flPath=/nonexistent/ --set m_flName=f.#### --set m_flFormat=4"},
    {C4D_HOST, VORNALIS_CDL64, "--set 1011=/nonexistent/ --set 1012=f.#### --set 1013=4"},
    {MODO_HOST, VORNALIS_LX, "--set vnLs_flPath=/nonexistent/ --set vnLs_flName=f.#### --set vnLs_flFormat=0"},
};

TEST(HostRunners, FramesUpToIntMaxEndAndOversizedNumbersAreRefused)
{
    for (const Runner& r : kRunners) {
        SCOPED_TRACE(r.host);
        const std::string base = std::string(r.host) + " --plugin " + r.plugin + " " + r.settings;
        const RunResult last = RunCommand(base + " --frames 2147483640-2147483647");
        EXPECT_EQ(Count(last.out, "\nframe 21474836"), 8) << last.out;
        EXPECT_EQ(Count(last.out, "unable to find or open file."), 8) << last.out;
        EXPECT_NE(last.out.find("frame 2147483647: "), std::string::npos);
        EXPECT_EQ(last.exitCode, 1);  // every frame failed to load, and the run ended

        for (const char* bad : {"1-2147483648", "-2147483649", "2147483648", "1-", "x", "1-2x"}) {
            const RunResult refused = RunCommand(base + " --frames " + bad);
            EXPECT_EQ(refused.exitCode, 2) << bad;
            EXPECT_NE(refused.out.find("frame numbers are whole numbers from -2147483648 to 2147483647"),
                      std::string::npos)
                << refused.out;
            EXPECT_EQ(Count(refused.out, "\nframe "), 0);
        }
    }
}

TEST(HostRunners, NamedPipeFrameIsNotFoundAtOnce)
{
    const std::string dir = ::testing::TempDir() + "runnerpipe_" + std::to_string(::getpid()) + "/";
    const ksvtest::ScopedFolder folder(dir);
    for (const char* name : {"f.0001.ksv", "f.0001.obj"}) ASSERT_EQ(mkfifo((dir + name).c_str(), 0600), 0);
    const std::string settings[] = {
        "--set m_flPath=" + dir + " --set m_flName=f.#### --set m_flFormat=4",
        "--set 1011=" + dir + " --set 1012=f.#### --set 1013=2",
        "--set vnLs_flPath=" + dir + " --set vnLs_flName=f.#### --set vnLs_flFormat=0",
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kRunners[i].host);
        // An open pipe would block the runner until the time limit ends it.
        const RunResult r = RunCommand(std::string(kRunners[i].host) + " --plugin " + kRunners[i].plugin + " " +
                                       settings[i] + " --frames 1");
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(Count(r.out, "unable to find or open file."), 1) << r.out;
    }
}

}  // namespace
