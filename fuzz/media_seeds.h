#pragma once
// Small media fixtures that several targets seed from, made by ffmpeg into the
// build tree's fixture folder on first use.
#include <string>

#include "fuzz/fuzz.h"

namespace fuzz {

// 0.3 s of a stereo 44.1 kHz sine as ADTS AAC.
inline std::string adtsStereo() {
    return Seeds::fixture("fuzz_stereo_44k.aac", "-f lavfi -i sine=f=440:d=0.3:r=44100 -ac 2 -c:a aac -b:a 64k");
}
// 0.2 s of 5.1 at 48 kHz as ADTS AAC.
inline std::string adtsSurround() {
    return Seeds::fixture("fuzz_51_48k.aac",
                          "-f lavfi -i sine=f=330:d=0.2:r=48000 -ac 6 -c:a aac -b:a 128k");
}
// 0.2 s of mono at 16 kHz as ADTS AAC.
inline std::string adtsMonoLowRate() {
    return Seeds::fixture("fuzz_mono_16k.aac", "-f lavfi -i sine=f=300:d=0.2:r=16000 -ac 1 -c:a aac -b:a 24k");
}
inline std::string latm() {
    return Seeds::fixture("fuzz_stereo.latm", "-f lavfi -i sine=d=0.1:r=48000 -ac 2 -c:a aac -f latm");
}
inline std::string ac3Stereo() {
    return Seeds::fixture("fuzz_stereo.ac3", "-f lavfi -i sine=f=440:d=0.1:r=48000 -ac 2 -c:a ac3 -b:a 192k");
}
inline std::string ac3Surround() {
    return Seeds::fixture("fuzz_51_44k.ac3",
                          "-f lavfi -i sine=f=440:d=0.1:r=44100 -ac 6 -c:a ac3 -b:a 384k");
}
inline std::string eac3() {
    return Seeds::fixture("fuzz_stereo.eac3", "-f lavfi -i sine=d=0.1:r=48000 -ac 2 -c:a eac3 -b:a 96k");
}
inline std::string mp3() {
    return Seeds::fixture("fuzz_stereo.mp3", "-f lavfi -i sine=d=0.1:r=44100 -ac 2 -c:a libmp3lame -b:a 128k");
}
inline std::string mp2() {
    return Seeds::fixture("fuzz_mono.mp2", "-f lavfi -i sine=d=0.1:r=32000 -ac 1 -c:a mp2 -b:a 64k");
}
inline std::string dts() {
    return Seeds::fixture("fuzz_stereo.dts", "-f lavfi -i sine=d=0.1:r=48000 -ac 2 -c:a dca -strict -2");
}
inline std::string mpegTs() {
    return Seeds::fixture("fuzz_aac.ts", "-f lavfi -i sine=d=0.1 -c:a aac -f mpegts");
}

// The first `count` bytes (or all) of a fixture.
inline std::string head(const std::string& bytes, size_t count) { return bytes.substr(0, count); }

}  // namespace fuzz
