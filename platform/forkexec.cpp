/*
 * Starts a child process and learns through a pipe how its exec went. The parent forks, drops its
 * own write end and then blocks in execOutcome, while the child runs the caller's function.
 * Without dropping that write end first, the parent would wait for an end of file that never
 * comes.
 */
#include "platform/forkexec.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/pipes.h"

namespace platform::forkexec {

void fail(int statusFd, int error) {
    ssize_t ignored = ::write(statusFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

bool placeStandardHandles(int in, int out, int err) {
    // First out of the way of 0 to 2, then into place.
    const int i = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
    const int o = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
    const int e = ::fcntl(err, F_DUPFD_CLOEXEC, 3);
    if (i < 0 || o < 0 || e < 0) return false;
    // dup2 leaves close-on-exec off at the target, so 0 to 2 survive the exec while the copies
    // above them close.
    return ::dup2(i, 0) >= 0 && ::dup2(o, 1) >= 0 && ::dup2(e, 2) >= 0;
}

void restoreDefaultSignals() {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool closeAboveStandardAtExec() { return ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0; }

int execOutcome(int statusFd) {
    int childError = 0;
    size_t got = 0;
    char* dest = reinterpret_cast<char*>(&childError);
    while (got < sizeof childError) {
        const long n = readSome(statusFd, dest + got, sizeof childError - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return 0;
    // A number cut short, or a zero, still counts as a failure and becomes EIO.
    return got == sizeof childError && childError != 0 ? childError : EIO;
}

// Debian 12's <sys/pidfd.h> declares these without C linkage; call the kernel directly.
int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void pidfdKill(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

Forked forkAndExec(UniqueFd& statusRead, UniqueFd& statusWrite, void (*child)(const void* setup), const void* setup) {
    Forked result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) {
        child(setup);
        ::_exit(127);
    }
    statusWrite.reset();
    UniqueFd pidfd(pidfdOpen(pid));
    // Saved at once, because the reads in execOutcome may change errno before it is reported.
    const int pidfdError = pidfd.valid() ? 0 : errno;
    const int outcome = execOutcome(statusRead.get());
    if (outcome != 0 || !pidfd.valid()) {
        // The child's own error is the more telling one and goes before a missing pidfd.
        result.error = outcome != 0 ? outcome : (pidfdError != 0 ? pidfdError : EIO);
        ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still this child's
        ::waitpid(pid, nullptr, 0);
        return result;
    }
    result.pid = pid;
    result.pidfd = std::move(pidfd);
    return result;
}

}  // namespace platform::forkexec
