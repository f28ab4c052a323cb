// What a check run of examples/sample costs beyond the plugin's own time.
//
// First the tool checks a copy of the sample package whose program records every
// line it is sent; then, round by round, the whole tool (one process, as a user
// starts it) and a small replay of the recorded lines to the sample program
// alone (started the same way, with the same seven environment entries and a
// fresh data folder, each answer awaited before the next request) take turns.
// Printed: the medians of each side, the median of the differences of the
// pairs, the median ratio, and the start and exit of the tool without
// arguments. The same for a "--prehrat" run, which plays the sample's local
// WAV file.
//
//   check_bench [rounds [tool]]     (default 21 rounds, the tool of this build)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kSample = std::string(ZORV_SOURCE_DIR) + "/examples/sample";
const std::string kBenchDir = ZORV_BENCH_DIR;
std::string gTool = ZORV_TOOL_PATH;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts argv with the environment, working folder and standard handles given
// (-1: /dev/null) and answers its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>* environment,
            const std::string& workDir, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    std::vector<char*> args, env;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (environment != nullptr) {
        for (const std::string& e : *environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(),
                              environment != nullptr ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start + 1));
    return out;
}

// The sample package with a program that records each line it is sent into
// transcript and then runs the sample program itself.
std::string recordingPackage(const std::string& transcript) {
    const std::string pkg = kBenchDir + "/check_bench_package";
    fs::remove_all(pkg);
    fs::create_directory(pkg);
    fs::copy_file(kSample + "/plugin.json", pkg + "/plugin.json");
    writeFile(pkg + "/sample.exe",
              "#!/usr/bin/python3\n"
              "import runpy, sys\n"
              "class Recorder:\n"
              "    def __init__(self, inner, log): self.inner, self.log = inner, log\n"
              "    def readline(self):\n"
              "        line = self.inner.readline()\n"
              "        self.log.write(line)\n"
              "        self.log.flush()\n"
              "        return line\n"
              "    def __getattr__(self, name): return getattr(self.inner, name)\n"
              "sys.stdin = Recorder(sys.stdin, open(" + Json(transcript).dump() + ", 'w', encoding='utf-8'))\n"
              "runpy.run_path(" + Json(kSample + "/sample.exe").dump() + ", run_name='__main__')\n");
    fs::permissions(pkg + "/sample.exe", fs::perms::owner_all);
    return pkg;
}

// The lines the tool sends the plugin in one run with these arguments.
std::vector<std::string> record(const std::vector<std::string>& extra) {
    const std::string transcript = kBenchDir + "/check_bench_transcript.txt";
    std::vector<std::string> argv = {gTool, recordingPackage(transcript)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (waitFor(spawn(argv, nullptr, "", -1, -1)) != 0) throw std::runtime_error("the recorded check run failed");
    std::vector<std::string> sent = lines(readFile(transcript));
    if (sent.empty()) throw std::runtime_error("nothing was recorded");
    return sent;
}

// The recorded lines sent to the sample program alone: each answer is read
// before the next line goes out, notifications are only written, and the
// program is waited for after its shutdown answer.
void replay(const std::vector<std::string>& sent) {
    char folderTemplate[] = "/tmp/check-bench-XXXXXX";
    const std::string data = ::mkdtemp(folderTemplate);
    fs::create_directory(data + "/temp");
    fs::create_directory(data + "/work");
    const std::vector<std::string> environment = {
        "ZORV_PLUGIN_DATA=" + data, "ZORV_PLUGIN_ENCODING=UTF-8", "PATH=/usr/bin", "SYSTEMROOT=/usr",
        "TEMP=" + data + "/temp",   "TMP=" + data + "/temp",      "WINDIR=/usr"};
    int toPlugin[2], fromPlugin[2];
    if (::pipe2(toPlugin, O_CLOEXEC) != 0 || ::pipe2(fromPlugin, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const pid_t pid = spawn({kSample + "/sample.exe"}, &environment, data + "/work", toPlugin[0], fromPlugin[1]);
    ::close(toPlugin[0]);
    ::close(fromPlugin[1]);
    std::string pending;
    for (const std::string& recorded : sent) {
        Json request = Json::parse(recorded);
        // The hello names the data folder; every other line goes out as the tool sent it.
        std::string line = recorded;
        if (request.value("method", "") == "hello") {
            request["params"]["dataDirectory"] = data;
            line = request.dump() + "\n";
        }
        if (::write(toPlugin[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write to the plugin failed");
        if (!request.contains("id")) continue;
        for (bool answered = false; !answered;) {
            size_t end;
            while (!answered && (end = pending.find('\n')) != std::string::npos) {
                answered = Json::parse(pending.substr(0, end)).value("id", Json()) == request["id"];
                pending.erase(0, end + 1);
            }
            if (answered) break;
            char buffer[65536];
            const ssize_t n = ::read(fromPlugin[0], buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("the plugin ended before answering");
            pending.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(toPlugin[1]);
    ::close(fromPlugin[0]);
    waitFor(pid);
    fs::remove_all(data);
}

void tool(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {gTool, kSample};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (waitFor(spawn(argv, nullptr, "", -1, -1)) != 0) throw std::runtime_error("the check run failed");
}

void toolAlone() { waitFor(spawn({gTool}, nullptr, "", -1, -1)); }

double timed(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return msSince(start);
}

void compare(const char* title, const std::vector<std::string>& extra, int rounds) {
    const std::vector<std::string> sent = record(extra);
    size_t requests = 0;
    for (const std::string& line : sent) requests += Json::parse(line).contains("id") ? 1 : 0;
    std::vector<double> tools, plugins, extras, ratios, bare;
    tool(extra);  // warm-up of both sides
    replay(sent);
    for (int i = 0; i < rounds; ++i) {
        const double t = timed([&] { tool(extra); });
        const double p = timed([&] { replay(sent); });
        bare.push_back(timed(toolAlone));
        tools.push_back(t);
        plugins.push_back(p);
        extras.push_back(t - p);
        ratios.push_back(t / p);
    }
    std::printf("%s: %zu requests, %zu lines, %d alternating rounds (medians)\n", title, requests, sent.size(),
                rounds);
    std::printf("  check run:                  %7.1f ms\n", median(tools));
    std::printf("  plugin alone, same lines:   %7.1f ms\n", median(plugins));
    std::printf("  added by the tool:          %7.1f ms (median of the pairs' differences)\n", median(extras));
    std::printf("  ratio (check run / plugin): %7.2f\n", median(ratios));
    std::printf("  tool without arguments:     %7.1f ms\n", median(bare));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    if (argc > 2) gTool = argv[2];
    try {
        compare("check run", {}, rounds);
        compare("check run with --prehrat", {"--prehrat"}, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "check_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
