#include "platform/startup.h"

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

void initProcess() {
    // Not dumpable: the kernel then keeps /proc/<pid>/environ, mem, fd and the
    // like of this process from other processes of the same user (a plugin
    // among them), and refuses to let them attach to it, so nothing of the
    // tool's own environment reaches a plugin that looks there. What the tool
    // reads of itself (stat, cgroup, mountinfo, exe, its fd links) stays
    // readable to it, and children become dumpable again at exec.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace platform
