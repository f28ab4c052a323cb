// The measurement of decoded audio over a scripted miniaudio data source.
#include <gtest/gtest.h>

#include <vector>

#include "checker/play.h"
#include "platform/clock.h"

namespace {

// A data source that answers its reads from a script: each step gives a result
// code and a number of frames of a constant value.
struct Step {
    ma_result result;
    ma_uint64 frames;
};

struct ScriptedSource {
    ma_data_source_base base;
    std::vector<Step> steps;
    size_t next = 0;
    float value = 0.5f;
    ma_uint32 rate = 48000;
};

ma_result readScripted(ma_data_source* ds, void* out, ma_uint64 count, ma_uint64* read) {
    auto* s = static_cast<ScriptedSource*>(ds);
    if (s->next >= s->steps.size()) {
        *read = 0;
        return MA_AT_END;
    }
    const Step step = s->steps[s->next++];
    const ma_uint64 n = std::min(step.frames, count);
    auto* f = static_cast<float*>(out);
    for (ma_uint64 i = 0; i < n * 2; ++i) f[i] = (i % 2 == 0) ? s->value : -s->value;
    *read = n;
    return step.result;
}

ma_result formatScripted(ma_data_source* ds, ma_format* format, ma_uint32* channels, ma_uint32* rate, ma_channel*,
                         size_t) {
    *format = ma_format_f32;
    *channels = 2;
    *rate = static_cast<ScriptedSource*>(ds)->rate;
    return MA_SUCCESS;
}

ma_data_source_vtable kScripted = {readScripted, nullptr, formatScripted, nullptr, nullptr, nullptr, 0};

struct Source {
    ScriptedSource s;
    explicit Source(std::vector<Step> steps, float value = 0.5f) {
        ma_data_source_config config = ma_data_source_config_init();
        config.vtable = &kScripted;
        ma_data_source_init(&config, &s.base);
        s.steps = std::move(steps);
        s.value = value;
    }
    ~Source() { ma_data_source_uninit(&s.base); }
};

const int64_t kFar = INT64_MAX / 2;

TEST(MeasureDecodedAudio, BusyAndEmptyReadsAreAskedAgain) {
    // miniaudio itself turns a read of no frames with success into the end, so a
    // source that has nothing yet answers busy.
    Source src({{MA_BUSY, 0}, {MA_SUCCESS, 4096}, {MA_BUSY, 4096}, {MA_BUSY, 0}, {MA_SUCCESS, 1000}});
    const DecodeMeasure m = measureDecodedAudio(&src.s, 5.0, false, kFar);
    EXPECT_EQ(m.sampleRate, 48000u);
    EXPECT_EQ(m.channels, 2u);
    EXPECT_DOUBLE_EQ(m.seconds, 9192.0 / 48000.0);
    EXPECT_FLOAT_EQ(m.peak, 0.5f);
}

TEST(MeasureDecodedAudio, AnErrorOrTheEndStopsTheReading) {
    Source failed({{MA_SUCCESS, 4096}, {MA_ERROR, 0}, {MA_SUCCESS, 4096}});
    EXPECT_DOUBLE_EQ(measureDecodedAudio(&failed.s, 5.0, false, kFar).seconds, 4096.0 / 48000.0);
    Source ended({{MA_SUCCESS, 100}});
    EXPECT_DOUBLE_EQ(measureDecodedAudio(&ended.s, 5.0, false, kFar).seconds, 100.0 / 48000.0);
}

TEST(MeasureDecodedAudio, ReadsUntilTheTargetInChunks) {
    Source endless(std::vector<Step>(1000, Step{MA_SUCCESS, 4096}));
    const DecodeMeasure m = measureDecodedAudio(&endless.s, 5.0, false, kFar);
    // 5 s at 48 kHz is 240000 frames: the last chunk of 4096 goes past it.
    EXPECT_DOUBLE_EQ(m.seconds, 59 * 4096.0 / 48000.0);
}

TEST(MeasureDecodedAudio, ASourceThatStaysBusyEndsAtTheDeadline) {
    platform::FakeClock clock;
    Source busy(std::vector<Step>(1000000, Step{MA_BUSY, 0}));
    const DecodeMeasure m = measureDecodedAudio(&busy.s, 5.0, false, clock.now() + 120000);
    EXPECT_EQ(m.seconds, 0.0);
    EXPECT_GE(clock.now(), 1000000 + 120000);
}

TEST(MeasureDecodedAudio, PacedReadingRetriesABusySourceAfterItsShortPauseOnly) {
    // Paced: one chunk of a tenth of a second every 100 ms; a busy read with no
    // frames is asked again 5 ms later, without another 100 ms on top.
    platform::FakeClock clock;
    const int64_t start = clock.now();
    Source src({{MA_BUSY, 0}, {MA_BUSY, 0}, {MA_BUSY, 0}, {MA_SUCCESS, 4800}, {MA_BUSY, 0}, {MA_SUCCESS, 4800}});
    const DecodeMeasure m = measureDecodedAudio(&src.s, 0.2, true, start + 120000);
    EXPECT_DOUBLE_EQ(m.seconds, 0.2);
    EXPECT_EQ(clock.now() - start, 100 + 3 * 5 + 100 + 5);
}

TEST(MeasureDecodedAudio, LevelsInDbfs) {
    const struct {
        float peak;
        double dbfs;
    } cases[] = {{1.0f, 0.0}, {0.001f, -60.0}, {0.0001f, -80.0}, {0.0f, -120.0}};
    for (const auto& c : cases) EXPECT_NEAR(peakToDbfs(c.peak), c.dbfs, 1e-4) << c.peak;
}

}  // namespace
