// The playback check on MP4 media: an AAC M4A served over HTTP (the MP4
// reader's remote variant through the system decoder), local MP4 files with
// two sound tracks (the track the playback hints select, or the backends' own
// choice without them) and a video-only MP4.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>

#include "checkrun.h"
#include "httpservers.h"
#include "media.h"
#include "mediainfo/hints.h"
#include "mediainfo/switches.h"
#include "refdecode.h"

namespace {

using checkrun::Json;

Json preparing(const Json& audio) {
    Json scenario = checkrun::fullScenario();
    scenario["prepare"] = {{"result", {{"sessionId", "s1"}, {"startMs", 0}, {"live", false}, {"audio", audio}}}};
    return scenario;
}

checkrun::Result playUrl(const std::string& url) {
    checkrun::Options options;
    options.extraArgs = {"--prehrat"};
    return checkrun::run(checkrun::fullManifest(),
                         preparing({{"kind", "url"}, {"url", url}, {"transport", "http"}}), options);
}

struct Played {
    unsigned rate = 0, channels = 0;
    double seconds = 0, level = 0;
};

bool playedLine(const checkrun::Result& r, Played& out) {
    for (const std::string& line : r.console) {
        if (std::sscanf(line.c_str(), "[OK] prehrani: %u Hz, %u kan., %lf s, spicka %lf dBFS", &out.rate,
                        &out.channels, &out.seconds, &out.level) == 4)
            return true;
    }
    return false;
}

TEST(PlayMp4, AnAacM4aOverHttpPlaysAtFfmpegsLevel) {
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed";
    const std::string path = testutil::mediaFixture(
        "play-aac-6s.m4a", "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*440*t)|0.2*sin(2*PI*550*t):s=44100:d=6' -c:a aac "
                           "-b:a 128k -movflags +faststart");
    testutil::TempDir root("play-mp4");
    testutil::writeFile(root.file("song.m4a"), testutil::readFile(path));
    testutil::NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.running());
    const checkrun::Result r = playUrl(nginx.url("/song.m4a"));
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    Played p;
    ASSERT_TRUE(playedLine(r, p)) << r.console.back();
    EXPECT_EQ(p.rate, 44100u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_NEAR(p.seconds, 5.0, 0.1);
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    EXPECT_NEAR(p.level, testutil::peakDbfs(reference, 0, 5 * 44100 * 2), 0.1);
    // The ranges came from the reader: the probe, the moov, the packets.
    EXPECT_GE(nginx.accessLog().size(), 1u);
}

// Two-track MP4 files, 6 s at 48000 Hz: the louder track at -6 dBFS, the
// quieter one at -12 dBFS, so the level tells which track played.
const std::string kLoud = "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*330*t)|0.5*sin(2*PI*330*t):s=48000:d=6' ";
const std::string kQuiet = "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000:d=6' ";

std::string aacThenAc3() {
    return testutil::mediaFixture("play-aac-ac3.mp4", kQuiet + kLoud + "-map 0:a -map 1:a -c:a:0 aac -c:a:1 ac3 " +
                                                          "-b:a:1 192k");
}
std::string ac3ThenAac() {
    return testutil::mediaFixture("play-ac3-aac.mp4", kLoud + kQuiet + "-map 0:a -map 1:a -c:a:0 ac3 -b:a:0 192k " +
                                                          "-c:a:1 aac");
}
std::string ac3ThenAc3() {
    return testutil::mediaFixture("play-ac3-ac3.mp4", kLoud + kQuiet + "-map 0:a -map 1:a -c:a ac3 -b:a 192k");
}

// The per-file track of the playback hints, set for one address while it lives.
// The hints are process-wide and the tool itself leaves them empty; the run is
// in this process, so a test sets them as the player would. The backends look
// the hint up by the local file that the plugin's "http" media names.
class TrackHint {
public:
    TrackHint(std::string address, int track) : address_(std::move(address)) {
        if (track < 0) return;
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        hints.trackByFile[address_] = track;
    }
    ~TrackHint() {
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        hints.trackByFile.erase(address_);
    }
    TrackHint(const TrackHint&) = delete;
    TrackHint& operator=(const TrackHint&) = delete;

private:
    std::string address_;
};

class SystemReaderSwitch {
public:
    explicit SystemReaderSwitch(bool off) { setMediaFoundationDisabled(off); }
    ~SystemReaderSwitch() { setMediaFoundationDisabled(false); }
    SystemReaderSwitch(const SystemReaderSwitch&) = delete;
    SystemReaderSwitch& operator=(const SystemReaderSwitch&) = delete;
};

struct TrackCase {
    const char* name;
    std::string (*fixture)();
    int hint;              // the per-file track hint, -1 for none
    bool systemReaderOff;  // the system reader switched off
    int played;            // the track whose level the run reports
};

void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class PlayMp4Tracks : public ::testing::TestWithParam<TrackCase> {};

// The plugin prepares a local two-track MP4; the tool plays the track the
// per-file hint selects, or the backends' own choice without one:
// - an AAC track is decoded only by the system reader (the MP4 reader leaves
//   AAC to it), which tries the hinted track first and track 0 without a hint;
// - an AC-3 track is played by the MP4 reader ahead of the system reader when
//   it is the hinted track, or the first track its own decoders play;
// - with the system reader off, an AAC track nobody played gives way to the
//   MP4 fallback, which plays the file's AC-3 track.
TEST_P(PlayMp4Tracks, ThePlayedTrackIsTheOneTheHintsSelect) {
    const TrackCase& c = GetParam();
    const std::string path = c.fixture();
    const TrackHint hint(path, c.hint);
    const SystemReaderSwitch systemReader(c.systemReaderOff);
    const checkrun::Result r = playUrl("file://" + path);
    EXPECT_EQ(r.exitCode, 0) << r.console.back();
    Played p;
    ASSERT_TRUE(playedLine(r, p)) << r.console.back();
    EXPECT_EQ(p.rate, 48000u);
    EXPECT_EQ(p.channels, 2u);
    EXPECT_NEAR(p.seconds, 5.0, 0.1);
    testutil::ReferenceOptions track;
    track.stream = c.played;
    const double expected = testutil::peakDbfs(testutil::referenceDecode(path, track), 0, 5 * 48000 * 2);
    EXPECT_NEAR(p.level, expected, 0.1) << "track " << c.played;
}

INSTANTIATE_TEST_SUITE_P(
    Hints, PlayMp4Tracks,
    ::testing::Values(TrackCase{"AacAc3NoHint", aacThenAc3, -1, false, 0},
                      TrackCase{"AacAc3HintAc3", aacThenAc3, 1, false, 1},
                      TrackCase{"AacAc3NoHintNoSystemReader", aacThenAc3, -1, true, 1},
                      TrackCase{"Ac3AacNoHint", ac3ThenAac, -1, false, 0},
                      TrackCase{"Ac3AacHintAac", ac3ThenAac, 1, false, 1},
                      TrackCase{"Ac3Ac3HintSecond", ac3ThenAc3, 1, false, 1}),
    [](const ::testing::TestParamInfo<TrackCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(PlayMp4, AVideoOnlyMp4IsRefusedWithItsReasonLine) {
    const std::string path =
        testutil::mediaFixture("play-video-only.mp4", "-f lavfi -i 'testsrc=d=2:s=64x48:r=10' -c:v mpeg4");
    const checkrun::Result r = playUrl("file://" + path);
    EXPECT_EQ(r.exitCode, 1);
    bool reason = false;
    for (const std::string& line : r.console)
        reason |= line.rfind("    log: ", 0) == 0 &&
                  line.find("neprehravam: ") != std::string::npos &&
                  line.find(" - soubor zvukovou stopu vubec nema") != std::string::npos;
    EXPECT_TRUE(reason) << r.console.back();
}

}  // namespace
