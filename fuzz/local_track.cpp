// A local media file through the playback check's path: openTrack (the
// diagnosis, the whole-file rule, the backends and miniaudio's built-in WAV,
// FLAC and MP3 decoders after them), then the result read out as the check
// reads it: a decoder or the Ogg Opus reader as they are, a file handed back
// for whole-file decoding through miniaudio's own decoder without a
// configuration. Input: one byte that chooses the file's name (none, or a
// stock media extension), then the file.
#include <array>
#include <cstdio>
#include <string>

#include "checker/play.h"
#include "fuzz/fuzz.h"
#include "fuzz/media_seeds.h"
#include "media.h"
#include "pipeline/opentrack.h"
#include "platform/clock.h"
#include "platform/mafile.h"
#include "testutil.h"

namespace {

constexpr std::array<const char*, 6> kNames = {"input", "input.wav", "input.mp3", "input.flac", "input.aiff",
                                               "input.wave"};
// The check plays 5 s, 4096 frames a read; a fuzz input is read for as long,
// within a time bound.
constexpr double kSeconds = 5.0;
constexpr double kChunkFrames = 4096;
constexpr int64_t kReadLimitMs = 5000;

// Each input gets a file name of its own, so that no cache of the pipeline
// (kept per address, size and time of the last write) answers for an earlier
// input.
std::string writeInputFile(const char* name, const std::string& bytes) {
    static testutil::TempDir dir("fuzz-track");  // lives until the process ends
    static uint64_t counter = 0;
    const std::string path = dir.file(std::to_string(++counter) + "-" + name);
    testutil::writeFile(path, bytes);
    return path;
}

// A miniaudio decoder opened on a file handed back for whole-file decoding.
struct WholeFileDecoder {
    ma_decoder decoder{};
    bool open = false;
    ~WholeFileDecoder() {
        if (open) ma_decoder_uninit(&decoder);
    }
};

void readOut(ma_data_source* source) {
    const DecodeMeasure m = measureDecodedAudio(source, kSeconds, false, platform::monotonicMs() + kReadLimitMs);
    fuzz::require(m.seconds >= 0.0 && m.seconds * m.sampleRate <= kSeconds * m.sampleRate + kChunkFrames,
                  "no more is read than was asked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const char* name = kNames[in.byte() % kNames.size()];
    const std::string path = writeInputFile(name, in.rest());
    OpenedTrack track = openTrack(path, 2);
    fuzz::require(track.ok == (track.decoder || track.opusSource || track.preload), "ok says whether anything is held");
    if (track.decoder) {
        readOut(track.decoder.get());
    } else if (track.opusSource) {
        readOut(reinterpret_cast<ma_data_source*>(&track.opusSource->base));
    } else if (track.preload) {
        WholeFileDecoder whole;
        whole.open = platform::decoderInitFileW(track.path, &whole.decoder) == MA_SUCCESS;
        if (whole.open) readOut(&whole.decoder);
    }
    track = OpenedTrack();
    std::remove(path.c_str());
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    const std::string tone = "-f lavfi -i sine=f=440:d=0.2:r=44100 ";
    const struct {
        const char* seed;
        uint8_t name;
        const char* file;
        std::string args;
    } media[] = {
        {"wav-s16", 1, "fuzz_track_s16.wav", tone + "-ac 2 -c:a pcm_s16le"},
        {"wav-u8-mono", 0, "fuzz_track_u8.wav", "-f lavfi -i sine=d=0.2:r=8000 -c:a pcm_u8"},
        {"wav-s24", 5, "fuzz_track_s24.wav", tone + "-ac 2 -c:a pcm_s24le"},
        {"wav-float", 1, "fuzz_track_f32.wav", tone + "-ac 1 -c:a pcm_f32le"},
        {"wav-mulaw", 1, "fuzz_track_mulaw.wav", "-f lavfi -i sine=d=0.2:r=8000 -c:a pcm_mulaw"},
        {"wav-adpcm-ms", 1, "fuzz_track_adpcm_ms.wav", tone + "-ac 2 -c:a adpcm_ms"},
        {"wav-adpcm-ima", 0, "fuzz_track_adpcm_ima.wav", tone + "-ac 2 -c:a adpcm_ima_wav"},
        {"wav-extensible", 1, "fuzz_track_51.wav", "-f lavfi -i sine=d=0.1:r=48000 -ac 6 -c:a pcm_s16le"},
        {"flac-stereo", 3, "fuzz_track_stereo.flac", tone + "-ac 2 -c:a flac"},
        {"flac-s24-mono", 0, "fuzz_track_s24.flac",
         "-f lavfi -i sine=d=0.2:r=96000 -ac 1 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24"},
        {"mp3-stereo", 2, "fuzz_track_stereo.mp3", tone + "-ac 2 -c:a libmp3lame -b:a 128k"},
        {"mp3-tagged-mono", 0, "fuzz_track_tagged.mp3",
         "-f lavfi -i sine=d=0.2:r=22050 -ac 1 -c:a libmp3lame -b:a 32k -metadata title=x -id3v2_version 3"},
        {"aiff", 4, "fuzz_track.aiff", tone + "-ac 2 -c:a pcm_s16be"},
        {"opus", 0, "fuzz_track.opus", "-f lavfi -i sine=d=0.2:r=48000 -ac 2 -c:a libopus -b:a 32k"},
    };
    for (const auto& m : media)
        seeds.add(m.seed, std::string(1, static_cast<char>(m.name)) + fuzz::Seeds::fixture(m.file, m.args));
    seeds.add("ac3-named-wav", std::string(1, '\1') + fuzz::ac3Stereo());
    // FLAC damaged so that miniaudio's decoder overflows its 32-bit sums.
    for (const auto damage : {testutil::FlacDamage::zeroedStretch, testutil::FlacDamage::scatteredBytes})
        seeds.add(damage == testutil::FlacDamage::zeroedStretch ? "flac-damaged-zeros" : "flac-damaged-scattered",
                  std::string(1, '\3') + testutil::readFile(testutil::damagedFlacFixture(damage)));
}
