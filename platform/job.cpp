#include "platform/job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/forkexec.h"

namespace platform {
namespace {

using forkexec::pidfdKill;
using forkexec::pidfdOpen;

constexpr size_t kMaxProcFile = 1 << 20;  // cap on what is read of one /proc or cgroup file

// Reads a small kernel file whole (at most kMaxProcFile bytes).
bool readSmall(const std::string& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    out.clear();
    char buf[4096];
    while (out.size() < kMaxProcFile) {
        const long n = readSome(fd.get(), buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool writeSmall(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Process id, parent, session, state and start time from /proc/<pid>/stat. The
// command name in parentheses is the process's own choice and may hold spaces
// and parentheses, so the fields are counted from the last ')'.
struct ProcStat {
    int pid = 0;
    int parent = 0;
    int session = 0;
    char state = '?';
    uint64_t startTime = 0;
};

bool readProcStat(int pid, ProcStat& st) {
    std::string text;
    if (!readSmall("/proc/" + std::to_string(pid) + "/stat", text)) return false;
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return false;
    const std::vector<std::string_view> f = splitOn(std::string_view(text).substr(close + 2), ' ');
    // f[0] state, f[1] ppid, f[2] pgrp, f[3] session, ..., f[19] starttime
    if (f.size() < 20 || f[0].size() != 1) return false;
    st.pid = pid;
    st.state = f[0][0];
    return parseNumber(f[1], st.parent) && parseNumber(f[3], st.session) && parseNumber(f[19], st.startTime);
}

std::vector<int> listProcessIds() {
    std::vector<int> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (const dirent* e = ::readdir(dir)) {
        int pid = 0;
        if (parseNumber(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

std::vector<int> parsePidList(const std::string& text) {
    std::vector<int> pids;
    for (std::string_view line : splitOn(text, '\n')) {
        int pid = 0;
        if (parseNumber(line, pid) && pid > 0) pids.push_back(pid);
    }
    return pids;
}

bool sameProcess(int pid, uint64_t startTime) {
    ProcStat now;
    return readProcStat(pid, now) && now.startTime == startTime;
}

// Kills a process through a pidfd, after checking that the pidfd names the
// process that was found (its start time), so a reused pid is never signalled.
void killChecked(int pid, uint64_t startTime) {
    UniqueFd fd(pidfdOpen(pid));
    if (!fd.valid()) return;
    if (sameProcess(pid, startTime)) pidfdKill(fd.get());
}

void shortPause() {
    // A wait for the kernel to finish a kill, not a time-out of the protocol:
    // real time, so a fake clock cannot cut it short.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The direct children of every job of this process, so that no job takes
// another job's child for an orphan of its own.
std::mutex registryMutex;
std::vector<int> directChildren;

void registerChild(int pid) {
    std::lock_guard<std::mutex> lock(registryMutex);
    directChildren.push_back(pid);
}
void unregisterChild(int pid) {
    std::lock_guard<std::mutex> lock(registryMutex);
    directChildren.erase(std::remove(directChildren.begin(), directChildren.end(), pid), directChildren.end());
}
bool isOtherJobsChild(int pid, int ownChild) {
    std::lock_guard<std::mutex> lock(registryMutex);
    return pid != ownChild && std::find(directChildren.begin(), directChildren.end(), pid) != directChildren.end();
}

// Where this process sits in the cgroup trees: for a v1 controller the folder of
// its hierarchy, for v2 the unified folder; empty when not found.
struct MountLine {
    std::string root, mountPoint, fsType, superOptions;
};

std::vector<MountLine> cgroupMounts() {
    std::vector<MountLine> mounts;
    std::string text;
    if (!readSmall("/proc/self/mountinfo", text)) return mounts;
    for (std::string_view line : splitOn(text, '\n')) {
        const std::vector<std::string_view> f = splitOn(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
        MountLine m{std::string(f[3]), std::string(f[4]), std::string(dash[1]), std::string(dash[3])};
        if (m.fsType == "cgroup" || m.fsType == "cgroup2") mounts.push_back(std::move(m));
    }
    return mounts;
}

std::string joinMount(const MountLine& m, const std::string& path) {
    if (m.root == "/") return m.mountPoint + (path == "/" ? "" : path);
    if (path.compare(0, m.root.size(), m.root) != 0) return "";
    return m.mountPoint + path.substr(m.root.size());
}

// The folder of this process's cgroup for a controller ("pids", "memory"), and
// whether it is in the v2 tree.
std::string ownCgroupFolder(const std::string& controller, bool& v2) {
    std::string text;
    if (!readSmall("/proc/self/cgroup", text)) return "";
    const std::vector<MountLine> mounts = cgroupMounts();
    std::string unifiedPath;
    for (std::string_view line : splitOn(text, '\n')) {
        const std::vector<std::string_view> f = splitOn(line, ':');
        if (f.size() < 3) continue;
        const std::string path(line.substr(f[0].size() + f[1].size() + 2));
        if (f[1].empty()) {
            unifiedPath = path;
            continue;
        }
        const std::vector<std::string_view> names = splitOn(f[1], ',');
        if (std::find(names.begin(), names.end(), controller) == names.end()) continue;
        for (const MountLine& m : mounts) {
            const std::vector<std::string_view> opts = splitOn(m.superOptions, ',');
            if (m.fsType == "cgroup" && std::find(opts.begin(), opts.end(), controller) != opts.end()) {
                v2 = false;
                return joinMount(m, path);
            }
        }
    }
    if (unifiedPath.empty()) return "";
    for (const MountLine& m : mounts) {
        if (m.fsType != "cgroup2") continue;
        v2 = true;
        return joinMount(m, unifiedPath);
    }
    return "";
}

std::atomic<unsigned> jobCounter{0};

}  // namespace

struct Job::Cgroup {
    std::string folder;
    UniqueFd procs;  // the child writes "0" here to enter the cgroup before exec
    ~Cgroup() {
        procs.reset();
        // The kill has emptied it; the kernel may take a moment to let it go.
        for (int i = 0; i < 200 && ::rmdir(folder.c_str()) != 0 && errno == EBUSY; ++i) shortPause();
    }
};

bool Job::makeCgroups(const JobLimits& limits) {
    const std::string name =
        "/zorv-job-" + std::to_string(::getpid()) + "-" + std::to_string(jobCounter.fetch_add(1));
    std::string v2Folder;  // a v2 cgroup made for one controller serves the other too
    for (const char* controller : {"pids", "memory"}) {
        const bool pids = std::strcmp(controller, "pids") == 0;
        bool v2 = false;
        const std::string parent = ownCgroupFolder(controller, v2);
        if (parent.empty()) continue;
        const std::string folder = parent + name;
        const bool fresh = !(v2 && folder == v2Folder);
        if (fresh && ::mkdir(folder.c_str(), 0700) != 0) continue;
        const std::string limitFile = pids ? "pids.max" : (v2 ? "memory.max" : "memory.limit_in_bytes");
        const std::string value = std::to_string(pids ? uint64_t{limits.maxProcesses} : limits.memoryBytes);
        if (!writeSmall(folder + "/" + limitFile, value)) {
            if (fresh) ::rmdir(folder.c_str());
            continue;
        }
        (pids ? processCap_ : jobMemory_) = true;
        if (!fresh) continue;
        auto group = std::make_unique<Cgroup>();
        group->folder = folder;
        group->procs = UniqueFd(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (!group->procs.valid()) return false;
        if (v2) v2Folder = folder;
        cgroups_.push_back(std::move(group));
    }
    cgroupOk_ = !cgroups_.empty();
    return true;
}

Job::Job(Key) {}

std::unique_ptr<Job> Job::create(const JobLimits& limits, JobMode mode) {
    auto job = std::make_unique<Job>(Key{});
    job->limits_ = limits;
    // Orphans of the job are handed to the host, not to init, so they stay findable.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return nullptr;
    if (mode == JobMode::Automatic && !job->makeCgroups(limits)) return nullptr;
    return job;
}

Job::~Job() {
    terminate();
    cgroups_.clear();
    if (childPid_ >= 0) unregisterChild(childPid_);
}

std::string Job::missingGuarantees() const {
    std::string missing;
    auto add = [&](const char* text) {
        if (!missing.empty()) missing += "; ";
        missing += text;
    };
    if (!processCap_) add("no limit on the number of processes");
    if (!jobMemory_) add("memory limited per process (RLIMIT_DATA), not for the job as a whole");
    if (!cgroupOk_) add("membership found by walking /proc, not by a cgroup");
    return missing;
}

namespace {

// Everything the child needs between fork and exec, prepared before the fork:
// the child only makes system calls, it allocates nothing and takes no lock.
struct ChildSetup {
    int parentPid;
    int statusFd;
    std::vector<int> cgroupProcs;
    bool limitData;
    uint64_t dataBytes;
    int niceValue;
    int stdinFd, stdoutFd, stderrFd;
    int workDirFd;
    int programFd;
    bool script;
    const char* path;
    char* const* argv;
    char* const* envp;
};

[[noreturn]] void childFail(const ChildSetup& s, int error) { forkexec::fail(s.statusFd, error); }

[[noreturn]] void childMain(const ChildSetup& s) {
    if (::setsid() < 0) childFail(s, errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(s, errno);
    if (::getppid() != s.parentPid) childFail(s, ESRCH);  // the host is already gone
    for (const int procs : s.cgroupProcs) {
        if (::write(procs, "0", 1) != 1) childFail(s, errno);
    }
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0) childFail(s, errno);
    if (s.limitData) {
        const rlimit data{s.dataBytes, s.dataBytes};
        if (::setrlimit(RLIMIT_DATA, &data) != 0) childFail(s, errno);
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < s.niceValue && ::setpriority(PRIO_PROCESS, 0, s.niceValue) != 0) {
        childFail(s, errno);
    }
    if (!forkexec::placeStandardHandles(s.stdinFd, s.stdoutFd, s.stderrFd)) childFail(s, errno);
    if (::fchdir(s.workDirFd) != 0) childFail(s, errno);
    forkexec::restoreDefaultSignals();
    // Everything above 2 closes at exec; the status pipe stays open until then.
    if (!forkexec::closeAboveStandardAtExec()) childFail(s, errno);
    if (s.programFd >= 0) {
        if (s.script && ::fcntl(s.programFd, F_SETFD, 0) != 0) childFail(s, errno);
        ::execveat(s.programFd, "", s.argv, s.envp, AT_EMPTY_PATH);
    } else {
        ::execve(s.path, s.argv, s.envp);
    }
    childFail(s, errno);
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::unique_ptr<ChildProcess> Job::spawn(const SpawnRequest& request, int& errorNumber) {
    errorNumber = 0;
    if (childPid_ >= 0) {
        errorNumber = EBUSY;
        return nullptr;
    }
    std::vector<std::string> args{request.programPath};
    args.insert(args.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(request.environment);

    bool script = false;
    if (request.programFd >= 0) {
        char head[2];
        script = ::pread(request.programFd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
    }
    UniqueFd workDir(::open(request.workDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!workDir.valid()) {
        errorNumber = errno;
        return nullptr;
    }
    UniqueFd statusRead, statusWrite;
    if (!makePipe(statusRead, statusWrite)) {
        errorNumber = errno;
        return nullptr;
    }
    ChildSetup setup{static_cast<int>(::getpid()), statusWrite.get(), {}, !jobMemory_, limits_.memoryBytes,
                     limits_.niceValue, request.stdinFd, request.stdoutFd, request.stderrFd, workDir.get(),
                     request.programFd, script, request.programPath.c_str(), argv.data(), envp.data()};
    for (const auto& group : cgroups_) setup.cgroupProcs.push_back(group->procs.get());

    forkexec::Forked child = forkexec::forkAndExec(
        statusRead, statusWrite, [](const void* s) { childMain(*static_cast<const ChildSetup*>(s)); }, &setup);
    if (child.pid < 0) {
        errorNumber = child.error;
        return nullptr;
    }
    const int pid = child.pid;
    UniqueFd pidfd = std::move(child.pidfd);
    childPid_ = pid;
    ProcStat st;
    if (readProcStat(pid, st)) childStart_ = st.startTime;
    registerChild(pid);
    return std::make_unique<ChildProcess>(pid, std::move(pidfd));
}

bool Job::collect(std::vector<Member>& found) {
    found.clear();
    auto add = [&](const ProcStat& st) {
        for (const Member& m : found) {
            if (m.pid == st.pid) return false;
        }
        found.push_back({st.pid, st.startTime, st.parent, st.state});
        return true;
    };
    if (cgroupOk_) {
        std::string text;
        if (!readSmall(cgroups_.front()->folder + "/cgroup.procs", text)) return false;
        for (const int pid : parsePidList(text)) {
            ProcStat st;
            if (readProcStat(pid, st)) add(st);
        }
    } else if (childPid_ >= 0) {
        // The whole process table, then the members: the child's session, orphans
        // handed to the host after leaving their session, what was seen before,
        // and everything below any of them.
        const int host = static_cast<int>(::getpid());
        ProcStat self;
        const int hostSession = readProcStat(host, self) ? self.session : -1;
        std::vector<ProcStat> table;
        const std::vector<int> pids = listProcessIds();
        if (pids.empty()) return false;
        for (const int pid : pids) {
            ProcStat st;
            if (readProcStat(pid, st)) table.push_back(st);
        }
        for (const ProcStat& st : table) {
            const bool child = st.pid == childPid_ && st.startTime == childStart_;
            const bool session = st.session == childPid_;
            const bool orphan = st.parent == host && st.session != hostSession && st.startTime >= childStart_ &&
                                !isOtherJobsChild(st.pid, childPid_);
            const bool seen = std::any_of(known_.begin(), known_.end(), [&](const Member& m) {
                return m.pid == st.pid && m.startTime == st.startTime;
            });
            if (child || session || orphan || seen) add(st);
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcStat& st : table) {
                const bool below = std::any_of(found.begin(), found.end(), [&](const Member& m) {
                    return m.pid == st.parent;
                });
                if (below && add(st)) grew = true;
            }
        }
    }
    // Remember every member, to find it again after it lost its parent, and to
    // reap it once it has ended.
    known_.erase(std::remove_if(known_.begin(), known_.end(),
                                [](const Member& m) { return !sameProcess(m.pid, m.startTime); }),
                 known_.end());
    for (const Member& m : found) {
        if (!std::any_of(known_.begin(), known_.end(), [&](const Member& k) { return k.pid == m.pid; })) {
            known_.push_back(m);
        }
    }
    return true;
}

void Job::reapZombies() {
    const int host = static_cast<int>(::getpid());
    for (const Member& m : known_) {
        if (m.pid == childPid_ && m.startTime == childStart_) continue;  // the ChildProcess reaps it
        ProcStat st;
        if (readProcStat(m.pid, st) && st.startTime == m.startTime && st.parent == host && st.state == 'Z') {
            ::waitpid(m.pid, nullptr, WNOHANG);
        }
    }
}

std::vector<Job::Member> Job::members() {
    std::vector<Member> found;
    collect(found);
    return found;
}

void Job::terminate() {
    std::vector<Member> found;
    for (int round = 0; round < 2000; ++round) {
        const bool ok = collect(found);
        reapZombies();
        bool alive = false;
        for (const Member& m : found) {
            if (m.state == 'Z' || m.state == 'X') continue;
            alive = true;
            killChecked(m.pid, m.startTime);
        }
        // A member that ended while its parent was still exiting is handed to
        // the host only after the parent has left the job: keep reaping until
        // every member seen is gone, not only until none is alive.
        const bool leftOver = std::any_of(known_.begin(), known_.end(), [this](const Member& m) {
            return !(m.pid == childPid_ && m.startTime == childStart_) && sameProcess(m.pid, m.startTime);
        });
        if (ok && !alive && !leftOver) break;
        shortPause();
    }
    reapZombies();  // those that ended in the last round
}

bool Job::isEmpty() {
    std::vector<Member> found;
    const bool ok = collect(found);
    reapZombies();
    if (!ok) return false;
    return std::none_of(found.begin(), found.end(), [](const Member& m) { return m.state != 'Z' && m.state != 'X'; });
}

ChildProcess::~ChildProcess() {
    if (reaped_) return;
    kill();
    reap(true);
}

bool ChildProcess::reap(bool wait) {
    if (reaped_) return true;
    if (wait) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, 2000);
    }
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0) {
        if (errno == ECHILD) reaped_ = true;  // no longer a child to wait for
        return reaped_;
    }
    if (info.si_pid != 0) reaped_ = true;
    return reaped_;
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::kill() {
    if (!reaped_) pidfdKill(pidfd_.get());
}

}  // namespace platform
