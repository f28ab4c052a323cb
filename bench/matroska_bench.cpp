// Decodes a 10-minute Opus MKV and a 10-minute AC-3 MKV (pink noise, stereo)
// through the Matroska reader and with ffmpeg (the same libopus decoder for
// Opus, libavcodec's AC-3 decoder), to 32-bit float PCM. ffmpeg's time is
// taken net of its start-up, measured on a 1-second file of the same kind.
// The two decoders run in alternating rounds; the median of each side and the
// median of the per-round ratios (ours / ffmpeg) are printed.
#include <miniaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "containers/matroska/matroskareader.h"
#include "core/text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string make(const std::string& name, double seconds, const std::string& codec) {
    const std::string path = std::string(ZORV_BENCH_DIR) + "/" + name;
    if (std::filesystem::exists(path)) return path;  // made by an earlier run with the same arguments
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anoisesrc=c=pink:r=48000:d=" +
                            std::to_string(seconds) + " -ac 2 " + codec + " '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return path;
}

// Seconds to decode the whole file through the reader; frames decoded in *frames.
double ours(const std::string& path, uint64_t* frames) {
    const auto start = Clock::now();
    MatroskaReader reader;
    if (!reader.open(utf8ToWide(path), -1)) {
        std::fprintf(stderr, "the reader does not open %s\n", path.c_str());
        std::exit(1);
    }
    std::vector<float> buffer(4096 * reader.DataSource::channels());
    uint64_t total = 0;
    for (;;) {
        ma_uint64 got = 0;
        ma_data_source_read_pcm_frames(reader.dataSource(), buffer.data(), 4096, &got);
        if (got == 0) break;
        total += got;
    }
    *frames = total;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ffmpeg(const std::string& path, const std::string& decoder) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -threads 1 " + decoder + " -i '" + path +
                            "' -f f32le -y /dev/null";
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(const std::string& label, const std::string& codec, const std::string& decoder, int rounds) {
    const std::string file = label.substr(0, label.find(' '));
    const std::string big = make("bench_" + file + "_10min.mkv", 600, codec);
    const std::string small = make("bench_" + file + "_1s.mkv", 1, codec);
    std::vector<double> mine, theirs, ratios;
    uint64_t frames = 0;
    for (int i = 0; i < rounds; ++i) {
        const double a = ours(big, &frames);
        const double startup = ffmpeg(small, decoder);
        const double b = ffmpeg(big, decoder) - startup;
        mine.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("%s, %llu frames: reader %.3f s, ffmpeg %.3f s net of start-up, median ratio %.3f\n", label.c_str(),
                static_cast<unsigned long long>(frames), median(mine), median(theirs), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    run("opus", "-c:a libopus -b:a 128k", "-c:a libopus -request_sample_fmt flt", rounds);
    run("ac3", "-c:a ac3 -b:a 192k", "", rounds);
    // For comparison: ffmpeg's own Opus decoder, which is faster here than its libopus path.
    run("opus (ffmpeg's own decoder)", "-c:a libopus -b:a 128k", "", rounds);
    return 0;
}
