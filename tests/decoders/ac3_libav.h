#pragma once
// libavcodec's float AC-3 decoder as a reference peer, one sync frame per
// packet, dynamic range compression off. Used by the tests and the benchmark.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace ac3test {

class LibavAc3 {
public:
    LibavAc3() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AC3);
        if (!codec) throw std::runtime_error("no AC-3 decoder in libavcodec");
        ctx_ = avcodec_alloc_context3(codec);
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "drc_scale", "0", 0);
        const int rc = avcodec_open2(ctx_, codec, &opts);
        av_dict_free(&opts);
        if (rc < 0) throw std::runtime_error("avcodec_open2 failed");
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        av_new_packet(packet_, 8192);
    }
    ~LibavAc3() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    LibavAc3(const LibavAc3&) = delete;
    LibavAc3& operator=(const LibavAc3&) = delete;

    // Decodes one frame; returns the samples per channel (0 on failure). The
    // planar float output stays in frame() until the next call.
    int decode(const uint8_t* data, size_t size) {
        if (size > 8192) return 0;
        std::memcpy(packet_->data, data, size);
        std::memset(packet_->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        packet_->size = static_cast<int>(size);
        if (avcodec_send_packet(ctx_, packet_) < 0) return 0;
        if (avcodec_receive_frame(ctx_, frame_) < 0) return 0;
        return frame_->nb_samples;
    }
    const AVFrame* frame() const { return frame_; }
    int channels() const { return frame_->ch_layout.nb_channels; }
    AVChannel channel(int i) const { return av_channel_layout_channel_from_index(&frame_->ch_layout, i); }
    const float* plane(int i) const { return reinterpret_cast<const float*>(frame_->extended_data[i]); }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace ac3test
