// Container sniffing: packet layouts, program streams, CDXA sectors, the
// windows and minimum sizes, and the address test.
#include <gtest/gtest.h>

#include <climits>

#include "containers/mpeg/sniff.h"
#include "memsource.h"
#include "mpegbuilders.h"
#include "mpegtesting.h"

namespace {

using mpegtest::BytesFile;

// The out-parameters of one sniffMpegContainer call. The initial values matter: a test that
// expects a field to stay untouched compares it with the default it has here.
struct Sniffed {
    bool ok = false;
    int64_t size = 0;
    bool isTs = false;
    TsLayout ts;
    int64_t dataStart = -1;
    CdxaLayout cdxa;
};

// Takes the reader by value and passes a fresh Sniffed, so no result of an earlier call can leak
// into a check.
Sniffed sniff(ByteReader reader) {
    Sniffed s;
    s.ok = sniffMpegContainer(reader, s.size, s.isTs, s.ts, s.dataStart, s.cdxa);
    return s;
}
Sniffed sniffBytes(const std::string& bytes) { return sniff(mpegtest::memoryReader(bytes)); }

// count packets of the given size, each a sync byte and filler
std::string syncs(int packetSize, int count, char filler = '\0') {
    // A packet is a 4-byte header and 184 bytes of payload; PID 0x1FFF marks null packets, so no
    // stream is announced. The default zero filler never equals the sync byte 0x47 and cannot
    // extend or fake a run.
    mpegtest::TsWriter w(packetSize);
    for (int i = 0; i < count; ++i) w.packet(0x1FFF, false, std::string(184, filler));
    return w.data();
}

struct LayoutCase {
    const char* name;
    int packetSize;
    size_t junk;
    // Not always equal to junk: in the 192-byte layout four bytes precede each sync byte, so no
    // junk still gives a first sync at 4.
    int64_t firstSync;
};
// Found by argument-dependent lookup, so it has to stay in the namespace of LayoutCase; without it
// gtest would print the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, FirstSyncAndStride) {
    const LayoutCase& c = GetParam();
    // The junk byte 0x11 is not a sync byte, so the first 0x47 is the one the writer put into the
    // first packet.
    const Sniffed s = sniffBytes(std::string(c.junk, '\x11') + syncs(c.packetSize, 40));
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.isTs);
    EXPECT_EQ(s.ts.firstSync, c.firstSync);
    EXPECT_EQ(s.ts.packetSize, c.packetSize);
    EXPECT_EQ(s.dataStart, c.firstSync);
    EXPECT_FALSE(s.cdxa.isCdxa);
}

// LateButInside puts the sync at 1023, the last offset accepted; SyncAtOffset1024IsNoTs holds the
// other side of that border.
INSTANTIATE_TEST_SUITE_P(Sizes, Layouts,
                         ::testing::Values(LayoutCase{"Ts188AtOffset5", 188, 5, 5}, LayoutCase{"M2ts192", 192, 0, 4},
                                           LayoutCase{"Dvb204", 204, 0, 0}, LayoutCase{"Atsc208", 208, 3, 3},
                                           LayoutCase{"LateButInside", 188, 1023, 1023}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sniff, EightFollowingSyncsAreEnoughSevenAreNot) {
    // a sync byte followed by exactly 8 (then 7) more at stride 188, then no TS
    auto build = [](int followers) {
        // With 8 followers the last sync lies at 10 + 188 * 8 = 1514, inside the 2048 bytes; with
        // 7 it lies at 1326 and offset 1514 reads zero, so the run is one short.
        std::string b(2048, '\0');
        for (int k = 0; k <= followers; ++k) b[static_cast<size_t>(10 + 188 * k)] = 0x47;
        return b;
    };
    const Sniffed eight = sniffBytes(build(8));
    EXPECT_TRUE(eight.ok && eight.isTs);
    EXPECT_EQ(eight.ts.firstSync, 10);
    EXPECT_FALSE(sniffBytes(build(7)).ok);
}

TEST(Sniff, ShorterStrideRunFallsToTheNextStride) {
    // syncs every 204 bytes: at stride 188 the run breaks at once
    const Sniffed s = sniffBytes(syncs(204, 30));
    EXPECT_EQ(s.ts.packetSize, 204);
}

TEST(Sniff, SyncAtOffset1024IsNoTs) { EXPECT_FALSE(sniffBytes(std::string(1024, '\x11') + syncs(188, 40)).ok); }

TEST(Sniff, TooSmallSourcesAreRefused) {
    EXPECT_FALSE(sniffBytes(syncs(188, 40).substr(0, 1023)).ok);
    // 1880 bytes are ten whole packets: the first sync has nine followers, one more than the eight
    // it needs.
    EXPECT_TRUE(sniffBytes(syncs(188, 40).substr(0, 1880)).ok);
    // a stream whose first read brings fewer than 1024 bytes
    EXPECT_FALSE(sniff(mpegtest::memoryReader(syncs(188, 5), false)).ok);
}

// The false passed to memoryReader hides the size. INT64_MAX then stands for "no known end", in
// the CDXA layout too, although this stream is not CDXA.
TEST(Sniff, UnknownSizeIsInt64Max) {
    const Sniffed s = sniff(mpegtest::memoryReader(syncs(188, 40), false));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.size, INT64_MAX);
    EXPECT_EQ(s.cdxa.dataEnd, INT64_MAX);
}

TEST(Sniff, ProgramStreamPackOrSystemHeader) {
    const Sniffed pack = sniffBytes(std::string(100, '\x11') + mpegtest::packHeader() + std::string(2000, '\0'));
    ASSERT_TRUE(pack.ok);
    EXPECT_FALSE(pack.isTs);
    EXPECT_EQ(pack.dataStart, 100);
    EXPECT_EQ(pack.ts.firstSync, -1);  // untouched for a PS
    const Sniffed system = sniffBytes(std::string(7, '\x11') + mpegtest::bytes({0, 0, 1, 0xBB}) + std::string(2000, '\0'));
    EXPECT_TRUE(system.ok && !system.isTs);
    EXPECT_EQ(system.dataStart, 7);
}

// The same bytes are sniffed twice and only the knowledge of the size differs, so the search
// window for a source of unknown size must end before offset 40000.
TEST(Sniff, PackAt40000OnlyWithAKnownSize) {
    const std::string bytes = std::string(40000, '\x11') + mpegtest::packHeader() + std::string(4000, '\0');
    const Sniffed known = sniff(mpegtest::memoryReader(bytes));
    EXPECT_TRUE(known.ok);
    EXPECT_EQ(known.dataStart, 40000);
    EXPECT_FALSE(sniff(mpegtest::memoryReader(bytes, false)).ok);
}

// Whole pack and packet pairs until at least the given number of bytes is reached, so the result
// usually runs past it and is never cut inside a packet.
std::string programStream(size_t bytes) {
    std::string ps;
    while (ps.size() < bytes) ps += mpegtest::packHeader() + mpegtest::pesPacket(0xC0, std::string(2000, '\x33'));
    return ps;
}

TEST(Sniff, CdxaCarriesAProgramStream) {
    // The zeros run straight into the start code 00 00 01 BA, so the search has to settle on the
    // two zeros that belong to it, at 50, and not on earlier ones.
    const std::string ps = std::string(50, '\0') + programStream(10000);
    const std::string file = mpegtest::cdxaWrap(ps);
    const Sniffed s = sniffBytes(file);
    ASSERT_TRUE(s.ok);
    EXPECT_FALSE(s.isTs);
    EXPECT_TRUE(s.cdxa.isCdxa);
    EXPECT_EQ(s.cdxa.dataOffset, 12 + 24 + 8);  // after "RIFF" size "CDXA", the fmt chunk and the data header
    EXPECT_EQ(s.dataStart, 50);                 // a logical offset
    // Each sector takes 2352 bytes in the file and carries 2324 of the stream: five sectors are
    // 11760 bytes in the file but a logical size of 11620. The size is logical, while dataEnd
    // stays a file offset.
    const int64_t sectors = (static_cast<int64_t>(file.size()) - s.cdxa.dataOffset) / 2352;
    EXPECT_EQ(s.size, sectors * 2324);
    EXPECT_EQ(s.cdxa.dataEnd, static_cast<int64_t>(file.size()));
}

TEST(Sniff, OtherRiffFormsAreTestedOnTheirRawBytes) {
    // 4 + 4 + 4 + 20 bytes come before the first packet, hence the first sync at 32.
    std::string wave = "RIFF" + std::string(4, '\0') + "WAVE" + std::string(20, '\0') + syncs(188, 20);
    const Sniffed s = sniffBytes(wave);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.isTs);
    EXPECT_FALSE(s.cdxa.isCdxa);
    EXPECT_EQ(s.ts.firstSync, 32);
}

TEST(Sniff, CdxaWithoutSectorSyncIsTestedRaw) {
    std::string file = mpegtest::cdxaWrap(programStream(10000));
    // Offset 44 is where the sector data begins, after the RIFF header, the fmt chunk and the data
    // header.
    file[44] = 0x55;  // first sector's sync pattern broken
    const Sniffed s = sniffBytes(file);
    EXPECT_FALSE(s.cdxa.isCdxa);
    EXPECT_TRUE(s.ok);  // the raw bytes still hold pack headers
}

TEST(CdxaSector, LogicalReadsSpanSectors) {
    std::string ps(3 * 2324, '\0');
    // Adding the sector index shifts the pattern from sector to sector, which helps to expose a
    // read that takes its bytes from the wrong one.
    for (size_t i = 0; i < ps.size(); ++i) ps[i] = static_cast<char>(i * 7 + i / 2324);
    const BytesFile file(mpegtest::cdxaWrap(ps));
    ByteReader reader = file.reader();
    CdxaLayout layout;
    layout.isCdxa = true;
    layout.dataOffset = 44;
    layout.dataEnd = reader.source->size();
    uint8_t out[10] = {};
    // Logical offset 2320 leaves 4 bytes in the first sector, so the other 6 come from the start
    // of the second sector's payload.
    ASSERT_EQ(readCdxaSector(reader, layout, 2320, out, 10), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), ps.substr(2320, 10));
    // The reader ends up behind the whole second sector, not behind the last byte delivered.
    EXPECT_EQ(reader.position, static_cast<uint64_t>(44 + 2 * 2352));
    // cut at the logical end; nothing at or past it, nothing for a negative offset
    EXPECT_EQ(readCdxaSector(reader, layout, 3 * 2324 - 4, out, 10), 4u);
    EXPECT_EQ(readCdxaSector(reader, layout, 3 * 2324, out, 10), 0u);
    EXPECT_EQ(readCdxaSector(reader, layout, -1, out, 10), 0u);
    EXPECT_EQ(readCdxaSector(reader, layout, 0, out, 0), 0u);
}

TEST(CdxaSector, PlainReadWithoutCdxa) {
    const BytesFile file("0123456789");
    ByteReader reader = file.reader();
    uint8_t out[4] = {};
    EXPECT_EQ(readCdxaSector(reader, CdxaLayout{}, 3, out, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "3456");
    EXPECT_EQ(reader.position, 7u);
    // A null buffer delivers nothing, yet the reader is still moved to the requested offset.
    EXPECT_EQ(readCdxaSector(reader, CdxaLayout{}, 5, nullptr, 4), 0u);
    EXPECT_EQ(reader.position, 5u);
}

struct ExtensionCase {
    const char* address;
    bool ts;
};
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.address; }

class TsExtensions : public ::testing::TestWithParam<ExtensionCase> {};
TEST_P(TsExtensions, ByThePathPart) { EXPECT_EQ(isMpegTsExtension(GetParam().address), GetParam().ts); }
// Case is ignored and a query is not part of the name, so "f=a.ts" does not count. Playlists are
// accepted at http and https addresses but not as local paths, and "ats" without a dot is no
// extension.
INSTANTIATE_TEST_SUITE_P(
    Addresses, TsExtensions,
    ::testing::Values(ExtensionCase{"/m/a.ts", true}, ExtensionCase{"/m/a.M2TS", true},
                      ExtensionCase{"/m/a.mts", true}, ExtensionCase{"/m/a.m2t", true},
                      ExtensionCase{"/m/a.vob", true}, ExtensionCase{"/m/a.m2p", true},
                      ExtensionCase{"http://h/v.M2TS?x=1", true}, ExtensionCase{"https://h/list.m3u8", true},
                      ExtensionCase{"https://h/list.m3u?a", true}, ExtensionCase{"/m/list.m3u8", false},
                      ExtensionCase{"http://h/v.mp4?f=a.ts", false}, ExtensionCase{"/m/a.mpg", false},
                      ExtensionCase{"/m/ats", false}),
    [](const auto& info) {
        std::string n;
        // gtest allows only letters, digits and underscores in these names, and they must be
        // unique within the suite. The cast is needed because isalnum is undefined for negative
        // char values.
        for (char c : std::string(info.param.address)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(MpegAddresses, StreamsWithoutAnExtensionByTheirContent) {
    testutil::MemoryOpener opener;
    std::string ps = mpegtest::packHeader() + mpegtest::pesPacket(0xC0, std::string(3000, '\x11'), 90000);
    std::string ts;
    // Each turn adds one 188-byte packet; the filler 0x1F cannot be taken for a sync byte.
    for (int i = 0; i < 40; ++i) ts += '\x47' + std::string(187, '\x1F');
    opener.add("http://memory.test/ps", ps, false);
    opener.add("http://memory.test/ts", ts, false);
    opener.add("http://memory.test/other", std::string(4000, '\x11'), false);
    EXPECT_TRUE(isMpegExtension("http://memory.test/ps"));  // a program stream too
    EXPECT_TRUE(isMpegExtension("http://memory.test/ts"));
    EXPECT_FALSE(isMpegExtension("http://memory.test/other"));
    // by name otherwise
    EXPECT_TRUE(isMpegExtension("http://memory.test/a.mpeg"));
    // Neither this address nor the one above was added to the opener, so there is no content
    // behind either answer.
    EXPECT_FALSE(isMpegExtension("http://memory.test/a.mp3"));
}

}  // namespace
