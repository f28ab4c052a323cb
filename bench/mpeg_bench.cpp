// Demultiplexing and decoding of 10-minute MPEG transport streams (AAC and
// AC-3, pink noise) through openTrack, against `ffmpeg -threads 1 -i F -f null -`
// on the same files, net of ffmpeg's start-up (the same command on a file of
// a tenth of a second). Rounds alternate which side runs first; each round's
// times and the median ratios are printed. ZORV_MPEG_BENCH_ROUNDS sets the
// number of rounds (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pipeline/opentrack.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string make(const std::string& name, const std::string& args) {
    const std::string path = std::string(ZORV_BENCH_DIR) + "/" + name;
    const std::string cmd = "test -s '" + path + "' || ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" +
                            path + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return path;
}

double secondsOf(const Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// openTrack and every frame read out; the frames go to `frames`.
double ours(const std::string& path, uint64_t& frames) {
    const auto start = Clock::now();
    OpenedTrack track = openTrack(path, 2);
    if (!track.ok || !track.decoder) {
        std::fprintf(stderr, "openTrack failed: %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<float> buf(4096 * 2);
    frames = 0;
    for (;;) {
        ma_uint64 got = 0;
        const ma_result r = ma_decoder_read_pcm_frames(track.decoder.get(), buf.data(), 4096, &got);
        frames += got;
        if (r != MA_SUCCESS || got == 0) break;
    }
    return secondsOf(start);
}

double ffmpeg(const std::string& path) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path + "' -f null -";
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return secondsOf(start);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Case {
    const char* label;
    std::string file;
    std::string tiny;  // the same codec, a tenth of a second: ffmpeg's start-up
    std::vector<double> ratios;
};

}  // namespace

int main() {
    const char* rounds = std::getenv("ZORV_MPEG_BENCH_ROUNDS");
    const int n = rounds != nullptr && std::atoi(rounds) > 0 ? std::atoi(rounds) : 5;
    const std::string noise = "-f lavfi -i anoisesrc=c=pink:a=0.3:r=48000:d=";
    std::vector<Case> cases = {
        {"AAC TS 160 kb/s", make("bench_noise_aac.ts", noise + "600 -ac 2 -c:a aac -b:a 160k"),
         make("bench_tiny_aac.ts", noise + "0.1 -ac 2 -c:a aac -b:a 160k"), {}},
        {"AC-3 TS 192 kb/s", make("bench_noise_ac3.ts", noise + "600 -ac 2 -c:a ac3 -b:a 192k"),
         make("bench_tiny_ac3.ts", noise + "0.1 -ac 2 -c:a ac3 -b:a 192k"), {}},
    };
    for (int round = 0; round < n; ++round) {
        for (Case& c : cases) {
            uint64_t frames = 0;
            double o = 0, f = 0, startUp = 0;
            if (round % 2 == 0) {
                o = ours(c.file, frames);
                f = ffmpeg(c.file);
                startUp = ffmpeg(c.tiny);
            } else {
                startUp = ffmpeg(c.tiny);
                f = ffmpeg(c.file);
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
