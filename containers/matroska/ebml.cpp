/*
 * Decodes EBML primitives from a ByteReader and builds element headers and the SeekHead lookup on
 * them. The reader's position is the only shared state: a header read leaves it at the element's
 * data, and the caller then reads the payload or moves to the element's end. A failed read does
 * not restore the position, so a caller that wants to retry must remember where it began. Sizes
 * from the data are saturated when turned into offsets.
 */
#include "containers/matroska/ebml.h"

#include <cstring>
#include <limits>

namespace mkv {

int64_t readerPosition(const ByteReader& reader) {
    if (!reader.source) return -1;
    return static_cast<int64_t>(reader.position);
}

// A negative target is ignored and leaves the position unchanged.
void moveTo(ByteReader& reader, int64_t x) {
    if (x >= 0 && reader.source) reader.position = static_cast<uint64_t>(x);
}

uint64_t readAt(ByteReader& reader, void* destination, uint64_t n) {
    if (!reader.source || n == 0) return 0;
    const uint64_t got = reader.source->read(reader.position, destination, n);
    reader.position += got;
    return got;
}

// An unknown size ends where the data starts, so moving to that end skips nothing; loops over
// elements must test for unknown sizes themselves.
int64_t elementEnd(int64_t dataStart, int64_t size) {
    if (size < 0) return dataStart;
    if (dataStart > std::numeric_limits<int64_t>::max() - size) return std::numeric_limits<int64_t>::max();
    return dataStart + size;
}

namespace {

bool readByte(ByteReader& reader, uint8_t& byte) { return readAt(reader, &byte, 1) == 1; }

// The length of an EBML variable-size integer from its first byte: 1 for
// 0x80..0xFF up to 8 for 0x01; 0 for 0x00.
int vintLength(uint8_t first) {
    // The count of leading zero bits gives the length: 0x40 has one, so n is 2.
    for (int n = 1; n <= 8; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

}  // namespace

bool readElementHeader(ByteReader& reader, ElementHeader& element) {
    element.start = readerPosition(reader);
    // On failure the position may be inside the header; element.start still tells where it began.
    if (!readEbmlId(reader, element.id) || !readEbmlSize(reader, element.size)) return false;
    element.dataStart = readerPosition(reader);
    return true;
}

void skipElement(ByteReader& reader, const ElementHeader& element) {
    if (!element.unknownSize()) moveTo(reader, element.end());
}

bool parseBlockTrackNumber(const uint8_t* data, size_t size, uint64_t& number, size_t& length) {
    if (size == 0) return false;
    const int n = vintLength(data[0]);
    if (n == 0 || static_cast<size_t>(n) > size) return false;
    // Clears the length marker: 0x81 gives 1, and the pair 0x40 0x02 gives 0 from the first byte
    // and then 2.
    uint64_t value = data[0] & (0xFF >> n);
    for (int i = 1; i < n; ++i) value = (value << 8) | data[i];
    number = value;
    length = static_cast<size_t>(n);
    return true;
}

}  // namespace mkv

bool readEbmlId(ByteReader& reader, uint32_t& id) {
    uint8_t first = 0;
    // A first byte below 0x10 would mean an ID longer than 4 bytes, which would not fit in id.
    if (!mkv::readByte(reader, first) || first < 0x10) return false;
    const int n = mkv::vintLength(first);
    uint32_t value = first;
    for (int i = 1; i < n; ++i) {
        uint8_t b = 0;
        if (!mkv::readByte(reader, b)) return false;
        value = (value << 8) | b;
    }
    id = value;
    return true;
}

bool readEbmlSize(ByteReader& reader, int64_t& size) {
    uint8_t first = 0;
    if (!mkv::readByte(reader, first) || first == 0) return false;
    const int n = mkv::vintLength(first);
    const uint64_t mask = 0xFF >> n;
    uint64_t value = first & mask;
    // Unknown needs every value bit set across all bytes: 0xFF alone or 0x7F 0xFF, while 0xFE is
    // the plain size 126.
    bool allOnes = value == mask;
    for (int i = 1; i < n; ++i) {
        uint8_t b = 0;
        if (!mkv::readByte(reader, b)) return false;
        value = (value << 8) | b;
        allOnes = allOnes && b == 0xFF;
    }
    size = allOnes ? mkv::kUnknownSize : static_cast<int64_t>(value);  // below 2^56: fits
    return true;
}

uint64_t readEbmlUint(ByteReader& reader, int64_t size) {
    if (size <= 0) return 0;
    const int n = size < 8 ? static_cast<int>(size) : 8;
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        uint8_t b = 0;
        // A short value is returned without an error; a caller can detect it by comparing the
        // position, as readNextBlock does.
        if (!mkv::readByte(reader, b)) break;
        value = (value << 8) | b;
    }
    return value;
}

double readEbmlFloat(ByteReader& reader, int64_t size) {
    if (size != 4 && size != 8) {
        if (size >= 0) mkv::moveTo(reader, mkv::elementEnd(mkv::readerPosition(reader), size));
        return 0.0;
    }
    uint8_t bytes[8] = {};
    if (mkv::readAt(reader, bytes, static_cast<uint64_t>(size)) != static_cast<uint64_t>(size)) return 0.0;
    uint64_t bits = 0;
    // Assembles the bits by value, so the result does not depend on the byte order of the machine.
    for (int64_t i = 0; i < size; ++i) bits = (bits << 8) | bytes[i];
    if (size == 4) {
        const auto narrow = static_cast<uint32_t>(bits);
        float f = 0.0f;
        std::memcpy(&f, &narrow, sizeof f);
        return f;
    }
    double d = 0.0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::string readEbmlString(ByteReader& reader, int64_t size) {
    // The limit is tested before the allocation, so a huge declared size costs no memory.
    if (size < 1 || size > 4096) {
        if (size >= 0) mkv::moveTo(reader, mkv::elementEnd(mkv::readerPosition(reader), size));
        return {};
    }
    std::string text(static_cast<size_t>(size), '\0');
    if (mkv::readAt(reader, text.data(), text.size()) != text.size()) return {};
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

namespace {

// One Seek entry's children: the SeekID and the SeekPosition. False when a
// one-byte read inside either failed (the lookup then answers -1).
bool readSeekEntry(ByteReader& reader, int64_t end, uint32_t& id, int64_t& position) {
    while (mkv::readerPosition(reader) >= 0 && mkv::readerPosition(reader) < end) {
        mkv::ElementHeader child;
        // An unreadable or unsized child ends the entry but keeps the fields gathered so far, and
        // the result is still true.
        if (!mkv::readElementHeader(reader, child) || child.unknownSize()) break;
        if (child.id == mkv::kSeekId && child.size >= 1 && child.size <= 4) {
            uint32_t value = 0;
            for (int64_t i = 0; i < child.size; ++i) {
                uint8_t b = 0;
                if (mkv::readAt(reader, &b, 1) != 1) return false;
                value = (value << 8) | b;
            }
            id = value;
        } else if (child.id == mkv::kSeekPosition) {
            const int n = child.size < 8 ? static_cast<int>(child.size) : 8;
            uint64_t value = 0;
            for (int i = 0; i < n; ++i) {
                uint8_t b = 0;
                if (mkv::readAt(reader, &b, 1) != 1) return false;
                value = (value << 8) | b;
            }
            // A value beyond the signed range becomes -1, which findSeekHeadEntry does not accept
            // as a position.
            position = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1
                                                                                           : static_cast<int64_t>(value);
        }
        // Goes to the declared end however much of the child was read. A header takes at least two
        // bytes and the end is never before the data, so the loop advances.
        mkv::moveTo(reader, child.end());
    }
    return true;
}

}  // namespace

// Walks the Seek entries in order and returns the first match with a usable position. An element
// that can't be read or has no known size ends the search with -1.
int64_t findSeekHeadEntry(ByteReader& reader, int64_t start, int64_t end, int64_t segmentStart, int64_t segmentEnd,
                          uint32_t targetId) {
    mkv::moveTo(reader, start);
    while (mkv::readerPosition(reader) >= 0 && mkv::readerPosition(reader) < end) {
        mkv::ElementHeader element;
        if (!mkv::readElementHeader(reader, element) || element.unknownSize()) return -1;
        if (element.id == mkv::kSeek) {
            uint32_t id = 0;
            int64_t position = -1;
            if (!readSeekEntry(reader, element.end(), id, position)) return -1;
            if (id == targetId && position >= 0) {
                // A SeekPosition counts from segmentStart: 100 with a start of 48 gives 148.
                const int64_t absolute = mkv::elementEnd(segmentStart, position);
                // A match outside the range does not end the search; a later entry for the same ID
                // can still be taken.
                if (absolute > 0 && absolute < segmentEnd) return absolute;
            }
        }
        mkv::moveTo(reader, element.end());
    }
    return -1;
}
