// The child-box walk, the typed searches, esds descriptors and the packed language.
#include "containers/mp4/mp4box.h"

#include <gtest/gtest.h>

#include "mp4testing.h"

namespace {

using namespace mp4test;

// The span only borrows the string's memory. A string whose span is used after the current
// statement must therefore be a named variable, as in the tests below.
Mp4Span spanOf(const std::string& s) { return Mp4Span{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Collects the types of the boxes that the walk reaches at the top level, in order. It does not go
// into their payloads.
std::vector<std::string> typesOf(const std::string& bytes) {
    std::vector<std::string> types;
    walkMp4Boxes(spanOf(bytes), [&](const Mp4Box& b) {
        // The type is four characters packed with the first in the top byte, so shifting by 24,
        // 16, 8 and 0 gives them back in file order.
        types.push_back(std::string{char(b.type >> 24), char(b.type >> 16), char(b.type >> 8), char(b.type)});
        return true;
    });
    return types;
}

TEST(Mp4BoxWalk, WalksPlainLargeAndToTheEndBoxes) {
    // Covers the three ways to state a size: a 32-bit one, a 64-bit one behind the header, and 0,
    // which means up to the end of the span. A box of size 0 can only come last, because it takes
    // in everything after it.
    const std::string bytes = box("aaaa", "12") + largeBox("bbbb", "3456") + be32(0) + "cccc" + "rest";
    EXPECT_EQ(typesOf(bytes), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
    const Mp4Span rest = findMp4Box(spanOf(bytes), fourcc("cccc"));
    ASSERT_TRUE(rest.found());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data), rest.size), "rest");
    const Mp4Span large = findMp4Box(spanOf(bytes), fourcc("bbbb"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(large.data), large.size), "3456");
}

TEST(Mp4BoxWalk, EndsAtASizeBelowItsHeaderOrPastTheSpan) {
    // A size counts its own header, so 7 is below the minimum of 8, and 15 in the next check is
    // below the 16 bytes of a large header. The walk does not try to pick up again: the good box
    // before is kept, and "cccc" after the bad one is not reached.
    EXPECT_EQ(typesOf(box("aaaa", "") + be32(7) + "bbbb" + box("cccc", "")), (std::vector<std::string>{"aaaa"}));
    EXPECT_EQ(typesOf(box("aaaa", "") + be32(1) + "bbbb" + be64(15) + box("cccc", "")),
              (std::vector<std::string>{"aaaa"}));
    EXPECT_EQ(typesOf(box("aaaa", "") + be32(100) + "bbbb"), (std::vector<std::string>{"aaaa"}));
    // A large box whose 64-bit size does not fit in what is left.
    EXPECT_EQ(typesOf(box("aaaa", "") + be32(1) + "bbbb"), (std::vector<std::string>{"aaaa"}));
}

TEST(Mp4BoxWalk, AnEmptyPayloadIsFoundAndAMissingBoxIsNot) {
    const std::string bytes = box("aaaa", "") + box("bbbb", "x");
    EXPECT_TRUE(findMp4Box(spanOf(bytes), fourcc("aaaa")).found());
    // A size of 0 is a valid result, so callers have to ask found() whether the box exists.
    EXPECT_EQ(findMp4Box(spanOf(bytes), fourcc("aaaa")).size, 0u);
    EXPECT_FALSE(findMp4Box(spanOf(bytes), fourcc("zzzz")).found());
}

TEST(Mp4BoxWalk, APathTakesTheFirstChildOfEachType) {
    // The path goes into the first trak and stays there; "second" would be reached only by walking
    // the moov children.
    const std::string bytes = box("moov", box("trak", box("mdia", "first")) + box("trak", box("mdia", "second")));
    const Mp4FoundBox found = findMp4BoxPath(spanOf(bytes), {fourcc("moov"), fourcc("trak"), fourcc("mdia")});
    EXPECT_EQ(found.type, fourcc("mdia"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(found.payload.data), found.payload.size), "first");
    EXPECT_FALSE(findMp4BoxPath(spanOf(bytes), {fourcc("moov"), fourcc("edts")}).payload.found());
}

// An esds payload: version and flags, ES_Descriptor (tag 3) holding a
// DecoderConfigDescriptor (tag 4) holding a DecoderSpecificInfo (tag 5).
std::string esds(uint8_t esFlags, const std::string& esExtra, uint8_t objectType, const std::string& config,
                 bool longLengths = false) {
    auto descriptor = [&](uint8_t tag, const std::string& body) {
        std::string length;
        if (longLengths) {
            // The long form carries 7 bits of the length per byte, with the top bit saying that
            // more follow. Three 0x80 bytes add nothing but leading zeros. Both forms here put the
            // length in one final byte, so a body must stay below 128 bytes.
            length = {char(0x80), char(0x80), char(0x80), char(body.size())};
        } else {
            length = std::string(1, char(body.size()));
        }
        return std::string(1, char(tag)) + length + body;
    };
    const std::string specific = descriptor(5, config);
    // The object type, one further byte and 11 zeros make 13 fixed bytes, which the reader must
    // pass before it meets the nested tag 5.
    const std::string decoderConfig =
        descriptor(4, std::string(1, char(objectType)) + std::string(1, char(0x15)) + zeros(11) + specific);
    const std::string es = descriptor(3, be16(1) + std::string(1, char(esFlags)) + esExtra + decoderConfig);
    return zeros(4) + es;
}

TEST(Mp4Esds, ReadsTheObjectTypeAndTheDecoderSpecificInfo) {
    const std::string payload = esds(0, "", 0x40, "\x12\x10");
    const Mp4EsdsConfig c = readEsdsConfig(spanOf(payload));
    EXPECT_EQ(c.objectTypeIndication, 0x40);
    EXPECT_EQ(c.configuration, (std::vector<uint8_t>{0x12, 0x10}));
}

TEST(Mp4Esds, StepsOverTheOptionalEsFieldsAndLongLengths) {
    // dependsOn_ES_ID, a URL of 3 bytes and OCR_ES_Id.
    const std::string extra = be16(7) + std::string(1, char(3)) + "abc" + be16(9);
    // 0xE0 sets the top three flag bits, one for each optional field. Together they take 2 + 4 + 2
    // = 8 bytes, the URL having a length byte of its own. Missing one would make the reader look
    // for tag 4 in the wrong place.
    const std::string payload = esds(0xE0, extra, 0x6B, "\x01", true);
    const Mp4EsdsConfig c = readEsdsConfig(spanOf(payload));
    EXPECT_EQ(c.objectTypeIndication, 0x6B);
    EXPECT_EQ(c.configuration, (std::vector<uint8_t>{0x01}));
}

TEST(Mp4Esds, ADescriptorThatDoesNotFitGivesNothing) {
    std::string payload = esds(0, "", 0x40, "\x12\x10");
    // The outer descriptors are too long by the same byte. The object type is still present in the
    // bytes but is expected as 0, so the result is all or nothing.
    payload.resize(payload.size() - 1);  // the innermost body is now a byte short
    const Mp4EsdsConfig c = readEsdsConfig(spanOf(payload));
    EXPECT_EQ(c.objectTypeIndication, 0);
    EXPECT_TRUE(c.configuration.empty());
    EXPECT_EQ(readEsdsConfig(Mp4Span{}).objectTypeIndication, 0);
}

TEST(Mp4Language, UnpacksThreeLettersOrNothing) {
    // Three 5-bit numbers, each counted from 1 for 'a': 0x15C7 splits into 5, 14 and 7, which is
    // "eng"; 0x0CB3 splits into 3, 5 and 19, which is "ces".
    EXPECT_EQ(iso639Language(0x15C7), "eng");
    EXPECT_EQ(iso639Language(0x0CB3), "ces");
    EXPECT_EQ(iso639Language(0), "");
    EXPECT_EQ(iso639Language(0x7FFF), "");  // 31: beyond 'z'
    EXPECT_EQ(iso639Language(0x95C7), "eng");  // the pad bit is not part of the code
}

}  // namespace
