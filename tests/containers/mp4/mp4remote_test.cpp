// AAC tracks of MP4 files at stream addresses, served by nginx on loopback and
// decoded by the system decoder layer; the refusals of the remote variant.
#include <gtest/gtest.h>

#include "httpservers.h"
#include "mp4fixtures.h"
#include "refdecode.h"

namespace {

using namespace mp4test;

// nginx serving copies of fixtures from a folder of the test.
class Served {
public:
    // The configuration text is only stored here and reaches nginx when the first address is asked
    // for.
    explicit Served(const std::string& config = "") : root_("mp4-nginx") { config_ = config; }
    std::string add(const std::string& name, const std::string& bytes) {
        testutil::writeFile(root_.file(name), bytes);
        return name;
    }
    std::string url(const std::string& name) {
        // The server starts with the first call and is then reused, so an object that never gives
        // out an address starts no process. Files added later land in the folder that is already
        // being served.
        if (!nginx_) nginx_ = std::make_unique<testutil::NginxServer>(root_.path(), config_);
        return nginx_->url("/" + name);
    }

private:
    testutil::TempDir root_;
    std::string config_;
    // Declared last and so destroyed first: the server object goes away before the folder it
    // serves.
    std::unique_ptr<testutil::NginxServer> nginx_;
};

std::unique_ptr<Mp4Audio> remote(const std::string& url, int32_t track = -1) {
    auto r = std::make_unique<Mp4Audio>();
    // The true selects the remote variant. A refusal becomes a null pointer, which is what the
    // refusal tests compare with.
    if (!r->openAddress(utf8ToWide(url), track, true, false)) return nullptr;
    return r;
}

// libavcodec's AAC decoder keeps its noise-substitution generator across a
// flush, so after the probe (which decodes and flushes) noise-filled bands
// differ from a fresh decode's by their random part; the test tones leave
// little to such bands.
constexpr float kAacTolerance = 1e-3f;

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body
// and not in a helper that returns a value.
#define SKIP_WITHOUT_NGINX() \
    if (!testutil::nginxAvailable()) GTEST_SKIP() << "nginx is not installed"

TEST(Mp4Remote, AnAacTrackPlaysThroughTheSystemDecoderLikeFfmpegs) {
    SKIP_WITHOUT_NGINX();
    // The three files put the movie box after the media, before it, and in QuickTime form with the
    // decoder configuration inside "wave".
    for (const std::string& path : {aacM4a(), aacFastStartM4a(), aacMov()}) {
        // A new folder and server for each file let all three use the same name.
        Served served;
        const std::string url = served.url(served.add("s.m4a", testutil::readFile(path)));
        testutil::LogCapture log;
        auto r = remote(url);
        ASSERT_NE(r, nullptr) << log.text();
        EXPECT_EQ(r->channels, 2u);
        EXPECT_EQ(r->sampleRate, 44100u);
        // The edit list's media time of one packet becomes the number of frames dropped at the
        // start.
        EXPECT_EQ(r->skipTotal, 1024u);
        const size_t packets = ffprobePackets(path).size();
        EXPECT_TRUE(logHas(log, "MP4 AAC: systemovy (adresa) dekoder, 44100 Hz, 2 kan., " + std::to_string(packets) +
                                    " ramcu, zahodit 1024, delka " + std::to_string(r->lengthFrames) + " - " + url))
            << log.text();
        const std::vector<float> got = testutil::readPcm(*r);
        // The length that the reader announces has to be exactly the length it delivers, in
        // interleaved stereo samples.
        EXPECT_EQ(got.size(), r->lengthFrames * 2);
        const std::vector<float> reference = testutil::referenceDecode(path);
        const testutil::AudioMatch match = testutil::compareAudio(got, reference, 2, kAacTolerance, 0, 88000);
        EXPECT_TRUE(match.matched) << match.describe();
    }
}

TEST(Mp4Remote, AnAacSeekLandsOnTheFrame) {
    SKIP_WITHOUT_NGINX();
    Served served;
    const std::string path = aacM4a();
    auto r = remote(served.url(served.add("s.m4a", testutil::readFile(path))));
    ASSERT_NE(r, nullptr);
    const std::vector<float> reference = testutil::referenceDecode(path);
    // The targets go forward and then back to the start, so both directions are covered, together
    // with the two smallest positions.
    for (uint64_t target : {5000ull, 44100ull, 1ull, 0ull}) {
        ASSERT_EQ(r->seekToFrame(target), 0);
        // The target plus the skip of 1024 gives the packet that holds it, and reading starts one
        // packet earlier because AAC output overlaps from block to block. For 5000 that is 6024 /
        // 1024 = 5, so packet 4; for 44100 it is packet 43. Targets 0 and 1 start at packet 0.
        EXPECT_EQ(r->nextSample, target + 1024 < 1024 * 2 ? 0 : (target + 1024) / 1024 - 1);
        const std::vector<float> got = testutil::readPcm(*r, 4096, 1000);
        ASSERT_EQ(got.size(), 4096u * 2);
        // Positions are doubled because the reference is interleaved stereo.
        const std::vector<float> expected(reference.begin() + target * 2, reference.begin() + (target + 4096) * 2);
        const testutil::AudioMatch match = testutil::compareAudio(got, expected, 2, kAacTolerance);
        EXPECT_TRUE(match.matched) << target << ": " << match.describe();
    }
}

TEST(Mp4Remote, AnAc3OrMp3TrackOverHttpPlaysInTheNormalVariantAsFromDisk) {
    SKIP_WITHOUT_NGINX();
    for (const std::string& path : {ac3Mp4(), ac3FastStartMp4(), mp3Mp4(), ac3Mov()}) {
        Mp4Audio local;
        ASSERT_TRUE(local.openAddress(utf8ToWide(path), -1, false, false)) << path;
        Served served;
        Mp4Audio overHttp;
        // The variant flag is false although the address is HTTP: tracks with an own decoder play
        // in the normal variant wherever the bytes come from.
        ASSERT_TRUE(overHttp.openAddress(utf8ToWide(served.url(served.add("s.mp4", testutil::readFile(path)))), -1,
                                         false, false))
            << path;
        // Exact equality and no tolerance: both sides run the same decoder over the same bytes, so
        // a difference would come from the transport.
        EXPECT_EQ(testutil::readPcm(overHttp), testutil::readPcm(local)) << path;
    }
}

TEST(Mp4Remote, AServerWithoutRangesIsRefused) {
    SKIP_WITHOUT_NGINX();
    // This nginx setting turns byte ranges off, so the source cannot jump to a sample.
    Served served("max_ranges 0;");
    const std::string url = served.url(served.add("s.m4a", testutil::readFile(aacM4a())));
    testutil::LogCapture log;
    EXPECT_EQ(remote(url), nullptr);
    EXPECT_TRUE(logHas(log, "MP4 AAC z adresy: zdroj bez skoku (server bez Range) - neberu - " + url)) << log.text();
}

TEST(Mp4Remote, AFragmentedFileIsRefused) {
    SKIP_WITHOUT_NGINX();
    Served served;
    const std::string url = served.url(served.add("f.mp4", testutil::readFile(aacFragmentedMp4())));
    testutil::LogCapture log;
    EXPECT_EQ(remote(url), nullptr);
    EXPECT_TRUE(logHas(log, "MP4 AAC z adresy: fragmentovany soubor (moof) - neberu - " + url)) << log.text();
}

TEST(Mp4Remote, ASecretInTheAddressStaysOutOfTheLog) {
    SKIP_WITHOUT_NGINX();
    Served served;
    // nginx leaves the query out of the file lookup, so the file is still found and the refusal
    // comes from its fragments, as in the test before.
    const std::string url = served.url(served.add("f.mp4", testutil::readFile(aacFragmentedMp4()))) +
                            "?token=canary-in-the-query";
    testutil::LogCapture log;
    EXPECT_EQ(remote(url), nullptr);
    // The line is matched without its address, since the point is what the address looks like in
    // the log. Finding it also proves that the count of zero below does not come from an empty
    // log.
    EXPECT_TRUE(logHas(log, "fragmentovany soubor (moof) - neberu")) << log.text();
    EXPECT_EQ(log.count("canary-in-the-query"), 0u) << log.text();
}

// A copy of a 24 kHz AAC-LC file whose configuration signals SBR explicitly
// (object type 5, extension rate 48000): the decoder then gives 2048 frames
// of 48 kHz per packet.
std::string withSbrSignalling(const std::string& path) {
    std::string bytes = testutil::readFile(path);
    Mp4Audio probe;
    // EXPECT and not ASSERT throughout this helper, because the fatal form cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(probe.openTrack(utf8ToWide(path), -1));
    const std::vector<uint8_t>& asc = probe.tracks.at(0).codecConfig;
    const std::string old(asc.begin(), asc.end());
    const size_t at = bytes.find(old);
    EXPECT_NE(at, std::string::npos);
    // The replacement is five bytes long too. With equal lengths no box size and no chunk offset
    // in the file has to change.
    EXPECT_EQ(asc.size(), 5u);
    const std::string sbr = {char(0x2B), char(0x11), char(0x88), char(0x00), char(0x00)};
    bytes.replace(at, sbr.size(), sbr);
    return bytes;
}

TEST(Mp4Remote, AnAacTrackTheDecoderDoublesIsRefusedByTheProbe) {
    SKIP_WITHOUT_NGINX();
    const std::string lc = testutil::mediaFixture(
        "mp4-aac-24k.m4a", "-f lavfi -i 'sine=f=440:d=2:sample_rate=24000' -ac 2 -c:a aac -b:a 64k" + kBitexact);
    Served served;
    const std::string url = served.url(served.add("he.m4a", withSbrSignalling(lc)));
    testutil::LogCapture log;
    EXPECT_EQ(remote(url), nullptr);
    EXPECT_EQ(log.count(", SBR 1 - neberu - " + url), 1u) << log.text();
    // One probe has to settle it: a second line would mean that the refused track was tried again.
    EXPECT_EQ(log.count("MP4 AAC: sonda "), 1u);
}

TEST(Mp4Remote, AnEditBeyondTheTrackRefusesIt) {
    SKIP_WITHOUT_NGINX();
    std::string bytes = testutil::readFile(aacFastStartM4a());
    // The elst entry's media time 1024 becomes far beyond the track.
    const std::string elst = "elst";
    // The search takes the first match. The movie box comes before the media in this file, so
    // audio bytes that happen to spell the type cannot be found first.
    const size_t at = bytes.find(elst);
    ASSERT_NE(at, std::string::npos);
    const size_t mediaTime = at + 4 + 4 + 4 + 4;  // type, version and flags, count, duration
    // Confirms the assumed box layout before anything is overwritten. The new value has the same
    // width, so all sizes stay valid.
    ASSERT_EQ(bytes.substr(mediaTime, 4), be32(1024));
    bytes.replace(mediaTime, 4, be32(100000000));
    Served served;
    EXPECT_EQ(remote(served.url(served.add("late.m4a", bytes))), nullptr);
}

TEST(Mp4Remote, LocalAacAndOwnDecoderTracksAreNotTheRemoteVariantsTo) {
    // A local address: no own AAC decoder, so the remote variant refuses it.
    EXPECT_EQ(remote(aacM4a()), nullptr);
    // An AC-3 track is not AAC.
    SKIP_WITHOUT_NGINX();
    Served served;
    EXPECT_EQ(remote(served.url(served.add("a.mp4", testutil::readFile(ac3FastStartMp4())))), nullptr);
}

}  // namespace

namespace {

// The AAC fixture at a stream address in memory whose packets [first, last)
// cannot be read.
std::unique_ptr<Mp4Audio> remoteWithLostPackets(size_t first, size_t last) {
    const std::string path = aacFastStartM4a();
    const std::vector<ProbePacket> packets = ffprobePackets(path);
    const std::string bytes = testutil::readFile(path);
    // Gives each call its own address, so a source registered by an earlier call is not picked up
    // again.
    static int next = 0;
    const std::string address = "http://memory.test/lost-" + std::to_string(++next) + ".m4a";
    // The lost range ends where the packet numbered last begins, so that packet has to exist and
    // stays readable. The arguments 20 and 21 lose packet 20 alone.
    const uint64_t from = uint64_t(packets[first].pos), to = uint64_t(packets[last].pos);
    // Everything is captured by value, because the registered source outlives the local variables
    // of this function.
    memoryFiles().addSource(address, [bytes, from, to] {
        return std::make_unique<LostRangeSource>(testutil::memorySource(bytes), from, to);
    });
    return remote(address);
}

TEST(Mp4RemoteLostPackets, AnUnreadablePacketBecomesOneBlockOfSilence) {
    auto r = remoteWithLostPackets(20, 21);
    ASSERT_NE(r, nullptr);
    const std::vector<float> got = testutil::readPcm(*r);
    // The lost packet still takes up its time, so the total length does not shrink and later sound
    // keeps its place.
    ASSERT_EQ(got.size(), r->lengthFrames * 2);
    // Packet k gives output frames [(k - 1) x 1024, k x 1024) after the skip of 1024.
    for (size_t i = 19 * 1024 * 2; i < 20 * 1024 * 2; ++i) ASSERT_EQ(got[i], 0.0f) << i;
    const std::vector<float> reference = testutil::referenceDecode(aacFastStartM4a());
    // Only the 19 blocks before the gap are compared with the reference; nothing is claimed here
    // about the sound after it.
    const std::vector<float> before(got.begin(), got.begin() + 19 * 1024 * 2);
    const testutil::AudioMatch match = testutil::compareAudio(before, reference, 2, kAacTolerance);
    EXPECT_TRUE(match.matched) << match.describe();
}

TEST(Mp4RemoteLostPackets, ThirtyTwoBlocksWithoutOutputEndTheTrack) {
    auto r = remoteWithLostPackets(20, 52);
    ASSERT_NE(r, nullptr);
    // Packets 20 to 51 are lost, 32 in all. Packets 1 to 19 give 19 blocks and the first 31 losses
    // give silence, which makes 50 blocks; the 32nd loss ends the track instead of adding a block.
    EXPECT_EQ(testutil::readPcm(*r).size(), 50u * 1024 * 2);
    EXPECT_TRUE(r->ended);
    // One loss fewer, 31 packets, is still bridged, and the track reaches its full length.
    auto bridged = remoteWithLostPackets(20, 51);
    ASSERT_NE(bridged, nullptr);
    EXPECT_EQ(testutil::readPcm(*bridged).size(), bridged->lengthFrames * 2);
}

}  // namespace
