#pragma once
// The program's own decoder objects for codecs it does not decode itself:
// E-AC-3, DTS, TrueHD, AAC and whole-track HE-AAC. The container readers embed,
// construct, reset and query them like the AC-3 decoder, but every availability
// test answers false and every decode entry produces nothing, so such tracks go
// to the system decoder or are refused by the readers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zdsp {

struct AacHePcm;

// The E-AC-3 and DTS decoders: reset like the AC-3 decoder on open and seek,
// never give a frame, and are never read from.
template <class Codec>
class UnavailableFrameDecoder {
public:
    static bool available() { return false; }
    void reset() { configured_ = false; }
    // Never decodes: always 0 frames, for any input.
    int decodeFrame(const uint8_t*, size_t) { return 0; }

    int32_t outChannels = 0;
    std::vector<float> pcm;

private:
    bool configured_ = false;
};

struct Eac3Codec;
struct DtsCodec;
using Eac3Decoder = UnavailableFrameDecoder<Eac3Codec>;
using DtsDecoder = UnavailableFrameDecoder<DtsCodec>;

// What an AudioSpecificConfig asks of the own AAC decoders: kinds 3 and 4 would
// send a track to whole-track HE-AAC decoding. Without those decoders every
// configuration is kind 0.
struct AacConfigSummary {
    int32_t kind = 0;
};
AacConfigSummary classifyAacConfig(const uint8_t* config, size_t size);

class AacDecoder {
public:
    // There is no own AAC decoder.
    static bool available() { return false; }
    // Always refuses; the error text becomes "tuhle konfiguraci AAC neumim".
    bool configure(const uint8_t* config, size_t size);
    int decodeFrame(const uint8_t* frame, size_t size);
    // Empties the channel slots and the error text.
    void reset();

    const char* errorText = "";
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t frameLength = 1024;
    std::vector<float> output;  // interleaved PCM of the last decoded frame (never any)
    bool sbrSignalled = false;  // never set

private:
    std::vector<float> slots_[8];
};

class AacHeDecoder {
public:
    static bool available() { return false; }
    explicit AacHeDecoder(uint64_t value);
    ~AacHeDecoder();
    AacHeDecoder(const AacHeDecoder&) = delete;
    AacHeDecoder& operator=(const AacHeDecoder&) = delete;

    bool open(const uint8_t* config, size_t size);
    bool reserve(double expectedFrames);
    bool feed(const uint8_t* packet, size_t size);
    bool finish(std::shared_ptr<AacHePcm>& out);

    const char* errorText = "dekoder neni dostupny";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  // never set: there is no implementation
    [[maybe_unused]] uint64_t value_ = 0;
};

struct TrueHdBlockSink {
    virtual ~TrueHdBlockSink() = default;
    virtual void notifyBlock() = 0;
};

class TrueHdDecoder : public TrueHdBlockSink {
public:
    ~TrueHdDecoder() override = default;
    void notifyBlock() override { blockSeen_ = true; }

private:
    std::vector<float> samples_;
    [[maybe_unused]] int32_t last_ = -1;
    bool blockSeen_ = false;
};

class TrueHdStream {
public:
    static bool available() { return false; }
    // Drops the packets and counters; both time stamps go back to -1.
    void reset();
    // Takes one frame of the track and checks it; whether the checks passed.
    // There is no TrueHD decoder: nothing is taken, always false.
    bool feed(const uint8_t* frame, size_t size);

    // The output format the checked frames announce; 0 while not known (always).
    int32_t channels = 0;
    int32_t sampleRate = 0;

private:
    TrueHdDecoder decoders_[4];
    std::vector<uint8_t> packets_;
    uint64_t packetCount_ = 0;
    uint64_t frameCount_ = 0;
    int64_t firstTimestamp_ = -1;
    int64_t lastTimestamp_ = -1;
};

}  // namespace zdsp
