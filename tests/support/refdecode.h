#pragma once
// ffmpeg as the reference decoder of the media tests, and a comparison of
// decoded PCM against it with a tolerance and an alignment search.
//
//     const auto ref = testutil::referenceDecode(file, {.channels = 2});
//     const auto match = testutil::compareAudio(ours, ref, 2, 2.0f / 32768, 2048);
//     EXPECT_TRUE(match.matched) << match.describe();
//
// For Opus and Vorbis put the decoder before the input (inputOptions
// "-c:a libopus" or "-c:a libvorbis") so ffmpeg decodes with the same library
// as the readers; ffmpeg's libvorbis and s16 decoders need a tolerance of
// about 1/32768.
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

struct ReferenceOptions {
    std::string inputOptions{};  // placed before -i, such as "-c:a libopus"
    int stream = 0;            // the audio stream (-map 0:a:N)
    int channels = 0;          // 0: the stream's own
    int sampleRate = 0;        // 0: the stream's own
};

// Interleaved 32-bit float PCM of ffmpeg's decode ("-f f32le"). Throws
// std::runtime_error when ffmpeg fails.
std::vector<float> referenceDecode(const std::string& path, const ReferenceOptions& options = {});

struct AudioMatch {
    bool matched = false;
    int64_t offsetFrames = 0;   // ours[i] lines up with reference[i + offsetFrames]
    double maxDifference = 0;   // over the compared frames, at that offset
    uint64_t framesCompared = 0;
    uint64_t worstFrame = 0;    // frame of ours with the largest difference
    std::string describe() const;
};

// Finds the offset within [-maxShiftFrames, maxShiftFrames] that gives the
// smallest largest sample difference over the frames both hold (at least
// minFrames of them), and whether that difference is at most tolerance.
// Sizes that are not whole frames are cut to whole frames.
AudioMatch compareAudio(const std::vector<float>& ours, const std::vector<float>& reference, int channels,
                        float tolerance, int64_t maxShiftFrames = 0, uint64_t minFrames = 1);

}  // namespace testutil
