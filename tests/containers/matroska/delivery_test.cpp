// PCM delivery through the data-source callbacks: the Opus pre-skip, leading
// silence, the end of the track, the give-up after 32 undecodable frames, a
// FLAC stream that cannot be opened, the format and length answers, and AAC
// through the system decoder with its drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ebmlwriter.h"
#include "logcapture.h"
#include "memsource.h"
#include "mkvtesting.h"
#include "platform/avdecoder.h"

using namespace mkvtest;
using ::testing::HasSubstr;

namespace {

// Decodes the same first packet twice, once through a reader on the file and once through a bare
// reader that is only given the codec fields. The second one applies no pre-skip, which the
// 960-frame check proves, so the test can cut the 312 frames by hand and compare sample for
// sample.
TEST(Delivery, OpusPreSkipIsDroppedFromTheFirstFrame) {
    const std::string path = opusWebm();
    auto reader = openReader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->preSkip, 312);
    const auto packets = MatroskaReader::firstPackets(utf8ToWide(path), 0, 1);
    ASSERT_EQ(packets.size(), 1u);
    // The first packet decoded on its own, without its first 312 frames.
    MatroskaReader alone;
    alone.codecId = "A_OPUS";
    alone.codecPrivate = reader->codecPrivate;
    alone.channels = 2;
    ASSERT_TRUE(alone.setUpTrackDecoder());
    ASSERT_TRUE(alone.decodePacket(packets[0].data(), packets[0].size()));
    ASSERT_EQ(alone.pcmQueue.size(), 960u * 2);
    // The queue is interleaved stereo, so 312 frames are 624 floats. What remains is 960 - 312 =
    // 648 frames, which is the size of the read below.
    const std::vector<float> expected(alone.pcmQueue.begin() + 312 * 2, alone.pcmQueue.end());
    std::vector<float> first(648 * 2);
    ma_uint64 got = 0;
    ASSERT_EQ(readOnce(*reader, first.data(), 648, got), MA_SUCCESS);
    EXPECT_EQ(got, 648u);
    EXPECT_EQ(first, expected);
}

AudioEntry monoPcm() {
    AudioEntry e;
    e.channels = 1;
    return e;
}

std::string pcmOnes(size_t frames) {
    std::string out;
    // Little-endian 16-bit 0x4000 is 16384, and 16384 / 32768 = 0.5. That is exact in a float, so
    // the tests can compare with EXPECT_EQ.
    for (size_t i = 0; i < frames; ++i) out += bytes({0x00, 0x40});  // 0.5
    return out;
}

TEST(Delivery, LeadingSilenceComesFirstAndCounts) {
    testutil::MemoryOpener opener;
    // The block starts at 250 ms, which at 48 kHz is 250 * 48 = 12000 frames of silence. Its 2400
    // frames last another 50 ms and end at the declared duration of 300 ms.
    opener.add("mem://late.mka", file(info(1000000, 300) + tracks({monoPcm()}) +
                                      cluster(0, simpleBlock(1, 250, 0x80, pcmOnes(2400)))));
    auto reader = openReader("mem://late.mka");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->leadingSilenceFrames, 12000u);
    std::vector<float> buf(5000);
    ma_uint64 got = 0;
    // 5000 frames lie wholly inside the silence, so this read must be filled without a decoded
    // sample, and the cursor must count those frames like real ones.
    ASSERT_EQ(readOnce(*reader, buf.data(), 5000, got), MA_SUCCESS);
    EXPECT_EQ(got, 5000u);
    ma_uint64 cursor = 0;
    ma_data_source_get_cursor_in_pcm_frames(reader->dataSource(), &cursor);
    EXPECT_EQ(cursor, 5000u);
    const auto rest = readPcm(*reader);
    ASSERT_EQ(rest.size(), 12000u - 5000 + 2400);
    // 7000 silent frames are left after the first read. Index 6999 is the last of them and 7000
    // the first sample of the block; mono makes a frame index equal to a sample index.
    EXPECT_EQ(rest[12000 - 5000 - 1], 0.0f);
    EXPECT_EQ(rest[12000 - 5000], 0.5f);
    // After the end: nothing, at the end; a read of 0 frames is no error.
    ASSERT_EQ(readOnce(*reader, buf.data(), 100, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(readOnce(*reader, buf.data(), 0, got), MA_SUCCESS);
}

TEST(Delivery, FormatAndLengthAnswers) {
    testutil::MemoryOpener opener;
    // The declared 50 ms and the 2400 PCM frames give the same length at 48 kHz, so the length
    // check at the end holds for either source.
    opener.add("mem://f.mka", file(info(1000000, 50) + tracks({monoPcm()}) + cluster(0, simpleBlock(1, 0, 0x80, pcmOnes(2400)))));
    auto reader = openReader("mem://f.mka");
    ASSERT_TRUE(reader);
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    // 99 is a marker for entries the callback did not write.
    ma_channel map[4] = {99, 99, 99, 99};
    EXPECT_EQ(ma_data_source_get_data_format(reader->dataSource(), &format, &channels, &rate, nullptr, 0), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(rate, 48000u);
    // Goes through the vtable directly, so what happens to the map is the callback's own doing and
    // not that of miniaudio's wrapper.
    EXPECT_EQ(reader->base.vtable->onGetDataFormat(reader->dataSource(), &format, &channels, &rate, map, 0), MA_SUCCESS);
    EXPECT_EQ(map[0], 99) << "capacity 0 leaves the map alone";
    EXPECT_EQ(reader->base.vtable->onGetDataFormat(reader->dataSource(), &format, &channels, &rate, map, 4), MA_SUCCESS);
    EXPECT_EQ(map[0], MA_CHANNEL_MONO);
    ma_uint64 length = 0;
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(reader->dataSource(), &length), MA_SUCCESS);
    EXPECT_EQ(length, 2400u);
}

TEST(Delivery, ThirtyTwoUndecodableFramesInARowEndTheTrack) {
    testutil::LogCapture log;
    std::string blocks;
    // 40 blocks are more than the 32 allowed, so the read ends because of the limit and not
    // because the file ran out. The last relative time, 39 * 20 = 780, fits the signed 16-bit
    // field.
    for (int i = 0; i < 40; ++i) blocks += simpleBlock(1, static_cast<int16_t>(i * 20), 0x80, bytes({0xFF, 0xFF, 0xFF}));
    AudioEntry opus;
    opus.codecId = "A_OPUS";
    testutil::MemoryOpener opener;
    opener.add("mem://junk.webm", file(info() + tracks({opus}) + cluster(0, blocks)));
    auto reader = openReader("mem://junk.webm");
    ASSERT_TRUE(reader);
    float buf[2000];
    ma_uint64 got = 0;
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(reader->gaveUp);
    // The run stops at exactly 32, leaving 8 blocks undecoded. The next read must again report the
    // end, and the message must still be logged only once, so giving up is a lasting state.
    EXPECT_EQ(reader->badPacketRun, 32u);
    EXPECT_EQ(readOnce(*reader, buf, 1000, got), MA_AT_END);
    EXPECT_EQ(log.count("matroska: 32 paketu za sebou nejde dekodovat (A_OPUS) - stopu vzdavam, misto abych cetl cely "
                        "soubor"),
              1u);
}

TEST(Delivery, FlacStreamThatCannotBeOpenedEndsTheTrack) {
    testutil::LogCapture log;
    // STREAMINFO whose block header announces more than the CodecPrivate holds.
    std::string info42 = "fLaC" + bytes({0x80, 0x00, 0x40, 0x00}) + std::string(10, '\0') +
                         bytes({0x0B, 0xB8, 0x02, 0xF0}) + std::string(20, '\0');
    AudioEntry flac;
    flac.codecId = "A_FLAC";
    flac.codecPrivate = info42;
    testutil::MemoryOpener opener;
    opener.add("mem://bad.mka", file(info() + tracks({flac}) + cluster(0, simpleBlock(1, 0, 0x80, "junk"))));
    auto reader = openReader("mem://bad.mka");
    // Opening the file still succeeds; the broken FLAC header shows only when PCM is read. The
    // second read must end the same way without logging again.
    ASSERT_TRUE(reader);
    float buf[1000];
    ma_uint64 got = 0;
    EXPECT_EQ(readOnce(*reader, buf, 500, got), MA_AT_END);
    EXPECT_EQ(readOnce(*reader, buf, 500, got), MA_AT_END);
    EXPECT_EQ(log.count("matroska: FLAC stopu nejde otevrit (hlavicka 42 B)"), 1u);
}

TEST(Delivery, NotOpen) {
    MatroskaReader reader;
    float buf[10];
    // Starts at 5 so that the check for 0 proves the failing call writes the count.
    uint64_t got = 5;
    EXPECT_EQ(reader.readPcmFrames(buf, 10, &got), MA_INVALID_OPERATION);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader.seekToFrame(0), MA_INVALID_OPERATION);
    // Closing must be harmless on a reader that was not opened, and when repeated.
    reader.close();
    reader.close();
}

// ---- AAC through the system decoder ----

// The AAC frames of the ffmpeg fixture in a file of the writer's, with the
// track's CodecPrivate (and Audio values) given by the test.
std::string aacFile(const std::string& codecPrivate, bool withAudio = true) {
    // A count of 0 is used here to fetch every packet of the track, where 1 fetches just the
    // first.
    const auto frames = MatroskaReader::firstPackets(utf8ToWide(aacMka()), 0, 0);
    std::string clusters;
    std::string blocks;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Each AAC frame lasts 1024 samples, and the division rounds down to whole milliseconds.
        // Frame 46 starts at 981 ms and frame 47 at 1002 ms.
        const auto ms = static_cast<int64_t>(i * 1024 * 1000 / 48000);
        blocks += simpleBlock(1, static_cast<int16_t>(ms % 1000), 0x80, std::string(frames[i].begin(), frames[i].end()));
        // Closes the cluster after the last frame, or when the next frame falls in another second.
        // Frames 0 to 46 go into cluster 0, and frame 47 opens cluster 1000 with relative time 2.
        // Relative times thus stay below 1000 and fit in 16 bits.
        if (i + 1 == frames.size() || (i + 1) * 1024 * 1000 / 48000 / 1000 != static_cast<size_t>(ms / 1000)) {
            clusters += cluster(static_cast<uint64_t>(ms / 1000 * 1000), blocks);
            blocks.clear();
        }
    }
    AudioEntry aac;
    aac.codecId = "A_AAC";
    aac.codecPrivate = codecPrivate;
    aac.withAudio = withAudio;
    // 0 makes the writer leave BitDepth out.
    aac.bitDepth = 0;
    return file(info() + tracks({aac}) + clusters);
}

// Object type 2, 48 kHz, then the channel configuration field.
const std::string kLcStereo = bytes({0x11, 0x90});
// Channel configuration 0 with a program_config_element of one front CPE (stereo).
const std::string kPceStereo = bytes({0x11, 0x80, 0x04, 0xC4, 0x00, 0x00, 0x20, 0x00});
// Channel configuration 0 with two front CPEs: four front channels, no table layout.
const std::string kPceFourFront = bytes({0x11, 0x80, 0x04, 0xC8, 0x00, 0x00, 0x21, 0x10, 0x00});
// AAC Main, 48 kHz, stereo.
const std::string kMainStereo = bytes({0x09, 0x90});

TEST(AacDelivery, PlainConfigurationOpensDirectly) {
    testutil::MemoryOpener opener;
    opener.add("mem://aac.mka", aacFile(kLcStereo));
    auto reader = openReader("mem://aac.mka");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->mfActive);
    EXPECT_EQ(reader->framesToDrop, 0u);
    EXPECT_EQ(reader->DataSource::channels(), 2u);
    const auto ours = readPcm(*reader);
    // The frames are the fixture's own in a new container, so the decoded samples must be
    // identical.
    const auto ref = readPcm(*openReader(aacMka()));
    EXPECT_EQ(ours, ref);
}

TEST(AacDelivery, RateAndChannelsFromTheConfiguration) {
    testutil::MemoryOpener opener;
    // Without an Audio element, the rate and the channel count can come only from the
    // CodecPrivate.
    opener.add("mem://bare.mka", aacFile(kLcStereo, false));
    auto reader = openReader("mem://bare.mka");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->DataSource::channels(), 2u);
    EXPECT_EQ(reader->DataSource::sampleRate(), 48000u);
}

TEST(AacDelivery, TailIsDrainedAtTheEnd) {
    platform::ScopedStrictAudioDecoders strict;  // output lags one frame behind input
    testutil::MemoryOpener opener;
    opener.add("mem://aac.mka", aacFile(kLcStereo));
    auto reader = openReader("mem://aac.mka");
    ASSERT_TRUE(reader);
    const auto frames = MatroskaReader::firstPackets(u"mem://aac.mka", 0, 0).size();
    // Every packet must yield 1024 stereo frames. With output one frame behind input, a missing
    // drain would leave the result 2048 floats short.
    EXPECT_EQ(readPcm(*reader).size(), frames * 1024 * 2);
}

TEST(AacDelivery, PceWithATableLayoutIsRebuilt) {
    testutil::LogCapture log;
    platform::ScopedStrictAudioDecoders strict;
    testutil::MemoryOpener opener;
    opener.add("mem://pce.mka", aacFile(kPceStereo));
    auto reader = openReader("mem://pce.mka");
    ASSERT_TRUE(reader);
    EXPECT_THAT(log.text(), HasSubstr("matroska: AAC ma rozlozeni v PCE, ale odpovida konfiguraci 2 (2 kanalu) - "
                                      "prestavuji hlavicku a dekoduji vlastni cestou"));
    // One AAC frame of decoder output is waiting to be discarded. Nothing has been read yet, so
    // the seek below meets the full count and must leave 0, not 1024 or 2048.
    EXPECT_EQ(reader->framesToDrop, 1024u);
    // A seek's parse reopens without adding the discard again.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader->dataSource(), 0), MA_SUCCESS);
    EXPECT_EQ(reader->framesToDrop, 0u);
}

TEST(AacDelivery, PceWithoutATableLayoutIsRefused) {
    testutil::LogCapture log;
    platform::ScopedStrictAudioDecoders strict;
    testutil::MemoryOpener opener;
    opener.add("mem://pce4.mka", aacFile(kPceFourFront));
    // Refusal comes at opening, unlike the bad FLAC header, which lets the file open and fails on
    // the first read. The two elements in the message are the two channel pairs that make four
    // channels.
    EXPECT_FALSE(openReader("mem://pce4.mka"));
    EXPECT_THAT(log.text(), HasSubstr("matroska: AAC ma rozlozeni kanalu v PCE, ktere neodpovida zadne tabulkove "
                                      "konfiguraci (4 kanalu, 2 prvku) - systemovy dekoder to neumi, stopu neotviram"));
}

TEST(AacDelivery, MainProfileIsReadAsLc) {
    testutil::LogCapture log;
    platform::ScopedStrictAudioDecoders strict;
    testutil::MemoryOpener opener;
    // Only the CodecPrivate claims Main; the payload is the same frames that the other tests
    // decode as LC.
    opener.add("mem://main.mka", aacFile(kMainStereo));
    auto reader = openReader("mem://main.mka");
    ASSERT_TRUE(reader);
    EXPECT_THAT(log.text(), HasSubstr("matroska: AAC hlasi profil Main (Windows ho neumi), cte se jako LC - dekoduje se"));
    EXPECT_EQ(reader->framesToDrop, 1024u);
    EXPECT_FALSE(readPcm(*reader, 4096).empty());
}

}  // namespace
