#pragma once
// Fixtures and helpers of the system reader's tests: ffmpeg-made media (a few
// seconds each), copies with a patched MP4 edit list, and a reader opened
// through the Media Foundation backend's own entry.
#include <miniaudio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "containers/common/datasource.h"
#include "media.h"
#include "pipeline/formats.h"
#include "testutil.h"

namespace mftest {

inline const std::string kBitexact = " -fflags +bitexact -flags:a +bitexact -map_metadata -1 ";
inline const std::string kTone = "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t):s=44100:d=2' ";

// AAC in M4A with ffmpeg's edit list (media time 1024).
inline std::string aacM4a() {
    return testutil::mediaFixture("mf-aac.m4a", kTone + "-c:a aac -b:a 128k" + kBitexact);
}
inline std::string aacWithoutEditList() {
    return testutil::mediaFixture("mf-aac-noedit.m4a", kTone + "-c:a aac -b:a 128k -use_editlist 0" + kBitexact);
}
inline std::string aac51WithoutEditList() {
    return testutil::mediaFixture(
        "mf-aac51.mp4",
        "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)|0.1*sin(2*PI*660*t)|0.05*sin(2*PI*50*t)|"
        "0.2*sin(2*PI*770*t)|0.2*sin(2*PI*880*t):s=48000:d=2:c=5.1' -c:a aac -b:a 256k -use_editlist 0" + kBitexact);
}
inline std::string wma() { return testutil::mediaFixture("mf.wma", kTone + "-c:a wmav2 -b:a 128k" + kBitexact); }
inline std::string mp3() { return testutil::mediaFixture("mf.mp3", kTone + "-c:a libmp3lame -b:a 128k" + kBitexact); }
inline std::string wav() { return testutil::mediaFixture("mf.wav", kTone + "-c:a pcm_s16le" + kBitexact); }
inline std::string mp3Avi() { return testutil::mediaFixture("mf-mp3.avi", kTone + "-c:a libmp3lame -b:a 128k" + kBitexact); }
inline std::string pcmAvi() { return testutil::mediaFixture("mf-pcm.avi", kTone + "-c:a pcm_s16le" + kBitexact); }
// AAC (eng) and AC-3 (ces) beside a small video track.
inline std::string aacAc3Video() {
    return testutil::mediaFixture(
        "mf-multi.mp4",
        "-f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=1' -f lavfi -i 'testsrc=d=1:s=32x32:r=5' "
        "-map 0:a -map 0:a -map 1:v -ac 2 -c:a:0 aac -c:a:1 ac3 -c:v mpeg4 "
        "-metadata:s:a:0 language=eng -metadata:s:a:1 language=ces" + kBitexact);
}
// Writes bytes as the file `name` beside path and answers its path. Tests that
// run at the same time may write the same copy: each writes its own and
// renames it into place.
inline std::string writeBeside(const std::string& path, const std::string& name, const std::string& bytes) {
    const std::string copy = (std::filesystem::path(path).parent_path() / name).string();
    const std::string part = copy + ".part" + std::to_string(::getpid());
    testutil::writeFile(part, bytes);
    std::filesystem::rename(part, copy);
    return copy;
}

// Two AAC tracks of the same tone, told apart by their languages only: their
// sample descriptions are the same bytes once the second track's elementary
// stream id (the track id, in its "esds" descriptor) is set to the first's.
inline std::string twinAac() {
    const std::string made = testutil::mediaFixture(
        "mf-twin-made.mp4",
        kTone + "-map 0:a -map 0:a -c:a aac -b:a 128k -metadata:s:a:0 language=eng -metadata:s:a:1 language=ces" +
            kBitexact);
    std::string bytes = testutil::readFile(made);
    const size_t first = bytes.find("esds");
    const size_t second = first == std::string::npos ? first : bytes.find("esds", first + 4);
    // Type, version and flags, the descriptor tag and its four length bytes, then the id.
    if (second == std::string::npos || second + 15 > bytes.size() || bytes[second + 8] != 3)
        throw std::runtime_error("no second esds in " + made);
    bytes[second + 13] = bytes[first + 13];
    bytes[second + 14] = bytes[first + 14];
    return writeBeside(made, "mf-twin.mp4", bytes);
}
// An Opus track (no system decoder) before an AAC track.
inline std::string opusThenAac() {
    return testutil::mediaFixture("mf-opus-aac.mp4", kTone + "-map 0:a -map 0:a -ar 48000 -c:a:0 libopus "
                                                             "-c:a:1 aac" + kBitexact);
}
inline std::string videoOnly() {
    return testutil::mediaFixture("mf-video.mp4", "-f lavfi -i 'testsrc=d=1:s=32x32:r=5' -c:v mpeg4" + kBitexact);
}

// A copy of an MP4 file with the first edit's media time (a version-0 "elst") set to value.
inline std::string withEditMediaTime(const std::string& path, uint32_t value, const std::string& name) {
    std::string bytes = testutil::readFile(path);
    const size_t at = bytes.find("elst");
    if (at == std::string::npos || at + 20 > bytes.size() || bytes[at + 4] != 0)
        throw std::runtime_error("no version-0 edit list in " + path);
    for (int i = 0; i < 4; ++i) bytes[at + 16 + i] = static_cast<char>(value >> (24 - 8 * i));
    return writeBeside(path, name, bytes);
}

// The reader that the Media Foundation backend's own entry opens on a path,
// destroyed by the backend's uninit.
class BackendSource {
public:
    explicit BackendSource(const std::string& path) {
        result_ = MfBackend.onInitFile(nullptr, path.c_str(), nullptr, nullptr, &source_);
    }
    ~BackendSource() {
        if (source_ != nullptr) MfBackend.onUninit(nullptr, source_, nullptr);
    }
    BackendSource(const BackendSource&) = delete;
    BackendSource& operator=(const BackendSource&) = delete;

    ma_result result() const { return result_; }
    bool opened() const { return source_ != nullptr; }
    containers::DataSource& reader() { return *containers::DataSource::fromDataSource(source_); }

private:
    ma_data_source* source_ = nullptr;
    ma_result result_ = MA_ERROR;
};

}  // namespace mftest
