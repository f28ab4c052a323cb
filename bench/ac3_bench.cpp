// Decodes the same in-memory AC-3 frames with our decoder and with libavcodec's
// float decoder and prints frames per second for each and their ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decoders/ac3decoder.h"
#include "tests/decoders/ac3_frames.h"
#include "tests/decoders/ac3_libav.h"

namespace {

std::atomic<long> allocations{0};

using ac3test::Frames;

Frames makeFrames(const std::string& name, const std::string& args) {
    const std::string path = std::string(ZORV_BENCH_DIR) + "/" + name;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return ac3test::splitAc3Frames(bytes);
}

// Both decoders go through the same number of passes over the frames, so a
// profile of the whole run also shows their shares. ZORV_AC3_BENCH_PASSES sets
// another count (a few passes keep a run under valgrind short).
int passes() {
    const char* v = std::getenv("ZORV_AC3_BENCH_PASSES");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 40;
}
const int kPasses = passes();

template <class Decode>
double framesPerSecond(const Frames& frames, Decode&& decode) {
    using Clock = std::chrono::steady_clock;
    for (const auto& f : frames) decode(f);  // warm-up
    const auto start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const auto& f : frames) {
            if (decode(f) != 1536) std::fprintf(stderr, "frame failed\n");
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(kPasses) * static_cast<double>(frames.size()) / seconds;
}

void run(const char* label, const Frames& frames) {
    auto ours = std::make_unique<zdsp::Ac3Decoder>();
    volatile float sink = 0;
    const long before = allocations.load();
    const double oursFps = framesPerSecond(frames, [&](const std::vector<uint8_t>& f) {
        const int n = ours->decodeFrame(f.data(), f.size());
        sink = sink + ours->pcm[0];
        return n;
    });
    const long oursAllocs = allocations.load() - before;
    ac3test::LibavAc3 ref;
    const double refFps = framesPerSecond(frames, [&](const std::vector<uint8_t>& f) {
        const int n = ref.decode(f.data(), f.size());
        sink = sink + ref.plane(0)[0];
        return n;
    });
    std::printf("%-16s %zu frames: ours %.0f frames/s (%.0fx real time), libavcodec %.0f frames/s, ratio %.2f; "
                "allocations in our loop: %ld\n",
                label, frames.size(), oursFps, oursFps * 1536.0 / 48000.0, refFps, oursFps / refFps, oursAllocs);
}

}  // namespace

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main() {
    const Frames stereo = makeFrames(
        "bench_stereo_192.ac3", "-f lavfi -i anoisesrc=c=pink:a=0.3:d=10:r=48000 -ac 2 -c:a ac3 -b:a 192k");
    const Frames surround = makeFrames(
        "bench_51_448.ac3",
        "-f lavfi -i anoisesrc=c=pink:a=0.3:d=10:r=48000 -af aformat=channel_layouts=5.1 -c:a ac3 -b:a 448k");
    run("2.0 192 kb/s", stereo);
    run("5.1 448 kb/s", surround);
    return 0;
}
