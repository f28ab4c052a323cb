// The drift measurement between time stamps and decoded samples, the
// Catmull-Rom resampler that follows the time stamps, and a transport stream
// whose clock runs 1 % fast played to its time stamps.
#include <gtest/gtest.h>

#include <cmath>

#include "containers/mpeg/mpegts.h"
#include "logcapture.h"
#include "media.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"

namespace {

// A reader object used bare: a stereo 48 kHz stream of 1536-frame frames.
std::unique_ptr<MpegTs> bareReader() {
    auto r = std::make_unique<MpegTs>();
    r->channels = 2;
    r->sampleRate = 48000;
    return r;
}

// Frames of 1536 samples, one mark each (payload offsets 1000 bytes apart),
// whose marks advance by 2880 ticks x the clock's scale.
struct Frames {
    MpegTs& r;
    int k = 0;
    double pts = 900000;
    void add(int count, double scale) {
        for (int i = 0; i < count; ++i, ++k) {
            const auto offset = static_cast<int64_t>(k) * 1000;
            r.marks.push_back({offset, std::llround(pts)});
            r.measureDrift(static_cast<uint64_t>(offset), 1536);
            r.outputFrames += 1536;  // as the resampler at ratio 1 counts them
            pts += 2880.0 * scale;
        }
    }
};

TEST(DriftMeasure, MarksOnePercentFastTurnTheRatioOn) {
    testutil::LogCapture log;
    auto r = bareReader();
    Frames f{*r};
    f.add(250, 1.01);  // 7.97 s of samples: no interval of 8 s closed yet
    EXPECT_FALSE(r->ratioOn);
    f.add(1, 1.01);
    EXPECT_TRUE(r->ratioOn);
    EXPECT_NEAR(r->ratio, 1.01, 1e-9);
    EXPECT_EQ(log.count("MpegTs: znacky zvuku bezi o +1.00 % jinak nez vzorky - zvuk se prepocitava na znacky (jako "
                        "v prohlizeci), chyba ted +"),
              1u)
        << log.text();
    EXPECT_EQ(r->driftJumps, 0u);
    // further intervals follow 0.7 x old + 0.3 x new
    f.add(250, 1.02);
    EXPECT_NEAR(r->ratio, 0.7 * 1.01 + 0.3 * 1.02, 1e-4);
}

TEST(DriftMeasure, ASteadyStreamReportsEvery30SecondsWithTheRatioOff) {
    testutil::LogCapture log;
    auto r = bareReader();
    Frames f{*r};
    f.add(1000, 1.0);  // 32 s
    EXPECT_FALSE(r->ratioOn);
    EXPECT_EQ(log.count("MpegTs: znacky zvuku proti vzorkum po 30 s: rozdil +0.0 ms, po prepoctu +0.0 ms (prepocet "
                        "vypnut, pomer 1.00000; skoku 0, 48000 Hz, kanalu 2, ramcu 939 po 1536, vadnych 0)"),
              1u)
        << log.text();
    f.add(900, 1.0);  // 60.8 s
    EXPECT_EQ(log.count("po prepoctu"), 2u);
    // a reset starts the reports again at 30 s and keeps the ratio
    r->ratioOn = true;
    r->ratio = 1.003;
    r->resetDrift();
    EXPECT_EQ(r->nextReportSeconds, 30.0);
    EXPECT_TRUE(r->ratioOn);
    EXPECT_EQ(r->ratio, 1.003);
    EXPECT_TRUE(r->history.empty());
}

TEST(DriftMeasure, AJumpRestartsTheMeasurement) {
    auto r = bareReader();
    Frames f{*r};
    f.add(200, 1.0);
    // a segment whose time stamps continue 5 s later, with marks 1 % fast
    f.pts += 5 * 90000;
    const int64_t jumped = std::llround(f.pts);
    f.add(200, 1.01);
    EXPECT_EQ(r->driftJumps, 1u);
    EXPECT_EQ(r->driftBasePts, jumped);
    // no ratio across the jump: 6.4 s since it, under one interval
    EXPECT_FALSE(r->ratioOn);
    f.add(100, 1.01);
    EXPECT_TRUE(r->ratioOn);
    EXPECT_NEAR(r->ratio, 1.01, 1e-6);
}

TEST(DriftMeasure, FramesWithoutMarksCountAsSamples) {
    auto r = bareReader();
    r->marks.push_back({0, 90000});
    r->marks.push_back({5000, 90000 + 5 * 2880});
    for (uint64_t k = 0; k < 5; ++k) r->measureDrift(k * 1000, 1536);  // only the first took a mark
    EXPECT_EQ(r->driftSamples, 5.0 * 1536);
    EXPECT_EQ(r->marks.size(), 1u);
    r->measureDrift(5000, 1536);
    EXPECT_TRUE(r->marks.empty());
    EXPECT_NEAR(r->lastDiffMs, 0.0, 1e-9);
    EXPECT_EQ(r->framesDecoded, 6u);
}

// A stereo sine of n frames starting at frame `from`.
std::vector<float> sine(size_t from, size_t n) {
    std::vector<float> s(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = static_cast<float>(std::sin(0.031 * double(from + i)));
        s[2 * i + 1] = static_cast<float>(std::cos(0.017 * double(from + i)));
    }
    return s;
}

// The resampler's output for the first `total` frames of the sine in blocks of `block` frames.
std::vector<float> resampled(size_t total, size_t block, double ratio) {
    auto r = bareReader();
    r->ratioOn = true;
    r->ratio = ratio;
    std::vector<float> out;
    for (size_t at = 0; at < total; at += block) {
        r->pcm = sine(at, std::min(block, total - at));
        r->resampleToMarks();
        EXPECT_EQ(r->pcmPos, 0u);
        out.insert(out.end(), r->pcm.begin(), r->pcm.end());
    }
    EXPECT_EQ(r->outputFrames, double(out.size() / 2));
    return out;
}

TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
    const std::vector<float> whole = resampled(15360, 1536, 1.01);
    EXPECT_NEAR(double(whole.size() / 2), 15360 * 1.01, 4);
    for (size_t block : {size_t(7), size_t(2), size_t(1)}) {
        const std::vector<float> pieces = resampled(15360, block, 1.01);
        ASSERT_EQ(pieces.size(), whole.size()) << block;
        for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(pieces[i], whole[i], 1e-5) << block << " at " << i;
    }
}

TEST(Resampler, FollowsTheSignalAtTheNewRate) {
    const std::vector<float> in = sine(0, 4800);
    const std::vector<float> out = resampled(4800, 1536, 1.01);
    // the first output frame is the first input frame
    EXPECT_EQ(out[0], in[0]);
    EXPECT_EQ(out[1], in[1]);
    // output frame k stands at input position k / 1.01 (past the start, where
    // the history is three copies of the first frame)
    for (size_t k = 100; k < 4500; k += 37) {
        const double x = double(k) / 1.01;
        EXPECT_NEAR(out[2 * k], std::sin(0.031 * x), 2e-4) << k;
        EXPECT_NEAR(out[2 * k + 1], std::cos(0.017 * x), 2e-4) << k;
    }
}

TEST(Resampler, OffPassesBlocksAndAStepOutOfRangeIsNotApplied) {
    auto r = bareReader();
    r->pcm = sine(0, 1536);
    const std::vector<float> block = r->pcm;
    r->resampleToMarks();
    EXPECT_EQ(r->pcm, block);
    EXPECT_EQ(r->outputFrames, 1536.0);
    r->ratioOn = true;
    r->ratio = 1.2;  // outside 0.85..1.15: step 1
    r->resampleToMarks();
    EXPECT_EQ(r->pcm.size(), block.size() - 2 * 2);  // the resampler holds two frames back
    // the residual pulls at most 1 % either way
    r->ratio = 1.0;
    r->residualSeconds = 5.0;
    r->pcm = sine(1536, 1536);
    r->resampleToMarks();
    EXPECT_NEAR(double(r->pcm.size() / 2), 1536 * 1.01, 2);
}

TEST(DriftEndToEnd, AOnePercentFastClockIsPlayedToItsTimeStamps) {
    testutil::LogCapture log;
    const std::vector<std::string> frames = testutil::mediaPackets(testutil::mediaFixture(
        "drift-tone.ac3", "-f lavfi -i sine=f=440:d=16:sample_rate=48000 -ac 2 -c:a ac3"));
    mpegtest::EsTrack t;
    t.frames = frames;
    t.driftScale = 1.01;
    const mpegtest::BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    const std::vector<float> pcm = mpegtest::decodeAll(reader);
    EXPECT_TRUE(reader.ratioOn);
    EXPECT_NEAR(reader.ratio, 1.01, 1e-3);
    EXPECT_EQ(log.count("MpegTs: znacky zvuku bezi o +1.00 % jinak nez vzorky"), 1u) << log.text();
    // The output follows the time stamps (their span plus the last frame):
    // after 8 s it lags 80 ms behind them, then the pull of a tenth of the
    // error per second takes the lag to under half of that by the end, 16 s.
    const double decoded = double(frames.size() * 1536);
    const double marked = (double(frames.size() - 1) * 1.01 + 1.0) * 1536;
    EXPECT_GT(double(pcm.size() / 2), marked - 0.5 * 0.08 * 48000);
    EXPECT_LT(double(pcm.size() / 2), marked);
    EXPECT_GT(marked, decoded + 0.15 * 48000);
}

}  // namespace
