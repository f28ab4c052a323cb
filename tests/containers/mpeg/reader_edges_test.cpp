// The MpegTs reader over crafted transport streams: packet sizes, junk,
// broken PES packets, the stream choice, time stamp spans and channel changes.
#include <gtest/gtest.h>

#include <cmath>

#include "containers/mpeg/mpegts.h"
#include "logcapture.h"
#include "media.h"
#include "refdecode.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"

namespace {

using mpegtest::BytesFile;
using mpegtest::EsTrack;

using mpegtest::decodeAll;
using mpegtest::decodeFile;

// Two seconds are 96000 frames. The channel count is left out, so a fixture that depends on it
// adds its own -ac.
const char* const kTone = "-f lavfi -i sine=f=440:d=2:sample_rate=48000";

std::vector<std::string> ac3Frames(int channels = 2) {
    // The channel count is part of the name so that the stereo and 5.1 fixtures stay separate
    // files.
    const std::string name = "edge-" + std::to_string(channels) + ".ac3";
    return testutil::mediaPackets(
        testutil::mediaFixture(name, std::string(kTone) + " -ac " + std::to_string(channels) + " -c:a ac3"));
}

TEST(ReaderEdges, M2tsDecodesAsThe188ByteStream) {
    const std::string ts = testutil::mediaFixture("edge-ac3.ts", std::string(kTone) + " -ac 2 -c:a ac3");
    // M2TS puts 4 bytes before each 188-byte packet, which makes the packet spacing 192 bytes.
    const std::string m2ts =
        testutil::mediaFixture("edge-ac3.m2ts", std::string(kTone) + " -ac 2 -c:a ac3 -mpegts_m2ts_mode 1 -f mpegts");
    const std::vector<float> a = decodeFile(ts), b = decodeFile(m2ts);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    // the same elementary stream in 204- and 208-byte packets
    for (int size : {204, 208}) {
        EsTrack t;
        t.frames = ac3Frames();
        const BytesFile file(mpegtest::transportOf({t}, size));
        // Exact equality means the packet size affects nothing but framing: the same AC-3 frames
        // must reach the decoder in the same order.
        EXPECT_EQ(decodeFile(file.path()), a) << size;
    }
}

TEST(ReaderEdges, JunkBetweenPacketsIsSkipped) {
    const std::string bytes =
        testutil::readFile(testutil::mediaFixture("edge-ac3.ts", std::string(kTone) + " -ac 2 -c:a ac3"));
    // The arguments that describe this fixture are given in the call above, which therefore has to
    // come first.
    const std::vector<float> clean = decodeFile(testutil::mediaFixture("edge-ac3.ts", ""));
    ASSERT_FALSE(clean.empty());
    // at a packet boundary: a short run, and one longer than a resync block
    const size_t boundary = 188 * 60;
    // The filler is zero, so it holds no 0x47 that could pass for a sync byte.
    for (size_t junk : {size_t(1000), size_t(70000)}) {
        const BytesFile file(bytes.substr(0, boundary) + std::string(junk, '\0') + bytes.substr(boundary));
        EXPECT_EQ(decodeFile(file.path()), clean) << junk;
    }
    // inside a packet: that packet's PES is damaged, decoding goes on after it
    const BytesFile torn(bytes.substr(0, boundary + 50) + std::string(333, '\x5A') + bytes.substr(boundary + 50));
    const std::vector<float> pcm = decodeFile(torn.path());
    // The torn packet may cost some frames, but at least nine tenths of the samples must survive.
    EXPECT_GT(pcm.size(), clean.size() * 9 / 10);
    // the last second matches (but for the dither, which no longer runs in step)
    const std::vector<float> tail(pcm.end() - 96000, pcm.end()), cleanTail(clean.end() - 96000, clean.end());
    const testutil::AudioMatch match = testutil::compareAudio(tail, cleanTail, 2, 1e-3f, 0, 48000);
    EXPECT_TRUE(match.matched) << match.describe();
}

// A TS of AC-3 frames, one PES each, where the PES of frame `split` has its
// header split over two TS packets.
std::string withSplitHeader(const std::vector<std::string>& frames, size_t split) {
    mpegtest::TsWriter w;
    w.section(0, mpegtest::patSection({{1, 0x1000}}));
    w.section(0x1000, mpegtest::pmtSection({{0x81, 0x100, ""}}));
    for (size_t f = 0; f < frames.size(); ++f) {
        // An AC-3 frame is 1536 samples, which at 48000 Hz is 2880 ticks of the 90 kHz clock; so
        // frame f is stamped 90000 + 2880 * f.
        const std::string pes = mpegtest::pesPacket(0xC0, frames[f], 90000 + 2880 * int64_t(f));
        if (f != split) {
            w.pes(0x100, pes);
            continue;
        }
        // the first packet holds only 8 bytes of the 14-byte header
        w.packet(0x100, true, pes.substr(0, 8));
        // These packets carry no unit start flag. The first of them begins with the 6 header bytes
        // left over, ahead of the frame's sync word.
        for (size_t at = 8; at < pes.size(); at += 184) w.packet(0x100, false, pes.substr(at, 184));
    }
    return w.data();
}

TEST(ReaderEdges, PesHeaderSplitOverTwoPackets) {
    // The header must parse within its first packet. The packets that follow
    // join the payload being assembled, whose frame search finds the frame in
    // them; with no payload begun (the first PES) they are dropped.
    const std::vector<std::string> frames = ac3Frames();
    EXPECT_EQ(decodeFile(BytesFile(withSplitHeader(frames, 5)).path()).size(), frames.size() * 1536 * 2);
    EXPECT_EQ(decodeFile(BytesFile(withSplitHeader(frames, 0)).path()).size(), (frames.size() - 1) * 1536 * 2);
}

TEST(ReaderEdges, PayloadStopsGrowingAt1MiB) {
    // one PES of 2000 AC-3 frames (about 1.5 MiB): the frames past 1 MiB are gone
    std::vector<std::string> frames = ac3Frames();
    std::vector<std::string> many;
    while (many.size() < 2000) many.insert(many.end(), frames.begin(), frames.end());
    // The loop appends whole copies of the fixture and may overshoot, so the list is cut back to
    // exactly 2000.
    many.resize(2000);
    EsTrack t;
    t.frames = many;
    t.framesPerPes = 2000;
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> pcm = decodeFile(file.path());
    const size_t frameBytes = frames[0].size();
    // the PES payload keeps its first 1 MiB less what the last TS packet would have overrun
    const size_t kept = pcm.size() / (1536 * 2);
    EXPECT_LE(kept * frameBytes, kMaxPayload);
    // The slack is one frame cut at the limit plus one TS payload of 184 bytes. With 768-byte
    // frames, for example, the two bounds leave 1365 as the one possible count: 1365 * 768 is
    // 1048320, and 1 MiB is 1048576.
    EXPECT_GE(kept * frameBytes, kMaxPayload - frameBytes - 184);
}

TEST(ReaderEdges, OpenFailsOnNothingToPlay) {
    MpegTs reader;
    EXPECT_FALSE(reader.open(BytesFile("").address(), -1));
    EXPECT_FALSE(reader.open(BytesFile(std::string(5000, '\x47')).address(), -1));  // syncs, no packets
    EXPECT_FALSE(reader.open(u"/nonexistent/file.ts", -1));
    for (const char* codec : {"eac3", "dca -strict -2"}) {
        // Two letters of the codec name the file, because the dca string also carries encoder
        // options.
        const std::string name = std::string("edge-") + codec[0] + codec[1] + ".ts";
        EXPECT_FALSE(reader.open(utf8ToWide(testutil::mediaFixture(name, std::string(kTone) + " -c:a " + codec)), -1))
            << codec;
        // A failed open must leave no decoder and no format behind, even though the same object is
        // used for several attempts.
        EXPECT_FALSE(reader.reader);
        EXPECT_EQ(reader.channels, 0u);
    }
    // Starts at a value other than 0, so the check below proves that a refused read still writes
    // the count.
    uint64_t got = 7;
    EXPECT_EQ(reader.readPcmFrames(nullptr, 10, &got), MA_INVALID_OPERATION);
    EXPECT_EQ(got, 0u);
}

TEST(ReaderEdges, ChoiceTriesProbedPlayableStreamsFirst) {
    EsTrack junkAac;  // named AAC by its stream type, does not start
    junkAac.pid = 0x100;
    junkAac.streamType = 0x0F;
    // A run of 0x5A has no ADTS sync word in it, so the stream type promises AAC but no frame can
    // be found.
    junkAac.frames = std::vector<std::string>(40, std::string(500, '\x5A'));
    EsTrack ac3;
    ac3.pid = 0x101;
    ac3.frames = ac3Frames();
    EsTrack eac3;
    eac3.pid = 0x102;
    eac3.streamType = 0x87;
    eac3.frames = testutil::mediaPackets(testutil::mediaFixture("edge.eac3", std::string(kTone) + " -c:a eac3"));
    const BytesFile file(mpegtest::transportOf({junkAac, ac3, eac3}));
    MpegTs reader;
    // In turn: no preference, the AAC that does not start, the E-AC-3 that is not playable, and an
    // index past the three streams. Each must end at the AC-3 stream, index 1.
    for (int32_t track : {-1, 0, 2, 7}) {
        ASSERT_TRUE(reader.open(file.address(), track)) << track;
        ASSERT_EQ(reader.streams.size(), 3u);
        EXPECT_FALSE(reader.streams[0].probed);
        EXPECT_FALSE(reader.streams[2].playable);
        EXPECT_EQ(reader.trackIndex, 1) << track;
        EXPECT_EQ(reader.streamId, 0x101);
    }
    // the first of two playable probed streams, and a requested one
    EsTrack second = ac3;
    // Both streams hold the same frames, so the PID and the index are what tell them apart.
    second.pid = 0x103;
    const BytesFile two(mpegtest::transportOf({ac3, second}));
    ASSERT_TRUE(reader.open(two.address(), -1));
    EXPECT_EQ(reader.trackIndex, 0);
    ASSERT_TRUE(reader.open(two.address(), 1));
    EXPECT_EQ(reader.trackIndex, 1);
    EXPECT_EQ(reader.streamId, 0x103);
}

TEST(ReaderEdges, LengthAcrossTheTimeStampWrap) {
    EsTrack t;
    t.frames = ac3Frames();
    // Time stamps have 33 bits. Frame 31 is still below the wrap at 89280 ticks after the start;
    // frame 32, at 92160, comes out as 2160.
    t.firstPts = (int64_t(1) << 33) - 90000;  // wraps after one second
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_TRUE(reader.seekable);
    // The length is the span from the first time stamp to the last, and the last one marks the
    // start of its frame. So the final frame is not counted: 63 frames give 62 * 1536 = 95232.
    EXPECT_EQ(reader.lengthFrames, (t.frames.size() - 1) * 1536);
    EXPECT_EQ(reader.firstMark, t.firstPts);
}

TEST(ReaderEdges, SpanOver24HoursLeavesTheLengthUnknown) {
    EsTrack t;
    t.frames = ac3Frames();
    t.firstPts = 0;
    // 7776000000 is 24 hours in 90 kHz ticks. The division rounds down, and the added 1 lifts the
    // span over the limit: with 63 frames, 62 * 125419355 is 7776000010, just 10 ticks too long.
    t.ticksPerFrame = 7776000000 / int64_t(t.frames.size() - 1) + 1;
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_FALSE(reader.seekable);
    EXPECT_EQ(reader.lengthFrames, 0u);
    ma_uint64 length = 1;
    // An unknown length is answered with an error code, so a caller cannot mistake it for an empty
    // stream.
    EXPECT_EQ(ma_data_source_get_length_in_pcm_frames(reader.dataSource(), &length), MA_NOT_IMPLEMENTED);
    EXPECT_FALSE(decodeAll(reader).empty());  // it still plays
}

TEST(ReaderEdges, FirstFrameInTheMiddleOfAPayload) {
    const std::vector<std::string> frames = ac3Frames(6);
    EsTrack t;
    t.frames = frames;
    // Changes the copy in the track; the original list stays clean for the reference below. The
    // first sync word now lies 300 bytes into a payload of three frames.
    t.frames[0] = std::string(300, '\x11') + t.frames[0];  // junk before the first sync word
    t.framesPerPes = 3;
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(reader.channels, 6u);
    EXPECT_EQ(reader.sampleRate, 48000u);
    const BytesFile es(mpegtest::joined(frames), "es.ac3");
    const std::vector<float> reference = testutil::ffmpegDecodeFloat(es.path());
    const std::vector<float> pcm = decodeAll(reader);
    EXPECT_EQ(pcm.size(), reference.size());
    const testutil::AudioMatch match = testutil::compareAudio(pcm, reference, 6, 1e-3f, 0, reference.size() / 6);
    EXPECT_TRUE(match.matched) << match.describe();
}

// Every AC-3 frame header cut by a PES packet 8 to 13 bytes after its sync
// word, stereo and 5.1: each header is read once the next packet is in, and
// every frame decodes.
TEST(ReaderEdges, Ac3HeadersCutByAPacketAreReadWhole) {
    for (int channels : {2, 6}) {
        const std::vector<std::string> frames = ac3Frames(channels);
        const std::string es = mpegtest::joined(frames);
        std::string ps;
        // `from` is the first byte not yet put in a packet and `frameStart` is where frame i
        // begins. They differ because each packet ends inside a header, not at a frame border.
        size_t from = 0, frameStart = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The remainder moves the cut through 8, 9, 10, 11, 12 and 13 bytes. With 768-byte
            // frames, packet 0 is bytes 0 to 7 and packet 1 is bytes 8 to 776: the rest of frame 0
            // and 9 bytes of frame 1.
            const size_t cut = frameStart + 8 + i % 6;
            const int64_t pts = 90000 + static_cast<int64_t>(i) * 2880;  // frame i begins in this packet
            ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0x80, es.substr(from, cut - from), pts);
            from = cut;
            frameStart += frames[i].size();
        }
        // What remains of the last frame goes out without a time stamp, since no frame begins in
        // this packet.
        ps += mpegtest::packHeader() + mpegtest::privateStreamPacket(0x80, es.substr(from)) +
              mpegtest::bytes({0, 0, 1, 0xB9});
        const BytesFile file(ps, "cut.vob");
        const std::vector<float> pcm = decodeFile(file.path());
        EXPECT_EQ(pcm.size(), frames.size() * 1536 * static_cast<size_t>(channels)) << channels;
        const BytesFile elementary(es, "es.ac3");
        const std::vector<float> reference = testutil::ffmpegDecodeFloat(elementary.path());
        const testutil::AudioMatch match = testutil::compareAudio(pcm, reference, channels, 1e-3f);
        EXPECT_TRUE(match.matched) << channels << ": " << match.describe();
    }
}

TEST(ReaderEdges, FramesOfAnotherChannelCountAreDropped) {
    const std::vector<std::string> surround = ac3Frames(6), stereo = ac3Frames(2);
    EsTrack t;
    t.frames = surround;
    // The 5.1 frames come first and fix the reader at 6 channels. The stereo frames behind them
    // must add nothing, as a caller's buffer layout cannot change in mid-stream.
    t.frames.insert(t.frames.end(), stereo.begin(), stereo.end());
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(reader.channels, 6u);
    EXPECT_EQ(decodeAll(reader).size(), surround.size() * 1536 * 6);
}

TEST(ReaderEdges, AdtsHeaderBeyond64KiBDoesNotStart) {
    const std::vector<std::string> frames = testutil::mediaPackets(
        testutil::mediaFixture("edge.aac", std::string(kTone) + " -ac 2 -c:a aac -f adts"));
    // The two junk lengths lie on either side of 64 KiB, which is 65536 bytes.
    for (auto [junk, opens] : std::vector<std::pair<size_t, bool>>{{60000, true}, {70000, false}}) {
        EsTrack t;
        t.streamType = 0x0F;
        t.frames = frames;
        t.frames[0] = std::string(junk, '\x11') + t.frames[0];
        // An AAC frame is 1024 samples, which at 48000 Hz is 1920 ticks.
        t.ticksPerFrame = 1920;
        const BytesFile file(mpegtest::transportOf({t}));
        MpegTs reader;
        EXPECT_EQ(reader.open(file.address(), -1), opens) << junk;
    }
}

TEST(ReaderEdges, EndAnswersAtEndAndTheCallbacksTellTheFormat) {
    EsTrack t;
    t.frames = ac3Frames();
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    ma_format format = ma_format_unknown;
    ma_uint32 channels = 0, rate = 0;
    ma_channel map[8] = {};
    ASSERT_EQ(ma_data_source_get_data_format(reader.dataSource(), &format, &channels, &rate, nullptr, 0), MA_SUCCESS);
    EXPECT_EQ(format, ma_format_f32);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 48000u);
    // Any of the outputs may be null: the call above asks for the format without the map, and this
    // one for the map alone.
    ASSERT_EQ(ma_data_source_get_data_format(reader.dataSource(), nullptr, nullptr, nullptr, map, 8), MA_SUCCESS);
    EXPECT_EQ(map[0], MA_CHANNEL_FRONT_LEFT);
    EXPECT_EQ(map[1], MA_CHANNEL_FRONT_RIGHT);
    ma_uint64 length = 0;
    ASSERT_EQ(ma_data_source_get_length_in_pcm_frames(reader.dataSource(), &length), MA_SUCCESS);
    EXPECT_EQ(length, (t.frames.size() - 1) * 1536);

    const std::vector<float> pcm = decodeAll(reader);
    EXPECT_EQ(pcm.size(), t.frames.size() * 1536 * 2);
    ma_uint64 cursor = 0;
    ASSERT_EQ(ma_data_source_get_cursor_in_pcm_frames(reader.dataSource(), &cursor), MA_SUCCESS);
    // The cursor counts what was really delivered, so at the end it stands one AC-3 frame, 1536
    // samples, beyond the reported length.
    EXPECT_EQ(cursor, t.frames.size() * 1536);
    float out[64];
    ma_uint64 got = 9;
    EXPECT_EQ(ma_data_source_read_pcm_frames(reader.dataSource(), out, 16, &got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    uint64_t none = 9;
    // A request for zero frames succeeds even here, where a request for 16 has just answered
    // MA_AT_END.
    EXPECT_EQ(reader.readPcmFrames(out, 0, &none), MA_SUCCESS);
    EXPECT_EQ(none, 0u);
}

TEST(ReaderEdges, PendingSilenceComesFirstEvenAtTheEnd) {
    EsTrack t;
    t.frames = ac3Frames();
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    decodeAll(reader);
    // Set by hand after the data has run out, so the silence is the one thing left to deliver.
    reader.silenceFrames = 1000;
    // Filled with 1.0, so the zeros checked below must have been written by the read.
    std::vector<float> out(4096 * 2, 1.0f);
    uint64_t got = 0;
    EXPECT_EQ(reader.readPcmFrames(out.data(), 4096, &got), MA_SUCCESS);
    EXPECT_EQ(got, 1000u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 2000, [](float v) { return v == 0.0f; }));
    // The short read has used up the silence, and the end shows again.
    EXPECT_EQ(reader.readPcmFrames(out.data(), 4096, &got), MA_AT_END);
}

TEST(ReaderEdges, FindingAMarkLeavesReadingWhereItWas) {
    EsTrack t;
    t.frames = ac3Frames();
    t.framesPerPes = 4;  // payloads held back across reads
    const BytesFile file(mpegtest::transportOf({t}));
    const std::vector<float> whole = decodeFile(file.path(), -1);
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    std::vector<float> pcm(1000 * 2);
    uint64_t got = 0;
    // 1000 frames are fewer than the 1536 of one AC-3 frame, so decoded samples are still waiting
    // when the search starts.
    ASSERT_EQ(reader.readPcmFrames(pcm.data(), 1000, &got), MA_SUCCESS);
    pcm.resize(got * 2);
    int64_t offset = 0;
    // The last mark belongs to the last payload, whose first frame is the index rounded down to a
    // multiple of 4. With 63 frames, 62 / 4 * 4 is 60, so the mark is 172800 ticks after the
    // first.
    EXPECT_EQ(reader.findMark(0, true, offset), t.firstPts + 2880 * int64_t((t.frames.size() - 1) / 4 * 4));
    EXPECT_EQ(reader.findMark(0, false, offset), t.firstPts);
    const std::vector<float> rest = decodeAll(reader);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    // The search moves about in the same file. A lost or repeated payload, or a decoder that was
    // reset, would show as a difference here.
    EXPECT_EQ(pcm, whole);
}

TEST(ReaderEdges, AStreamWithoutFramesIsGivenUpAfter512Payloads) {
    testutil::LogCapture log;
    EsTrack t;
    t.frames = ac3Frames();
    const size_t good = t.frames.size();
    // 600 junk payloads are more than the limit of 512, so the reader gives up while data is still
    // left.
    t.frames.insert(t.frames.end(), 600, std::string(700, '\x5A'));
    const BytesFile file(mpegtest::transportOf({t}));
    MpegTs reader;
    ASSERT_TRUE(reader.open(file.address(), -1));
    EXPECT_EQ(decodeAll(reader).size(), good * 1536 * 2);
    EXPECT_TRUE(reader.trackEnded);
    EXPECT_EQ(log.count("MpegTs: stopa 0x100 nevydala rámec po 512 paketech, vzdávám to"), 1u) << log.text();
    float out[8];
    uint64_t got = 1;
    // Giving up is final: another read answers the end at once and does not log the message again.
    EXPECT_EQ(reader.readPcmFrames(out, 4, &got), MA_AT_END);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(log.count("vzdávám to"), 1u);
}

TEST(ReaderEdges, ReaderAddressIsItsDataSource) {
    MpegTs reader;
    // miniaudio hands its callbacks a data source pointer, and the reader is recovered from it.
    // That needs both to share one address, so nothing may be placed before the data source in the
    // object.
    EXPECT_EQ(static_cast<void*>(reader.dataSource()), static_cast<void*>(&reader));
    EXPECT_EQ(MpegTs::fromDataSource(reader.dataSource()), &reader);
}

TEST(PtsDelta, AcrossTheWrap) {
    const int64_t wrap = int64_t(1) << 33;
    EXPECT_EQ(ptsDelta(100, 40), 60);
    EXPECT_EQ(ptsDelta(40, 100), -60);
    // The plain difference is 20 - 2^33. Taking the short way round the 33-bit counter gives 20,
    // and swapping the arguments gives -20.
    EXPECT_EQ(ptsDelta(10, wrap - 10), 20);
    EXPECT_EQ(ptsDelta(wrap - 10, 10), -20);
}

}  // namespace
