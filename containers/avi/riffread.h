#pragma once
// Reading RIFF structures through a ByteReader: positioned reads, chunk
// headers, four-character codes, the chunk ids of AVI streams, and the test
// that a position and a length lie inside the file. All multi-byte numbers of
// a RIFF file are little-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/opener.h"

namespace avi {

// A four-character code as it is stored: byte 0 in the low bits.
constexpr uint32_t fourcc(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// Reads exactly count bytes at offset: the reader's position moves to the
// offset and on by what the source gave. A source may answer with fewer bytes
// than asked and give the rest to the next read, so it is asked again until
// the count is complete or it gives nothing. False when the count was not
// reached (a negative offset or no source included).
bool readAt(ByteReader& reader, int64_t offset, void* out, size_t count);
// Reads up to count bytes at offset (the same way) and answers how many came.
size_t readUpTo(ByteReader& reader, int64_t offset, void* out, size_t count);

// An 8-byte chunk header: the id and the size of the body that follows.
struct RiffChunkHeader {
    uint32_t id = 0;
    uint32_t size = 0;
};
// The header in the first 8 bytes.
RiffChunkHeader parseChunkHeader(const uint8_t* bytes);
// Reads the chunk header at offset.
bool readChunkHeader(ByteReader& reader, int64_t offset, RiffChunkHeader& out);
// Reads a little-endian 32-bit number (a four-character code or a size) at offset.
bool readU32At(ByteReader& reader, int64_t offset, uint32_t& out);

// Where the chunk after the one whose header is at `header` begins: the body
// plus one pad byte when its size is odd.
inline int64_t nextChunkAfter(int64_t header, uint32_t size) {
    return header + 8 + static_cast<int64_t>(size) + static_cast<int64_t>(size & 1u);
}

// The four bytes of the chunk id of stream `stream`'s chunks: two decimal
// digits ("00" for a number above 99 or below 0) and the suffix ("wb").
std::string streamChunkId(int32_t stream, const char* suffix);
// A chunk's four id bytes against the expected id of streamChunkId: equal in
// audio mode; in video mode the two digits equal, then 'd', then 'b' or 'c'.
bool aviChunkIdMatches(const uint8_t* id, const std::string& expected, bool videoMode);
bool aviChunkIdMatches(uint32_t id, const std::string& expected, bool videoMode);

// position >= 0 and position + length <= fileSize, without overflow.
bool fitsInFile(int64_t position, uint64_t length, int64_t fileSize);

}  // namespace avi
