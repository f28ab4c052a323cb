/*
 * Starts real child processes through PluginProcess and checks their environment, pipes, limits
 * and ending. A test writes a fake package into a temporary folder, loads it and starts it; the
 * package's arguments are steps that the fake plugin runs in order, so the argument list scripts
 * the child. Reads and writes go through explicit calls such as readStdout, drainStderr and
 * pumpWrites, so the tests poll in loops with a fixed number of rounds instead of waiting on the
 * child. Long sleep steps keep a child alive while it is examined, and the PluginProcess
 * destructor ends what is left.
 */
#include "plugins/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "fakepackage.h"
#include "platform/startup.h"
#include "plugins/json.h"
#include "plugins/package.h"

namespace {

using plugins::Json;
using plugins::PluginProcess;
namespace fs = std::filesystem;

// There is one package slot per test: a second call of package() overwrites pkg_, and references
// returned earlier then show the new package. pkg_ is declared after tmp_, so it is destroyed
// before the folder it was loaded from.
class ProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::initProcess(); }  // SIGPIPE ignored, as in the tool

    // Loads a fake package whose plugin runs the given steps.
    plugins::Package& package(const testutil::FakePackageOptions& options) {
        pkg_ = plugins::loadPackage(utf8ToWide(testutil::makeFakePackage(tmp_, options)));
        EXPECT_TRUE(pkg_.valid()) << pkg_.error;
        return pkg_;
    }
    plugins::Package& package(std::vector<std::string> steps) {
        return package(testutil::FakePackageOptions{std::move(steps), "", true});
    }

    std::u16string dataFolder() const { return utf8ToWide(tmp_.file("data")); }

    // For tests that do not look at the start time; those that do call PluginProcess::start
    // themselves.
    bool start(PluginProcess& p, const plugins::Package& pkg) {
        int64_t startTime = -1;
        return p.start(pkg, dataFolder(), startTime);
    }

    // Reads standard output (draining standard error) until a whole line arrives; "" after 20 s.
    static std::string readLine(PluginProcess& p, std::string& buffer) {
        // 4000 rounds of 5 ms make the 20 s. An empty line from the child also gives "", so a
        // caller cannot tell it from a timeout.
        for (int i = 0; i < 4000; ++i) {
            const size_t lf = buffer.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer.substr(0, lf);
                // Bytes after the line feed stay in the caller's buffer, so the next call with the
                // same buffer continues there.
                buffer.erase(0, lf + 1);
                return line;
            }
            EXPECT_TRUE(p.readStdout(buffer));
            // A child that fills its standard error pipe would block before it prints the awaited
            // line, so both pipes are emptied in the same loop.
            p.drainStderr();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }
    // The buffer is local, so output that arrived together with the first line is lost; use
    // readLine with a buffer of your own to read several lines. After a timeout the text is empty
    // and the parse throws, which fails the test.
    static Json readJsonLine(PluginProcess& p) {
        std::string buffer;
        return Json::parse(readLine(p, buffer));
    }

    testutil::TempDir tmp_{"process"};
    plugins::Package pkg_;
};

// Gone and reaped: processes handed to the host must not stay behind as zombies.
bool processGone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Checks all pids afresh for up to 200 rounds of 10 ms. An empty list counts as gone at once, so
// callers must first make sure they have pids.
bool allGoneWithin2s(const std::vector<int>& pids) {
    for (int i = 0; i < 200; ++i) {
        bool all = true;
        for (const int pid : pids) all = all && processGone(pid);
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PluginEnvironment, SevenEntriesInOrder) {
    const std::u16string block = plugins::pluginEnvironment(u"/d");
    using namespace std::string_literals;
    // The s suffix keeps the embedded zeros; a plain literal would be compared up to the first
    // one. An entry ends with one zero, and the extra zero at the end closes the block.
    EXPECT_EQ(block, u"ZORV_PLUGIN_DATA=/d\0ZORV_PLUGIN_ENCODING=UTF-8\0PATH=/usr/bin\0SYSTEMROOT=/usr\0"
                     u"TEMP=/d/temp\0TMP=/d/temp\0WINDIR=/usr\0\0"s);
}

TEST_F(ProcessTest, ChildSeesItsEnvironmentFoldersAndOnlyThreeDescriptors) {
    // The sleep comes before the arguments the stand-in does not know (it exits at
    // the first of them), so the child is still running when it is looked at.
    plugins::Package& pkg = package({"report", "sleep=60000", "", "two words"});
    PluginProcess p;
    int64_t startTime = -1;
    ASSERT_TRUE(p.start(pkg, dataFolder(), startTime));
    EXPECT_GT(startTime, 0);
    const Json report = readJsonLine(p);
    const std::string data = tmp_.file("data");
    EXPECT_EQ(report["env"], Json::array({"ZORV_PLUGIN_DATA=" + data, "ZORV_PLUGIN_ENCODING=UTF-8", "PATH=/usr/bin",
                                          "SYSTEMROOT=/usr", "TEMP=" + data + "/temp", "TMP=" + data + "/temp",
                                          "WINDIR=/usr"}));
    EXPECT_EQ(report["cwd"], data + "/work");
    EXPECT_TRUE(fs::is_directory(data + "/temp"));
    // The report leaves out the descriptor it opens to list the folder, so a fourth number here
    // would be one inherited from the host.
    EXPECT_EQ(report["fds"], Json::array({0, 1, 2}));
    // The empty argument and the one with a space show that arguments arrive one by one, neither
    // dropped nor split.
    EXPECT_EQ(report["argv"], Json::array({pkg.programPath(), "report", "sleep=60000", "", "two words"}));
    // At least 5 rather than exactly 5, because niceness is inherited and the test run may itself
    // be niced.
    EXPECT_GE(report["nice"].get<int>(), 5);
    EXPECT_EQ(report["core"], 0);
    EXPECT_TRUE(p.isRunning());
    EXPECT_FALSE(p.jobIsEmpty());

    // A second start is refused and leaves the running child alone.
    EXPECT_FALSE(start(p, pkg));
    EXPECT_TRUE(p.isRunning());
}

// The packages load as valid, so the refusal has to come from start. The last two files have their
// execute permission and fail only when the system tries to run them, and that failure must still
// reach the caller as false.
TEST_F(ProcessTest, ProgramsThatCannotRunAreFailedStarts) {
    const struct {
        const char* name;
        std::string text;
        bool executable;
    } cases[] = {
        {"no execute bit", "", false},
        {"not a binary", "just text\n", true},
        {"missing interpreter", "#!/nonexistent/interpreter\n", true},
    };
    for (const auto& c : cases) {
        testutil::TempDir dir("badprogram");
        const std::string folder = testutil::makeFakePackage(dir, {{"report"}, c.text, c.executable});
        const plugins::Package pkg = plugins::loadPackage(utf8ToWide(folder));
        ASSERT_TRUE(pkg.valid()) << c.name << ": " << pkg.error;
        PluginProcess p;
        int64_t startTime = -1;
        EXPECT_FALSE(p.start(pkg, utf8ToWide(dir.file("data")), startTime)) << c.name;
        EXPECT_FALSE(p.isRunning()) << c.name;
    }
}

// The system passes a script to its interpreter by path and the shell then opens it, so the file
// must still be reachable after the exec. "ran x y" also shows that the argument with a space
// stayed one $1.
TEST_F(ProcessTest, ScriptRunsThroughItsPinnedDescriptor) {
    plugins::Package& pkg = package(testutil::FakePackageOptions{{"x y"}, "#!/bin/sh\necho \"ran $1\"\n", true});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    std::string buffer;
    EXPECT_EQ(readLine(p, buffer), "ran x y");
}

TEST_F(ProcessTest, CommandLineLimit) {
    // The command line is the quoted program path, then for each argument of n
    // letters " " and its quoted form: n + 3 characters. A manifest argument holds
    // at most 4096 bytes, so the length is made of several.
    const std::string probe = testutil::makeFakePackage(tmp_, {{"x"}, "", true}, "probe");
    const size_t pathLength = quoteArgument(utf8ToWide(probe + "/plugin.exe")).size();
    for (const size_t length : {size_t{32766}, size_t{32767}}) {
        // "cmdline" has as many letters as the fixture's "process"; a rename must keep them equal,
        // or the path length measured on the probe no longer holds.
        testutil::TempDir dir("cmdline");
        std::vector<std::string> arguments;
        for (size_t left = length - pathLength; left > 0;) {
            size_t n = std::min<size_t>(4000, left - 3);
            // Avoids a rest of 1 or 2 characters, which no argument can fill and which would wrap
            // left - 3 around. With left = 4005, n = 4000 would leave 2, so n becomes 3997, 5 are
            // left, and the last argument gets 2 letters.
            if (left - (n + 3) > 0 && left - (n + 3) < 3) n -= 3;
            arguments.emplace_back(n, 'a');
            left -= n + 3;
        }
        // Same path length as the probe: the folder names are of equal length.
        const std::string folder = testutil::makeFakePackage(dir, {arguments, "", true}, "probe");
        ASSERT_EQ(folder.size(), probe.size());
        const plugins::Package pkg = plugins::loadPackage(utf8ToWide(folder));
        ASSERT_TRUE(pkg.valid()) << pkg.error;
        PluginProcess p;
        int64_t startTime = -1;
        EXPECT_EQ(p.start(pkg, utf8ToWide(dir.file("data")), startTime), length == 32766) << length;
    }
}

// The three pids are a child, a grandchild in a session of its own and a grandchild whose parent
// has exited. Signalling the plugin's process group would miss the second, and following parent
// links would miss the third.
TEST_F(ProcessTest, DestroyingEndsTheWholeTree) {
    plugins::Package& pkg = package({"spawn-tree", "sleep=60000"});
    std::vector<int> pids;
    std::string variant;
    {
        PluginProcess p;
        ASSERT_TRUE(start(p, pkg));
        const Json tree = readJsonLine(p);
        pids = tree["pids"].get<std::vector<int>>();
        // Without three pids the final check could pass on an empty list.
        ASSERT_EQ(pids.size(), 3u);
        // Read while the object still exists; the closing brace below runs the destructor under
        // test.
        variant = p.jobShortfalls();
        for (const int pid : pids) EXPECT_FALSE(processGone(pid)) << pid;
    }
    std::cout << "job variant: " << (variant.empty() ? "cgroup with every limit" : variant) << "\n";
    EXPECT_TRUE(allGoneWithin2s(pids));
}

TEST_F(ProcessTest, SeventeenthProcessIsRefusedWhereTheCgroupLimitsIt) {
    plugins::Package& pkg = package({"fork=17", "sleep=60000"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    const Json result = readJsonLine(p);
    // Which limits apply depends on the machine. Without a process limit all 17 forks succeed;
    // with it the 16th child would be the 17th process, and the step stops at that first failure.
    if (!p.jobShortfalls().empty() && p.jobShortfalls().find("number of processes") != std::string::npos) {
        std::cout << "variant without a process limit: " << p.jobShortfalls() << "\n";
        EXPECT_EQ(result["forked"], 17);
        return;
    }
    std::cout << "variant with a cgroup process limit\n";
    EXPECT_EQ(result["forked"], 15);  // the plugin and 15 children make 16
    EXPECT_EQ(result["error"], EAGAIN);
}

// The limit is inclusive: kMaxQueuedLine bytes are accepted and fill the queue. Unlike in
// UnstartedObject, where nothing is queued, the pump now has data but no pipe and reports failure.
TEST_F(ProcessTest, LineLimitsOnAnUnstartedQueue) {
    PluginProcess p;
    EXPECT_FALSE(p.sendLine(""));
    EXPECT_FALSE(p.sendLine(std::string(plugins::kMaxQueuedLine + 1, 'x')));
    EXPECT_TRUE(p.sendLine(std::string(plugins::kMaxQueuedLine, 'x')));
    EXPECT_FALSE(p.sendLine("y\n"));  // full, and with no pipe the pump fails
    EXPECT_FALSE(p.pumpWrites());
}

TEST_F(ProcessTest, LongLineReachesThePluginIntact) {
    plugins::Package& pkg = package({"echo"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    std::string line;
    // The period of 26 does not divide 4096 or 65536, so a lost or repeated block of such a size
    // would break the pattern.
    for (size_t i = 0; i < 150000; ++i) line.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(p.sendLine(line + "\n"));
    std::string buffer;
    std::string echoed;
    // The line is larger than a 64 KiB pipe in both directions, so writing and reading alternate.
    // The plugin answers only after it has seen the line feed.
    for (int i = 0; i < 4000 && buffer.find('\n') == std::string::npos; ++i) {
        ASSERT_TRUE(p.pumpWrites());
        ASSERT_TRUE(p.readStdout(buffer));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(readLine(p, buffer), line);
}

TEST_F(ProcessTest, PluginThatNeverReadsDoesNotBlockTheHost) {
    plugins::Package& pkg = package({"sleep=60000"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    ASSERT_TRUE(p.sendLine(std::string(plugins::kMaxQueuedLine - 1, 'x') + "\n"));
    ASSERT_TRUE(p.pumpWrites());  // 64 KiB fill the pipe; the rest waits in the queue
    EXPECT_FALSE(p.sendLine(std::string(65537, 'y')));
    // The first pump moved 65536 bytes into the pipe, so exactly that much room is free: 65537
    // bytes are refused and 65536 fill the queue again.
    EXPECT_TRUE(p.sendLine(std::string(65536, 'z')));
    // A full pipe is no failure; the pump returns true, but nothing moves, so the next line is
    // refused.
    EXPECT_TRUE(p.pumpWrites());
    EXPECT_FALSE(p.sendLine("1\n"));
}

TEST_F(ProcessTest, ClosedStdoutReadsAsNothing) {
    plugins::Package& pkg = package({"close-stdout", "sleep=60000"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    // Watches for 200 ms, so that reads after the close are covered as well as those before it:
    // end of output is reported as a successful read of nothing.
    for (int i = 0; i < 40; ++i) {
        std::string out;
        EXPECT_TRUE(p.readStdout(out));
        EXPECT_EQ(out, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(p.isRunning());
}

// A million bytes do not fit into the pipe, so "done" arrives only because readLine keeps draining
// standard error.
TEST_F(ProcessTest, StderrIsDrainedAndThrownAway) {
    plugins::Package& pkg = package({"stderr=1000000", "print=done"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    std::string buffer;
    EXPECT_EQ(readLine(p, buffer), "done");
}

TEST_F(ProcessTest, EndedPluginFailsWritesAndStopIsHarmlessTwice) {
    plugins::Package& pkg = package({"exit=3"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    for (int i = 0; i < 400 && p.isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(p.isRunning());
    // sendLine just queues the text, so it succeeds even after the plugin has ended; the loss
    // shows in pumpWrites.
    EXPECT_TRUE(p.sendLine("{}\n"));
    EXPECT_FALSE(p.pumpWrites());  // the reader is gone: a failed write, not a crash
    std::string out;
    EXPECT_TRUE(p.readStdout(out));
    EXPECT_EQ(out, "");
    p.stop();
    p.stop();
    EXPECT_TRUE(p.jobIsEmpty());
}

TEST_F(ProcessTest, StopEndsARunningPlugin) {
    plugins::Package& pkg = package({"sleep=60000"});
    PluginProcess p;
    ASSERT_TRUE(start(p, pkg));
    EXPECT_TRUE(p.isRunning());
    p.stop();
    bool ended = false;
    for (int i = 0; i < 400 && !ended; ++i) {
        // The plugin need not be gone when stop returns; the loop allows 2 s for both the plugin
        // and its job to end.
        ended = !p.isRunning() && p.jobIsEmpty();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    p.stop();  // nothing more to do
    EXPECT_FALSE(p.isRunning());
}

// With no pipe, readStdout returns false, while for an ended plugin it returns true with no text.
// The pump succeeds because nothing is queued.
TEST(ProcessEmpty, UnstartedObject) {
    PluginProcess p;
    EXPECT_FALSE(p.isRunning());
    EXPECT_TRUE(p.jobIsEmpty());
    EXPECT_TRUE(p.pumpWrites());
    std::string out;
    EXPECT_FALSE(p.readStdout(out));
    p.stop();
}

}  // namespace
