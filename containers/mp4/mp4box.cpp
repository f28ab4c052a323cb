#include "containers/mp4/mp4box.h"

bool readMp4BoxHeader(const uint8_t* bytes, size_t available, uint64_t rest, uint32_t& type, uint64_t& size,
                      uint32_t& header) {
    ByteCursor cur(bytes, available);
    uint32_t size32 = 0;
    if (!cur.be32(size32) || !cur.be32(type)) return false;
    header = 8;
    size = size32;
    if (size32 == 1) {
        if (!cur.be64(size)) return false;
        header = 16;
    } else if (size32 == 0) {
        size = rest;
    }
    return true;
}

Mp4Span findMp4Box(Mp4Span span, uint32_t type) {
    Mp4Span found;
    walkMp4Boxes(span, [&](const Mp4Box& box) {
        if (box.type != type) return true;
        found = box.payload;
        return false;
    });
    return found;
}

Mp4FoundBox findMp4BoxPath(Mp4Span span, std::initializer_list<uint32_t> types) {
    Mp4FoundBox result;
    if (types.size() == 0) return result;
    Mp4Span here = span;
    for (uint32_t type : types) {
        here = findMp4Box(here, type);
        if (!here.found()) return Mp4FoundBox{};
    }
    result.type = *(types.end() - 1);
    result.payload = here;
    return result;
}

namespace {

// One MPEG-4 Systems descriptor: its tag and body.
struct Descriptor {
    uint8_t tag = 0;
    ByteCursor body;
};

// Reads the descriptor at the cursor: a tag, a length of one to four 7-bit
// groups, then the body, which must fit in what remains.
bool readDescriptor(ByteCursor& cur, Descriptor& out) {
    if (!cur.u8(out.tag)) return false;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (!cur.u8(b)) return false;
        length = (length << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return cur.sub(length, out.body);
}

// Steps over the ES_Descriptor's fixed fields: ES_ID, the flags and the
// optional dependsOn_ES_ID, URL and OCR_ES_Id.
bool skipEsDescriptorFields(ByteCursor& body) {
    uint8_t flags = 0;
    if (!body.skip(2) || !body.u8(flags)) return false;
    if (flags & 0x80) body.skip(2);
    if (flags & 0x40) {
        uint8_t urlLength = 0;
        if (body.u8(urlLength)) body.skip(urlLength);
    }
    if (flags & 0x20) body.skip(2);
    return body.ok();
}

uint8_t objectTypeOf(Mp4Span esds) {
    ByteCursor cur = esds.cursor();
    Descriptor es, config;
    if (!cur.skip(4) || !readDescriptor(cur, es) || es.tag != 3) return 0;
    if (!skipEsDescriptorFields(es.body)) return 0;
    if (!readDescriptor(es.body, config) || config.tag != 4) return 0;
    uint8_t type = 0;
    return config.body.u8(type) ? type : 0;
}

// The DecoderSpecificInfo: descend into tags 3 and 4, skip other tags.
std::vector<uint8_t> decoderSpecificInfo(Mp4Span esds) {
    ByteCursor cur = esds.cursor();
    if (!cur.skip(4)) return {};
    // Every descriptor read consumes at least two bytes, so the walk ends
    // within the payload.
    Descriptor d;
    while (readDescriptor(cur, d)) {
        if (d.tag == 3) {
            if (!skipEsDescriptorFields(d.body)) return {};
            cur = d.body;
        } else if (d.tag == 4) {
            if (!d.body.skip(13)) return {};
            cur = d.body;
        } else if (d.tag == 5) {
            return std::vector<uint8_t>(d.body.data(), d.body.data() + d.body.size());
        }
    }
    return {};
}

}  // namespace

Mp4EsdsConfig readEsdsConfig(Mp4Span esds) {
    Mp4EsdsConfig out;
    if (!esds.found()) return out;
    out.objectTypeIndication = objectTypeOf(esds);
    out.configuration = decoderSpecificInfo(esds);
    return out;
}

std::string iso639Language(uint16_t packed) {
    std::string text;
    for (int shift = 10; shift >= 0; shift -= 5) {
        const int v = (packed >> shift) & 0x1F;
        if (v < 1 || v > 26) return {};
        text.push_back(static_cast<char>(v + 0x60));
    }
    return text;
}
