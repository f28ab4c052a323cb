/*
 * Gives the radio tests a log of their own and a way into the inner state of RadioStream, and
 * measures what a source plays. startIcy() puts the metadata parser at the beginning of a stream
 * without a connection, after which a test can feed bytes and read the result through the getters.
 * measureRadio() works from the data source alone and paces its reads with sleeps, so a run takes
 * about as long as the audio it asks for.
 */
#pragma once
// Test access to the radio's ICY state and metadata.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "net/radio/radio.h"
#include "testutil.h"

// A test with the log open in its own folder.
class RadioLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must point at the test's folder before logStart, as the log file is made below it.
        setenv("LOCALAPPDATA", dir.path().c_str(), 1);
        logStart("radio-test");
    }
    void TearDown() override {
        // Some tests have stopped the log themselves by now in order to read it, so this can be a
        // second stop.
        logStop();
        unsetenv("LOCALAPPDATA");
    }
    std::string logText() { return testutil::readFile(dir.file("Zorv/zorv.log")); }
    testutil::TempDir dir{"radio"};
};

struct RadioStreamProbe {
    static void startIcy(RadioStream& r, int32_t interval) {
        // The first interval bytes count as audio; a length byte is due once audioLeft is used up.
        r.metaInterval = r.audioLeft = interval;
        r.metaLeft = 0;
        r.expectLength = false;
        r.metaText.clear();
        r.junkBlocks = 0;
    }
    static int32_t metaInterval(RadioStream& r) { return r.metaInterval; }
    static std::string title(RadioStream& r) {
        // The copy is made under the lock, so the caller gets a whole string even while the radio
        // changes it.
        std::lock_guard<std::mutex> lock(r.metaLock);
        return r.title;
    }
    static std::string stationName(RadioStream& r) {
        std::lock_guard<std::mutex> lock(r.metaLock);
        return r.stationName;
    }
    // Frames decoded into the PCM ring and not handed out yet.
    static uint64_t bufferedFrames(RadioStream& r) {
        std::lock_guard<std::mutex> lock(r.pcmLock);
        // pcmCount counts samples over all channels: 960 samples in stereo are 480 frames. The
        // check keeps zero channels from dividing by zero.
        return r.channels == 0 ? 0 : r.pcmCount / r.channels;
    }
};

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

// What 3 s read from the radio at about real time (100 ms chunks) gave.
struct RadioMeasure {
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    double seconds = 0;
    double peakDbfs = -120;
};

// An unusable source returns with seconds at 0 and the peak at -120, so it is the caller's checks
// that fail.
inline RadioMeasure measureRadio(ma_data_source* source, double seconds = 3.0) {
    RadioMeasure m;
    ma_format format = ma_format_unknown;
    if (source == nullptr ||
        ma_data_source_get_data_format(source, &format, &m.channels, &m.sampleRate, nullptr, 0) != MA_SUCCESS ||
        format != ma_format_f32 || m.channels == 0 || m.sampleRate == 0)
        return m;
    const uint64_t chunk = m.sampleRate / 10;
    std::vector<float> buffer(chunk * m.channels);
    uint64_t total = 0;
    float peak = 0;
    while (total < static_cast<uint64_t>(m.sampleRate * seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ma_uint64 got = 0;
        const ma_result r = ma_data_source_read_pcm_frames(source, buffer.data(), chunk, &got);
        for (uint64_t i = 0; i < got * m.channels; ++i) peak = std::max(peak, std::fabs(buffer[i]));
        total += got;
        // The frames of this read are already counted, so a last partial chunk is part of the
        // result.
        if (got == 0 || r != MA_SUCCESS) break;
    }
    m.seconds = static_cast<double>(total) / m.sampleRate;
    // Silence keeps the floor value, as log10(0) has no finite result; a peak of 0.1 gives -20.
    m.peakDbfs = peak > 0 ? 20 * std::log10(peak) : -120;
    return m;
}
