// PSI section reassembly over any sequence of packet payloads, and the PAT
// and PMT walks over every whole section: a section never passes 1024 bytes
// and every entry and descriptor the walks give lies inside it.
#include <vector>

#include "containers/mpeg/psi.h"
#include "containers/mpeg/mpegbuilders.h"
#include "fuzz/fuzz.h"

namespace {

void walkSection(const PsiSectionBuffer& buffer) {
    fuzz::require(buffer.sectionLength >= 3 && buffer.sectionLength <= kMaxPsiSection, "a section is 3 to 1024 bytes");
    fuzz::require(static_cast<int64_t>(buffer.bytes.size()) >= buffer.sectionLength, "a whole section is in");
    // an exact copy, so reads past the section are seen
    const std::vector<uint8_t> section(buffer.bytes.begin(), buffer.bytes.begin() + buffer.sectionLength);
    std::vector<int32_t> pids;
    readPatSection(section.data(), section.size(), pids);
    for (int32_t pid : pids) fuzz::require(pid > 0 && pid < 0x2000, "a PMT PID has 13 bits");
    walkPmtSection(section.data(), section.size(), [&](const PmtEntry& e) {
        const uint8_t* end = section.data() + section.size();
        fuzz::require(e.descriptors >= section.data() && e.descriptors + e.descriptorBytes <= end,
                      "descriptors lie inside the section");
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    PsiSectionBuffer buffer;
    while (!in.empty()) {
        // two bytes: the unit start, and the payload's size (1 to 184, as in a packet)
        const bool unitStart = (in.byte() & 1) != 0;
        const std::string piece = in.take(in.byte() % 184 + 1u);
        const std::vector<uint8_t> payload(piece.begin(), piece.end());
        if (reassemblePsiSection(buffer, payload.data(), payload.size(), unitStart)) {
            walkSection(buffer);
            buffer = PsiSectionBuffer{};
        }
        fuzz::require(buffer.bytes.size() <= static_cast<size_t>(kMaxPsiSection) + 184, "the buffer stays small");
    }
    return 0;
}

void zorvFuzzSeeds(fuzz::Seeds& seeds) {
    using mpegtest::bytes;
    // each seed: the unit start and size bytes before 184-byte pieces of a real section
    auto pieces = [](const std::string& section) {
        std::string out;
        const std::string data = std::string(1, '\0') + section;
        for (size_t at = 0; at < data.size(); at += 184) {
            const std::string piece = data.substr(at, 184);
            out += bytes({at == 0 ? 1 : 0, static_cast<int>(piece.size()) - 1}) + piece;
        }
        return out;
    };
    seeds.add("pat", pieces(mpegtest::patSection({{1, 0x1000}, {2, 0x1001}})));
    std::vector<mpegtest::PmtStream> streams;
    for (int i = 0; i < 12; ++i) streams.push_back({0x0F, 0x100 + i, mpegtest::languageDescriptor("ces")});
    seeds.add("pmt", pieces(mpegtest::pmtSection(streams)));
    seeds.add("pmt-teletext", pieces(mpegtest::pmtSection({{0x06, 0x100, bytes({0x56, 5, 'c', 'e', 's', 9, 0})}})));
}
