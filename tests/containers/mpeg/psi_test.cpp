// PSI sections: reassembly from packet payloads, PAT and PMT walks.
#include <gtest/gtest.h>

#include "containers/mpeg/psi.h"
#include "mpegbuilders.h"

namespace {

using mpegtest::bytes;

// Views the string as raw bytes and passes it on as one packet payload. The buffer is the caller's
// and keeps its state between calls, so a test can deliver a section in pieces; true means a
// section is complete.
bool feed(PsiSectionBuffer& buffer, const std::string& payload, bool unitStart) {
    return reassemblePsiSection(buffer, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), unitStart);
}

TEST(PsiSection, WholeSectionAfterThePointerField) {
    const std::string pat = mpegtest::patSection({{1, 0x100}});
    PsiSectionBuffer buffer;
    // The pointer field of 3 skips the three 9s. The 0xFF bytes behind the section are stuffing
    // and must not count towards its length.
    ASSERT_TRUE(feed(buffer, bytes({3, 9, 9, 9}) + pat + std::string(20, '\xFF'), true));
    EXPECT_EQ(buffer.sectionLength, static_cast<int64_t>(pat.size()));
    // Compares just the first sectionLength bytes, since the buffer may hold more than the section
    // itself.
    EXPECT_EQ(std::string(buffer.bytes.begin(), buffer.bytes.begin() + buffer.sectionLength), pat);
    EXPECT_EQ(psiTableId(buffer), 0);
}

TEST(PsiSection, SectionAcrossTwoPackets) {
    std::vector<mpegtest::PmtStream> streams;
    // Each stream takes 5 bytes plus a 6-byte descriptor, so 30 of them need 330 bytes, more than
    // one 184-byte payload can hold.
    for (int i = 0; i < 30; ++i) streams.push_back({0x0F, 0x100 + i, mpegtest::languageDescriptor("eng")});
    const std::string pmt = mpegtest::pmtSection(streams);
    ASSERT_GT(pmt.size(), 184u);
    PsiSectionBuffer buffer;
    // The pointer byte and 183 section bytes fill a payload of 184. The continuation has no
    // pointer field, so it resumes at byte 183 of the section.
    EXPECT_FALSE(feed(buffer, std::string(1, '\0') + pmt.substr(0, 183), true));
    EXPECT_TRUE(feed(buffer, pmt.substr(183), false));
    EXPECT_EQ(std::string(buffer.bytes.begin(), buffer.bytes.begin() + buffer.sectionLength), pmt);
}

TEST(PsiSection, OnlyAUnitStartBeginsASection) {
    PsiSectionBuffer buffer;
    EXPECT_FALSE(feed(buffer, mpegtest::patSection({{1, 0x100}}), false));
    EXPECT_TRUE(buffer.bytes.empty());
}

TEST(PsiSection, PointerPastThePayloadIsRefused) {
    PsiSectionBuffer buffer;
    EXPECT_FALSE(feed(buffer, bytes({5, 0, 0}), true));
    // An empty payload has not even the pointer byte to read.
    EXPECT_FALSE(feed(buffer, std::string(), true));
}

TEST(PsiSection, LongerThan1024BytesIsDropped) {
    // section_length 1022 gives 1025 bytes with the header
    PsiSectionBuffer buffer;
    EXPECT_FALSE(feed(buffer, bytes({0, 0x02, 0xB3, 0xFE}) + std::string(100, '\0'), true));
    EXPECT_TRUE(buffer.bytes.empty());
    EXPECT_EQ(buffer.sectionLength, 0);
    // 1024 bytes exactly are kept
    EXPECT_FALSE(feed(buffer, bytes({0, 0x02, 0xB3, 0xFD}) + std::string(100, '\0'), true));
    // The call above returned false because just 103 of the 1024 bytes have arrived, but the
    // length is already known from the header.
    EXPECT_EQ(buffer.sectionLength, 1024);
}

TEST(PsiSection, HeaderSplitAfterTwoBytes) {
    const std::string pat = mpegtest::patSection({{1, 0x42}});
    PsiSectionBuffer buffer;
    // The low byte of section_length is the third header byte, so the length cannot be known until
    // the second payload arrives.
    EXPECT_FALSE(feed(buffer, bytes({0}) + pat.substr(0, 2), true));
    EXPECT_TRUE(feed(buffer, pat.substr(2), false));
    EXPECT_EQ(buffer.sectionLength, static_cast<int64_t>(pat.size()));
}

TEST(PatSection, ProgramsWithNonZeroNumbersAndPids) {
    // Program number 0 points to the network information table, not to a PMT, so its PID 0x10 must
    // be missing from the result.
    const std::string pat = mpegtest::patSection({{0, 0x10}, {1, 0x100}, {2, 0x200}});
    std::vector<int32_t> pids;
    ASSERT_TRUE(readPatSection(reinterpret_cast<const uint8_t*>(pat.data()), pat.size(), pids));
    EXPECT_EQ(pids, (std::vector<int32_t>{0x100, 0x200}));
    const std::string empty = mpegtest::patSection({});
    EXPECT_FALSE(readPatSection(reinterpret_cast<const uint8_t*>(empty.data()), empty.size(), pids));
    const std::string notPat = mpegtest::pmtSection({{0x0F, 0x100, ""}});
    EXPECT_FALSE(readPatSection(reinterpret_cast<const uint8_t*>(notPat.data()), notPat.size(), pids));
}

TEST(PmtSection, EntriesWithTheirDescriptors) {
    const std::string pmt = mpegtest::pmtSection({{0x1B, 0x100, ""}, {0x0F, 0x101, mpegtest::languageDescriptor("ces")}});
    std::vector<std::pair<int, int>> seen;
    std::vector<size_t> descriptorBytes;
    ASSERT_TRUE(walkPmtSection(reinterpret_cast<const uint8_t*>(pmt.data()), pmt.size(), [&](const PmtEntry& e) {
        seen.emplace_back(e.streamType, e.pid);
        descriptorBytes.push_back(e.descriptorBytes);
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0x1B, 0x100}, {0x0F, 0x101}}));
    EXPECT_EQ(descriptorBytes, (std::vector<size_t>{0, 6}));
}

TEST(PmtSection, DescriptorsPastTheSectionEndTheWalk) {
    std::string pmt = mpegtest::pmtSection({{0x0F, 0x100, ""}, {0x81, 0x101, ""}});
    // The first entry starts after 12 header bytes, and its bytes 3 and 4 hold the descriptor
    // length in their low 12 bits: 0xF0 0x40 gives 0x040, or 64.
    pmt[12 + 3] = static_cast<char>(0xF0);
    pmt[12 + 4] = static_cast<char>(0x40);  // the first entry claims 64 descriptor bytes
    int entries = 0;
    EXPECT_TRUE(walkPmtSection(reinterpret_cast<const uint8_t*>(pmt.data()), pmt.size(), [&](const PmtEntry&) {
        ++entries;
        return true;
    }));
    // The damaged entry is not reported, nor is the one after it, whose position depends on the
    // false length. The walk still returns true, unlike for a wrong table below.
    EXPECT_EQ(entries, 0);
    const std::string pat = mpegtest::patSection({{1, 0x100}});
    EXPECT_FALSE(walkPmtSection(reinterpret_cast<const uint8_t*>(pat.data()), pat.size(), [](const PmtEntry&) {
        return true;
    }));
}

}  // namespace
