// The radio against the scripted HTTP server: ICY status lines and metadata,
// outages and the reconnection ladder on the fake clock, plugin media.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/log.h"
#include "httpservers.h"
#include "media.h"
#include "net/pluginmedia.h"
#include "net/radio/radio.h"
#include "net/redact.h"
#include "platform/clock.h"
#include "radio_probe.h"
#include "testutil.h"

namespace {

using testutil::HttpExchange;
using testutil::ScriptedHttpServer;

class RadioStreamTest : public RadioLogTest {};

std::string le16(uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The header of a 16-bit WAV whose data chunk promises more than is ever sent,
// as a live station's would.
std::string wavHeader(uint32_t rate, uint16_t channels) {
    const uint32_t promised = 100u << 20;
    return "RIFF" + le32(promised + 36) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) +
           le32(rate * 2 * channels) + le16(2 * channels) + le16(16) + "data" + le32(promised);
}

// A mono 16-bit WAV at 8 kHz of a 440 Hz sine peaking at -20 dBFS.
std::string sineWav(int seconds) {
    const uint32_t rate = 8000;
    std::string data;
    for (uint32_t i = 0; i < rate * static_cast<uint32_t>(seconds); ++i)
        data += le16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(3277 * std::sin(2 * M_PI * 440 * i / rate)))));
    return wavHeader(rate, 1) + data;
}

std::string mp3Sine() {
    return testutil::readFile(testutil::mediaFixture(
        "radio-sine-20db-2s.mp3", "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*1000*t):s=44100:d=2' -c:a libmp3lame -b:a 128k"));
}

// Interleaves ICY blocks after every interval audio bytes; the length bytes
// cycle through every value from 0 to 255. Returns the last title sent.
std::string withIcy(const std::string& audio, size_t interval, std::string& wire) {
    std::string last;
    size_t block = 0;
    for (size_t at = 0; at < audio.size(); at += interval, ++block) {
        wire += audio.substr(at, interval);
        if (at + interval > audio.size()) break;
        const int length = static_cast<int>(block % 256);
        std::string text = "StreamTitle='Song " + std::to_string(block) + "';";
        if (text.size() > static_cast<size_t>(length) * 16) text = "StreamTitle='';";
        else last = "Song " + std::to_string(block);
        if (length == 0) text.clear();
        text.resize(static_cast<size_t>(length) * 16, '\0');
        wire += static_cast<char>(length) + text;
    }
    return last;
}

bool waitFor(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(RadioStreamTest, IcyStatusLineAndMetadataOfEverySizeKeepTheAudioClean) {
    std::string wire;
    const std::string lastTitle = withIcy(sineWav(8), 500, wire);
    ScriptedHttpServer server([&](HttpExchange& ex) {
        ex.send("ICY 200 OK\r\nicy-metaint: 500\r\nicy-name:Skriptovana stanice\r\nContent-Type: audio/wav\r\n\r\n" +
                wire);
        ex.stall();
        ex.close();
    });
    RadioStream radio;
    ASSERT_TRUE(radio.open(server.url("/live"), nullptr));
    const RadioMeasure m = measureRadio(radio.dataSource());
    EXPECT_EQ(m.sampleRate, 8000u);
    EXPECT_EQ(m.channels, 1u);
    EXPECT_NEAR(m.seconds, 3.0, 0.15);
    // One leaked byte would misalign the samples; leaked text would be loud.
    EXPECT_NEAR(m.peakDbfs, -20.0, 0.1);
    EXPECT_TRUE(waitFor([&] { return RadioStreamProbe::title(radio) == lastTitle; }, 5))
        << RadioStreamProbe::title(radio);
    EXPECT_EQ(RadioStreamProbe::stationName(radio), "Skriptovana stanice");
    // Once stopped the radio hands out what its ring holds, whole requests
    // padded with silence, and then reports the end.
    radio.stop();
    std::vector<float> buffer(1000);
    ma_uint64 got = 0;
    ma_result result = MA_SUCCESS;
    for (int i = 0; i < 100 && result == MA_SUCCESS; ++i) {
        result = ma_data_source_read_pcm_frames(radio.dataSource(), buffer.data(), 1000, &got);
        if (result == MA_SUCCESS) {
            EXPECT_EQ(got, 1000u);
        }
    }
    EXPECT_EQ(result, MA_AT_END);
    EXPECT_EQ(got, 0u);
    server.release();
    radio.close();
    EXPECT_EQ(radio.dataSource(), nullptr);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Icy-MetaData"), "1");
    EXPECT_EQ(requests[0].header("User-Agent"), "Zorv/1.0");
}

TEST_F(RadioStreamTest, UnusableMetaintMeansAllBytesAreAudio) {
    const std::string wav = sineWav(6);
    for (const char* value : {"0", "-500", "1048577"}) {
        ScriptedHttpServer server([&](HttpExchange& ex) {
            ex.sendHead(200, {std::string("icy-metaint: ") + value, "Content-Type: audio/x-wav"});
            ex.send(wav);
            ex.stall();
            ex.close();
        });
        RadioStream radio;
        ASSERT_TRUE(radio.open(server.url("/live"), nullptr)) << value;
        const RadioMeasure m = measureRadio(radio.dataSource(), 1.0);
        EXPECT_NEAR(m.peakDbfs, -20.0, 0.1) << value;
        radio.stop();
        server.release();
        radio.close();
    }
}

TEST_F(RadioStreamTest, FormatsBeyondAnyStationAreRefused) {
    // The PCM ring is sized from the stream's own rate and channels.
    const struct {
        uint32_t rate;
        uint16_t channels;
        bool opens;
    } cases[] = {{384000, 1, true}, {384001, 1, false}, {8000, 8, true}, {8000, 9, false}};
    for (const auto& c : cases) {
        const std::string wav = wavHeader(c.rate, c.channels) + std::string(65536, '\0');
        ScriptedHttpServer server([&](HttpExchange& ex) {
            // The body ends at once: a refused open must not wait for the
            // network thread to sit out a receive time-out.
            ex.sendHead(200, {"Content-Type: audio/wav"});
            ex.send(wav);
            ex.close();
        });
        RadioStream radio;
        EXPECT_EQ(radio.open(server.url("/live"), nullptr), c.opens) << c.rate << " Hz, " << c.channels;
        radio.stop();
        server.release();
        radio.close();
    }
}

// ADTS frames (44.1 kHz stereo, 200 bytes) whose payload no AAC decoder accepts.
std::string undecodableAdts(int frames) {
    const std::string header = {'\xFF', '\xF1', '\x50', '\x80', '\x19', '\x1F', '\xFC'};
    std::string out;
    for (int i = 0; i < frames; ++i) out += header + std::string(193, '\xFF');
    return out;
}

TEST_F(RadioStreamTest, AacStreamsTheSystemDecoderRefusesDoNotOpen) {
    // ADTS is recognised by its frames whatever the Content-Type says, and by
    // a Content-Type naming AAC; when the AAC decoder refuses, nothing else is tried.
    const struct {
        const char* contentType;
        std::string body;
        const char* line;
    } cases[] = {
        {"audio/mpeg", undecodableAdts(120), "radio/aac: systemovy dekoder nevydal z 81 ramcu ani vzorek (jadro 44100 Hz, 2 ch)"},
        {"audio/aacp", std::string(20000, 'x'), "radio/aac: v prvnich 16384 B neni ani jeden ramec ADTS"},
    };
    for (const auto& c : cases) {
        ScriptedHttpServer server([&](HttpExchange& ex) {
            ex.sendHead(200, {std::string("Content-Type: ") + c.contentType});
            ex.send(c.body);
            ex.close();
        });
        RadioStream radio;
        EXPECT_FALSE(radio.open(server.url("/live"), nullptr)) << c.contentType;
        EXPECT_EQ(radio.dataSource(), nullptr);
        radio.close();
        EXPECT_NE(logText().find(c.line), std::string::npos) << c.line << "\n" << logText();
    }
    EXPECT_EQ(logText().find("radio: hraje pres systemovy dekoder AAC"), std::string::npos);
}

TEST_F(RadioStreamTest, OutagesReconnectWithTheLadderOnTheFakeClock) {
    const std::string mp3 = mp3Sine();
    ScriptedHttpServer server([&](HttpExchange& ex) {
        if (ex.request().index > 10) {
            ex.stall();
        } else {
            ex.sendHead(200, {"Content-Type: audio/mpeg"});
            ex.send(mp3);
        }
        ex.close();
    });
    platform::FakeClock clock;
    const std::string url = server.url("/live");
    RadioStream radio;
    ASSERT_TRUE(radio.open(url, nullptr));
    ma_data_source* source = radio.dataSource();
    ASSERT_NE(source, nullptr);
    std::vector<float> buffer(4410 * 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (logText().find("radio: spojeni obnoveno (pokus 10)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ma_uint64 got = 0;
        // The radio keeps delivering (silence during the outages).
        EXPECT_EQ(ma_data_source_read_pcm_frames(source, buffer.data(), 4410, &got), MA_SUCCESS);
        EXPECT_EQ(got, 4410u);
        platform::sleepMs(100);  // moves the fake clock
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    radio.stop();
    server.release();
    radio.close();
    const std::string log = logText();
    const int delays[] = {1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000, 15000};
    size_t at = 0;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        const std::string outage = "radio: vypadek spojeni, pokus " + std::to_string(attempt) + " o obnoveni za " +
                                   std::to_string(delays[attempt - 1]) + " ms (" + redactUrlForLog(url) + ")";
        at = log.find(outage, at);
        ASSERT_NE(at, std::string::npos) << outage;
        const std::string restored = "radio: spojeni obnoveno (pokus " + std::to_string(attempt) + ")";
        at = log.find(restored, at);
        ASSERT_NE(at, std::string::npos) << restored;
    }
}

std::shared_ptr<net::PluginMedia> radioMedium(const std::string& url, const std::string& transport = "radio") {
    auto media = std::make_shared<net::PluginMedia>(url, transport, "test.radio", 0, nullptr);
    media->headers = {{"Authorization", "Bearer SECRETTOKEN"}, {"X-Canary", "canary"}};
    PluginMediaRegistry::add(media);
    return media;
}

TEST_F(RadioStreamTest, PluginMediaFollowFiveRedirectsWithoutCarryingCredentialsToAnotherHost) {
    const std::string mp3 = mp3Sine();
    for (int limit : {5, 6}) {
        uint16_t port = 0;
        ScriptedHttpServer server([&](HttpExchange& ex) {
            const int hop = std::atoi(ex.request().target.c_str() + 2);
            if (hop < limit) {
                // The third hop moves to another host name of the same server.
                const std::string next = hop == 2 ? "http://localhost:" + std::to_string(port) + "/r3"
                                                  : "/r" + std::to_string(hop + 1);
                ex.sendHead(302, {"Location: " + next, "Content-Length: 0"});
            } else {
                ex.sendHead(200, {"Content-Type: audio/mpeg"});
                ex.send(mp3);
                ex.stall();
            }
            ex.close();
        });
        port = server.port();
        auto media = radioMedium(server.url("/r0"));
        RadioStream radio;
        EXPECT_EQ(radio.open(media->virtualUrl, nullptr), limit == 5) << limit;
        radio.stop();
        server.release();
        radio.close();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), limit == 5 ? 6u : 6u) << limit;
        for (const auto& r : requests) {
            const int hop = std::atoi(r.target.c_str() + 2);
            EXPECT_EQ(r.header("X-Canary"), "canary");
            EXPECT_EQ(r.hasHeader("Authorization"), hop < 3) << r.target;
            EXPECT_EQ(r.header("Icy-MetaData"), "1");
        }
    }
    EXPECT_EQ(logText().find("SECRETTOKEN"), std::string::npos);
}

TEST_F(RadioStreamTest, RefusedOpens) {
    ScriptedHttpServer server([](HttpExchange& ex) { ex.respond(404, "no"); });
    {
        // A virtual address of media that is not a radio, and one nobody registered.
        auto media = radioMedium(server.url("/x"), "hls");
        RadioStream radio;
        EXPECT_FALSE(radio.open(media->virtualUrl, nullptr));
        EXPECT_FALSE(radio.open(std::string(kPlaceholderBaseUrl) + "nobody", nullptr));
        EXPECT_EQ(radio.dataSource(), nullptr);
    }
    {
        const bool cancel = true;
        RadioStream radio;
        EXPECT_FALSE(radio.open(server.url("/x"), &cancel));
    }
    {
        // Plugin media answered with 404: not connected.
        auto media = radioMedium(server.url("/x"));
        RadioStream radio;
        EXPECT_FALSE(radio.open(media->virtualUrl, nullptr));
        radio.close();
        radio.close();
    }
    EXPECT_EQ(server.requestCount(), 1u);
}

}  // namespace
