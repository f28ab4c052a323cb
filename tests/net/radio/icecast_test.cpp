// The radio against a real icecast2 on loopback fed by ffmpeg with MP3 and
// ADTS AAC streams of a -20 dBFS sine, with changing stream titles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"
#include "icecast.h"
#include "net/radio/radio.h"
#include "radio_probe.h"
#include "testutil.h"

namespace {

struct StationCase {
    const char* name;
    const char* mount;
    // Encoder and container arguments for ffmpeg, passed on to the feed as they are.
    std::vector<std::string> codec;
    std::vector<std::string> logLines;  // parts of lines the log must show
};

// googletest finds this by argument-dependent lookup and prints the name; without it a failing
// case would be shown as raw bytes.
void PrintTo(const StationCase& c, std::ostream* os) { *os << c.name; }

class RadioIcecastTest : public ::testing::TestWithParam<StationCase> {};

TEST_P(RadioIcecastTest, PlaysAtMinus20DbfsAndReadsTheTitle) {
    if (!testutil::icecastAvailable()) GTEST_SKIP() << "icecast2 or ffmpeg is not installed: no real radio station";
    const StationCase& c = GetParam();
    testutil::TempDir dir("radio-ice");
    // Has to be set before logStart, which puts the log below this folder; the end of the test
    // reads it back from there.
    setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    logStart("radio-icecast-test");

    testutil::IcecastServer server;
    ASSERT_TRUE(server.running()) << "icecast2 did not start";
    // Declared after the server so that the feed is torn down first, while its server still
    // exists.
    testutil::IcecastFeed feed(server, c.mount, c.codec);
    ASSERT_TRUE(feed.waitUntilLive()) << "ffmpeg did not reach the mount";
    ASSERT_TRUE(server.setTitle(c.mount, "Prvni interpret - Prvni skladba"));
    // Let icecast gather a burst for a quick start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    RadioStream radio;
    ASSERT_TRUE(radio.open(server.url(c.mount), nullptr));
    const RadioMeasure m = measureRadio(radio.dataSource());
    EXPECT_EQ(m.sampleRate, 44100u);
    EXPECT_EQ(m.channels, 2u);
    // Reading stops at the first chunk that reaches 132300 frames (3 s at 44100 Hz), so short
    // reads can overshoot by less than 0.1 s, within the tolerance.
    EXPECT_NEAR(m.seconds, 3.0, 0.15);
    EXPECT_NEAR(m.peakDbfs, -20.0, 1.0);
    EXPECT_EQ(RadioStreamProbe::title(radio), "Prvni interpret - Prvni skladba");
    EXPECT_EQ(RadioStreamProbe::stationName(radio), "Zkusebni stanice");

    ASSERT_TRUE(server.setTitle(c.mount, "Druhy interpret - Druha skladba"));
    std::vector<float> buffer(4410 * 2);
    // Reading goes on while waiting, since the title travels inside the audio stream and reaches
    // the radio with the data. 60 rounds of at least 100 ms give it 6 s or more.
    for (int i = 0; i < 60 && RadioStreamProbe::title(radio) != "Druhy interpret - Druha skladba"; ++i) {
        ma_uint64 got = 0;
        ma_data_source_read_pcm_frames(radio.dataSource(), buffer.data(), 4410, &got);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(RadioStreamProbe::title(radio), "Druhy interpret - Druha skladba");
    radio.close();

    logStop();
    const std::string log = testutil::readFile(dir.file("Zorv/zorv.log"));
    for (const std::string& line : c.logLines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // A dropped connection fails the test even when the measurements came out right, as a
    // reconnect could hide behind them.
    EXPECT_EQ(log.find("vypadek spojeni"), std::string::npos) << log;
    unsetenv("LOCALAPPDATA");
}

// The lambda turns the name field into the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Stations, RadioIcecastTest,
    ::testing::Values(
        StationCase{"Mp3", "/zkouska.mp3", {"-c:a", "libmp3lame", "-f", "mp3", "-content_type", "audio/mpeg"}, {}},
        StationCase{"AacAdts",
                    "/zkouska.aac",
                    {"-c:a", "aac", "-f", "adts", "-content_type", "audio/aac"},
                    {"ramcu dalo", "vzorku - vystup 44100 Hz, 2 kanalu (jadro 44100 Hz, 2 kanalu)",
                     "radio: hraje pres systemovy dekoder AAC (44100 Hz, 2 kanalu; jadro 44100 Hz, 2 kanalu) - s "
                     "nazvy skladeb"}}),
    [](const ::testing::TestParamInfo<StationCase>& info) { return std::string(info.param.name); });

}  // namespace
