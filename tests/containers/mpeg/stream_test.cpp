// The reader in stream mode over a scripted HLS-like source whose data
// arrives on cue: the 8 ms read wait, busy answers while the download lags,
// payloads held back across a pause, the end of the data.
#include <gtest/gtest.h>

#include <filesystem>

#include "logcapture.h"
#include "media.h"
#include "memsource.h"
#include "mpegtesting.h"
#include "platform/clock.h"
#include "platform/avdecoder.h"
#include "scriptedstream.h"

namespace {

// ffmpeg's HLS segments of a few seconds of AAC or AC-3, joined as the HLS
// reader joins them.
std::string joinedSegments(const std::string& name, const std::string& codec) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(ZORV_BINARY_DIR) / "fixtures" / ("hls-" + name);
    const fs::path joined = dir / "joined.ts";
    if (!fs::exists(joined)) {
        const fs::path part = fs::path(ZORV_BINARY_DIR) / "fixtures" / (".hls-" + name + std::to_string(getpid()));
        fs::create_directories(part);
        const testutil::RunResult r = testutil::runShell(
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anoisesrc=d=6:c=pink:r=48000:a=0.3 -ac 2 "
            "-c:a " + codec + " -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename '" +
            (part / "seg%03d.ts").string() + "' '" + (part / "list.m3u8").string() + "'");
        if (r.exitCode != 0) throw std::runtime_error(r.err);
        std::string bytes;
        for (int i = 0; fs::exists(part / ("seg00" + std::to_string(i) + ".ts")); ++i)
            bytes += testutil::readFile((part / ("seg00" + std::to_string(i) + ".ts")).string());
        testutil::writeFile((part / "joined.ts").string(), bytes);
        std::error_code ec;
        fs::rename(part, dir, ec);
        if (ec) fs::remove_all(part);
    }
    return testutil::readFile(joined.string());
}

using mpegtest::readOn;

class StreamMode : public ::testing::Test {
protected:
    // A scripted stream of the bytes with its front at `front`, still downloading.
    std::shared_ptr<testutil::ScriptedStream> serve(const std::string& bytes, uint64_t front) {
        auto stream = std::make_shared<testutil::ScriptedStream>(bytes);
        stream->setFront(front);
        stream->setDownloading(true);
        opener.addSource("mem://live.ts", [stream] { return stream->open(); });
        return stream;
    }
    platform::FakeClock clock;
    testutil::MemoryOpener opener;
};

TEST_F(StreamMode, BusyWhileTheDownloadLagsThenEverythingArrives) {
    const std::string bytes = joinedSegments("aac", "aac");
    const std::vector<float> whole = mpegtest::decodeFile(mpegtest::BytesFile(bytes).path());
    ASSERT_FALSE(whole.empty());
    auto stream = serve(bytes, 60000);
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://live.ts", -1));
    EXPECT_TRUE(reader.streamMode());
    EXPECT_EQ(reader.lengthFrames, 0u);
    ASSERT_FALSE(stream->readWaits().empty());
    EXPECT_EQ(stream->readWaits().back(), 8);
    ma_uint64 length = 0;
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(reader.dataSource(), &length), MA_NOT_IMPLEMENTED);

    std::vector<float> pcm;
    testutil::LogCapture log;
    // the data arrives in steps; between them reads are busy with nothing delivered
    for (uint64_t front = 60000; front < bytes.size(); front += 7001) {
        stream->setFront(front);
        EXPECT_EQ(readOn(reader, pcm), MA_BUSY);
        std::vector<float> none(16);
        uint64_t got = 1;
        EXPECT_EQ(reader.readPcmFrames(none.data(), 8, &got), MA_BUSY);
        EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(log.count("KONEC DAT"), 0u);
    stream->finish();
    EXPECT_EQ(readOn(reader, pcm), MA_AT_END);
    EXPECT_EQ(pcm, whole);
    EXPECT_EQ(log.count("MpegTs: KONEC DAT u ziveho toku (nextTsPayload/readAt), pozice "), 1u) << log.text();
    uint64_t got = 1;
    float out[8];
    EXPECT_EQ(reader.readPcmFrames(out, 4, &got), MA_AT_END);
    EXPECT_EQ(log.count("KONEC DAT"), 1u);
}

TEST_F(StreamMode, AtTheDownloadFrontNothingIsRead) {
    const std::string bytes = joinedSegments("ac3", "ac3");
    auto stream = serve(bytes, 188 * 300);
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://live.ts", -1));
    std::vector<float> pcm;
    EXPECT_EQ(readOn(reader, pcm), MA_BUSY);
    // the reader stands at the front: it asks availableBytes and does not read
    ASSERT_EQ(reader.readPos, int64_t(188 * 300));
    const int reads = stream->reads();
    EXPECT_EQ(readOn(reader, pcm), MA_BUSY);
    EXPECT_EQ(stream->reads(), reads);
    EXPECT_TRUE(reader.waitingForData);
}

TEST_F(StreamMode, APayloadCutByThePauseIsHeldBackWithItsTimeStamp) {
    const std::string bytes = joinedSegments("ac3", "ac3");
    auto stream = serve(bytes, 188 * 300);
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://live.ts", -1));
    std::vector<float> pcm;
    ASSERT_EQ(readOn(reader, pcm), MA_BUSY);
    // a payload had begun before the front: it waits in the carry
    ASSERT_TRUE(reader.carryValid);
    ASSERT_FALSE(reader.carry.empty());
    const int64_t pts = reader.carryPts;
    const int64_t startedAt = reader.carryPacketOffset;
    const size_t heldBytes = reader.carry.size();
    EXPECT_GE(pts, 0);
    stream->advanceFront(20000);
    // the next payload is that one, delivered whole with the time stamp of its first packet
    const size_t before = reader.marks.size();
    const size_t payloadBytes = reader.payload.size();
    ASSERT_TRUE(reader.pumpPayload());
    ASSERT_EQ(reader.marks.size(), before + 1);
    EXPECT_EQ(reader.marks.back().pts, pts);
    EXPECT_EQ(reader.marks.back().offset, static_cast<int64_t>(reader.payloadBase + payloadBytes));
    EXPECT_GT(reader.payload.size() - payloadBytes, heldBytes);  // completed by the packets that came
    EXPECT_LT(startedAt, int64_t(188 * 300));
    EXPECT_EQ(readOn(reader, pcm), MA_BUSY);
}

// A frame of MPEG audio cut by the download front waits for the rest of its
// bytes (the read is busy) and is decoded whole once they are in: the stream
// decodes exactly as the file does, whatever the steps the front moves in.
TEST_F(StreamMode, MpegAudioCutByTheFrontDecodesAsTheFile) {
    const char* const noise = "-f lavfi -i anoisesrc=d=5:c=pink:r=48000:a=0.3 -ac 2";
    for (const auto& [file, args] : {std::pair<std::string, std::string>{"stream-mp2.mpg", "-c:a mp2 -f mpeg"},
                                     {"stream-mp3.mpg", "-c:a libmp3lame -f mpeg"}}) {
        const std::string path = testutil::mediaFixture(file, std::string(noise) + " " + args);
        const std::string bytes = testutil::readFile(path);
        const std::vector<float> whole = mpegtest::decodeFile(path);
        ASSERT_GT(whole.size(), 2u * 4 * 48000) << file;
        for (uint64_t step : {500, 3001, 7001, 20011}) {
            auto stream = serve(bytes, 65536);
            MpegTs reader;
            ASSERT_TRUE(reader.open(u"mem://live.ts", -1)) << file;
            std::vector<float> pcm;
            for (uint64_t front = 65536; front < bytes.size(); front += step) {
                stream->setFront(front);
                ASSERT_EQ(readOn(reader, pcm), MA_BUSY) << file << " at " << front;
            }
            stream->finish();
            EXPECT_EQ(readOn(reader, pcm), MA_AT_END);
            EXPECT_EQ(pcm.size(), whole.size()) << file << ", steps of " << step;
            EXPECT_TRUE(pcm == whole) << file << ", steps of " << step;
        }
    }
}

TEST_F(StreamMode, TheAacDecoderIsDrainedAtTheEnd) {
    // with a decoder that holds one frame back, the drain gives it at the end
    const std::string bytes = joinedSegments("aac", "aac");
    const std::vector<float> whole = mpegtest::decodeFile(mpegtest::BytesFile(bytes).path());
    platform::ScopedStrictAudioDecoders strict;
    const mpegtest::BytesFile file(bytes);
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(mpegtest::decodeAll(reader), whole);
}

TEST_F(StreamMode, TheFirstMarkOfALiveStreamIsKnown) {
    const std::string bytes = joinedSegments("ac3", "ac3");
    serve(bytes, bytes.size());
    MpegTs reader;
    ASSERT_TRUE(reader.open(u"mem://live.ts", -1));
    EXPECT_GT(reader.firstMark, 0);
    EXPECT_EQ(reader.channels, 2u);
}

}  // namespace
