#pragma once
// Helpers of the AVI reader tests: ffmpeg fixtures, the audio frames of raw
// ffmpeg streams for the builder, opening readers on addresses, and reading
// PCM through the data-source callbacks as miniaudio does.
#include <miniaudio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "containers/avi/aviaudioreader.h"
#include "core/text.h"
#include "media.h"
#include "readpcm.h"
#include "tests/containers/avi/riffwriter.h"

namespace avitest {

// A sine of the given length (lavfi input arguments).
inline std::string sine(double seconds, int rate = 48000, int frequency = 440) {
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds) + " ";
}
// A small video stream to interleave with the audio, as real AVIs have.
inline std::string smallVideo(double seconds) {
    return "-f lavfi -i testsrc=size=64x48:rate=5:duration=" + std::to_string(seconds) + " ";
}

inline std::string fixture(const std::string& name, const std::string& args) {
    return testutil::mediaFixture("avi_" + name, args);
}

// The frames of a raw elementary stream that ffmpeg makes (".ac3", ".mp3", ".mp2").
inline std::vector<std::string> rawFrames(const std::string& name, const std::string& args) {
    return testutil::mediaPackets(fixture(name, args));
}
inline std::vector<std::string> ac3Frames(double seconds = 1.0, int kbps = 192, int channels = 2) {
    return rawFrames("es_" + std::to_string(kbps) + "k_" + std::to_string(channels) + "ch_" +
                         std::to_string(static_cast<int>(seconds * 1000)) + ".ac3",
                     sine(seconds) + "-ac " + std::to_string(channels) + " -c:a ac3 -b:a " + std::to_string(kbps) +
                         "k");
}

// An audio stream record for the builder.
inline StreamPlan audioStream(uint16_t tag, uint32_t avgBytesPerSec, uint16_t channels = 2, uint32_t rate = 48000) {
    StreamPlan s;
    s.formatTag = tag;
    s.avgBytesPerSec = avgBytesPerSec;
    s.channels = channels;
    s.sampleRate = rate;
    return s;
}
inline StreamPlan videoStream() {
    StreamPlan s;
    s.video = true;
    return s;
}

// One chunk per payload, all of the stream.
inline std::vector<Chunk> chunksOf(int stream, const std::vector<std::string>& payloads) {
    std::vector<Chunk> out;
    for (const std::string& p : payloads) out.push_back({stream, p, false, true});
    return out;
}
inline std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}
// Cuts bytes into pieces whose sizes run through `sizes` in turn.
inline std::vector<std::string> cut(const std::string& bytes, const std::vector<size_t>& sizes) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        const size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
        out.push_back(bytes.substr(at, n));
        at += n;
    }
    return out;
}

// An AVI of one audio stream (stream 1, behind a video stream) whose chunks
// carry the payloads.
inline std::string audioAvi(const StreamPlan& audio, const std::vector<std::string>& payloads) {
    AviPlan plan;
    plan.streams = {videoStream(), audio};
    plan.chunks.push_back({0, std::string(200, 'v'), true, true});
    for (const std::string& p : payloads) plan.chunks.push_back({1, p, false, true});
    return buildAvi(plan).bytes;
}
inline std::string ac3Avi(const std::vector<std::string>& payloads, uint32_t avgBytesPerSec = 24000) {
    return audioAvi(audioStream(0x2000, avgBytesPerSec), payloads);
}

inline std::unique_ptr<AviAudioReader> openReader(const std::string& address, int track = -1, bool fallback = false) {
    auto reader = std::make_unique<AviAudioReader>();
    if (!reader->open(utf8ToWide(address), track, fallback)) return nullptr;
    return reader;
}

using testutil::readPcm;

}  // namespace avitest
