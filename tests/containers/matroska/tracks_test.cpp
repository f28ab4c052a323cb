// Track entries, codec acceptance and the track lists, over builder files and
// ffmpeg-made files.
#include <gtest/gtest.h>

#include <limits>

#include "containers/matroska/tracks.h"
#include "ebmlwriter.h"
#include "memsource.h"
#include "mkvtesting.h"

using namespace mkvtest;

namespace {

// A file whose Tracks hold the entries, with one empty cluster after them.
std::string fileWith(const std::string& tracksElement) { return file(info() + tracksElement + cluster(0, "")); }

// Serves the bytes from memory under one fixed address and lists them. The lister gets only the
// address, so the opener stays in scope until the call has returned. A new opener for each call
// keeps one test's bytes from answering for another's.
std::vector<MatroskaTrack> listBytes(const std::string& bytes) {
    testutil::MemoryOpener opener;
    opener.add("mem://t.mkv", bytes);
    return listMatroskaTracks(u"mem://t.mkv");
}

// Nests the given payload as ContentEncodings, ContentEncoding, ContentCompression. Whatever is
// passed as extra lands beside ContentCompression, inside the same ContentEncoding, not within the
// compression settings.
std::string encodings(const std::string& compression, const std::string& extra = "") {
    return element(mkv::kContentEncodings,
                   element(mkv::kContentEncoding, element(mkv::kContentCompression, compression) + extra));
}

// One Tracks entry and what the lister should make of it. When listed is false the test stops
// after checking for an empty list, so the channels, rate and usable values of such a row are
// fillers that nothing compares.
struct EntryCase {
    const char* label;
    AudioEntry entry;
    bool listed;
    uint32_t channels;
    uint32_t rate;
    bool usable;
    std::string codecPrivate = {};  // expected, when not empty
    // Unlike codecPrivate, this is compared for every listed row, so leaving it empty asserts that
    // the track has no prefix to put back.
    std::string stripPrefix = {};
};
// GoogleTest finds this by argument lookup and prints the label for a failing case instead of the
// raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.label; }

// A zero is how the cases ask for an entry without that value: OpusEmptyAudio passes 0 channels
// and rate 0 and expects Matroska's defaults, 1 channel at 8000 Hz.
AudioEntry entry(std::string codec, uint64_t channels = 2, double rate = 48000, uint64_t bits = 0) {
    AudioEntry e;
    e.codecId = std::move(codec);
    e.channels = channels;
    e.rate = rate;
    e.bitDepth = bits;
    return e;
}
// Takes the entry by value, so the change touches only the copy that is returned, and a row can be
// written as one expression inside Values. The parameter is a plain function pointer, so the
// lambdas passed in cannot capture anything.
AudioEntry with(AudioEntry e, void (*change)(AudioEntry&)) {
    change(e);
    return e;
}

class TrackEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TrackEntryTest, Listed) {
    const EntryCase& c = GetParam();
    const auto list = listBytes(fileWith(tracks({c.entry})));
    // Has to be an ASSERT: list[0] is read below, and an empty list must end the test here.
    ASSERT_EQ(list.size(), c.listed ? 1u : 0u);
    if (!c.listed) return;
    const MatroskaTrack& t = list[0];
    EXPECT_EQ(t.channels, c.channels);
    EXPECT_EQ(t.sampleRate, c.rate);
    EXPECT_EQ(t.usable, c.usable);
    // An empty expectation means "not checked", because most rows say nothing about the private
    // data. SbrSynthesised relies on this comparison: its entry sets none, yet four bytes are
    // expected.
    if (!c.codecPrivate.empty()) {
        EXPECT_EQ(std::string(t.codecPrivate.begin(), t.codecPrivate.end()), c.codecPrivate);
    }
    EXPECT_EQ(std::string(t.stripPrefix.begin(), t.stripPrefix.end()), c.stripPrefix);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, TrackEntryTest,
    ::testing::Values(
        EntryCase{"Opus", entry("A_OPUS"), true, 2, 48000, true},
        EntryCase{"NoTrackNumber", with(entry("A_OPUS"), [](AudioEntry& e) { e.number = 0; }), false, 0, 0, false},
        EntryCase{"ComplexType", with(entry("A_OPUS"), [](AudioEntry& e) { e.type = 3; }), false, 0, 0, false},
        EntryCase{"LogoType", with(entry("A_OPUS"), [](AudioEntry& e) { e.type = 0x10; }), false, 0, 0, false},
        EntryCase{"OpusWithoutAudio", with(entry("A_OPUS"), [](AudioEntry& e) { e.withAudio = false; }), true, 0, 0,
                  false},
        EntryCase{"OpusEmptyAudio", entry("A_OPUS", 0, 0), true, 1, 8000, true},
        EntryCase{"RateRounded", entry("A_VORBIS", 2, 44099.5), true, 2, 44100, true},
        EntryCase{"OutputRateWins",
                  with(entry("A_VORBIS", 2, 22050),
                       [](AudioEntry& e) { e.audioExtra = floatElement(mkv::kOutputSamplingFrequency, 44100); }),
                  true, 2, 44100, true},
        EntryCase{"InfiniteRateIgnored", entry("A_OPUS", 2, std::numeric_limits<double>::infinity()), true, 2, 8000, true},
        EntryCase{"SbrSynthesised", entry("A_AAC/MPEG4/LC/SBR", 2, 24000), true, 2, 48000, true,
                  bytes({0x2B, 0x11, 0x88, 0x00})},
        EntryCase{"SbrWithOutputRate",
                  with(entry("A_AAC/MPEG4/LC/SBR", 2, 24000),
                       [](AudioEntry& e) { e.audioExtra = floatElement(mkv::kOutputSamplingFrequency, 44100); }),
                  true, 2, 44100, true},
        EntryCase{"PcmInt20Bits", entry("A_PCM/INT/LIT", 2, 48000, 20), true, 2, 48000, false},
        EntryCase{"PcmIntNoDepthIs16", entry("A_PCM/INT/LIT", 2, 48000, 0), true, 2, 48000, true},
        EntryCase{"PcmFloatNoDepthIs32", entry("A_PCM/FLOAT/IEEE", 2, 48000, 0), true, 2, 48000, true},
        EntryCase{"PcmFloat16Bits", entry("A_PCM/FLOAT/IEEE", 2, 48000, 16), true, 2, 48000, false},
        EntryCase{"Eac3", entry("A_EAC3"), true, 2, 48000, false},
        EntryCase{"Dts", entry("A_DTS"), true, 2, 48000, false},
        EntryCase{"TrueHd", entry("A_TRUEHD"), true, 2, 48000, false},
        EntryCase{"Ac3WithoutAudioImplied", with(entry("A_AC3"), [](AudioEntry& e) { e.withAudio = false; }), true,
                  0, 0, true},
        EntryCase{"UnknownCodec", entry("A_WAVPACK4"), true, 2, 48000, false},
        EntryCase{"TooManyChannels", entry("A_OPUS", 300), true, 300, 48000, false},
        EntryCase{"Zlib", with(entry("A_OPUS"),
                               [](AudioEntry& e) { e.extra = encodings(uintElement(mkv::kContentCompAlgo, 0)); }),
                  true, 2, 48000, false},
        EntryCase{"Encrypted",
                  with(entry("A_OPUS"),
                       [](AudioEntry& e) {
                           // Encoding type 1 is encryption. The track is still listed with its
                           // channels and rate, so callers can see it, but it is not usable.
                           e.extra = element(mkv::kContentEncodings,
                                             element(mkv::kContentEncoding, uintElement(mkv::kContentEncodingType, 1)));
                       }),
                  true, 2, 48000, false},
        EntryCase{"HeaderStripping",
                  with(entry("A_AC3"),
                       [](AudioEntry& e) {
                           // Algorithm 3 is header stripping: the settings hold bytes that were
                           // cut from the front of the frames. Here they are 0B 77, the AC-3 sync
                           // word, and a decoder could not find a frame without them. They must
                           // come back as stripPrefix, and the track stays usable, unlike the zlib
                           // case.
                           e.extra = encodings(uintElement(mkv::kContentCompAlgo, 3) +
                                               element(mkv::kContentCompSettings, bytes({0x0B, 0x77})));
                       }),
                  true, 2, 48000, true, {}, bytes({0x0B, 0x77})},
        EntryCase{"StrippingWithoutAlgo",
                  with(entry("A_AC3"),
                       [](AudioEntry& e) { e.extra = encodings(element(mkv::kContentCompSettings, bytes({0x0B}))); }),
                  true, 2, 48000, true, {}, bytes({0x0B})},
        EntryCase{"StrippingOf65BytesIgnored",
                  with(entry("A_AC3"),
                       [](AudioEntry& e) {
                           // A prefix this long is dropped without harming the track: usable stays
                           // true and stripPrefix is expected to be empty, so the row differs from
                           // HeaderStripping only in the last field.
                           e.extra = encodings(uintElement(mkv::kContentCompAlgo, 3) +
                                               element(mkv::kContentCompSettings, std::string(65, 'x')));
                       }),
                  true, 2, 48000, true},
        EntryCase{"EncodingsFourDeep",
                  with(entry("A_OPUS"),
                       [](AudioEntry& e) {
                           // The helper already adds a ContentCompression, so this puts a second
                           // one inside the first and makes four nested levels. The expected
                           // result is the loss of the whole entry, not just of its encodings.
                           e.extra = encodings(element(mkv::kContentCompression, uintElement(mkv::kContentCompAlgo, 3)));
                       }),
                  false, 0, 0, false},
        EntryCase{"EncodingsPastEntry",
                  with(entry("A_OPUS"),
                       [](AudioEntry& e) { e.extra = id(mkv::kContentEncodings) + vint(40) + std::string(4, 'x'); }),
                  false, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TrackEntry, TextsAndCodecPrivate) {
    AudioEntry e = entry("A_OPUS");
    e.language = "cze";
    // The explicit length of 10 keeps the two zero bytes after the 8 letters; built from the
    // literal alone, the string would stop at the first zero. The name is expected back without
    // that padding.
    e.name = std::string("Komentar\0\0", 10);
    e.codecPrivate = "OpusHead....";
    const auto list = listBytes(fileWith(tracks({e})));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].language, "cze");
    EXPECT_EQ(list[0].name, "Komentar");
    EXPECT_EQ(std::string(list[0].codecPrivate.begin(), list[0].codecPrivate.end()), "OpusHead....");
}

// Puts one video, one audio and one subtitle entry in the same file. The full list keeps all
// three, while the audio and video lists each pick out one by its track type.
TEST(TrackLists, TypesSplitIntoAudioAndVideo) {
    AudioEntry video = entry("V_VP9");
    video.type = 1;
    video.withAudio = false;
    video.number = 1;
    // DefaultDuration sits beside the Video element, not inside it, and counts nanoseconds:
    // 40000000 becomes 0.04 seconds. DisplayHeight is left out on purpose, to show that it is
    // reported as 0 and not worked out from the pixel size or the display width.
    video.extra = element(mkv::kVideo, uintElement(mkv::kPixelWidth, 640) + uintElement(mkv::kPixelHeight, 360) +
                                           uintElement(mkv::kDisplayWidth, 720)) +
                  uintElement(mkv::kDefaultDuration, 40000000);
    AudioEntry sub = entry("S_TEXT/UTF8");
    sub.type = 17;
    sub.number = 3;
    AudioEntry audio = entry("A_OPUS");
    // The audio track is number 2 but sits at index 0 of the audio list, so the check on
    // a[0].number tells the file's own track number from a list index.
    audio.number = 2;
    testutil::MemoryOpener opener;
    opener.add("mem://av.mkv", fileWith(tracks({video, audio, sub})));
    EXPECT_EQ(listMatroskaTracks(u"mem://av.mkv").size(), 3u);
    const auto a = listMatroskaAudioTracks(u"mem://av.mkv");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].number, 2);
    EXPECT_EQ(a[0].codecId, "A_OPUS");
    const auto v = listMatroskaVideoTracks(u"mem://av.mkv");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].pixelWidth, 640u);
    EXPECT_EQ(v[0].pixelHeight, 360u);
    EXPECT_EQ(v[0].displayWidth, 720u);
    EXPECT_EQ(v[0].displayHeight, 0u);
    EXPECT_DOUBLE_EQ(v[0].defaultDurationSeconds, 0.04);
}

TEST(TrackLists, TracksAfterTheFirstClusterOnlyThroughTheSeekHead) {
    const std::string trackList = tracks({entry("A_OPUS")});
    const std::string clusterBytes = cluster(0, "");
    // The SeekHead lists Tracks at their position relative to the Segment data.
    auto seekHead = [&](uint64_t position) {
        // The SeekId payload is the encoded element ID of Tracks itself, as bytes, while the
        // position is an ordinary unsigned integer.
        return element(mkv::kSeekHead, element(mkv::kSeek, element(mkv::kSeekId, id(mkv::kTracks)) +
                                                                uintElement(mkv::kSeekPosition, position)));
    };
    // The SeekHead lies ahead of Tracks, so its own size is part of the position it has to state.
    // Measuring one with position 0 breaks that circle. It works while the real position is below
    // 256; with more bytes ahead of Tracks the position would need a second byte, and tracksAt
    // would fall short.
    const std::string probe = seekHead(0);  // the same size as the real one (a 1-byte position)
    const uint64_t tracksAt = probe.size() + info().size() + clusterBytes.size();
    const std::string listed = file(seekHead(tracksAt) + info() + clusterBytes + trackList);
    EXPECT_EQ(listBytes(listed).size(), 1u);
    // The same elements without a SeekHead: the walk ends at the first cluster, so the track list
    // behind it is not found.
    EXPECT_TRUE(listBytes(file(info() + clusterBytes + trackList)).empty());
}

TEST(TrackLists, MalformedStarts) {
    EXPECT_TRUE(listBytes("").empty());
    // The Segment and its entry are good here, so only the absent EBML header can explain the
    // empty list.
    EXPECT_TRUE(listBytes(element(mkv::kSegment, tracks({entry("A_OPUS")}))).empty()) << "no EBML header";
    EXPECT_TRUE(listBytes(ebmlHeader() + element(mkv::kInfo, "")).empty()) << "no Segment";
    // An address nobody registered gives an empty list, the same answer as a malformed file.
    EXPECT_TRUE(listMatroskaTracks(u"mem://missing.mkv").empty());
    // A Segment of unknown size runs to the end of a source of known size.
    EXPECT_EQ(listBytes(unknownSizeFile(tracks({entry("A_OPUS")}))).size(), 1u);
    testutil::MemoryOpener opener;
    // The last argument makes the source one of unknown size. With a Segment of unknown size as
    // well, the walk has no end to keep to and lists nothing, though the same bytes gave one track
    // above.
    opener.add("mem://live.webm", unknownSizeFile(tracks({entry("A_OPUS")})), false);
    EXPECT_TRUE(listMatroskaTracks(u"mem://live.webm").empty()) << "nothing bounds the walk";
}

// None of these paths needs to exist, since the answer comes from the text alone. Case does not
// matter, and a query after the extension of a web address is ignored.
TEST(TrackLists, ExtensionTest) {
    EXPECT_TRUE(isMatroskaExtension("/nowhere/film.MKV"));
    EXPECT_TRUE(isMatroskaExtension("/nowhere/a.webm"));
    EXPECT_TRUE(isMatroskaExtension("http://example.test/a.mka?x=1"));
    EXPECT_FALSE(isMatroskaExtension("/nowhere/a.mp4"));
}

// The file is held as a function and not as a path, so it is made when its case runs and not while
// the parameters are being set up.
struct FileCase {
    const char* label;
    std::string (*make)();
    const char* codecId;
    uint32_t channels;
    uint32_t rate;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.label; }

class FfmpegTrackTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FfmpegTrackTest, Listed) {
    const FileCase& c = GetParam();
    // The path from the fixture is UTF-8, while the listing functions take wide strings.
    const auto list = listMatroskaAudioTracks(utf8ToWide(c.make()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].codecId, c.codecId);
    EXPECT_EQ(list[0].channels, c.channels);
    EXPECT_EQ(list[0].sampleRate, c.rate);
    EXPECT_TRUE(list[0].usable);
    EXPECT_EQ(list[0].number, 1);
}

INSTANTIATE_TEST_SUITE_P(Files, FfmpegTrackTest,
                         ::testing::Values(FileCase{"Opus", opusWebm, "A_OPUS", 2, 48000},
                                           FileCase{"Vorbis", vorbisWebm, "A_VORBIS", 2, 44100},
                                           FileCase{"Flac", flacMka, "A_FLAC", 2, 44100},
                                           FileCase{"Ac3", ac3Mka, "A_AC3", 2, 48000},
                                           FileCase{"Mp3", mp3Mka, "A_MPEG/L3", 2, 44100},
                                           FileCase{"Pcm24", pcm24Mka, "A_PCM/INT/LIT", 2, 48000},
                                           FileCase{"PcmFloat", pcmF32Mka, "A_PCM/FLOAT/IEEE", 2, 48000},
                                           FileCase{"Aac", aacMka, "A_AAC", 2, 48000}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FfmpegTracks, TwoAudioTracksInFileOrder) {
    // The two -map options are needed because ffmpeg would otherwise keep just one audio stream.
    // Its DTS encoder counts as experimental, hence -strict -2.
    const std::string path = fixture("dts_opus.mka", sine(2.0) + sine(2.0, 48000, 880) +
                                                         "-map 0 -map 1 -c:a:0 dca -strict -2 -c:a:1 libopus");
    const auto list = listMatroskaAudioTracks(utf8ToWide(path));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].codecId, "A_DTS");
    // The DTS track cannot be played but keeps its place in the list, so the Opus track stays at
    // index 1.
    EXPECT_FALSE(list[0].usable);
    EXPECT_EQ(list[1].codecId, "A_OPUS");
    EXPECT_TRUE(list[1].usable);
}

}  // namespace
