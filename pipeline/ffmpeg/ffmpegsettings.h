#pragma once
// The external ffmpeg program: its process-wide settings, the two address tests
// that keep plugin addresses and files that are no media away from it, and the
// search for the program. Any thread.
//
// Where the program is looked for, in this order (the first hit wins):
// 1. the folder of the tool's own program file;
// 2. the absolute entries of PATH (split at ':'; an entry wrapped in double
//    quotes loses them; relative and empty entries are skipped);
// 3. the usual install places of Linux, standing in for the per-user and
//    machine-wide install folders of the desktop platform the player comes
//    from: /usr/local/bin/ffmpeg, /usr/bin/ffmpeg, /opt/ffmpeg/bin/ffmpeg and
//    $HOME/.local/bin/ffmpeg (skipped when HOME is unset, too long or not
//    absolute, so that no relative path is ever tried).
// A hit is a file named "ffmpeg" that is no folder and that may be executed.
// A configured path is never searched for: when it names no file, ffmpeg is
// unavailable.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Process-wide, with fixed defaults that nothing in this tool changes (tests do).
struct FfmpegSettings {
    std::atomic<bool> enabled{false};      // ffmpeg use switched on
    std::atomic<bool> noReconnect{false};  // no reconnect option for http(s) inputs
    std::mutex pathMutex;
    std::u16string path;  // the program to use; empty: search for it
};
FfmpegSettings& ffmpegSettings();
void setFfmpegEnabled(bool enabled);
void setFfmpegNoReconnect(bool noReconnect);
void setConfiguredFfmpegPath(const std::u16string& path);

// The ffmpeg use switch.
bool isFfmpegEnabled();
// The address is no "zorv-plugin://" address.
bool isNotPluginUrl(const std::string& address);
// The text after the address's last '.' is none of the 43 extensions of files
// that are no media (an address without a dot is not media-like).
bool hasMediaLikeExtension(const std::string& address);
// A copy of the configured path.
std::u16string configuredFfmpegPath();
// The variable's value, empty when it is unset or has 520 or more characters.
std::u16string environmentValue(const std::u16string& name);

// The full path of an ffmpeg program, or empty. Slow; runs on the caller's thread.
std::u16string findFfmpeg();
// The same search over given places: the tool's folder (may be empty), the
// PATH text and the fixed candidates (full paths).
std::u16string findFfmpegIn(const std::u16string& toolFolder, const std::u16string& pathVariable,
                            const std::vector<std::u16string>& candidates);
// The cached search result; the first call searches on the caller's thread, a
// result older than 2000 ms is refreshed on a background thread (at most one at
// a time) while the old result is returned at once.
std::u16string startFfmpegSearch();
// The body of the background search.
void ffmpegSearchThread();
// The path names an existing file that is no folder (a final link followed).
bool namesFileNotFolder(const std::u16string& path);
// A program file is known (configured, or found) and exists; remembered for
// 2000 ms for the same configured path.
bool isFfmpegAvailable();

// Test seams: the search that startFfmpegSearch runs (findFfmpeg unless
// replaced; null restores it), and a reset of the search cache and of the
// availability memory.
using FfmpegSearchFunction = std::u16string (*)();
void setFfmpegSearchFunctionForTests(FfmpegSearchFunction search);
void resetFfmpegSearchForTests();
// A background search is running.
bool ffmpegSearchRunningForTests();
