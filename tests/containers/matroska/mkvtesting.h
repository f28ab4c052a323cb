#pragma once
// Helpers of the Matroska reader tests: ffmpeg fixtures under a common prefix,
// opening a reader on an address, and reading its PCM through the data-source
// callbacks as miniaudio does.
#include <miniaudio.h>

#include <memory>
#include <string>
#include <vector>

#include "containers/matroska/matroskareader.h"
#include "core/text.h"
#include "media.h"
#include "readpcm.h"

namespace mkvtest {

// The ffmpeg lavfi source of a sine of the given length.
inline std::string sine(double seconds = 2.0, int rate = 48000, int frequency = 440) {
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds) + " ";
}

// A ramp whose every sample equals its frame index x 2^-23 (exact in 24 and
// 32 bits), in packets of 960 frames (20 ms at 48 kHz, so block times are
// whole milliseconds).
inline std::string ramp(double seconds, int channels = 1) {
    std::string expr = "mod(n\\,8388608)/8388608";
    std::string all = expr;
    for (int c = 1; c < channels; ++c) all += "|" + expr;
    return "-f lavfi -i \"aevalsrc='" + all + "':s=48000:n=960:d=" + std::to_string(seconds) + "\" ";
}

inline std::string fixture(const std::string& name, const std::string& args) {
    return testutil::mediaFixture("mkv_" + name, args);
}

// The codec fixtures several tests share: 2 s of a stereo sine (one file per
// name, so every test asks for it with the same arguments).
inline std::string stereo(int rate = 48000) { return sine(2.0, rate) + "-ac 2 "; }
inline std::string opusWebm() { return fixture("opus.webm", stereo() + "-c:a libopus -b:a 96k"); }
inline std::string vorbisWebm() { return fixture("vorbis.webm", stereo(44100) + "-c:a libvorbis"); }
inline std::string flacMka() { return fixture("flac.mka", stereo(44100) + "-c:a flac"); }
inline std::string ac3Mka() { return fixture("ac3.mka", stereo() + "-c:a ac3 -b:a 192k"); }
inline std::string mp3Mka() { return fixture("mp3.mka", stereo(44100) + "-c:a libmp3lame -b:a 192k"); }
inline std::string pcm24Mka() { return fixture("pcm24.mka", stereo() + "-c:a pcm_s24le"); }
inline std::string pcmF32Mka() { return fixture("pcmf32.mka", stereo() + "-c:a pcm_f32le"); }
inline std::string aacMka() { return fixture("aac.mka", stereo() + "-c:a aac -b:a 128k"); }

inline std::unique_ptr<MatroskaReader> openReader(const std::string& address, int track = -1) {
    auto reader = std::make_unique<MatroskaReader>();
    if (!reader->open(utf8ToWide(address), track)) return nullptr;
    return reader;
}

// One call of the reader's read callback: ma_data_source_read_pcm_frames calls
// it again until the request is full, so a busy answer after some frames
// shows only here.
inline ma_result readOnce(MatroskaReader& reader, float* out, uint64_t frames, ma_uint64& got) {
    got = 0;
    return reader.base.vtable->onRead(reader.dataSource(), out, frames, &got);
}

// Reads through ma_data_source_read_pcm_frames (tests/support/readpcm.h).
using testutil::readPcm;

}  // namespace mkvtest
