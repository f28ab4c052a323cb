// The audio track list of ffmpeg-made AVIs and of built ones: codec names,
// what plays here, what is left to another decoder, and the content probe of
// tracks whose format tag says nothing.
#include <gtest/gtest.h>

#include "avitesting.h"
#include "containers/avi/avitracks.h"
#include "memsource.h"
#include "testutil.h"

using namespace avitest;

namespace {

// Result of going through the lower-level calls directly. ok stays false when the address does not
// open, so a failed open and a failed parse look the same to a test.
struct Parsed {
    AviHeaders headers;
    bool ok = false;
};
// Repeats the steps of parsing and probing by hand, because the tests also check values that the
// listed AudioTrackInfo is not asked for here: the format tag, the stream number and the need for
// ffmpeg. The probe takes each track by reference and may rewrite it, so the headers returned are
// those after probing.
Parsed parseAndProbe(const std::string& address) {
    Parsed p;
    std::unique_ptr<ByteReader> reader = openByteReader(utf8ToWide(address), nullptr);
    if (!reader) return p;
    p.ok = parseAviHeaders(*reader, p.headers, true);
    for (AviAudioTrack& t : p.headers.tracks) probeAviTrackContent(*reader, p.headers, t);
    return p;
}

// What one audio track is expected to look like. All fields but needsFfmpeg are compared with the
// public list; needsFfmpeg is compared with aviTrackNeedsFfmpeg on the probed track at the same
// position.
struct ListedTrack {
    std::string codec;
    bool playable;
    bool needsFfmpeg;
    int32_t channels;
    int32_t sampleRate;
};

// The label becomes part of the gtest name, so it must be unique in the suite and hold only
// letters, digits and underscores. The file name gets the prefix "avi_" in fixture(), and expected
// is in track order.
struct ListingCase {
    const char* label;
    const char* file;
    std::string args;
    std::vector<ListedTrack> expected;
};
// gtest finds this by argument-dependent lookup and prints the label on a failure.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.label; }

class AviListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(AviListing, ListsCodecPlayabilityAndFfmpegNeed) {
    const ListingCase& c = GetParam();
    const std::string path = fixture(c.file, c.args);
    const std::vector<AudioTrackInfo> list = listAviAudioTracks(utf8ToWide(path));
    const Parsed parsed = parseAndProbe(path);
    ASSERT_TRUE(parsed.ok);
    // Both sizes are asserted before the loop, since it indexes the list, the parsed tracks and
    // the expectations with the same i.
    ASSERT_EQ(list.size(), c.expected.size());
    ASSERT_EQ(parsed.headers.tracks.size(), c.expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].index, static_cast<int32_t>(i));
        EXPECT_EQ(list[i].codec, c.expected[i].codec);
        EXPECT_EQ(list[i].playable, c.expected[i].playable);
        EXPECT_EQ(list[i].channels, c.expected[i].channels);
        EXPECT_EQ(list[i].sampleRate, c.expected[i].sampleRate);
        EXPECT_TRUE(list[i].language.empty() && list[i].name.empty());
        EXPECT_EQ(aviTrackNeedsFfmpeg(parsed.headers.tracks[i]), c.expected[i].needsFfmpeg);
    }
    EXPECT_EQ(listAviStreams(utf8ToWide(path)).size(), 1u);  // the small video stream
}

// Input 0 is the sine and input 1 the video, which is the numbering kMap relies on. The sine
// source is mono, so "-ac 2" is what makes the expected channel count 2. Both strings end in a
// space so that codec arguments can be appended.
const std::string kAv = sine(1.0) + smallVideo(1.0);
const std::string kMap = "-map 0:a -map 1:v -c:v mjpeg -ac 2 ";

// Three outcomes are covered: playable here, not playable but handed to ffmpeg (PCM, AAC), and
// neither (DTS, E-AC-3). Not playable therefore does not imply that ffmpeg is needed. The last
// case has two audio inputs, which moves the video to input 2, and gives them different rates,
// 48000 and 44100, so that swapped tracks would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, AviListing,
    ::testing::Values(
        ListingCase{"Mp3", "list_mp3.avi", kAv + kMap + "-c:a libmp3lame -b:a 128k", {{"MP3", true, false, 2, 48000}}},
        ListingCase{"Mp2", "list_mp2.avi", kAv + kMap + "-c:a mp2 -b:a 192k", {{"MP2", true, false, 2, 48000}}},
        ListingCase{"Ac3", "list_ac3.avi", kAv + kMap + "-c:a ac3 -b:a 192k", {{"AC-3", true, false, 2, 48000}}},
        ListingCase{"Pcm", "list_pcm.avi", kAv + kMap + "-c:a pcm_s16le", {{"PCM", false, true, 2, 48000}}},
        ListingCase{"Aac", "list_aac.avi", kAv + kMap + "-c:a aac", {{"AAC", false, true, 2, 48000}}},
        ListingCase{"Dts", "list_dts.avi", kAv + kMap + "-c:a dca -strict -2", {{"DTS", false, false, 2, 48000}}},
        // ffmpeg writes E-AC-3 with tag 0; the probe recognises it, but the
        // codec is not decodable here, so the track stays unclear.
        ListingCase{"Eac3", "list_eac3.avi", kAv + kMap + "-c:a eac3", {{"", false, false, 2, 48000}}},
        ListingCase{"PcmThenMp3", "list_pcm_mp3.avi",
                    sine(1.0) + sine(1.0, 44100) + smallVideo(1.0) +
                        "-map 0:a -map 1:a -map 2:v -c:v mjpeg -ac 2 -c:a:0 pcm_s16le -c:a:1 libmp3lame",
                    {{"PCM", false, true, 2, 48000}, {"MP3", true, false, 2, 44100}}}),
    [](const auto& info) { return std::string(info.param.label); });

// An unnamed tag must give an empty string and not null, because EXPECT_STREQ tells the two apart.
// 0x0164 sits right after the last WMA tag in the table, 0x0163, and must already be unnamed.
TEST(AviTracks, FormatNamesAndDecodability) {
    const struct {
        uint32_t tag;
        const char* name;
        bool decodable;
    } cases[] = {{0x0001, "PCM", false},     {0x0002, "MS ADPCM", false}, {0x0003, "PCM float", false},
                 {0x0011, "IMA ADPCM", false}, {0x0050, "MP2", true},       {0x0055, "MP3", true},
                 {0x00FF, "AAC", false},     {0x1600, "AAC", false},      {0x1601, "AAC", false},
                 {0x0160, "WMA", false},     {0x0163, "WMA", false},      {0x2000, "AC-3", true},
                 {0x2001, "DTS", false},     {0x0000, "", false},         {0x0164, "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_STREQ(aviFormatName(c.tag), c.name);
        EXPECT_EQ(aviTagDecodable(c.tag), c.decodable);
    }
    // Names found by the content probe are a separate vocabulary from the names of the tags: "MPEG
    // audio" counts as decodable, while "MP3" does not.
    EXPECT_TRUE(aviCodecNameDecodable("AC-3"));
    EXPECT_TRUE(aviCodecNameDecodable("MPEG audio"));
    EXPECT_FALSE(aviCodecNameDecodable("E-AC-3"));
    EXPECT_FALSE(aviCodecNameDecodable("DTS"));
    EXPECT_FALSE(aviCodecNameDecodable("MP3"));  // a tag's name, not a probed codec
}

// Tracks whose format tag says nothing are recognised by their first chunks;
// a tag that names a codec is never probed.
TEST(AviTracks, ContentProbe) {
    const std::vector<std::string> frames = ac3Frames(0.5);
    testutil::MemoryOpener opener;
    // Channels and sample rate are written as 0, so whatever the list reports for them must come
    // from the frames. The payload is AC-3 whatever the tag says. Audio chunks belong to stream 1,
    // as the video stream is declared first.
    const auto build = [&](uint16_t tag) {
        AviPlan plan;
        plan.streams = {videoStream(), audioStream(tag, 24000, 0, 0)};
        for (size_t i = 0; i < frames.size(); ++i) plan.chunks.push_back({1, frames[i], false, true});
        return buildAvi(plan).bytes;
    };
    opener.add("mem://tag0.avi", build(0));
    opener.add("mem://unknown.avi", build(0x4143));
    opener.add("mem://mp3.avi", build(0x0055));
    for (const char* address : {"mem://tag0.avi", "mem://unknown.avi"}) {
        SCOPED_TRACE(address);
        const std::vector<AudioTrackInfo> list = listAviAudioTracks(utf8ToWide(address));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].codec, "AC-3");
        EXPECT_TRUE(list[0].playable);
        EXPECT_EQ(list[0].channels, 2);  // taken from the frames, the header had none
        EXPECT_EQ(list[0].sampleRate, 48000);
        // The probe is expected to replace the tag in place: 0 or 0x4143 becomes 0x2000, the tag
        // of AC-3. The stream number stays 1, as it counts all streams of the file and not just
        // the audio ones.
        const Parsed parsed = parseAndProbe(address);
        EXPECT_EQ(parsed.headers.tracks[0].formatTag, 0x2000u);
        EXPECT_EQ(parsed.headers.tracks[0].stream, 1);
    }
    // The same AC-3 frames under tag 0x0055 are still listed as MP3, and the channel count stays
    // at the header's 0, which shows that the content was not consulted.
    const std::vector<AudioTrackInfo> mp3 = listAviAudioTracks(u"mem://mp3.avi");
    ASSERT_EQ(mp3.size(), 1u);
    EXPECT_EQ(mp3[0].codec, "MP3");
    EXPECT_EQ(mp3[0].channels, 0);
}

TEST(AviTracks, NothingListedForWhatIsNoAviWithAudio) {
    testutil::MemoryOpener opener;
    AviPlan videoOnly;
    videoOnly.streams = {videoStream()};
    videoOnly.chunks = {{0, std::string(100, 'v'), true, true}};
    opener.add("mem://video.avi", buildAvi(videoOnly).bytes);
    // A RIFF file of another form type, "WAVE" where an AVI has "AVI ".
    opener.add("mem://riff.wav", "RIFF" + le32(100) + "WAVE" + std::string(100, '\0'));
    // The bytes are those of video.avi, which does list its one stream, so the empty result below
    // comes from the size being unknown.
    opener.add("mem://unknown-size.avi", buildAvi(videoOnly).bytes, false);
    EXPECT_TRUE(listAviAudioTracks(u"mem://video.avi").empty());
    EXPECT_EQ(listAviStreams(u"mem://video.avi").size(), 1u);
    EXPECT_TRUE(listAviAudioTracks(u"mem://riff.wav").empty());
    EXPECT_TRUE(listAviStreams(u"mem://riff.wav").empty());
    EXPECT_TRUE(listAviStreams(u"mem://unknown-size.avi").empty());
    EXPECT_TRUE(listAviAudioTracks(u"mem://missing.avi").empty());
}

TEST(AviTracks, ExtensionTest) {
    // These paths are decided by their ending: case does not matter, and a query string after the
    // extension is ignored.
    EXPECT_TRUE(isAviExtension("/media/film.AVI"));
    EXPECT_TRUE(isAviExtension("https://cdn.test/film.avi?sig=1"));
    EXPECT_FALSE(isAviExtension("/media/film.mkv"));
    // A local file is judged by its content.
    testutil::TempDir dir("avi");
    // The name says mkv while the bytes are an AVI, so a true result can only come from reading
    // the file. The audio is the sole stream here, hence chunk stream 0.
    const std::string disguised = dir.file("film.mkv");
    AviPlan plan;
    plan.streams = {audioStream(0x55, 16000)};
    plan.chunks = {{0, std::string(64, 'a'), false, true}};
    testutil::writeFile(disguised, buildAvi(plan).bytes);
    EXPECT_TRUE(isAviExtension(disguised));
}

}  // namespace
