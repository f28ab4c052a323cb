#pragma once
// ISO base media boxes inside a buffer that is already in memory (the movie
// box, a movie fragment): the child-box walk, the typed search, the MPEG-4
// descriptors of "esds" and the packed language code. Nothing here reads
// outside the span it is given.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/cursor.h"

// A run of bytes inside a buffer. A box that was found has a non-null data
// pointer even when its payload is empty.
struct Mp4Span {
    const uint8_t* data = nullptr;
    size_t size = 0;

    bool found() const { return data != nullptr; }
    ByteCursor cursor() const { return ByteCursor(data, size); }
    // Big-endian fields at an offset, read through a cursor; 0 when the
    // field does not fit.
    uint8_t u8At(size_t at) const { return field<uint8_t>(at, &ByteCursor::u8); }
    uint16_t be16At(size_t at) const { return field<uint16_t>(at, &ByteCursor::be16); }
    uint32_t be32At(size_t at) const { return field<uint32_t>(at, &ByteCursor::be32); }
    uint64_t be64At(size_t at) const { return field<uint64_t>(at, &ByteCursor::be64); }
    // The n bytes at an offset; not found when they do not fit.
    Mp4Span sub(size_t at, size_t n) const {
        ByteCursor cur = cursor();
        const uint8_t* p = nullptr;
        return cur.seek(at) && cur.bytes(n, p) ? Mp4Span{p, n} : Mp4Span{};
    }

private:
    template <class T>
    T field(size_t at, bool (ByteCursor::*read)(T&)) const {
        ByteCursor cur = cursor();
        T v = 0;
        return cur.seek(at) && (cur.*read)(v) ? v : 0;
    }
};

// A four-character box or sample-entry type as a big-endian number.
constexpr uint32_t fourcc(const char (&text)[5]) {
    return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
           (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}

// One child box: its type, where it starts inside the parent span, its whole
// size and its payload.
struct Mp4Box {
    uint32_t type = 0;
    size_t offset = 0;
    uint64_t size = 0;
    Mp4Span payload;
};

// A box header's size and header length from its first bytes: size 1 takes the
// 64-bit size that follows the type (header 16), size 0 extends to `rest` (the
// bytes from the box start to the end of the enclosing span). False when the
// header does not fit in `available` bytes.
bool readMp4BoxHeader(const uint8_t* bytes, size_t available, uint64_t rest, uint32_t& type, uint64_t& size,
                      uint32_t& header);

// The 8 bytes of a box header at `header` announce the 64-bit size form.
inline bool isLargeMp4Box(const uint8_t* header) {
    ByteCursor cur(header, 8);
    uint32_t size = 0;
    return cur.be32(size) && size == 1;
}

// Calls visit(const Mp4Box&) for each child of the span in order while it
// answers true. The walk ends at the first child whose size is below its
// header or runs past the span.
template <class Visit>
void walkMp4Boxes(Mp4Span span, Visit&& visit) {
    size_t offset = 0;
    while (span.data && span.size - offset >= 8) {
        const size_t rest = span.size - offset;
        uint32_t type = 0, header = 0;
        uint64_t size = 0;
        if (!readMp4BoxHeader(span.data + offset, rest, rest, type, size, header)) return;
        if (size < header || size > rest) return;
        Mp4Box box{type, offset, size, Mp4Span{span.data + offset + header, static_cast<size_t>(size - header)}};
        if (!visit(static_cast<const Mp4Box&>(box))) return;
        offset += static_cast<size_t>(size);
    }
}

// The payload of the first child of that type; not found when there is none.
Mp4Span findMp4Box(Mp4Span span, uint32_t type);

// The box reached by taking the first child of each type in turn.
struct Mp4FoundBox {
    uint32_t type = 0;
    Mp4Span payload;
};
Mp4FoundBox findMp4BoxPath(Mp4Span span, std::initializer_list<uint32_t> types);

// What "esds" says about its stream.
struct Mp4EsdsConfig {
    uint8_t objectTypeIndication = 0;   // 0 when the descriptors do not give it
    std::vector<uint8_t> configuration;  // the DecoderSpecificInfo, empty when none
};
Mp4EsdsConfig readEsdsConfig(Mp4Span esds);

// Three letters from a packed ISO 639-2 code, or empty when a letter is not a-z.
std::string iso639Language(uint16_t packed);
