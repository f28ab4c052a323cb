// Decodes the same in-memory AC-3 frames with our decoder and with libavcodec's
// float decoder in alternating rounds and prints frames per second for each
// and the median ratio of their times.
#include <algorithm>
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

#include "bench/rounds.h"
#include "decoders/ac3decoder.h"
#include "tests/decoders/ac3_frames.h"
#include "tests/decoders/ac3_libav.h"

namespace {

// Has ffmpeg encode pink noise to AC-3 files, splits them into frames held in memory, and hands
// each set to a comparison that warms up both decoders and then times them round by round. The
// global operator new is replaced so that this counter rises with each call from anywhere in the
// process. Only its growth during our decoder's timed passes is reported. It is
// constant-initialized, so allocations made by other static initializers already find it ready.
std::atomic<long> allocations{0};

using ac3test::Frames;

// Encodes again on every call, since -y overwrites the file of an earlier run, and ends the
// process if ffmpeg fails.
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

// Each round times both decoders over the same passes of all frames, which
// of them goes first alternating; the medians of the rounds are printed.
// ZORV_AC3_BENCH_PASSES sets the passes per round, ZORV_AC3_BENCH_ROUNDS the
// rounds (a few of each keep a run under valgrind short).
int fromEnvironment(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // Unset, non-numeric, zero and negative values all end up as the fallback.
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}
const int kPasses = fromEnvironment("ZORV_AC3_BENCH_PASSES", 4);
const int kRounds = fromEnvironment("ZORV_AC3_BENCH_ROUNDS", 21);

template <class Decode>
double secondsOfPasses(const Frames& frames, Decode&& decode) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
        for (const auto& f : frames) {
            // An AC-3 frame holds six blocks of 256 samples per channel, hence 1536. A failed
            // frame is only reported; its time still counts.
            if (decode(f) != 1536) std::fprintf(stderr, "frame failed\n");
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void run(const char* label, const Frames& frames) {
    auto ours = std::make_unique<zdsp::Ac3Decoder>();
    ac3test::LibavAc3 ref;
    // Volatile writes of one sample per frame keep the optimizer from dropping decoding whose
    // output is otherwise unused.
    volatile float sink = 0;
    auto decodeOurs = [&](const std::vector<uint8_t>& f) {
        const int n = ours->decodeFrame(f.data(), f.size());
        sink = sink + ours->pcm[0];
        return n;
    };
    auto decodeRef = [&](const std::vector<uint8_t>& f) {
        const int n = ref.decode(f.data(), f.size());
        sink = sink + ref.plane(0)[0];
        return n;
    };
    // Runs before the counting starts, so allocations made on first use stay out of the total.
    for (const auto& f : frames) decodeOurs(f), decodeRef(f);  // warm-up
    long ourAllocations = 0;
    const bench::Rounds rounds = bench::alternate(
        kRounds,
        [&] {
            // A difference is taken because the counter also holds whatever the setup and the
            // other side allocated.
            const long before = allocations.load();
            const double s = secondsOfPasses(frames, decodeOurs);
            ourAllocations += allocations.load() - before;
            return s;
        },
        [&] { return secondsOfPasses(frames, decodeRef); }, [](int, double, double) {});
    // Frames decoded by one side in one round: 313 frames at 4 passes give 1252.
    const double decoded = static_cast<double>(kPasses) * static_cast<double>(frames.size());
    const double oursFps = decoded / bench::median(rounds.ours), refFps = decoded / bench::median(rounds.theirs);
    const std::vector<double> ratios = rounds.ratios();
    // A frame lasts 1536 / 48000 s = 32 ms, so 1000 frames/s is 32x real time. A time ratio below
    // 1 means our decoder is faster.
    std::printf("%-16s %zu frames, %zu rounds of %d passes: ours %.0f frames/s (%.0fx real time), libavcodec %.0f "
                "frames/s; time ours / libavcodec: median %.3f (rounds %.3f to %.3f); allocations in our loop: %ld\n",
                label, frames.size(), ratios.size(), kPasses, oursFps, oursFps * 1536.0 / 48000.0, refFps,
                bench::median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), ourAllocations);
}

}  // namespace

void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion, so zero bytes are requested as
    // one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms of delete must release with free, as the memory comes from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main() {
    // Both inputs must stay at 48 kHz, the rate the real-time factor in run assumes.
    const Frames stereo = makeFrames(
        "bench_stereo_192.ac3", "-f lavfi -i anoisesrc=c=pink:a=0.3:d=10:r=48000 -ac 2 -c:a ac3 -b:a 192k");
    const Frames surround = makeFrames(
        "bench_51_448.ac3",
        "-f lavfi -i anoisesrc=c=pink:a=0.3:d=10:r=48000 -af aformat=channel_layouts=5.1 -c:a ac3 -b:a 448k");
    run("2.0 192 kb/s", stereo);
    run("5.1 448 kb/s", surround);
    return 0;
}
