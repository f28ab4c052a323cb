// The whole-track HE-AAC path, called directly (no decoder object of this
// program leads a track there): its refusals, the remembered failure, and a
// track played from PCM that the cache holds.
#include <gtest/gtest.h>

#include "mp4fixtures.h"

namespace {

using namespace mp4test;

// Reads through the read body (the whole-track path is entered directly here,
// so the reader is not a published data source).
std::vector<float> readBody(Mp4Audio& r, uint64_t maxFrames = UINT64_MAX) {
    std::vector<float> all, block(1000 * 2);
    while (all.size() / 2 < maxFrames) {
        uint64_t got = 0;
        r.readPcmFrames(block.data(), std::min<uint64_t>(1000, maxFrames - all.size() / 2), got);
        if (got == 0) break;
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got * 2));
    }
    return all;
}

// The AAC fixture opened for listing on track 0 (its sample list built).
std::unique_ptr<Mp4Audio> listed(const std::string& path) {
    auto r = std::make_unique<Mp4Audio>();
    if (!r->openTrack(utf8ToWide(path), 0)) return nullptr;
    return r;
}

TEST(Mp4HeAac, NetworkSharesAndMissingTimescalesAreRefusedFirst) {
    testutil::LogCapture log;
    auto r = listed(aacM4a());
    ASSERT_NE(r, nullptr);
    r->address = u"//server/share/song.m4a";
    EXPECT_FALSE(r->predecodeHeAac(r->tracks[0], 0));
    EXPECT_EQ(log.count("MP4 AAC: vlastni dekoder HE-AAC, odmitnut: vzdaleny zdroj - //server/share/song.m4a"), 1u);
    r->address = u"\\\\server\\share\\song.m4a";
    EXPECT_FALSE(r->predecodeHeAac(r->tracks[0], 0));
    Mp4Track noTimescale = r->tracks[0];
    noTimescale.timescale = 0;
    r->address = utf8ToWide(aacM4a());
    EXPECT_FALSE(r->predecodeHeAac(noTimescale, 0));
    EXPECT_EQ(log.count("odmitnut: chybi casova zakladna - "), 1u);
    // None of these reached the cache.
    audio::AacHeCache cache(r->reader->source.get(), 0, 0);
    EXPECT_EQ(cache.failure(), nullptr);
}

TEST(Mp4HeAac, TheUnavailableDecoderIsRememberedAsAPermanentFailure) {
    testutil::LogCapture log;
    const std::string path = aacM4a();
    auto r = listed(path);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->predecodeHeAac(r->tracks[0], 0));
    EXPECT_EQ(log.count("MP4 AAC: vlastni dekoder HE-AAC, odmitnut: dekoder neni dostupny - " + path), 1u);
    auto again = listed(path);
    EXPECT_FALSE(again->predecodeHeAac(again->tracks[0], 0));
    EXPECT_EQ(log.count("MP4 AAC: vlastni dekoder HE-AAC, odmitnut bez dekodovani (uz selhal): dekoder neni dostupny - " +
                        path),
              1u);
}

// PCM of `frames` frames of stereo at 44100 Hz whose frame i holds i and -i.
std::shared_ptr<zdsp::AacHePcm> rampPcm(size_t frames) {
    auto pcm = std::make_shared<zdsp::AacHePcm>();
    pcm->sampleRate = 44100;
    pcm->channels = 2;
    for (size_t i = 0; i < frames; ++i) {
        pcm->samples.push_back(float(i));
        pcm->samples.push_back(-float(i));
    }
    return pcm;
}

TEST(Mp4HeAac, PcmFromTheCachePlaysAfterTheEditSkipAndSeeks) {
    testutil::LogCapture log;
    const std::string path = aacM4a();
    auto r = listed(path);
    ASSERT_NE(r, nullptr);
    {
        audio::AacHeCache cache(r->reader->source.get(), 0, 0);
        cache.store(rampPcm(10000));
    }
    r->currentTrack = 0;
    // The stts length of 9000 trims the decoder's tail of 1000 frames.
    ASSERT_TRUE(r->predecodeHeAac(r->tracks[0], 9000));
    EXPECT_EQ(log.count("MP4 AAC: vlastni dekoder HE-AAC, z mezipameti, 44100 Hz, 2 kan., " +
                        std::to_string(r->samples.size()) + " paketu - " + path),
              1u);
    EXPECT_EQ(r->skipTotal, 1024u);
    EXPECT_EQ(r->lengthFrames, 9000u - 1024u);
    const std::vector<float> all = readBody(*r);
    ASSERT_EQ(all.size(), (9000u - 1024u) * 2);
    EXPECT_EQ(all[0], 1024.0f);
    EXPECT_EQ(all.back(), -8999.0f);
    ASSERT_EQ(r->seekToFrame(100), 0);
    EXPECT_EQ(readBody(*r, 1)[0], 1124.0f);
    ASSERT_EQ(r->seekToFrame(1000000), 0);
    EXPECT_EQ(r->cursorFrames, r->lengthFrames);
}

TEST(Mp4HeAac, AnEditBeyondTheDecodedLengthIsRefused) {
    testutil::LogCapture log;
    auto r = listed(aacM4a());
    ASSERT_NE(r, nullptr);
    {
        audio::AacHeCache cache(r->reader->source.get(), 0, 0);
        cache.store(rampPcm(1000));  // shorter than the edit skip of 1024
    }
    r->currentTrack = 0;
    EXPECT_FALSE(r->predecodeHeAac(r->tracks[0], 0));
    EXPECT_EQ(log.count("odmitnut: edit list je za koncem stopy - "), 1u);
    EXPECT_EQ(r->hePcm, nullptr);
}

}  // namespace
