/*
 * Decides whether the external ffmpeg program can be used and finds it on disk. isFfmpegAvailable
 * keeps its answer briefly and otherwise tests the configured path or, when none is set, the path
 * from startFfmpegSearch. That function has a cache of its own: the first search runs on the
 * caller's thread, later ones on a detached thread that replaces the cached path. Each cache has
 * its own mutex, and where both are held the availability mutex is taken first.
 */
#include "pipeline/ffmpeg/ffmpegsettings.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "core/text.h"
#include "platform/childprocess.h"
#include "platform/clock.h"
#include "platform/immortal.h"
#include "platform/localfile.h"

namespace {

constexpr std::string_view kPluginUrlPrefix = "zorv-plugin://";
// Values of 520 characters and more are not taken (the length the settings
// of the player's own platform read them with).
constexpr size_t kEnvironmentValueLimit = 520;
constexpr size_t kToolPathLimit = 520;
constexpr int64_t kSearchFreshMs = 2000;
constexpr int64_t kAvailabilityFreshMs = 2000;

// Entries are lower case and without the dot, matching the lowered text they are compared with.
// The array size must equal the number of entries: a larger one would add empty entries, which
// match an address that ends in a dot.
constexpr std::array<std::string_view, 43> kNonMediaExtensions = {
    "txt", "log", "json", "xml",  "ini", "cfg", "md",  "pdf", "doc", "docx", "xls",  "xlsx", "jpg",  "jpeg", "png",
    "gif", "bmp", "webp", "ico",  "svg", "tif", "tiff", "zip", "rar", "7z",  "gz",   "tar",  "iso",  "exe",  "dll",
    "sys", "lnk", "url",  "m3u",  "m3u8", "pls", "cue", "srt", "sub", "ass", "vtt",  "html", "htm"};

// The usual install places of the program, tried after the PATH.
constexpr std::array<const char*, 3> kInstallPlaces = {"/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg",
                                                       "/opt/ffmpeg/bin/ffmpeg"};
constexpr const char* kUserInstallTail = "/.local/bin/ffmpeg";  // below $HOME

// An empty path is a valid cached answer, so `searched` is needed to tell "not found" from "not
// yet searched". `searching` is what limits the refresh to one thread.
struct FfmpegSearchCache {
    std::mutex mutex;
    std::u16string path;  // empty: not found
    int64_t tick = 0;     // when the last search completed
    bool searched = false;
    bool searching = false;
};

struct FfmpegAvailability {
    std::mutex mutex;
    std::u16string key;  // the configured path at the last evaluation
    int64_t tick = 0;
    bool evaluated = false;
    bool result = false;
};

std::atomic<FfmpegSearchFunction> searchFunction{nullptr};

std::u16string runSearch() {
    // The pointer is loaded once, so the null test and the call see the same function even if it
    // is replaced meanwhile.
    const FfmpegSearchFunction replaced = searchFunction.load();
    return replaced != nullptr ? replaced() : findFfmpeg();
}

bool isRunnable(const std::u16string& path) { return platform::isRunnableFile(wideToUtf8(path)); }

// The absolute folders of a PATH text, in order.
std::vector<std::u16string> absolutePathEntries(const std::u16string& pathVariable) {
    std::vector<std::u16string> folders;
    size_t start = 0;
    // With "/a::bin:/b" the result is "/a" and "/b": the empty and the relative entry are dropped.
    // The loop ends because start moves one past the size after the last entry.
    while (start <= pathVariable.size()) {
        size_t end = pathVariable.find(u':', start);
        if (end == std::u16string::npos) end = pathVariable.size();
        std::u16string entry = pathVariable.substr(start, end - start);
        // The size test keeps a lone quote, which is both first and last character, from being
        // treated as a pair.
        if (entry.size() > 1 && entry.front() == u'"' && entry.back() == u'"') entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty() && entry.front() == u'/') folders.push_back(std::move(entry));
        start = end + 1;
    }
    return folders;
}

std::u16string toolFolder() {
    const std::u16string exe = utf8ToWide(platform::programPath());
    if (exe.empty() || exe.size() >= kToolPathLimit) return {};
    const size_t slash = exe.find_last_of(u"/\\");
    return slash == std::u16string::npos ? std::u16string() : exe.substr(0, slash);
}

}  // namespace

FfmpegSettings& ffmpegSettings() { return immortal<FfmpegSettings>(); }
void setFfmpegEnabled(bool enabled) { ffmpegSettings().enabled.store(enabled); }
void setFfmpegNoReconnect(bool noReconnect) { ffmpegSettings().noReconnect.store(noReconnect); }
// The string needs the mutex because, unlike the two flags, it is not atomic. A changed path takes
// effect at the next isFfmpegAvailable call, whose remembered key no longer matches.
void setConfiguredFfmpegPath(const std::u16string& path) {
    FfmpegSettings& settings = ffmpegSettings();
    std::lock_guard<std::mutex> lock(settings.pathMutex);
    settings.path = path;
}

bool isFfmpegEnabled() { return ffmpegSettings().enabled.load(); }

bool isNotPluginUrl(const std::string& address) {
    return address.size() <= 13 || address.compare(0, kPluginUrlPrefix.size(), kPluginUrlPrefix) != 0;
}

bool hasMediaLikeExtension(const std::string& address) {
    if (address.empty()) return false;
    // The last dot of the whole address counts, including one in a query or folder name.
    // "a.mp3?x=1" yields "mp3?x=1", which is not listed and so passes: anything unknown is taken
    // as media.
    const size_t dot = address.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = asciiLowerCopy(address.substr(dot + 1));
    for (const std::string_view nonMedia : kNonMediaExtensions) {
        if (extension == nonMedia) return false;
    }
    return true;
}

std::u16string configuredFfmpegPath() {
    FfmpegSettings& settings = ffmpegSettings();
    std::lock_guard<std::mutex> lock(settings.pathMutex);
    return settings.path;
}

std::u16string environmentValue(const std::u16string& name) {
    const char* value = std::getenv(wideToUtf8(name).c_str());
    if (value == nullptr) return {};
    std::u16string wide = utf8ToWide(value);
    // The length is counted after the conversion, in UTF-16 units: 519 are accepted, 520 give an
    // empty result.
    if (wide.size() >= kEnvironmentValueLimit) return {};
    return wide;
}

std::u16string findFfmpegIn(const std::u16string& folder, const std::u16string& pathVariable,
                            const std::vector<std::u16string>& candidates) {
    std::vector<std::u16string> folders;
    if (!folder.empty()) folders.push_back(folder);
    for (std::u16string& entry : absolutePathEntries(pathVariable)) folders.push_back(std::move(entry));
    for (const std::u16string& f : folders) {
        // back() is valid because empty folders were left out above. "/usr/bin/" and "/usr/bin"
        // both give "/usr/bin/ffmpeg".
        const std::u16string program = f + (f.back() == u'/' ? u"ffmpeg" : u"/ffmpeg");
        if (isRunnable(program)) return program;
    }
    for (const std::u16string& candidate : candidates) {
        if (isRunnable(candidate)) return candidate;
    }
    return {};
}

std::u16string findFfmpeg() {
    // PATH is read directly, not through environmentValue, whose length limit would discard a long
    // one entirely.
    const char* path = std::getenv("PATH");
    std::vector<std::u16string> candidates;
    for (const char* place : kInstallPlaces) candidates.push_back(utf8ToWide(place));
    const std::u16string home = environmentValue(u"HOME");
    if (!home.empty() && home.front() == u'/') candidates.push_back(home + utf8ToWide(kUserInstallTail));
    return findFfmpegIn(toolFolder(), path == nullptr ? std::u16string() : utf8ToWide(path), candidates);
}

std::u16string startFfmpegSearch() {
    FfmpegSearchCache& cache = immortal<FfmpegSearchCache>();
    std::unique_lock<std::mutex> lock(cache.mutex);
    if (!cache.searched) {
        // The lock is released while the disk is searched. Two first callers may therefore both
        // search; the second test of `searched` keeps the result stored first, and both return it.
        lock.unlock();
        std::u16string found = runSearch();
        lock.lock();
        if (!cache.searched) {
            cache.path = std::move(found);
            cache.tick = platform::monotonicMs();
            cache.searched = true;
        }
        return cache.path;
    }
    if (platform::monotonicMs() - cache.tick <= kSearchFreshMs) return cache.path;
    if (!cache.searching) {
        // The flag is set under the lock before the thread exists, so a concurrent caller cannot
        // start a second one. This call still returns the old path; a later call sees the new one.
        cache.searching = true;
        try {
            std::thread(ffmpegSearchThread).detach();
        } catch (...) {
            cache.searching = false;  // no thread now; a later call tries again
        }
    }
    return cache.path;
}

void ffmpegSearchThread() {
    FfmpegSearchCache& cache = immortal<FfmpegSearchCache>();
    std::u16string found;
    bool ok = true;
    // An exception leaving a thread's function would end the whole process, so everything is
    // caught here.
    try {
        found = runSearch();
    } catch (...) {
        ok = false;  // out of memory: keep the old result
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (ok) cache.path = std::move(found);
    // The time is renewed after a failed search too, so the next attempt waits until the old path
    // has aged another 2000 ms.
    cache.tick = platform::monotonicMs();
    cache.searching = false;
}

bool namesFileNotFolder(const std::u16string& path) {
    platform::FileInfo info;
    return !path.empty() && platform::statPath(wideToUtf8(path), true, info) && !info.directory;
}

bool isFfmpegAvailable() {
    FfmpegAvailability& memory = immortal<FfmpegAvailability>();
    // The lock is held through the whole evaluation, including a first search, so concurrent
    // callers wait for one answer instead of each working it out.
    std::lock_guard<std::mutex> lock(memory.mutex);
    const int64_t now = platform::monotonicMs();
    std::u16string configured = configuredFfmpegPath();
    // The key comparison makes a new configured path count at once, even within the 2000 ms.
    if (memory.evaluated && now - memory.tick <= kAvailabilityFreshMs && configured == memory.key) return memory.result;
    const std::u16string candidate = configured.empty() ? startFfmpegSearch() : configured;
    memory.result = namesFileNotFolder(candidate);
    memory.tick = now;
    memory.key = std::move(configured);
    memory.evaluated = true;
    return memory.result;
}

void setFfmpegSearchFunctionForTests(FfmpegSearchFunction search) { searchFunction.store(search); }

void resetFfmpegSearchForTests() {
    FfmpegAvailability& memory = immortal<FfmpegAvailability>();
    // The locks are taken in the same order as in isFfmpegAvailable, which calls startFfmpegSearch
    // with its own lock held; the reverse order could deadlock.
    std::lock_guard<std::mutex> availabilityLock(memory.mutex);
    memory.key.clear();
    memory.tick = 0;
    memory.evaluated = false;
    memory.result = false;
    FfmpegSearchCache& cache = immortal<FfmpegSearchCache>();
    std::lock_guard<std::mutex> cacheLock(cache.mutex);
    cache.path.clear();
    cache.tick = 0;
    // `searching` is left alone, because a background search may still be running and clears it
    // itself when it ends.
    cache.searched = false;
}

bool ffmpegSearchRunningForTests() {
    FfmpegSearchCache& cache = immortal<FfmpegSearchCache>();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.searching;
}
