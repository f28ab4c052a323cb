/*
 * Starts one plugin process in a job and carries bytes between it and the host. startProgram
 * prepares the folders, environment, job and pipes before it spawns, and refuses once a process
 * exists. Outgoing lines wait in a queue: sendLine appends and pumpWrites moves them on, so the
 * caller has to keep pumping, typically after waitForActivity, as nothing is written in the
 * background. Output is taken by readStdout and drainStderr as far as it is waiting. The state in
 * Impl has no lock, so calls on one object must not overlap.
 */
#include "plugins/process.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/job.h"
#include "platform/pipes.h"
#include "plugins/package.h"

namespace plugins {

using platform::UniqueFd;

// pluginEnvironment gives the first as SYSTEMROOT and WINDIR, the second as PATH.
const char16_t kWindowsFolder[] = u"/usr";
const char16_t kSystemFolder[] = u"/usr/bin";

namespace {

// Serialises the creation of plugin processes.
std::mutex processCreationLock;

}  // namespace

// queuedTotal equals the sizes of all queued lines minus frontOffset. With lines of 100 and 50
// bytes and 30 bytes of the first written, frontOffset is 30 and queuedTotal 120.
struct PluginProcess::Impl {
    std::unique_ptr<platform::Job> job;
    std::unique_ptr<platform::ChildProcess> process;
    UniqueFd stdinPipe;    // the host's end of the child's standard input, non-blocking
    UniqueFd stdoutRead;   // read end of the child's standard output
    UniqueFd stderrRead;   // read end of the child's standard error
    std::deque<std::string> writeQueue;  // complete lines; the front one is being written
    uint64_t frontOffset = 0;            // bytes of the front line already written
    uint64_t queuedTotal = 0;            // bytes in the queue not yet written
    bool stopRequested = false;

    // Accounts for n bytes written from the front line.
    void account(size_t n) {
        // n must not exceed what is left of the front line: the total would wrap, and the equality
        // that removes the line would be missed. pumpWrites checks this first.
        queuedTotal -= n;
        frontOffset += n;
        if (frontOffset == writeQueue.front().size()) {
            wipe(writeQueue.front());
            writeQueue.pop_front();
            frontOffset = 0;
        }
    }

    // The order matters: the job goes first, so the plugin is ended before its pipes close and
    // gets no chance to act on a closed input.
    ~Impl() {
        job.reset();  // ends every process still in the job
        for (std::string& line : writeQueue) wipe(line);
        writeQueue.clear();
        stderrRead = UniqueFd();
        stdoutRead = UniqueFd();
        stdinPipe = UniqueFd();
        process.reset();
    }
};

PluginProcess::PluginProcess() : impl_(std::make_unique<Impl>()) {}
PluginProcess::~PluginProcess() = default;

// A successful block is never empty, so startProgram can take an empty one as failure. TEMP and
// TMP name the "temp" folder that startProgram creates beforehand.
std::u16string pluginEnvironment(const std::u16string& dataFolder) {
    const std::u16string windows = kWindowsFolder;
    const std::u16string system = kSystemFolder;
    if (windows.empty() || windows.size() > 32767 || system.empty() || system.size() > 32767) return {};
    const std::u16string temp = dataFolder + u"/temp";
    std::u16string block;
    for (const std::u16string& entry : {u"ZORV_PLUGIN_DATA=" + dataFolder, std::u16string(u"ZORV_PLUGIN_ENCODING=UTF-8"),
                                        u"PATH=" + system, u"SYSTEMROOT=" + windows, u"TEMP=" + temp,
                                        u"TMP=" + temp, u"WINDIR=" + windows}) {
        block += entry;
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

// The child reads from this pipe, so client receives the read end. Non-blocking mode is set on the
// host's end alone; the child's reads still block as a program expects of its standard input.
bool createStdinPipe(UniqueFd& server, UniqueFd& client) {
    if (!platform::makePipe(client, server)) return false;
    platform::setPipeBufferSize(server.get(), kStdinPipeBuffer);  // the kernel's default when refused
    return platform::setNonBlocking(server.get());
}

// Asks for the number of waiting bytes first and never reads beyond it, so no read has to wait for
// the child. With 10,000 bytes waiting and a larger limit it reads 4096, 4096 and 1808. A closed
// pipe also gives true, so the end of the child has to be learned from isRunning.
bool readAvailable(int fd, std::string* destination, size_t limit) {
    if (fd < 0) return false;
    size_t waiting = 0;
    switch (platform::bytesWaiting(fd, waiting)) {
        case platform::PeekStatus::Broken: return true;  // nothing more will come
        case platform::PeekStatus::Failed: return false;
        case platform::PeekStatus::Ok: break;
    }
    size_t left = std::min(waiting, limit);
    char buffer[kReadChunk];
    while (left > 0) {
        const long n = platform::readSome(fd, buffer, std::min(left, kReadChunk));
        // Bytes were reported, so getting none is a failure; what was appended before stays in
        // destination.
        if (n <= 0) return false;
        if (destination != nullptr) destination->append(buffer, static_cast<size_t>(n));
        left -= static_cast<size_t>(n);
    }
    return true;
}

void wipe(std::string& bytes) {
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

namespace {

// The entries of an environment block, in UTF-8.
std::vector<std::string> environmentEntries(const std::u16string& block) {
    std::vector<std::string> entries;
    size_t start = 0;
    // Stops at the empty entry made by the final NUL: "A=1", NUL, "B=2", NUL, NUL gives two
    // entries, as the third search finds its NUL right at start.
    for (size_t end; (end = block.find(u'\0', start)) != std::u16string::npos && end > start; start = end + 1) {
        entries.push_back(wideToUtf8(block.substr(start, end - start)));
    }
    return entries;
}

}  // namespace

bool PluginProcess::start(const Package& package, const std::u16string& dataFolder, int64_t& startTime) {
    const std::vector<std::string>& command = package.manifest.command;
    // The first element is the program, passed separately. The min keeps the range valid for an
    // empty command.
    const std::vector<std::string> arguments(command.begin() + std::min<size_t>(command.size(), 1), command.end());
    return startProgram(package.programFd(), package.programPath(), arguments, dataFolder, startTime);
}

bool PluginProcess::startProgram(int programFd, const std::string& programPath,
                                 const std::vector<std::string>& arguments, const std::u16string& dataFolder,
                                 int64_t& startTime) {
    Impl& d = *impl_;
    // A failed spawn leaves process null, so only a successful start blocks another one.
    if (d.process) return false;
    if (!ensureLocalFolder(dataFolder + u"/temp") || !ensureLocalFolder(dataFolder + u"/work")) return false;
    const std::u16string environment = pluginEnvironment(dataFolder);
    if (environment.empty()) return false;

    // The command line as the player's platform would build it, for its length limit.
    std::u16string commandLine = quoteArgument(utf8ToWide(programPath));
    for (const std::string& argument : arguments) {
        commandLine.push_back(u' ');
        commandLine.append(quoteArgument(utf8ToWide(argument)));
    }
    if (commandLine.size() >= kMaxCommandLine) return false;

    d.job = platform::Job::create(platform::JobLimits{});
    if (!d.job) return false;

    // Locals, so every return closes them. A write end kept by the host would hide the end of the
    // child's output, and a kept stdinClient would keep writes from failing after the child is
    // gone.
    UniqueFd stdinClient, stdoutWrite, stderrWrite;
    if (!createStdinPipe(d.stdinPipe, stdinClient)) return false;
    if (!platform::makePipe(d.stdoutRead, stdoutWrite) || !platform::makePipe(d.stderrRead, stderrWrite)) {
        return false;
    }

    platform::SpawnRequest request;
    request.programFd = programFd;
    request.programPath = programPath;
    request.arguments = arguments;
    request.environment = environmentEntries(environment);
    request.workDir = wideToUtf8(dataFolder + u"/work");
    request.stdinFd = stdinClient.get();
    request.stdoutFd = stdoutWrite.get();
    request.stderrFd = stderrWrite.get();

    int error = 0;
    {
        std::lock_guard<std::mutex> lock(processCreationLock);
        // Taken under the lock, so waiting for another plugin's start is not counted. Milliseconds
        // become nanoseconds: 1500 gives 1,500,000,000.
        startTime = platform::monotonicMs() * 1000000;
        d.process = d.job->spawn(request, error);
    }
    // The child ends go out of scope here: from now on the child holds the only
    // write ends of its output pipes.
    return d.process != nullptr;
}

bool PluginProcess::sendLine(std::string line) {
    Impl& d = *impl_;
    // queuedTotal never exceeds the maximum, so the subtraction cannot wrap. With 2,000,000 bytes
    // queued 97,152 remain; a line of 100,000 makes sendLine pump once and is refused if it still
    // does not fit.
    const auto fits = [&] { return line.size() <= kMaxQueuedTotal - d.queuedTotal; };
    if (line.empty() || line.size() > kMaxQueuedLine || (!fits() && (!pumpWrites() || !fits()))) {
        wipe(line);
        return false;
    }
    d.queuedTotal += line.size();
    d.writeQueue.push_back(std::move(line));
    return true;
}

// Writes until the queue is empty or the pipe is full; both give true. If the pipe takes
// everything, a line of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
bool PluginProcess::pumpWrites() {
    Impl& d = *impl_;
    while (!d.writeQueue.empty()) {
        if (!d.stdinPipe.valid()) return false;
        const std::string& front = d.writeQueue.front();
        const size_t remaining = front.size() - d.frontOffset;
        const size_t chunk = std::min(remaining, kMaxWriteChunk);
        const platform::WriteResult r = platform::writeSome(d.stdinPipe.get(), front.data() + d.frontOffset, chunk);
        if (r.status == platform::WriteStatus::WouldBlock) return true;  // the pipe is full; the line waits
        // Zero bytes without WouldBlock would make the loop spin, and more than remaining would
        // break the accounting.
        if (r.status == platform::WriteStatus::Failed || r.bytes == 0 || r.bytes > remaining) return false;
        // May remove the front line, so the reference front must not be used after this.
        d.account(r.bytes);
    }
    return true;
}

// What exceeds the cap stays in the pipe for the next call.
bool PluginProcess::readStdout(std::string& destination) {
    return readAvailable(impl_->stdoutRead.get(), &destination, kMaxStdoutPerRead);
}

// Has to be called regularly even though the text is discarded: a full pipe would block the child
// in its next write to standard error.
bool PluginProcess::drainStderr() { return readAvailable(impl_->stderrRead.get(), nullptr, kMaxStderrPerDrain); }

bool PluginProcess::isRunning() { return impl_->process && impl_->process->running(); }

// Standard input is watched only while lines are queued, because an empty pipe is writable at once
// and would end each wait immediately. A source that does not apply is passed as -1.
void PluginProcess::waitForActivity(int64_t maxMs) {
    const Impl& d = *impl_;
    const platform::WaitItem items[] = {
        {d.stdoutRead.get(), platform::WaitFor::Input},
        {d.stderrRead.get(), platform::WaitFor::Input},
        {d.writeQueue.empty() ? -1 : d.stdinPipe.get(), platform::WaitFor::Output},
        {d.process ? d.process->exitDescriptor() : -1, platform::WaitFor::Exit},
    };
    platform::waitForAny(items, maxMs);
}

void PluginProcess::waitForExit(int64_t maxMs) {
    const int pidfd = impl_->process ? impl_->process->exitDescriptor() : -1;
    // Without a descriptor there is nothing to wait on; sleeping the full time keeps a polling
    // caller from spinning.
    if (pidfd < 0) {
        platform::sleepMs(maxMs);
        return;
    }
    const platform::WaitItem item{pidfd, platform::WaitFor::Exit};
    platform::waitForAny({&item, 1}, maxMs);
}

// Can be false while isRunning is false too, when processes the plugin started outlive it.
bool PluginProcess::jobIsEmpty() { return !impl_->job || impl_->job->isEmpty(); }

// Leaves the pipes and the process object in place, so remaining output can still be read and
// waitForExit and jobIsEmpty can still be used.
void PluginProcess::stop() {
    Impl& d = *impl_;
    if (d.stopRequested) return;
    d.stopRequested = true;
    if (d.job) d.job->terminate();
}

std::string PluginProcess::jobShortfalls() const { return impl_->job ? impl_->job->missingGuarantees() : ""; }

}  // namespace plugins
