#include "platform/avdecoder.h"

#include "platform/immortal.h"
#include "platform/sharedlib.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>

namespace platform {
namespace {

// The libavcodec and libavutil functions this layer calls, from the libraries
// loaded when a decoder is first asked for. Until ok holds, none may be called.
#define ZORV_AVCODEC_FUNCTIONS(X)                                                                            \
    X(avcodec_find_decoder_by_name) X(avcodec_alloc_context3) X(avcodec_open2) X(avcodec_send_packet)       \
    X(avcodec_receive_frame) X(avcodec_flush_buffers) X(avcodec_free_context) X(av_packet_alloc)            \
    X(av_packet_free) X(av_new_packet) X(av_packet_unref)
#define ZORV_AVUTIL_FUNCTIONS(X)                                                                             \
    X(av_frame_alloc) X(av_frame_free) X(av_mallocz) X(av_log_set_level) X(av_sample_fmt_is_planar)         \
    X(av_get_packed_sample_fmt) X(av_frame_unref) X(av_buffer_is_writable)

struct Libav {
#define ZORV_LIBAV_POINTER(name) decltype(&::name) name = nullptr;
    ZORV_AVCODEC_FUNCTIONS(ZORV_LIBAV_POINTER)
    ZORV_AVUTIL_FUNCTIONS(ZORV_LIBAV_POINTER)
#undef ZORV_LIBAV_POINTER
    SharedLibrary avutil{ZORV_AVUTIL_SONAME};
    SharedLibrary avcodec{ZORV_AVCODEC_SONAME};
    bool ok = false;

    Libav() {
        bool all = avutil.loaded() && avcodec.loaded();
#define ZORV_LIBAV_BIND_CODEC(name) all = avcodec.bind(name, #name) && all;
#define ZORV_LIBAV_BIND_UTIL(name) all = avutil.bind(name, #name) && all;
        ZORV_AVCODEC_FUNCTIONS(ZORV_LIBAV_BIND_CODEC)
        ZORV_AVUTIL_FUNCTIONS(ZORV_LIBAV_BIND_UTIL)
#undef ZORV_LIBAV_BIND_CODEC
#undef ZORV_LIBAV_BIND_UTIL
        ok = all;
        // libavcodec writes its warnings to stderr; our decoders never log.
        if (ok) av_log_set_level(AV_LOG_QUIET);
    }
};

// Loads the libraries on the first call.
const Libav& av() { return immortal<Libav>(); }

struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct ContextFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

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

// Output channel i takes source channel perm[i]: WAVE order is the order of the
// speaker positions, which is libavcodec's native order. A custom order is sorted
// by position when every channel names a distinct known position.
std::vector<int> waveOrder(const AVChannelLayout& layout) {
    std::vector<int> perm(static_cast<size_t>(std::max(layout.nb_channels, 0)));
    std::iota(perm.begin(), perm.end(), 0);
    if (layout.order != AV_CHANNEL_ORDER_CUSTOM || layout.u.map == nullptr) return perm;
    uint64_t seen = 0;
    for (int i = 0; i < layout.nb_channels; ++i) {
        const int id = layout.u.map[i].id;
        if (id < 0 || id >= 64 || (seen >> id & 1u)) return perm;
        seen |= uint64_t{1} << id;
    }
    std::stable_sort(perm.begin(), perm.end(),
                     [&](int a, int b) { return layout.u.map[a].id < layout.u.map[b].id; });
    return perm;
}

// The WAVE order of the last channel layout seen, kept until the layout changes,
// so a stream does not build its channel map anew for every frame.
class ChannelMap {
public:
    const std::vector<int>& of(const AVChannelLayout& layout) {
        if (!sameLayout(layout)) {
            order_ = layout.order;
            mask_ = layout.order == AV_CHANNEL_ORDER_CUSTOM ? 0 : layout.u.mask;
            ids_.clear();
            if (layout.order == AV_CHANNEL_ORDER_CUSTOM && layout.u.map != nullptr)
                for (int i = 0; i < layout.nb_channels; ++i) ids_.push_back(layout.u.map[i].id);
            perm_ = waveOrder(layout);
            valid_ = true;
        }
        return perm_;
    }

private:
    bool sameLayout(const AVChannelLayout& layout) const {
        if (!valid_ || layout.order != order_ || static_cast<size_t>(std::max(layout.nb_channels, 0)) != perm_.size())
            return false;
        if (layout.order != AV_CHANNEL_ORDER_CUSTOM) return layout.u.mask == mask_;
        if (layout.u.map == nullptr) return ids_.empty();
        if (ids_.size() != perm_.size()) return false;
        for (size_t i = 0; i < ids_.size(); ++i)
            if (layout.u.map[i].id != ids_[i]) return false;
        return true;
    }

    bool valid_ = false;
    int order_ = 0;
    uint64_t mask_ = 0;
    std::vector<int> ids_;   // a custom layout's channel ids
    std::vector<int> perm_;
};

// Reads sample i of channel c as a value in [-1, 1).
template <class T>
float sampleValue(T v);
template <>
float sampleValue(uint8_t v) { return (static_cast<int>(v) - 128) * (1.0f / 128.0f); }
template <>
float sampleValue(int16_t v) { return v * (1.0f / 32768.0f); }
template <>
float sampleValue(int32_t v) { return static_cast<float>(v * (1.0 / 2147483648.0)); }
template <>
float sampleValue(int64_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); }
template <>
float sampleValue(float v) { return v; }
template <>
float sampleValue(double v) { return static_cast<float>(v); }

int16_t toInt16(float v) {
    if (std::isnan(v)) return 0;
    const float scaled = std::nearbyint(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

template <class Out>
Out outputSample(float v);
template <>
float outputSample(float v) { return v; }
template <>
int16_t outputSample(float v) { return toInt16(v); }

// Writes the frame interleaved into out (as float or as int16), in the order
// of the output, so the writes run straight through it.
template <class T, class Out>
void interleaveAs(const AVFrame& f, bool planar, const std::vector<int>& perm, Out* out) {
    const size_t channels = perm.size();
    const size_t n = static_cast<size_t>(f.nb_samples);
    const size_t step = planar ? 1 : channels;
    const T* sources[64];  // the frame's channels in output order
    std::vector<const T*> many;
    const T** in = sources;
    if (channels > std::size(sources)) {
        many.resize(channels);
        in = many.data();
    }
    for (size_t c = 0; c < channels; ++c) {
        const size_t src = static_cast<size_t>(perm[c]);
        in[c] = planar ? reinterpret_cast<const T*>(f.extended_data[src])
                       : reinterpret_cast<const T*>(f.extended_data[0]) + src;
    }
    if (channels == 2) {
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = outputSample<Out>(sampleValue<T>(in[0][i * step]));
            out[2 * i + 1] = outputSample<Out>(sampleValue<T>(in[1][i * step]));
        }
        return;
    }
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < channels; ++c) *out++ = outputSample<Out>(sampleValue<T>(in[c][i * step]));
}

template <class T>
void interleave(const AVFrame& f, bool planar, const std::vector<int>& perm, bool asFloat, uint8_t* out) {
    if (asFloat) {
        interleaveAs<T>(f, planar, perm, reinterpret_cast<float*>(out));
    } else {
        interleaveAs<T>(f, planar, perm, reinterpret_cast<int16_t*>(out));
    }
}

bool convertFrame(const AVFrame& f, const std::vector<int>& perm, bool asFloat, AudioOutputBuffer& buffer) {
    const size_t bytes = perm.size() * static_cast<size_t>(f.nb_samples) * (asFloat ? 4 : 2);
    buffer.bytes.resize(bytes);
    buffer.currentLength = bytes;
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av().av_sample_fmt_is_planar(fmt) != 0;
    uint8_t* out = buffer.bytes.data();
    switch (av().av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: interleave<uint8_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S16: interleave<int16_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S32: interleave<int32_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S64: interleave<int64_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_FLT: interleave<float>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_DBL: interleave<double>(f, planar, perm, asFloat, out); return true;
        default: buffer.currentLength = 0; return false;
    }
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
        ContextPtr ctx(av().avcodec_alloc_context3(codec));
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
        } else {
            recycle(std::move(f));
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
    ContextPtr ctx_;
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
