// Demultiplexing and decoding of 10-minute MPEG transport streams (AAC and
// AC-3, pink noise) through openTrack, against `ffmpeg -threads 1 -i F -f null -`
// on the same files, net of ffmpeg's start-up (the same command on a file of
// a tenth of a second). Rounds alternate which side runs first; each round's
// times and the median ratios are printed. ZORV_MPEG_BENCH_ROUNDS sets the
// number of rounds (default 5).
//
// Then the cost of seeking in a 1-hour AC-3 TS file (100 MB): 100 seeks to
// random frames through the reader's seek callback, each followed by the first
// read of 4096 frames (which decodes the lead-in to the target), with the time,
// the bytes and the read calls each seek costs; against ffmpeg's `-ss` input
// seek with a decode of 0.1 s, net of its start-up on the same file.
#include <random>
#include <memory>

#include "containers/mpeg/mpegts.h"
#include "core/text.h"
#include "net/opener.h"
#include "trackbench.h"

namespace {

// A local file source that counts its read calls and bytes; every other
// operation goes to the file source as the opener's own wrapper passes it on.
class CountingSource : public CancellableByteSource {
public:
    using CancellableByteSource::CancellableByteSource;
    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        ++reads;
        const uint64_t got = inner().read(offset, destination, length);
        bytes += got;
        return got;
    }

    static inline uint64_t reads = 0;
    static inline uint64_t bytes = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct SeekCosts {
    std::vector<double> seekMs, firstReadMs, bytes, reads;
};

SeekCosts ourSeeks(const std::string& path, const std::vector<double>& targets) {
    setTestByteSourceOpener([](const std::string& address, std::unique_ptr<io::ByteSource>& out) {
        out = std::make_unique<CountingSource>(openFileByteSource(utf8ToWide(address)));
        return true;
    });
    MpegTs reader;
    if (!reader.open(utf8ToWide(path), -1) || !reader.seekable) {
        std::fprintf(stderr, "the reader did not open %s for seeking\n", path.c_str());
        std::exit(1);
    }
    std::printf("seek: %s, %.1f s, opened with %llu reads and %.1f MB\n", path.c_str(),
                double(reader.lengthFrames) / reader.sampleRate, static_cast<unsigned long long>(CountingSource::reads),
                double(CountingSource::bytes) / 1e6);
    std::vector<float> buf(4096 * reader.channels);
    SeekCosts costs;
    for (double seconds : targets) {
        const uint64_t reads = CountingSource::reads, bytes = CountingSource::bytes;
        const auto start = bench::Clock::now();
        if (ma_data_source_seek_to_pcm_frame(reader.dataSource(), static_cast<uint64_t>(seconds * reader.sampleRate)) !=
            MA_SUCCESS) {
            std::fprintf(stderr, "a seek to %.3f s failed\n", seconds);
            std::exit(1);
        }
        const double seek = bench::secondsOf(start);
        ma_uint64 got = 0;
        ma_data_source_read_pcm_frames(reader.dataSource(), buf.data(), 4096, &got);
        const double firstRead = bench::secondsOf(start) - seek;
        costs.seekMs.push_back(seek * 1e3);
        costs.firstReadMs.push_back(firstRead * 1e3);
        costs.bytes.push_back(double(CountingSource::bytes - bytes));
        costs.reads.push_back(double(CountingSource::reads - reads));
    }
    reader.close();
    setTestByteSourceOpener({});
    return costs;
}

// ffmpeg's input seek and 0.1 s of decode (seconds < 0: the same without a seek), in ms.
double ffmpegMs(const std::string& path, double seconds) {
    const std::string seek = seconds < 0 ? "" : "-ss " + std::to_string(seconds);
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -threads 1 " + seek + " -i '" + path + "' -t 0.1 -f null -";
    const auto start = bench::Clock::now();
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    return bench::secondsOf(start) * 1e3;
}

void seekBench() {
    const std::string segment =
        bench::make("bench_seek_60s.ac3", "-f lavfi -i anoisesrc=c=pink:a=0.3:r=48000:d=60 -ac 2 -c:a ac3 -b:a 192k");
    const std::string hour = bench::make("bench_seek_1h.ts", "-stream_loop 59 -i '" + segment + "' -c copy -f mpegts");
    std::mt19937 random(20261226);
    std::uniform_real_distribution<double> anywhere(0.0, 3590.0);
    std::vector<double> targets(100);
    for (double& t : targets) t = anywhere(random);
    const SeekCosts ours = ourSeeks(hour, targets);
    auto line = [](const char* what, const std::vector<double>& v, const char* unit, double scale) {
        double total = 0;
        for (double x : v) total += x;
        std::printf("seek: %-34s mean %9.2f, median %9.2f, p95 %9.2f, max %9.2f %s\n", what,
                    total / double(v.size()) * scale, bench::median(v) * scale, percentile(v, 0.95) * scale,
                    percentile(v, 1.0) * scale, unit);
    };
    std::printf("seek: 100 random seeks in a 1-hour AC-3 TS\n");
    line("time of the seek", ours.seekMs, "ms", 1);
    line("time of the first 4096 frames", ours.firstReadMs, "ms", 1);
    line("bytes read by the seek and read", ours.bytes, "KB", 1e-3);
    line("read calls of the seek and read", ours.reads, "", 1);
    // ffmpeg, alternating the runs with and without a seek: its seek is what
    // the first takes more than the second (process start-up and probing are
    // in both, and vary by more than a seek costs)
    std::vector<double> seeking, plain, oursMs;
    for (size_t i = 0; i < 10; ++i) {
        seeking.push_back(ffmpegMs(hour, targets[i]));
        plain.push_back(ffmpegMs(hour, -1));
        oursMs.push_back(ours.seekMs[i] + ours.firstReadMs[i]);
    }
    std::printf("seek: first 10 seeks with their first audio: ours median %.2f ms; ffmpeg -ss and 0.1 s of decode "
                "median %.1f ms, the same without -ss %.1f ms (start-up and probing in both)\n",
                bench::median(oursMs), bench::median(seeking), bench::median(plain));
}

}  // namespace

int main() {
    const std::string noise = "-f lavfi -i anoisesrc=c=pink:a=0.3:r=48000:d=";
    std::vector<bench::Case> cases = {
        {"AAC TS 160 kb/s", bench::make("bench_noise_aac.ts", noise + "600 -ac 2 -c:a aac -b:a 160k"),
         bench::make("bench_tiny_aac.ts", noise + "0.1 -ac 2 -c:a aac -b:a 160k"), "", {}},
        {"AC-3 TS 192 kb/s", bench::make("bench_noise_ac3.ts", noise + "600 -ac 2 -c:a ac3 -b:a 192k"),
         bench::make("bench_tiny_ac3.ts", noise + "0.1 -ac 2 -c:a ac3 -b:a 192k"), "", {}},
    };
    const int result = bench::runRounds(cases, "ZORV_MPEG_BENCH_ROUNDS");
    seekBench();
    return result;
}
