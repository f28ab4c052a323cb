/*
 * Checks the FLV reader from tag scan to decoded samples, with ffmpeg's decode as the reference.
 * Some files are used as they are; others are put together tag by tag, so that timestamps, script
 * durations and codec configurations are known exactly. Opening indexes some of the audio tags and
 * works out a length, and seeks use that index, extend it or walk back from the end of the file.
 * Several tests therefore look at the index as well as at the sound.
 */
#include "containers/flv/flvdemuxer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flvtesting.h"
#include "logcapture.h"
#include "memsource.h"
#include "readpcm.h"
#include "refdecode.h"
#include "testutil.h"

namespace {

using flvtest::openFlv;
using flvtest::RawTag;
using testutil::compareAudio;
using testutil::readPcm;

// The MPEG-audio frame decoder gives 16-bit samples.
constexpr float kMp3Tolerance = 2.5f / 32768;

std::string written(const testutil::TempDir& dir, const std::string& name, const std::string& bytes) {
    testutil::writeFile(dir.file(name), bytes);
    return dir.file(name);
}

TEST(FlvReader, AacDecodesLikeFfmpeg) {
    const std::string path = flvtest::aacFlv();
    auto reader = openFlv(path);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->systemAacInUse());
    EXPECT_EQ(reader->channels(), 2u);
    EXPECT_EQ(reader->sampleRate(), 44100u);
    const std::vector<float> ref = testutil::referenceDecode(path);
    const std::vector<float> ours = readPcm(*reader);
    EXPECT_EQ(ours.size(), ref.size());
    // AAC is compared with a tolerance of 0, unlike MP3, where the two decoders may differ by
    // rounding.
    const auto match = compareAudio(ours, ref, 2, 0.0f);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, 0);
    // The last tag's time at the rate: within a frame of what decodes.
    EXPECT_NEAR(static_cast<double>(reader->lengthFrames()), static_cast<double>(ours.size() / 2), 2048.0);
}

TEST(FlvReader, Mp3DecodesLikeFfmpeg) {
    const std::string path = flvtest::mp3Flv();
    auto reader = openFlv(path);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->systemAacInUse());
    EXPECT_EQ(reader->channels(), 2u);
    EXPECT_EQ(reader->sampleRate(), 44100u);
    const auto match = compareAudio(readPcm(*reader), testutil::referenceDecode(path), 2, kMp3Tolerance, 1152, 44100);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, 0);
}

// Reads `frames` frames after a seek to `frame`.
std::vector<float> afterSeek(FlvDemuxer& reader, uint64_t frame, uint64_t frames) {
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed seek is recorded
    // and the read still runs.
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), frame), MA_SUCCESS);
    EXPECT_EQ(testutil::cursorOf(reader), frame);
    return readPcm(reader, frames);
}

TEST(FlvReader, SeeksLandWithinAMillisecond) {
    for (const std::string& path : {flvtest::aacFlv(), flvtest::mp3Flv()}) {
        SCOPED_TRACE(path);
        auto reader = openFlv(path);
        ASSERT_TRUE(reader);
        const std::vector<float> ref = testutil::referenceDecode(path);
        const float tolerance = reader->systemAacInUse() ? 0.0f : kMp3Tolerance;
        // The targets fall, so the second and third seeks go backwards from where the last read
        // stopped.
        for (uint64_t frame : {uint64_t{120000}, uint64_t{50000}, uint64_t{1000}}) {
            SCOPED_TRACE(frame);
            const std::vector<float> got = afterSeek(*reader, frame, 8192);
            ASSERT_EQ(got.size(), 8192u * 2);
            // Tag times are whole milliseconds (44 frames here); the tags before
            // the target's prime the decoder.
            const auto match = compareAudio(got, testutil::framesFrom(ref, 2, frame), 2, tolerance, 44, 8000);
            EXPECT_TRUE(match.matched) << match.describe();
        }
        // Frame 0 lands on the first tag and drops nothing.
        const std::vector<float> start = afterSeek(*reader, 0, 4096);
        const auto match = compareAudio(start, ref, 2, reader->systemAacInUse() ? 0.0f : kMp3Tolerance);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(match.offsetFrames, 0);
    }
}

TEST(FlvReader, SeekNearTheEndWalksBackInsteadOfIndexing) {
    const std::string path = flvtest::longAacFlv();
    auto reader = openFlv(path);
    ASSERT_TRUE(reader);
    // Opening must leave most of the file unindexed, or the checks below could not show that the
    // seek added nothing.
    const size_t indexedAtOpen = reader->audioIndex().size();
    EXPECT_LT(indexedAtOpen, 10u);
    const std::vector<float> ref = testutil::referenceDecode(path);
    // 57 s at 44.1 kHz is frame 2513700.
    const uint64_t frame = 57 * 44100;
    const std::vector<float> got = afterSeek(*reader, frame, 8192);
    EXPECT_EQ(reader->audioIndex().size(), indexedAtOpen);
    EXPECT_FALSE(reader->indexComplete());
    const auto match = compareAudio(got, testutil::framesFrom(ref, 1, frame), 1, 0.0f, 44, 8000);
    EXPECT_TRUE(match.matched) << match.describe();
    // A seek into the first half extends the index up to its target only.
    afterSeek(*reader, 10 * 44100, 100);
    // 10 s is 10000 ms, so the last entry has to stay below 11000. With 1024 samples, or 23.2 ms,
    // to a tag, about 430 tags lie before the target, well over 100.
    EXPECT_GT(reader->audioIndex().size(), 100u);
    EXPECT_LT(reader->audioIndex().back().timestamp, 11000u);
}

// Wraps each frame in a tag of its own, starting at frames[0]; tag i gets the time firstMs + i *
// stepMs. If there are fewer frames than count, there are fewer tags.
std::string mp3Tags(const std::vector<std::string>& frames, uint32_t firstMs, uint32_t stepMs, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < frames.size(); ++i)
        out += flvtest::tag(kFlvTagAudio, firstMs + static_cast<uint32_t>(i) * stepMs, flvtest::mp3Data(frames[i]));
    return out;
}

TEST(FlvReader, LengthFromTheLastAudioTag) {
    testutil::TempDir dir;
    // An MP3 frame of 1152 samples lasts 26.1 ms at 44.1 kHz, hence the step of 26 ms used below.
    const auto frames = flvtest::mp3Frames("flv_frames_44k.mp3", 2, 44100);
    // A last audio tag at 60,000 ms.
    const std::string bytes = flvtest::fileHeader() + mp3Tags(frames, 0, 26, 20) +
                              flvtest::tag(kFlvTagAudio, 60000, flvtest::mp3Data(frames[20]));
    auto reader = openFlv(written(dir, "last.flv", bytes));
    ASSERT_TRUE(reader);
    // 60000 ms * 44100 / 1000 = 2646000. The length comes from the last timestamp, not from the 21
    // frames that are really there.
    EXPECT_EQ(reader->lengthFrames(), 2646000);
    // The same file cut inside its last tag: the tail walk fails at once, the
    // whole file is indexed, and the last whole tag gives the length.
    auto cut = openFlv(written(dir, "cut.flv", bytes.substr(0, bytes.size() - 100)));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->indexComplete());
    EXPECT_EQ(cut->audioIndex().size(), 20u);
    // The 20 whole tags have times from 0 to 19 * 26 = 494 ms, which gives 21785 frames. The
    // duration of the last tag's own frame is not added.
    EXPECT_EQ(cut->lengthFrames(), static_cast<int64_t>(19 * 26) * 44100 / 1000);
}

TEST(FlvReader, LengthFromTheScriptDuration) {
    testutil::TempDir dir;
    const auto frames = flvtest::mp3Frames("flv_frames_48k.mp3", 2, 48000);
    // The audio tags all have time 0, so no length can be taken from them. Of the three script
    // durations the 0 is passed over and the first useful one, 12.5, is kept against the later 99:
    // 12.5 s * 48000 = 600000 frames.
    const std::string bytes = flvtest::fileHeader() +
                              flvtest::tag(kFlvTagScript, 0, flvtest::scriptWithDuration(0)) +
                              flvtest::tag(kFlvTagScript, 0, flvtest::scriptWithDuration(12.5)) +
                              flvtest::tag(kFlvTagScript, 0, flvtest::scriptWithDuration(99)) + mp3Tags(frames, 0, 0, 10);
    auto reader = openFlv(written(dir, "script.flv", bytes));
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->scriptDuration(), 12.5);
    EXPECT_EQ(reader->lengthFrames(), 600000);
}

TEST(FlvReader, Mp3WhoseChannelCountChangesKeepsTheFirstLayout) {
    testutil::TempDir dir;
    const auto stereo = flvtest::mp3Frames("flv_frames_44k.mp3", 2, 44100);
    const auto mono = flvtest::mp3Frames("flv_frames_44k_mono.mp3", 1, 44100);
    const auto rate48 = flvtest::mp3Frames("flv_frames_48k.mp3", 2, 48000);
    // Several frames of another layout in one tag, and whole tags of them.
    std::string packed;
    for (int i = 0; i < 8; ++i) packed += mono[static_cast<size_t>(i)];
    // The timestamps keep rising through the changes: stereo from 0 to 234 ms, the packed tag at
    // 260, mono from 300 to 794, 48 kHz from 900 to 1116, and stereo again from 1200.
    const std::string bytes = flvtest::fileHeader() + mp3Tags(stereo, 0, 26, 10) +
                              flvtest::tag(kFlvTagAudio, 260, flvtest::mp3Data(packed)) + mp3Tags(mono, 300, 26, 20) +
                              mp3Tags(rate48, 900, 24, 10) + mp3Tags(stereo, 1200, 26, 10);
    auto reader = openFlv(written(dir, "changing.flv", bytes));
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->channels(), 2u);
    ASSERT_EQ(reader->sampleRate(), 44100u);
    const std::vector<float> pcm = readPcm(*reader, 0, 333);
    // Only the 20 stereo frames at 44.1 kHz play.
    EXPECT_EQ(pcm.size(), 20u * 1152 * 2);
}

TEST(FlvReader, UnknownSizeAndStrangersAreRefused) {
    testutil::MemoryOpener opener;
    opener.add("http://memory.test/live.flv", testutil::readFile(flvtest::aacFlv()), false);
    opener.add("mem://a.flv", testutil::readFile(flvtest::aacFlv()));
    opener.add("mem://junk.flv", std::string(1000, 'F'));
    opener.add("mem://tiny.flv", "FLV\x01\x04\x00\x00\x00");
    // This one has a proper file header but no audio tag at all.
    opener.add("mem://video.flv", flvtest::fileHeader() + flvtest::tag(kFlvTagVideo, 0, "\x17\x00\x00\x00\x00"));
    EXPECT_FALSE(openFlv("http://memory.test/live.flv"));
    EXPECT_FALSE(openFlv("mem://junk.flv"));
    EXPECT_FALSE(openFlv("mem://tiny.flv"));
    EXPECT_FALSE(openFlv("mem://video.flv"));
    EXPECT_TRUE(openFlv("mem://a.flv"));
}

TEST(FlvTrackList, OneTrackWithItsCodec) {
    std::vector<AudioTrackInfo> tracks = listFlvAudioTracks(utf8ToWide(flvtest::aacFlv()));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].index, 0);
    EXPECT_EQ(tracks[0].codec, "AAC");
    EXPECT_EQ(tracks[0].channels, 2);
    EXPECT_EQ(tracks[0].sampleRate, 44100);
    EXPECT_TRUE(tracks[0].playable);
    tracks = listFlvAudioTracks(utf8ToWide(flvtest::mp3Flv()));
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].codec, "MP3");
    EXPECT_TRUE(listFlvAudioTracks(u"/no/such/file.flv").empty());
}

TEST(FlvScan, QuickScanStopsAtTheFirstUsefulAudioTag) {
    FlvDemuxer aac;
    // openBytes and scanTags are called directly here, so that the index can be looked at after
    // the quick scan alone.
    ASSERT_TRUE(aac.openBytes(utf8ToWide(flvtest::aacFlv())));
    ASSERT_TRUE(aac.scanTags(true));
    EXPECT_EQ(aac.audioIndex().size(), 1u);  // the configuration tag
    FlvDemuxer mp3;
    ASSERT_TRUE(mp3.openBytes(utf8ToWide(flvtest::mp3Flv())));
    ASSERT_TRUE(mp3.scanTags(true));
    EXPECT_EQ(mp3.audioIndex().size(), 1u);
    // The largest 32-bit timestamp: no tag can lie beyond it, so the index runs to the end of the
    // file.
    mp3.extendIndexTo(0xFFFFFFFF);
    EXPECT_TRUE(mp3.indexComplete());
    size_t audioTags = 0;
    // The tags are counted by the test helper's own parser, independently of the demuxer's index.
    for (const RawTag& t : flvtest::tagsOf(testutil::readFile(flvtest::mp3Flv())))
        if (t.type == kFlvTagAudio) ++audioTags;
    EXPECT_EQ(mp3.audioIndex().size(), audioTags);
}

// An AudioSpecificConfig with channel configuration 0 and a program config
// element of the given front elements (true: a channel pair).
std::string pceConfig(const std::vector<bool>& front) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    // Appends the low n bits of v, highest bit first, and writes a byte whenever eight are
    // collected. After put(2, 5) and put(4, 4) the bits are 00010 0100: 0x12 is written and one 0
    // bit waits in acc.
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++bits == 8) {
                out.push_back(static_cast<char>(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    put(2, 5);  // AAC LC
    put(4, 4);  // 44100 Hz
    put(0, 4);  // channel configuration 0
    put(0, 3);  // frame length, core coder, extension
    put(0, 4), put(1, 2), put(4, 4);  // PCE: tag, object type, rate index
    // The element counts in the order the format sets: front, side, back, LFE, associated data,
    // coupling. Only front elements are used.
    put(static_cast<uint32_t>(front.size()), 4), put(0, 4), put(0, 4), put(0, 2), put(0, 3), put(0, 4);
    put(0, 3);  // no mixdowns
    // One bit tells a pair from a single channel, then four bits give the element's tag; the index
    // serves as tag, so no two are alike.
    for (size_t i = 0; i < front.size(); ++i) put(front[i] ? 1 : 0, 1), put(static_cast<uint32_t>(i), 4);
    put(0, 8);  // comment field bytes
    // put writes whole bytes only, so without this padding the last bits would be lost. One front
    // element makes 63 bits, padded to 64; four make 78, padded to 80.
    if (bits > 0) put(0, 8 - bits);
    return out;
}

std::string withConfig(const std::string& config) {
    std::vector<RawTag> tags = flvtest::tagsOf(testutil::readFile(flvtest::aacFlv()));
    for (RawTag& t : tags)
        if (t.type == kFlvTagAudio && t.data.size() > 1 && t.data[1] == 0) t.data = flvtest::aacConfig({}) + config;
    return flvtest::fileOf(tags);
}

TEST(FlvReader, AacLayoutInAProgramConfigElement) {
    testutil::TempDir dir;
    testutil::LogCapture log;
    // One front pair is plain stereo, which table entry 2 also describes. The audio tags are
    // untouched, so the decode must equal that of the original file.
    auto reader = openFlv(written(dir, "pce.flv", withConfig(pceConfig({true}))));
    ASSERT_TRUE(reader);
    EXPECT_THAT(log.text(), testing::HasSubstr(
                                "flv: AAC ma rozlozeni v PCE, ale odpovida konfiguraci 2 (2 kanalu) - prestavuji hlavicku"));
    const std::vector<float> ref = testutil::referenceDecode(flvtest::aacFlv());
    EXPECT_TRUE(compareAudio(readPcm(*reader), ref, 2, 0.0f).matched);
    // Seeks reopen the decoder with the rebuilt configuration.
    const std::vector<float> got = afterSeek(*reader, 88200, 8192);
    EXPECT_TRUE(compareAudio(got, testutil::framesFrom(ref, 2, 88200), 2, 0.0f, 44, 8000).matched);

    // Four single front channels have the same channel count as table entry 4, but that one is
    // made of a single, a pair and a single, so nothing in the table fits.
    EXPECT_FALSE(openFlv(written(dir, "odd.flv", withConfig(pceConfig({false, false, false, false})))));
    EXPECT_THAT(log.text(), testing::HasSubstr("flv: AAC ma rozlozeni kanalu v PCE, ktere neodpovida zadne tabulkove "
                                               "konfiguraci (4 kanalu, 4 prvku) - stopu neotviram"));
}

}  // namespace
