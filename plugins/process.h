#pragma once
// The plugin's child process and the byte transport to and from it: whole
// protocol lines go to the child's standard input, its standard output is read
// for the line reader, its standard error is read and thrown away. The child
// runs in a job (platform/job.h) that limits it and ends it together with
// everything it started. No operation blocks on the child; failures are false
// results, never exceptions, log lines or console text.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/localfile.h"  // UniqueFd

namespace plugins {

struct Package;

constexpr size_t kMaxQueuedLine = 0x200000;      // one queued line, 2,097,152 bytes
constexpr size_t kMaxQueuedTotal = 0x200000;     // all queued bytes not yet written
constexpr size_t kMaxWriteChunk = 0x10000;       // one write call
constexpr int kStdinPipeBuffer = 0x10000;        // the kernel buffer of the stdin pipe
constexpr size_t kReadChunk = 4096;              // one read call on the child's output
constexpr size_t kMaxStdoutPerRead = 0x200004;   // taken from stdout per readStdout
constexpr size_t kMaxStderrPerDrain = 0x4000;    // taken from stderr per drainStderr
constexpr size_t kMaxCommandLine = 0x7fff;       // the command line must be shorter

// The folders the environment names: the Windows folder and the system folder
// of the player's platform become these.
extern const char16_t kWindowsFolder[];
extern const char16_t kSystemFolder[];

class PluginProcess {
public:
    PluginProcess();
    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    // Starts the package's program in its job, with the folders "temp" and "work"
    // below the data folder, the plugin environment and "work" as its working
    // folder. startTime (monotonic nanoseconds) is set just before the process is
    // created. False: not started (also when a process was started before).
    bool start(const Package& package, const std::u16string& dataFolder, int64_t& startTime);
    // What start does, for a program given by its pinned descriptor (-1: run by
    // path), its absolute path in UTF-8 and its arguments (the manifest's
    // "command" from the second element on).
    bool startProgram(int programFd, const std::string& programPath, const std::vector<std::string>& arguments,
                      const std::u16string& dataFolder, int64_t& startTime);

    // Queues one complete protocol line (its bytes are taken over). False: refused;
    // the line is zeroed and released and the queue is as it was.
    bool sendLine(std::string line);
    // Moves queued bytes into the pipe without waiting. False: the pipe failed.
    bool pumpWrites();
    // Appends what standard output holds right now (at most 2,097,156 bytes).
    // True also when nothing was there or the child closed its end.
    bool readStdout(std::string& destination);
    // Reads and discards what standard error holds right now (at most 16,384 bytes).
    bool drainStderr();
    // True when a process was started and has not ended.
    bool isRunning();
    // True when there is no job or no process is left in it; false when unknown.
    bool jobIsEmpty();
    // Waits at most maxMs (on the clock seam) until standard output or standard
    // error has bytes, the process ends, or, while lines are queued, standard
    // input takes more; ends at once when none of them can happen any more.
    void waitForActivity(int64_t maxMs);
    // Waits at most maxMs until the process ends; a plain sleep once it has
    // been seen to end (or was never started).
    void waitForExit(int64_t maxMs);
    // Ends the job once; later calls do nothing.
    void stop();

    // Which guarantees of the job Linux could not give here; empty when all hold
    // or when no job was made.
    std::string jobShortfalls() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The environment block: exactly seven entries in this order, each ended by a
// NUL, and one further NUL; nothing of the host's environment. Empty on failure.
std::u16string pluginEnvironment(const std::u16string& dataFolder);

// The child's standard input: an anonymous pipe in place of a named one, so
// nothing else can connect to it. The server end (the host's, for writing) is
// non-blocking; both ends are close-on-exec.
bool createStdinPipe(platform::UniqueFd& server, platform::UniqueFd& client);

// Appends to destination (when given) what the pipe holds right now, at most
// limit bytes, in reads of at most 4096 bytes. True when the child closed its end.
bool readAvailable(int fd, std::string* destination, size_t limit);

// Overwrites every byte of the string with 0; the length stays as it was.
// Used for protocol lines once they are written or refused, so request text
// (which may hold a password) does not linger in freed memory.
void wipe(std::string& bytes);

}  // namespace plugins
