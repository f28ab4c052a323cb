// The tool run as an ordinary user keeps its own environment and memory from
// its plugin: a plugin that looks at /proc of its host finds nothing there.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const char* const kSecret = "zorv-canary-S3CRET-7f3a9c";

struct ToolRun {
    std::string skipped;  // why the tool could not be run as an ordinary user
    int exitCode = -1;
    std::vector<std::string> lines;
};

std::string readPipe(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs the tool with these arguments and environment as an ordinary user: as
// "nobody" when the test runs as root (privileges dropped in the child before
// exec), else as the test's own user.
ToolRun runAsOrdinaryUser(const std::vector<std::string>& args, const std::vector<std::string>& env, uid_t uid,
                          gid_t gid) {
    ToolRun run;
    std::vector<std::string> argvText = {testutil::toolPath()};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], status[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        run.skipped = "no pipe";
        return run;
    }
    const bool drop = ::geteuid() == 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // [step, errno] goes back when something before the tool's start fails.
        int failure[2] = {0, 0};
        auto fail = [&](int step) {
            failure[0] = step;
            failure[1] = errno;
            ssize_t ignored = ::write(status[1], failure, sizeof failure);
            (void)ignored;
            ::_exit(127);
        };
        if (::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) fail(1);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0))
            fail(2);
        ::execve(argv[0], argv.data(), envp.data());
        fail(3);
    }
    ::close(out[1]);
    ::close(status[1]);
    const std::string text = readPipe(out[0]);
    const std::string failure = readPipe(status[0]);
    ::close(out[0]);
    ::close(status[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (failure.size() == 2 * sizeof(int)) {
        int f[2];
        std::memcpy(f, failure.data(), sizeof f);
        run.skipped = std::string(f[0] == 2 ? "cannot drop to an ordinary user: " : "cannot start the tool as one: ") +
                      std::strerror(f[1]);
        return run;
    }
    run.exitCode = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.lines = testutil::splitLines(text);
    return run;
}

struct OrdinaryUser {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    std::string missing;  // why there is none to run as
    OrdinaryUser() {
        if (uid != 0) return;
        const passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) {
            missing = "no user \"nobody\" to run the tool as";
            return;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // Hands the folder and everything in it to the user.
    void own(const std::string& folder) const {
        if (::geteuid() != 0) return;
        ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
    }
};

// The environment of the tool: a secret among the usual entries, plus what the
// sanitizers of a test build are told.
std::vector<std::string> toolEnvironment(const std::string& tmpRoot) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + tmpRoot,
                                    std::string("SECRET_TOKEN=") + kSecret};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

TEST(ToolIsolation, APluginCannotReadTheToolsEnvironmentOrMemory) {
    const OrdinaryUser user;
    if (!user.missing.empty()) GTEST_SKIP() << user.missing;
    testutil::TempDir tmp("isolation");
    const std::string pkg = tmp.file("package");
    const std::string tmpRoot = tmp.file("tmp");
    const std::string report = tmp.file("report.json");
    fs::create_directory(tmpRoot);
    // The sample plugin, started through a probe that first looks at the tool.
    fs::copy(ZORV_SOURCE_DIR "/examples/sample", pkg);
    fs::copy_file(ZORV_SOURCE_DIR "/tests/programs/parent_probe.py", pkg + "/probe.exe");
    Json manifest = Json::parse(testutil::readFile(pkg + "/plugin.json"));
    manifest["command"] = {"probe.exe", report, pkg + "/sample.exe"};
    testutil::writeFile(pkg + "/plugin.json", manifest.dump(2));
    ::chmod(tmp.path().c_str(), 0755);
    user.own(tmp.path());

    const ToolRun run = runAsOrdinaryUser({pkg}, toolEnvironment(tmpRoot), user.uid, user.gid);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.exitCode, 0) << run.lines.back();
    EXPECT_EQ(run.lines.back(), "[i] Zkouška přehrání / Playback check: zorv_plugin_check <složka> --prehrat "
                                "\"hledaný text\"");
    for (const std::string& line : run.lines) EXPECT_EQ(line.find("VAROVÁNÍ"), std::string::npos) << line;

    const std::string text = testutil::readFile(report);
    ASSERT_FALSE(text.empty()) << "the plugin wrote no report";
    EXPECT_EQ(text.find(kSecret), std::string::npos) << "the plugin read the tool's secret";
    const Json probe = Json::parse(text);
    EXPECT_EQ(probe["environErrno"], EACCES);
    EXPECT_EQ(probe["memErrno"], EACCES);
    // The plugin itself is as before: dumpable, its own /proc its own.
    EXPECT_EQ(probe["dumpable"], 1);
    EXPECT_EQ(probe["ownEnvironErrno"], 0);
}

TEST(ToolIsolation, TheSamplePlaysAsBeforeForAnOrdinaryUser) {
    // The "#!" sample plugin (its interpreter reads the program through
    // /dev/fd), the log and the playback check of a tool that is not dumpable.
    const OrdinaryUser user;
    if (!user.missing.empty()) GTEST_SKIP() << user.missing;
    testutil::TempDir tmp("isolation");
    ::chmod(tmp.path().c_str(), 0755);
    user.own(tmp.path());
    const ToolRun run = runAsOrdinaryUser({ZORV_SOURCE_DIR "/examples/sample", "--prehrat"},
                                          toolEnvironment(tmp.path()), user.uid, user.gid);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.exitCode, 0) << run.lines.back();
    bool played = false;
    for (const std::string& line : run.lines)
        played |= line == "[OK] prehrani: 48000 Hz, 2 kan., 5.0 s, spicka -20.0 dBFS / playback";
    EXPECT_TRUE(played);
    EXPECT_EQ(run.lines.back(), "Balíček prošel kontrolou / Package passed validation");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
