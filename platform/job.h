#pragma once
// A job: one child process and everything it starts, limited together and
// ended together.
//
// What Linux gives in place of a job object:
// - The child starts its own session (setsid) and dies with the host
//   (PR_SET_PDEATHSIG SIGKILL); the host is a subreaper, so descendants that
//   leave the session or lose their parent stay below the host and findable.
// - Where a cgroup tree is writable (the v1 pids and memory controllers, or a
//   delegated v2 tree with them), the job is a cgroup of its own that the child
//   enters before exec: pids.max 16 (it counts threads too, the nearest Linux
//   gives to a process count), memory 4 GiB for the whole job. Membership is
//   the cgroup's process list.
// - Without a cgroup: no process count at all, and RLIMIT_DATA 4 GiB per
//   process instead of 4 GiB for the job. Membership is found by walking /proc:
//   the child's session, every process below a member, and orphans that were
//   handed to the host after leaving their session. With several jobs at once an
//   orphan of that last kind can be taken for a member of the wrong job.
// - A grandchild of a host that is killed outright (SIGKILL, no destructor)
//   outlives it unless it is in a cgroup, and even then nothing kills the cgroup.
// - The death signal follows the host thread that created the child: start
//   plugins from a thread that lives as long as the job (the main thread).
// - An orphan that is handed to the host and ends between two looks at the job
//   is not known to it and stays a zombie of the host until the host exits.
// - Ending the job kills and reaps in a short loop (1 ms steps, at most about
//   2 s) until no member is left, so stop returns once the tree is gone.
// - Below-normal priority is nice 5; core dumps are off (RLIMIT_CORE 0).
// - The child receives exactly descriptors 0, 1 and 2 and exactly the given
//   environment. A "#!" script is run through its pinned descriptor, which the
//   interpreter needs open to read the script: such a plugin sees that one
//   read-only descriptor of its own program besides 0, 1 and 2.
// Every process of the job is signalled through a pidfd whose identity was
// checked after opening it, never by a bare pid that could have been reused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipes.h"

namespace platform {

struct JobLimits {
    unsigned maxProcesses = 16;
    uint64_t memoryBytes = 0x100000000ull;  // 4 GiB
    int niceValue = 5;
};

enum class JobMode {
    Automatic,       // a cgroup where the tree is writable, the fallback elsewhere
    WithoutCgroup,   // the fallback even where a cgroup could be made
};

// What the child is started with. Descriptors are borrowed; they must stay open
// for the call.
struct SpawnRequest {
    int programFd = -1;               // the program is run through this descriptor when set
    std::string programPath;          // argv[0]; run by this path only without a descriptor
    std::vector<std::string> arguments;    // argv[1], argv[2], ...
    std::vector<std::string> environment;  // the whole environment, "NAME=value" each
    std::string workDir;              // working folder (opened without following a link)
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
};

// The started child, watched and signalled through its pidfd and reaped once.
class ChildProcess {
public:
    ChildProcess(int pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True until the child has ended (it is reaped on the first call that sees it end).
    bool running();
    // Sends SIGKILL, unless the child has already been reaped.
    void kill();
    int pid() const { return pid_; }
    // The pidfd to wait on for the child's end (it turns readable when the child
    // ends); -1 once the child has been reaped, since it then stays readable.
    int exitDescriptor() const { return reaped_ ? -1 : pidfd_.get(); }

private:
    bool reap(bool wait);
    int pid_;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

class Job {
    struct Key {};  // only create() can make a Job

public:
    explicit Job(Key);
    // A new, empty job; none when even the fallback cannot be set up.
    static std::unique_ptr<Job> create(const JobLimits& limits, JobMode mode = JobMode::Automatic);
    // Ends every process of the job, reaps what it can and removes its cgroup.
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Starts the one child of the job. The child is in the job, in its own
    // session, limited, with its standard handles, working folder and
    // environment, before the program's own code runs. None when it cannot be
    // created or the program cannot be executed (no execute bit, not a binary, a
    // missing "#!" interpreter); errorNumber then holds the reason.
    std::unique_ptr<ChildProcess> spawn(const SpawnRequest& request, int& errorNumber);

    // Kills every process of the job (the whole descendant tree) and reaps those
    // that are the host's children.
    void terminate();
    // True when no process of the job is left; false also when that cannot be read.
    bool isEmpty();

    // Which guarantees hold for this job.
    bool usesCgroup() const { return cgroupOk_; }
    bool limitsProcessCount() const { return processCap_; }
    bool limitsJobMemory() const { return jobMemory_; }
    // One line naming the guarantees this job could not give; empty when none is missing.
    std::string missingGuarantees() const;

    struct Member {
        int pid;
        uint64_t startTime;  // clock ticks since boot, guards against pid reuse
        int parent;
        char state;
    };
    // The processes of the job right now (exited ones not yet reaped included).
    std::vector<Member> members();

private:
    struct Cgroup;
    bool makeCgroups(const JobLimits& limits);
    bool collect(std::vector<Member>& found);
    void reapZombies();

    JobLimits limits_;
    std::vector<std::unique_ptr<Cgroup>> cgroups_;
    bool cgroupOk_ = false;
    bool processCap_ = false;
    bool jobMemory_ = false;
    int childPid_ = -1;
    uint64_t childStart_ = 0;
    std::vector<Member> known_;  // members seen in earlier walks
};

}  // namespace platform
