#pragma once
// The system audio decoder: one compressed frame in, whatever PCM comes out
// appended to the caller's float vector. It is the program's only AAC decoder.
// Neither throws nor logs; failures are false results.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/avdecoder.h"

namespace audio {

// 0 AAC raw frames with an AudioSpecificConfig; 1 AAC in LOAS/LATM; 2 AAC in
// ADTS; 3 AC-3; 4 E-AC-3; 5 MPEG audio layer 3; 6 FLAC; any other value PCM.
using MfCodecKind = int32_t;

class MfAudioDecoder {
public:
    MfAudioDecoder() = default;
    ~MfAudioDecoder();
    MfAudioDecoder(const MfAudioDecoder&) = delete;
    MfAudioDecoder& operator=(const MfAudioDecoder&) = delete;

    bool open(MfCodecKind kind, unsigned channels, unsigned sampleRate, const std::vector<uint8_t>& config);
    bool decode(const uint8_t* frame, size_t size, std::vector<float>& pcm);
    bool drain(std::vector<float>& pcm);
    void flush();
    void close();
    static bool probe(MfCodecKind kind);

    std::unique_ptr<platform::AudioTransform> transform;  // null when closed
    bool holdsMfStartup = false;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    bool floatOutput = true;
    uint32_t bitsPerSample = 32;
    bool inputAccepted = false;  // whether the transform took the last frame
    // The formats of what the last decode or drain appended, in order: one run
    // per format (more than one when the stream changed format in between, as
    // when a queued frame of the old format came out first).
    struct PcmRun {
        size_t samples = 0;
        uint32_t channels = 0;
        uint32_t sampleRate = 0;
    };
    std::vector<PcmRun> lastRuns;

private:
    bool setInputType(MfCodecKind kind, const std::vector<uint8_t>& config);
    bool chooseOutputType();
    bool collect(std::vector<float>& pcm);
    platform::AudioOutputBuffer& outputBuffer(std::vector<float>& pcm);

    MfCodecKind kind_ = -1;  // of the open stream
    platform::AudioOutputBuffer output_;  // reused by every output call
};

bool mfKindForCodecId(const std::string& codecId, MfCodecKind& kind);
platform::AudioSubtype mfSubtypeForKind(MfCodecKind kind);

// The process-wide start-up reference count of the decoder library.
bool mfAcquire();
void mfRelease();

// Whether the system AAC decoder exists: probed once per process, then remembered.
bool systemAacAvailable();

}  // namespace audio
