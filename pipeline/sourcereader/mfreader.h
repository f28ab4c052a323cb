#pragma once
// One audio stream of a local media file through the system source reader, as
// a miniaudio data source of interleaved 32-bit float PCM: the Media Foundation
// backend's reader (Windows Media files, AAC and MP4 files the MP4 reader
// leaves alone, AVI files with codecs only the system decodes).
//
// The source reader hands out priming as the file stores it, so for MP4 files
// the reader drops it itself: the frames the track's edit list skips, or the
// 1024 priming frames of multichannel AAC without an edit list. Seeks in such
// a file are sample-exact relative to the first sample's time stamp (the
// source reader is sought 4096 frames early and the frames up to the target
// are dropped); in other files a seek lands where the source reader lands.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"

namespace platform {
class SourceReader;
}
struct Mp4EditListInfo;

// The address is a file the system reader plays: ".m4a", ".m4b", ".aac",
// ".adts", ".wma", ".asf", ".mp4", ".m4v", ".mov", ".avi", ".wmv", ".3gp" or
// ".3g2", with the sniffed content of a local file deciding before its name.
bool isMfExtension(const std::string& address);

namespace audio {

class MfReader : public containers::DataSource {
public:
    // Frames sought before the target of an exact seek.
    static constexpr uint64_t kSeekPreRollFrames = 4096;
    // Reads that give no sample before the stream counts as ended.
    static constexpr int kMaxEmptyReads = 1000;

    MfReader();
    ~MfReader();
    MfReader(const MfReader&) = delete;
    MfReader& operator=(const MfReader&) = delete;

    // Opens one audio stream of the file: the track number `track` when it is
    // there (-1: no preference), else the first stream that gives float output.
    bool open(const std::u16string& path, int32_t track);
    // Back to the closed state; the stream index and limitToLength stay.
    void close();
    // Refills the buffer with the next decoded sample.
    bool readNextSample();

    // The bodies of the read and seek callbacks (the mutex is held).
    ma_result readPcmFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToPcmFrame(uint64_t frame);
    // What the shared callback table calls.
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
        return readPcmFrames(out, frameCount, framesRead);
    }
    ma_result seekToFrame(uint64_t frame) { return seekToPcmFrame(frame); }

    // --- State (the cursor and length are also reported to miniaudio) ---
    std::unique_ptr<platform::SourceReader> reader;
    uint32_t streamIndex = 0;
    bool acquired = false;  // holds one reference of the decoder library's start-up
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint64_t cursorFrames = 0;
    uint64_t lengthFrames = 0;  // 0 when unknown
    bool limitToLength = false;
    uint64_t framesToDrop = 0;
    bool trimActive = false;
    uint64_t trimBase = 0;
    int64_t firstSampleTime = 0;  // 100-ns units
    int64_t lastSampleTime = 0;
    bool exactSeekPending = false;
    uint64_t seekTarget = 0;
    std::vector<float> buffer;  // the frames of the last sample
    uint64_t consumed = 0;      // frames of the buffer already used
    bool ended = false;

private:
    void reset();
    bool takeStream(const std::vector<uint32_t>& tryList, const std::vector<int32_t>& keys, int32_t& takenTrack);
    bool readFormat(bool& nativeAac);
    void readLength();
    void applyMp4Priming(const Mp4EditListInfo& facts, bool nativeAac, const std::string& utf8Path);
};

}  // namespace audio
