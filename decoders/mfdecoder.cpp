#include "decoders/mfdecoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/bitreader.h"
#include "decoders/aacconfig.h"

namespace audio {
namespace {

using platform::AudioMediaType;
using platform::AudioMessage;
using platform::AudioStatus;
using platform::AudioSubtype;

std::mutex gStartupMutex;
int32_t gStartupCount = 0;

// Stream changes taken within one collection before it gives up.
constexpr int kMaxStreamChanges = 8;
// Buffer size when a transform that needs one states none.
constexpr uint32_t kDefaultOutputBytes = 65536;

void putLe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// The HEAACWAVEINFO tail (payload type, profile level, struct type, reserved)
// followed by the caller's configuration bytes.
std::vector<uint8_t> aacUserData(MfCodecKind kind, const std::vector<uint8_t>& config) {
    const uint16_t payload = kind == 2 ? 1 : kind == 1 ? 3 : 0;
    std::vector<uint8_t> blob;
    blob.reserve(12 + config.size());
    putLe16(blob, payload);
    putLe16(blob, kind == 2 ? 0xFE : 0x29);
    blob.resize(12, 0);
    blob.insert(blob.end(), config.begin(), config.end());
    return blob;
}

// FLAC's STREAMINFO body: 34 bytes, after "fLaC" and the block header when the
// caller passed the stream's start.
std::vector<uint8_t> flacUserData(const std::vector<uint8_t>& config) {
    if (config.size() <= 33) return config;
    const bool marked = config.size() >= 42 && std::memcmp(config.data(), "fLaC", 4) == 0;
    const auto from = config.begin() + (marked ? 8 : 0);
    return std::vector<uint8_t>(from, from + 34);
}

// The AAC configuration fields the strict mode of the system decoders judges
// (platform::ScopedStrictAudioDecoders), read here so that the platform layer
// reads no bitstream.
platform::AacConfigFields ascFields(BitReader& bits) {
    platform::AacConfigFields fields;
    fields.complete = readAscCoreType(bits, fields.objectType, fields.channelConfiguration);
    return fields;
}

// An ADTS header shows the profile (the object type less one) and the channel
// configuration.
std::optional<platform::AacConfigFields> adtsFields(const uint8_t* frame, size_t size) {
    if (size < 7) return std::nullopt;
    BitReader bits(frame, size);
    const uint32_t sync = bits.read(12);
    bits.skip(1);  // ID
    const uint32_t layer = bits.read(2);
    bits.skip(1);  // protection_absent
    platform::AacConfigFields fields;
    fields.objectType = bits.read(2) + 1;
    bits.skip(4 + 1);  // sampling_frequency_index, private_bit
    fields.channelConfiguration = bits.read(3);
    if (sync != 0xFFF || layer != 0) return std::nullopt;
    fields.complete = bits.ok();
    return fields;
}

// A LOAS frame carries its configuration in band when useSameStreamMux is 0;
// with audioMuxVersion 0 the AudioSpecificConfig follows the 24-bit sync and
// length, the two flags, allStreamsSameTimeFraming (1), numSubFrames (6),
// numProgram (4) and numLayer (3). Other frames show no configuration of their
// own, or one of the rarer mux version 1.
std::optional<platform::AacConfigFields> loasFields(const uint8_t* frame, size_t size) {
    if (size < 6) return std::nullopt;
    BitReader bits(frame, size);
    const uint32_t sync = bits.read(11);
    bits.skip(13);  // audioMuxLengthBytes
    const uint32_t useSameStreamMux = bits.read(1);
    const uint32_t audioMuxVersion = bits.read(1);
    if (sync != 0x2B7 || useSameStreamMux != 0 || audioMuxVersion != 0) return std::nullopt;
    bits.skip(1 + 6 + 4 + 3);
    return ascFields(bits);
}

std::optional<platform::AacConfigFields> shownConfig(MfCodecKind kind, const uint8_t* frame, size_t size) {
    if (kind == 1) return loasFields(frame, size);
    if (kind == 2) return adtsFields(frame, size);
    return std::nullopt;
}

void appendOutput(const platform::AudioOutputBuffer& buffer, bool floatOutput, uint32_t bits,
                  std::vector<float>& pcm) {
    const size_t bytes = std::min(buffer.currentLength, buffer.bytes.size());
    const uint8_t* data = buffer.bytes.data();
    if (floatOutput && bits == 32) {
        const size_t n = bytes / 4;
        const size_t at = pcm.size();
        pcm.resize(at + n);
        std::memcpy(pcm.data() + at, data, n * 4);
    } else if (!floatOutput && bits == 16) {
        const size_t n = bytes / 2;
        pcm.reserve(pcm.size() + n);
        for (size_t i = 0; i < n; ++i) {
            int16_t v;
            std::memcpy(&v, data + i * 2, 2);
            pcm.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
        }
    }
}

}  // namespace

MfAudioDecoder::~MfAudioDecoder() { close(); }

bool MfAudioDecoder::open(MfCodecKind kind, unsigned wantChannels, unsigned wantRate,
                          const std::vector<uint8_t>& config) {
    close();
    if (wantChannels == 0 || wantRate == 0 || !mfAcquire()) return false;
    holdsMfStartup = true;
    kind_ = kind;
    channels = wantChannels;
    sampleRate = wantRate;

    // The decoders in the system's order: the first that takes the input type wins.
    for (const platform::AudioTransformActivator& activate : platform::enumerateAudioDecoders(mfSubtypeForKind(kind))) {
        transform = activate();
        if (!transform) continue;
        if (setInputType(kind, config)) break;
        transform.reset();
    }
    if (!transform) {
        close();
        return false;
    }
    transform->processMessage(AudioMessage::BeginStreaming);
    transform->processMessage(AudioMessage::StartOfStream);
    return true;
}

bool MfAudioDecoder::setInputType(MfCodecKind kind, const std::vector<uint8_t>& config) {
    AudioMediaType type;
    type.subtype = mfSubtypeForKind(kind);
    type.channels = channels;
    type.sampleRate = sampleRate;
    if (kind >= 0 && kind <= 2) {
        type.userData = aacUserData(kind, config);
        type.aacPayloadType = kind == 2 ? 1 : kind == 1 ? 3 : 0;
        if (kind == 0) {
            BitReader bits(config.data(), config.size());
            type.aacConfig = ascFields(bits);
        }
    } else if (kind == 6) {
        type.userData = flacUserData(config);
    } else {
        type.userData = config;
    }
    if (!transform->setInputType(type)) return false;
    return chooseOutputType();
}

bool MfAudioDecoder::chooseOutputType() {
    AudioMediaType chosen;
    bool havePcm = false;
    bool haveFloat = false;
    for (uint32_t i = 0;; ++i) {
        AudioMediaType type;
        if (transform->outputAvailableType(i, type) != AudioStatus::Ok) break;
        if (type.subtype == AudioSubtype::Float) {
            chosen = std::move(type);
            haveFloat = true;
            break;
        }
        if (type.subtype == AudioSubtype::Pcm && !havePcm) {
            chosen = std::move(type);
            havePcm = true;
        }
    }
    if (!haveFloat && !havePcm) return false;
    floatOutput = haveFloat;
    bitsPerSample = chosen.bitsPerSample != 0 ? chosen.bitsPerSample : haveFloat ? 32 : 16;
    if (!transform->setOutputType(chosen)) return false;
    if (chosen.channels != 0) channels = chosen.channels;
    if (chosen.sampleRate != 0) sampleRate = chosen.sampleRate;
    return true;
}

bool MfAudioDecoder::decode(const uint8_t* frame, size_t size, std::vector<float>& pcm) {
    inputAccepted = false;
    lastRuns.clear();
    if (!transform || frame == nullptr || size == 0) return false;
    if (!transform->processInput(frame, size, shownConfig(kind_, frame, size))) return false;
    inputAccepted = true;
    return collect(pcm);
}

bool MfAudioDecoder::drain(std::vector<float>& pcm) {
    lastRuns.clear();
    if (!transform || !transform->processMessage(AudioMessage::Drain)) return false;
    return collect(pcm);
}

void MfAudioDecoder::flush() {
    if (!transform) return;
    transform->processMessage(AudioMessage::Flush);
    transform->processMessage(AudioMessage::StartOfStream);
}

// Takes every output that is ready, until the transform wants more input.
bool MfAudioDecoder::collect(std::vector<float>& pcm) {
    bool produced = false;
    int streamChanges = 0;
    for (;;) {
        platform::AudioOutputBuffer& buffer = outputBuffer(pcm);
        const AudioStatus status = transform->processOutput(buffer);
        if (status == AudioStatus::StreamChange) {
            if (++streamChanges >= kMaxStreamChanges || !chooseOutputType()) return produced;
            continue;
        }
        if (status != AudioStatus::Ok) return produced;
        // Output the transform appended to pcm itself, or output in the buffer.
        const size_t appended = std::min(buffer.appendedFloats, pcm.size());
        if (appended == 0 && buffer.currentLength == 0) continue;
        const size_t before = pcm.size() - appended;
        if (appended == 0) appendOutput(buffer, floatOutput, bitsPerSample, pcm);
        if (lastRuns.empty() || lastRuns.back().channels != channels || lastRuns.back().sampleRate != sampleRate)
            lastRuns.push_back({0, channels, sampleRate});
        lastRuns.back().samples += pcm.size() - before;
        produced = true;
    }
}

// The one output buffer, kept from call to call so that its memory is neither
// allocated nor cleared again for every output: of the stated size (its
// contents are the previous output's, as a new buffer's would be undefined),
// or empty for a transform that provides its own samples, which may append
// float output straight to pcm.
platform::AudioOutputBuffer& MfAudioDecoder::outputBuffer(std::vector<float>& pcm) {
    const platform::AudioOutputStreamInfo info = transform->outputStreamInfo();
    output_.currentLength = 0;
    output_.appendedFloats = 0;
    output_.floatTarget = nullptr;
    if (info.providesSamples) {
        output_.bytes.clear();
        if (floatOutput && bitsPerSample == 32) output_.floatTarget = &pcm;
    } else {
        output_.bytes.resize(info.size != 0 ? info.size : kDefaultOutputBytes);
    }
    return output_;
}

void MfAudioDecoder::close() {
    if (transform) {
        transform->processMessage(AudioMessage::EndOfStream);
        transform->processMessage(AudioMessage::EndStreaming);
        transform.reset();
    }
    if (holdsMfStartup) {
        holdsMfStartup = false;
        mfRelease();
    }
    kind_ = -1;
    output_ = {};  // frees the buffer's memory
    channels = 0;
    sampleRate = 0;
    floatOutput = true;
    bitsPerSample = 32;
}

bool MfAudioDecoder::probe(MfCodecKind kind) {
    if (kind == 1 || kind == 2) kind = 0;
    const std::vector<uint8_t> config = kind == 0 ? std::vector<uint8_t>{0x11, 0x90} : std::vector<uint8_t>{};
    MfAudioDecoder decoder;
    const bool ok = decoder.open(kind, 2, 48000, config);
    decoder.close();
    return ok;
}

bool mfKindForCodecId(const std::string& codecId, MfCodecKind& kind) {
    if (codecId == "A_AAC" || codecId.rfind("A_AAC/", 0) == 0) kind = 0;
    else if (codecId == "A_AC3") kind = 3;
    else if (codecId == "A_EAC3") kind = 4;
    else if (codecId == "A_MPEG/L3") kind = 5;
    else if (codecId == "A_FLAC") kind = 6;
    else return false;
    return true;
}

AudioSubtype mfSubtypeForKind(MfCodecKind kind) {
    switch (kind) {
        case 0:
        case 1:
        case 2: return AudioSubtype::Aac;
        case 3: return AudioSubtype::Ac3;
        case 4: return AudioSubtype::Eac3;
        case 5: return AudioSubtype::Mp3;
        case 6: return AudioSubtype::Flac;
        default: return AudioSubtype::Pcm;
    }
}

// Linux threads need no per-thread initialisation before using the decoders,
// so only the process-wide count remains.
bool mfAcquire() {
    std::lock_guard<std::mutex> lock(gStartupMutex);
    if (gStartupCount > 0) {
        ++gStartupCount;
        return true;
    }
    if (!platform::audioDecodersStartup()) return false;
    gStartupCount = 1;
    return true;
}

void mfRelease() {
    std::lock_guard<std::mutex> lock(gStartupMutex);
    if (gStartupCount <= 0) return;
    if (--gStartupCount == 0) platform::audioDecodersShutdown();
}

bool systemAacAvailable() {
    static const bool available = MfAudioDecoder::probe(0);
    return available;
}

}  // namespace audio
