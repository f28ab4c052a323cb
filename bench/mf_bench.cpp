// Decodes an AAC-LC stream through audio::MfAudioDecoder and through ffmpeg to
// null in one run, and prints the ratio of the two times: the cost of the
// decoder object and its libavcodec layer over libavcodec itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/mfdecoder.h"

namespace {

double secondsOf(const auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The ADTS frames of a file, by their 13-bit frame lengths.
std::vector<std::string> adtsFrames(const std::string& bytes) {
    std::vector<std::string> frames;
    size_t at = 0;
    while (at + 7 <= bytes.size()) {
        const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t len = (size_t{h[3]} & 3) << 11 | size_t{h[4]} << 3 | h[5] >> 5;
        if (h[0] != 0xFF || len < 7 || at + len > bytes.size()) break;
        frames.push_back(bytes.substr(at, len));
        at += len;
    }
    return frames;
}

}  // namespace

int main() {
    const std::string path = std::string(ZORV_BENCH_DIR) + "/mf_bench.aac";
    const std::string make = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                             "\"anoisesrc=color=pink:amplitude=0.3:sample_rate=48000:duration=600\" "
                             "-ac 2 -c:a aac -b:a 160k -f adts \"" + path + "\"";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", path.c_str());
        return 1;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> frames = adtsFrames(bytes);

    const std::string null = "ffmpeg -hide_banner -nostdin -loglevel error -threads 1 -i \"" + path + "\" -f null -";
    const double ffmpegSeconds = secondsOf([&] {
        if (std::system(null.c_str()) != 0) std::fprintf(stderr, "ffmpeg to null failed\n");
    });

    size_t samples = 0;
    const double ourSeconds = secondsOf([&] {
        audio::MfAudioDecoder d;
        if (!d.open(2, 2, 48000, {})) return;
        std::vector<float> pcm;
        for (const std::string& f : frames) {
            pcm.clear();
            d.decode(reinterpret_cast<const uint8_t*>(f.data()), f.size(), pcm);
            samples += pcm.size();
        }
        pcm.clear();
        d.drain(pcm);
        samples += pcm.size();
    });

    std::printf("AAC-LC, %zu frames, %.0f s of stereo audio\n", frames.size(), samples / 2.0 / 48000);
    std::printf("ffmpeg to null:        %.3f s\n", ffmpegSeconds);
    std::printf("audio::MfAudioDecoder: %.3f s\n", ourSeconds);
    std::printf("ratio (ours / ffmpeg): %.2f\n", ourSeconds / ffmpegSeconds);
    return samples > 0 ? 0 : 1;
}
