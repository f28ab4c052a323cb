// The whole-track HE-AAC path: stopped by its decoder's availability test on
// the way from the AAC set-up, and its later steps driven directly (the own
// HE-AAC decoder reports itself unavailable): the refusal of remote sources,
// the unavailable decoder remembered for the file, and PCM from the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "mediainfo/switches.h"
#include "mkvtesting.h"
#include "platform/clock.h"

using namespace mkvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each test has a file of its own: the cache remembers one file and track for
// the whole process.
std::string aacFixture(const std::string& name) { return fixture(name, stereo() + "-c:a aac -b:a 128k"); }

std::unique_ptr<MatroskaReader> probed(const std::string& path) {
    auto reader = std::make_unique<MatroskaReader>();
    if (!reader->openForProbe(utf8ToWide(path), 0)) return nullptr;
    return reader;
}

// What the cache holds for the file's first track in Matroska.
const char* storedFailure(const std::string& path) {
    auto reader = openByteReader(utf8ToWide(path), nullptr);
    audio::AacHeCache cache(reader->source.get(), 1, 0);
    return cache.failure();
}

struct SystemDecoderOff {
    SystemDecoderOff() { setMediaFoundationDisabled(true); }
    ~SystemDecoderOff() { setMediaFoundationDisabled(false); }
};

TEST(MatroskaHeAac, TheAvailabilityTestRefusesTheTrackSilently) {
    testutil::LogCapture log;
    const std::string path = aacFixture("heaac_gate.mka");
    {
        // Without the system decoder an LC track goes to the whole-track path.
        SystemDecoderOff off;
        EXPECT_FALSE(openReader(path));
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("HE-AAC")));
    EXPECT_EQ(storedFailure(path), nullptr);
    auto reader = probed(path);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->predecodeHeAac(reader->codecPrivate));
    EXPECT_EQ(reader->wholeTrackPcm, nullptr);
    EXPECT_THAT(log.text(), Not(HasSubstr("HE-AAC")));
}

TEST(MatroskaHeAac, OnlyALocalFileIsDecoded) {
    testutil::LogCapture log;
    const std::string path = aacFixture("heaac_remote.mka");
    auto reader = probed(path);
    ASSERT_TRUE(reader);
    for (const char16_t* remote : {u"//server/share/a.mka", u"\\\\server\\share\\a.mka", u"https://host/a.mka"}) {
        reader->path = remote;
        EXPECT_FALSE(reader->decodeWholeTrackHeAac(reader->codecPrivate));
        EXPECT_EQ(log.count("Matroska AAC: vlastni dekoder HE-AAC, odmitnut: zdroj nedava uplnou lokalni stopu - " +
                            wideToUtf8(remote)),
                  1u);
    }
    EXPECT_EQ(storedFailure(path), nullptr);  // refused before the cache
}

TEST(MatroskaHeAac, TheUnavailableDecoderIsRememberedForTheFile) {
    testutil::LogCapture log;
    platform::FakeClock clock;
    const std::string path = aacFixture("heaac_refused.mka");
    auto reader = probed(path);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->decodeWholeTrackHeAac(reader->codecPrivate));
    EXPECT_EQ(log.count("Matroska AAC: vlastni dekoder HE-AAC, odmitnut: dekoder neni dostupny - " + path), 1u);
    EXPECT_STREQ(storedFailure(path), "dekoder neni dostupny");
    // A lasting failure: still remembered after the 30 s of a temporary one.
    clock.advance(31000);
    auto again = probed(path);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->decodeWholeTrackHeAac(again->codecPrivate));
    EXPECT_EQ(log.count("Matroska AAC: vlastni dekoder HE-AAC, odmitnut bez dekodovani (uz selhal): dekoder neni "
                        "dostupny - " +
                        path),
              1u);
    EXPECT_EQ(log.count("odmitnut: dekoder neni dostupny"), 1u);
    EXPECT_EQ(again->wholeTrackPcm, nullptr);
}

TEST(MatroskaHeAac, PcmInTheCacheIsAttached) {
    testutil::LogCapture log;
    const std::string path = aacFixture("heaac_cached.mka");
    auto reader = probed(path);
    ASSERT_TRUE(reader);
    auto pcm = std::make_shared<zdsp::AacHePcm>();
    pcm->sampleRate = 44100;
    pcm->channels = 2;
    pcm->samples.assign(10000 * 2, 0.25f);
    {
        audio::AacHeCache cache(reader->source->source.get(), 1, 0);
        cache.store(pcm);
    }
    ASSERT_TRUE(reader->decodeWholeTrackHeAac(reader->codecPrivate));
    EXPECT_EQ(reader->wholeTrackPcm, pcm);
    EXPECT_EQ(reader->channels, 2u);
    EXPECT_EQ(reader->sampleRate, 44100u);
    EXPECT_EQ(log.count("Matroska AAC: vlastni dekoder HE-AAC, z mezipameti, 44100 Hz, 2 kan., 10000 snimku - " + path),
              1u);
    // A seek with attached PCM only moves the cursor, up to the length.
    reader->lengthInFrames = 10000;
    EXPECT_EQ(reader->seekToFrame(20000), MA_SUCCESS);
    EXPECT_EQ(reader->cursorFrames, 10000u);
}

}  // namespace
