#pragma once
// The tool's throw-away folders under the system temp folder: the plugin's data
// folder of one check session, and the test folders ("zorv_test_<name>_<pid>")
// that receive the player's log during the playback check. Stale test folders
// of earlier runs are swept; the ones made by this process go at exit.
#include <cstdint>
#include <string>
#include <vector>

// A new plugin data folder "zorv-plugin-check-{GUID}", or an empty path.
std::u16string createTempProfile();
// The test folder of this process for the name, or an empty path. With own set,
// stale folders of the name are swept first and the folder is removed at exit.
std::u16string makeTestTempDir(const std::string& name, bool own);
// Removes test folders of the name left by other processes, older than maxAgeSeconds.
void sweepStaleTestDirs(const std::string& tempFolder, const std::string& name, int64_t maxAgeSeconds);
// Removes a file or a folder with everything in it; links are never followed.
void removeTree(const std::u16string& path);
// The test process id text: ZORV_TEST_PID when it holds 1 to 10 digits, else the
// process id (then also stored into ZORV_TEST_PID). Cached for the process.
std::string testPidText();
const std::string& cachedTestPid();
// The exit handler: removes the registered test folders, newest first, unless
// ZORV_TEST_NECHAT is set.
void removeTestDirsAtExit();
// The folders registered for removal at exit, in order of registration.
std::vector<std::u16string> registeredTestDirsSnapshot();
