#pragma once
// The steps a forked child takes before exec, shared by every way this program
// starts a child, and the parent's reading of how the exec went. The child
// side only makes system calls (no allocation, no lock), so it is safe between
// fork and exec in a process with threads.
//
// The status pipe is close-on-exec: the parent reads end of file when the exec
// succeeded, or the child's error number when a step or the exec failed.
#include "platform/localfile.h"  // UniqueFd

namespace platform::forkexec {

// Reports the error to the parent and ends the child.
[[noreturn]] void fail(int statusFd, int error);
// Puts the three descriptors at 0, 1 and 2 (any of them may already be one of
// 0 to 2); false with errno set on failure.
bool placeStandardHandles(int in, int out, int err);
// Default dispositions for every signal (what the host ignores, SIGPIPE, stays
// ignored across exec otherwise) and an empty signal mask.
void restoreDefaultSignals();
// Every descriptor above 2 closes at exec; false with errno set on failure.
bool closeAboveStandardAtExec();

// The parent's side: 0 when the exec succeeded, else the child's error number.
int execOutcome(int statusFd);

// A pidfd of the process (-1 on failure), and a kill through one.
int pidfdOpen(int pid);
void pidfdKill(int pidfd);

struct Forked {
    int pid = -1;
    UniqueFd pidfd;
    int error = 0;  // the reason when there is no child
};
// Forks and runs child(setup) in the child (it execs or reports through the
// status pipe, never returns). The parent closes its copy of the status
// pipe's write end and waits for the exec: afterwards it holds the running
// child's pid and pidfd, or, when the fork, the exec or the pidfd failed, no
// child (a started one is killed and reaped) and the reason.
Forked forkAndExec(UniqueFd& statusRead, UniqueFd& statusWrite, void (*child)(const void* setup), const void* setup);

}  // namespace platform::forkexec
