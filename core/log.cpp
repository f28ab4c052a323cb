/*
 * Writes time-stamped lines to a log file and rotates it into numbered parts as it grows. An
 * ordinary thread takes the log's mutex, writes out what the audio thread has queued and then its
 * own line. The audio thread only tries the queue's mutex and counts the lines it has to drop.
 * Where both mutexes are held, the log's is taken first; it guards the file, its path and the
 * rotation counters.
 */
#include "core/log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/immortal.h"
#include "core/text.h"
#include "platform/localfile.h"
#include "platform/tree.h"

thread_local bool isAudioThread = false;

namespace {

constexpr int64_t kRotateBytes = 1048576;
constexpr int kMaxParts = 200;
constexpr int64_t kPartMaxAgeTicks = 1728000000000LL;  // 48 hours in 100 ns
constexpr size_t kLineTextBytes = 1024;
constexpr size_t kAudioTextBytes = 500;
constexpr size_t kAudioQueueSize = 64;
constexpr size_t kMaxEnvChars = 260;
constexpr size_t kMaxModuleChars = 259;

const char* const kContinuationLine = "===== pokracovani (predchozi cast je v zorv.log.1) =====";
const char* const kCapLine =
    "!! log narazil na strop 200 casti - nejstarsi cast smazana, i kdyz je mladsi nez 48 h";
const char* const kRotationFailedLine = "!! rotace logu se nepovedla (drzi ho jiny proces?) - log roste dal";
const char* const kStartRotationFailedLine = "!! rotace logu pri startu se nepovedla - log pokracuje a roste dal";

struct LogFile {
    std::mutex mutex;
    platform::UniqueFd file;
    std::string path;
    int64_t bytesWritten = 0;
    int64_t rotationBase = 0;
    // Set while a rotation writes its own notes through writeLogLine, so that they cannot start
    // another rotation inside the first.
    bool rotating = false;
};

struct AudioLogEntry {
    platform::LocalTime time;
    unsigned long threadId = 0;
    char text[kAudioTextBytes] = {};
};

struct AudioLogQueue {
    std::array<AudioLogEntry, kAudioQueueSize> entries;
    // Written under the queue's mutex, but read without it by the flush's quick
    // test, so it is atomic.
    std::atomic<size_t> count{0};
    std::mutex mutex;
    // Raised also when the try-lock failed, so without the mutex; hence atomic.
    std::atomic<int64_t> dropped{0};
    // The copy that is written out; used only under the log's mutex.
    std::array<AudioLogEntry, kAudioQueueSize> copy;
};

LogFile& theLog() { return immortal<LogFile>(); }
AudioLogQueue& theQueue() { return immortal<AudioLogQueue>(); }

// "<LOCALAPPDATA>/Zorv", or "." when the variable is unset, empty or 260
// characters or longer. The folder is created 0700 and must be ours; empty when
// it is not (the log then stays closed).
std::string logFolder() {
    const char* value = std::getenv("LOCALAPPDATA");
    const std::string local = value != nullptr ? value : "";
    const size_t chars = utf8ToWide(local).size();
    if (chars == 0 || chars >= kMaxEnvChars) return ".";
    const std::string folder = local + "/Zorv";
    return platform::makePrivateDir(folder) != platform::MakeDirResult::Refused ? folder : std::string();
}

void writeLogLine(const platform::LocalTime& t, unsigned long threadId, const char* text);

// The caller must hold the log's mutex. It is not recursive, so code that already holds it writes
// through here and not through logLine, which would lock it again.
void logRawLine(const char* text) { writeLogLine(platform::localTimeNow(), platform::currentThreadId(), text); }

std::string partPath(const std::string& path, int n) { return path + "." + std::to_string(n); }

// Shifts the parts up by one and moves the log to part 1. Part 1 is never
// deleted to make room: when the shift could not move it, the final move fails
// and the rotation is reported as failed, so no history is lost.
bool rotateLogFiles(const std::string& path, bool* capHit) {
    const int64_t cutoff = platform::systemTimeTicks() - kPartMaxAgeTicks;
    for (int n = 1; n <= kMaxParts; ++n) {
        platform::FileInfo info;
        const std::string part = partPath(path, n);
        // Age counts from a part's last write, and expired parts go first so that they do not
        // count towards the cap.
        if (platform::statPath(part, false, info) && info.lastWriteTicks < cutoff) platform::removeFile(part);
    }
    // A part 200 that the age pass left in place has to go to make room for part 199; this is what
    // the cap line reports.
    if (platform::removeFile(partPath(path, kMaxParts)) && capHit != nullptr) *capHit = true;
    // Runs downwards so that each target has just been vacated: 199 moves to 200 first, 1 to 2
    // last. Upwards, part 1 would find part 2 still there, and the move does not replace. Results
    // are ignored because numbers may be missing.
    for (int n = kMaxParts - 1; n >= 1; --n) platform::moveFileNoReplace(partPath(path, n), partPath(path, n + 1));
    return platform::moveFileNoReplace(path, partPath(path, 1));
}

void rotateWhileWriting(LogFile& log) {
    log.rotating = true;
    log.file.reset();
    bool capHit = false;
    const bool rotated = rotateLogFiles(log.path, &capHit);
    // Opened again whether or not the move worked, since without a file every later line would be
    // dropped.
    log.file = platform::openForAppendPrivate(log.path);
    log.bytesWritten = 0;
    if (rotated) {
        log.rotationBase = 0;
        logRawLine(kContinuationLine);
        if (capHit) logRawLine(kCapLine);
    } else {
        // The count restarts at 0 but the threshold grows, so after one failure the next attempt
        // comes only when more than 2 MiB have been written.
        log.rotationBase += kRotateBytes;
        logRawLine(kRotationFailedLine);
    }
    log.rotating = false;
}

// Called with the log's mutex held.
void writeLogLine(const platform::LocalTime& t, unsigned long threadId, const char* text) {
    LogFile& log = theLog();
    if (!log.file) return;
    // The 64 extra bytes hold what surrounds the text: 23 for the time, up to 25 for a 64-bit
    // thread id with its brackets and spaces, the newline and the terminator.
    char line[kLineTextBytes + 64];
    int n = std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u.%03u [t%lu] %s\n", t.year, t.month,
                          t.day, t.hour, t.minute, t.second, t.millisecond, threadId, text);
    if (n < 0) return;
    // snprintf answers the length it needed, not what it stored. A cut line gives up its last byte
    // for a newline, so the next line still starts on its own.
    if (static_cast<size_t>(n) >= sizeof line) {
        n = static_cast<int>(sizeof line - 1);
        line[n - 1] = '\n';
    }
    const int64_t written = platform::writeAll(log.file.get(), line, static_cast<size_t>(n));
    if (written > 0) log.bytesWritten += written;
    // Tested after the write, so a part can exceed 1 MiB by the line that crossed the limit.
    if (!log.rotating && log.file && !log.path.empty() && log.bytesWritten > log.rotationBase + kRotateBytes)
        rotateWhileWriting(log);
}

// Called with the log's mutex held.
void flushAudioLogQueue() {
    AudioLogQueue& q = theQueue();
    // Keeps ordinary lines off the queue's mutex when nothing waits. A line queued just after this
    // test is picked up by the next flush.
    if (q.count.load() == 0 && q.dropped.load() == 0) return;
    size_t n = 0;
    {
        // Held only for the copy, not for the file writes below, because the audio thread drops
        // its line whenever it finds this mutex taken.
        std::lock_guard<std::mutex> lock(q.mutex);
        n = q.count.load();
        for (size_t i = 0; i < n; ++i) q.copy[i] = q.entries[i];
        q.count.store(0);
    }
    for (size_t i = 0; i < n; ++i) writeLogLine(q.copy[i].time, q.copy[i].threadId, q.copy[i].text);
    // Reads and clears in one step, so a drop counted meanwhile is kept for the next flush.
    const long long dropped = q.dropped.exchange(0);
    if (dropped > 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "!! %lld radku ze zvukoveho vlakna zahozeno (fronta logu plna nebo obsazena) - zvuk kvuli "
                      "logu neceka",
                      dropped);
        logRawLine(text);
    }
}

// The audio thread's path: a try-lock and a fixed entry, never a wait.
void queueAudioLine(const char* text) {
    AudioLogQueue& q = theQueue();
    // Taken when the line is queued, so it shows when the event happened and not when another
    // thread wrote it out.
    const platform::LocalTime now = platform::localTimeNow();
    std::unique_lock<std::mutex> lock(q.mutex, std::try_to_lock);
    const size_t count = q.count.load();
    if (!lock.owns_lock() || count >= kAudioQueueSize) {
        q.dropped.fetch_add(1);
        return;
    }
    AudioLogEntry& e = q.entries[count];
    e.time = now;
    e.threadId = platform::currentThreadId();
    // A text of 600 bytes keeps its first 499, leaving room for the terminator.
    const size_t n = std::min(std::strlen(text), sizeof e.text - 1);
    std::memcpy(e.text, text, n);
    e.text[n] = '\0';
    q.count.store(count + 1);
}

// The program's path cut to 259 UTF-16 characters, as the start line shows it.
std::string shortProgramPath() {
    std::u16string wide = utf8ToWide(platform::programPath());
    if (wide.size() > kMaxModuleChars) {
        size_t n = kMaxModuleChars;
        // If the 259th unit is the first half of a pair, only 258 are kept.
        if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;  // never split a surrogate pair
        wide.resize(n);
    }
    return wideToUtf8(wide);
}

// Reads the last maxBytes of the file, or all of it for 0, and puts a header in front. Needs no
// lock, as it opens the file by path for itself.
std::string readFileTail(const std::string& path, uint64_t maxBytes, const char* label) {
    platform::UniqueFd fd = platform::openRegularForReading(path, nullptr, false);
    if (!fd) return {};
    platform::FileInfo info;
    if (!platform::statFd(fd.get(), info)) return {};
    // The size is taken as a signed 32-bit position: a file of 2 GiB or more is not read.
    if (info.size <= 0 || info.size > INT32_MAX) return {};
    const uint64_t size = static_cast<uint64_t>(info.size);
    const uint64_t want = maxBytes != 0 && maxBytes < size ? maxBytes : size;
    std::string bytes(want, '\0');
    size_t got = 0;
    while (got < want) {
        // For the last 1000 bytes of a 5000-byte file, reading starts at 4000 and moves on by what
        // has arrived.
        const int64_t n = platform::readAt(fd.get(), bytes.data() + got, want - got, size - want + got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    fd.reset();
    if (want < size) {
        // A tail may begin in the middle of a line, so everything up to the first newline is
        // dropped; a tail without a newline becomes empty.
        const size_t lf = bytes.find('\n');
        bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
    }
    char header[512];
    std::snprintf(header, sizeof header, "----- %s: %s -----\n----- soubor %lld B, zkopirovano poslednich %d B -----\n",
                  label, path.c_str(), static_cast<long long>(size), static_cast<int>(bytes.size()));
    return header + bytes;
}

}  // namespace

void logStart(const std::string& application) {
    LogFile& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.file) return;
    const std::string folder = logFolder();
    if (folder.empty()) return;
    log.path = folder + "/zorv.log";
    bool rotationTried = false;
    bool rotated = false;
    platform::FileInfo existing;
    if (platform::statPath(log.path, false, existing) && existing.size > kRotateBytes) {
        rotationTried = true;
        rotated = rotateLogFiles(log.path, nullptr);
    }
    log.file = platform::openForAppendPrivate(log.path);
    if (!log.file) return;
    platform::FileInfo opened;
    // A log that is continued counts from its present size: one of 700 KiB rotates after roughly
    // 324 KiB more.
    log.bytesWritten = rotated || !platform::statFd(log.file.get(), opened) ? 0 : opened.size;
    log.rotationBase = 0;
    const std::string startLine = "===== start: " + application + " | " + shortProgramPath() + " =====";
    logRawLine(truncateUtf8(startLine, kLineTextBytes - 1).c_str());
    if (rotationTried && !rotated) logRawLine(kStartRotationFailedLine);
}

void logLine(const char* format, ...) {
    char text[kLineTextBytes];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    if (isAudioThread) {
        queueAudioLine(text);
        return;
    }
    LogFile& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Queued audio lines go first, so they stand before this later line in the file.
    flushAudioLogQueue();
    writeLogLine(platform::localTimeNow(), platform::currentThreadId(), text);
}

void logSlow(const char* what, const std::string& detail, double elapsedMs, double limitMs) {
    if (elapsedMs >= limitMs) logLine("POMALE: %s %.0f ms - %s", what, elapsedMs, detail.c_str());
}

std::string logTail(uint64_t maxBytes) {
    std::string path;
    {
        LogFile& log = theLog();
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.path.empty()) return {};
        flushAudioLogQueue();
        // The path is copied so that the file is read after the mutex is released and writers are
        // not held up.
        path = log.path;
    }
    return readFileTail(path, maxBytes, "zorv.log");
}

void logStop() {
    LogFile& log = theLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    if (!log.file) return;
    logRawLine("===== konec =====");
    // The path stays set, so logTail can still read the log after it is closed.
    log.file.reset();
}
