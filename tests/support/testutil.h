#pragma once
// Helpers shared by the test suites.
#include <string>
#include <vector>

namespace testutil {

struct RunResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with arguments (no shell), standard input from /dev/null.
RunResult runProgram(const std::vector<std::string>& argv);
// Runs a shell command line; standard output is captured.
RunResult runShell(const std::string& command);

// A fresh folder under the build tree, removed with its contents on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

// Path of the tool and of a helper program built for the tests.
std::string toolPath();
std::string testProgram(const std::string& name);

}  // namespace testutil
