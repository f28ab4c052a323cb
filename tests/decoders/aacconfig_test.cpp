/*
 * Feeds hand-packed AudioSpecificConfig bits to the readers and checks the fields they report.
 * Bits packs the fields through AscBitWriter, and pceConfig uses it to turn a Pce description into
 * a configuration with an explicit element list. The parser must then give back the channel count,
 * the elements and the standard configuration they match, or -1. Because the inputs rely on the
 * writer, it has a test of its own against fixed bytes. The Vorbis channel order tables are
 * checked separately at the end.
 */
#include "decoders/aacconfig.h"

#include <gtest/gtest.h>


namespace {

using Bytes = std::vector<uint8_t>;

// Builds a bit string through the writer under test, padding the last byte.
class Bits {
public:
    // Returns a reference so calls chain on one object. The writer updates the members it was
    // given, so a copy of Bits would go on writing into the original.
    Bits& put(unsigned value, unsigned count) {
        writer_.write(value, count);
        return *this;
    }
    Bytes bytes() {
        Bytes out = bytes_;
        // Left-aligns the leftover bits: three pending bits 101 become 0xA0. The work is done on a
        // copy, so bytes_ and the pending state stay as they were.
        if (pending_) out.push_back(static_cast<uint8_t>(acc_ << (8 - pending_)));
        return out;
    }

private:
    Bytes bytes_;
    uint32_t acc_ = 0;
    unsigned pending_ = 0;
    // Declared last because it is built from the three members above.
    audio::AscBitWriter writer_{bytes_, acc_, pending_};
};

struct RateCase {
    const char* name;
    Bytes asc;
    bool ok;
    int rate;
    unsigned channels;
};

// 0x11 0x90 reads as 00010 0011 0010: object type 2, rate index 3 (48000), configuration 2. In
// 0x17 0x80 the index is 15, which announces a 24-bit rate, but only 7 zero bits follow, so the
// rate reads as 0 and is refused.
TEST(AscRateChannels, ReadsOrdinaryConfigurations) {
    const RateCase cases[] = {
        {"LC 48 kHz stereo", {0x11, 0x90}, true, 48000, 2},
        {"LC 44.1 kHz stereo", {0x12, 0x10}, true, 44100, 2},
        {"configuration 7 is 8 channels", Bits().put(2, 5).put(3, 4).put(7, 4).bytes(), true, 48000, 8},
        {"explicit 24-bit rate", Bits().put(2, 5).put(15, 4).put(12345, 24).put(1, 4).bytes(), true, 12345, 1},
        {"object type escape", Bits().put(31, 5).put(10, 6).put(4, 4).put(2, 4).bytes(), true, 44100, 2},
        {"configuration 0 (PCE) refused", {0x11, 0x80}, false, 0, 0},
        {"configuration 9 refused", Bits().put(2, 5).put(3, 4).put(9, 4).bytes(), false, 0, 0},
        {"rate index 13 has no rate", Bits().put(2, 5).put(13, 4).put(2, 4).bytes(), false, 0, 0},
        {"one byte is too short", {0x11}, false, 0, 0},
        {"explicit rate cut short reads zeros", {0x17, 0x80}, false, 0, 0},
    };
    for (const RateCase& c : cases) {
        // Starting values that no row expects on success: a refusal must leave both outputs
        // untouched.
        int rate = -1;
        unsigned channels = 99;
        EXPECT_EQ(audio::readAscRateChannels(c.asc, rate, channels), c.ok) << c.name;
        EXPECT_EQ(rate, c.ok ? c.rate : -1) << c.name;
        EXPECT_EQ(channels, c.ok ? c.channels : 99u) << c.name;
    }
}

// With SBR or PS signalled, the first object type is only a wrapper. The reader has to pass the
// extension rate to reach the core type: 5, 6, 1, 3, 1 gives core type 1 with configuration 1. The
// escape value 31 adds 32 to the next six bits, so 3 means type 35.
TEST(AscCoreType, ReadsTheCoreTypeBehindExplicitSignalling) {
    struct Case {
        const char* name;
        Bytes asc;
        bool ok;
        uint32_t objectType;
        uint32_t channelConfiguration;
    };
    const Case cases[] = {
        {"LC stereo", {0x11, 0x90}, true, 2, 2},
        {"Main", {0x09, 0x90}, true, 1, 2},
        {"configuration 0", {0x11, 0x80}, true, 2, 0},
        {"SBR over Main", Bits().put(5, 5).put(6, 4).put(1, 4).put(3, 4).put(1, 5).bytes(), true, 1, 1},
        {"PS over LC, explicit rates",
         Bits().put(29, 5).put(15, 4).put(22050, 24).put(1, 4).put(15, 4).put(44100, 24).put(2, 5).bytes(), true, 2, 1},
        {"object type escape", Bits().put(31, 5).put(3, 6).put(3, 4).put(2, 4).bytes(), true, 35, 2},
        {"cut before the channel configuration", {0x11}, false, 2, 0},
        {"SBR cut inside the extension rate", Bits().put(5, 5).put(6, 4).put(2, 4).put(1, 3).bytes(), false, 0, 2},
    };
    for (const Case& c : cases) {
        BitReader bits(c.asc.data(), c.asc.size());
        // Unlike the rate reader, this one writes its outputs even when it fails. {0x11} still
        // yields type 2, with configuration 0 read past the end, so callers must check the result
        // first.
        uint32_t objectType = 99, channelConfiguration = 99;
        EXPECT_EQ(audio::readAscCoreType(bits, objectType, channelConfiguration), c.ok) << c.name;
        EXPECT_EQ(objectType, c.objectType) << c.name;
        EXPECT_EQ(channelConfiguration, c.channelConfiguration) << c.name;
    }
}

struct Element {
    // True is a channel pair and counts as two channels; false is a single channel.
    bool cpe;
    unsigned tag;
};

struct Pce {
    unsigned objectType = 2;
    unsigned rateIndex = 3;
    std::vector<Element> front, side, back;
    unsigned lfe = 0, assoc = 0, coupling = 0;
    bool mixdowns = false;
    bool coreCoder = false;
};

// An AudioSpecificConfig with channelConfiguration 0 and the element list given.
Bytes pceConfig(const Pce& p) {
    Bits b;
    // Channel configuration 0 says that the element list follows in the stream.
    b.put(p.objectType, 5).put(p.rateIndex, 4).put(0, 4);
    b.put(1, 1).put(p.coreCoder, 1);  // frameLengthFlag 1, dependsOnCoreCoder
    // Present only when the flag before it is 1. A parser that did not step over these 14 bits
    // would misread everything after them.
    if (p.coreCoder) b.put(0x1234, 14);
    b.put(0, 1);                                  // extensionFlag
    b.put(5, 4).put(1, 2).put(p.rateIndex, 4);   // tag, object_type, sampling index
    // All the counts come before the first element. Four bits limit each of these lists to 15
    // entries.
    b.put(static_cast<unsigned>(p.front.size()), 4).put(static_cast<unsigned>(p.side.size()), 4);
    b.put(static_cast<unsigned>(p.back.size()), 4).put(p.lfe, 2).put(p.assoc, 3).put(p.coupling, 4);
    for (int i = 0; i < 3; ++i) {
        b.put(p.mixdowns, 1);
        // The third mixdown field is 3 bits wide, the other two 4. The payload is all ones, so a
        // wrong width would disturb the fields after it.
        if (p.mixdowns) b.put(0xF, i == 2 ? 3 : 4);
    }
    for (const auto* group : {&p.front, &p.side, &p.back})
        for (const Element& e : *group) b.put(e.cpe, 1).put(e.tag, 4);
    for (unsigned i = 0; i < p.lfe; ++i) b.put(i, 4);
    for (unsigned i = 0; i < p.assoc; ++i) b.put(i, 4);
    // A coupling entry has one more bit ahead of its tag than the LFE and associated-data entries.
    for (unsigned i = 0; i < p.coupling; ++i) b.put(1, 1).put(i, 4);
    // Eight zeros are enough at any bit position. If 3 bits of the last byte are used, 5 zeros
    // align it, and the other 3 plus the padding from bytes() form the zero comment length.
    b.put(0, 8);  // byte alignment and an empty comment
    return b.bytes();
}

TEST(AscProgramConfig, ReadsAndMatchesLayouts) {
    Pce surround;
    surround.front = {{false, 0}, {true, 1}};
    surround.back = {{true, 2}};
    surround.lfe = 1;
    audio::AacPceInfo info;
    ASSERT_TRUE(audio::parseAudioSpecificConfig(pceConfig(surround), info));
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.objectType, 2);
    EXPECT_EQ(info.rateIndex, 3);
    EXPECT_EQ(info.frameLengthFlag, 1);
    // Front 1 + 2, back 2 and LFE 1 make 6. The elements keep the order front, side, back, LFE,
    // which the indices below depend on.
    EXPECT_EQ(info.channels, 6);
    ASSERT_EQ(info.elements.size(), 4u);
    EXPECT_EQ(info.elements[1].type, 1);
    EXPECT_EQ(info.elements[1].position, 1);
    EXPECT_EQ(info.elements[1].tag, 1);
    EXPECT_EQ(info.elements[2].position, 3);
    EXPECT_EQ(info.elements[3].type, 3);
    EXPECT_EQ(info.elements[3].position, 4);
    EXPECT_EQ(info.matchedConfig, 6);

    struct MatchCase {
        const char* name;
        Pce pce;
        int channels;
        int matched;
    };
    // An unmatched layout still parses: the result is 4 channels with matchedConfig -1.
    Pce sideOnly;
    sideOnly.front = {{true, 0}};
    sideOnly.side = {{true, 1}};
    // 1 + 2 + 2 + 2 + 1 = 8 channels; the associated-data and coupling entries do not count.
    Pce seven;
    seven.front = {{false, 0}, {true, 1}, {true, 2}};
    seven.back = {{true, 3}};
    seven.lfe = 1;
    seven.mixdowns = true;
    seven.coreCoder = true;
    seven.assoc = 2;
    seven.coupling = 3;
    // Also 8 channels, but the extra pair sits at the back instead of the front. That placement
    // separates configuration 12 from 7.
    Pce twelve;
    twelve.objectType = 23;
    twelve.front = {{false, 0}, {true, 1}};
    twelve.back = {{true, 2}, {true, 3}};
    twelve.lfe = 1;
    Pce eleven = twelve;
    eleven.back = {{true, 2}, {false, 3}};
    Pce mono;
    // The tag is 7 rather than 0, so matching must not depend on tag values.
    mono.front = {{false, 7}};
    const MatchCase cases[] = {
        {"CPE front and CPE side match nothing", sideOnly, 4, -1},
        {"7.1 front with every optional field", seven, 8, 7},
        {"configuration 12 (ER AAC LD)", twelve, 8, 12},
        {"configuration 11", eleven, 7, 11},
        {"mono", mono, 1, 1},
    };
    for (const MatchCase& c : cases) {
        audio::AacPceInfo got;
        ASSERT_TRUE(audio::parseAudioSpecificConfig(pceConfig(c.pce), got)) << c.name;
        EXPECT_EQ(got.channels, c.channels) << c.name;
        EXPECT_EQ(got.matchedConfig, c.matched) << c.name;
    }
}

TEST(AscProgramConfig, RefusesBadConfigurations) {
    Pce stereo;
    stereo.front = {{true, 0}};
    Pce main = stereo;
    main.objectType = 5;  // SBR is not a GA object type
    Pce huge;
    // 15 is the most a 4-bit count can hold: 45 pairs make 90 channels.
    for (unsigned i = 0; i < 15; ++i) {
        huge.front.push_back({true, i});
        huge.side.push_back({true, i});
        huge.back.push_back({true, i});
    }
    Pce none;  // no element at all: 0 channels
    const Bytes full = pceConfig(stereo);
    // Five bytes end right after the LFE count, so the remaining counts and the element itself are
    // cut off.
    const Bytes cut(full.begin(), full.begin() + 5);
    struct RefuseCase {
        const char* name;
        Bytes asc;
    };
    const RefuseCase cases[] = {
        {"object type 5", pceConfig(main)},
        {"90 channels", pceConfig(huge)},
        {"no channels", pceConfig(none)},
        {"cut short", cut},
        {"channelConfiguration 2", {0x11, 0x90}},
        {"one byte", {0x11}},
    };
    for (const RefuseCase& c : cases) {
        audio::AacPceInfo info;
        // Stale results go in first, to prove that a refusal also clears what an earlier parse
        // left behind.
        info.matchedConfig = 5;
        info.elements.push_back({});
        EXPECT_FALSE(audio::parseAudioSpecificConfig(c.asc, info)) << c.name;
        EXPECT_FALSE(info.ok) << c.name;
        EXPECT_TRUE(info.elements.empty()) << c.name;
        EXPECT_EQ(info.matchedConfig, -1) << c.name;
    }
}

TEST(AscBitWriter, WritesMostSignificantFirst) {
    Bytes bytes;
    uint32_t acc = 0;
    unsigned pending = 0;
    audio::AscBitWriter w{bytes, acc, pending};
    // The fields join to 00010 0011 0010 000, which is 16 bits, or 0x11 0x90.
    w.write(2, 5);
    w.write(3, 4);
    w.write(2, 4);
    w.write(0, 1);
    w.write(0, 1);
    w.write(0, 1);
    EXPECT_EQ(bytes, (Bytes{0x11, 0x90}));
    EXPECT_EQ(pending, 0u);
    w.write(0x5, 3);  // pending bits stay with the caller
    EXPECT_EQ(bytes.size(), 2u);
    EXPECT_EQ(pending, 3u);
    // Only the pending bits remain in acc; the bits already written out are gone.
    EXPECT_EQ(acc, 5u);
}

// An empty table covers both counts that need no reordering and counts without a table, so callers
// cannot tell the two apart by it.
TEST(VorbisToWaveOrder, PermutesByChannelCount) {
    EXPECT_TRUE(audio::vorbisToWaveOrder(1).empty());
    EXPECT_TRUE(audio::vorbisToWaveOrder(2).empty());
    EXPECT_TRUE(audio::vorbisToWaveOrder(9).empty());
    EXPECT_TRUE(audio::vorbisToWaveOrder(0).empty());
    EXPECT_EQ(audio::vorbisToWaveOrder(3), (std::vector<int>{0, 2, 1}));
    // Vorbis 5.1 is FL FC FR RL RR LFE; WAVE wants FL FR FC LFE RL RR.
    const std::vector<std::string> vorbis = {"FL", "FC", "FR", "RL", "RR", "LFE"};
    const std::vector<int> p = audio::vorbisToWaveOrder(6);
    ASSERT_EQ(p.size(), 6u);
    std::vector<std::string> wave;
    // Entry i names the source channel for output i. Here p is {0, 2, 1, 5, 3, 4}: output 3 takes
    // the LFE from input 5. The three-channel table is its own inverse and could not reveal a
    // swapped direction.
    for (int i : p) wave.push_back(vorbis[i]);
    EXPECT_EQ(wave, (std::vector<std::string>{"FL", "FR", "FC", "LFE", "RL", "RR"}));
    // 7.1: FL FC FR SL SR RL RR LFE -> FL FR FC LFE RL RR SL SR.
    const std::vector<std::string> v8 = {"FL", "FC", "FR", "SL", "SR", "RL", "RR", "LFE"};
    std::vector<std::string> w8;
    for (int i : audio::vorbisToWaveOrder(8)) w8.push_back(v8[i]);
    EXPECT_EQ(w8, (std::vector<std::string>{"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"}));
}

}  // namespace
