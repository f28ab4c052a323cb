// A stand-in plugin for the tests. Its arguments are steps run in order, each
// "name" or "name=value"; after the last step it exits 0. Add a behaviour by
// adding a row to the step table.
//   report          one JSON line: argv, environment, cwd, open descriptors, nice, core limit
//   echo            copies standard input to standard output, line by line, until its end
//   count-stdin     reads standard input to its end, then prints {"stdinBytes":N,"sum":S}
//   print=TEXT      prints TEXT and a line feed
//   sleep=MS        sleeps
//   close-stdout    closes standard output
//   stderr=N        writes N bytes to standard error
//   spawn-tree      starts a child, its grandchild that calls setsid, and a
//                   grandchild whose parent exits at once, then prints their {"pids":[...]}
//   fork=N          starts N children that wait forever, then prints {"forked":K,"error":E}
//   exit=N          exits with code N at once
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;

std::vector<std::string> gArgv;

void printLine(const std::string& text) {
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(1, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void report(const std::string&) {
    Json r;
    r["argv"] = gArgv;
    Json env = Json::array();
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    r["env"] = env;
    char cwd[4096];
    r["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
    r["fds"] = openDescriptors();
    errno = 0;
    r["nice"] = getpriority(PRIO_PROCESS, 0);
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    r["core"] = core.rlim_cur;
    r["pid"] = getpid();
    printLine(r.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void echo(const std::string&) {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            printLine(pending.substr(0, lf));
            pending.erase(0, lf + 1);
        }
    }
}

void countStdin(const std::string&) {
    uint64_t total = 0, sum = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        for (ssize_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(buf[i]);
    }
    printLine(Json{{"stdinBytes", total}, {"sum", sum}}.dump());
}

[[noreturn]] void waitForever() {
    for (;;) pause();
}

// Each process of the tree writes its pid into the pipe.
void spawnTree(const std::string&) {
    int fds[2];
    if (pipe(fds) != 0) return;
    auto tell = [&] {
        const int pid = getpid();
        (void)!write(fds[1], &pid, sizeof pid);
    };
    for (int i = 0; i < 2; ++i) {
        if (fork() == 0) {
            if (i == 0) tell();  // the second child exits at once and is not told
            if (i == 0 && fork() == 0) {  // the grandchild that leaves the session
                setsid();
                tell();
                waitForever();
            }
            if (i == 1 && fork() == 0) {  // the grandchild that loses its parent
                tell();
                waitForever();
            }
            if (i == 1) _exit(0);
            waitForever();
        }
    }
    close(fds[1]);
    std::vector<int> pids;
    int pid;
    while (pids.size() < 3 && read(fds[0], &pid, sizeof pid) == sizeof pid) pids.push_back(pid);
    close(fds[0]);
    printLine(Json{{"pids", pids}}.dump());
}

void forkMany(const std::string& value) {
    const int wanted = std::atoi(value.c_str());
    int forked = 0, error = 0;
    for (int i = 0; i < wanted; ++i) {
        const pid_t pid = fork();
        if (pid == 0) waitForever();
        if (pid < 0) {
            error = errno;
            break;
        }
        ++forked;
    }
    printLine(Json{{"forked", forked}, {"error", error}}.dump());
}

void stderrBytes(const std::string& value) {
    const std::string chunk(4096, 'e');
    for (long left = std::atol(value.c_str()); left > 0;) {
        const ssize_t n = write(2, chunk.data(), static_cast<size_t>(std::min<long>(left, 4096)));
        if (n <= 0) break;
        left -= n;
    }
}

struct Step {
    const char* name;
    std::function<void(const std::string&)> run;
};

const Step kSteps[] = {
    {"report", report},
    {"echo", echo},
    {"count-stdin", countStdin},
    {"print", [](const std::string& v) { printLine(v); }},
    {"sleep", [](const std::string& v) { usleep(static_cast<useconds_t>(std::atol(v.c_str()) * 1000)); }},
    {"close-stdout", [](const std::string&) { close(1); }},
    {"stderr", stderrBytes},
    {"spawn-tree", spawnTree},
    {"fork", forkMany},
    {"exit", [](const std::string& v) { _exit(std::atoi(v.c_str())); }},
};

}  // namespace

int main(int argc, char** argv) {
    gArgv.assign(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        bool known = false;
        for (const Step& step : kSteps) {
            if (name == step.name) {
                step.run(value);
                known = true;
                break;
            }
        }
        if (!known) {
            std::fprintf(stderr, "fake_plugin: unknown step %s\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}
