/*
 * Tests how an audio track is picked from language preferences, how per-file hints are looked up,
 * and how codec names and address extensions are derived from text. The hints sit in one object
 * that playbackHints() returns, guarded by its mutex and seen by more than one test, so a test
 * that writes to it has to empty it again. The remaining tests pass their input as arguments and
 * need no cleanup.
 */
#include "mediainfo/hints.h"

#include <gtest/gtest.h>

#include "mediainfo/addresses.h"

namespace {

AudioTrackInfo track(int index, const char* language, const char* name = "", bool playable = true) {
    AudioTrackInfo t;
    t.index = index;
    t.language = language;
    t.name = name;
    t.playable = playable;
    return t;
}

class LanguageChoice : public ::testing::Test {
protected:
    // The lock ends with this call, so chooseTrackByLanguage runs without the test holding the
    // mutex.
    void prefer(const std::string& languages) {
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        hints.preferredLanguages = languages;
    }
    void TearDown() override { prefer(""); }
};

TEST_F(LanguageChoice, EntriesMatchByLanguageThenName) {
    const struct {
        const char* preferred;
        std::vector<AudioTrackInfo> tracks;
        // This is the index field of the chosen track, not its position in the vector: the second
        // track of a pair carries index 7 and the answer is 7. -1 means that no track matched.
        int chosen;
    } cases[] = {
        // "cs" is shorter than three bytes: a whole word only.
        {"cs, en", {track(0, "cze"), track(1, "cs")}, 1},
        {"cs, en", {track(0, "cze"), track(7, "cs-CZ")}, 7},
        {"cs, en", {track(0, "cze"), track(1, "eng")}, -1},
        {"cs, en", {track(0, "cze"), track(1, "en")}, 1},
        // Three or more bytes match anywhere, in the language or the name.
        {"eng", {track(0, "ger"), track(1, "english")}, 1},
        {"eng", {track(0, "ger"), track(2, "", "English commentary")}, 2},
        {"en", {track(0, "", "Men in black")}, -1},
        {"en", {track(0, "", "Men in black"), track(3, "", "commentary (en)")}, 3},
        // The first entry wins over track order; unplayable tracks are skipped.
        {"de,fr", {track(0, "fr"), track(1, "de")}, 1},
        {"fr", {track(0, "fr", "", false)}, -1},
        {" ,\tfr ,", {track(4, "FR")}, 4},
        {"", {track(0, "fr")}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preferred);
        prefer(c.preferred);
        EXPECT_EQ(chooseTrackByLanguage(c.tracks), c.chosen);
    }
    prefer("fr");
    EXPECT_EQ(chooseTrackByLanguage({}), -1);
}

TEST(PlaybackHints, PerFileTrackAndForcedFfmpeg) {
    EXPECT_EQ(preferredTrackFor("/media/a.mkv"), -1);
    EXPECT_FALSE(isForcedFfmpeg("/media/a.mkv"));
    {
        // The inner scope releases the mutex before the lookups that follow.
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        hints.trackByFile["/media/a.mkv"] = 2;
        hints.ffmpegForcedFiles["/media/a.mkv"] = true;
        // An entry stored as false still reads as not forced, so the lookup goes by the value and
        // not by the presence of the key.
        hints.ffmpegForcedFiles["/media/b.mkv"] = false;
    }
    EXPECT_EQ(preferredTrackFor("/media/a.mkv"), 2);
    EXPECT_EQ(preferredTrackFor("/media/A.mkv"), -1);  // exact bytes
    EXPECT_TRUE(isForcedFfmpeg("/media/a.mkv"));
    EXPECT_FALSE(isForcedFfmpeg("/media/b.mkv"));
    PlaybackHints& hints = playbackHints();
    std::lock_guard<std::mutex> lock(hints.mutex);
    // The checks at the top of this test expect no entries, so leaving these behind would break a
    // repeated run in the same process.
    hints.trackByFile.clear();
    hints.ffmpegForcedFiles.clear();
}

TEST(TrackTexts, CodecNamesAndTrimming) {
    // A leading "A_" is dropped and AC3 and EAC3 gain hyphens, while a longer name such as
    // A_DTS/EXPRESS keeps its suffix. Text without that prefix comes back unchanged.
    EXPECT_EQ(matroskaCodecName("A_AAC"), "AAC");
    EXPECT_EQ(matroskaCodecName("A_AAC/MPEG4/LC"), "AAC/MPEG4/LC");
    EXPECT_EQ(matroskaCodecName("A_AC3"), "AC-3");
    EXPECT_EQ(matroskaCodecName("A_EAC3"), "E-AC-3");
    EXPECT_EQ(matroskaCodecName("A_DTS"), "DTS");
    EXPECT_EQ(matroskaCodecName("A_DTS/EXPRESS"), "DTS/EXPRESS");
    EXPECT_EQ(matroskaCodecName("A_"), "");
    EXPECT_EQ(matroskaCodecName("V_VP9"), "V_VP9");
    EXPECT_EQ(matroskaCodecName("A"), "A");
    for (const char* c : {"AC-3", "E-AC-3", "DTS"}) {
        EXPECT_TRUE(isAc3OrDtsCodec(c));
        EXPECT_FALSE(isNotAc3OrDtsCodec(c));
    }
    EXPECT_FALSE(isAc3OrDtsCodec("ac-3"));
    EXPECT_TRUE(isNotAc3OrDtsCodec("AAC"));
    // An empty name does not count as some other codec, so this is false for more than the three
    // names in the loop.
    EXPECT_FALSE(isNotAc3OrDtsCodec(""));
    EXPECT_EQ(trimSpacesTabs(" \t a b \t"), "a b");
    EXPECT_EQ(trimSpacesTabs(" \t "), "");
    EXPECT_EQ(trimSpacesTabs("\na\n"), "\na\n");
}

// The extension is the lower-cased text after the last dot of the last path part, with either
// slash ending a directory. For http addresses the query or fragment is cut first, so
// "a.MP3?x=1.2" gives "mp3" and not "2". With no slash after the host, the host itself is
// searched, hence "test". Being known is a separate question: "gz" is extracted but not known.
TEST(Addresses, ExtensionOfAnAddress) {
    const struct {
        const char* address;
        const char* extension;
        bool known;
    } cases[] = {
        {"https://cdn.test/path/a.MP3?x=1.2", "mp3", true},
        {"HTTP://cdn.test/path/a.Mkv#t=1.5", "mkv", true},
        {"/home/u/music.d/track", "", false},
        {"C:\\music.d\\track", "", false},
        {".wav", "wav", true},
        {"archive.tar.gz", "gz", false},
        {"https://cdn.test/stream", "", false},
        {"https://cdn.test", "test", false},
        {"/a/b.", "", false},
        {"/a/b.webm", "webm", true},
        {"/a/b.dts", "dts", true},
        {"/a/b.m3u8", "m3u8", false},
        {"file.mp3?x=1", "mp3?x=1", false},  // not http: the query belongs to the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(addressExtension(c.address), c.extension);
        EXPECT_EQ(isKnownAudioExtension(c.address), c.known);
    }
}

}  // namespace
