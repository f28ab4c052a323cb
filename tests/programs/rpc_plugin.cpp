// A stand-in plugin that speaks JSON-RPC for the check-run tests. Its first
// argument names a scenario file, its second (optional) a transcript file that
// receives every line the plugin is sent.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

void writeAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Offers its standard output to the test: writes its process id into the file
// at path (through a rename, so it appears whole), waits up to 10 s until the
// test has taken the pipe and removed the file, and exits without an answer.
[[noreturn]] void handOutputAndExit(const std::string& path) {
    std::FILE* f = std::fopen((path + ".part").c_str(), "wb");
    if (f == nullptr) _exit(92);
    std::fprintf(f, "%d", static_cast<int>(getpid()));
    std::fclose(f);
    if (std::rename((path + ".part").c_str(), path.c_str()) != 0) _exit(93);
    for (int i = 0; i < 10000 && access(path.c_str(), F_OK) == 0; ++i) usleep(1000);
    _exit(0);
}

// Answers JSON-RPC requests on standard input as the scenario says, appending
// every received line to the transcript. The scenario maps a method name to one
// action or to a list of actions (the n-th request of that method takes the
// n-th, the last one repeats):
//   {"result": V}          answer with the result V
//   {"error": E}           answer with the error object E
//   {"id": N}              answer under another id
//   {"raw": "TEXT"}        write TEXT as it is instead of an answer
//   {"before": "TEXT"}     write TEXT and a line feed before the answer
//   {"twice": true}        write the answer twice in one write
//   {"hang": true}         never answer
//   {"delayMs": N}         wait before answering
//   {"exit": N}            exit with N instead of answering
//   {"handOutput": PATH}   instead of answering, let the test open standard
//                          output (the process id appears in the file PATH),
//                          then exit 0 once the test has removed PATH
//   {"exitAfter": true}    exit 0 right after the answer
//   {"lingerMs": N}        after the answer, wait N ms before going on
//   {"stay": true}         (shutdown) keep running after the answer
// A method without an entry gets the error -32601; "shutdown" ends the plugin
// after its answer and any linger.
void rpcLoop(const std::string& scenarioPath, const std::string& transcriptPath) {
    std::FILE* in = std::fopen(scenarioPath.c_str(), "rb");
    if (in == nullptr) std::exit(90);
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    std::fclose(in);
    const Json scenario = Json::parse(text);
    std::map<std::string, size_t> calls;
    std::string line;
    int c;
    while (true) {
        line.clear();
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (c == EOF && line.empty()) return;
        if (!transcriptPath.empty()) {
            std::FILE* t = std::fopen(transcriptPath.c_str(), "ab");
            if (t != nullptr) {
                std::fwrite(line.data(), 1, line.size(), t);
                std::fputc('\n', t);
                std::fclose(t);
            }
        }
        const Json request = Json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("id")) continue;  // notifications
        const std::string method = request.value("method", "");
        Json action = Json::object();
        if (scenario.contains(method)) {
            const Json& entry = scenario[method];
            if (entry.is_array()) {
                const size_t k = calls[method]++;
                action = entry.empty() ? Json::object() : entry[std::min(k, entry.size() - 1)];
            } else {
                action = entry;
            }
        } else {
            action = {{"error", {{"code", -32601}, {"message", "method not found"}}}};
        }
        if (action.contains("delayMs")) usleep(static_cast<useconds_t>(action["delayMs"].get<int>() * 1000));
        if (action.value("hang", false)) continue;
        if (action.contains("exit")) std::exit(action["exit"].get<int>());
        if (action.contains("handOutput")) handOutputAndExit(action["handOutput"].get<std::string>());
        Json reply = {{"jsonrpc", "2.0"}, {"id", action.contains("id") ? action["id"] : request["id"]}};
        if (action.contains("error")) {
            reply["error"] = action["error"];
        } else {
            reply["result"] = action.contains("result") ? action["result"] : Json::object();
        }
        std::string out;
        if (action.contains("raw")) {
            out = action["raw"].get<std::string>();
        } else {
            if (action.contains("before")) out += action["before"].get<std::string>() + "\n";
            const std::string answer = reply.dump() + "\n";
            out += answer;
            if (action.value("twice", false)) out += answer;
        }
        writeAll(out);
        if (action.value("exitAfter", false)) std::exit(0);
        if (action.contains("lingerMs")) usleep(static_cast<useconds_t>(action["lingerMs"].get<int>() * 1000));
        if (method == "shutdown" && !action.value("stay", false)) return;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) return 2;
    rpcLoop(argv[1], argc >= 3 ? argv[2] : "");
    return 0;
}
