// The system reader's streams and track list: MP4 streams numbered as the MP4
// reader numbers its tracks (twin tracks with the same sample description in
// their own order), the fallback to ordinals, codec names and verdicts, and
// the track listing's merge of those verdicts into the container readers' lists.
#include "pipeline/sourcereader/mfstreams.h"

#include <gtest/gtest.h>

#include <memory>

#include "containers/mp4/mp4audio.h"
#include "core/text.h"
#include "mftesting.h"
#include "pipeline/sourcereader/mfreader.h"
#include "pipeline/tracklist.h"
#include "platform/sourcereader.h"
#include "readpcm.h"
#include "refdecode.h"

namespace {

std::vector<Mp4Track> mp4Tracks(const std::string& path) {
    Mp4Audio mp4;
    EXPECT_TRUE(mp4.openTrack(utf8ToWide(path), -1)) << path;
    return mp4.tracks;
}

struct Expected {
    int32_t index;
    const char* codec;
    const char* language;
    int32_t channels;
    int32_t rate;
    bool playable;
};

void expectTracks(const std::vector<AudioTrackInfo>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].index, want[i].index);
        EXPECT_EQ(got[i].codec, want[i].codec);
        EXPECT_EQ(got[i].language, want[i].language);
        EXPECT_EQ(got[i].name, "");
        EXPECT_EQ(got[i].channels, want[i].channels);
        EXPECT_EQ(got[i].sampleRate, want[i].rate);
        EXPECT_EQ(got[i].playable, want[i].playable);
    }
}

TEST(MfStreams, AudioStreamsAreListedInFileOrderWithoutTheVideo) {
    auto reader = platform::SourceReader::open(mftest::aacAc3Video());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(mfAudioStreams(*reader), (std::vector<uint32_t>{0, 1}));
    auto video = platform::SourceReader::open(mftest::videoOnly());
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(mfAudioStreams(*video).empty());
}

// Both tracks of the twin file have the same sample description: a walk from
// the last track down would give the first stream the second track.
TEST(MfStreams, TwinTracksKeepTheirOwnNumbers) {
    const std::string path = mftest::twinAac();
    const std::vector<Mp4Track> tracks = mp4Tracks(path);
    ASSERT_EQ(tracks.size(), 2u);
    ASSERT_EQ(tracks[0].sampleDescription, tracks[1].sampleDescription);
    EXPECT_EQ(tracks[0].language, "eng");
    auto reader = platform::SourceReader::open(path);
    ASSERT_NE(reader, nullptr);
    const std::vector<uint32_t> streams = mfAudioStreams(*reader);
    EXPECT_EQ(matchMfStreamsToMp4Tracks(*reader, streams, tracks), (std::vector<int32_t>{0, 1}));
    expectTracks(listMfAudioTracks(utf8ToWide(path), nullptr),
                 {{0, "AAC", "eng", 2, 44100, true}, {1, "AAC", "ces", 2, 44100, true}});
    // Track 1 opens the second stream.
    audio::MfReader mf;
    ASSERT_TRUE(mf.open(utf8ToWide(path), 1));
    EXPECT_EQ(mf.streamIndex, 1u);
}

TEST(MfStreams, AStreamThatMatchesNoTrackNumbersAllByOrdinal) {
    const std::string path = mftest::aacAc3Video();
    std::vector<Mp4Track> tracks = mp4Tracks(path);
    ASSERT_EQ(tracks.size(), 2u);
    auto reader = platform::SourceReader::open(path);
    ASSERT_NE(reader, nullptr);
    const std::vector<uint32_t> streams = mfAudioStreams(*reader);
    EXPECT_EQ(matchMfStreamsToMp4Tracks(*reader, streams, tracks), (std::vector<int32_t>{0, 1}));
    // Given in the other order, the second stream finds no track after the one the first took.
    std::vector<Mp4Track> swapped = {tracks[1], tracks[0]};
    EXPECT_TRUE(matchMfStreamsToMp4Tracks(*reader, streams, swapped).empty());
    std::vector<Mp4Track> changed = tracks;
    changed[1].sampleDescription.back() ^= 1;
    EXPECT_TRUE(matchMfStreamsToMp4Tracks(*reader, streams, changed).empty());
    changed[1].sampleDescription.clear();
    EXPECT_TRUE(matchMfStreamsToMp4Tracks(*reader, streams, changed).empty());
    EXPECT_TRUE(matchMfStreamsToMp4Tracks(*reader, streams, {}).empty());
    // With an empty MP4 list the ordinals number the tracks; the AC-3 track is not the system's.
    const std::vector<Mp4Track> none;
    expectTracks(listMfAudioTracks(utf8ToWide(path), &none),
                 {{0, "AAC", "eng", 2, 48000, true}, {1, "AC-3", "ces", 2, 48000, false}});
}

TEST(MfStreams, StreamsWithoutASampleDescriptionTakeTheNextTrack) {
    // A Windows Media file has no MP4 sample descriptions.
    auto reader = platform::SourceReader::open(mftest::wma());
    ASSERT_NE(reader, nullptr);
    const std::vector<Mp4Track> tracks = mp4Tracks(mftest::twinAac());
    EXPECT_EQ(matchMfStreamsToMp4Tracks(*reader, mfAudioStreams(*reader), tracks), (std::vector<int32_t>{0}));
}

TEST(MfStreams, CodecNamesAndVerdicts) {
    const struct {
        std::string path;
        Expected track;
    } cases[] = {
        {mftest::wma(), {0, "WMA", "", 2, 44100, true}},
        {mftest::mp3Avi(), {0, "MP3", "", 2, 44100, true}},
        {mftest::pcmAvi(), {0, "PCM", "", 2, 44100, true}},
        // An MP4 track without a language tag stores "und".
        {mftest::aacM4a(), {0, "AAC", "und", 2, 44100, true}},
        {testutil::mediaFixture("mf-ac3.mp4", mftest::kTone + "-c:a ac3" + mftest::kBitexact),
         {0, "AC-3", "und", 2, 44100, false}},
        // No codec name of its own: listed as playable.
        {testutil::mediaFixture("mf-flac.mp4", mftest::kTone + "-c:a flac -strict -2" + mftest::kBitexact),
         {0, "", "und", 2, 44100, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expectTracks(listMfAudioTracks(utf8ToWide(c.path), nullptr), {c.track});
    }
    EXPECT_TRUE(listMfAudioTracks(utf8ToWide(mftest::videoOnly()), nullptr).empty());
    EXPECT_TRUE(listMfAudioTracks(u"/nonexistent/file.wma", nullptr).empty());
}

// The track listing keeps the container reader's list and borrows the system
// reader's verdict for the tracks the own decoders cannot play.
TEST(MfStreams, TheTrackListingMergesTheSystemVerdicts) {
    // MP4: the AAC track takes the system's verdict, the AC-3 track keeps its own.
    expectTracks(listAudioTracks(mftest::aacAc3Video()),
                 {{0, "AAC", "eng", 2, 48000, true}, {1, "AC-3", "ces", 2, 48000, true}});
    // An MP4 the own decoders play nothing of is listed by the system reader.
    expectTracks(listAudioTracks(mftest::twinAac()),
                 {{0, "AAC", "eng", 2, 44100, true}, {1, "AAC", "ces", 2, 44100, true}});
    // Windows Media: the system reader's list.
    expectTracks(listAudioTracks(mftest::wma()), {{0, "WMA", "", 2, 44100, true}});
    // AVI with PCM, which the AVI reader leaves to the system decoders.
    const std::vector<AudioTrackInfo> avi = listAudioTracks(mftest::pcmAvi());
    ASSERT_EQ(avi.size(), 1u);
    EXPECT_TRUE(avi[0].playable);
}

}  // namespace
