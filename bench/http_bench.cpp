// Reads one 1 GiB file over loopback from nginx three ways in one run: through
// the range source, through the stream source (nginx with byte ranges off) and
// with `curl -o /dev/null`, and prints the throughput of each and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
    const int rounds = 3;
    std::vector<double> range, stream, curl;
    for (int i = 0; i < rounds; ++i) {
        range.push_back(timeSource(nginx.url("/big.bin"), 1 << 20, "range source"));
        stream.push_back(timeSource(nginx.url("/seq/big.bin"), 3 << 20, "stream source"));
        curl.push_back(timeCurl(nginx.url("/big.bin")));
    }
    auto best = [](std::vector<double> v) {
        double b = -1.0;
        for (double x : v)
            if (x > 0 && (b < 0 || x < b)) b = x;
        return b;
    };
    const double r = best(range), s = best(stream), c = best(curl);
    if (r < 0 || s < 0 || c < 0) return 1;
    const double mib = static_cast<double>(kFileBytes) / (1 << 20);
    std::printf("1 GiB over loopback, best of %d\n", rounds);
    std::printf("  range source   %8.1f MiB/s\n", mib / r);
    std::printf("  stream source  %8.1f MiB/s\n", mib / s);
    std::printf("  curl           %8.1f MiB/s\n", mib / c);
    std::printf("  range / curl   %8.2f\n", c / r);
    std::printf("  stream / curl  %8.2f\n", c / s);
    return 0;
}
