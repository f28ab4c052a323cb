// Reads one 1 GiB file over loopback from nginx three ways in one run: through
// the range source, through the stream source (nginx with byte ranges off) and
// with `curl -o /dev/null`, in rounds whose order turns around from one round
// to the next, and prints each round and the median throughputs and ratios.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/bytesource.h"
#include "httpservers.h"
#include "net/http/httprequest.h"
#include "testutil.h"

namespace {

constexpr uint64_t kFileBytes = 1ull << 30;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the whole source; the time in seconds, or a negative value on a short read.
double readAll(io::ByteSource& source, uint64_t piece) {
    std::vector<char> buffer(piece);
    const auto start = std::chrono::steady_clock::now();
    uint64_t done = 0;
    while (done < kFileBytes) {
        const uint64_t got = source.read(done, buffer.data(), std::min<uint64_t>(piece, kFileBytes - done));
        if (got == 0) return -1.0;
        done += got;
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

double timeSource(const std::string& url, uint64_t piece, const char* what) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<io::ByteSource> source = net::openHttpSource(url, &error, nullptr);
    if (!source) {
        std::fprintf(stderr, "%s: %s\n", what, error.c_str());
        return -1.0;
    }
    const double read = readAll(*source, piece);
    if (read < 0) {
        std::fprintf(stderr, "%s: short read (%s)\n", what, source->errorText().c_str());
        return -1.0;
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

double timeCurl(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    const testutil::RunResult r = testutil::runProgram({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", url});
    if (r.exitCode != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", r.exitCode);
        return -1.0;
    }
    return seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
    if (!testutil::nginxAvailable()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    const std::string file = testutil::randomFile("http-bench-1gib.bin", kFileBytes);
    testutil::TempDir root("http-bench");
    std::filesystem::create_symlink(file, root.file("big.bin"));
    testutil::NginxServer nginx(root.path(), "location /seq/ { max_ranges 0; alias " + root.path() + "/; }");
    if (!nginx.running()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    // One warm-up pass puts the file into the page cache.
    timeCurl(nginx.url("/big.bin"));
    const char* roundsVariable = std::getenv("ZORV_HTTP_BENCH_ROUNDS");
    const int rounds = roundsVariable != nullptr && std::atoi(roundsVariable) > 0 ? std::atoi(roundsVariable) : 5;
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    const std::vector<std::function<double()>> sides = {
        [&] { return timeSource(nginx.url("/big.bin"), 1 << 20, "range source"); },
        [&] { return timeSource(nginx.url("/seq/big.bin"), 3 << 20, "stream source"); },
        [&] { return timeCurl(nginx.url("/big.bin")); },
    };
    std::vector<double> range, stream, curl, rangeRatio, streamRatio;  // ratios: curl time / ours
    for (int round = 0; round < rounds; ++round) {
        double t[3];
        for (int i = 0; i < 3; ++i) {
            const int side = round % 2 == 0 ? i : 2 - i;
            t[side] = sides[side]();
        }
        if (t[0] <= 0 || t[1] <= 0 || t[2] <= 0) return 1;
        range.push_back(t[0]), stream.push_back(t[1]), curl.push_back(t[2]);
        rangeRatio.push_back(t[2] / t[0]), streamRatio.push_back(t[2] / t[1]);
        std::printf("round %d: range source %.1f MiB/s, stream source %.1f MiB/s, curl %.1f MiB/s\n", round + 1,
                    mib / t[0], mib / t[1], mib / t[2]);
    }
    std::printf("1 GiB over loopback, medians of %d rounds\n", rounds);
    std::printf("  range source   %8.1f MiB/s\n", mib / bench::median(range));
    std::printf("  stream source  %8.1f MiB/s\n", mib / bench::median(stream));
    std::printf("  curl           %8.1f MiB/s\n", mib / bench::median(curl));
    std::printf("  range / curl   %8.2f\n", bench::median(rangeRatio));
    std::printf("  stream / curl  %8.2f\n", bench::median(streamRatio));
    return 0;
}
