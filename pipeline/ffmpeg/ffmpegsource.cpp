/*
 * Turns the output of a child process into PCM frames for the data source. open probes the input
 * for its format and length, starts a decoding child, and publishes the source only after a first
 * read has brought samples. From then on readFrames copies out of pcm and calls readPipe whenever
 * no whole unread frame is left, while seekToFrame either moves within pcm or has startDecoding
 * replace the child. The format has to be set before startDecoding, which builds its arguments and
 * baseFrame from it. Throughout, baseFrame + bufferPos is the index of the next frame to deliver.
 */
#include "pipeline/ffmpeg/ffmpegsource.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/text.h"
#include "net/redact.h"
#include "pipeline/ffmpeg/ffmpegprocess.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"
#include "platform/clock.h"
#include "platform/pipes.h"

thread_local const std::atomic<bool>* ffmpegCancelFlag = nullptr;

namespace {

constexpr char kDirectMagic[8] = {'Z', 'O', 'R', 'V', 'P', 'C', 'M', '1'};
constexpr uint32_t kProbeTimeCapMs = 15000;
constexpr uint64_t kProbeByteCap = 65536;
constexpr int64_t kProbeExitWaitMs = 1000;
constexpr int64_t kDirectHeaderWaitMs = 90000;
constexpr int64_t kDirectHeaderPollMs = 5;
constexpr unsigned long kPipeCapMs = 10000;
constexpr unsigned long kDirectPipeCapMs = 30000;
constexpr int64_t kPipeExitWaitMs = 10;
// A multiple of sizeof(float), so capping a read at this size never splits a sample.
constexpr size_t kPipeReadBytes = 262144;

// A frame position from a product of seconds and rate: rounded, and 0 for
// what no 64-bit frame count holds (a duration of 0, none, or a nonsense one).
uint64_t framePosition(double frames) {
    const double rounded = frames + 0.5;
    // The negated test also catches NaN, for which every comparison is false. The upper bound is
    // 2^64, the first double that the cast could not represent.
    if (!(rounded >= 0.0) || rounded >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(rounded);
}

std::string logNameOf(const std::u16string& address) { return redactUrlForLog(wideToUtf8(address)); }

// Reads exactly size bytes that the pipe is known to hold, unless it fails;
// the count read.
size_t readWaiting(int fd, char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const long n = platform::readSome(fd, out + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

std::u16string decimal(uint64_t value) { return utf8ToWide(std::to_string(value)); }

}  // namespace

bool parseDirectPcmHeader(const uint8_t (&header)[16], uint64_t& frames) {
    if (std::memcmp(header, kDirectMagic, sizeof kDirectMagic) != 0) return false;
    uint64_t count = 0;
    // Goes from the highest byte down to build the little-endian count: bytes 8 to 15 of 00 01 00
    // 00 00 00 00 00 give 256. frames is written only when the count is in range.
    for (int i = 15; i >= 8; --i) count = count << 8 | header[i];
    if (count < 1 || count > FfmpegSource::kMaxDirectFrames) return false;
    frames = count;
    return true;
}

FfmpegSource::~FfmpegSource() { close(); }

uint64_t FfmpegSource::framesBuffered() const {
    const uint32_t ch = channels();
    // The division drops a trailing partial frame: 7 floats in stereo count as 3 frames. Before a
    // format is set there are 0 channels, and the check avoids dividing by zero.
    return ch == 0 ? 0 : pcm.size() / ch;
}

// Runs the program with the input but no output and parses the description it prints on stderr.
// The outputs are meaningful only when this returns true.
bool FfmpegSource::probe(const std::string& logName, int32_t& rate, int32_t& channelCount, double& seconds) {
    std::vector<std::u16string> arguments = {u"-nostdin", u"-hide_banner"};
    arguments.insert(arguments.end(), inputArguments.begin(), inputArguments.end());
    std::unique_ptr<platform::PipedChild> child;
    platform::UniqueFd output;
    if (!startChildProcess(ffmpegPath, arguments, child, output, false, false)) return false;
    const std::string text = readChildStderr(*child, output.get(), kProbeTimeCapMs, kProbeByteCap, &stopRequested);
    // A probe child that is still running after its wait is ended with it.
    child->waitExit(kProbeExitWaitMs);
    child.reset();
    output.reset();
    // A stop can cut the reading short, so the text is not parsed after one.
    if (stopRequested.load()) return false;
    int32_t chosen = 0;
    if (!parseFfmpegProbe(text, track, rate, channelCount, seconds, chosen)) {
        logLine("ffmpeg: soubor nema pouzitelnou zvukovou stopu - %s", logName.c_str());
        return false;
    }
    // A negative track stays negative, which makes startDecoding leave out "-map" and ffmpeg
    // choose the stream itself.
    if (track >= 0) track = chosen;
    return true;
}

bool FfmpegSource::open(const std::u16string& address, int32_t requestedTrack) {
    close();
    // Cleared so that directMode() is false and startDecoding below takes the ffmpeg branch, even
    // if this object ran a direct program before.
    directArguments.clear();
    directHeader = false;
    if (stopRequested.load()) return false;
    ffmpegPath = configuredFfmpegPath();
    if (ffmpegPath.empty()) ffmpegPath = findFfmpeg();
    if (ffmpegPath.empty() || !namesFileNotFolder(ffmpegPath)) return false;
    const std::string logName = logNameOf(address);
    inputArguments = ffmpegInputArguments(address);
    if (inputArguments.empty()) {
        logLine("ffmpeg: cesta k mediu odmitnuta (uvozovka, ridici znak nebo protokol ffmpegu) - %s", logName.c_str());
        return false;
    }
    track = requestedTrack;
    int32_t rate = 0;
    int32_t channelCount = 0;
    double seconds = 0.0;
    if (!probe(logName, rate, channelCount, seconds)) return false;
    setFormat(static_cast<uint32_t>(channelCount), static_cast<uint32_t>(rate));
    setLength(seconds > 0 ? framePosition(static_cast<double>(rate) * seconds) : 0);

    if (!startDecoding(0.0)) return false;
    // Waits for the first samples before publishing, so an input that probes well but decodes to
    // nothing fails here.
    if (!readPipe()) {
        logLine("ffmpeg: stopa nevydala ani vzorek - %s", logName.c_str());
        kill();
        return false;
    }
    if (stopRequested.load()) {
        kill();
        return false;
    }
    if (!initDataSource()) return false;
    logLine("ffmpeg: zaloha otevrela stopu %u Hz / %u kanalu (%.1f s) - %s", sampleRate(), channels(), seconds,
            logName.c_str());
    return true;
}

bool FfmpegSource::startDecoding(double seconds) {
    // The old child and its samples go before baseFrame moves, since pcm must start exactly at
    // baseFrame. ended is reset as well, or readPipe would refuse to read the new pipe.
    kill();
    pcm.clear();
    bufferPos = 0;
    baseFrame = framePosition(std::max(seconds, 0.0) * sampleRate());
    ended = false;
    if (directMode()) return startDirect();

    std::vector<std::u16string> arguments = {u"-nostdin", u"-v", u"error"};
    // Placed before the input arguments, so "-ss" applies to the input. Frame 72000 at 48000 Hz
    // arrives here as 1.5 and is passed as "1.500000".
    if (seconds > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", seconds);
        arguments.insert(arguments.end(), {u"-ss", utf8ToWide(text)});
    }
    arguments.insert(arguments.end(), inputArguments.begin(), inputArguments.end());
    if (track >= 0) arguments.insert(arguments.end(), {u"-map", u"0:a:" + decimal(static_cast<uint64_t>(track))});
    arguments.insert(arguments.end(),
                     {u"-f", u"f32le", u"-ar", decimal(sampleRate()), u"-ac", decimal(channels()), u"-"});
    return startChildProcess(ffmpegPath, arguments, process, pipe, true, true);
}

bool FfmpegSource::startDirect() {
    std::vector<std::u16string> arguments = directArguments;
    arguments.push_back(decimal(baseFrame));
    if (!startChildProcess(ffmpegPath, arguments, process, pipe, true, true)) return false;
    if (!directHeader) return true;
    uint8_t header[16];
    uint64_t frames = 0;
    // The header has to be consumed before any PCM is read, otherwise its 16 bytes would be taken
    // for four samples. Every start with directHeader set reads one and sets the length anew.
    if (!readDirectHeader(header) || stopRequested.load() || !parseDirectPcmHeader(header, frames)) {
        kill();
        return false;
    }
    setLength(frames);
    return true;
}

bool FfmpegSource::readDirectHeader(uint8_t (&header)[16]) {
    const int64_t start = platform::monotonicMs();
    size_t got = 0;
    while (got < sizeof header) {
        if (stopRequested.load() || platform::monotonicMs() - start > kDirectHeaderWaitMs) return false;
        size_t waiting = 0;
        if (platform::bytesWaiting(pipe.get(), waiting) != platform::PeekStatus::Ok) return false;
        // Reads only when bytes are waiting, so the loop keeps returning to its stop and time
        // checks. The size is limited to the rest of the header, which leaves the PCM behind it in
        // the pipe.
        if (waiting > 0) {
            const long n = platform::readSome(pipe.get(), reinterpret_cast<char*>(header) + got,
                                              std::min(waiting, sizeof header - got));
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        } else if (process->waitExit(0)) {
            return false;
        } else {
            platform::sleepMs(kDirectHeaderPollMs);
        }
    }
    return true;
}

// Discards delivered frames before the next read, moving baseFrame and bufferPos by the same
// amount so that their sum is unchanged. In direct mode at 48000 Hz with bufferPos 60000, it keeps
// 48000 frames, drops 12000 and raises baseFrame by 12000. In ffmpeg mode all delivered frames go.
void FfmpegSource::compactBuffer() {
    const uint64_t keep = directMode() ? std::min<uint64_t>(sampleRate(), bufferPos) : 0;
    const uint64_t drop = bufferPos - keep;
    if (drop == 0) return;
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(drop * channels()));
    baseFrame += drop;
    bufferPos = keep;
}

bool FfmpegSource::appendFromPipe(size_t waiting) {
    // Takes whole floats only: with 10 bytes waiting it reads 8, and the other 2 stay in the pipe
    // for the next call.
    const size_t bytes = std::min(waiting - waiting % sizeof(float), kPipeReadBytes);
    const size_t before = pcm.size();
    pcm.resize(before + bytes / sizeof(float));
    // The bytes are in the pipe already, so they are all read (a pipe may hand
    // them over in pieces); a floats' worth cut short would shift every later
    // sample.
    const size_t got = readWaiting(pipe.get(), reinterpret_cast<char*>(pcm.data() + before), bytes);
    pcm.resize(before + got / sizeof(float));
    return got >= sizeof(float);
}

// Polls the pipe until samples arrive, the child is done, a stop or cancel is seen, or the time
// cap passes. Every exit except a successful append sets ended, and only startDecoding or close
// clears it. True does not promise a whole frame, so readFrames checks the buffer again after each
// call.
bool FfmpegSource::readPipe() {
    if (!pipe.valid() || ended) return false;
    compactBuffer();
    const unsigned long cap = directHeader ? kDirectPipeCapMs : kPipeCapMs;
    const int64_t start = platform::monotonicMs();
    for (;;) {
        if (stopRequested.load()) break;
        if (directMode() && ffmpegCancelFlag != nullptr && ffmpegCancelFlag->load()) break;
        size_t waiting = 0;
        if (platform::bytesWaiting(pipe.get(), waiting) != platform::PeekStatus::Ok) break;
        if (waiting >= sizeof(float)) {
            if (appendFromPipe(waiting)) return true;
            break;
        }
        // Fewer than 4 bytes: the reading ends once the child has ended and no
        // whole float is left (1 to 3 trailing bytes are dropped).
        if (waiting == 0) {
            process->waitOutputOrExit(pipe.get(), kPipeExitWaitMs);
        } else {
            process->waitExit(kPipeExitWaitMs);
        }
        if (process->waitExit(0)) {
            // Looks again because the child may have written its last output and exited after the
            // first look; those samples are picked up on the next pass.
            if (platform::bytesWaiting(pipe.get(), waiting) != platform::PeekStatus::Ok) break;
            if (waiting < sizeof(float)) break;
        }
        if (platform::monotonicMs() - start > static_cast<int64_t>(cap)) {
            logLine("%s: cteni z roury prekrocilo strop %lu ms, ukoncuji", "ffmpeg", cap);
            break;
        }
    }
    ended = true;
    return framesBuffered() > bufferPos;
}

ma_result FfmpegSource::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    const uint32_t ch = channels();
    if (ch == 0) return containers::kInvalidOperation;
    uint64_t delivered = 0;
    while (delivered < frameCount) {
        const uint64_t buffered = framesBuffered();
        // Offsets are counted in frames and scaled by ch for the interleaved floats. When nothing
        // whole is buffered, readPipe either adds samples or ends the loop.
        if (buffered > bufferPos) {
            const uint64_t n = std::min(frameCount - delivered, buffered - bufferPos);
            std::memcpy(out + delivered * ch, pcm.data() + bufferPos * ch, n * ch * sizeof(float));
            bufferPos += n;
            delivered += n;
        } else if (!readPipe()) {
            break;
        }
    }
    setCursor(cursor() + delivered);
    framesRead = delivered;
    // A request cut short by the end still succeeds with fewer frames; the end is reported by the
    // call that delivers none.
    return delivered == 0 ? containers::kAtEnd : containers::kSuccess;
}

ma_result FfmpegSource::seekToFrame(uint64_t frame) {
    const uint32_t rate = sampleRate();
    if (rate == 0) return containers::kInvalidOperation;
    if (stopRequested.load()) return containers::kError;
    // The position just past the last buffered frame counts as a hit, because the next read then
    // continues from the pipe. With baseFrame 12000 and 50000 frames buffered, frames 12000 to
    // 62000 need no new child.
    if (directMode() && frame >= baseFrame && frame - baseFrame <= framesBuffered()) {
        bufferPos = frame - baseFrame;
        setCursor(frame);
        return containers::kSuccess;
    }
    // On failure the cursor keeps its old value, but the previous child and its buffered samples
    // are already gone.
    if (!startDecoding(static_cast<double>(frame) / rate)) return containers::kError;
    setCursor(frame);
    return containers::kSuccess;
}

bool FfmpegSource::initDataSource() {
    if (publish(*this)) return true;
    close();
    return false;
}

void FfmpegSource::kill() {
    if (process) process->terminate();
    process.reset();
    pipe.reset();
}

// Also runs at the start of open and from the destructor, so it has to work when nothing is open.
// It leaves directArguments and ffmpegPath alone.
void FfmpegSource::close() {
    kill();
    unpublish();
    pcm.clear();
    pcm.shrink_to_fit();
    bufferPos = 0;
    baseFrame = 0;
    setFormat(0, 0);
    setLength(0);
    setCursor(0);
    ended = false;
}
