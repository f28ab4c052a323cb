// The MP4 reader through openTrack against ffmpeg, in one run:
// - a 10-minute AAC M4A served by nginx on loopback (the reader's remote
//   variant through the system decoder layer) and a 10-minute AC-3 MP4 read
//   from disk (the own AC-3 decoder), each decoded whole, in alternating
//   rounds with ffmpeg decoding the same file to null on one thread; ffmpeg's
//   time is taken net of its start-up (the median time of a 0.1 s file); the
//   median ratio of each is printed;
// - the open of a 2-hour MP4 with video (a movie box of several MB), in ms and
//   in bytes the process read, against the 500 ms line of the slow-open log.
// ZORV_MP4_BENCH_ROUNDS sets the rounds (default 5).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/text.h"
#include "httpservers.h"
#include "testutil.h"
#include "net/opener.h"
#include "pipeline/opentrack.h"

namespace {

const std::string kDir = ZORV_BENCH_DIR;

double secondsOf(const auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool ffmpeg(const std::string& args) {
    const std::string line = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args;
    return std::system(line.c_str()) == 0;
}

// Makes the file once per build folder.
std::string media(const std::string& name, const std::string& args) {
    const std::string path = kDir + "/" + name;
    if (std::filesystem::exists(path)) return path;
    const std::string part = kDir + "/part-" + name;
    if (!ffmpeg(args + " \"" + part + "\"")) {
        std::fprintf(stderr, "ffmpeg could not make %s\n", name.c_str());
        std::exit(1);
    }
    std::filesystem::rename(part, path);
    return path;
}

double ffmpegDecode(const std::string& path) {
    return secondsOf([&] {
        if (!ffmpeg("-threads 1 -i \"" + path + "\" -map 0:a:0 -f null -")) std::fprintf(stderr, "ffmpeg failed\n");
    });
}

// Opens the address through openTrack and reads every frame; the frames read.
uint64_t decodeWhole(const std::string& address) {
    OpenedTrack track = openTrack(address, 2);
    if (!track.decoder) {
        std::fprintf(stderr, "openTrack did not give a decoder for %s\n", address.c_str());
        std::exit(1);
    }
    std::vector<float> block(4096 * 2);
    uint64_t total = 0;
    for (;;) {
        ma_uint64 got = 0;
        ma_decoder_read_pcm_frames(track.decoder.get(), block.data(), 4096, &got);
        if (got == 0) break;
        total += got;
    }
    return total;
}

struct Rounds {
    std::vector<double> ratios, ours, theirs;
};

void compare(const char* what, const std::string& address, const std::string& path, double startup, int rounds) {
    Rounds r;
    uint64_t frames = 0;
    for (int i = 0; i < rounds; ++i) {
        const double theirs = std::max(ffmpegDecode(path) - startup, 1e-6);
        const double ours = secondsOf([&] { frames = decodeWhole(address); });
        r.ours.push_back(ours);
        r.theirs.push_back(theirs);
        r.ratios.push_back(ours / theirs);
    }
    std::printf("%s: %llu frames; openTrack and reading %.3f s, ffmpeg net %.3f s; median ratio %.2f\n", what,
                static_cast<unsigned long long>(frames), median(r.ours), median(r.theirs), median(r.ratios));
}

// The bytes this process has read through read calls so far (rchar of /proc/self/io).
uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

void longOpen(const std::string& path, int rounds) {
    // Counts the opens of the file as byte sources, and leaves them to the opener.
    std::atomic<int> opens{0};
    setTestByteSourceOpener([&](const std::string& address, std::unique_ptr<io::ByteSource>&) {
        if (address == path) ++opens;
        return false;
    });
    std::vector<double> ms;
    uint64_t bytes = 0;
    int opensPerOpen = 0;
    for (int i = 0; i < rounds; ++i) {
        opens = 0;
        const uint64_t before = bytesReadSoFar();
        ms.push_back(1000 * secondsOf([&] {
            OpenedTrack track = openTrack(path, 2);
            if (!track.decoder) std::fprintf(stderr, "the long file did not open\n");
        }));
        bytes = bytesReadSoFar() - before;
        opensPerOpen = opens;
    }
    setTestByteSourceOpener({});
    std::printf("2-hour MP4 with video (%.1f MB): open %.1f ms (median), %llu bytes read, %d byte-source opens "
                "(slow-open line at 500 ms)\n",
                std::filesystem::file_size(path) / 1e6, median(ms), static_cast<unsigned long long>(bytes),
                opensPerOpen);
}

}  // namespace

int main() {
    const char* env = std::getenv("ZORV_MP4_BENCH_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 5;
    const std::string noise = "-f lavfi -i 'anoisesrc=color=pink:amplitude=0.3:sample_rate=%d:duration=%d' -ac 2";
    auto noiseOf = [&](int rate, int seconds) {
        char text[200];
        std::snprintf(text, sizeof text, noise.c_str(), rate, seconds);
        return std::string(text);
    };
    const std::string aac = media("mp4_bench_aac.m4a", noiseOf(44100, 600) + " -c:a aac -b:a 128k");
    const std::string ac3 = media("mp4_bench_ac3.mp4", noiseOf(48000, 600) + " -c:a ac3 -b:a 192k");
    const std::string tiny = media("mp4_bench_tiny.m4a", noiseOf(44100, 0) + " -t 0.1 -c:a aac");
    // Two hours of tiny video and AC-3 sound, looped from one minute of each.
    const std::string minute = media("mp4_bench_minute.mp4", "-f lavfi -i 'testsrc=s=32x24:r=25:d=60' " +
                                                                  noiseOf(48000, 60) +
                                                                  " -c:v mpeg4 -g 25 -c:a ac3 -b:a 96k");
    const std::string twoHours = media("mp4_bench_2h.mp4", "-stream_loop 119 -i \"" + minute + "\" -c copy");

    testutil::TempDir root("mp4-bench");
    std::filesystem::create_symlink(aac, root.file("aac.m4a"));
    testutil::NginxServer nginx(root.path(), "disable_symlinks off;");
    if (!nginx.running()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }

    std::vector<double> startups;
    for (int i = 0; i < 5; ++i) startups.push_back(ffmpegDecode(tiny));
    const double startup = median(startups);
    std::printf("ffmpeg start-up (0.1 s file): %.3f s\n", startup);
    compare("AAC M4A, 10 min over loopback HTTP", nginx.url("/aac.m4a"), aac, startup, rounds);
    compare("AC-3 MP4, 10 min from disk", ac3, ac3, startup, rounds);
    longOpen(twoHours, rounds);
    return 0;
}
