// The track decoders' set-up from the codec id and CodecPrivate, and one frame
// to PCM, driven directly on a reader's state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decoders/aacconfig.h"
#include "ebmlwriter.h"
#include "logcapture.h"
#include "mkvtesting.h"

using namespace mkvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::vector<uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// An OpusHead: version 1, channels, pre-skip 312, 48000 Hz, gain, family and
// (families other than 0) stream counts and a mapping.
std::string opusHead(int channels, int16_t gain = 0, int family = 0, int streams = 0, int coupled = 0,
                     std::string mapping = "") {
    std::string h = "OpusHead";
    // Multi-byte fields are little-endian: 0x38 0x01 is the pre-skip 0x0138 = 312, and 0x80 0xBB 0
    // 0 is 48000. The gain is split into its low and high byte. Family 0 ends here at 19 bytes.
    h += bytes({1, channels, 0x38, 0x01, 0x80, 0xBB, 0, 0, gain & 0xFF, (gain >> 8) & 0xFF, family});
    if (family != 0) h += bytes({streams, coupled}) + mapping;
    return h;
}

std::unique_ptr<MatroskaReader> withTrack(const std::string& codecId, const std::string& codecPrivate,
                                          uint32_t channels = 2, uint32_t rate = 48000, uint32_t bits = 0) {
    // Sets the fields by hand without opening a file. Tests whose set-up has to look at the
    // track's packets must also set path and trackIndex.
    auto r = std::make_unique<MatroskaReader>();
    r->codecId = codecId;
    r->codecPrivate = toBytes(codecPrivate);
    r->channels = channels;
    r->sampleRate = rate;
    r->bitDepth = bits;
    return r;
}

// For a case with ok false only the refusal is checked, so its channels and multistream values
// have no effect.
struct OpusCase {
    const char* label;
    std::string head;
    uint32_t trackChannels;
    bool ok;
    uint32_t channels;
    bool multistream;
};
void PrintTo(const OpusCase& c, std::ostream* os) { *os << c.label; }

class OpusSetUpTest : public ::testing::TestWithParam<OpusCase> {};

TEST_P(OpusSetUpTest, SetsUp) {
    const OpusCase& c = GetParam();
    auto r = withTrack("A_OPUS", c.head, c.trackChannels);
    ASSERT_EQ(r->setUpTrackDecoder(), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->sampleRate, 48000u);
    // Exactly one of the two decoders may exist after a successful set-up.
    EXPECT_EQ(r->opusMulti != nullptr, c.multistream);
    EXPECT_EQ(r->opus != nullptr, !c.multistream);
    // The pre-skip occupies bytes 10 and 11, so a head of 12 bytes is enough to carry it. It also
    // becomes the number of frames to drop at the start.
    if (c.head.size() >= 12) {
        EXPECT_EQ(r->preSkip, 312);
        EXPECT_EQ(r->framesToDrop, 312u);
    }
}

// One entry per output channel, naming the decoded channel it takes. With 4 streams, 2 of them
// coupled, decoded channels 0 to 3 come from the stereo pairs and 4 and 5 from the mono streams.
const std::string kMap6 = bytes({0, 4, 1, 2, 3, 5});
const std::string kMap9 = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8});

// A channel count in the head wins over the track's, and a count of 0 falls back to the track.
// ShortHeadOnlyPreSkip keeps 14 of 19 bytes: the pre-skip is used, but the head's 6 channels are
// not. MappingCut has 2 of the 6 mapping bytes it needs. More than two channels go to the
// multistream decoder even in family 0.
INSTANTIATE_TEST_SUITE_P(
    Heads, OpusSetUpTest,
    ::testing::Values(OpusCase{"StereoFamily0", opusHead(2), 2, true, 2, false},
                      OpusCase{"ChannelsFromTheHead", opusHead(1), 2, true, 1, false},
                      OpusCase{"HeadWithoutChannels", opusHead(0), 2, true, 2, false},
                      OpusCase{"Family0SixChannels", opusHead(6), 6, true, 6, true},
                      OpusCase{"Family1SixChannels", opusHead(6, 0, 1, 4, 2, kMap6), 6, true, 6, true},
                      OpusCase{"Family1NineChannels", opusHead(9, 0, 1, 5, 4, kMap9), 9, false, 0, false},
                      OpusCase{"Family0TrackOf300Channels", opusHead(0), 300, false, 0, false},
                      OpusCase{"NoStreams", opusHead(2, 0, 1, 0, 0, bytes({0, 1})), 2, false, 0, false},
                      OpusCase{"MoreCoupledThanStreams", opusHead(2, 0, 1, 1, 2, bytes({0, 1})), 2, false, 0, false},
                      OpusCase{"MappingCut", opusHead(6, 0, 1, 4, 2, bytes({0, 4})), 6, false, 0, false},
                      OpusCase{"ShortHeadOnlyPreSkip", opusHead(6).substr(0, 14), 2, true, 2, false},
                      OpusCase{"NoHead", "", 1, true, 1, false},
                      OpusCase{"NoHeadNoChannels", "", 0, false, 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OpusDecode, FamilyOneIsReorderedToWaveOrder) {
    const auto tracks = listMatroskaAudioTracks(utf8ToWide(fixture("opus51.mka", sine(2.0) + "-ac 6 -c:a libopus -mapping_family 1")));
    ASSERT_EQ(tracks.size(), 1u);
    // The CodecPrivate written by ffmpeg is used instead of a hand-made head, so the real stream
    // counts and mapping are what the set-up has to accept.
    auto r = withTrack("A_OPUS", std::string(tracks[0].codecPrivate.begin(), tracks[0].codecPrivate.end()), 6);
    ASSERT_TRUE(r->setUpTrackDecoder());
    ASSERT_TRUE(r->opusMulti);
    // Opus family 1 uses the Vorbis channel order, in which the centre comes second; in wave order
    // it comes third, after left and right.
    EXPECT_EQ(r->channelOrder, audio::vorbisToWaveOrder(6));
}

TEST(OpusDecode, GainScalesEverySample) {
    const std::string path = opusWebm();
    const auto packets = MatroskaReader::firstPackets(utf8ToWide(path), 0, 10);
    ASSERT_EQ(packets.size(), 10u);
    auto plain = withTrack("A_OPUS", opusHead(2));
    // The head's gain is in 1/256 dB, so 256 is 1 dB, a factor of 10^(1/20), about 1.122.
    auto louder = withTrack("A_OPUS", opusHead(2, 256));
    ASSERT_TRUE(plain->setUpTrackDecoder());
    ASSERT_TRUE(louder->setUpTrackDecoder());
    const auto gain = static_cast<float>(std::pow(10.0, 1.0 / 20));
    EXPECT_EQ(louder->gain, gain);
    size_t compared = 0;
    // Both decoders get the same packets in the same order, because Opus carries state from one
    // packet to the next; otherwise the samples could not be compared one by one.
    for (const auto& p : packets) {
        ASSERT_TRUE(plain->decodePacket(p.data(), p.size()));
        ASSERT_TRUE(louder->decodePacket(p.data(), p.size()));
        ASSERT_EQ(plain->pcmQueue.size(), louder->pcmQueue.size());
        for (size_t i = 0; i < plain->pcmQueue.size(); ++i) ASSERT_EQ(louder->pcmQueue[i], plain->pcmQueue[i] * gain);
        // Adding up the sizes works because each call leaves only its own packet's samples in
        // pcmQueue.
        compared += plain->pcmQueue.size();
    }
    // Ten packets of 20 ms, 960 frames of two channels each. The count is complete, so the
    // pre-skip is not taken off in decodePacket.
    EXPECT_EQ(compared, 10u * 960 * 2);
    EXPECT_FALSE(plain->decodePacket(packets[0].data(), 0)) << "an empty frame";
}

TEST(VorbisSetUp, HeaderPackets) {
    const auto tracks = listMatroskaAudioTracks(utf8ToWide(vorbisWebm()));
    ASSERT_EQ(tracks.size(), 1u);
    std::string good(tracks[0].codecPrivate.begin(), tracks[0].codecPrivate.end());
    // Channels and rate are passed as 0, so the values checked below can only come from the Vorbis
    // headers.
    auto r = withTrack("A_VORBIS", good, 0, 0);
    ASSERT_TRUE(r->setUpTrackDecoder());
    EXPECT_TRUE(r->vorbisActive);
    EXPECT_EQ(r->channels, 2u);
    EXPECT_EQ(r->sampleRate, 44100u);
    r->resetDecoders();
    EXPECT_FALSE(r->vorbisActive);
    std::string one = good;
    // The first byte is the packet count minus one: 2 stands for the three Vorbis headers, while 1
    // announces only two packets.
    one[0] = 1;
    EXPECT_FALSE(withTrack("A_VORBIS", one)->setUpTrackDecoder());
    // A size byte of 255 means that the size goes on in the next byte, but the data ends there.
    EXPECT_FALSE(withTrack("A_VORBIS", bytes({2, 0xFF}))->setUpTrackDecoder()) << "sizes end outside the data";
    // The first packet claims 200 bytes where only 100 follow the sizes.
    EXPECT_FALSE(withTrack("A_VORBIS", bytes({2, 200, 10}) + std::string(100, 'x'))->setUpTrackDecoder())
        << "the first packet runs past";
    // The lacing itself is valid and gives three packets of one byte, so the refusal has to come
    // from the Vorbis header parser.
    EXPECT_FALSE(withTrack("A_VORBIS", bytes({2, 1, 1, 'x', 'y', 'z'}))->setUpTrackDecoder()) << "not Vorbis headers";
}

std::string streamInfo(uint32_t rate, int channels, uint64_t total) {
    // The block header 0x80 marks the last metadata block and type 0, with a length of 34. The ten
    // zero bytes stand where the block and frame size limits go.
    std::string s = "fLaC" + bytes({0x80, 0, 0, 34}) + std::string(10, '\0');
    // Packs 20 bits of rate, 3 of channels minus one, 5 of sample depth minus one and the top 4 of
    // the 36-bit total. For 44100 Hz stereo the first three bytes are 0x0A, 0xC4, 0x42; the depth
    // bits give 15, which is 16 bits per sample.
    s += bytes({static_cast<int>(rate >> 12) & 0xFF, static_cast<int>(rate >> 4) & 0xFF,
                static_cast<int>((rate & 0x0F) << 4) | ((channels - 1) << 1), 0xF0 | static_cast<int>(total >> 32)});
    s += bigEndian(total & 0xFFFFFFFF, 4) + std::string(16, '\0');
    return s;
}

TEST(FlacSetUp, StreamInfo) {
    // The track claims mono at 8000 Hz, so the checks show that STREAMINFO overrides the
    // container's values.
    auto r = withTrack("A_FLAC", streamInfo(44100, 2, 88200), 1, 8000);
    ASSERT_EQ(r->codecPrivate.size(), 42u);
    ASSERT_TRUE(r->setUpTrackDecoder());
    EXPECT_EQ(r->sampleRate, 44100u);
    EXPECT_EQ(r->channels, 2u);
    EXPECT_EQ(r->lengthInFrames, 88200u);
    EXPECT_TRUE(r->flacMode);
    // Of the 42 bytes 38 are kept, which cuts the 34-byte STREAMINFO to 30.
    EXPECT_FALSE(withTrack("A_FLAC", streamInfo(44100, 2, 0).substr(0, 38))->setUpTrackDecoder());
    EXPECT_FALSE(withTrack("A_FLAC", streamInfo(0, 2, 0))->setUpTrackDecoder()) << "rate 0";
    std::string notInfo = streamInfo(44100, 2, 0);
    // Keeps the last-block bit but changes the type from 0 to 1, which is padding.
    notInfo[4] = static_cast<char>(0x81);
    EXPECT_FALSE(withTrack("A_FLAC", notInfo)->setUpTrackDecoder()) << "first block not STREAMINFO";
    std::string notFlac = streamInfo(44100, 2, 0);
    // The signature is case-sensitive: "FLaC" is not "fLaC".
    notFlac[0] = 'F';
    EXPECT_FALSE(withTrack("A_FLAC", notFlac)->setUpTrackDecoder());
}

// An empty expected list means that decodePacket must return false, not that it succeeds with no
// samples.
struct PcmCase {
    const char* label;
    const char* codecId;
    uint32_t bits;
    std::string data;
    std::vector<float> expected;
};
void PrintTo(const PcmCase& c, std::ostream* os) { *os << c.label; }

std::string floatBytes(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    // Shifts fix the byte order as little-endian whatever the host uses, as the decoder's input
    // needs.
    return bytes({static_cast<int>(u & 0xFF), static_cast<int>(u >> 8 & 0xFF), static_cast<int>(u >> 16 & 0xFF),
                  static_cast<int>(u >> 24)});
}
std::string doubleBytes(double d) {
    uint64_t u = 0;
    std::memcpy(&u, &d, 8);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(u >> (8 * i)));
    return s;
}

class PcmDecodeTest : public ::testing::TestWithParam<PcmCase> {};

TEST_P(PcmDecodeTest, Converts) {
    const PcmCase& c = GetParam();
    auto r = withTrack(c.codecId, "", 1, 48000, c.bits);
    ASSERT_TRUE(r->setUpTrackDecoder());
    ASSERT_EQ(r->decodePacket(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), !c.expected.empty());
    EXPECT_EQ(r->pcmQueue, c.expected);
}

// Integers are scaled by the negative full range, so the lowest value is exactly -1 and the
// highest just under 1: 0xFF in U8 gives (255 - 128) / 128 = 127/128. The fifth byte of S16 is an
// incomplete sample and is dropped. A depth of 0 is taken as 16 bits for integers and 32 for
// floats.
INSTANTIATE_TEST_SUITE_P(
    Formats, PcmDecodeTest,
    ::testing::Values(
        PcmCase{"U8", "A_PCM/INT/LIT", 8, bytes({0x00, 0x80, 0xFF}), {-1.0f, 0.0f, 127.0f / 128}},
        PcmCase{"S16", "A_PCM/INT/LIT", 16, bytes({0x00, 0x80, 0xFF, 0x7F, 0x01}), {-1.0f, 32767.0f / 32768}},
        PcmCase{"S16Default", "A_PCM/INT/LIT", 0, bytes({0x00, 0x40}), {0.5f}},
        PcmCase{"S24", "A_PCM/INT/LIT", 24, bytes({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}), {-1.0f, 8388607.0f / 8388608}},
        PcmCase{"S32", "A_PCM/INT/LIT", 32, bytes({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}), {-1.0f, 0.5f}},
        PcmCase{"F32", "A_PCM/FLOAT/IEEE", 32, floatBytes(0.5f) + floatBytes(-1.25f), {0.5f, -1.25f}},
        PcmCase{"F32Default", "A_PCM/FLOAT/IEEE", 0, floatBytes(0.25f), {0.25f}},
        PcmCase{"F64", "A_PCM/FLOAT/IEEE", 64, doubleBytes(-0.25) + doubleBytes(0.1), {-0.25f, 0.1f}},
        PcmCase{"PartialSampleOnly", "A_PCM/INT/LIT", 24, bytes({0x00, 0x00}), {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PcmSetUp, UnsupportedDepthIsLogged) {
    testutil::LogCapture log;
    EXPECT_FALSE(withTrack("A_PCM/INT/LIT", "", 2, 48000, 20)->setUpTrackDecoder());
    // The log texts are matched literally, so rewording a message in the reader means changing it
    // here too.
    EXPECT_THAT(log.text(), HasSubstr("matroska: PCM 20 bitu neumime, stopu neotviram"));
    EXPECT_FALSE(withTrack("A_PCM/INT/LIT", "", 0, 48000, 16)->setUpTrackDecoder()) << "no channels";
}

TEST(MpegDecode, TwoFramesInOneBlock) {
    const std::string path = mp3Mka();
    const auto packets = MatroskaReader::firstPackets(utf8ToWide(path), 0, 4);
    ASSERT_EQ(packets.size(), 4u);
    auto r = withTrack("A_MPEG/L3", "", 0, 0);
    // With no CodecPrivate and with channels and rate of 0, the set-up has to find the format in
    // the packets of this file.
    r->path = utf8ToWide(path);
    r->trackIndex = 0;
    ASSERT_TRUE(r->setUpTrackDecoder());
    EXPECT_EQ(r->channels, 2u);
    EXPECT_EQ(r->sampleRate, 44100u);
    // Packets 2 and 3 are joined in stream order, since a Layer III frame may draw on bits stored
    // in the frames before it.
    std::vector<uint8_t> two = packets[2];
    two.insert(two.end(), packets[3].begin(), packets[3].end());
    // The first frames fill the bit reservoir (a frame may give no samples yet).
    r->decodePacket(packets[0].data(), packets[0].size());
    // The results of these two calls are left unchecked on purpose; they only bring the decoder
    // into a steady state.
    r->decodePacket(packets[1].data(), packets[1].size());
    ASSERT_TRUE(r->decodePacket(two.data(), two.size()));
    // Two frames of 1152 samples for two channels, so the second frame in the block is decoded as
    // well and is added to the first.
    EXPECT_EQ(r->pcmQueue.size(), 2u * 1152 * 2);
}

TEST(Ac3SetUp, ChannelsAndRateFromTheFirstFrame) {
    // Deliberately wrong channels and rate, so that the correct ones can only have come from the
    // first frame.
    auto r = withTrack("A_AC3", "", 1, 8000);
    r->path = utf8ToWide(fixture("ac351.mkv", sine(2.0) + "-ac 6 -c:a ac3 -b:a 384k"));
    r->trackIndex = 0;
    ASSERT_TRUE(r->setUpTrackDecoder());
    EXPECT_TRUE(r->ac3Active);
    EXPECT_EQ(r->channels, 6u);
    EXPECT_EQ(r->sampleRate, 48000u);
    // Without a frame the track's own values stand.
    auto none = withTrack("A_AC3", "", 2, 44100);
    none->path = u"mem://nothing.mka";
    none->trackIndex = 0;
    // AC-3 can be set up without seeing a frame, unlike A_EAC3, which is refused in the last test
    // of this file.
    ASSERT_TRUE(none->setUpTrackDecoder());
    EXPECT_EQ(none->sampleRate, 44100u);
}

TEST(Eac3SetUp, FramesWithAnAc3CoreGoToTheAc3Decoder) {
    testutil::LogCapture log;
    // The codec id says E-AC-3 while the file holds AC-3 frames; the set-up must go by the frames
    // it finds and not by the id.
    auto r = withTrack("A_EAC3", "", 1, 8000);
    r->path = utf8ToWide(ac3Mka());
    r->trackIndex = 0;
    ASSERT_TRUE(r->setUpTrackDecoder());
    EXPECT_TRUE(r->ac3Active);
    EXPECT_FALSE(r->eac3Active);
    EXPECT_EQ(r->channels, 2u);
    EXPECT_EQ(r->sampleRate, 48000u);
    EXPECT_THAT(log.text(), HasSubstr("matroska: stopa hlasi A_EAC3, ale ramce zacinaji AC-3 jadrem (bsid pod 11) - "
                                      "beru dekoder AC-3, rozsireni na 7.1 se preskoci"));
}

// TrueHD: the set-up stops at the stream's availability test, without a
// stream and without a line; the probe behind it, driven directly, feeds the
// first 400 frames and refuses what the stream does not take.
TEST(TrueHdSetUp, StopsAtTheAvailabilityTestAndTheProbeRefuses) {
    testutil::LogCapture log;
    const std::string path =
        fixture("truehd.mka", sine(0.5) + "-ac 2 -c:a truehd -strict -2");  // 600 frames of 40 samples
    auto r = withTrack("A_TRUEHD", "", 2, 48000);
    r->path = utf8ToWide(path);
    r->trackIndex = 0;
    EXPECT_FALSE(r->setUpTrackDecoder());
    EXPECT_EQ(r->trueHd, nullptr);
    // Has to come before the direct probe below, which writes TrueHD lines into the same capture.
    EXPECT_THAT(log.text(), Not(HasSubstr("TrueHD")));

    // The file has more frames than the limit, so the full 400 must be returned.
    const auto first = MatroskaReader::firstPackets(r->path, 0, 400);
    ASSERT_EQ(first.size(), 400u);
    EXPECT_FALSE(r->probeTrueHd(first));
    EXPECT_THAT(log.text(), HasSubstr("matroska: TrueHD - vlastni dekoder tuhle stopu neumi (kontroly 0/400, kanalu 0 "
                                      "ze slibovanych 2), stopu neotviram a nechavam ji zaloze"));
    // With an empty list the probe must refuse as well and report 0/0 instead of taking "no failed
    // frames" as success.
    EXPECT_FALSE(r->probeTrueHd({}));
    EXPECT_THAT(log.text(), HasSubstr("(kontroly 0/0, kanalu 0 ze slibovanych 2)"));
    // After both refusals no decoder is left behind and the track's channel count is unchanged.
    EXPECT_EQ(r->trueHd, nullptr);
    EXPECT_FALSE(r->trueHdActive);
    EXPECT_EQ(r->trueHdBadChecks, 0);
    EXPECT_EQ(r->channels, 2u);
}

// A channel layout without a table configuration: the own AAC decoder, asked
// directly (its availability test answers false), refuses the configuration.
TEST(OwnAacSetUp, RefusesAPceLayoutWithoutATableConfiguration) {
    testutil::LogCapture log;
    // Channel configuration 0 with two front CPEs: four front channels.
    auto r = withTrack("A_AAC", bytes({0x11, 0x80, 0x04, 0xC8, 0x00, 0x00, 0x21, 0x10, 0x00}), 0, 0);
    audio::AacPceInfo pce;
    // The configuration must parse, and must match no table entry, before the refusal below says
    // anything: otherwise it could come from unreadable input.
    ASSERT_TRUE(audio::parseAudioSpecificConfig(r->codecPrivate, pce));
    ASSERT_LT(pce.matchedConfig, 1);
    EXPECT_FALSE(r->setUpOwnAac(pce, 4, 48000));
    EXPECT_THAT(log.text(), HasSubstr("matroska: vlastni dekoder AAC stopu odmitl (tuhle konfiguraci AAC neumim) - "
                                      "stopu neotviram"));
    EXPECT_EQ(r->ownAac, nullptr);
    EXPECT_FALSE(r->ownAacActive);
    // Still the 0 passed to withTrack: a refused set-up must not leave the 4 channels it was asked
    // for.
    EXPECT_EQ(r->channels, 0u);
}

TEST(OtherSetUps, Refused) {
    // None of these can be set up when the path leads to no file. The flags are checked too, so
    // that a refusal does not leave a decoder marked as active.
    for (const char* id : {"A_DTS", "A_TRUEHD", "A_WAVPACK4", "A_EAC3"}) {
        auto r = withTrack(id, "", 2, 48000);
        r->path = u"mem://nothing.mka";
        EXPECT_FALSE(r->setUpTrackDecoder()) << id;
        EXPECT_FALSE(r->dtsActive || r->eac3Active || r->ac3Active) << id;
    }
}

}  // namespace
