/*
 * Makes, names and removes the temporary folders. A test folder's name ends in the cached process
 * id text, which lets the sweep tell this process's folder from those of others. makeTestTempDir
 * sweeps, creates and registers in that order, and the registry deletes what it lists when it is
 * destroyed. The registry's list is read and changed under its mutex.
 */
#include "checker/tempdirs.h"

#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "platform/localtime.h"
#include "platform/tree.h"
#include "plugins/package.h"

namespace {

// Two days, measured against the folder's last write time.
constexpr int64_t kStaleSeconds = 48 * 3600;

// Declared ahead because the registry's destructor calls a function that is defined further down.
struct TestDirRegistry;
void removeRegisteredDirs(TestDirRegistry& registry);

// The registry of test folders; its destruction at process exit removes them.
struct TestDirRegistry {
    std::mutex mutex;
    std::vector<std::u16string> dirs;
    ~TestDirRegistry() { removeRegisteredDirs(*this); }
};

// A function-local static is built on first use and destroyed at normal process exit, which is
// what triggers the removal.
TestDirRegistry& registeredTestDirs() {
    static TestDirRegistry registry;
    return registry;
}

// True for empty text as well, so both callers rule that out first.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace

std::u16string createTempProfile() {
    const std::string guid = platform::newGuidText();
    if (guid.empty()) return {};
    const std::string path = joinPath(platform::systemTempFolder(), "zorv-plugin-check-" + guid);
    // Only a folder made just now counts: an existing one may belong to anybody.
    if (platform::makePrivateDir(path) != platform::MakeDirResult::Created) return {};
    const std::u16string wide = utf8ToWide(path);
    // The folder must lie on a local file system with no link on the way.
    if (!plugins::ensureLocalFolder(wide)) return {};
    return wide;
}

std::string testPidText() {
    std::string value;
    // Ten digits are enough for the largest 32-bit id, 4294967295.
    if (platform::getEnv("ZORV_TEST_PID", value) && !value.empty() && value.size() <= 10 && allDigits(value))
        return value;
    value = std::to_string(platform::currentProcessId());
    platform::setEnv("ZORV_TEST_PID", value);
    return value;
}

// Read once, so a later change of ZORV_TEST_PID can't make the folder name and the sweep's own
// entry disagree.
const std::string& cachedTestPid() {
    static const std::string pid = testPidText();
    return pid;
}

void sweepStaleTestDirs(const std::string& tempFolder, const std::string& name, int64_t maxAgeSeconds) {
    const std::string prefix = "zorv_test_" + name + "_";
    const std::string own = prefix + cachedTestPid();
    const int64_t now = platform::wallClockSeconds();
    std::vector<std::string> stale;
    for (const std::string& entry : platform::listFolder(tempFolder)) {
        if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0 || entry == own) continue;
        // The rest of the name must be a number: sweeping "play" leaves "zorv_test_play_log_12"
        // alone, because "log_12" is not all digits.
        if (!allDigits(entry.substr(prefix.size()))) continue;
        int64_t written = 0;
        // A folder whose age can't be read is kept.
        if (!platform::lastWriteSeconds(joinPath(tempFolder, entry), written)) continue;
        if (now - written > maxAgeSeconds) stale.push_back(entry);
    }
    for (const std::string& entry : stale) platform::removeTree(joinPath(tempFolder, entry));
}

std::u16string makeTestTempDir(const std::string& name, bool own) {
    const std::string temp = platform::systemTempFolder();
    if (own) sweepStaleTestDirs(temp, name, kStaleSeconds);
    const std::string path = joinPath(temp, "zorv_test_" + name + "_" + cachedTestPid());
    // A folder of this name that is not ours (a link, a file, another user's) is refused.
    if (platform::makePrivateDir(path) == platform::MakeDirResult::Refused) return {};
    const std::u16string wide = utf8ToWide(path);
    if (own) {
        TestDirRegistry& registry = registeredTestDirs();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // A repeated request must not list the folder twice for removal.
        if (std::find(registry.dirs.begin(), registry.dirs.end(), wide) == registry.dirs.end())
            registry.dirs.push_back(wide);
    }
    return wide;
}

void removeTree(const std::u16string& path) { platform::removeTree(wideToUtf8(path)); }

namespace {

// The list is swapped out under the lock and the deleting happens after it is released. It also
// makes a second run harmless: after removeTestDirsAtExit the destructor finds an empty list.
void removeRegisteredDirs(TestDirRegistry& registry) {
    std::vector<std::u16string> dirs;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        dirs.swap(registry.dirs);
    }
    std::string keep;
    // Only the presence of the variable counts, not its value.
    if (platform::getEnv("ZORV_TEST_NECHAT", keep)) return;
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) removeTree(*it);
}

}  // namespace

void removeTestDirsAtExit() { removeRegisteredDirs(registeredTestDirs()); }

// Returns a copy taken under the lock, so the caller can walk it while other threads register
// folders.
std::vector<std::u16string> registeredTestDirsSnapshot() {
    TestDirRegistry& registry = registeredTestDirs();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.dirs;
}
