#pragma once
// The raw AC-3, E-AC-3 and DTS file reader: a local file that holds nothing
// but a run of sync frames (".ac3", ".eac3", ".ec3", ".dts") as a miniaudio
// data source of interleaved 32-bit float PCM. The file is read in 64 KiB
// pieces into one sliding window; frames are decoded one at a time by the
// decoder object of the stream's kind.
//
// E-AC-3 and DTS have no decoder in this program: such a file is refused as
// soon as its first frames show the kind, without reading the rest of it.
#include <cstdint>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/common/pcmqueue.h"
#include "containers/common/widefile.h"
#include "decoders/ac3decoder.h"
#include "decoders/unavailable.h"

// The part of the address before urlPathEnd ends with ".ac3", ".eac3", ".ec3"
// or ".dts" (letters without case); no content sniff.
bool endsWithElementaryAudioExtension(const std::string& address);
// One of those extensions, or a local file whose content sniffs as one.
bool isElementaryAudioExtension(const std::string& address);

class ElementaryAudioFile : public containers::DataSource {
public:
    enum Kind : int32_t { kNone = 0, kAc3 = 1, kEac3 = 2, kDts = 3 };

    static constexpr int64_t kWindowStep = 65536;           // bytes per fill
    static constexpr int64_t kStartSearchLimit = 8388608;   // 8 MiB passed over before the open gives up
    static constexpr int64_t kResyncLimit = 1048576;        // 1 MiB passed over before a seek gives up

    ElementaryAudioFile() = default;
    ~ElementaryAudioFile();
    ElementaryAudioFile(const ElementaryAudioFile&) = delete;
    ElementaryAudioFile& operator=(const ElementaryAudioFile&) = delete;

    bool open(const std::u16string& path);
    void close();

    // The bodies of the read and seek callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

    // What open found (for tests and log lines).
    int32_t kind() const { return kind_; }
    int64_t startOffset() const { return startOffset_; }
    bool exact() const { return exact_; }

private:
    struct FrameRun {
        int32_t kind = kNone;
        int32_t frameBytes = 0;
        int32_t samplesPerFrame = 0;
        int32_t sampleRate = 0;
    };

    bool openSteps(const std::u16string& path);
    bool fillWindow();
    // Fills until the window holds `bytes` bytes from the file offset (or the
    // file ends); whether it does.
    bool ensure(int64_t offset, int64_t bytes);
    int64_t windowStart() const { return readPosition_ - static_cast<int64_t>(window_.size()); }
    int64_t consumedOffset() const { return windowStart() + static_cast<int64_t>(consumed_); }
    const uint8_t* at(int64_t offset) const { return window_.data() + (offset - windowStart()); }
    int64_t availableFrom(int64_t offset) const { return readPosition_ - offset; }
    // Up to three frames from the file offset, each where the previous ends.
    bool checkFrameRun(int64_t offset, int32_t wantedKind, FrameRun& run);
    // The offset of the next sync word of the family at or after the consumed
    // position within the window, -1 when the window has none.
    int64_t nextSync(bool dts) const;
    // Keeps the last 3 bytes of the window and fills it again.
    bool passWindow();
    // Searches sync words from the consumed position for a run that
    // checkFrameRun accepts, passing over at most `limit` bytes of the file.
    bool findRun(int32_t wantedKind, int64_t limit, FrameRun& run);
    bool findStart();
    bool decodeNextFrame();
    int decodeFrameOfKind(const uint8_t* frame, size_t size, int& channels, const float*& pcm);
    void resetDecoders();
    void clearBuffers();
    void computeLength();

    FilePtr file_;
    std::u16string path_;
    int64_t fileSize_ = 0;
    int64_t readPosition_ = 0;  // file offset of the next byte appended to the window
    int64_t filePosition_ = -1; // where the stream stands; -1 when not known
    int32_t kind_ = kNone;
    int32_t channels_ = 0;
    int32_t sampleRate_ = 0;
    int32_t frameBytes_ = 0;
    int32_t samplesPerFrame_ = 0;
    bool exact_ = false;
    double byteRate_ = 0;
    int64_t startOffset_ = 0;
    uint64_t length_ = 0;
    uint64_t cursor_ = 0;
    zdsp::Ac3Decoder ac3_;
    zdsp::Eac3Decoder eac3_;
    zdsp::DtsDecoder dts_;
    std::vector<uint8_t> window_;
    uint64_t consumed_ = 0;
    containers::PcmQueue queue_;  // one frame's PCM; its drop count is the frames a seek skips
    bool end_ = false;
};
