#pragma once
// The system audio decoder transforms, over libavcodec.
//
// A transform takes one compressed frame at a time and hands back PCM in the
// output type its caller chose: interleaved 32-bit float (always offered first)
// or interleaved 16-bit integer PCM (offered second); nothing else is offered.
// Channels come in WAVE order. Decoders are found by input subtype in a fixed
// order; tests can install transforms of their own in place of the real ones.
//
// Differences from the desktop decoders that callers may notice: libavcodec
// accepts more than those do (AAC Main and LTP, program_config_element layouts,
// more channels), and it gives output for the first frame at once. The strict
// mode below restores the refusals and the one-frame delay for tests. There is
// no library start-up on Linux: the start-up calls only count, so that callers
// keep their reference counting.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Sample formats of the media types: compressed inputs and the two PCM outputs.
enum class AudioSubtype { Aac, Ac3, Eac3, Mp3, Flac, Pcm, Float };

// The fields of an AAC configuration that the strict mode judges, as the caller
// read them from an AudioSpecificConfig or a frame header (this layer reads no
// bitstream of its own).
struct AacConfigFields {
    bool complete = false;              // false: the bytes ended before both fields
    uint32_t objectType = 0;            // audioObjectType; the core type behind explicit SBR/PS
    uint32_t channelConfiguration = 0;  // 0: a program_config_element follows
};

// One audio media type. A count of 0 means the type does not state it.
struct AudioMediaType {
    AudioSubtype subtype = AudioSubtype::Pcm;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitsPerSample = 0;
    std::vector<uint8_t> userData;              // codec configuration blob
    std::optional<uint32_t> aacPayloadType;     // 0 raw, 1 ADTS, 3 LOAS
    std::optional<AacConfigFields> aacConfig;   // raw AAC: the fields of the configuration in userData
};

// Answers of the output calls.
enum class AudioStatus {
    Ok,
    NeedMoreInput,  // nothing more comes out until more input goes in
    StreamChange,   // the output format changed: choose the output type again
    NoMoreTypes,    // past the last available output type
    Failed,
};

// Stream notices and commands.
enum class AudioMessage { BeginStreaming, StartOfStream, EndOfStream, EndStreaming, Drain, Flush };

struct AudioOutputStreamInfo {
    bool providesSamples = false;  // the transform fills a buffer of its own
    uint32_t size = 0;             // size of the buffer the caller must give otherwise (0: unstated)
};

// One output buffer. The caller either gives one of a fixed size (bytes sized,
// currentLength 0), or leaves it empty for a transform that provides its own.
// A caller whose output type is 32-bit float may also name the vector the
// samples are bound for: a transform that provides its own samples may then
// append them there, as they would be in bytes, and count them in
// appendedFloats instead of filling bytes (one copy less; bytes stay empty).
struct AudioOutputBuffer {
    std::vector<uint8_t> bytes;  // its size is the buffer's maximum length
    size_t currentLength = 0;    // bytes that hold output
    std::vector<float>* floatTarget = nullptr;
    size_t appendedFloats = 0;   // floats appended to *floatTarget
};

class AudioTransform {
public:
    virtual ~AudioTransform() = default;
    virtual bool setInputType(const AudioMediaType& type) = 0;
    // The output type at index (0 first), or NoMoreTypes past the last one.
    virtual AudioStatus outputAvailableType(uint32_t index, AudioMediaType& type) = 0;
    virtual bool setOutputType(const AudioMediaType& type) = 0;
    virtual AudioOutputStreamInfo outputStreamInfo() = 0;
    // Takes one compressed frame; false means the frame was refused. shownConfig:
    // the AAC configuration fields the frame shows itself (its ADTS header, the
    // in-band configuration of a LOAS frame), none for a frame that shows none.
    virtual bool processInput(const uint8_t* data, size_t size,
                              const std::optional<AacConfigFields>& shownConfig) = 0;
    virtual AudioStatus processOutput(AudioOutputBuffer& buffer) = 0;
    virtual bool processMessage(AudioMessage message) = 0;
};

// Creates one transform; null when it cannot be created.
using AudioTransformActivator = std::function<std::unique_ptr<AudioTransform>()>;

// The decoders that take the input subtype, in a fixed order.
std::vector<AudioTransformActivator> enumerateAudioDecoders(AudioSubtype input);

// Start-up of the decoder library for the process; the callers count references.
// True on success.
bool audioDecodersStartup();
void audioDecodersShutdown();
// How often each was called in this process (for tests of the reference count).
int audioDecodersStartupCalls();
int audioDecodersShutdownCalls();

// For tests: while alive, enumeration answers from `decoders` instead of
// libavcodec, and start-up fails when failStartup is set.
class ScopedAudioDecoders {
public:
    using Enumerator = std::function<std::vector<AudioTransformActivator>(AudioSubtype)>;
    explicit ScopedAudioDecoders(Enumerator decoders, bool failStartup = false);
    ~ScopedAudioDecoders();
    ScopedAudioDecoders(const ScopedAudioDecoders&) = delete;
    ScopedAudioDecoders& operator=(const ScopedAudioDecoders&) = delete;
};

// For tests: while alive, the libavcodec decoders behave as the desktop ones do
// where callers have refusal paths: AAC Main and configurations that carry a
// program_config_element (channel configuration 0) are refused, judged by the
// fields the caller passes (a raw stream's aacConfig, a frame's shownConfig;
// incomplete fields are refused, absent ones pass), and output lags one frame
// behind input (the last frame comes out on drain).
class ScopedStrictAudioDecoders {
public:
    ScopedStrictAudioDecoders();
    ~ScopedStrictAudioDecoders();
    ScopedStrictAudioDecoders(const ScopedStrictAudioDecoders&) = delete;
    ScopedStrictAudioDecoders& operator=(const ScopedStrictAudioDecoders&) = delete;
};

}  // namespace platform
