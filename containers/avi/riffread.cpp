/*
 * Reads chunk headers and numbers at given offsets of a ByteReader and compares chunk ids. The
 * fixed-size reads go through readAt, which rests on readUpTo, so short reads are handled in one
 * place. Each read sets the reader's position itself, so calls may come in any order, but they
 * share that position and move it.
 */
#include "containers/avi/riffread.h"

#include "core/cursor.h"

namespace avi {

size_t readUpTo(ByteReader& reader, int64_t offset, void* out, size_t count) {
    if (!reader.source || offset < 0 || out == nullptr) return 0;
    reader.position = static_cast<uint64_t>(offset);
    size_t done = 0;
    while (done < count) {
        const uint64_t got = reader.source->read(reader.position, static_cast<uint8_t*>(out) + done, count - done);
        if (got == 0) break;
        // Caps the reported count at what was asked; a larger one would push done past count and
        // make count - done wrap around.
        const size_t step = got > count - done ? count - done : static_cast<size_t>(got);
        done += step;
        reader.position += step;
    }
    return done;
}

bool readAt(ByteReader& reader, int64_t offset, void* out, size_t count) {
    return readUpTo(reader, offset, out, count) == count;
}

RiffChunkHeader parseChunkHeader(const uint8_t* bytes) {
    ByteCursor cursor(bytes, 8);
    RiffChunkHeader header;
    cursor.le32(header.id);
    cursor.le32(header.size);
    return header;
}

bool readChunkHeader(ByteReader& reader, int64_t offset, RiffChunkHeader& out) {
    uint8_t bytes[8];
    if (!readAt(reader, offset, bytes, sizeof bytes)) return false;
    out = parseChunkHeader(bytes);
    return true;
}

bool readU32At(ByteReader& reader, int64_t offset, uint32_t& out) {
    uint8_t bytes[4];
    if (!readAt(reader, offset, bytes, sizeof bytes)) return false;
    ByteCursor cursor(bytes, sizeof bytes);
    return cursor.le32(out);
}

std::string streamChunkId(int32_t stream, const char* suffix) {
    // Stream 7 with "wb" gives "07wb", and stream 12 gives "12wb".
    const int32_t n = stream < 0 || stream > 99 ? 0 : stream;
    std::string id;
    id += static_cast<char>('0' + n / 10);
    id += static_cast<char>('0' + n % 10);
    id += suffix;
    return id;
}

bool aviChunkIdMatches(const uint8_t* id, const std::string& expected, bool videoMode) {
    if (expected.size() != 4) return false;
    if (!videoMode) {
        for (size_t i = 0; i < 4; ++i)
            if (id[i] != static_cast<uint8_t>(expected[i])) return false;
        return true;
    }
    // The suffix of the expected id is not compared here, so "00wb" also matches a chunk "00dc";
    // only its length and digits matter.
    return id[0] == static_cast<uint8_t>(expected[0]) && id[1] == static_cast<uint8_t>(expected[1]) &&
           id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
}

// Unpacks the low byte first, the reverse of the little-endian read: 0x62773130 becomes "01wb".
bool aviChunkIdMatches(uint32_t id, const std::string& expected, bool videoMode) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
    return aviChunkIdMatches(bytes, expected, videoMode);
}

bool fitsInFile(int64_t position, uint64_t length, int64_t fileSize) {
    if (position < 0 || fileSize < 0) return false;
    const uint64_t size = static_cast<uint64_t>(fileSize);
    // Testing length first keeps size - length from wrapping. With a size of 100 and a length of
    // 40, positions up to 60 pass.
    return length <= size && static_cast<uint64_t>(position) <= size - length;
}

}  // namespace avi
