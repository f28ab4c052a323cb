/*
 * Prepares ffmpeg's input arguments, starts child processes, collects their output within limits
 * and extracts the audio format from ffmpeg's text. ffmpegInputArguments first resolves a plugin
 * placeholder to its real input, then tests that input, then builds the options. A caller passes
 * such arguments to startChildProcess, hands the resulting pipe to readChildStderr and gives the
 * text to parseFfmpegProbe. Apart from the process-wide reconnect setting and the plugin registry,
 * the shared state is a per-thread flag that lowers child priority.
 */
#include "pipeline/ffmpeg/ffmpegprocess.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cwctype>
#include <string_view>

#include "core/text.h"
#include "net/pluginmedia.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "platform/clock.h"
#include "platform/pipes.h"

thread_local bool childBelowNormal = false;

namespace {

constexpr std::string_view kPluginUrlPrefix = "zorv-plugin://";
constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";
constexpr int kChildPipeBytes = 1 << 20;
constexpr size_t kStderrReadBytes = 4096;
constexpr int64_t kStderrExitWaitMs = 20;
// A layout word counts only when it starts this close behind "Audio:".
constexpr size_t kLayoutWindow = 120;

bool isPlaceholderAddress(const std::string& address) {
    return address.compare(0, kPlaceholderBaseUrl.size(), kPlaceholderBaseUrl) == 0;
}

bool isHttpText(std::string_view address) {
    return startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://");
}

bool isDriveLetter(char16_t c) { return std::iswalpha(static_cast<wint_t>(c)) != 0; }

// Only the drive colon of a path is allowed: at index 1 behind a letter, or at
// index 5 behind the long-path prefix and a letter.
bool hasOnlyDriveColon(const std::u16string& path) {
    // The prefix is 4 characters long, so the drive letter moves from index 0 to 4 and its colon
    // from 1 to 5. "C:\a" passes, "/m/a:b" fails because its colon is at index 4, and a path
    // without a colon passes. The letter is read only once a colon was found behind it, so the
    // index is in range.
    const bool longForm = path.compare(0, kLongPathPrefix.size(), kLongPathPrefix) == 0;
    const size_t colonAt = longForm ? 5 : 1;
    const size_t driveAt = longForm ? 4 : 0;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != u':') continue;
        if (i != colonAt || !isDriveLetter(path[driveAt])) return false;
    }
    return true;
}

bool isHlsInput(const std::string& input, const net::PluginMedia* media) {
    if (media != nullptr && media->transport == "hls") return true;
    // The query and fragment are cut off first, so "a.m3u8?t=1" is tested as "a.m3u8". The minimum
    // of 6 characters demands something before the extension.
    const std::string path = input.substr(0, input.find_first_of("?#"));
    return path.size() >= 6 && equalsNoCase(std::string_view(path).substr(path.size() - 5), ".m3u8");
}

std::u16string headerText(const net::PluginMedia& media) {
    std::string text;
    // Each header ends in CR LF, the line form ffmpeg expects within its single "-headers"
    // argument.
    for (const auto& [name, value] : media.headers) text += name + ": " + value + "\r\n";
    return utf8ToWide(text);
}

// The number that ends just before `end` (digits and spaces walked back, never
// before `floor`), read as a base-10 integer; 0 when there is none or it does
// not fit.
int32_t numberBefore(std::string_view text, size_t end, size_t floor) {
    // For ", 48000 Hz" with `end` at the space before "Hz", the walk stops behind the comma, the
    // leading space is then skipped and 48000 is read. That skip is needed because from_chars
    // accepts no white space.
    size_t start = end;
    while (start > floor && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == ' ')) {
        --start;
    }
    while (start < end && text[start] == ' ') ++start;
    int32_t value = 0;
    const auto [stop, ec] = std::from_chars(text.data() + start, text.data() + end, value);
    return ec == std::errc() && stop != text.data() + start ? value : 0;
}

int32_t channelsAfter(std::string_view text, size_t at, size_t lineEnd) {
    // The table's order decides, not the position in the text. In "Audio: ac3, 48000 Hz,
    // 5.1(side), fltp" neither "mono" nor "stereo" occurs, so "5.1" gives 6. A layout that is not
    // listed gives 0, which makes parseFfmpegProbe fail.
    static constexpr std::pair<std::string_view, int32_t> kLayouts[] = {
        {"mono", 1}, {"stereo", 2}, {"5.1", 6}, {"7.1", 8}, {"quad", 4}};
    for (const auto& [word, count] : kLayouts) {
        const size_t found = text.find(word, at);
        if (found != std::string_view::npos && found - at < kLayoutWindow && found + word.size() <= lineEnd) {
            return count;
        }
    }
    return 0;
}

// Where the text of the line holding `at` begins, after its indentation.
size_t lineTextStart(std::string_view text, size_t at) {
    const size_t newline = text.rfind('\n', at);
    const size_t lineStart = newline == std::string_view::npos ? 0 : newline + 1;
    // The result equals `at` when nothing but indentation precedes it. durationPosition requires
    // that equality, while audioStreamPositions requires text before `at`.
    return std::min(text.find_first_not_of(" \t", lineStart), at);
}

// The "Audio:" of every audio stream line ("  Stream #0:1(ces): Audio: ac3, ..."),
// so that metadata text holding "Audio:" (a title) is no stream.
std::vector<size_t> audioStreamPositions(std::string_view text) {
    static constexpr std::string_view kAudio = "Audio:";
    std::vector<size_t> streams;
    for (size_t at = text.find(kAudio); at != std::string_view::npos; at = text.find(kAudio, at + 1)) {
        const size_t first = lineTextStart(text, at);
        if (first < at && text.compare(first, 8, "Stream #") == 0) streams.push_back(at);
    }
    return streams;
}

// The first "Duration:" that begins its line after the indentation
// ("  Duration: 00:00:04.00, start: ..."). The input's metadata and the echoed
// input address come before that line, so a title "Duration: 10:00:00.00" is
// no duration.
size_t durationPosition(std::string_view text) {
    static constexpr std::string_view kDuration = "Duration:";
    for (size_t at = text.find(kDuration); at != std::string_view::npos; at = text.find(kDuration, at + 1)) {
        if (lineTextStart(text, at) == at) return at;
    }
    return std::string_view::npos;
}

// The scanf conversions " %d" and " %lf": white space skipped, an optional
// sign, then the number.
const char* skipSpace(const char* p, const char* end) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    return p;
}
template <class T>
bool scanNumber(const char*& p, const char* end, T& out) {
    p = skipSpace(p, end);
    // from_chars takes a minus sign but no plus sign, so the plus is consumed here.
    if (p < end && *p == '+') ++p;
    const auto [stop, ec] = std::from_chars(p, end, out);
    if (ec != std::errc()) return false;
    p = stop;
    return true;
}
bool scanChar(const char*& p, const char* end, char c) {
    if (p >= end || *p != c) return false;
    ++p;
    return true;
}

// The duration line's hours, minutes and seconds; 0 when not all three are there.
double durationOf(std::string_view text) {
    const size_t at = durationPosition(text);
    if (at == std::string_view::npos) return 0.0;
    // The 9 is the length of "Duration:". "00:01:30.50" gives 0 + 60 + 30.5 = 90.5 seconds, while
    // "N/A" fails at the first number and gives 0.
    const char* p = text.data() + at + 9;
    const char* end = text.data() + text.size();
    int hours = 0;
    int minutes = 0;
    double seconds = 0.0;
    if (!scanNumber(p, end, hours) || !scanChar(p, end, ':') || !scanNumber(p, end, minutes) ||
        !scanChar(p, end, ':') || !scanNumber(p, end, seconds)) {
        return 0.0;
    }
    return hours * 3600.0 + minutes * 60.0 + seconds;
}

}  // namespace

bool isSafeFfmpegInput(const std::u16string& address) {
    const std::string utf8 = wideToUtf8(address);
    if (utf8.size() > 13 && utf8.compare(0, kPluginUrlPrefix.size(), kPluginUrlPrefix) == 0) return false;
    if (address.empty()) return false;
    if (address.back() == u'\\' || address.back() == u'/') return false;
    for (const char16_t c : address) {
        if (c < 0x20 || c == 0x7F || c == u'"') return false;
    }
    if ((address.size() > 7 && startsWithNoCase(utf8, "http://")) ||
        (address.size() > 8 && startsWithNoCase(utf8, "https://"))) {
        return address.find(u' ') == std::u16string::npos;
    }
    return hasOnlyDriveColon(address);
}

std::u16string ffmpegInputAddress(const std::u16string& address) {
    const std::string utf8 = wideToUtf8(address);
    if (!isPlaceholderAddress(utf8)) return address;
    const std::shared_ptr<net::PluginMedia> media = PluginMediaRegistry::find(utf8);
    // An empty result is how ffmpegInputArguments learns that the plugin medium is gone.
    if (!media) return {};
    return media->localFile ? *media->localFile : utf8ToWide(media->url);
}

std::vector<std::u16string> ffmpegInputArguments(const std::u16string& address) {
    const std::u16string input = ffmpegInputAddress(address);
    // The test is applied to the resolved input, since that is what ffmpeg opens; the placeholder
    // itself says nothing about it.
    if (input.empty() || !isSafeFfmpegInput(input)) return {};
    const std::string utf8 = wideToUtf8(address);
    // This stays null for an ordinary address, so every use below has to allow for null.
    const std::shared_ptr<net::PluginMedia> media =
        isPlaceholderAddress(utf8) ? PluginMediaRegistry::find(utf8) : nullptr;
    const std::string inputUtf8 = wideToUtf8(input);
    const bool http = isHttpText(inputUtf8);

    std::vector<std::u16string> arguments;
    // ffmpeg applies an option to the input that follows it, so both options must be added before
    // "-i".
    if (media && !media->localFile && !media->headers.empty()) {
        arguments.push_back(u"-headers");
        arguments.push_back(headerText(*media));
    }
    // "-reconnect" belongs to ffmpeg's HTTP protocol, so a local file must not get it.
    if (http && !isHlsInput(inputUtf8, media.get()) && !ffmpegSettings().noReconnect.load()) {
        arguments.push_back(u"-reconnect");
        arguments.push_back(u"1");
    }
    arguments.push_back(u"-i");
    arguments.push_back(http ? input : u"file:" + utf8ToWide(platform::systemPath(input)));
    return arguments;
}

// The thread's flag wins even over raisePriority. Otherwise a high or above-normal priority of
// this process is passed on, and raisePriority lifts a lower one to above normal, not to high.
// Without it, a process running below normal still starts its children at normal.
platform::ChildPriority childPriorityClass(bool raisePriority) {
    if (childBelowNormal) return platform::ChildPriority::belowNormal;
    const platform::ChildPriority own = platform::ownPriority();
    if (own == platform::ChildPriority::high) return platform::ChildPriority::high;
    if (own == platform::ChildPriority::aboveNormal || raisePriority) return platform::ChildPriority::aboveNormal;
    return platform::ChildPriority::normal;
}

bool startChildProcess(const std::u16string& program, const std::vector<std::u16string>& arguments,
                       std::unique_ptr<platform::PipedChild>& process, platform::UniqueFd& pipe, bool discardStderr,
                       bool raisePriority) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size());
    for (const std::u16string& a : arguments) argv.push_back(wideToUtf8(a));
    platform::PipedChild::Options options;
    options.discardStderr = discardStderr;
    options.priority = childPriorityClass(raisePriority);
    options.pipeBytes = kChildPipeBytes;
    int error = 0;
    // The child and its pipe are held in locals until the start has succeeded, so a failure leaves
    // the caller's `process` and `pipe` as they were.
    platform::UniqueFd output;
    std::unique_ptr<platform::PipedChild> child =
        platform::PipedChild::start(platform::systemPath(program), argv, options, output, error);
    if (!child) return false;
    process = std::move(child);
    pipe = std::move(output);
    return true;
}

// Each round peeks before it reads, so the loop does not block in a read and keeps returning to
// the stop flag and the time cap. The caps bound the collecting, not the exact size of the result.
std::string readChildStderr(platform::PipedChild& process, int pipe, uint32_t timeCapMs, uint64_t byteCap,
                            const std::atomic<bool>* stop) {
    std::string text;
    const int64_t start = platform::monotonicMs();
    char buffer[kStderrReadBytes];
    for (;;) {
        if (stop != nullptr && stop->load()) {
            process.terminate();
            break;
        }
        size_t waiting = 0;
        // A broken pipe ends the reading without terminating the child.
        if (platform::bytesWaiting(pipe, waiting) != platform::PeekStatus::Ok) break;
        if (waiting > 0) {
            const long n = platform::readSome(pipe, buffer, std::min(waiting, sizeof buffer));
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
            // The cap is tested after a read, so the text can exceed it by up to 4095 bytes: with
            // a cap of 10000 and full reads it ends at 12288.
            if (text.size() >= byteCap) break;  // the child is left running
        } else {
            // The short wait avoids spinning on an empty pipe and limits how late a stop or the
            // time cap is noticed.
            process.waitOutputOrExit(pipe, kStderrExitWaitMs);
            if (process.waitExit(0)) {
                // Ended: what it wrote last may have come in meanwhile.
                if (platform::bytesWaiting(pipe, waiting) != platform::PeekStatus::Ok || waiting == 0) break;
            }
        }
        // This is reached after reads as well as after waits, so a child that keeps writing cannot
        // outlast the cap.
        if (platform::monotonicMs() - start > static_cast<int64_t>(timeCapMs)) {
            process.terminate();
            break;
        }
    }
    return text;
}

bool parseFfmpegProbe(const std::string& text, int32_t requested, int32_t& sampleRate, int32_t& channels,
                      double& durationSeconds, int32_t& chosenTrack) {
    const std::vector<size_t> streams = audioStreamPositions(text);
    if (streams.empty()) return false;
    const size_t wanted = static_cast<size_t>(std::max(requested, 0));
    // A negative request becomes track 0, and so does one past the end: request 5 with 2 streams
    // sets chosenTrack to 0. Callers must use chosenTrack rather than the number they asked for.
    const size_t used = wanted < streams.size() ? wanted : 0;
    chosenTrack = static_cast<int32_t>(used);
    const size_t at = streams[used];
    // A stream is described on its own line.
    const size_t lineEnd = std::min(text.find('\n', at), text.size());

    const size_t hz = text.find(" Hz", at);
    // When " Hz" is absent or on a later line, hz is not below lineEnd and the rate becomes 0, so
    // another stream's rate is not borrowed.
    const int32_t rate = hz < lineEnd ? numberBefore(text, hz, at) : 0;
    const int32_t count = channelsAfter(text, at, lineEnd);
    // Both values are checked before any of the three format outputs is written. An unknown
    // duration is no failure and is stored as 0.
    if (rate <= 0 || count == 0) return false;
    sampleRate = rate;
    channels = count;
    durationSeconds = durationOf(text);
    return true;
}
