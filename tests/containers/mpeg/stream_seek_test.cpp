// Stream-mode seeks over the scripted stream, as over an HLS playlist: a short
// forward seek inside the downloaded data, seeks in the source measured by
// the first time stamp, the retry one segment earlier, the late correction of
// an unmeasured landing, the learned ratio of the time axes, and a live
// playlist that refuses.
#include <gtest/gtest.h>

#include "containers/mpeg/mpegts.h"
#include "logcapture.h"
#include "media.h"
#include "memsource.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"
#include "platform/clock.h"
#include "scriptedstream.h"

namespace {

using Segment = testutil::ScriptedStream::Segment;

// One HLS segment: its playlist start and duration, and the AC-3 content it
// holds, marked from `marksFrom` seconds of stream time (negative: without
// time stamps) for `seconds`.
struct Seg {
    double start;
    double duration;
    // The playlist axis (start, duration) and the time stamp axis are set apart from each other,
    // so a test can make them disagree: {100, 30, 120, 6} promises 100 s while its first mark says
    // 120 s.
    double marksFrom;
    // May be far less than the duration: {0, 48, 0, 4} fills 48 s of the playlist with 4 s of
    // audio.
    double seconds;
};

// One string per AC-3 frame. The static keeps the list for the whole run, so the fixture is split
// into packets once.
const std::vector<std::string>& toneFrames() {
    static const std::vector<std::string> frames = testutil::mediaPackets(
        testutil::mediaFixture("sseek-tone.ac3", "-f lavfi -i sine=f=440:d=10:sample_rate=48000 -ac 2 -c:a ac3"));
    return frames;
}

// An AC-3 frame holds 1536 samples, and the count is rounded to whole frames. 6 s gives 187.5, so
// 188 frames or 288768 samples; 5 s gives 156 frames, which is 4.992 s. Expected output lengths
// must be computed from this count, not from the seconds.
size_t framesIn(const Seg& s) { return static_cast<size_t>(s.seconds * 48000 / 1536 + 0.5); }

// Members are destroyed in reverse order, so the reader goes before the opener and the clock it
// was used with.
class StreamSeek : public ::testing::Test {
protected:
    // The segments joined as the HLS reader joins them, each its own TS with
    // PAT and PMT; stream time 0 is the first segment's first mark.
    std::shared_ptr<testutil::ScriptedStream> serve(const std::vector<Seg>& segs) {
        std::string bytes;
        std::vector<Segment> table;
        for (const Seg& s : segs) {
            mpegtest::EsTrack t;
            // Each segment starts again at the tone's first frame, and the modulo repeats the tone
            // if a segment asks for more frames than it has.
            for (size_t k = 0; k < framesIn(s); ++k) t.frames.push_back(toneFrames()[k % toneFrames().size()]);
            // Stream time 0 sits at 90000 ticks, one second on the 90 kHz clock, so 54.01 s
            // becomes 4950900. For a segment without marks the value goes unused.
            t.firstPts = 90000 + std::llround(s.marksFrom * 90000);
            // Taken before the segment's bytes are appended, so the size so far is the segment's
            // own start offset.
            table.push_back({s.start, s.duration, bytes.size()});
            if (s.marksFrom >= 0) {
                bytes += mpegtest::transportOf({t});
                continue;
            }
            // The unmarked segment is written by hand, because its PES packets must carry no time
            // stamp at all. It still opens with its own PAT and PMT, which list the AC-3 stream on
            // PID 0x100.
            mpegtest::TsWriter w;
            w.section(0, mpegtest::patSection({{1, 0x1000}}));
            w.section(0x1000, mpegtest::pmtSection({{0x81, 0x100, ""}}));
            for (const std::string& f : t.frames) w.pes(0x100, mpegtest::pesPacket(0xC0, f));
            bytes += w.data();
        }
        auto stream = std::make_shared<testutil::ScriptedStream>(bytes);
        stream->setSegments(table, 0, 0);
        // By default everything has arrived. A test that wants a lagging download calls setFront
        // and setDownloading(true) after this and before open().
        stream->finish();
        offsets.clear();
        for (const Segment& s : table) offsets.push_back(s.offset);
        // The lambda holds a shared pointer, so the stream outlives the test's own handle, and the
        // address can be opened more than once.
        opener.addSource("mem://list.m3u8", [stream] { return stream->open(); });
        return stream;
    }
    void open() { ASSERT_TRUE(reader.open(u"mem://list.m3u8", -1)); }
    // Reads exactly `frames` frames (the data is there).
    void readFrames(uint64_t frames) {
        // Room for 4096 stereo frames, which is also the most that one read below asks for.
        std::vector<float> buf(4096 * 2);
        while (frames > 0) {
            uint64_t got = 0;
            ASSERT_EQ(reader.readPcmFrames(buf.data(), std::min<uint64_t>(frames, 4096), &got), MA_SUCCESS);
            frames -= got;
        }
    }
    uint64_t at(double seconds) const { return static_cast<uint64_t>(seconds * 48000); }

    platform::FakeClock clock;
    testutil::MemoryOpener opener;
    testutil::LogCapture log;
    MpegTs reader;
    std::vector<uint64_t> offsets;
};

TEST_F(StreamSeek, ForwardInsideTheDownloadedDataDropsFrames) {
    auto stream = serve({{0, 10, 0, 10}, {10, 10, 10, 10}, {20, 10, 20, 10}, {30, 10, 30, 10}, {40, 10, 40, 10}});
    stream->setFront(offsets[4]);  // downloaded to 40 s
    stream->setDownloading(true);
    open();
    // The front lies exactly where the fifth segment begins, so the anchor is that segment's
    // playlist start.
    EXPECT_EQ(reader.reader->source->anchorSeconds(), 40.0);
    readFrames(at(10));
    const int shortReads = stream->shortReads();
    // From 10 s the target is 5 s ahead and well before the 40 s front. The cursor moves to 720000
    // at once, while the 240000 frames between are only owed in dropFrames until the next read
    // decodes and discards them.
    ASSERT_EQ(reader.seekToFrame(at(15)), MA_SUCCESS);
    EXPECT_TRUE(stream->seekCalls().empty());
    EXPECT_EQ(reader.dropFrames, at(5));
    EXPECT_EQ(reader.cursor, at(15));
    EXPECT_EQ(stream->shortReads(), shortReads);  // nothing past the download front
    readFrames(at(1));
    EXPECT_EQ(reader.dropFrames, 0u);
    // 13 s forward is too far for the buffer: the source seeks
    ASSERT_EQ(reader.seekToFrame(at(29)), MA_SUCCESS);
    // The reader stood at 16 s and 29 s is still downloaded, so it is the distance that sends this
    // seek to the source, not a lack of data.
    EXPECT_EQ(stream->seekCalls().size(), 1u);
}

TEST_F(StreamSeek, ForwardPastTheBufferedTimeStampsSeeksInTheSource) {
    // the playlist says 40 s are downloaded, the time stamps reach only 20 s
    auto stream = serve({{0, 10, 0, 5}, {10, 10, 5, 5}, {20, 10, 10, 5}, {30, 10, 15, 5}, {40, 10, 20, 5}});
    stream->setFront(offsets[4]);
    stream->setDownloading(true);
    open();
    readFrames(at(10));
    ASSERT_EQ(reader.seekToFrame(at(21)), MA_SUCCESS);
    // The expected text stops at "19." because the segment marked from 15 s holds 4.992 s of
    // audio, so its last mark must lie before 19.992 s. The target of 21 s is past that, although
    // the playlist's 40 s would have allowed it.
    EXPECT_EQ(log.count("MpegTs: preskoceni ve stazene zasobe na 21.00 s se NEUDELA - playlist ma 40.00 s, ale tok jen "
                        "19."),
              1u)
        << log.text();
    EXPECT_EQ(log.count("(zmereno ze znacky na konci zasoby, rezerva 1.0 s); jde se pres skok VE ZDROJI"), 1u);
    ASSERT_EQ(stream->seekCalls().size(), 1u);
    EXPECT_EQ(stream->seekCalls()[0].target, 21.0);
}

TEST_F(StreamSeek, InTheSourceMeasuredByTheFirstTimeStamp) {
    auto stream = serve({{0, 48, 0, 4}, {48, 6, 48, 6}, {54, 6, 54.01, 6}});
    open();
    ASSERT_EQ(reader.seekToFrame(at(55)), MA_SUCCESS);
    ASSERT_EQ(stream->seekCalls().size(), 1u);
    EXPECT_EQ(stream->seekCalls()[0].target, 55.0);
    ASSERT_EQ(stream->timeReports().size(), 1u);
    // The pair is the promised time, then the measured one.
    EXPECT_EQ(stream->timeReports()[0], std::make_pair(54.0, 54.01));
    // 55 - 54.01 = 0.99 s, or 47520 frames; the tolerance of one frame takes up the rounding of
    // the fractions.
    EXPECT_NEAR(double(reader.dropFrames), 0.99 * 48000, 1);
    EXPECT_EQ(reader.silenceFrames, 0u);
    EXPECT_EQ(reader.cursor, at(55));
    // Looking for the first mark must not use up data: reading resumes at the segment's first
    // byte.
    EXPECT_EQ(reader.readPos, static_cast<int64_t>(offsets[2]));
    // -1 means that no promise is left to be checked against a later mark.
    EXPECT_EQ(reader.promisedSeconds, -1.0);
    EXPECT_EQ(log.count("MpegTs: OSA PO SKOKU - zdroj slibil 54.000 s (soucet #EXTINF), prvni znacka toku je 54.010 s, "
                        "rozdil +0.010 s => osy sedi"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("MpegTs: skok VE ZDROJI na 55.00 s dosedl na 54.010 s (hranice segmentu, zmereno ze znacky "
                        "toku), dojezd zvuku 0.990 s, tok pokracuje od " +
                        std::to_string(offsets[2]) + " B; relace zustava otevrena"),
              1u);
    // the output goes on from 55 s: what is left of the segment
    const uint64_t drop = reader.dropFrames;
    // The drop has to be saved before this call, since decoding works it off. 288768 - 47520
    // leaves 241248 frames.
    const std::vector<float> rest = mpegtest::decodeAll(reader);
    EXPECT_EQ(rest.size() / 2, framesIn({54, 6, 54.01, 6}) * 1536 - drop);
}

TEST_F(StreamSeek, APromisedSegmentThatBeginsAfterTheTargetIsRetriedOneEarlier) {
    auto stream = serve({{0, 48, 0, 4}, {48, 6, 50, 6}, {54, 6, 56, 6}});
    open();
    ASSERT_EQ(reader.seekToFrame(at(55)), MA_SUCCESS);
    ASSERT_EQ(stream->seekCalls().size(), 2u);
    // The retry repeats the same target; the step back to the earlier segment is not made by
    // asking for a lower time.
    EXPECT_EQ(stream->seekCalls()[1].target, 55.0);
    EXPECT_EQ(stream->seekCalls()[1].requested, 55.0);
    // Both landings are reported, the rejected one included.
    const std::vector<std::pair<double, double>> reports = {{54.0, 56.0}, {48.0, 50.0}};
    EXPECT_EQ(stream->timeReports(), reports);
    EXPECT_EQ(log.count("MpegTs: segment slibeny na 54.000 s zacina az na 56.000 s, cil 55.00 s v nem NENI - bere se "
                        "predchozi segment (slibeno 48.000 s, prvni znacka 50.000 s)"),
              1u)
        << log.text();
    EXPECT_EQ(reader.readPos, static_cast<int64_t>(offsets[1]));
    // The earlier segment begins at 50 s by its marks, so 5 s are dropped, not the 7 s its
    // promised start of 48 s would give.
    EXPECT_EQ(reader.dropFrames, at(5));
    EXPECT_EQ(reader.silenceFrames, 0u);
}

struct LateCase {
    const char* name;
    double marksFrom;   // the landing segment's first time stamp; promised 54, target 55
    uint64_t drop;      // the frames to drop once it came
    uint64_t silence;   // or the silence to put in front
    // Looked up as a part of the log text that must occur exactly once, so a case may leave out
    // the common beginning.
    const char* line;
};
// Makes gtest print the case's name instead of its raw bytes.
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class LateCorrection : public StreamSeek, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateCorrection, TheFirstTimeStampThatComesLaterAdjustsTheLanding) {
    const LateCase& c = GetParam();
    auto stream = serve({{0, 48, 0, 4}, {48, 6, 48, 6}, {54, 6, c.marksFrom, 6}});
    stream->setFront(offsets[1]);  // the segment at 54 s is not downloaded: the seek redirects there
    stream->setDownloading(true);
    open();
    ASSERT_EQ(reader.seekToFrame(at(55)), MA_SUCCESS);
    // nothing came within 30 ms: the landing is the promise
    EXPECT_EQ(reader.promisedSeconds, 54.0);
    EXPECT_EQ(reader.dropFrames, at(1));
    // A promise is not reported back as a measurement; the report follows when a real mark has
    // been read.
    EXPECT_TRUE(stream->timeReports().empty());
    // With nothing measured, the line shows the promised time in place of the mark, hence the
    // difference of zero.
    EXPECT_EQ(log.count("MpegTs: OSA PO SKOKU - zdroj slibil 54.000 s (soucet #EXTINF), prvni znacka toku je 54.000 s, "
                        "rozdil +0.000 s => NEZMERENO hned, dorovna se z prvni znacky"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("(hranice segmentu, slibeno playlistem), dojezd zvuku 1.000 s,"), 1u);
    // the segment arrives
    stream->finish();
    uint64_t got = 0;
    std::vector<float> one(2);
    // Reading a single frame is enough to bring in the first time stamp, and the correction is
    // made before that frame is delivered.
    ASSERT_EQ(reader.readPcmFrames(one.data(), 1, &got), MA_SUCCESS);
    EXPECT_EQ(reader.promisedSeconds, -1.0);
    ASSERT_EQ(stream->timeReports().size(), 1u);
    // The mark is reported as it was read, even in the case where it is too far off to change the
    // landing.
    EXPECT_EQ(stream->timeReports()[0].second, c.marksFrom);
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    const std::vector<float> rest = mpegtest::decodeAll(reader);
    // The 1 is the frame read above. With a mark at 54.5 s the total is 288768 - 24000 = 264768
    // frames; with one at 56 s it is 288768 + 48000 = 336768.
    EXPECT_EQ(rest.size() / 2 + 1, framesIn({54, 6, c.marksFrom, 6}) * 1536 - c.drop + c.silence);
}

// The landing starts with a drop of 48000 frames, 55 - 54 s. A mark at 54.5 s cuts it to 0.5 s,
// and one at 53.5 s stretches it to 1.5 s. A mark at 56 s lies past the target, so the drop
// becomes 0 and 1 s of silence fills the gap. At 90 s the difference of 36 s is not applied and
// the drop stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Hls, LateCorrection,
    ::testing::Values(
        LateCase{"LaterThanPromised", 54.5, 24000, 0,
                 "MpegTs: OSA PO SKOKU (dodatecne) - zdroj slibil 54.000 s (soucet #EXTINF), prvni znacka toku je "
                 "54.500 s, rozdil +0.500 s => osy sedi; dojezd zvuku se ZKRATIL o ten rozdil"},
        LateCase{"AfterTheTarget", 56, 0, 48000,
                 "rozdil +2.000 s => osy sedi; segment zacina AZ ZA CILEM - do zacatku obsahu ticho"},
        LateCase{"EarlierThanPromised", 53.5, 72000, 0, "rozdil -0.500 s => osy sedi; dojezd zvuku se PRODLOUZIL o ten rozdil"},
        LateCase{"TooFarOff", 90, 48000, 0,
                 "rozdil +36.000 s => POZOR, OSY SE NESHODUJI; rozdil je moc velky, dojezd se NEOPRAVUJE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamSeek, ASegmentWithoutTimeStampsLandsOnThePromise) {
    serve({{0, 48, 0, 4}, {48, 6, 48, 6}, {54, 6, -1, 6}});
    open();
    ASSERT_EQ(reader.seekToFrame(at(55)), MA_SUCCESS);
    // The search gives up after 100 payloads, before it has gone through the segment's 188 frames.
    EXPECT_EQ(log.count("MpegTs: ZNACKA PO SKOKU CHYBI - v 100 payloadech za skokem nebyla ani jedna casova znacka "
                        "(playlist slibil 54.000 s)"),
              1u)
        << log.text();
    // The promise stays open here, unlike after a measured landing, and the drop is counted from
    // it.
    EXPECT_EQ(reader.promisedSeconds, 54.0);
    EXPECT_EQ(reader.dropFrames, at(1));
    // the landing is read again from its start
    EXPECT_EQ(mpegtest::decodeAll(reader).size() / 2, framesIn({54, 6, -1, 6}) * 1536 - at(1));
}

TEST_F(StreamSeek, TheRatioOfTheTimeAxesCorrectsLaterSeeks) {
    auto stream = serve({{0, 100, 0, 4}, {100, 30, 120, 6}});
    open();
    // 125 s falls into the playlist's second segment, 100 to 130 s, whose marks begin at 120 s.
    // That gives the ratio 120 / 100 and a drop of 5 s.
    ASSERT_EQ(reader.seekToFrame(at(125)), MA_SUCCESS);
    EXPECT_DOUBLE_EQ(reader.axisRatio, 1.2);
    EXPECT_EQ(reader.dropFrames, at(5));
    EXPECT_EQ(log.count("MpegTs: pomer os zmeren na 1.2000 (slibeno 100.0 s, tok 120.0 s) - dalsi skok se timhle "
                        "opravi"),
              1u)
        << log.text();
    // A mark measured right at the seek overrules the promise even when the two are 20 s apart.
    EXPECT_EQ(log.count("rozdil +20.000 s => OSY SE NESHODUJI, ridi se znacka toku"), 1u);
    ASSERT_EQ(reader.seekToFrame(at(60)), MA_SUCCESS);
    ASSERT_EQ(stream->seekCalls().size(), 2u);
    // 60 / 1.2 = 50 on the playlist's axis. The source gets both values, the corrected target and
    // the time that was asked for.
    EXPECT_DOUBLE_EQ(stream->seekCalls()[1].target, 50.0);
    EXPECT_DOUBLE_EQ(stream->seekCalls()[1].requested, 60.0);
    EXPECT_EQ(log.count("MpegTs: cil skoku 60.00 s opraven na 50.00 s podle zmereneho pomeru os (1.2000)"), 1u);
}

TEST_F(StreamSeek, ALivePlaylistRefusesAndReadingGoesOn) {
    auto stream = serve({{0, 4, 0, 4}, {4, 4, 4, 4}});
    stream->setLive(true);
    open();
    // A second reader on the same address supplies the uninterrupted decode to compare with.
    const std::vector<float> whole = [&] {
        MpegTs other;
        EXPECT_TRUE(other.open(u"mem://list.m3u8", -1));
        return mpegtest::decodeAll(other);
    }();
    std::vector<float> pcm(48000 * 2);
    uint64_t got = 0;
    ASSERT_EQ(reader.readPcmFrames(pcm.data(), 48000, &got), MA_SUCCESS);
    // The read may deliver fewer frames than asked for; the unused tail would spoil the
    // comparison.
    pcm.resize(got * 2);
    EXPECT_EQ(ma_data_source_seek_to_pcm_frame(reader.dataSource(), at(0.5)), MA_INVALID_OPERATION);
    EXPECT_EQ(log.count("MpegTs: skok VE ZDROJI na 0.50 s SE NEPROVEDL - zdroj skok na cas odmitl (zivy playlist, cil "
                        "za koncem seznamu, nebo uz zastaveny ci chybny zdroj); stav se NEMENI a adresa se musi "
                        "znovuotevrit"),
              1u)
        << log.text();
    EXPECT_EQ(reader.cursor, got);
    const std::vector<float> rest = mpegtest::decodeAll(reader);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    // Exact equality shows that the refused seek neither lost nor repeated a frame and left the
    // decoder's state alone.
    EXPECT_EQ(pcm, whole);
}

}  // namespace
