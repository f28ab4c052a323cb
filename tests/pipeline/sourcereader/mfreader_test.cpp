// The system reader as the Media Foundation backend's data source: the MP4
// priming it drops itself (edit lists, multichannel AAC without one) exactly
// once, sample-exact seeks in trimmed files, the length of Windows Media
// files, the stream it falls back to, and the files it plays.
#include "pipeline/sourcereader/mfreader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "logcapture.h"
#include "mftesting.h"
#include "readpcm.h"
#include "refdecode.h"

namespace {

using mftest::BackendSource;
using testutil::compareAudio;
using testutil::referenceDecode;

// ffmpeg's decode without the edit list: the samples as the track stores them.
std::vector<float> rawDecode(const std::string& path) {
    return referenceDecode(path, {.inputOptions = "-ignore_editlist 1"});
}

TEST(MfReader, AnAacM4aDropsItsEditListPrimingOnce) {
    const std::string path = mftest::aacM4a();
    testutil::LogCapture log;
    BackendSource source(path);
    ASSERT_EQ(source.result(), MA_SUCCESS);
    containers::DataSource& reader = source.reader();
    EXPECT_EQ(reader.channels(), 2u);
    EXPECT_EQ(reader.sampleRate(), 44100u);
    // The edit's duration caps the length: 2 s.
    EXPECT_EQ(reader.lengthFrames(), 88200);
    EXPECT_EQ(log.count("MP4: seznam uprav rika zahodit 1024 vzorku (MF to ignoruje) - " + path), 1u) << log.text();
    ma_result last = MA_SUCCESS;
    const std::vector<float> ours = testutil::readPcm(reader, 0, 4096, &last);
    EXPECT_EQ(last, MA_AT_END);
    EXPECT_EQ(ours.size(), 88200u * 2);
    // ffmpeg applies the edit list itself: the same samples from the first frame on.
    const auto match = compareAudio(ours, referenceDecode(path), 2, 0.0f, 2048, 88200);
    EXPECT_TRUE(match.matched) << match.describe();
    EXPECT_EQ(match.offsetFrames, 0);
}

TEST(MfReader, AnEditOf2112FramesIsDroppedAndSeeksCountFromIt) {
    const std::string path = mftest::withEditMediaTime(mftest::aacM4a(), 2112, "mf-edit2112.m4a");
    testutil::LogCapture log;
    BackendSource source(path);
    ASSERT_EQ(source.result(), MA_SUCCESS);
    EXPECT_EQ(log.count("MP4: seznam uprav rika zahodit 2112 vzorku (MF to ignoruje) - " + path), 1u) << log.text();
    const std::vector<float> raw = rawDecode(path);
    containers::DataSource& reader = source.reader();
    // The track holds 89224 frames; the edit's 2 s are within 4096 of what follows the skip.
    EXPECT_EQ(reader.lengthFrames(), 89224 - 2112);
    const std::vector<float> start = testutil::readPcm(reader, 10000);
    auto match = compareAudio(start, testutil::framesFrom(raw, 2, 2112), 2, 0.0f, 0, 10000);
    EXPECT_TRUE(match.matched) << match.describe();
    // A seek to F delivers the frame that was at F + 2112 in the decoded stream.
    for (const uint64_t frame : {uint64_t{30000}, uint64_t{1000}, uint64_t{70001}}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), frame), MA_SUCCESS);
        EXPECT_EQ(testutil::cursorOf(reader), frame);
        const std::vector<float> after = testutil::readPcm(reader, 4096);
        ASSERT_EQ(after.size(), 4096u * 2);
        match = compareAudio(after, testutil::framesFrom(raw, 2, frame + 2112), 2, 1e-3f, 0, 4096);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(testutil::cursorOf(reader), frame + 4096);
    }
}

TEST(MfReader, ASeekIntoThePrimingOfATrimmedFileStartsAtTheBeginningAndDrops) {
    const std::string path = mftest::aacM4a();
    BackendSource source(path);
    ASSERT_EQ(source.result(), MA_SUCCESS);
    containers::DataSource& reader = source.reader();
    testutil::readPcm(reader, 20000);
    // 1000 + the 1024 frames of priming lie within the 4096 frames of pre-roll.
    // (libav's AAC decoder after a flush differs from a fresh one by a little
    // in the first frames.)
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), 1000), MA_SUCCESS);
    const std::vector<float> after = testutil::readPcm(reader, 8192);
    const auto match = compareAudio(after, testutil::framesFrom(referenceDecode(path), 2, 1000), 2, 1e-3f, 0, 8192);
    EXPECT_TRUE(match.matched) << match.describe();
}

// A seek through the backend's reader, against its own read from the start.
// In MP4 files the reader seeks the source reader 4096 frames early and drops
// up to the target by the first sample's time stamp: the output from the
// target on is the read from the start (within the noise AAC's and AC-3's
// decoders draw afresh after a restart). In other files it plays from where
// the source reader lands for the target's time: at or before the target, by
// up to a frame, and in WMA by two frames more (its decoder gives nothing for
// the first two packets, so the first sample, frame 0 here, is stamped 92.9 ms).
TEST(MfReader, ASeekInEveryCodecPlaysOnFromTheTargetOrJustBefore) {
    const std::string sweep =
        "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*(300+400*t)*t)*(0.6+0.4*sin(2*PI*1.3*t))|0.3*sin(2*PI*(900-150*t)*t)"
        ":s=44100:d=3' ";
    const struct {
        const char* name;
        const char* args;
        bool exact;
        float tolerance;
    } cases[] = {
        {"mf-sk-aac.m4a", "-c:a aac -b:a 128k", true, 1e-3f},
        {"mf-sk-mp3.mp4", "-c:a libmp3lame -b:a 128k", true, 0.0f},
        {"mf-sk-flac.mp4", "-c:a flac -strict -2", true, 0.0f},
        {"mf-sk-alac.m4a", "-c:a alac", true, 0.0f},
        {"mf-sk-ac3.mp4", "-c:a ac3", true, 1e-3f},
        {"mf-sk-mp3.avi", "-c:a libmp3lame -b:a 128k", false, 0.0f},
        {"mf-sk-wma.wma", "-c:a wmav2 -b:a 128k", false, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackendSource source(testutil::mediaFixture(c.name, sweep + c.args + mftest::kBitexact));
        ASSERT_EQ(source.result(), MA_SUCCESS);
        containers::DataSource& reader = source.reader();
        const std::vector<float> all = testutil::readPcm(reader);
        ASSERT_GT(all.size(), 2u * 120000);
        for (const uint64_t frame : {uint64_t{100003}, uint64_t{30011}, uint64_t{2500}}) {
            SCOPED_TRACE(frame);
            ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), frame), MA_SUCCESS);
            const std::vector<float> after = testutil::readPcm(reader, 4096);
            ASSERT_EQ(after.size(), 4096u * 2);
            // Where the output comes from: `before` frames before the target, plus the offset found.
            const uint64_t before = c.exact ? 0 : std::min<uint64_t>(frame, 8192);
            const auto match = compareAudio(after, testutil::framesFrom(all, 2, frame - before), 2, c.tolerance,
                                            static_cast<int64_t>(before), 4096);
            EXPECT_TRUE(match.matched) << match.describe();
            EXPECT_GE(match.offsetFrames, 0);
            EXPECT_LE(match.offsetFrames, static_cast<int64_t>(before));
        }
    }
}

TEST(MfReader, MultichannelAacWithoutAnEditListDropsOneFrameOfPriming) {
    const struct {
        std::string path;
        uint32_t channels;
        int64_t dropped;
    } cases[] = {{mftest::aac51WithoutEditList(), 6, 1024}, {mftest::aacWithoutEditList(), 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testutil::LogCapture log;
        BackendSource source(c.path);
        ASSERT_EQ(source.result(), MA_SUCCESS);
        EXPECT_EQ(source.reader().channels(), c.channels);
        EXPECT_EQ(log.count("MP4: vicekanalovy AAC bez seznamu uprav - zahazuji 1024 vzorku primingu (MF ho nezahodil) - " +
                            c.path),
                  c.dropped > 0 ? 1u : 0u)
            << log.text();
        EXPECT_EQ(log.count("seznam uprav rika"), 0u);
        const std::vector<float> ours = testutil::readPcm(source.reader(), 20000);
        const auto match = compareAudio(ours, referenceDecode(c.path), static_cast<int>(c.channels), 0.0f, 2048, 20000);
        EXPECT_TRUE(match.matched) << match.describe();
        EXPECT_EQ(match.offsetFrames, c.dropped);
    }
}

TEST(MfReader, AnEditBeyondTheTrackSkipsNothing) {
    const std::string path = mftest::withEditMediaTime(mftest::aacM4a(), 10000000, "mf-edit-beyond.m4a");
    testutil::LogCapture log;
    BackendSource source(path);
    ASSERT_EQ(source.result(), MA_SUCCESS);
    EXPECT_EQ(log.count("seznam uprav rika"), 0u) << log.text();
    EXPECT_EQ(log.count("vicekanalovy"), 0u);
    const std::vector<float> ours = testutil::readPcm(source.reader(), 20000);
    const auto match = compareAudio(ours, rawDecode(path), 2, 0.0f, 0, 20000);
    EXPECT_TRUE(match.matched) << match.describe();
}

// An ASF file whose header says 1 s while its stream runs for 2 s.
std::string wmaOfOneSecond() {
    std::string bytes = testutil::readFile(mftest::wma());
    // The file properties object: its GUID, then size, file id, file size,
    // creation date and packet count (8 + 16 + 8 + 8 + 8 bytes) before the
    // play duration (100-ns units) and the send duration; the preroll (ms)
    // follows. The play duration counts the preroll in.
    const std::string guid("\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
    const size_t at = bytes.find(guid);
    if (at == std::string::npos) throw std::runtime_error("no file properties object");
    uint64_t preroll = 0;
    for (int i = 7; i >= 0; --i) preroll = preroll << 8 | static_cast<uint8_t>(bytes[at + 80 + i]);
    const uint64_t play = 10000000ull + preroll * 10000;
    for (int i = 0; i < 8; ++i) bytes[at + 64 + i] = static_cast<char>(play >> (8 * i));
    return mftest::writeBeside(mftest::wma(), "mf-1s.wma", bytes);
}

TEST(MfReader, AWindowsMediaFileNeverDeliversMoreThanItsDuration) {
    const std::string path = wmaOfOneSecond();
    BackendSource source(path);
    ASSERT_EQ(source.result(), MA_SUCCESS);
    containers::DataSource& reader = source.reader();
    EXPECT_EQ(reader.lengthFrames(), 44100);
    ma_result last = MA_SUCCESS;
    EXPECT_EQ(testutil::readPcm(reader, 0, 4096, &last).size(), 44100u * 2);
    EXPECT_EQ(last, MA_AT_END);
    // A seek back plays up to the same end again.
    ASSERT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), 40000), MA_SUCCESS);
    EXPECT_EQ(testutil::readPcm(reader).size(), 4100u * 2);
}

TEST(MfReader, PlaysWmaAacMp3AndPcmAsFfmpegDecodesThem) {
    // Through the backend for the kinds it takes (an earlier backend would
    // take the MP3 AVI); the MP3 and WAV files, which its extension test
    // leaves to miniaudio's own decoders, through the reader itself.
    const struct {
        std::string path;
        bool backend;
        float tolerance;
        int64_t shift;
    } cases[] = {
        {mftest::wma(), true, 0.0f, 0},         {mftest::aacWithoutEditList(), true, 0.0f, 0},
        {mftest::mp3Avi(), true, 0.0f, 1200},   {mftest::pcmAvi(), true, 0.0f, 0},
        {mftest::mp3(), false, 0.0f, 1200},     {mftest::wav(), false, 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<float> ours;
        if (c.backend) {
            BackendSource source(c.path);
            ASSERT_EQ(source.result(), MA_SUCCESS);
            ours = testutil::readPcm(source.reader());
        } else {
            EXPECT_NE(BackendSource(c.path).result(), MA_SUCCESS);
            audio::MfReader reader;
            ASSERT_TRUE(reader.open(utf8ToWide(c.path), -1));
            ours = testutil::readPcm(reader);
        }
        ASSERT_GT(ours.size(), 2u * 80000);
        const auto match = compareAudio(ours, referenceDecode(c.path), 2, c.tolerance, c.shift, 80000);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

TEST(MfReader, AFirstStreamWithoutASystemDecoderGivesWayToTheNext) {
    const std::string path = mftest::opusThenAac();
    testutil::LogCapture log;
    audio::MfReader reader;
    ASSERT_TRUE(reader.open(utf8ToWide(path), -1));
    EXPECT_EQ(reader.streamIndex, 1u);
    EXPECT_EQ(log.count("MF: prvni zvukova stopa nejde otevrit, beru dalsi (stream 1)"), 1u) << log.text();
    const auto match = compareAudio(testutil::readPcm(reader, 20000), referenceDecode(path, {.stream = 1}), 2, 0.0f,
                                    2048, 20000);
    EXPECT_TRUE(match.matched) << match.describe();
}

TEST(MfReader, AStreamThatGivesNoSampleIsUnplayable) {
    // The movie box first, then nothing of the media data.
    const std::string whole =
        testutil::mediaFixture("mf-faststart.m4a", mftest::kTone + "-c:a aac -movflags +faststart" + mftest::kBitexact);
    const std::string bytes = testutil::readFile(whole);
    const std::string path = mftest::writeBeside(whole, "mf-cut.m4a", bytes.substr(0, bytes.find("mdat") + 4));
    testutil::LogCapture log;
    audio::MfReader reader;
    EXPECT_FALSE(reader.open(utf8ToWide(path), -1));
    EXPECT_EQ(log.count("MF: stopa se otevrela, ale nevydala ani jeden vzorek - beru to jako neprehratelnou (" + path +
                        ")"),
              1u)
        << log.text();
    EXPECT_FALSE(reader.published());
    EXPECT_EQ(reader.channels, 0u);
}

TEST(MfReader, ClosedReadersAnswerNotOpenAndReopen) {
    audio::MfReader reader;
    float buf[32];
    uint64_t got = 1;
    EXPECT_EQ(reader.readPcmFrames(buf, 16, got), MA_INVALID_OPERATION);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader.seekToPcmFrame(0), MA_INVALID_OPERATION);
    EXPECT_FALSE(reader.open(u"/nonexistent/file.m4a", -1));
    ASSERT_TRUE(reader.open(utf8ToWide(mftest::wma()), -1));
    EXPECT_TRUE(reader.limitToLength);
    ASSERT_TRUE(reader.open(utf8ToWide(mftest::aacWithoutEditList()), -1));
    EXPECT_FALSE(reader.limitToLength);
    EXPECT_GT(testutil::readPcm(reader, 1000).size(), 0u);
    reader.close();
    EXPECT_FALSE(reader.published());
    EXPECT_EQ(reader.readPcmFrames(buf, 16, got), MA_INVALID_OPERATION);
}

}  // namespace
