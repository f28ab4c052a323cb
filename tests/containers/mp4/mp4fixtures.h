/*
 * Supplies the media that the MP4 tests open and a way to score what comes back. The fixture
 * functions join a lavfi source, codec and muxer options and the shared kBitexact tail into one
 * ffmpeg argument string, and hand it with an output name to testutil::mediaFixture, whose
 * returned string the tests use as a file path. snrDb stands apart from them: it takes two already
 * decoded sample vectors and gives one number that a test compares with a threshold.
 */
#pragma once
// ffmpeg-made fixtures of the MP4 reader's tests, and the comparison of what
// the reader delivers with ffmpeg's own decode.
#include <cmath>
#include <string>
#include <vector>

#include "media.h"
#include "mp4testing.h"
#include "readpcm.h"

namespace mp4test {

// The two channels differ in frequency and level, so swapped or merged channels show up in a
// comparison. Two seconds at 48000 Hz make 96000 frames.
inline const std::string kStereoTone =
    "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=2'";
inline const std::string kStereoTone44 =
    "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:d=2'";
inline const std::string kSurroundTone =
    "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*220*t)|0.3*sin(2*PI*330*t)|0.3*sin(2*PI*440*t)|0.1*sin(2*PI*50*t)|"
    "0.2*sin(2*PI*550*t)|0.2*sin(2*PI*660*t):s=48000:d=2:c=5.1'";
// The leading space matters, because the string is appended straight after the last codec option.
// Languages set with -metadata:s in multiMp4 survive the -map_metadata -1 here.
inline const std::string kBitexact = " -fflags +bitexact -flags:a +bitexact -map_metadata -1";

inline std::string ac3Mp4() { return testutil::mediaFixture("mp4-ac3.mp4", kStereoTone + " -c:a ac3 -b:a 192k" + kBitexact); }
inline std::string ac3FastStartMp4() {
    return testutil::mediaFixture("mp4-ac3-faststart.mp4",
                                  kStereoTone + " -c:a ac3 -b:a 192k -movflags +faststart" + kBitexact);
}
inline std::string ac3SurroundMp4() {
    return testutil::mediaFixture("mp4-ac3-51.mp4", kSurroundTone + " -c:a ac3 -b:a 384k" + kBitexact);
}
inline std::string ac3Mov() { return testutil::mediaFixture("mp4-ac3.mov", kStereoTone + " -c:a ac3 -b:a 192k" + kBitexact); }
inline std::string mp3Mp4() {
    return testutil::mediaFixture("mp4-mp3.mp4", kStereoTone44 + " -c:a libmp3lame -b:a 128k" + kBitexact);
}
inline std::string aacM4a() { return testutil::mediaFixture("mp4-aac.m4a", kStereoTone44 + " -c:a aac -b:a 128k" + kBitexact); }
// QuickTime: a version 1 sound description whose esds sits inside "wave".
inline std::string aacMov() { return testutil::mediaFixture("mp4-aac.mov", kStereoTone44 + " -c:a aac -b:a 128k" + kBitexact); }
inline std::string aacFastStartM4a() {
    return testutil::mediaFixture("mp4-aac-faststart.m4a",
                                  kStereoTone44 + " -c:a aac -b:a 128k -movflags +faststart" + kBitexact);
}
// empty_moov leaves the movie box without samples, so a sample list can only come from the
// fragments. The fragment duration is in microseconds: half a second each, which spreads the tone
// over several fragments.
inline std::string aacFragmentedMp4() {
    return testutil::mediaFixture(
        "mp4-aac-frag.mp4",
        kStereoTone44 + " -c:a aac -b:a 128k -movflags frag_keyframe+empty_moov -frag_duration 500000" + kBitexact);
}
// An AAC track 0 ("eng"), an AC-3 track 1 ("ces") and a small video.
inline std::string multiMp4() {
    return testutil::mediaFixture(
        "mp4-multi.mp4",
        kStereoTone + " -f lavfi -i 'testsrc=d=2:s=64x48:r=10' -map 0:a -map 0:a -map 1:v -c:a:0 aac -c:a:1 ac3 "
                      "-c:v mpeg4 -metadata:s:a:0 language=eng -metadata:s:a:1 language=ces" +
            kBitexact);
}
// E-AC-3 comes first on purpose: the track choice has to pass over track 0 to reach the AC-3 track
// 1.
inline std::string eac3ThenAc3Mp4() {
    return testutil::mediaFixture(
        "mp4-eac3-ac3.mp4", kStereoTone + " -map 0:a -map 0:a -c:a:0 eac3 -c:a:1 ac3" + kBitexact);
}
inline std::string videoOnlyMp4() {
    return testutil::mediaFixture("mp4-video.mp4", "-f lavfi -i 'testsrc=d=2:s=64x48:r=10' -c:v mpeg4" + kBitexact);
}

// The signal-to-noise ratio in dB of got against the reference over their
// common samples (from the first sample on).
inline double snrDb(const std::vector<float>& reference, const std::vector<float>& got) {
    // With an empty vector on either side nothing is compared and the result is 200, so a caller
    // has to check the length of its samples first.
    const size_t n = std::min(reference.size(), got.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += double(reference[i]) * reference[i];
        const double d = double(reference[i]) - got[i];
        noise += d * d;
    }
    // Identical samples would divide by zero below; 200 stands for a perfect match and passes any
    // realistic threshold.
    if (noise == 0) return 200.0;
    // For example, a noise energy of one billionth of the signal energy gives 90 dB.
    return 10 * std::log10(signal / noise);
}

}  // namespace mp4test
