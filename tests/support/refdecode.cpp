/*
 * Runs ffmpeg to get a file's samples as raw floats, and compares two interleaved PCM buffers by
 * trying frame offsets. The search goes outward from offset 0 and passes the best difference so
 * far to each trial as a limit, so poor offsets end early. The two halves share no state: the
 * decoded vector is simply one input for the comparison.
 */
#include "refdecode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "testutil.h"

namespace testutil {

std::vector<float> referenceDecode(const std::string& path, const ReferenceOptions& options) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    std::istringstream words(options.inputOptions);
    // Splits on whitespace without any quoting, so an option value cannot contain a space.
    for (std::string word; words >> word;) argv.push_back(word);
    argv.insert(argv.end(), {"-i", path, "-map", "0:a:" + std::to_string(options.stream)});
    if (options.channels > 0) argv.insert(argv.end(), {"-ac", std::to_string(options.channels)});
    if (options.sampleRate > 0) argv.insert(argv.end(), {"-ar", std::to_string(options.sampleRate)});
    argv.insert(argv.end(), {"-f", "f32le", "-"});
    const RunResult r = runProgram(argv);
    if (r.exitCode != 0) throw std::runtime_error("ffmpeg cannot decode " + path + ": " + r.err);
    // The division drops a trailing partial sample. The bytes are then copied unconverted, which
    // relies on a little-endian host with 32-bit floats.
    std::vector<float> pcm(r.out.size() / sizeof(float));
    std::memcpy(pcm.data(), r.out.data(), pcm.size() * sizeof(float));
    return pcm;
}

namespace {

struct Trial {
    double worst = 0;
    uint64_t worstFrame = 0;
    uint64_t frames = 0;
};

// The largest difference at one offset, giving up once it passes `limit`.
Trial tryOffset(const std::vector<float>& ours, const std::vector<float>& ref, size_t channels, int64_t offset,
                double limit) {
    const auto oursFrames = static_cast<int64_t>(ours.size() / channels);
    const auto refFrames = static_cast<int64_t>(ref.size() / channels);
    // Keeps both indexes in range: with 100 frames of ours, 90 of the reference and offset -10,
    // first is 10 and last is min(100, 100), so 90 frames are compared.
    const int64_t first = std::max<int64_t>(0, -offset);
    const int64_t last = std::min(oursFrames, refFrames - offset);
    Trial t;
    if (last <= first) return t;
    t.frames = static_cast<uint64_t>(last - first);
    for (int64_t f = first; f < last; ++f) {
        for (size_t c = 0; c < channels; ++c) {
            const double d = std::fabs(static_cast<double>(ours[f * channels + c]) - ref[(f + offset) * channels + c]);
            if (d > t.worst) {
                t.worst = d;
                t.worstFrame = static_cast<uint64_t>(f);
                // An early exit leaves worst above the limit, so the caller rejects this trial;
                // frames still holds the whole overlap, not the part visited.
                if (d > limit) return t;
            }
        }
    }
    return t;
}

}  // namespace

AudioMatch compareAudio(const std::vector<float>& ours, const std::vector<float>& reference, int channels,
                        float tolerance, int64_t maxShiftFrames, uint64_t minFrames) {
    AudioMatch best;
    if (channels <= 0) return best;
    const auto ch = static_cast<size_t>(channels);
    // Infinity lets the first offset with enough overlap be accepted, however bad it is. If none
    // has enough, the default result with matched false is returned.
    double bestWorst = INFINITY;
    for (int64_t shift = 0; shift <= maxShiftFrames; ++shift) {
        for (int64_t offset : {shift, -shift}) {
            if (shift == 0 && offset != 0) continue;
            const Trial t = tryOffset(ours, reference, ch, offset, bestWorst);
            // A tie is rejected, so among equal offsets the smallest shift wins, and the positive
            // one before the negative.
            if (t.frames < minFrames || t.frames == 0 || t.worst >= bestWorst) continue;
            bestWorst = t.worst;
            best = AudioMatch{t.worst <= tolerance, offset, t.worst, t.frames, t.worstFrame};
        }
        // No later offset can beat a difference of zero.
        if (bestWorst == 0) break;
    }
    return best;
}

std::string AudioMatch::describe() const {
    std::ostringstream out;
    out << (matched ? "matched" : "no match") << " at offset " << offsetFrames << " frames: largest difference "
        << maxDifference << " at frame " << worstFrame << " over " << framesCompared << " frames";
    return out.str();
}

}  // namespace testutil
