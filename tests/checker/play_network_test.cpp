// The playback check of "--prehrat" over the network: plugin media served over
// HTTP by a loopback nginx (DTS disguised as WAV among them), servers that
// never answer or only drip, and a radio where nothing listens.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"
#include "refdecode.h"

namespace {

using checkrun::Json;

const char* const kTone = "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=44100:d=6'";
const char* const kNotOpened =
    "[CHYBA / FAIL] prehrani: Zorv médium neotevřel (adresa, formát nebo transport; viz log výše) / Zorv could not "
    "open the media (address, format or transport; see log above)";

checkrun::Result play(const Json& audio, checkrun::Options options = {}) {
    Json scenario = checkrun::fullScenario();
    scenario["prepare"] = {{"result", {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}}}};
    options.extraArgs = {"--prehrat"};
    return checkrun::run(checkrun::fullManifest(), scenario, options);
}

Json httpLocator(const std::string& url, const std::string& transport = "http") {
    return {{"kind", "url"}, {"url", url}, {"transport", transport}, {"headers", {{"X-Canary", "play-canary"}}}};
}

std::string lineStartingWith(const checkrun::Result& r, const std::string& prefix) {
    for (const std::string& line : r.console)
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

bool consoleHas(const checkrun::Result& r, const std::string& text) {
    for (const std::string& line : r.console)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

size_t threadCount() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

struct HttpCase {
    const char* name;
    const char* fixture;
    std::string args;
    const char* servedAs;
};

void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class PlayOverHttp : public ::testing::TestWithParam<HttpCase> {};

// MP3 and WAV served over HTTP play through miniaudio's decoders over the
// byte sources, an address without an extension by its sniff; the level is
// ffmpeg's, and the plugin's header went with every request.
TEST_P(PlayOverHttp, PlaysAtTheLevelFfmpegReports) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const HttpCase& c = GetParam();
    const std::string file = testutil::mediaFixture(c.fixture, std::string(kTone) + " " + c.args);
    testutil::TempDir root("playroot");
    std::filesystem::copy_file(file, root.file(c.servedAs));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());

    const checkrun::Result r = play(httpLocator(nginx.url(std::string("/") + c.servedAs)));
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    EXPECT_EQ(lineStartingWith(r, "[i] prehrani: "), "[i] prehrani: http, sit / network, hlavicek 1 / headers");
    checkrun::expectPlaybackLevel(r, testutil::referenceDecode(file), 44100);
    const std::vector<std::string> access = nginx.accessLog();
    ASSERT_FALSE(access.empty());
    for (const std::string& line : access) EXPECT_NE(line.find("canary=play-canary"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PlayOverHttp,
    ::testing::Values(HttpCase{"Mp3", "net-tone.mp3", "-c:a libmp3lame -b:a 192k", "tone.mp3"},
                      HttpCase{"Wav", "net-tone.wav", "-c:a pcm_s16le", "tone.wav"},
                      HttpCase{"Mp3WithoutExtension", "net-tone.mp3", "-c:a libmp3lame -b:a 192k", "listen"}),
    [](const ::testing::TestParamInfo<HttpCase>& info) { return std::string(info.param.name); });

// A DTS stream carried in a WAV header, as DTS audio travels over a PCM link:
// ffmpeg's DTS encoding of a 4 s tone, each 16-bit word of it one
// little-endian sample of a 48000 Hz stereo 16-bit WAV. miniaudio's WAV
// decoder would play it as full-scale noise.
std::string writeDtsInWav(const std::string& path) {
    const std::string dts = testutil::readFile(testutil::mediaFixture(
        "net-tone.dts", "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=48000:d=4' "
                        "-c:a dca -strict -2 -f dts"));
    std::string data = dts.substr(0, dts.size() & ~size_t{1});
    for (size_t i = 0; i < data.size(); i += 2) std::swap(data[i], data[i + 1]);
    std::string wav;
    auto le = [&wav](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto dataBytes = static_cast<uint32_t>(data.size());
    wav += "RIFF";
    le(36 + dataBytes, 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2);  // PCM
    le(2, 2);
    le(48000, 4);
    le(48000 * 4, 4);
    le(4, 2);
    le(16, 2);
    wav += "data";
    le(dataBytes, 4);
    testutil::writeFile(path, wav + data);
    return path;
}

// DTS disguised as WAV is refused whether its bytes come from nginx or from a
// local file behind an "hls" medium (both reach the pipeline as a stream
// address): the log names the plugin and the codec, and the media does not
// open. Over HTTP the bytes the content sniff read are what the DTS test
// looks at, so the test costs no request of its own.
TEST(PlayDtsInWav, RefusedOverHttpAndBehindAnHlsMedium) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    testutil::TempDir root("playdts");
    writeDtsInWav(root.file("film.wav"));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    const std::string refused =
        "neprehravam: plugin cz.test.fake - zvuk v souboru je, ale nemame na nej dekoder, kodek DTS";
    for (const Json& audio : {httpLocator(nginx.url("/film.wav")),
                              Json{{"kind", "url"}, {"url", "file://" + root.file("film.wav")}, {"transport", "hls"}}}) {
        SCOPED_TRACE(audio.dump());
        const checkrun::Result r = play(audio);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.console.back(), kNotOpened) << testing::PrintToString(r.console);
        EXPECT_TRUE(consoleHas(r, refused)) << testing::PrintToString(r.console);
    }
    const std::vector<std::string> access = nginx.accessLog();
    EXPECT_EQ(access.size(), 1u) << testing::PrintToString(access);
}

struct BoundCase {
    const char* name;
    testutil::ScriptedHttpServer::Handler handler;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class PlaybackBound : public ::testing::TestWithParam<BoundCase> {};

// Whatever the server does, the playback check ends within its 120 s (on
// the fake clock) with its own failure line, and leaves no thread behind.
TEST_P(PlaybackBound, EndsWithinTheBound) {
    const size_t threadsBefore = threadCount();
    checkrun::Result r;
    {
        testutil::ScriptedHttpServer server(GetParam().handler);
        checkrun::Options options;
        options.fakeClock = true;
        options.fakeStepMs = 25;
        r = play(httpLocator(server.url("/media")), options);
        EXPECT_GE(server.requestCount(), 1u);
        server.release();
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), kNotOpened) << testing::PrintToString(r.console);
    EXPECT_GE(r.fakeElapsedMs, 120000);
    EXPECT_LT(r.fakeElapsedMs, 135000);
    // The plugin's session and every media thread have ended.
    for (int i = 0; i < 200 && threadCount() != threadsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PlaybackBound,
    ::testing::Values(BoundCase{"Silent", [](testutil::HttpExchange& ex) { ex.stall(); }},
                      BoundCase{"Dripping",
                                [](testutil::HttpExchange& ex) {
                                    if (!ex.sendHead(200, {"Content-Length: 1000000", "Accept-Ranges: bytes"})) return;
                                    ex.drip(std::string(1000000, '\x55'), 1, 50);
                                }}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// A radio where nothing listens: the quoted log says which step failed and why.
TEST(PlayRadio, NothingListeningNamesTheFailedStep) {
    const testutil::ClosedPort closed;
    const uint16_t port = closed.port();
    const checkrun::Result r = play(httpLocator("http://127.0.0.1:" + std::to_string(port) + "/stream", "radio"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), kNotOpened);
    EXPECT_TRUE(consoleHas(r, "radio: prvni pripojeni selhalo: WinHttpSendRequest selhal (chyba 12029) (plugin "))
        << testing::PrintToString(r.console);
}

// A radio server that never answers: the quoted log says so.
TEST(PlayRadio, SilentServerIsNamed) {
    testutil::ScriptedHttpServer server([](testutil::HttpExchange& ex) { ex.stall(); });
    checkrun::Options options;
    options.fakeClock = true;
    options.fakeStepMs = 25;
    const checkrun::Result r = play(httpLocator(server.url("/stream"), "radio"), options);
    server.release();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), kNotOpened);
    EXPECT_TRUE(consoleHas(r, "radio: server do 12000 ms neodpovedel (plugin ")) << testing::PrintToString(r.console);
}

}  // namespace
