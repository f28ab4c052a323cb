#pragma once
// The FLV reader: the audio of FLV and F4V files (AAC or MP3 audio tags) from
// any byte source, as a miniaudio data source of interleaved 32-bit float PCM.
// AAC goes through the system decoder, MP3 through the MPEG-audio frame
// decoder.
//
// The tag walks (flvscan.cpp): the first quick scan at open, the audio index
// and its extension towards a seek target, the script-data duration and the
// backward walk that finds the time of the last audio tag. Decoding, reading,
// seeking and the track list: flvdemuxer.cpp.
//
// The stream keeps the channels and rate that its first decoded frame gave:
// later frames of another layout are dropped, so nothing is ever written
// beyond the frames miniaudio was told of.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/common/pcmqueue.h"
#include "containers/flv/flvtags.h"
#include "decoders/frameshims.h"
#include "decoders/mfdecoder.h"
#include "mediainfo/hints.h"
#include "net/opener.h"

// The address is an FLV file: ".flv" or ".f4v" (sniffed content decides for a
// local file).
bool isFlvExtension(const std::string& address);
// The one audio track of an FLV file, or none; nothing stays open.
std::vector<AudioTrackInfo> listFlvAudioTracks(const std::u16string& address);

// One audio index entry.
struct FlvAudioTag {
    int64_t offset = 0;  // the tag's data (tag start + 11)
    uint32_t size = 0;
    uint32_t timestamp = 0;  // milliseconds
};

class FlvDemuxer : public containers::DataSource {
public:
    static constexpr int64_t kWindowBytes = 262144;
    static constexpr int64_t kWindowedReadMax = 4096;
    static constexpr size_t kMaxIndexEntries = 4194304;
    static constexpr uint32_t kScriptMinBytes = 3;
    static constexpr uint32_t kScriptMaxBytes = 65536;

    FlvDemuxer();
    ~FlvDemuxer();
    FlvDemuxer(const FlvDemuxer&) = delete;
    FlvDemuxer& operator=(const FlvDemuxer&) = delete;

    // An FLV file has one audio track: the track is not used.
    bool open(const std::u16string& address, int32_t track);
    void reset();

    // Tag walks.
    bool readAt(int64_t offset, void* destination, int64_t length, bool backward);
    bool scanTags(bool quick);
    void extendIndexTo(uint32_t targetMs);
    bool lastAudioTime(uint32_t& maxMs);

    // Decoding.
    bool setUpDecoder();
    bool decodeNextPacket();

    // The bodies of the read and seek callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

    // What the walks found (for the track list and tests).
    const std::vector<FlvAudioTag>& audioIndex() const { return index_; }
    bool indexComplete() const { return indexComplete_; }
    double scriptDuration() const { return duration_; }
    bool systemAacInUse() const { return aacInUse_; }
    uint32_t trackChannels() const { return channels_; }
    uint32_t trackSampleRate() const { return sampleRate_; }

    // Opens the address's bytes; false without a known size.
    bool openBytes(const std::u16string& address);

private:
    struct Tag {
        int64_t start = 0;
        FlvTagHeader header;
        int64_t dataOffset() const { return start + static_cast<int64_t>(kFlvTagHeaderBytes); }
        int64_t next() const { return dataOffset() + header.dataSize + 4; }
    };

    // The tag at pos when its header and data lie within the file.
    bool tagAt(int64_t pos, Tag& tag, bool backward = false);
    void addToIndex(const Tag& tag);
    void scanAudioTag(const Tag& tag);
    void scanScriptTag(const Tag& tag);
    // Walks PreviousTagSize fields back from the end of the file; onTag
    // answers whether to go on. Stops at the first field that does not match
    // its tag, after maxSteps steps, or when the walked bytes pass budget.
    template <class OnTag>
    void walkBackward(int64_t budget, OnTag&& onTag);
    // How far before the target's tag a seek lands so that the decoder is
    // primed at the target: `tags` tags, then as many more as hold
    // `reservoirBytes` bytes.
    struct PreRoll {
        int tags = 0;
        int64_t reservoirBytes = 0;
        bool reached(int stepped, int64_t bytes) const;
        void step(int& stepped, int64_t& bytes, uint32_t tagBytes) const;
    };
    // The start of the last audio tag at or before the target, stepped back by
    // the pre-roll, found walking back from the end.
    bool findLandingBackward(uint32_t targetMs, const PreRoll& preRoll, int64_t& start);
    // The same from the index (the first tag when all are later).
    int64_t landFromIndex(uint32_t targetMs, const PreRoll& preRoll) const;
    // After a seek: the frames to drop, from the first tag that gives PCM.
    void settleSeek(uint32_t tagMs);
    bool setUpAac();
    bool rebuildPceConfig(std::vector<uint8_t>& config, unsigned& channels, int& rate);
    bool decodeMp3Tag(const std::vector<uint8_t>& data);
    bool decodeAacTag(const std::vector<uint8_t>& data);
    bool decodeTag(const Tag& tag);
    // The frames decoded so far have the track's layout (fixing it on the first).
    bool keepsLayout(uint32_t channels, uint32_t rate);
    // The packet's PCM in the queue is complete: true when it holds any.
    bool packetDecoded();
    void computeLength();

    std::unique_ptr<ByteReader> reader_;
    std::u16string address_;
    int64_t fileSize_ = 0;
    std::vector<uint8_t> window_;
    int64_t windowStart_ = -1;
    int64_t windowValid_ = 0;
    int32_t firstSoundFormat_ = 0;
    uint32_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    uint64_t length_ = 0;
    double duration_ = 0;
    uint64_t cursor_ = 0;
    std::vector<FlvAudioTag> index_;
    int64_t firstTagOffset_ = 0;
    int64_t decodePosition_ = 0;
    int64_t scanPosition_ = 0;
    uint32_t lastIndexedMs_ = 0;
    bool indexComplete_ = false;
    std::vector<uint8_t> aacConfig_;
    audio::MfAudioDecoder aac_;
    bool aacInUse_ = false;
    // What the system decoder was opened with; seeks reopen it so.
    std::vector<uint8_t> aacOpenConfig_;
    unsigned aacOpenChannels_ = 0;
    unsigned aacOpenRate_ = 0;
    Mp3FrameDecoderPtr mp3_;
    bool mp3InUse_ = false;
    containers::PcmQueue queue_;
    // A seek waits for the first tag that gives PCM to know what to drop.
    bool seekPending_ = false;
    uint64_t seekTarget_ = 0;
    uint32_t lastDecodedMs_ = 0;
    std::vector<uint8_t> packet_;
};
