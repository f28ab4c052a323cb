// The MPEG track lists: numbering, the probe cache of network addresses on
// the clock seam, the "found nothing" line, and the video stream lists.
#include <gtest/gtest.h>

#include "containers/mpeg/tracks.h"
#include "logcapture.h"
#include "media.h"
#include "memsource.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"
#include "platform/clock.h"
#include "scriptedstream.h"

namespace {

using mpegtest::EsTrack;

// The sine source is given no rate, so it runs at ffmpeg's default of 44100 Hz, which the track
// test expects.
std::vector<std::string> ac3Frames() {
    return testutil::mediaPackets(testutil::mediaFixture("tracks.ac3", "-f lavfi -i sine=d=1 -ac 2 -c:a ac3"));
}

// Both streams carry the same frames, so the PID alone tells them apart; the second needs its own.
std::string twoAc3Streams() {
    EsTrack a, b;
    a.frames = b.frames = ac3Frames();
    b.pid = 0x101;
    return mpegtest::transportOf({a, b});
}

class TrackLists : public ::testing::Test {
protected:
    // The probe cache outlives a single test, so it is emptied before and after each one. An entry
    // left behind would change the counts of opens.
    void SetUp() override { clearMpegProbeCache(); }
    void TearDown() override { clearMpegProbeCache(); }
    testutil::MemoryOpener opener;
};

TEST_F(TrackLists, OneTrackPerStreamNumberedInOrder) {
    opener.add("mem://two.ts", twoAc3Streams());
    const std::vector<AudioTrackInfo> tracks = listMpegAudioTracks(u"mem://two.ts");
    ASSERT_EQ(tracks.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // The index is the position in the list, counted from 0, not the PID.
        EXPECT_EQ(tracks[i].index, i);
        EXPECT_EQ(tracks[i].codec, "AC-3");
        EXPECT_EQ(tracks[i].channels, 2);
        EXPECT_EQ(tracks[i].sampleRate, 44100);
        EXPECT_TRUE(tracks[i].name.empty());
        EXPECT_TRUE(tracks[i].playable);
    }
    // An address that cannot be opened gives an empty list.
    EXPECT_TRUE(listMpegAudioTracks(u"mem://missing.ts").empty());
}

TEST_F(TrackLists, NetworkProbesAreCachedFor30Seconds) {
    platform::FakeClock clock;
    const std::string address = "http://memory.test/live.ts";
    opener.add(address, twoAc3Streams());
    EXPECT_EQ(listMpegAudioTracks(utf8ToWide(address)).size(), 2u);
    // The clock stops 1 ms short of the limit and the entry still answers, so the opens stay at 1.
    // The next millisecond makes its age exactly 30000 and the address is probed again.
    clock.advance(29999);
    EXPECT_EQ(listMpegAudioTracks(utf8ToWide(address)).size(), 2u);
    EXPECT_EQ(opener.opens(address), 1);
    clock.advance(1);
    EXPECT_EQ(listMpegAudioTracks(utf8ToWide(address)).size(), 2u);
    EXPECT_EQ(opener.opens(address), 2);
    // another address replaces the entry
    opener.add("http://memory.test/other.ts", twoAc3Streams());
    listMpegAudioTracks(u"http://memory.test/other.ts");
    // No time has passed since the last probe of this address. The third open shows that the cache
    // holds one entry, which the other address took over.
    listMpegAudioTracks(utf8ToWide(address));
    EXPECT_EQ(opener.opens(address), 3);
}

TEST_F(TrackLists, LocalFilesAreProbedEveryTime) {
    platform::FakeClock clock;
    opener.add("mem://local.ts", twoAc3Streams());
    listMpegAudioTracks(u"mem://local.ts");
    listMpegAudioTracks(u"mem://local.ts");
    EXPECT_EQ(opener.opens("mem://local.ts"), 2);
}

TEST_F(TrackLists, AFruitlessNetworkProbeIsLoggedAndNotCached) {
    testutil::LogCapture log;
    platform::FakeClock clock;
    // 5000 equal bytes without the transport stream's sync byte 0x47, so no container is
    // recognised.
    opener.add("http://memory.test/noise", std::string(5000, '\x5A'));
    mpegtest::TsWriter video;
    video.section(0, mpegtest::patSection({{1, 0x1000}}));
    // The PMT lists one H.264 stream and no audio: the container is recognised, yet there is no
    // track to return.
    video.section(0x1000, mpegtest::pmtSection({{0x1B, 0x100, ""}}));
    for (int i = 0; i < 20; ++i) video.packet(0x100, false, std::string(184, '\0'));
    // The false leaves the source without a known size; the log line below shows INT64_MAX for it.
    opener.add("http://memory.test/video.ts", video.data(), false);
    EXPECT_TRUE(listMpegAudioTracks(u"http://memory.test/noise").empty());
    EXPECT_TRUE(listMpegAudioTracks(u"http://memory.test/noise").empty());
    // Two calls give two opens and two log lines, because an empty result is not kept.
    EXPECT_EQ(opener.opens("http://memory.test/noise"), 2);
    EXPECT_EQ(log.count("MpegTs: sonda stop adresy nic nenasla - kontejner NEPOZNAN (TS 0, velikost 5000, data od 0), "
                        "precteno do 5000 B, ceka na data 0"),
              2u);
    EXPECT_TRUE(listMpegAudioTracks(u"http://memory.test/video.ts").empty());
    const std::string size = std::to_string(INT64_MAX);
    // 376 bytes are two packets of 188, the PAT and the PMT. Once these show no audio stream, the
    // probe reads none of the 20 video packets.
    EXPECT_EQ(log.count("MpegTs: sonda stop adresy nic nenasla - kontejner poznan (TS 1, velikost " + size +
                        ", data od 0), precteno do 376 B, ceka na data 0"),
              1u)
        << log.text();
}

TEST_F(TrackLists, FruitlessProbeOfAStreamStillDownloading) {
    testutil::LogCapture log;
    auto stream = std::make_shared<testutil::ScriptedStream>(std::string(3000, '\x5A'));
    stream->setFront(3000);
    stream->setDownloading(true);
    opener.addSource("http://memory.test/slow.ts", [stream] { return stream->open(); });
    EXPECT_TRUE(listMpegAudioTracks(u"http://memory.test/slow.ts").empty());
    // The closing 1 says that the source was still downloading, so the empty result may come from
    // missing data and not from the content.
    EXPECT_EQ(log.count("ceka na data 1"), 1u) << log.text();
}

TEST_F(TrackLists, VideoStreamsOfATransportStream) {
    mpegtest::TsWriter w;
    w.section(0, mpegtest::patSection({{1, 0x1000}}));
    // The AAC stream (0x0F) between the two video streams must be left out without leaving a gap
    // in the list.
    w.section(0x1000, mpegtest::pmtSection({{0x1B, 0x100, ""}, {0x0F, 0x101, ""}, {0x24, 0x102, ""}}));
    // Null packets on PID 0x1FFF lengthen the stream without adding content to any listed PID.
    for (int i = 0; i < 10; ++i) w.packet(0x1FFF, false, std::string(184, '\xFF'));
    opener.add("mem://video.ts", w.data());
    const std::vector<MpegVideoStream> video = listMpegVideoTracks(u"mem://video.ts");
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].id, 0x100);
    EXPECT_EQ(video[0].streamType, 0x1B);
    EXPECT_EQ(video[1].id, 0x102);
    EXPECT_EQ(video[1].streamType, 0x24);
}

TEST_F(TrackLists, VideoOnlyProgramStream) {
    const std::string path = testutil::mediaFixture(
        "tracks-video.vob", "-f lavfi -i color=s=64x48:d=1 -an -c:v mpeg2video -f vob");
    EXPECT_TRUE(listMpegAudioTracks(utf8ToWide(path)).empty());
    const std::vector<MpegVideoStream> video = listMpegVideoTracks(utf8ToWide(path));
    ASSERT_EQ(video.size(), 1u);
    // A program stream has no PIDs here: the id is the PES stream id, 0xE0 for the first video
    // stream, and the type stays 0.
    EXPECT_EQ(video[0].id, 0xE0);
    EXPECT_EQ(video[0].streamType, 0);
}

TEST_F(TrackLists, H264AndAacTransportStream) {
    const std::string path = testutil::mediaFixture(
        "tracks-h264.ts", "-f lavfi -i color=s=64x48:d=1 -f lavfi -i sine=d=1 -c:v libx264 -c:a aac");
    // The same file is listed twice, and each list must leave out the other kind of stream.
    const std::vector<MpegVideoStream> video = listMpegVideoTracks(utf8ToWide(path));
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].streamType, 0x1B);
    EXPECT_EQ(listMpegAudioTracks(utf8ToWide(path)).size(), 1u);
}

TEST(VideoStreamTypes, TheListedOnes) {
    for (int t : {0x01, 0x02, 0x10, 0x1B, 0x24, 0x25, 0x33, 0x42, 0xD1, 0xEA}) EXPECT_TRUE(isVideoStreamType(t)) << t;
    // Among the refused values are the audio types 0x03, 0x0F and 0x81, and the direct neighbours
    // of listed ones, 0x1C after 0x1B and 0xEB after 0xEA.
    for (int t : {0x00, 0x03, 0x0F, 0x1C, 0x81, 0xEB}) EXPECT_FALSE(isVideoStreamType(t)) << t;
}

}  // namespace
