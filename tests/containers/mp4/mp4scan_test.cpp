// The top-level walk and the track records built from hand-made files.
#include <gtest/gtest.h>

#include "mp4testing.h"

namespace {

using namespace mp4test;

// A minimal playable-looking sound track with one sample.
std::string soundTrak(uint32_t id = 1, std::string entry = soundEntry("ac-3", 2, 48000), std::string extraTrak = "") {
    // The tables describe one chunk holding one 10-byte sample of 1536 units at file offset 0. No
    // mdat has to exist, because the tests here only scan the boxes. The extraTrak argument goes
    // into the edts field, which trak() writes between tkhd and mdia.
    TrackSpec t;
    t.id = id;
    t.entry = std::move(entry);
    t.tables = stts({{1, 1536}}) + stsc({{1, 1}}) + stszConstant(10, 1) + stco({0});
    t.edts = std::move(extraTrak);
    return trak(t);
}

// False covers both a source that did not open and a walk that failed. Tests that must tell the
// two apart call openMemory themselves and assert the pointer first.
bool scans(const std::string& bytes, bool remote = false) {
    auto r = openMemory(bytes);
    return r && r->scanTopLevelBoxes(remote);
}

TEST(Mp4Open, EmptyOrUnknownSizedSourcesDoNotOpen) {
    EXPECT_EQ(openMemory(""), nullptr);
    testutil::MemoryMedia unknown;
    unknown.prefix = ftyp() + moov({soundTrak()});
    unknown.size = unknown.prefix.size();
    // The bytes are complete and the size is filled in, so the refusal can only come from this
    // flag.
    unknown.knownSize = false;
    EXPECT_EQ(openAddressSource(memoryAddress(unknown)), nullptr);
}

TEST(Mp4Scan, TopLevelBoxSizes) {
    const std::string movie = moov({soundTrak()});
    EXPECT_TRUE(scans(ftyp() + movie));
    // Size 0: the free box runs to the end of the file, after the movie.
    EXPECT_TRUE(scans(ftyp() + movie + be32(0) + "free" + "anything"));
    // Size 0 before the movie hides it.
    EXPECT_FALSE(scans(ftyp() + be32(0) + "free" + movie));
    // The 64-bit form is walked.
    EXPECT_TRUE(scans(ftyp() + largeBox("free", "xyz") + movie));
    // A size must cover its own header: 7 is below the 8 bytes of the short form, and 15 on the
    // next line is below the 16 bytes of the 64-bit form. Both must end the walk before it reaches
    // the movie.
    EXPECT_FALSE(scans(ftyp() + be32(7) + "free" + movie));
    EXPECT_FALSE(scans(ftyp() + be32(1) + "free" + be64(15) + movie));
}

TEST(Mp4Scan, AMediaBoxCutShortFailsOnlyBeforeTheMovie) {
    const std::string movie = moov({soundTrak()});
    // The header claims 100000 bytes but only 13 are there. Placed before the movie, the claimed
    // range swallows the moov and runs past the end of the file; placed after it, the movie has
    // already been found.
    const std::string cutMdat = be32(100000) + "mdat" + "short";
    EXPECT_FALSE(scans(ftyp() + cutMdat + movie));
    EXPECT_TRUE(scans(ftyp() + movie + cutMdat));
}

TEST(Mp4Scan, At4096BoxesWithoutAMovieTheWalkEnds) {
    std::string frees;
    // Each empty free box is 8 bytes, so substr(8) below removes exactly one. That gives 1 ftyp +
    // 4094 free + 1 moov = 4096 boxes, and without the cut the moov is number 4097.
    for (int i = 0; i < 4095; ++i) frees += box("free", "");
    EXPECT_TRUE(scans(ftyp() + frees.substr(8) + moov({soundTrak()})));  // the movie is box 4096
    EXPECT_FALSE(scans(ftyp() + frees + moov({soundTrak()})));           // box 4097
}

TEST(Mp4Scan, AMovieBoxOver256MiBIsRefusedWithoutReadingIt) {
    testutil::MemoryMedia big;
    // The payload is 0x10000001 bytes, one more than 256 MiB. The source size below is larger than
    // the whole box, so the refusal cannot be put down to a box cut short.
    big.prefix = ftyp() + be32(8 + 0x10000001) + "moov";
    big.size = 0x20000000;  // the rest reads as zeros and costs nothing
    const std::string address = memoryAddress(big);
    auto r = openAddressSource(address);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->scanTopLevelBoxes(false));
    // One window is enough to see the box header, so a higher count would mean the payload was
    // being loaded.
    EXPECT_LE(memoryFiles().stats(address).bytesRead, uint64_t(Mp4Audio::kWindowBytes));
}

TEST(Mp4Scan, WithoutFtypTheMovieNeedsAHeader) {
    // The track is identical in both cases, so the mvhd alone decides whether a moov without a
    // preceding ftyp is accepted.
    const std::string track = soundTrak();
    EXPECT_FALSE(scans(box("moov", track)));
    EXPECT_TRUE(scans(box("moov", mvhd() + track)));
}

TEST(Mp4Scan, AFragmentBeforeTheMovieIsLeftToTheSystemReaderOnALocalOpen) {
    TrackSpec t;
    t.tables = stts({}) + stsc({}) + stszConstant(0, 0);  // no chunk offsets
    const std::string noOffsets = ftyp() + box("moof", "") + moov({trak(t)});
    testutil::LogCapture log;
    EXPECT_FALSE(scans(noOffsets));
    // The scan result alone does not say why it failed; the log line ties the refusal to the moof.
    // The same bytes must parse when the remote flag is set.
    EXPECT_TRUE(logHas(log, "MP4: fragmentovany soubor (moof) - prenechavam Media Foundation"));
    EXPECT_TRUE(scans(noOffsets, true));
    // With chunk offsets the local open parses too.
    EXPECT_TRUE(scans(ftyp() + box("moof", "") + moov({soundTrak()})));
}

TEST(Mp4Scan, AVideoOnlyFileFailsButKeepsItsDuration) {
    TrackSpec video;
    video.handler = "vide";
    video.timescale = 1000;
    video.duration = 90000;
    auto r = openMemory(ftyp() + moov({trak(video)}));
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->scanTopLevelBoxes(false));
    // 90000 units at 1000 per second make 90 s. The value has to survive the failed scan.
    EXPECT_DOUBLE_EQ(r->videoSeconds, 90.0);
    EXPECT_FALSE(r->hasSound);
}

TEST(Mp4Scan, ASoundHandlerIsSeenEvenWhenItsTrackIsDropped) {
    TrackSpec broken;
    // The handler stays at its default "soun", so hasSound must be set from the handler even
    // though no track comes out of it.
    broken.timescale = 0;  // dropped
    auto r = openMemory(ftyp() + moov({trak(broken)}));
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->scanTopLevelBoxes(false));
    EXPECT_TRUE(r->hasSound);
}

// The "esds" child of an "mp4a" entry with this object type.
std::string mp4aEntry(uint8_t objectType) {
    // The length 13 + 4 counts the object type and 12 zero bytes, then the 4-byte descriptor at
    // the end. Its last two bytes are what the reader must return as codecConfig.
    const std::string decoderConfig = std::string(1, char(4)) + std::string(1, char(13 + 4)) +
                                      std::string(1, char(objectType)) + zeros(12) + "\x05\x02\x12\x10";
    // The 3 covers the 16-bit id and the flags byte, giving 3 + 19 = 22. Lengths are written as a
    // single byte, so they must stay below 128, where the top bit would announce another length
    // byte.
    const std::string es = std::string(1, char(3)) + std::string(1, char(3 + decoderConfig.size())) + be16(1) +
                           std::string(1, '\0') + decoderConfig;
    return soundEntry("mp4a", 2, 44100, fullBox("esds", 0, 0, es));
}

struct CodecCase {
    const char* name;
    std::string entry;
    std::string codec;
    bool own;
    int32_t channels;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CodecCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }


class Mp4Codec : public testing::TestWithParam<CodecCase> {};

TEST_P(Mp4Codec, NamesTheCodecAndTheOwnDecoder) {
    const CodecCase& c = GetParam();
    auto r = openMemory(ftyp() + moov({soundTrak(1, c.entry)}));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->scanTopLevelBoxes(false));
    ASSERT_EQ(r->tracks.size(), 1u);
    EXPECT_EQ(r->tracks[0].codecName, c.codec);
    EXPECT_EQ(r->tracks[0].ownDecoder, c.own);
    EXPECT_EQ(r->tracks[0].channelCount, c.channels);
}

// dac3 with acmod 7 and the LFE: 6 channels; dec3 with acmod 2 without: 2.
const std::string kDac3 = box("dac3", std::string{char(0x10), char((7 << 3) | (1 << 2)), char(0)});
// The braced list keeps the zero bytes, which a string literal would end at. In the last byte
// acmod sits above the LFE bit, so 2 << 1 means two channels and no LFE.
const std::string kDec3 = box("dec3", std::string{char(0), char(0), char(0), char(2 << 1)});

// Where a dac3 or dec3 child is present, its channel count must win over the entry's: 2 becomes 6
// and 6 becomes 2. For mp4a the object type picks the codec, and an unknown entry type is reported
// as its own four characters. The case names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Entries, Mp4Codec,
    testing::Values(CodecCase{"Ac3", soundEntry("ac-3", 2, 48000), "AC-3", true, 2},
                    CodecCase{"Ac3Dac3", soundEntry("ac-3", 2, 48000, kDac3), "AC-3", true, 6},
                    CodecCase{"Eac3Dec3", soundEntry("ec-3", 6, 48000, kDec3), "E-AC-3", false, 2},
                    CodecCase{"Dts", soundEntry("dtsc", 6, 48000), "DTS", false, 6},
                    CodecCase{"Mp3Entry", soundEntry(".mp3", 2, 44100), "MP3", true, 2},
                    CodecCase{"Mp4aMp3", mp4aEntry(0x6B), "MP3", true, 2},
                    CodecCase{"Mp4aAac", mp4aEntry(0x40), "AAC", false, 2},
                    CodecCase{"Mp4aAc3", mp4aEntry(0xA5), "AC-3", true, 2},
                    CodecCase{"Mp4aDts", mp4aEntry(0xAA), "DTS", false, 2},
                    CodecCase{"Alac", soundEntry("alac", 2, 44100), "ALAC", false, 2},
                    CodecCase{"Pcm", soundEntry("sowt", 2, 44100), "PCM", false, 2},
                    CodecCase{"Unknown", soundEntry("zzzz", 1, 8000), "zzzz", false, 1}),
    [](const testing::TestParamInfo<CodecCase>& info) { return std::string(info.param.name); });

TEST(Mp4Track, ReadsIdLanguageTimescaleAndTheAacConfiguration) {
    auto r = openMemory(ftyp() + moov({soundTrak(7, mp4aEntry(0x40))}));
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    const Mp4Track& t = r->tracks[0];
    EXPECT_EQ(t.trackId, 7);
    // The language is packed as three 5-bit letters, each offset by 0x60: 0x15C7 splits into 5, 14
    // and 7, which are e, n and g.
    EXPECT_EQ(t.language, "eng");
    EXPECT_EQ(t.timescale, 48000u);
    // The entry's rate differs from the 48000 timescale on purpose, so mixing up the two would
    // show.
    EXPECT_EQ(t.sampleRate, 44100);
    EXPECT_EQ(t.codecConfig, (std::vector<uint8_t>{0x12, 0x10}));
    EXPECT_STREQ(t.sampleEntryType, "mp4a");
    EXPECT_FALSE(t.sampleDescription.empty());
}

TEST(Mp4Track, AQuickTimeVersion2EntryGivesItsRateAndChannels) {
    // Version 2: after the 36 bytes, a 4-byte struct size, the rate as a
    // double and the channel count, then padding to 72 bytes.
    double rate = 96000.0;
    uint64_t bits = 0;
    std::memcpy(&bits, &rate, 8);
    // These 36 bytes follow the 36 of the box header and version 0 fields, which makes the 72
    // stated in the size field.
    const std::string v2 = be32(72) + be64(bits) + be32(6) + zeros(20);
    // The 3 channels and rate of 1 in the old fields are decoys; the values must come from the
    // version 2 part.
    std::string entry = soundEntry("lpcm", 3, 1, v2, 2);
    auto r = openMemory(ftyp() + moov({soundTrak(1, entry)}));
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    EXPECT_EQ(r->tracks[0].sampleRate, 96000);
    EXPECT_EQ(r->tracks[0].channelCount, 6);
}

TEST(Mp4Track, TheFirstEditThatPlaysMediaGivesTheSkip) {
    testutil::LogCapture log;
    // The media time of -1 marks an empty edit that plays nothing, so it must be passed over and
    // 2112 taken from the second entry.
    auto r = openMemory(ftyp() + moov({soundTrak(1, soundEntry("ac-3", 2, 48000), edts({{500, -1}, {0, 2112}}))}));
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    const Mp4EditListInfo e = r->editListInfo(0);
    EXPECT_TRUE(e.hasEditList);
    EXPECT_EQ(e.editMediaTime, 2112);
    EXPECT_TRUE(e.zeroDurationEdit);
    EXPECT_EQ(e.editDuration, 0u);  // a duration of 0 gives none
    EXPECT_TRUE(logHas(log, "MP4: zvukova stopa ma seznam uprav - zahodit 2112 vzorku"));
    // There is only one track, so index 1 is past the end and must answer with a zero skip.
    EXPECT_EQ(r->editListInfo(1).editMediaTime, 0);
}

TEST(Mp4Track, ASingleFinalEditGivesItsDurationInTrackUnits) {
    // 1500 movie units at 1000 per second = 1.5 s = 72000 units at 48000.
    auto r = openMemory(ftyp() + moov({soundTrak(1, soundEntry("ac-3", 2, 48000), edts({{1500, 1024}}))}));
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    EXPECT_EQ(r->editListInfo(0).editDuration, 72000u);
    EXPECT_FALSE(r->editListInfo(0).zeroDurationEdit);
}

TEST(Mp4Track, TrexDefaultsMarkTheFragmentedSoundTrack) {
    // The fields are track id 2, description index 1, default duration 1024, default size 371 and
    // flags 0. Track 1 has no trex and must stay unfragmented.
    const std::string trex = fullBox("trex", 0, 0, be32(2) + be32(1) + be32(1024) + be32(371) + be32(0));
    auto r = openMemory(ftyp() + moov({soundTrak(1), soundTrak(2)}, box("mvex", trex)));
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    ASSERT_EQ(r->tracks.size(), 2u);
    EXPECT_FALSE(r->tracks[0].fragmented);
    EXPECT_TRUE(r->tracks[1].fragmented);
    EXPECT_EQ(r->tracks[1].defaultSampleDuration, 1024u);
    EXPECT_EQ(r->tracks[1].defaultSampleSize, 371u);
}

TEST(Mp4Track, TextTracksAreRecorded) {
    TrackSpec text;
    text.handler = "text";
    text.entry = box("tx3g", zeros(40));
    text.timescale = 1000;
    auto r = openMemory(ftyp() + moov({trak(text)}));
    // A text track is enough for the scan to succeed with no sound track, unlike the video-only
    // file above.
    ASSERT_TRUE(r && r->scanTopLevelBoxes(false));
    EXPECT_TRUE(r->tracks.empty());
    ASSERT_EQ(r->textTracks.size(), 1u);
    EXPECT_TRUE(r->textTracks[0].tx3g);
    EXPECT_EQ(r->textTracks[0].sampleEntryType, "tx3g");
    // textTimescales runs parallel to textTracks, so the same index must refer to the same track.
    EXPECT_EQ(r->textTimescales[0], 1000u);
}

TEST(Mp4Track, ShortOrMissingBoxesDropTheTrack) {
    TrackSpec shortEntry;
    shortEntry.entry = box("ac-3", zeros(20));  // below 36 bytes
    TrackSpec noStbl;
    std::string trakBytes = trak(noStbl);
    const size_t at = trakBytes.find("stbl");
    // Only the type is changed and the size stays right, so the box can still be stepped over as
    // an unknown one.
    trakBytes[at] = 'x';  // no stbl any more
    // Both files must open, then fail the scan, because dropping their only track leaves nothing
    // to play.
    for (const std::string& t : {trak(shortEntry), trakBytes}) {
        auto r = openMemory(ftyp() + moov({t}));
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->scanTopLevelBoxes(false));
        EXPECT_TRUE(r->tracks.empty());
    }
}

}  // namespace
