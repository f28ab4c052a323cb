// Clock drift between the time stamps and the decoded samples, and the
// resampling that makes the output follow the time stamps: every decoded
// AC-3, E-AC-3 or AAC frame that begins a time-stamped payload compares the
// mark time with the sample time; once the two clocks differ by more than
// 0.5 % over 8 seconds, each block is stretched by the measured ratio (with a
// small pull towards the remaining error) by 4-point Catmull-Rom
// interpolation.
#include <algorithm>
#include <cmath>

#include "containers/mpeg/mpegts.h"
#include "core/log.h"

namespace {

constexpr double kJumpMs = 200;          // a discontinuity: the measurement starts again
constexpr double kCountedJumpMs = 20;    // counted only
constexpr double kRatioSpanSeconds = 8;  // the shortest interval a ratio is taken from
constexpr double kRatioTolerance = 0.005;
constexpr double kReportEverySeconds = 30;

}  // namespace

void MpegTs::measureDrift(uint64_t frameOffset, uint64_t frames) {
    if (startingCodec) return;
    ++framesDecoded;
    lastFrameFrames = static_cast<int32_t>(frames);
    size_t taken = 0;
    while (taken < marks.size() && marks[taken].offset <= static_cast<int64_t>(frameOffset)) ++taken;
    if (taken > 0) {
        const int64_t mark = marks[taken - 1].pts;  // the last mark at or before the frame
        marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(taken));
        if (sampleRate != 0) measureAtMark(mark);
    }
    if (driftStarted) driftSamples += static_cast<double>(frames);
}

void MpegTs::measureAtMark(int64_t mark) {
    if (!driftStarted) {
        driftStarted = true;
        driftBasePts = mark;
        driftSamples = 0;
        outputFrames = 0;
        ratioBaseSet = false;
    }
    const double rate = sampleRate;
    double markSec = static_cast<double>(ptsDelta(mark, driftBasePts)) / 90000.0;
    double sampleSec = driftSamples / rate;
    double diffMs = (markSec - sampleSec) * 1000.0;
    const double change = std::fabs(diffMs - lastDiffMs);
    if (framesDecoded > 1 && change > kJumpMs) {
        ++driftJumps;
        driftBasePts = mark;
        driftSamples = outputFrames = 0;
        markSec = sampleSec = diffMs = 0;
        ratioBaseSet = false;
    } else if (change > kCountedJumpMs) {
        ++driftJumps;
    }
    lastDiffMs = diffMs;
    residualSeconds = markSec - outputFrames / rate;
    updateRatio(markSec, sampleSec);
    if (sampleSec >= nextReportSeconds) {
        nextReportSeconds += kReportEverySeconds;
        logLine("MpegTs: znacky zvuku proti vzorkum po %.0f s: rozdil %+.1f ms, po prepoctu %+.1f ms (prepocet %s, "
                "pomer %.5f; skoku %u, %u Hz, kanalu %u, ramcu %u po %u, vadnych %u)",
                sampleSec, diffMs, residualSeconds * 1000.0, ratioOn ? "ZAPNUT" : "vypnut", ratio, driftJumps,
                sampleRate, channels, framesDecoded, static_cast<unsigned>(lastFrameFrames),
                static_cast<unsigned>(decodeErrors));
    }
}

void MpegTs::updateRatio(double markSec, double sampleSec) {
    if (!ratioBaseSet) {
        ratioBaseSet = true;
        ratioBaseSamples = sampleSec;
        ratioBaseMarks = markSec;
        return;
    }
    const double span = sampleSec - ratioBaseSamples;
    if (span < kRatioSpanSeconds) return;
    const double t = (markSec - ratioBaseMarks) / span;
    if (std::isfinite(t) && t > 0.9 && t < 1.1) {
        if (ratioOn) {
            ratio = 0.7 * ratio + 0.3 * t;
        } else if (std::fabs(t - 1.0) > kRatioTolerance) {
            ratioOn = true;
            ratio = t;
            logLine("MpegTs: znacky zvuku bezi o %+.2f %% jinak nez vzorky - zvuk se prepocitava na znacky (jako v "
                    "prohlizeci), chyba ted %+.0f ms",
                    (t - 1.0) * 100.0, residualSeconds * 1000.0);
        }
    }
    // Whatever the interval showed, the next one starts here.
    ratioBaseSamples = sampleSec;
    ratioBaseMarks = markSec;
}

void MpegTs::resampleToMarks() {
    if (channels == 0 || pcm.empty()) return;
    const size_t ch = channels;
    const size_t n = pcm.size() / ch;
    if (!ratioOn) {
        outputFrames += static_cast<double>(n);
        return;
    }
    double step = (1.0 + std::clamp(residualSeconds / 10.0, -0.01, 0.01)) * ratio;
    if (!(step > 0.85 && step < 1.15)) step = 1.0;
    if (history.size() != 3 * ch) {
        // The first block after a reset: its first frame stands in for the frames before it.
        history.resize(3 * ch);
        for (size_t k = 0; k < 3; ++k) std::copy_n(pcm.begin(), ch, history.begin() + static_cast<std::ptrdiff_t>(k * ch));
        resamplePos = 3.0;
    }
    // The virtual sequence: the three history frames, then the block.
    auto at = [&](size_t frame, size_t c) { return frame < 3 ? history[frame * ch + c] : pcm[(frame - 3) * ch + c]; };
    scratch.clear();
    scratch.reserve(ch * (static_cast<size_t>(std::trunc(static_cast<double>(n) * step)) + 4));
    double x = resamplePos;
    auto i = static_cast<size_t>(x);
    while (i + 2 < n + 3) {
        const double t = x - static_cast<double>(i);
        for (size_t c = 0; c < ch; ++c) {
            const double p0 = at(i - 1, c), p1 = at(i, c), p2 = at(i + 1, c), p3 = at(i + 2, c);
            const double v = p1 + t * (0.5 * (p2 - p0) +
                                       t * ((p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3) + t * (0.5 * (p3 - p0) + 1.5 * (p1 - p2))));
            scratch.push_back(static_cast<float>(v));
        }
        x += 1.0 / step;
        i = static_cast<size_t>(x);
    }
    // The last three frames of the sequence (history frames among them for a block under three).
    if (n >= 3) {
        std::copy(pcm.end() - static_cast<std::ptrdiff_t>(3 * ch), pcm.end(), history.begin());
    } else {
        std::vector<float> last(3 * ch);
        for (size_t k = 0; k < 3; ++k)
            for (size_t c = 0; c < ch; ++c) last[k * ch + c] = at(n + k, c);
        history.swap(last);
    }
    resamplePos = x - static_cast<double>(n);
    scratch.swap(pcm);
    pcmPos = 0;
    outputFrames += static_cast<double>(pcm.size() / ch);
}

void MpegTs::resetDrift() {
    payloadBase = 0;
    marks.clear();
    driftStarted = false;
    nextReportSeconds = 30.0;
    driftBasePts = 0;
    driftSamples = 0;
    driftJumps = framesDecoded = 0;
    decodeErrors = lastFrameFrames = 0;
    lastDiffMs = residualSeconds = outputFrames = resamplePos = 0;
    ratioBaseSet = false;
    history.clear();
}
