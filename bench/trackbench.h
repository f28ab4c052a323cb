#pragma once
// What the track benchmarks share: media made by ffmpeg into the build
// folder, a whole track opened with openTrack and read out, ffmpeg's own
// decode of the same file net of its start-up (the same command on a file of
// a tenth of a second), and rounds that alternate which side runs first,
// printing each round's times and the median ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/opentrack.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline std::string make(const std::string& name, const std::string& args) {
    const std::string path = std::string(ZORV_BENCH_DIR) + "/" + name;
    const std::string cmd = "test -s '" + path + "' || ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" +
                            path + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return path;
}

inline double secondsOf(const Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// openTrack and every frame read out in pieces of 4096 frames, as the
// pipeline's caller reads them; the frames go to `frames`.
inline double ours(const std::string& path, uint64_t& frames) {
    const auto start = Clock::now();
    OpenedTrack track = openTrack(path, 2);
    ma_data_source* source = track.decoder ? static_cast<ma_data_source*>(track.decoder.get())
                             : track.opusSource ? track.opusSource->dataSource()
                                                : nullptr;
    if (!track.ok || source == nullptr) {
        std::fprintf(stderr, "openTrack failed: %s\n", path.c_str());
        std::exit(1);
    }
    ma_uint32 channels = 0;
    ma_data_source_get_data_format(source, nullptr, &channels, nullptr, nullptr, 0);
    std::vector<float> buf(4096 * std::max<ma_uint32>(channels, 1));
    frames = 0;
    for (;;) {
        ma_uint64 got = 0;
        const ma_result r = ma_data_source_read_pcm_frames(source, buf.data(), 4096, &got);
        frames += got;
        if (r != MA_SUCCESS || got == 0) break;
    }
    return secondsOf(start);
}

// `ffmpeg -threads 1 [decoder options] -i F -f null -`.
inline double ffmpeg(const std::string& path, const std::string& decoderOptions) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 " + decoderOptions + " -i '" +
                            path + "' -f null -";
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return secondsOf(start);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Case {
    const char* label;
    std::string file;
    std::string tiny;            // the same codec, a tenth of a second: ffmpeg's start-up
    std::string decoderOptions;  // before -i, such as "-c:a libopus"
    std::vector<double> ratios;
};

// The rounds (the environment variable sets how many; default 5) and the
// median ratio of each case (ours / ffmpeg net of start-up).
inline int runRounds(std::vector<Case>& cases, const char* roundsVariable) {
    const char* rounds = std::getenv(roundsVariable);
    const int n = rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 5;
    for (int round = 0; round < n; ++round) {
        for (Case& c : cases) {
            uint64_t frames = 0;
            double o = 0, f = 0, startUp = 0;
            if (round % 2 == 0) {
                o = ours(c.file, frames);
                f = ffmpeg(c.file, c.decoderOptions);
                startUp = ffmpeg(c.tiny, c.decoderOptions);
            } else {
                startUp = ffmpeg(c.tiny, c.decoderOptions);
                f = ffmpeg(c.file, c.decoderOptions);
                o = ours(c.file, frames);
            }
            const double net = std::max(f - startUp, 1e-6);
            c.ratios.push_back(o / net);
            std::printf("round %d %-18s ours %.3f s (%llu frames), ffmpeg %.3f s - start-up %.3f s = %.3f s, ratio %.2f\n",
                        round + 1, c.label, o, static_cast<unsigned long long>(frames), f, startUp, net, o / net);
        }
    }
    for (const Case& c : cases) std::printf("%-18s median ratio %.2f (ours / ffmpeg)\n", c.label, median(c.ratios));
    return 0;
}

}  // namespace bench
