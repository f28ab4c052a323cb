/*
 * Decodes FLV headers and the script duration from bytes already in memory, with no state kept
 * between calls. The header parsers write their outputs only on success, reading all fields first
 * and testing the cursor once at the end.
 */
#include "containers/flv/flvtags.h"

#include <cstring>

#include "core/cursor.h"

bool parseFlvFileHeader(const uint8_t* bytes, size_t size, uint32_t& dataOffset) {
    ByteCursor cur(bytes, bytes == nullptr ? 0 : size);
    const uint8_t* signature = nullptr;
    uint32_t offset = 0;
    cur.bytes(3, signature);
    cur.skip(2);  // version, flags
    cur.be32(offset);
    // The cursor is tested first, so the signature is compared only after a complete read.
    if (!cur.ok() || std::memcmp(signature, "FLV", 3) != 0) return false;
    dataOffset = offset;
    return true;
}

bool parseFlvTagHeader(const uint8_t* bytes, size_t size, FlvTagHeader& out) {
    ByteCursor cur(bytes, bytes == nullptr ? 0 : size);
    uint8_t type = 0, upper = 0;
    uint32_t dataSize = 0, lower = 0;
    cur.u8(type);
    cur.be24(dataSize);
    cur.be24(lower);
    cur.u8(upper);
    cur.skip(3);  // stream id
    if (!cur.ok()) return false;
    out.type = type & 0x1F;
    out.dataSize = dataSize;
    // The upper byte comes last in the file: lower 0x000010 with upper 0x01 gives 0x01000010.
    out.timestamp = (static_cast<uint32_t>(upper) << 24) | lower;
    return true;
}

double flvScriptDuration(const uint8_t* data, size_t size) {
    static const uint8_t kKey[] = {0x00, 0x08, 'd', 'u', 'r', 'a', 't', 'i', 'o', 'n', 0x00};
    if (data == nullptr || size < sizeof kKey + 8) return 0;
    for (size_t at = 0; at + sizeof kKey + 8 <= size; ++at) {
        if (std::memcmp(data + at, kKey, sizeof kKey) != 0) continue;
        ByteCursor cur(data + at + sizeof kKey, 8);
        uint64_t bits = 0;
        cur.be64(bits);
        double seconds = 0;
        std::memcpy(&seconds, &bits, sizeof seconds);
        // A NaN fails both comparisons and so gives 0.
        return seconds > 0 && seconds <= kFlvMaxDurationSeconds ? seconds : 0;
    }
    return 0;
}
