// The playback check of "--prehrat" end to end: a plugin prepares a local file
// made by ffmpeg, the tool plays it through the media stack and judges it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"

namespace {

using checkrun::Json;

// Runs the checker in-process against a scripted plugin answer and reads its verdict from the exit
// code and the console lines. Each test puts a media locator or an error into the scenario's
// "prepare" answer, directly or through preparing(), starts the tool with "--prehrat" and then
// looks at what it printed. Final lines are compared as whole bilingual strings, so rewording a
// message in the tool breaks these tests. The tests share no state beyond the constants and
// helpers here, so their order does not matter.
const char* const kTone = "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=48000:d=6'";

// The "audio" key is written even when audio is null, while "video" is left out unless given.
// Passing nullptr and a video locator therefore describes media with a picture only.
Json preparing(const Json& audio, const Json& video = nullptr) {
    Json scenario = checkrun::fullScenario();
    Json result = {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}};
    if (!video.is_null()) result["video"] = video;
    scenario["prepare"] = {{"result", result}};
    return scenario;
}

// The transport stays "http" for a local file; the address scheme alone marks it as a file, which
// the tool echoes as "http, soubor / file".
Json fileLocator(const std::string& path) {
    return {{"kind", "url"}, {"url", "file://" + path}, {"transport", "http"}};
}

checkrun::Result playFile(const std::string& path) {
    checkrun::Options options;
    options.extraArgs = {"--prehrat"};
    return checkrun::run(checkrun::fullManifest(), preparing(fileLocator(path)), options);
}

// Returns the first match, or an empty string when no line matches, so callers test for empty
// before parsing.
std::string lineStartingWith(const checkrun::Result& r, const std::string& prefix) {
    for (const std::string& line : r.console)
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

// Counts the quoted log lines, known by their indented "    log: " prefix; the tests use it to
// hold the quote to at most 6 lines.
int logLines(const checkrun::Result& r) {
    int n = 0;
    for (const std::string& line : r.console) n += line.rfind("    log: ", 0) == 0 ? 1 : 0;
    return n;
}

// The args are appended to kTone after a space, so they hold output options only. The name becomes
// the test's suffix, where gtest accepts only letters, digits and underscores.
struct LevelCase {
    const char* name;
    const char* file;
    std::string args;
};

// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class PlayLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PlayLevel, MeasuresTheLevelFfmpegReports) {
    const LevelCase& c = GetParam();
    const std::string path = testutil::mediaFixture(c.file, std::string(kTone) + " " + c.args);
    const checkrun::Result r = playFile(path);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    EXPECT_EQ(lineStartingWith(r, "[i] prehrani: "), "[i] prehrani: http, soubor / file, hlavicek 0 / headers");
    const std::string ok = lineStartingWith(r, "[OK] prehrani: ");
    ASSERT_FALSE(ok.empty());
    unsigned rate = 0, channels = 0;
    double seconds = 0, level = 0;
    // Four conversions prove the line's shape up to the level; sscanf does not report whether the
    // closing "dBFS" matched.
    ASSERT_EQ(std::sscanf(ok.c_str(), "[OK] prehrani: %u Hz, %u kan., %lf s, spicka %lf dBFS", &rate, &channels,
                          &seconds, &level),
              4)
        << ok;
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(channels, 2u);
    // The tone lasts 6 s, but the tool is expected to report about 5 s of it.
    EXPECT_NEAR(seconds, 5.0, 0.1);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    // The reference peak covers the same stretch as the playback: 5 s * 48000 Hz * 2 channels =
    // 480000 interleaved samples. A sine of amplitude 0.1 peaks near 20*log10(0.1) = -20 dBFS.
    EXPECT_NEAR(level, testutil::peakDbfs(reference, 0, 5 * 48000 * 2), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayLevel,
                         ::testing::Values(LevelCase{"Wav", "play-tone.wav", "-c:a pcm_s16le"},
                                           LevelCase{"Flac", "play-tone.flac", "-c:a flac"},
                                           LevelCase{"Mp3", "play-tone.mp3", "-c:a libmp3lame -b:a 192k"}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Damaged FLAC, as any plugin may serve it, plays to a verdict: on such
// input miniaudio's FLAC decoder sums residuals beyond 32 bits, which its
// build defines to wrap (undefined otherwise, and the sanitizer build stopped
// there). Zeros over 8 KiB end the decode early, 2.8 s in; with bytes
// scattered through every frame no frame is whole, so nothing plays.
TEST(Play, DamagedFlacPlaysToAVerdict) {
    const checkrun::Result zeros = playFile(testutil::damagedFlacFixture(testutil::FlacDamage::zeroedStretch));
    EXPECT_EQ(zeros.exitCode, 0) << zeros.console.back();
    // A decode that ends early still passes. The prefix stops before the level, so only format and
    // length are pinned.
    EXPECT_FALSE(lineStartingWith(zeros, "[OK] prehrani: 48000 Hz, 2 kan., 2.8 s, spicka ").empty())
        << zeros.console.back();
    const checkrun::Result scattered = playFile(testutil::damagedFlacFixture(testutil::FlacDamage::scatteredBytes));
    EXPECT_EQ(scattered.exitCode, 1);
    EXPECT_EQ(scattered.console.back(),
              "[CHYBA / FAIL] prehrani: Médium se otevřelo, ale nedalo zvuk / Media opened but produced no audio");
}

// 0.3 s of real tone gets the same verdict as media without sound, whereas the 2 s file in
// SilentMediaFails is long enough to be judged by its level.
TEST(Play, TooShortMediaGivesNoAudio) {
    const std::string path = testutil::mediaFixture(
        "play-short.wav", "-f lavfi -i 'aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=0.3' -c:a pcm_s16le");
    const checkrun::Result r = playFile(path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), "[CHYBA / FAIL] prehrani: Médium se otevřelo, ale nedalo zvuk / Media opened but "
                                "produced no audio");
    EXPECT_LE(logLines(r), 6);
}

TEST(Play, SilentMediaFails) {
    const std::string path =
        testutil::mediaFixture("play-silent.wav", "-f lavfi -i anullsrc=r=48000:cl=stereo -t 2 -c:a pcm_s16le");
    const checkrun::Result r = playFile(path);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), "[CHYBA / FAIL] prehrani: Médium hraje jen ticho / Media decodes to silence only");
}

TEST(Play, MissingOrCorruptMediaQuotesTheLog) {
    testutil::TempDir tmp("play");
    // 4096 equal bytes carry no RIFF header, so only the extension says WAV.
    testutil::writeFile(tmp.file("corrupt.wav"), std::string(4096, '\x5a'));
    // missing.wav is never written; an absent file and an unreadable one must end in the same
    // line.
    for (const std::string& path : {tmp.file("missing.wav"), tmp.file("corrupt.wav")}) {
        const checkrun::Result r = playFile(path);
        EXPECT_EQ(r.exitCode, 1) << path;
        EXPECT_EQ(r.console.back(), "[CHYBA / FAIL] prehrani: Zorv médium neotevřel (adresa, formát nebo transport; "
                                    "viz log výše) / Zorv could not open the media (address, format or transport; "
                                    "see log above)")
            << path;
        EXPECT_GE(logLines(r), 1) << path;
        EXPECT_LE(logLines(r), 6) << path;
        // Nothing of the plugin's real address reaches the quoted log.
        for (const std::string& line : r.console) {
            if (line.rfind("    log: ", 0) == 0) {
                EXPECT_EQ(line.find(path), std::string::npos) << line;
            }
        }
    }
}

TEST(Play, VideoOnlyMediaIsNotPlayedAndTheRunGoesOn) {
    // Names under ".invalid" never resolve, so the test cannot reach a real server.
    const Json video = {{"kind", "url"}, {"url", "https://media.invalid/v.m3u8"}, {"transport", "hls"}};
    checkrun::Options options;
    options.extraArgs = {"--prehrat"};
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), preparing(nullptr, video), options);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    EXPECT_EQ(lineStartingWith(r, "[i] prehrani"),
              "[i] prehrani: médium má jen obraz, zvuk se nezkoušel / video only, audio not tried");
}

TEST(Play, NoMediaForTheSearchTextFails) {
    Json scenario = checkrun::fullScenario();
    scenario["prepare"] = {{"error", {{"code", 1003}, {"message", "none"}, {"data", {{"kind", "notFound"}}}}}};
    checkrun::Options options;
    // The second argument is the search text, given here as an empty string.
    options.extraArgs = {"--prehrat", ""};
    const checkrun::Result r = checkrun::run(checkrun::fullManifest(), scenario, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console.back(), "[CHYBA / FAIL] prehrani: Plugin pro hledaný text nevrátil médium; zkus jiný text / "
                                "Plugin returned no media for the search text; try another text");
    // An empty search text is sent unchanged as the query.
    bool emptyQuery = false;
    // Matches the raw JSON text sent to the plugin, so it relies on there being no space after the
    // colon.
    for (const std::string& line : r.sent) emptyQuery |= line.find("\"query\":\"\"") != std::string::npos;
    EXPECT_TRUE(emptyQuery);
}

}  // namespace

namespace {

// A plugin's address and headers may carry secrets: whatever the media stack
// did with them, the console (the quoted log included) shows none of them.
TEST(Play, PluginSecretsStayOffTheConsole) {
    testutil::ScriptedHttpServer server([](testutil::HttpExchange& ex) {
        const std::string& target = ex.request().target;
        // The order matters: the playlist is served for any /hls/ address without ".ts", and the
        // relative segment name in it leads back to the next branch, bringing its own token.
        if (target.find("/hls/") == 0 && target.find(".ts") == std::string::npos) {
            ex.respond(200, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts?token=segCANARY5\n#EXT-X-ENDLIST\n");
        } else if (target.find("/hls/") == 0) {
            // Twenty 188-byte transport packets made of nothing but the sync byte, 3760 bytes in
            // all, so there is no audio to find.
            ex.respond(200, std::string(188 * 20, '\x47'));
        } else if (target.find("/gone/") == 0) {
            ex.respond(404, "no");
        } else {
            ex.respond(200, std::string(100000, 'x'), {"Accept-Ranges: bytes"});
        }
    });
    // The numbered canaries mark path, query, two headers and segment address, so a failing line
    // tells which one leaked.
    const Json headers = {{"X-Key", "headerCANARY3"}, {"Authorization", "Bearer authCANARY4"}};
    for (const char* road : {"hls", "http", "gone"}) {
        SCOPED_TRACE(road);
        const std::string transport = std::string(road) == "hls" ? "hls" : "http";
        const Json audio = {{"kind", "url"},
                            {"url", server.url("/" + std::string(road) + "/pathCANARY1/media?token=queryCANARY2")},
                            {"transport", transport},
                            {"headers", headers}};
        checkrun::Options options;
        options.extraArgs = {"--prehrat"};
        const checkrun::Result r = checkrun::run(checkrun::fullManifest(), preparing(audio), options);
        EXPECT_EQ(r.exitCode, 1);
        // Without at least one quoted log line the search below would prove nothing about the log.
        EXPECT_GE(logLines(r), 1);
        for (const std::string& line : r.console) EXPECT_EQ(line.find("CANARY"), std::string::npos) << line;
    }
}

}  // namespace
