/*
 * Binds libav functions at run time and turns decoded frames into interleaved float or int16
 * samples. The constructors behind av() and avformat() fill tables of function pointers, and their
 * ok flag must hold before a frame is converted. A frame enters through frameToFloat, which takes
 * the channel order from the caller's ChannelMap and sizes the output, or directly through
 * interleaveFrame with a buffer the caller has already sized. The sample format then selects a
 * template instance, and every sample passes through float on its way to the output type.
 */
#include "platform/libav.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/immortal.h"

namespace platform {

Libav::Libav() {
    bool all = avutil.loaded() && avcodec.loaded();
// The bind call stands to the left of &&, so it runs even after an earlier name has failed; one
// missing symbol still leaves all false for good.
#define ZORV_LIBAV_BIND_CODEC(name) all = avcodec.bind(name, #name) && all;
#define ZORV_LIBAV_BIND_UTIL(name) all = avutil.bind(name, #name) && all;
    ZORV_AVCODEC_FUNCTIONS(ZORV_LIBAV_BIND_CODEC)
    ZORV_AVUTIL_FUNCTIONS(ZORV_LIBAV_BIND_UTIL)
#undef ZORV_LIBAV_BIND_CODEC
#undef ZORV_LIBAV_BIND_UTIL
    ok = all;
    // libav writes its warnings to stderr; our layers never log.
    if (ok) av_log_set_level(AV_LOG_QUIET);
}

LibavFormat::LibavFormat() {
    bool all = av().ok && avformat.loaded();
#define ZORV_LIBAV_BIND_FORMAT(name) all = avformat.bind(name, #name) && all;
    ZORV_AVFORMAT_FUNCTIONS(ZORV_LIBAV_BIND_FORMAT)
#undef ZORV_LIBAV_BIND_FORMAT
    ok = all;
}

const Libav& av() { return immortal<Libav>(); }
const LibavFormat& avformat() { return immortal<LibavFormat>(); }

namespace {

// Reads sample i of channel c as a value in [-1, 1).
template <class T>
float sampleValue(T v);
// Unsigned 8-bit audio is centred on 128: 0 gives -1.0, 128 gives 0 and 255 gives 0.9921875.
template <>
float sampleValue(uint8_t v) { return (static_cast<int>(v) - 128) * (1.0f / 128.0f); }
template <>
float sampleValue(int16_t v) { return v * (1.0f / 32768.0f); }
// Scaled in double because a float keeps only 24 significant bits. The cast rounds INT32_MAX up to
// exactly 1.0f, which toInt16 later clamps.
template <>
float sampleValue(int32_t v) { return static_cast<float>(v * (1.0 / 2147483648.0)); }
template <>
float sampleValue(int64_t v) { return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0)); }
template <>
float sampleValue(float v) { return v; }
template <>
float sampleValue(double v) { return static_cast<float>(v); }

// The factor matches the int16 reader, so an int16 source comes back unchanged, while 1.0 scales
// to 32768 and is clamped to 32767. NaN has to go first: clamp would let it through, and
// converting it to an integer is undefined.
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
    // Planar frames keep one plane per channel, so neighbours are 1 apart. Packed frames share
    // plane 0: in stereo, channel 1 sits at elements 1, 3, 5. This needs perm to have as many
    // entries as the frame has channels.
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

}  // namespace

std::vector<int> waveOrder(const AVChannelLayout& layout) {
    std::vector<int> perm(static_cast<size_t>(std::max(layout.nb_channels, 0)));
    std::iota(perm.begin(), perm.end(), 0);
    if (layout.order != AV_CHANNEL_ORDER_CUSTOM || layout.u.map == nullptr) return perm;
    uint64_t seen = 0;
    for (int i = 0; i < layout.nb_channels; ++i) {
        const int id = layout.u.map[i].id;
        // An id outside 0 to 63 or a repeated one gives no clear order, so the channels stay as
        // they are. The range test also keeps the shifts defined.
        if (id < 0 || id >= 64 || (seen >> id & 1u)) return perm;
        seen |= uint64_t{1} << id;
    }
    // Ids 2, 0, 1 give perm 1, 2, 0: output 0 takes source channel 1, which holds the lowest id.
    std::stable_sort(perm.begin(), perm.end(),
                     [&](int a, int b) { return layout.u.map[a].id < layout.u.map[b].id; });
    return perm;
}

bool interleaveFrame(const AVFrame& f, const std::vector<int>& perm, bool asFloat, uint8_t* out) {
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av().av_sample_fmt_is_planar(fmt) != 0;
    // Asking for the packed twin of the format lets one case serve both layouts; planar carries
    // the difference.
    switch (av().av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8: interleave<uint8_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S16: interleave<int16_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S32: interleave<int32_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_S64: interleave<int64_t>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_FLT: interleave<float>(f, planar, perm, asFloat, out); return true;
        case AV_SAMPLE_FMT_DBL: interleave<double>(f, planar, perm, asFloat, out); return true;
        default: return false;
    }
}

bool frameToFloat(const AVFrame& frame, ChannelMap& map, std::vector<float>& out) {
    // The reference points into map and holds this order only until the next call of map.of.
    const std::vector<int>& perm = map.of(frame.ch_layout);
    out.resize(perm.size() * static_cast<size_t>(std::max(frame.nb_samples, 0)));
    return interleaveFrame(frame, perm, true, reinterpret_cast<uint8_t*>(out.data()));
}

}  // namespace platform
