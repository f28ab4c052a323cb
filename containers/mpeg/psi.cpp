#include "containers/mpeg/psi.h"

#include "core/cursor.h"

namespace {

// The 3-byte section header: table id and the 12-bit section_length.
constexpr size_t kSectionHeader = 3;
constexpr size_t kCrcBytes = 4;

// The section's bytes without its CRC, after the first `skip` bytes; false when
// the section is too short for them.
bool sectionBody(const uint8_t* section, size_t length, size_t skip, ByteCursor& body) {
    if (section == nullptr || length < skip + kCrcBytes) return false;
    ByteCursor whole(section, length - kCrcBytes);
    return whole.skip(skip) && whole.sub(whole.remaining(), body);
}

}  // namespace

bool reassemblePsiSection(PsiSectionBuffer& buffer, const uint8_t* payload, size_t count, bool unitStart) {
    if (payload == nullptr) return false;
    ByteCursor cur(payload, count);
    if (unitStart) {
        uint8_t pointer = 0;
        if (!cur.u8(pointer) || !cur.skip(pointer)) return false;
        buffer.bytes.clear();
        buffer.sectionLength = 0;
    } else if (buffer.bytes.empty()) {
        return false;
    }
    // A buffer that already holds its whole section takes nothing more.
    if (buffer.sectionLength == 0 || static_cast<int64_t>(buffer.bytes.size()) < buffer.sectionLength)
        buffer.bytes.insert(buffer.bytes.end(), cur.here(), cur.here() + cur.remaining());
    if (buffer.sectionLength == 0) {
        if (buffer.bytes.size() < kSectionHeader) return false;
        buffer.sectionLength = (static_cast<int64_t>(buffer.bytes[1] & 0x0F) << 8 | buffer.bytes[2]) + 3;
        if (buffer.sectionLength > kMaxPsiSection) {
            buffer.bytes.clear();
            buffer.sectionLength = 0;
            return false;
        }
    }
    return static_cast<int64_t>(buffer.bytes.size()) >= buffer.sectionLength;
}

int psiTableId(const PsiSectionBuffer& buffer) { return buffer.bytes.empty() ? -1 : buffer.bytes[0]; }

bool readPatSection(const uint8_t* section, size_t length, std::vector<int32_t>& pmtPids) {
    // table id 0 and at least 12 bytes before the CRC: 8 header bytes and one entry
    ByteCursor entries;
    if (section == nullptr || section[0] != 0x00 || !sectionBody(section, length, 8, entries) ||
        entries.remaining() < 4)
        return false;
    uint16_t program = 0, pid = 0;
    while (entries.remaining() >= 4 && entries.be16(program) && entries.be16(pid)) {
        pid &= 0x1FFF;
        if (program != 0 && pid != 0) pmtPids.push_back(pid);
    }
    return true;
}

bool walkPmtSection(const uint8_t* section, size_t length, const std::function<bool(const PmtEntry&)>& visit) {
    if (section == nullptr || length < 12 || section[0] != 0x02) return false;
    ByteCursor cur(section, length);
    uint16_t programInfo = 0;
    if (!cur.skip(10) || !cur.be16(programInfo) || !cur.skip(programInfo & 0x0FFF)) return true;
    // Entries stand before the CRC; their descriptors may not run past the section.
    const size_t entriesEnd = length >= kCrcBytes ? length - kCrcBytes : 0;
    while (cur.offset() + 5 <= entriesEnd) {
        PmtEntry entry;
        uint8_t type = 0;
        uint16_t pid = 0, infoLength = 0;
        cur.u8(type);
        cur.be16(pid);
        cur.be16(infoLength);
        entry.streamType = type;
        entry.pid = pid & 0x1FFF;
        entry.descriptorBytes = infoLength & 0x0FFF;
        if (!cur.bytes(entry.descriptorBytes, entry.descriptors)) break;
        if (!visit(entry)) break;
    }
    return true;
}
