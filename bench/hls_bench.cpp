// HLS over loopback in one run: the start latency of the HLS client (open to the
// first byte read) and the throughput of reading a whole VOD stream through it,
// against curl fetching the same segments in one process, in rounds that
// alternate which of the two goes first (after a warm-up round of each that is
// not counted); the median ratio is printed.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/bytesource.h"
#include "httpservers.h"
#include "media.h"
#include "net/opener.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An ffmpeg-made VOD folder of 20 minutes of AAC at 256 kb/s in 4 s segments.
std::string makeVodFolder() {
    const std::string dir = std::string(ZORV_BENCH_DIR) + "/hls-vod";
    if (fs::exists(dir + "/index.m3u8")) return dir;
    fs::create_directories(dir);
    const testutil::RunResult r = testutil::runShell(
        "cd " + dir +
        " && ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1200 -c:a aac "
        "-b:a 256k -f hls -hls_time 4 -hls_playlist_type vod -hls_segment_filename 'seg%04d.ts' index.m3u8.part "
        "&& mv index.m3u8.part index.m3u8");
    if (r.exitCode != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
    return dir;
}

std::vector<std::string> segmentNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& line : testutil::splitLines(testutil::readFile(dir + "/index.m3u8")))
        if (!line.empty() && line[0] != '#') names.push_back(line);
    return names;
}

// Open to first byte, in seconds; negative on failure. Each run asks with its
// own query so that no session is shared or parked between runs.
double startLatency(const std::string& url) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<io::ByteSource> source = openByteSourceUtf8(url, &error);
    if (!source) {
        std::fprintf(stderr, "open failed: %s\n", error.c_str());
        return -1.0;
    }
    char byte = 0;
    if (source->read(0, &byte, 1) != 1) return -1.0;
    return seconds(std::chrono::steady_clock::now() - start);
}

// Reads the whole VOD stream; bytes read and seconds taken.
double readWhole(const std::string& url, uint64_t& bytes) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<io::ByteSource> source = openByteSourceUtf8(url, &error);
    if (!source) {
        std::fprintf(stderr, "open failed: %s\n", error.c_str());
        return -1.0;
    }
    std::vector<char> buffer(1 << 20);
    bytes = 0;
    while (true) {
        const uint64_t got = source->read(bytes, buffer.data(), buffer.size());
        if (got == 0) break;
        bytes += got;
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

double curlSegments(const testutil::NginxServer& nginx, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-f"};
    for (const std::string& name : names) {
        argv.push_back("-o");
        argv.push_back("/dev/null");
        argv.push_back(nginx.url("/" + name));
    }
    const auto start = std::chrono::steady_clock::now();
    const testutil::RunResult r = testutil::runProgram(argv);
    if (r.exitCode != 0) return -1.0;
    return seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
    const std::string dir = makeVodFolder();
    const std::vector<std::string> names = segmentNames(dir);
    uint64_t total = 0;
    for (const std::string& name : names) total += fs::file_size(dir + "/" + name);
    testutil::NginxServer nginx(dir);
    if (!nginx.running() || names.empty()) {
        std::fprintf(stderr, "no nginx or no segments\n");
        return 1;
    }
    std::vector<double> latencies;
    for (int run = 0; run < 15; ++run) {
        const double t = startLatency(nginx.url("/index.m3u8?run=start" + std::to_string(run)));
        if (t >= 0) latencies.push_back(t);
    }
    std::printf("HLS start latency (open to first byte), median of %zu: %.1f ms\n", latencies.size(),
                bench::median(latencies) * 1000.0);

    const char* roundsVariable = std::getenv("ZORV_HLS_BENCH_ROUNDS");
    const int rounds = roundsVariable != nullptr && std::atoi(roundsVariable) > 0 ? std::atoi(roundsVariable) : 15;
    const double mib = static_cast<double>(total) / (1 << 20);
    int read = 0;
    auto ours = [&] {
        uint64_t bytes = 0;
        const double t = readWhole(nginx.url("/index.m3u8?run=read" + std::to_string(read++)), bytes);
        if (t > 0 && bytes == total) return t;
        std::fprintf(stderr, "HLS read gave %llu of %llu bytes\n", static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(total));
        return -1.0;
    };
    auto theirs = [&] { return curlSegments(nginx, names); };
    // A warm-up round of each side, not counted: the segments reach the page
    // cache and nginx's open-file cache before either side is measured.
    ours();
    theirs();
    const bench::Rounds r = bench::alternate(
        rounds, ours, theirs,
        [&](int round, double a, double b) {
            std::printf("round %d: HLS client %.1f MiB/s, curl %.1f MiB/s, ratio %.2f\n", round + 1, mib / a, mib / b,
                        b / a);
        });
    std::vector<double> throughput;  // ours / curl
    for (double ratio : r.ratios()) throughput.push_back(1.0 / ratio);
    const double a = bench::median(r.ours), b = bench::median(r.theirs);
    std::printf("VOD of %zu segments, %.1f MiB, %zu rounds: HLS client %.1f MiB/s, curl %.1f MiB/s (medians); "
                "throughput HLS client / curl: median %.2f\n",
                names.size(), mib, throughput.size(), a > 0 ? mib / a : 0.0, b > 0 ? mib / b : 0.0,
                bench::median(throughput));
    return 0;
}
