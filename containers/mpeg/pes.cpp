/*
 * Reads the header in front of a PES payload, so a demultiplexer learns where the payload begins
 * and when it is presented. The six fixed bytes are read first, then the byte after them decides
 * between the MPEG-2 and MPEG-1 layouts. Every read goes through a bounded cursor, so a truncated
 * header ends in false.
 */
#include "containers/mpeg/pes.h"

#include "core/cursor.h"

namespace {

// The most stuffing bytes an MPEG-1 header may carry.
constexpr int kMaxMpeg1Stuffing = 24;

bool readTimestamp(ByteCursor& cur, int64_t& pts) {
    const uint8_t* p = nullptr;
    if (!cur.bytes(5, p)) return false;
    pts = readPesTimestamp(p);
    return true;
}

// MPEG-2 form: flags, PES_header_data_length, then the optional fields.
bool parseMpeg2(ByteCursor& cur, PesHeader& out) {
    uint8_t marker = 0, flags = 0, dataLength = 0;
    if (!cur.u8(marker) || !cur.u8(flags) || !cur.u8(dataLength)) return false;
    ByteCursor fields;
    if (!cur.sub(dataLength, fields)) return false;
    // A set PTS flag with fewer than 5 field bytes is not an error: pts stays -1.
    if ((flags & 0x80) != 0 && dataLength >= 5 && !readTimestamp(fields, out.pts)) return false;
    // Counted from the declared length, so unread fields such as a DTS are passed over: 5 field
    // bytes give 14.
    out.headerLength = 9 + static_cast<int64_t>(dataLength);
    return true;
}

// MPEG-1 form: stuffing, the optional STD buffer fields, then the time stamps.
bool parseMpeg1(ByteCursor& cur, PesHeader& out) {
    uint8_t b = 0;
    int stuffing = 0;
    while (cur.u8(b) && b == 0xFF) {
        if (++stuffing > kMaxMpeg1Stuffing) return false;
    }
    if (!cur.ok()) return false;
    if ((b & 0xC0) == 0x40) {  // STD_buffer_scale and size: two bytes
        if (!cur.skip(1) || !cur.u8(b)) return false;
    }
    if ((b & 0xF0) == 0x20) {
        // The byte just tested also holds the top three time stamp bits, so it must be read again.
        cur.seek(cur.offset() - 1);
        if (!readTimestamp(cur, out.pts)) return false;
    } else if ((b & 0xF0) == 0x30) {
        cur.seek(cur.offset() - 1);
        // The skipped 5 bytes are the DTS.
        if (!readTimestamp(cur, out.pts) || !cur.skip(5)) return false;
    } else if (b != 0x0F) {
        return false;
    }
    out.headerLength = static_cast<int64_t>(cur.offset());
    return true;
}

}  // namespace

// The marker bits split the value 3+8+7+8+7: bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000,
// one second.
int64_t readPesTimestamp(const uint8_t* p) {
    return (static_cast<int64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<int64_t>(p[1]) << 22) |
           (static_cast<int64_t>(p[2] >> 1) << 15) | (static_cast<int64_t>(p[3]) << 7) |
           static_cast<int64_t>(p[4] >> 1);
}

bool pesIdHasNoHeader(int streamId) {
    switch (streamId) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return true;
    default:
        return false;
    }
}

bool parsePesHeader(const uint8_t* bytes, size_t count, PesHeader& out) {
    if (bytes == nullptr) return false;
    ByteCursor cur(bytes, count);
    uint32_t prefix = 0;
    uint8_t id = 0;
    uint16_t length = 0;
    if (!cur.be24(prefix) || prefix != 0x000001 || !cur.u8(id) || !cur.be16(length)) return false;
    out.streamId = id;
    out.packetLength = length;
    out.pts = -1;
    if (pesIdHasNoHeader(id)) {
        out.headerLength = 6;
        return true;
    }
    uint8_t first = 0;
    // With no byte left the peek fails and parseMpeg1 rejects the header.
    if (cur.peek(first) && (first & 0xC0) == 0x80) return parseMpeg2(cur, out);
    return parseMpeg1(cur, out);
}
