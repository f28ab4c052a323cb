#include "platform/childprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/pipes.h"
#include "testutil.h"

namespace {

using platform::PipedChild;
using platform::UniqueFd;

struct Started {
    std::unique_ptr<PipedChild> child;
    UniqueFd output;
};

Started start(const std::string& program, const std::vector<std::string>& arguments, bool discardStderr = false) {
    Started s;
    int error = 0;
    PipedChild::Options options;
    options.discardStderr = discardStderr;
    s.child = PipedChild::start(program, arguments, options, s.output, error);
    EXPECT_TRUE(s.child) << program << ": " << std::strerror(error);
    return s;
}

// Everything the child writes until its output ends.
std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (long n; (n = platform::readSome(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

// The first line the child writes.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (platform::readSome(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// No process of that id is left, not even a zombie.
bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Every argument reaches the program as one argument, whatever it holds: no
// shell reads them, so nothing in them is run.
TEST(PipedChild, ArgumentsArriveOneByOneAndNothingInThemRuns) {
    testutil::TempDir dir("child");
    const std::string marker = dir.file("ran");
    const std::vector<std::string> hostile = {"a b",
                                              "$(touch " + marker + ")",
                                              "`touch " + marker + "`",
                                              "; touch " + marker,
                                              "| touch " + marker,
                                              "-",
                                              "--help",
                                              "\"quoted\" 'single' \\",
                                              "*",
                                              "line\nbreak"};
    std::vector<std::string> arguments = {"%s\\0"};
    arguments.insert(arguments.end(), hostile.begin(), hostile.end());
    Started s = start("/usr/bin/printf", arguments);
    ASSERT_TRUE(s.child);
    const std::string out = readAll(s.output.get());
    std::vector<std::string> got;
    for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
        got.push_back(out.substr(at, end - at));
    }
    EXPECT_EQ(got, hostile);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Standard input is /dev/null and the child has no descriptor but 0, 1 and 2,
// also when the host holds one that is not close-on-exec.
TEST(PipedChild, SeesOnlyNullInputAndItsOwnThreeDescriptors) {
    UniqueFd leaked(::open("/dev/null", O_RDONLY));  // deliberately without O_CLOEXEC
    ASSERT_TRUE(leaked.valid());
    Started input = start("/usr/bin/readlink", {"/proc/self/fd/0"});
    ASSERT_TRUE(input.child);
    EXPECT_EQ(readAll(input.output.get()), "/dev/null\n");
    // ls has its own listing descriptor open (3) while it lists.
    Started fds = start("/bin/ls", {"/proc/self/fd"});
    ASSERT_TRUE(fds.child);
    EXPECT_EQ(readAll(fds.output.get()), "0\n1\n2\n3\n");
}

TEST(PipedChild, StandardErrorGoesIntoThePipeOrIsDiscarded) {
    const std::vector<std::string> script = {"-c", "echo out; echo err >&2"};
    Started both = start("/bin/sh", script);
    ASSERT_TRUE(both.child);
    EXPECT_EQ(readAll(both.output.get()), "out\nerr\n");
    Started discarded = start("/bin/sh", script, true);
    ASSERT_TRUE(discarded.child);
    EXPECT_EQ(readAll(discarded.output.get()), "out\n");
}

// The child leads its own group; ending it kills the whole group (here a
// process the child started) and reaps the child.
TEST(PipedChild, EndingKillsTheGroupAndReapsTheChild) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned grandchild comes to this test
    Started s = start("/bin/sh", {"-c", "sleep 300 & echo $!; wait"});
    ASSERT_TRUE(s.child);
    const int pid = s.child->pid();
    const int grandchild = std::stoi(readLine(s.output.get()));
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getpgid(grandchild), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_FALSE(s.child->waitExit(0));

    s.child->terminate();
    EXPECT_TRUE(gone(pid));
    int status = 0;
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    s.child->terminate();  // again: nothing left to do
    s.child.reset();
}

TEST(PipedChild, WaitsSeeTheEnd) {
    Started s = start("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(s.child);
    EXPECT_TRUE(s.child->waitExit(5000));
    // Ended but not reaped: still there as a zombie until the child is ended.
    const int pid = s.child->pid();
    EXPECT_FALSE(gone(pid));
    s.child.reset();
    EXPECT_TRUE(gone(pid));
}

TEST(PipedChild, FakeClockWaitsMoveTheClockInsteadOfWaiting) {
    Started s = start("/bin/sleep", {"300"});
    ASSERT_TRUE(s.child);
    platform::FakeClock clock;
    const int64_t before = clock.now();
    EXPECT_FALSE(s.child->waitExit(60000));
    s.child->waitOutputOrExit(s.output.get(), 60000);
    EXPECT_EQ(clock.now() - before, 120000);
}

TEST(PipedChild, AProgramThatCannotRunIsAFailedStart) {
    testutil::TempDir dir("child");
    const std::string plain = dir.file("plain");
    testutil::writeFile(plain, "#!/bin/sh\necho hi\n");  // no execute bit
    struct Case {
        std::string program;
        int error;
    };
    for (const Case& c : {Case{dir.file("missing"), ENOENT}, Case{plain, EACCES}, Case{dir.path(), EACCES}}) {
        UniqueFd output;
        int error = 0;
        EXPECT_FALSE(PipedChild::start(c.program, {}, {}, output, error)) << c.program;
        EXPECT_EQ(error, c.error) << c.program;
        EXPECT_FALSE(output.valid());
    }
}

TEST(RunnableFile, IsAnExecutableThatIsNoFolder) {
    testutil::TempDir dir("child");
    const std::string plain = dir.file("plain");
    testutil::writeFile(plain, "x");
    EXPECT_TRUE(platform::isRunnableFile("/bin/sh"));
    EXPECT_FALSE(platform::isRunnableFile(plain));
    EXPECT_FALSE(platform::isRunnableFile(dir.path()));
    EXPECT_FALSE(platform::isRunnableFile(dir.file("missing")));
    EXPECT_FALSE(platform::isRunnableFile(""));
}

}  // namespace
