#pragma once
// A helper program run as a child process whose output arrives on a pipe: the
// external decoder of the media stack runs this way.
//
// How the child is started and ended:
// - The program is executed directly from its path with an argument vector
//   (argv[0] is the path): no shell and no PATH search are involved, so an
//   argument is always exactly one argument, whatever characters it holds.
// - The child has exactly three descriptors: standard input /dev/null,
//   standard output the write end of the pipe, standard error the same pipe or
//   /dev/null. Everything else is closed before exec. Signal dispositions and
//   the signal mask are the defaults (SIGPIPE included, which the host ignores).
// - The child leads a process group of its own, and gets PR_SET_PDEATHSIG
//   (SIGKILL), so it dies with the host, also when the host is killed outright.
//   The death signal follows the host thread that started the child: start
//   children from a thread that lives as long as they do. A child that is gone
//   before its death signal is armed finds its parent changed and exits.
// - Ending the child kills its whole process group (the child and anything it
//   started without leaving the group) and reaps the child. The child is never
//   reaped before its group is signalled, so the group id cannot have been
//   reused by another process; a child that has not gone 1 s after its kill is
//   reaped by a background thread.
// - What Linux does not give: an exit code chosen by the one who ends the
//   child (the child ends by SIGKILL). A pipe buffer of the asked size needs
//   that size to be within /proc/sys/fs/pipe-max-size for unprivileged users;
//   otherwise the pipe keeps the kernel's default size.
// - Priorities are nice values: below normal 5, above normal -5, high -10. A
//   raise needs CAP_SYS_NICE; without it the child keeps the host's value.
//
// The child is watched and signalled through a pidfd. Waits read the clock
// seam (platform/clock.h): with a fake clock installed, a wait looks once and
// moves the fake time on instead of waiting.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/localfile.h"  // UniqueFd

namespace platform {

// The path names something that is no folder and that this process may
// execute (a final link followed).
bool isRunnableFile(const std::string& path);

// normal leaves the child at the host's own nice value.
enum class ChildPriority { normal, belowNormal, aboveNormal, high };

// The class the calling process itself runs in, read from its nice value
// (0 normal, above 0 below normal, -1 to -9 above normal, -10 and less high).
ChildPriority ownPriority();

class PipedChild {
    struct Key {};  // only start() can make a PipedChild

public:
    struct Options {
        bool discardStderr = false;  // standard error to /dev/null, not into the pipe
        ChildPriority priority = ChildPriority::normal;
        int pipeBytes = 1 << 20;  // the pipe's buffer
    };

    // Starts the program. On success output holds the read end of the pipe
    // (close-on-exec). None when the pipe or the process cannot be made or the
    // program cannot be executed; errorNumber then holds the reason.
    static std::unique_ptr<PipedChild> start(const std::string& program, const std::vector<std::string>& arguments,
                                             const Options& options, UniqueFd& output, int& errorNumber);
    // Ends the child (terminate).
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    // Waits up to ms for the child to end; true when it has ended. Does not reap it.
    bool waitExit(int64_t ms);
    // Waits up to ms until fd has something to read (or its writers are gone)
    // or the child has ended, whichever comes first.
    void waitOutputOrExit(int fd, int64_t ms);
    // Kills the child's process group and reaps the child. Safe to call again.
    void terminate();

    int pid() const { return pid_; }

    PipedChild(Key, int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

private:
    int pid_;
    UniqueFd pidfd_;
    bool ended_ = false;  // terminated and reaped (or handed to the background reaper)
};

}  // namespace platform
