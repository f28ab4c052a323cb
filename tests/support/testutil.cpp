/*
 * Runs child programs for tests and captures their two output streams and exit status, with file
 * and text helpers alongside. A run forks, redirects the child's standard streams, reads both
 * pipes until they close, and only then reaps the child. Shell commands take the same path, with
 * /bin/sh as the program. Temporary folders are created under the build tree and live as long as
 * their owning object.
 */
#include "testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {
namespace {

// Waits on both pipes at once, since reading one to its end first could deadlock with a child
// blocked on the other, full pipe. Takes over both descriptors and closes each at end of file or
// on a read error.
void drainBoth(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors and zeroes their revents, so a finished stream
                // stays out of later rounds.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // The duplicates made by dup2 don't inherit O_CLOEXEC, so they survive execv while the
        // original pipe ends close.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails; _exit avoids flushing stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent holds a write end, its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult r;
    drainBoth(outPipe[0], errPipe[0], r.out, r.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

RunResult runShell(const std::string& command) { return runProgram({"/bin/sh", "-c", command}); }

TempDir::TempDir(const std::string& tag) {
    const std::string base = std::string(ZORV_BINARY_DIR) + "/test-tmp";
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/" + tag + "-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the real folder name.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that can't be opened yields an empty string, not an exception.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // Keeps an unterminated last line without adding an empty one after a final newline: "a\n\nb"
    // gives "a", "", "b", and "a\n" gives just "a".
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string toolPath() { return std::string(ZORV_BINARY_DIR) + "/zorv_plugin_check"; }

std::string testProgram(const std::string& name) { return std::string(ZORV_TEST_PROGRAMS_DIR) + "/" + name; }

}  // namespace testutil
