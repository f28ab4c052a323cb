#pragma once
// The Ogg Opus file reader: a local ".opus" file as a miniaudio data source of
// interleaved 32-bit float PCM at 48000 Hz. Pages and packets through libogg,
// decoding through libopus; the pre-skip is dropped, the output gain applied,
// the stream's last packet cut at its end page's granule position, the length
// taken from the last page's granule position, and seeks bisect the file on
// granule positions.
//
// The reader follows one logical stream: the one of the file's first page. In
// a chained or multiplexed file, pages of other logical streams are passed over
// everywhere: in decoding, in the length query and in seeks.
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "containers/common/pcmqueue.h"
#include "containers/common/widefile.h"
#include "containers/ogg/channelorder.h"
#include "containers/ogg/oggpages.h"
#include "containers/ogg/opushead.h"

struct OpusDecoderFree {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct OpusMsDecoderFree {
    void operator()(OpusMSDecoder* d) const { opus_multistream_decoder_destroy(d); }
};

class OggOpusFileSource : public containers::DataSource {
public:
    // A read never waits behind a seek: it answers busy with no frames.
    static constexpr bool kTryLockRead = true;
    static constexpr int32_t kSampleRate = 48000;
    // The most frames one Opus packet decodes to (120 ms at 48 kHz).
    static constexpr int32_t kMaxPacketFrames = 5760;

    OggOpusFileSource() = default;
    ~OggOpusFileSource();
    OggOpusFileSource(const OggOpusFileSource&) = delete;
    OggOpusFileSource& operator=(const OggOpusFileSource&) = delete;

    bool open(const std::u16string& path);
    void close();

    // The next packet of the followed logical stream; false at its end.
    bool nextPacket(ogg_packet& packet);
    // Decodes packets until one gives frames; 0 at the end (the reader has ended).
    int32_t decodeNextPacket();

    // The bodies of the read and seek callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

    // The serial number of the followed logical stream.
    int serial() const { return serial_; }

private:
    struct Deciding {
        bool found = false;
        int64_t pageOffset = 0;
        int64_t granule = -1;
    };

    bool openSteps();
    bool openDecoder(const OpusHeadInfo& head);
    void startStream(int serial);
    // Pages and decoder back to a clean state with the file at offset.
    bool rewindTo(int64_t offset);
    // Restarts from the file's start and drops up to frame.
    ma_result restartFromStart(uint64_t frame);
    // The first page of the followed stream with a granule position at or
    // after offset and before limit.
    Deciding findDecidingPage(int64_t offset, int64_t limit);
    // The offset of the last page whose granule does not pass target.
    int64_t bisect(int64_t target);
    // Primes the decoder from start up to the page that passes target.
    bool attemptFrom(int64_t start, int64_t target, uint64_t frame);
    int decodeInto(const ogg_packet& packet, float* out);

    std::u16string path_;
    FilePtr file_;
    int64_t fileSize_ = 0;
    OggPageSource pages_;
    ogg_stream_state stream_{};
    bool streamInit_ = false;
    int serial_ = 0;
    bool streamEnded_ = false;  // the followed stream's last page has been fed
    std::unique_ptr<OpusDecoder, OpusDecoderFree> single_;
    std::unique_ptr<OpusMSDecoder, OpusMsDecoderFree> multi_;
    int32_t channels_ = 0;
    int32_t preSkip_ = 0;
    int32_t mappingFamily_ = 0;
    float gain_ = 1.0f;
    WaveOrder waveOrder_;
    uint64_t cursor_ = 0;
    uint64_t length_ = 0;  // 0: unknown
    // The granule position where the packets decoded so far end (-1: not known).
    int64_t granule_ = 0;
    // The frames of the packet decoded last (room for the longest packet);
    // its drop count is the pre-skip, or what a seek passes over.
    containers::PcmQueue queue_;
    std::vector<float> scratch_;
    bool ended_ = false;
};
