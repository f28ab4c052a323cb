// ffmpeg-made files: track tables, sample lists against ffprobe, track choice
// of the three variants, cut and fragmented files, and the video-only probe.
#include <gtest/gtest.h>

#include <fstream>

#include "containers/mp4/mp4.h"
#include "mp4fixtures.h"

namespace {

using namespace mp4test;

struct ListCase {
    const char* name;
    // A function pointer and not a path, so ffmpeg is needed only when the test runs and not while
    // the cases are being registered.
    std::string (*fixture)();
    int32_t track;
};
// googletest finds this by argument lookup when it prints a parameter; without it the struct would
// appear as raw bytes, with the changing pointer values among them.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Mp4SampleListOf : public testing::TestWithParam<ListCase> {};

TEST_P(Mp4SampleListOf, EqualsFfprobesPacketPositionsAndSizes) {
    const ListCase& c = GetParam();
    const std::string path = c.fixture();
    Mp4Audio r;
    ASSERT_TRUE(r.openTrack(utf8ToWide(path), c.track));
    const std::vector<ProbePacket> expected = ffprobePackets(path, c.track);
    // An empty answer from ffprobe would let the loop below pass without comparing anything.
    ASSERT_FALSE(expected.empty());
    // Fatal, because the loop indexes both lists with one counter.
    ASSERT_EQ(r.samples.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.samples[i].offset, expected[i].pos) << "sample " << i;
        EXPECT_EQ(r.samples[i].size, expected[i].size) << "sample " << i;
    }
    // Opening with a track index also selects that track; with -1 the file is only scanned, as the
    // multi-track test shows.
    EXPECT_EQ(r.currentTrack, c.track);
}

// The multi-track file appears twice, once for each sound track, so the lists of two tracks in one
// file have to stay apart. The case names become test names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Files, Mp4SampleListOf,
                         testing::Values(ListCase{"Ac3", ac3Mp4, 0}, ListCase{"Ac3Surround", ac3SurroundMp4, 0},
                                         ListCase{"Ac3Mov", ac3Mov, 0}, ListCase{"Mp3", mp3Mp4, 0},
                                         ListCase{"Aac", aacM4a, 0}, ListCase{"AacFastStart", aacFastStartM4a, 0},
                                         ListCase{"AacMov", aacMov, 0},
                                         ListCase{"MultiAac", multiMp4, 0}, ListCase{"MultiAc3", multiMp4, 1},
                                         ListCase{"Eac3", eac3ThenAc3Mp4, 0}, ListCase{"AacFragments", aacFragmentedMp4, 0}),
                         [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(Mp4Tracks, TheMultiTrackFileListsBothSoundTracks) {
    Mp4Audio r;
    // Track -1 fills the track table but builds no sample list, which the last check of this test
    // confirms.
    ASSERT_TRUE(r.openTrack(utf8ToWide(multiMp4()), -1));
    ASSERT_EQ(r.tracks.size(), 2u);
    EXPECT_EQ(r.tracks[0].codecName, "AAC");
    EXPECT_EQ(r.tracks[0].language, "eng");
    EXPECT_FALSE(r.tracks[0].ownDecoder);
    // The decoder configuration has to be kept even though ownDecoder is false for AAC.
    EXPECT_FALSE(r.tracks[0].codecConfig.empty());
    EXPECT_EQ(r.tracks[1].codecName, "AC-3");
    EXPECT_EQ(r.tracks[1].language, "ces");
    EXPECT_TRUE(r.tracks[1].ownDecoder);
    EXPECT_EQ(r.tracks[1].channelCount, 2);
    EXPECT_GT(r.videoSeconds, 1.9);
    EXPECT_TRUE(r.samples.empty());  // scan only
}

TEST(Mp4Tracks, EditListsGiveTheEncodersDelays) {
    struct Delay {
        std::string path;
        int64_t mediaTime;
    };
    for (const Delay& d : {Delay{aacM4a(), 1024}, Delay{ac3Mp4(), 256}, Delay{mp3Mp4(), 1105}}) {
        Mp4Audio r;
        // A scan without a chosen track is enough here: the edit list is already readable for
        // track 0.
        ASSERT_TRUE(r.openTrack(utf8ToWide(d.path), -1)) << d.path;
        // The media time counts in the track's own time units, which are samples in these files;
        // the AAC delay of 1024 is exactly one packet.
        EXPECT_EQ(r.editListInfo(0).editMediaTime, d.mediaTime) << d.path;
        EXPECT_TRUE(r.editListInfo(0).hasEditList);
    }
}

struct ChoiceCase {
    const char* name;
    std::string (*fixture)();
    int32_t track;
    // False asks for the normal variant, true for the fallback; the third variant, the remote one,
    // has its own tests.
    bool fallback;
    int32_t played;  // -1: the variant does not open
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class Mp4Choice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(Mp4Choice, TheVariantPlaysTheTrackItShould) {
    const ChoiceCase& c = GetParam();
    Mp4Audio r;
    // The third argument is false in every case here; passing true selects the remote variant.
    const bool opened = r.openAddress(utf8ToWide(c.fixture()), c.track, false, c.fallback);
    EXPECT_EQ(opened, c.played >= 0);
    // This holds for refusals too: after a failed open currentTrack has to be -1, which is the
    // value that played has in those cases.
    EXPECT_EQ(r.currentTrack, c.played);
    if (opened) {
        EXPECT_GT(r.channels, 0u);
        // The cases that open all end on an AC-3 track made from the 48000 Hz tone, so one rate
        // fits them all.
        EXPECT_EQ(r.sampleRate, 48000u);
    }
}

// In the multi-track file track 0 is AAC and track 1 is AC-3. Asked for track 0 or for any track,
// the normal variant refuses and the fallback plays track 1. Asked for track 5, which does not
// exist, it is the other way round: the normal variant plays track 1 and the fallback refuses. In
// none of the pairs listed do both variants open the same request. A leading E-AC-3 track, unlike
// a leading AAC track, does not stop the normal variant from moving on to AC-3.
INSTANTIATE_TEST_SUITE_P(
    Tracks, Mp4Choice,
    testing::Values(ChoiceCase{"AacOnlyNormal", aacM4a, -1, false, -1},
                    ChoiceCase{"AacOnlyFallback", aacM4a, -1, true, -1},
                    ChoiceCase{"MultiAacNormal", multiMp4, 0, false, -1},
                    ChoiceCase{"MultiAacFallback", multiMp4, 0, true, 1},
                    ChoiceCase{"MultiAnyNormal", multiMp4, -1, false, -1},
                    ChoiceCase{"MultiAnyFallback", multiMp4, -1, true, 1},
                    ChoiceCase{"MultiAc3Normal", multiMp4, 1, false, 1},
                    ChoiceCase{"MultiBeyondNormal", multiMp4, 5, false, 1},
                    ChoiceCase{"MultiBeyondFallback", multiMp4, 5, true, -1},
                    ChoiceCase{"Eac3PassedOver", eac3ThenAc3Mp4, -1, false, 1},
                    ChoiceCase{"Ac3Fallback", ac3Mp4, -1, true, -1}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// A copy of a file cut to `keep` bytes, in the test's folder.
std::string cutCopy(const testutil::TempDir& dir, const std::string& path, size_t keep) {
    std::string bytes = testutil::readFile(path);
    // The length asked for must not exceed the file, since resize would then append zero bytes
    // instead of cutting.
    bytes.resize(keep);
    // The name is fixed, so a second copy in the same folder replaces the first.
    const std::string out = dir.file("cut.mp4");
    testutil::writeFile(out, bytes);
    return out;
}

TEST(Mp4Cut, ACutFilePlaysItsWholeSamples) {
    // The fast-start file has its movie box in front of the media, so cutting the end costs
    // samples but leaves the tables whole.
    const std::string path = ac3FastStartMp4();
    const std::vector<ProbePacket> packets = ffprobePackets(path);
    // Packet 40 is indexed below and therefore has to exist.
    ASSERT_GT(packets.size(), 40u);
    testutil::TempDir dir("mp4cut");
    // Cut in the middle of packet 40.
    const std::string cut = cutCopy(dir, path, size_t(packets[40].pos + packets[40].size / 2));
    testutil::LogCapture log;
    Mp4Audio r;
    ASSERT_TRUE(r.openAddress(utf8ToWide(cut), -1, false, false));
    // Packets 0 to 39 lie wholly before the cut, and half a packet does not count.
    EXPECT_EQ(r.samples.size(), 40u);
    EXPECT_TRUE(logHas(log, "MP4: soubor je useknuty - hraje se 40 z " + std::to_string(packets.size()) + " vzorku stopy"));
    const std::vector<float> got = testutil::readPcm(r);
    // Forty AC-3 packets of 1536 frames are 61440 frames; the edit list drops the first 256, which
    // leaves 61184 frames or 122368 interleaved stereo samples.
    EXPECT_EQ(got.size(), (40 * 1536 - 256) * 2u);
    std::vector<float> reference = testutil::ffmpegDecodeFloat(path);
    reference.resize(got.size());
    EXPECT_GT(snrDb(reference, got), 90.0);
}

TEST(Mp4Cut, AFileCutBeforeItsMovieBoxDoesNotOpen) {
    const std::string path = ac3Mp4();  // the movie box is at the end
    testutil::TempDir dir("mp4cut");
    Mp4Audio r;
    // Removing 100 bytes leaves the media complete and breaks only the box that describes it,
    // without which there are no tracks to play.
    EXPECT_FALSE(r.openAddress(utf8ToWide(cutCopy(dir, path, testutil::readFile(path).size() - 100)), -1, false, false));
}

TEST(Mp4Fragments, ACutFragmentedFileKeepsTheSamplesItHolds) {
    const std::string path = aacFragmentedMp4();
    const std::vector<ProbePacket> packets = ffprobePackets(path);
    ASSERT_GT(packets.size(), 60u);
    testutil::TempDir dir("mp4cut");
    // Three bytes of packet 60 remain, so the cut falls inside a sample and not on a boundary
    // between two.
    const std::string cut = cutCopy(dir, path, size_t(packets[60].pos + 3));
    Mp4Audio r;
    ASSERT_TRUE(r.openTrack(utf8ToWide(cut), 0));
    // The fragment that holds packet 60 ends past the cut: its samples up to
    // packet 59 fit, the rest does not.
    ASSERT_EQ(r.samples.size(), 60u);
    for (size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i].offset, packets[i].pos);
}

TEST(Mp4Fragments, AFragmentedTrackDoesNotPlayLocally) {
    Mp4Audio r;
    EXPECT_FALSE(r.openAddress(utf8ToWide(aacFragmentedMp4()), -1, false, false));
    // Both local variants refuse the file, although openTrack can list its samples.
    EXPECT_FALSE(r.openAddress(utf8ToWide(aacFragmentedMp4()), -1, false, true));
}

TEST(Mp4VideoOnly, TheProbeGivesTheVideoLengthOfFilesWithoutSound) {
    const std::string video = videoOnlyMp4();
    EXPECT_NEAR(mp4VideoOnlyDurationUtf8(video), 2.0, 0.01);
    // A file with a sound track gives zero even when it holds video as well, so zero means that
    // the file is not video only or was not looked at.
    EXPECT_EQ(mp4VideoOnlyDurationUtf8(multiMp4()), 0.0);
    EXPECT_EQ(mp4VideoOnlyDurationUtf8(ac3Mp4()), 0.0);
    // Only local .mp4, .m4v and .mov names are looked at.
    testutil::TempDir dir("mp4video");
    const std::string renamed = dir.file("video.m4a");
    testutil::writeFile(renamed, testutil::readFile(video));
    EXPECT_EQ(mp4VideoOnlyDurationUtf8(renamed), 0.0);
    EXPECT_EQ(mp4VideoOnlyDurationUtf8("http://127.0.0.1:1/video.mp4"), 0.0);
    // The same renamed copy gives its length here: the check of the name belongs to the UTF-8
    // function, and this one looks at the content whatever the extension.
    EXPECT_NEAR(mp4VideoOnlyDuration(utf8ToWide(renamed)), 2.0, 0.01);
    Mp4Audio r;
    EXPECT_FALSE(r.openAddress(utf8ToWide(video), -1, false, false));
}

}  // namespace
