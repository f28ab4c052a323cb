#pragma once
// An endless ADTS AAC byte stream (an internet radio's body) decoded through the
// system AAC decoder and offered as a miniaudio data source of interleaved
// 32-bit float PCM. The stream keeps the format of its first decoded frame: a
// station that later changes its layout or rate (5.1 around an advertisement,
// an in-band programme configuration) is converted back to it, so the length
// and the channels stay right. The bytes come from a read function that may
// block; every operation, the read function included, runs on the thread that
// reads the data source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <miniaudio.h>

#include "decoders/mfdecoder.h"

namespace audio {

class AacStreamDecoder {
public:
    // Delivers up to count bytes into destination; 0 means no more data.
    using ReadFunction = std::function<uint64_t(void* destination, uint64_t count)>;

    AacStreamDecoder() = default;
    ~AacStreamDecoder();
    AacStreamDecoder(const AacStreamDecoder&) = delete;
    AacStreamDecoder& operator=(const AacStreamDecoder&) = delete;

    // Probes the first 16 KiB through the system decoder; false leaves it closed.
    bool open(ReadFunction readFunction);
    void close();

    bool isOpen() const { return opened; }
    ma_data_source* dataSource() { return &base; }
    uint32_t outputChannels() const { return channels; }
    uint32_t outputSampleRate() const { return sampleRate; }
    uint32_t coreChannelCount() const { return coreChannels; }
    uint32_t coreRate() const { return coreSampleRate; }

    // Cuts whole ADTS frames from the front of bytes: the callback gets (start,
    // length) of each; what was stepped over is removed. Answers the frame count.
    static size_t splitFrames(std::vector<uint8_t>& bytes,
                              const std::function<void(const uint8_t* start, size_t length)>& frame);

private:
    bool fill();
    bool fail();
    // Decodes one frame; its PCM joins pcm in the announced format (which the
    // first frame that gives PCM sets). Answers the samples the decoder gave.
    size_t decodeFrame(const uint8_t* frame, size_t length);
    void appendConverted(const float* samples, uint64_t frames, uint32_t fromChannels, uint32_t fromRate);
    bool useConverter(uint32_t fromChannels, uint32_t fromRate);
    void dropConverter();
    static const ma_data_source_vtable& table();

    static ma_result onRead(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead);
    static ma_result onSeek(ma_data_source* source, ma_uint64 frame);
    static ma_result onGetDataFormat(ma_data_source* source, ma_format* format, ma_uint32* channelCount,
                                     ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap);
    static ma_result onGetCursor(ma_data_source* source, ma_uint64* position);

    ma_data_source_base base{};  // first, so that the object is a data source
    bool opened = false;
    ReadFunction read;
    MfAudioDecoder decoder;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t coreChannels = 0;
    uint32_t coreSampleRate = 0;
    std::vector<uint8_t> bytes;
    std::vector<float> pcm;
    std::vector<float> decoded;  // one frame's PCM in the decoder's format
    // Channel conversion and resampling from the decoder's current format to
    // the announced one, while they differ.
    ma_data_converter converter{};
    bool converterReady = false;
    uint32_t converterChannels = 0;
    uint32_t converterRate = 0;
    uint64_t pcmFramesRead = 0;
    uint64_t cursor = 0;
    bool ended = false;
};

}  // namespace audio
