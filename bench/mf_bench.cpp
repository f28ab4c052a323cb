// Decodes the same in-memory ADTS AAC-LC frames through audio::MfAudioDecoder
// (the decoder object over the libavcodec layer) and through plain libavcodec
// in the same process, in rounds that alternate which goes first, and prints
// the median ratio: the cost of the decoder object and its layer over
// libavcodec itself. Both sides hand the samples on interleaved as float, as a
// caller of either needs them.
//
//   mf_bench [rounds]     (default 21)
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/mfdecoder.h"

namespace {

// One frame with the zeroed tail libavcodec may read past its end.
using Frame = std::vector<uint8_t>;

// The ADTS frames of a file, by their 13-bit frame lengths.
std::vector<Frame> adtsFrames(const std::string& bytes) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (at + 7 <= bytes.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t len = (size_t{h[3]} & 3) << 11 | size_t{h[4]} << 3 | h[5] >> 5;
        if (h[0] != 0xFF || len < 7 || at + len > bytes.size()) break;
        Frame f(h, h + len);
        f.resize(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        f.resize(len);
        frames.push_back(std::move(f));
        at += len;
    }
    return frames;
}

// libavcodec used directly at its cheapest: one context, one frame, and one
// packet whose buffer is refilled for every input (libavcodec then neither
// allocates nor copies it), the planar float output interleaved into the vector.
// It opens the decoder as the decoder layer does, without options: one thread,
// no flags.
class PlainLibav {
public:
    PlainLibav() {
        const AVCodec* codec = avcodec_find_decoder_by_name("aac");
        ctx_ = avcodec_alloc_context3(codec);
        if (ctx_ == nullptr || avcodec_open2(ctx_, codec, nullptr) < 0) std::abort();
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~PlainLibav() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
    }
    PlainLibav(const PlainLibav&) = delete;
    PlainLibav& operator=(const PlainLibav&) = delete;

    void decode(const Frame& f, std::vector<float>& pcm) {
        if (packet_->buf == nullptr || !av_buffer_is_writable(packet_->buf) ||
            packet_->buf->size < f.size() + AV_INPUT_BUFFER_PADDING_SIZE) {
            av_packet_unref(packet_);
            if (av_new_packet(packet_, static_cast<int>(std::max<size_t>(f.size(), 4096))) < 0) std::abort();
        }
        packet_->data = packet_->buf->data;
        packet_->size = static_cast<int>(f.size());
        std::memcpy(packet_->data, f.data(), f.size());
        std::memset(packet_->data + f.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(ctx_, packet_) < 0) return;
        while (avcodec_receive_frame(ctx_, frame_) == 0) append(pcm);
    }
    void drain(std::vector<float>& pcm) {
        avcodec_send_packet(ctx_, nullptr);
        while (avcodec_receive_frame(ctx_, frame_) == 0) append(pcm);
    }

private:
    void append(std::vector<float>& pcm) {
        const int channels = frame_->ch_layout.nb_channels;
        const size_t n = static_cast<size_t>(frame_->nb_samples);
        const size_t at = pcm.size();
        pcm.resize(at + n * static_cast<size_t>(channels));
        float* out = pcm.data() + at;
        const auto* left = reinterpret_cast<const float*>(frame_->extended_data[0]);
        if (channels == 2) {
            const auto* right = reinterpret_cast<const float*>(frame_->extended_data[1]);
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
            return;
        }
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) *out++ = reinterpret_cast<const float*>(frame_->extended_data[c])[i];
    }

    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

// One pass over the frames; answers the seconds and leaves every sample in all.
// Each side appends straight to all: a copy of each frame's samples from a
// vector of the pass into all would cost what the placement of the two
// buffers makes it cost (glibc's memmove slows down up to forty times on AMD
// Zen 3 when the destination lies just past the source modulo 4 KiB), which
// differs between the sides by chance of the heap. Never inlined, so that a
// profile (callgrind's inclusive counts) shows each side's pass apart.
template <class Decoder>
[[gnu::noinline]] double pass(const std::vector<Frame>& frames, Decoder& decoder, std::vector<float>& all) {
    const auto start = std::chrono::steady_clock::now();
    for (const Frame& f : frames) decoder.decode(f, all);
    decoder.drain(all);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// audio::MfAudioDecoder behind the same two calls.
struct Ours {
    audio::MfAudioDecoder d;
    Ours() {
        if (!d.open(2, 2, 48000, {})) std::abort();
    }
    void decode(const Frame& f, std::vector<float>& pcm) { d.decode(f.data(), f.size(), pcm); }
    void drain(std::vector<float>& pcm) { d.drain(pcm); }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    const std::string path = std::string(ZORV_BENCH_DIR) + "/mf_bench.aac";
    const std::string make = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                             "\"anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=120\" "
                             "-ac 2 -c:a aac -b:a 160k -f adts \"" + path + "\"";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Frame> frames = adtsFrames(bytes);

    std::vector<double> ourTimes, plainTimes, ratios;
    std::vector<float> ourPcm, plainPcm;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms both up
        ourPcm.clear();
        plainPcm.clear();
        // Each side goes first in every other round.
        double o = 0, p = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) {
                Ours ours;
                o = pass(frames, ours, ourPcm);
            } else {
                PlainLibav plain;
                p = pass(frames, plain, plainPcm);
            }
        }
        if (round < 0) continue;
        ourTimes.push_back(o);
        plainTimes.push_back(p);
        ratios.push_back(o / p);
    }
    if (ourPcm.size() != plainPcm.size() || ourPcm.empty() ||
        std::memcmp(ourPcm.data(), plainPcm.data(), ourPcm.size() * sizeof(float)) != 0) {
        std::fprintf(stderr, "the two decodes differ (%zu and %zu samples)\n", ourPcm.size(), plainPcm.size());
        return 1;
    }

    std::printf("AAC-LC ADTS, %zu frames, %.0f s of stereo audio, %d alternating rounds (medians)\n", frames.size(),
                static_cast<double>(ourPcm.size()) / 2.0 / 48000, rounds);
    std::printf("plain libavcodec:       %.2f ms\n", median(plainTimes) * 1000);
    std::printf("audio::MfAudioDecoder:  %.2f ms\n", median(ourTimes) * 1000);
    std::printf("ratio (ours / plain):   %.3f\n", median(ratios));
    return 0;
}
