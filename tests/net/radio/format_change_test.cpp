// A station that changes its format mid-stream (stereo, then 5.1 as around an
// advertisement) keeps the format it opened with: the 5.1 part comes out
// mixed down to stereo at the stream's rate, and the PCM lasts as long as the
// audio that was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "httpservers.h"
#include "media.h"
#include "net/radio/radio.h"
#include "radio_probe.h"
#include "testutil.h"

namespace {

using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

class RadioFormatChangeTest : public RadioLogTest {};

std::string adts(const std::string& name, int seconds, int channels) {
    return testutil::mediaFixture(name, "-f lavfi -i sine=f=1000:r=48000:d=" + std::to_string(seconds) + " -ac " +
                                            std::to_string(channels) + " -c:a aac -b:a 192k -f adts");
}

// Takes every frame the radio has decoded, without pacing, until nothing more
// has come for a while (the server sent everything and waits) or far more
// than the stream holds has come.
std::vector<float> drainDecoded(RadioStream& radio, uint64_t ceiling) {
    ma_data_source* source = radio.dataSource();
    std::vector<float> all;
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + std::chrono::seconds(20);
    while (all.size() / 2 < ceiling && std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(500)) {
        const uint64_t frames = RadioStreamProbe::bufferedFrames(radio);
        if (frames == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const size_t at = all.size();
        all.resize(at + frames * 2);
        ma_uint64 got = 0;
        EXPECT_EQ(ma_data_source_read_pcm_frames(source, all.data() + at, frames, &got), MA_SUCCESS);
        all.resize(at + got * 2);
        quietSince = std::chrono::steady_clock::now();
    }
    return all;
}

TEST_F(RadioFormatChangeTest, StereoThenSurroundPlaysAsStereoWithItsLength) {
    const std::string stereo = adts("radio-change-stereo-3s.aac", 3, 2);
    const std::string surround = adts("radio-change-51-1s.aac", 1, 6);
    const std::string body = testutil::readFile(stereo) + testutil::readFile(surround);
    // ffmpeg's own decode of each part: the frames the stream holds at 48 kHz.
    const uint64_t stereoFrames = testutil::ffmpegDecodeFloat(stereo).size() / 2;
    const uint64_t expected = stereoFrames + testutil::ffmpegDecodeFloat(surround).size() / 6;
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.sendHead(200, {"Content-Type: audio/aac"});
        ex.send(body);
        ex.stall();
        ex.close();
    });
    RadioStream radio;
    ASSERT_TRUE(radio.open(server.url("/live"), nullptr));
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ASSERT_EQ(ma_data_source_get_data_format(radio.dataSource(), &format, &channels, &rate, nullptr, 0), MA_SUCCESS);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);

    const std::vector<float> pcm = drainDecoded(radio, expected * 2);
    EXPECT_EQ(pcm.size() / 2, expected);
    // The mixed-down 5.1 part is sound, not silence.
    EXPECT_GT(testutil::peakDbfs(pcm, (stereoFrames + 4800) * 2), -30.0);
    radio.stop();
    server.release();
    radio.close();
    EXPECT_NE(logText().find("radio: hraje pres systemovy dekoder AAC (48000 Hz, 2 kanalu; jadro 48000 Hz, 2 kanalu)"),
              std::string::npos)
        << logText();
}

}  // namespace
