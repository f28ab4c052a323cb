/*
 * Starts real shells inside a Job and checks that the job holds on to everything they start. Each
 * test creates a job, describes the program with request(), spawns it with pipes for its input and
 * output, and then looks at /proc or the cgroup file system from outside. Destroying the Job is
 * what ends its processes, so the tests note pids and folders first and reset the job afterwards.
 * The cgroup test is skipped where the machine offers no suitable cgroup.
 */
#include "platform/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipes.h"
#include "testutil.h"

namespace {

using platform::Job;
using platform::JobMode;
using platform::UniqueFd;

// A request for a program with standard input from in and both outputs to out.
platform::SpawnRequest request(int programFd, const std::string& path, std::vector<std::string> arguments,
                               const std::string& workDir, int in, int out) {
    platform::SpawnRequest r;
    r.programFd = programFd;
    r.programPath = path;
    r.arguments = std::move(arguments);
    // The whole environment of the program. The shell tree needs this PATH to find sleep and
    // setsid.
    r.environment = {"PATH=/usr/bin:/bin"};
    r.workDir = workDir;
    r.stdinFd = in;
    r.stdoutFd = out;
    // Errors share the output pipe, so a complaint from the shell lands in the text that a failing
    // check prints.
    r.stderrFd = out;
    return r;
}

// Gone and reaped: orphans handed to the host must not stay behind as zombies.
bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// A shell tree: a child, a child that starts its own session, and a process
// whose parent subshell exits at once (it is handed to the host). The shell
// prints their pids, then waits.
const char kTree[] =
    "sleep 300 & echo $!\n"
    "setsid sleep 300 & echo $!\n"
    "(setsid sleep 300 & echo $!)\n"
    "(sleep 300 & echo $!)\n"
    "echo end\n"
    "exec sleep 300\n";

TEST(Job, KillsTheWholeTreeInEveryVariant) {
    for (const JobMode mode : {JobMode::Automatic, JobMode::WithoutCgroup}) {
        const char* name = mode == JobMode::Automatic ? "automatic" : "without cgroup";
        testutil::TempDir dir("job");
        std::unique_ptr<Job> job = Job::create(platform::JobLimits{}, mode);
        ASSERT_TRUE(job) << name;
        std::cout << name << ": " << (job->missingGuarantees().empty() ? "every limit" : job->missingGuarantees())
                  << "\n";
        if (mode == JobMode::WithoutCgroup) {
            EXPECT_FALSE(job->usesCgroup());
        }

        UniqueFd in, inWrite, outRead, out;
        ASSERT_TRUE(platform::makePipe(in, inWrite) && platform::makePipe(outRead, out));
        UniqueFd sh(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
        int error = 0;
        std::unique_ptr<platform::ChildProcess> child =
            job->spawn(request(sh.get(), "/bin/sh", {"-c", kTree}, dir.path(), in.get(), out.get()), error);
        ASSERT_TRUE(child) << name << ": " << error;
        // Closes the test's own write end. While it stayed open, the read below would block
        // forever if the whole tree died early, instead of reporting the end.
        out = UniqueFd();

        std::string text;
        char buf[256];
        // A read may return any part of the output, so the text is collected until the end mark
        // has arrived; by then all four pids are in it.
        while (text.find("end\n") == std::string::npos) {
            const long n = platform::readSome(outRead.get(), buf, sizeof buf);
            ASSERT_GT(n, 0) << name << ": " << text;
            text.append(buf, static_cast<size_t>(n));
        }
        std::vector<int> pids{child->pid()};
        std::istringstream lines(text);
        // Reading numbers stops at the word "end". Four pids plus that of the shell make the five
        // expected next.
        for (int pid; lines >> pid;) pids.push_back(pid);
        ASSERT_EQ(pids.size(), 5u) << name << ": " << text;
        EXPECT_FALSE(job->isEmpty()) << name;
        EXPECT_TRUE(child->running()) << name;
        // At least five, because a subshell that is about to exit may still be counted.
        EXPECT_GE(job->members().size(), 5u) << name;

        job.reset();
        bool allGone = false;
        for (int i = 0; i < 200 && !allGone; ++i) {
            allGone = true;
            // The shell is left out here because it is this test's own child and may keep its
            // /proc entry after it dies; running() decides about it below. The 200 rounds of 10 ms
            // allow about 2 seconds.
            for (const int pid : pids) allGone = allGone && (gone(pid) || pid == child->pid());
            if (!allGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(allGone) << name << ": " << text;
        for (int i = 0; i < 200 && child->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(child->running()) << name;
    }
}

// The file is executable but is neither a binary nor starts with #!, so exec itself fails with
// ENOEXEC. That error has to come back through spawn, and no process may remain in the job.
TEST(Job, ExecFailureIsAFailedSpawn) {
    testutil::TempDir dir("jobexec");
    testutil::writeFile(dir.file("text"), "no program\n");
    ::chmod(dir.file("text").c_str(), 0755);
    std::unique_ptr<Job> job = Job::create(platform::JobLimits{});
    ASSERT_TRUE(job);
    UniqueFd fd(::open(dir.file("text").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd r, w;
    ASSERT_TRUE(platform::makePipe(r, w));
    int error = 0;
    EXPECT_FALSE(job->spawn(request(fd.get(), dir.file("text"), {}, dir.path(), r.get(), w.get()), error));
    EXPECT_EQ(error, ENOEXEC);
    EXPECT_TRUE(job->isEmpty());
}

}  // namespace

namespace {

// The cgroup folder of a process for one v1 controller, where its hierarchy is
// mounted at /sys/fs/cgroup/<controller> (as on these machines); "" when not found.
std::string cgroupFolder(int pid, const std::string& controller) {
    std::istringstream lines(testutil::readFile("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // A line reads "5:pids:/x": the field between the two colons must equal the controller as
        // a whole, and the rest is appended, giving /sys/fs/cgroup/pids/x.
        if (line.substr(a + 1, b - a - 1) == controller) return "/sys/fs/cgroup/" + controller + line.substr(b + 1);
    }
    return "";
}

TEST(Job, CgroupCarriesTheLimits) {
    std::unique_ptr<Job> job = Job::create(platform::JobLimits{});
    ASSERT_TRUE(job);
    if (!job->limitsProcessCount() || !job->limitsJobMemory()) {
        GTEST_SKIP() << "no writable cgroup here: " << job->missingGuarantees();
    }
    testutil::TempDir dir("jobcg");
    UniqueFd r, w;
    ASSERT_TRUE(platform::makePipe(r, w));
    UniqueFd sh(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
    int error = 0;
    std::unique_ptr<platform::ChildProcess> child =
        job->spawn(request(sh.get(), "/bin/sh", {"-c", "exec sleep 300"}, dir.path(), r.get(), w.get()), error);
    ASSERT_TRUE(child) << error;
    // Looked up while the child lives, since the answer comes from its /proc entry, which goes
    // away with it.
    const std::string pids = cgroupFolder(child->pid(), "pids");
    const std::string memory = cgroupFolder(child->pid(), "memory");
    // Without this check the limits of some other cgroup could be read and compared below.
    if (pids.find("/zorv-job-") == std::string::npos || memory.find("/zorv-job-") == std::string::npos) {
        GTEST_SKIP() << "cgroup v1 hierarchies are not where this test looks: " << pids << " " << memory;
    }
    EXPECT_EQ(testutil::readFile(pids + "/pids.max"), "16\n");
    // 4 GiB in bytes, 4 * 1024 * 1024 * 1024; like the 16 processes above, it comes from a default
    // JobLimits.
    EXPECT_EQ(testutil::readFile(memory + "/memory.limit_in_bytes"), "4294967296\n");
    job.reset();
    EXPECT_FALSE(std::filesystem::exists(pids));  // the job's cgroup goes with it
    EXPECT_FALSE(std::filesystem::exists(memory));
}

}  // namespace
