#include "platform/avdecoder.h"

#include "platform/libav.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>

namespace platform {
namespace {

std::mutex gSeamMutex;
ScopedAudioDecoders::Enumerator gOverride;
bool gFailStartup = false;
std::atomic<int> gStartupCalls{0};
std::atomic<int> gShutdownCalls{0};
std::atomic<int> gStrict{0};

// What the desktop AAC decoder refuses: AAC Main (object type 1) and channel
// configuration 0 (a program_config_element), or fields the caller could not read.
bool strictRefuses(const std::optional<AacConfigFields>& fields) {
    return fields && (!fields->complete || fields->objectType == 1 || fields->channelConfiguration == 0);
}

// Interleaves the frame into the buffer: float output straight onto the end of
// the caller's vector when it names one, else into bytes.
bool convertFrame(const AVFrame& f, const std::vector<int>& perm, bool asFloat, AudioOutputBuffer& buffer) {
    const size_t samples = perm.size() * static_cast<size_t>(f.nb_samples);
    if (asFloat && buffer.floatTarget != nullptr) {
        std::vector<float>& target = *buffer.floatTarget;
        const size_t at = target.size();
        target.resize(at + samples);
        if (interleaveFrame(f, perm, true, reinterpret_cast<uint8_t*>(target.data() + at))) {
            buffer.appendedFloats = samples;
            return true;
        }
        target.resize(at);
        return false;
    }
    const size_t bytes = samples * (asFloat ? 4 : 2);
    buffer.bytes.resize(bytes);
    buffer.currentLength = bytes;
    if (interleaveFrame(f, perm, asFloat, buffer.bytes.data())) return true;
    buffer.currentLength = 0;
    return false;
}

// One libavcodec decoder behind the transform interface.
class LibavAudioTransform final : public AudioTransform {
public:
    explicit LibavAudioTransform(AudioSubtype subtype) : subtype_(subtype), strict_(gStrict.load() > 0) {}

    bool setInputType(const AudioMediaType& type) override {
        if (!av().ok || type.subtype != subtype_ || type.channels == 0 || type.sampleRate == 0) return false;
        const char* name = nullptr;
        std::vector<uint8_t> config = type.userData;
        int aacPayload = -1;
        switch (subtype_) {
            case AudioSubtype::Aac: {
                // The blob is the 12-byte HEAACWAVEINFO tail followed by the configuration.
                if (config.size() < 12) return false;
                config.erase(config.begin(), config.begin() + 12);
                const uint32_t payload = type.aacPayloadType.value_or(0);
                aacPayload = static_cast<int>(payload);
                if (payload == 0) {
                    if (config.empty() || (strict_ && strictRefuses(type.aacConfig))) return false;
                    name = "aac";
                } else if (payload == 1) {
                    config.clear();  // every ADTS frame carries its own header

                    name = "aac";
                } else if (payload == 3) {
                    name = "aac_latm";
                } else {
                    return false;
                }
                break;
            }
            case AudioSubtype::Ac3: name = "ac3"; break;
            case AudioSubtype::Eac3: name = "eac3"; break;
            case AudioSubtype::Mp3: name = "mp3float"; break;
            case AudioSubtype::Flac: name = "flac"; break;
            default: return false;
        }
        const AVCodec* codec = av().avcodec_find_decoder_by_name(name);
        if (codec == nullptr) return false;
        CodecContextPtr ctx(av().avcodec_alloc_context3(codec));
        if (!ctx) return false;
        if (!config.empty()) {
            ctx->extradata = static_cast<uint8_t*>(av().av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (ctx->extradata == nullptr) return false;
            std::memcpy(ctx->extradata, config.data(), config.size());
            ctx->extradata_size = static_cast<int>(config.size());
        }
        if (av().avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
        if (!packet_) packet_.reset(av().av_packet_alloc());
        if (!packet_) return false;
        ctx_ = std::move(ctx);
        aacPayload_ = aacPayload;
        channels_ = type.channels;
        sampleRate_ = type.sampleRate;
        outputSet_ = false;
        changePending_ = false;
        resetStream();
        return true;
    }

    AudioStatus outputAvailableType(uint32_t index, AudioMediaType& type) override {
        if (!ctx_) return AudioStatus::Failed;
        if (index > 1) return AudioStatus::NoMoreTypes;
        type = AudioMediaType{};
        type.subtype = index == 0 ? AudioSubtype::Float : AudioSubtype::Pcm;
        type.bitsPerSample = index == 0 ? 32 : 16;
        type.channels = channels_;
        type.sampleRate = sampleRate_;
        return AudioStatus::Ok;
    }

    bool setOutputType(const AudioMediaType& type) override {
        if (!ctx_) return false;
        const bool isFloat = type.subtype == AudioSubtype::Float && type.bitsPerSample == 32;
        const bool isPcm = type.subtype == AudioSubtype::Pcm && type.bitsPerSample == 16;
        if (!(isFloat || isPcm) || type.channels != channels_ || type.sampleRate != sampleRate_) return false;
        outputFloat_ = isFloat;
        outputSet_ = true;
        changePending_ = false;
        return true;
    }

    AudioOutputStreamInfo outputStreamInfo() override { return {true, 0}; }

    bool processInput(const uint8_t* data, size_t size, const std::optional<AacConfigFields>& shownConfig) override {
        if (!ctx_ || data == nullptr || size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
        if (strict_ && aacPayload_ > 0 && strictRefuses(shownConfig)) return false;
        if (draining_) finishDrain();
        if (!fillPacket(data, size)) return false;
        int r = av().avcodec_send_packet(ctx_.get(), packet_.get());
        if (r == AVERROR(EAGAIN)) {
            // Output is still pending: take it into the queue so input is never refused.
            receiveAll();
            r = av().avcodec_send_packet(ctx_.get(), packet_.get());
        }
        // A packet the codec cannot decode is consumed without output.
        return r != AVERROR(EAGAIN) && r != AVERROR(ENOMEM);
    }

    AudioStatus processOutput(AudioOutputBuffer& buffer) override {
        if (!ctx_) return AudioStatus::Failed;
        // Until a type is chosen for a changed format, every call says so again,
        // so a caller that gave up once can still take the queued output later.
        if (!outputSet_) return changePending_ ? AudioStatus::StreamChange : AudioStatus::Failed;
        const size_t holdBack = strict_ && !draining_ ? 1 : 0;
        for (int errors = 0; queue_.size() <= holdBack;) {
            const Pull p = pullFrame();
            if (p == Pull::Empty || (p == Pull::Error && ++errors > kMaxErrorRun)) break;
        }
        if (queue_.size() > holdBack) {
            const AVFrame& f = *queue_.front();
            const auto channels = static_cast<uint32_t>(f.ch_layout.nb_channels);
            const auto rate = static_cast<uint32_t>(f.sample_rate);
            if (channels != channels_ || (rate != 0 && rate != sampleRate_)) {
                // The frame stays queued until the caller has chosen a type for it.
                channels_ = channels;
                if (rate != 0) sampleRate_ = rate;
                outputSet_ = false;
                changePending_ = true;
                return AudioStatus::StreamChange;
            }
            const bool ok = convertFrame(f, channelMap_.of(f.ch_layout), outputFloat_, buffer);
            recycle(std::move(queue_.front()));
            queue_.pop_front();
            return ok ? AudioStatus::Ok : AudioStatus::Failed;
        }
        if (eof_) {
            // Drained: the codec takes new input again, as after a drain on the desktop.
            av().avcodec_flush_buffers(ctx_.get());
            eof_ = false;
            draining_ = false;
        }
        return AudioStatus::NeedMoreInput;
    }

    bool processMessage(AudioMessage message) override {
        if (!ctx_) return false;
        switch (message) {
            case AudioMessage::Drain:
                if (!draining_) {
                    draining_ = true;
                    if (av().avcodec_send_packet(ctx_.get(), nullptr) < 0) eof_ = true;
                }
                return true;
            case AudioMessage::Flush:
                av().avcodec_flush_buffers(ctx_.get());
                resetStream();
                return true;
            default:
                return true;
        }
    }

private:
    void resetStream() {
        while (!queue_.empty()) {
            recycle(std::move(queue_.front()));
            queue_.pop_front();
        }
        draining_ = false;
        eof_ = false;
    }

    enum class Pull { Frame, Empty, Error };
    // A codec reports each rejected packet once, so errors come in short runs;
    // the bound only keeps a codec that repeats an error from spinning forever.
    static constexpr int kMaxErrorRun = 64;

    // Moves the next frame the codec holds into the queue. Frames without
    // samples are dropped; data the codec rejected gives Error and nothing else.
    Pull pullFrame() {
        if (eof_) return Pull::Empty;
        FramePtr f = spareFrame();
        if (!f) return Pull::Error;
        const int r = av().avcodec_receive_frame(ctx_.get(), f.get());
        const bool got = r == 0 && f->nb_samples > 0 && f->ch_layout.nb_channels > 0;
        if (got) {
            queue_.push_back(std::move(f));
        } else if (r == 0) {
            recycle(std::move(f));
        } else {
            // Receiving unreferences the frame before anything else, so the
            // next receive into it releases whatever a failed one left there.
            spare_.push_back(std::move(f));
        }
        if (r == AVERROR(EAGAIN)) return Pull::Empty;
        if (r == AVERROR_EOF) {
            eof_ = true;
            return Pull::Empty;
        }
        return r < 0 ? Pull::Error : Pull::Frame;
    }

    // The packet is allocated once and refilled for each input while libavcodec
    // holds no reference to its buffer; otherwise it gets a buffer of its own.
    bool fillPacket(const uint8_t* data, size_t size) {
        AVPacket* p = packet_.get();
        if (p == nullptr) return false;
        if (p->buf == nullptr || av().av_buffer_is_writable(p->buf) == 0 ||
            p->buf->size < size + AV_INPUT_BUFFER_PADDING_SIZE) {
            av().av_packet_unref(p);
            if (av().av_new_packet(p, static_cast<int>(std::max(size, kMinPacketBytes))) < 0) return false;
        }
        p->data = p->buf->data;
        p->size = static_cast<int>(size);
        std::memcpy(p->data, data, size);
        std::memset(p->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        return true;
    }

    // A frame to receive into: a used one when there is one, else a new one.
    FramePtr spareFrame() {
        if (spare_.empty()) return FramePtr(av().av_frame_alloc());
        FramePtr f = std::move(spare_.back());
        spare_.pop_back();
        return f;
    }
    // Drops the frame's samples and keeps it for the next frame.
    void recycle(FramePtr f) {
        if (!f) return;
        av().av_frame_unref(f.get());
        spare_.push_back(std::move(f));
    }

    // Moves every frame the codec holds into the queue.
    void receiveAll() {
        int errors = 0;
        for (;;) {
            const Pull p = pullFrame();
            if (p == Pull::Empty || (p == Pull::Error && ++errors > kMaxErrorRun)) return;
        }
    }

    // New input during a drain: finish it, keep its frames queued, accept input again.
    void finishDrain() {
        receiveAll();
        av().avcodec_flush_buffers(ctx_.get());
        eof_ = false;
        draining_ = false;
    }

    AudioSubtype subtype_;
    bool strict_;
    int aacPayload_ = -1;  // AAC payload type, -1 for other codecs
    CodecContextPtr ctx_;
    uint32_t channels_ = 0;
    uint32_t sampleRate_ = 0;
    bool outputFloat_ = true;
    bool outputSet_ = false;
    bool changePending_ = false;
    bool draining_ = false;
    bool eof_ = false;
    // The smallest packet buffer, so typical frames of a stream fit the first one.
    static constexpr size_t kMinPacketBytes = 4096;
    PacketPtr packet_;
    std::deque<FramePtr> queue_;
    std::vector<FramePtr> spare_;  // frames without samples, for the next ones
    ChannelMap channelMap_;
};

// libavcodec's decoders per input subtype; PCM needs no decoder and has none.
const char* libavDecoderName(AudioSubtype input) {
    switch (input) {
        case AudioSubtype::Aac: return "aac";
        case AudioSubtype::Ac3: return "ac3";
        case AudioSubtype::Eac3: return "eac3";
        case AudioSubtype::Mp3: return "mp3float";
        case AudioSubtype::Flac: return "flac";
        default: return nullptr;
    }
}

}  // namespace

std::vector<AudioTransformActivator> enumerateAudioDecoders(AudioSubtype input) {
    {
        std::lock_guard<std::mutex> lock(gSeamMutex);
        if (gOverride) return gOverride(input);
    }
    std::vector<AudioTransformActivator> list;
    const char* name = libavDecoderName(input);
    // Without libavcodec no system decoder exists.
    if (name == nullptr || !av().ok || av().avcodec_find_decoder_by_name(name) == nullptr) return list;
    list.push_back([input]() -> std::unique_ptr<AudioTransform> { return std::make_unique<LibavAudioTransform>(input); });
    return list;
}

bool audioDecodersStartup() {
    ++gStartupCalls;
    std::lock_guard<std::mutex> lock(gSeamMutex);
    return !gFailStartup;
}

void audioDecodersShutdown() { ++gShutdownCalls; }

int audioDecodersStartupCalls() { return gStartupCalls.load(); }
int audioDecodersShutdownCalls() { return gShutdownCalls.load(); }

ScopedAudioDecoders::ScopedAudioDecoders(Enumerator decoders, bool failStartup) {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    gOverride = std::move(decoders);
    gFailStartup = failStartup;
}

ScopedAudioDecoders::~ScopedAudioDecoders() {
    std::lock_guard<std::mutex> lock(gSeamMutex);
    gOverride = nullptr;
    gFailStartup = false;
}

ScopedStrictAudioDecoders::ScopedStrictAudioDecoders() { ++gStrict; }
ScopedStrictAudioDecoders::~ScopedStrictAudioDecoders() { --gStrict; }

}  // namespace platform
