#pragma once
// What the two libav layers of platform/ (the decoder transforms and the
// source reader) share: libavutil, libavcodec and libavformat, opened by
// soname when first needed (the program is not linked against them), owners
// of their objects, and the conversion of decoded frames. Included by
// platform/ sources only.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sharedlib.h"

namespace platform {

// The libavcodec and libavutil functions the layers call. Until ok holds,
// none may be called.
#define ZORV_AVCODEC_FUNCTIONS(X)                                                                            \
    X(avcodec_find_decoder) X(avcodec_find_decoder_by_name) X(avcodec_alloc_context3)                       \
    X(avcodec_parameters_to_context) X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame)       \
    X(avcodec_flush_buffers) X(avcodec_free_context) X(av_packet_alloc) X(av_packet_free) X(av_new_packet)  \
    X(av_packet_unref) X(av_packet_shrink_side_data)
#define ZORV_AVUTIL_FUNCTIONS(X)                                                                             \
    X(av_frame_alloc) X(av_frame_free) X(av_malloc) X(av_mallocz) X(av_free) X(av_freep) X(av_strdup)       \
    X(av_dict_set) X(av_dict_get) X(av_dict_free) X(av_rescale_q) X(av_log_set_level)                       \
    X(av_sample_fmt_is_planar) X(av_get_packed_sample_fmt) X(av_frame_unref) X(av_buffer_is_writable)
// The libavformat functions the source reader calls.
#define ZORV_AVFORMAT_FUNCTIONS(X)                                                                           \
    X(avformat_alloc_context) X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input)   \
    X(av_read_frame) X(av_seek_frame) X(avformat_seek_file) X(avio_alloc_context) X(avio_context_free)

#define ZORV_LIBAV_POINTER(name) decltype(&::name) name = nullptr;

struct Libav {
    ZORV_AVCODEC_FUNCTIONS(ZORV_LIBAV_POINTER)
    ZORV_AVUTIL_FUNCTIONS(ZORV_LIBAV_POINTER)
    SharedLibrary avutil{ZORV_AVUTIL_SONAME};
    SharedLibrary avcodec{ZORV_AVCODEC_SONAME};
    bool ok = false;
    Libav();
};

struct LibavFormat {
    ZORV_AVFORMAT_FUNCTIONS(ZORV_LIBAV_POINTER)
    SharedLibrary avformat{ZORV_AVFORMAT_SONAME};
    bool ok = false;  // and libavcodec's and libavutil's functions are there too
    LibavFormat();
};

#undef ZORV_LIBAV_POINTER

// Load the libraries on the first call; libav's own log stays quiet.
const Libav& av();
const LibavFormat& avformat();

struct FrameFree {
    void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Output channel i takes source channel perm[i]: WAVE order is the order of the
// speaker positions, which is libavcodec's native order. A custom order is sorted
// by position when every channel names a distinct known position.
std::vector<int> waveOrder(const AVChannelLayout& layout);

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


// Writes the frame interleaved in the order perm gives (as float or as int16),
// in the order of the output, so the writes run straight through it; false for
// a sample format it does not know.
bool interleaveFrame(const AVFrame& frame, const std::vector<int>& perm, bool asFloat, uint8_t* out);
// The frame's samples as interleaved 32-bit float in WAVE channel order.
bool frameToFloat(const AVFrame& frame, ChannelMap& map, std::vector<float>& out);

}  // namespace platform
