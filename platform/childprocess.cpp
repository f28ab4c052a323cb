#include "platform/childprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/forkexec.h"
#include "platform/pipes.h"

extern char** environ;

namespace platform {
namespace {

using forkexec::pidfdKill;

constexpr int kNoNice = 1000;  // no nice value to set

int niceValueFor(ChildPriority priority) {
    switch (priority) {
        case ChildPriority::belowNormal: return 5;
        case ChildPriority::aboveNormal: return -5;
        case ChildPriority::high: return -10;
        case ChildPriority::normal: break;
    }
    return kNoNice;
}

// Everything the child needs between fork and exec, prepared before the fork:
// the child only makes system calls, it allocates nothing and takes no lock.
struct ChildSetup {
    int parentPid;
    int statusFd;
    int niceValue;
    int stdinFd, stdoutFd, stderrFd;
    const char* path;
    char* const* argv;
};

[[noreturn]] void childFail(const ChildSetup& s, int error) { forkexec::fail(s.statusFd, error); }

[[noreturn]] void childMain(const ChildSetup& s) {
    if (::setpgid(0, 0) != 0) childFail(s, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(s, errno);
    if (::getppid() != s.parentPid) ::_exit(127);  // the host is already gone
    // A raise the process may not make is no failure: the child keeps the host's value.
    if (s.niceValue != kNoNice) ::setpriority(PRIO_PROCESS, 0, s.niceValue);
    if (!forkexec::placeStandardHandles(s.stdinFd, s.stdoutFd, s.stderrFd)) childFail(s, errno);
    forkexec::restoreDefaultSignals();
    // Everything above 2 closes at exec; the status pipe stays open until then.
    if (!forkexec::closeAboveStandardAtExec()) childFail(s, errno);
    ::execve(s.path, s.argv, environ);
    childFail(s, errno);
}

// poll that goes on after an interruption until its time is up.
int pollFor(pollfd* fds, nfds_t count, int64_t ms) {
    const int64_t deadline = monotonicMs() + ms;
    for (;;) {
        const int64_t left = ms <= 0 ? 0 : deadline - monotonicMs();
        const int r = ::poll(fds, count, static_cast<int>(left < 0 ? 0 : left));
        if (r >= 0 || errno != EINTR) return r;
    }
}

// One look (no wait) or, with the real clock, a wait of up to ms.
int pollSeam(pollfd* fds, nfds_t count, int64_t ms) {
    if (!clockIsFake()) return pollFor(fds, count, ms);
    const int r = pollFor(fds, count, 0);
    if (r != 0) return r;
    sleepMs(ms);
    return pollFor(fds, count, 0);
}

}  // namespace

bool isRunnableFile(const std::string& path) {
    FileInfo info;
    return !path.empty() && statPath(path, true, info) && !info.directory && ::access(path.c_str(), X_OK) == 0;
}

ChildPriority ownPriority() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return ChildPriority::normal;
    if (nice <= -10) return ChildPriority::high;
    if (nice < 0) return ChildPriority::aboveNormal;
    return nice > 0 ? ChildPriority::belowNormal : ChildPriority::normal;
}

std::unique_ptr<PipedChild> PipedChild::start(const std::string& program, const std::vector<std::string>& arguments,
                                              const Options& options, UniqueFd& output, int& errorNumber) {
    errorNumber = 0;
    UniqueFd readEnd, writeEnd, statusRead, statusWrite;
    if (!makePipe(readEnd, writeEnd) || !makePipe(statusRead, statusWrite)) {
        errorNumber = errno;
        return nullptr;
    }
    setPipeBufferSize(writeEnd.get(), options.pipeBytes);  // the default size serves when this is refused
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        errorNumber = errno;
        return nullptr;
    }
    UniqueFd discard;
    if (options.discardStderr) discard = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const ChildSetup setup{static_cast<int>(::getpid()), statusWrite.get(), niceValueFor(options.priority),
                           input.get(),  writeEnd.get(), discard.valid() ? discard.get() : writeEnd.get(),
                           program.c_str(), argv.data()};

    forkexec::Forked child = forkexec::forkAndExec(
        statusRead, statusWrite, [](const void* s) { childMain(*static_cast<const ChildSetup*>(s)); }, &setup);
    writeEnd.reset();
    if (child.pid < 0) {
        errorNumber = child.error;
        return nullptr;
    }
    output = std::move(readEnd);
    return std::make_unique<PipedChild>(Key{}, child.pid, std::move(child.pidfd));
}

PipedChild::~PipedChild() { terminate(); }

bool PipedChild::waitExit(int64_t ms) {
    if (ended_) return true;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return pollSeam(&p, 1, ms) > 0;
}

void PipedChild::waitOutputOrExit(int fd, int64_t ms) {
    if (ended_) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    pollSeam(p, 2, ms);
}

void PipedChild::terminate() {
    if (ended_) return;
    ended_ = true;
    // The child is not reaped yet, so its id still names its own group.
    ::kill(-pid_, SIGKILL);
    pidfdKill(pidfd_.get());
    // A wait for the kernel to carry out the kill, not a time-out of the caller:
    // real time, so a fake clock cannot cut it short.
    pollfd p{pidfd_.get(), POLLIN, 0};
    while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0 || info.si_pid != 0) {
        return;  // reaped (or no longer a child of this process)
    }
    // Still not gone (stuck in the kernel): a background thread reaps it later.
    try {
        std::thread([fd = std::move(pidfd_)] {
            siginfo_t later{};
            while (::waitid(P_PIDFD, static_cast<id_t>(fd.get()), &later, WEXITED) != 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the child stays a zombie until the host exits.
    }
}

}  // namespace platform
