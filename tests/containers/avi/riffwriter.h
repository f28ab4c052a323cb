#pragma once
// A small writer of AVI files for the tests: the RIFF chunk "AVI " with its
// hdrl (one strl per stream, with an OpenDML super index when asked), movi
// lists (a second RIFF chunk "AVIX" when asked), and an index of choice: idx1
// with offsets from the list type "movi", from the first chunk or from the
// start of the file, OpenDML standard indexes ("ix##") with either offset
// convention, or none. Tests patch the bytes further where a case needs it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace avitest {

inline std::string le16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }
inline void patch32(std::string& bytes, size_t at, uint32_t v) { bytes.replace(at, 4, le32(v)); }
inline uint32_t read32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
}

// A chunk: id, size, body and a pad byte when the size is odd.
inline std::string chunk(const std::string& id, const std::string& body) {
    std::string c = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (body.size() & 1) c += '\0';
    return c;
}
inline std::string list(const std::string& type, const std::string& body) { return chunk("LIST", type + body); }

// The id of stream n's chunks: two digits and the suffix.
inline std::string chunkId(int stream, const char* suffix) {
    std::string id;
    id += static_cast<char>('0' + stream / 10 % 10);
    id += static_cast<char>('0' + stream % 10);
    return id + suffix;
}

struct StreamPlan {
    bool video = false;
    // Audio: the WAVEFORMATEX fields.
    uint16_t formatTag = 0x0055;
    uint16_t channels = 2;
    uint32_t sampleRate = 48000;
    uint32_t avgBytesPerSec = 16000;
    uint16_t bitsPerSample = 0;
    std::string extra;  // after cbSize
    // Video: the BITMAPINFOHEADER and strh fields.
    int32_t width = 64;
    int32_t height = 48;
    std::string compression = "MJPG";
    uint32_t scale = 1, rate = 25, length = 0;
    uint32_t aspect = 0;  // vprp dwFrameAspectRatio, no vprp when 0
    // Replaces the strf body when set (for short or odd formats).
    std::string strfBody;
    bool hasStrf = true;
};

inline std::string strhBody(const StreamPlan& s) {
    std::string b = s.video ? "vids" : "auds";
    b += s.video ? s.compression : std::string(4, '\0');
    b += le32(0) + le16(0) + le16(0) + le32(0);  // flags, priority, language, initial frames
    b += le32(s.video ? s.scale : 1) + le32(s.video ? s.rate : s.sampleRate);  // scale, rate (offsets 20, 24)
    b += le32(0) + le32(s.video ? s.length : 0);                              // start, length (28, 32)
    b += le32(0) + le32(0) + le32(0);  // buffer size, quality, sample size
    b += le16(0) + le16(0) + le16(0) + le16(0);  // frame rectangle
    return b;
}

inline std::string strfBody(const StreamPlan& s) {
    if (!s.strfBody.empty()) return s.strfBody;
    if (s.video) {
        return le32(40) + le32(static_cast<uint32_t>(s.width)) + le32(static_cast<uint32_t>(s.height)) + le16(1) +
               le16(24) + s.compression + le32(0) + le32(0) + le32(0) + le32(0) + le32(0) + s.extra;
    }
    const uint16_t blockAlign = s.formatTag == 0x0001 ? static_cast<uint16_t>(s.channels * s.bitsPerSample / 8) : 1;
    return le16(s.formatTag) + le16(s.channels) + le32(s.sampleRate) + le32(s.avgBytesPerSec) + le16(blockAlign) +
           le16(s.bitsPerSample) + le16(static_cast<uint32_t>(s.extra.size())) + s.extra;
}

// One standard index chunk that a super index points at.
struct IndexRef {
    uint64_t position = 0;  // of the ix chunk's header
    uint32_t size = 0;      // header included
    uint32_t duration = 0;
};

inline std::string superIndex(int stream, bool video, const std::vector<IndexRef>& refs) {
    std::string b = le16(4) + std::string(1, '\0') + std::string(1, '\0') + le32(static_cast<uint32_t>(refs.size())) +
                    chunkId(stream, video ? "dc" : "wb") + std::string(12, '\0');
    for (const IndexRef& r : refs) b += le64(r.position) + le32(r.size) + le32(r.duration);
    return chunk("indx", b);
}

struct Chunk {
    int stream = 0;
    std::string payload;
    bool video = false;
    bool key = true;
};

enum class Index { None, Idx1Movi, Idx1FirstChunk, Idx1Absolute, OpenDml };

struct AviPlan {
    std::vector<StreamPlan> streams;
    std::vector<Chunk> chunks;
    Index index = Index::Idx1Movi;
    size_t avixFrom = SIZE_MAX;  // chunks from this one on go into a second RIFF chunk "AVIX"
    bool recLists = false;       // each chunk inside a LIST "rec "
    // OpenDML: offsets of standard index i point at the chunk data (-8) when
    // bit i is clear, at the chunk header (0) when it is set.
    uint32_t headerOffsetIndexes = 0;
    bool superIndex = true;  // OpenDML: write the indx chunks
};

// What the writer laid out, for tests that patch or check positions.
struct Built {
    std::string bytes;
    std::vector<int64_t> chunkHeaders;  // of plan.chunks, in order
    int64_t moviType = 0;               // position of the first list type "movi"
    int64_t idx1Body = 0;
    std::vector<int64_t> indxBodies;  // per stream, 0 when none
};

namespace detail {

inline size_t openList(std::string& out, const char* id, const char* type) {
    const size_t at = out.size();
    out += id + le32(0) + type;
    return at;
}
inline void closeList(std::string& out, size_t at) {
    patch32(out, at + 4, static_cast<uint32_t>(out.size() - at - 8));
    if (out.size() & 1) out += '\0';
}

inline std::string hdrl(const AviPlan& plan, const std::vector<std::vector<IndexRef>>& refs) {
    std::string strls;
    for (size_t i = 0; i < plan.streams.size(); ++i) {
        const StreamPlan& s = plan.streams[i];
        std::string b = chunk("strh", strhBody(s));
        if (s.hasStrf) b += chunk("strf", strfBody(s));
        if (s.video && s.aspect != 0) b += chunk("vprp", std::string(20, '\0') + le32(s.aspect) + std::string(12, '\0'));
        if (plan.index == Index::OpenDml && plan.superIndex) b += superIndex(static_cast<int>(i), s.video, refs[i]);
        strls += list("strl", b);
    }
    return list("hdrl", chunk("avih", std::string(56, '\0')) + strls);
}

// One movi list with the chunks [from, to) and, for OpenDML, one standard
// index per stream after them.
inline void movi(const AviPlan& plan, size_t from, size_t to, size_t riffNumber, std::string& out, Built& built,
                 std::vector<std::vector<IndexRef>>& refs) {
    const size_t at = openList(out, "LIST", "movi");
    if (built.moviType == 0) built.moviType = static_cast<int64_t>(at + 8);
    std::vector<std::vector<std::pair<int64_t, uint32_t>>> entries(plan.streams.size());
    for (size_t i = from; i < to; ++i) {
        const Chunk& c = plan.chunks[i];
        size_t rec = 0;
        if (plan.recLists) rec = openList(out, "LIST", "rec ");
        built.chunkHeaders[i] = static_cast<int64_t>(out.size());
        entries[static_cast<size_t>(c.stream)].push_back(
            {static_cast<int64_t>(out.size()), static_cast<uint32_t>(c.payload.size()) | (c.key ? 0 : 0x80000000u)});
        out += chunk(chunkId(c.stream, c.video ? "dc" : "wb"), c.payload);
        if (plan.recLists) closeList(out, rec);
    }
    if (plan.index == Index::OpenDml) {
        for (size_t s = 0; s < plan.streams.size(); ++s) {
            if (entries[s].empty()) continue;
            const bool headers = (plan.headerOffsetIndexes >> riffNumber & 1u) != 0;
            const uint64_t base = static_cast<uint64_t>(built.moviType);
            std::string b = le16(2) + std::string(1, '\0') + std::string(1, '\x01') +
                            le32(static_cast<uint32_t>(entries[s].size())) +
                            chunkId(static_cast<int>(s), plan.streams[s].video ? "dc" : "wb") + le64(base) + le32(0);
            for (const auto& [position, size] : entries[s])
                b += le32(static_cast<uint32_t>(position - static_cast<int64_t>(base) + (headers ? 0 : 8))) + le32(size);
            refs[s].push_back({out.size(), static_cast<uint32_t>(8 + b.size()), 0});
            out += chunk("ix" + chunkId(static_cast<int>(s), "").substr(0, 2), b);
        }
    }
    closeList(out, at);
}

inline std::string idx1(const AviPlan& plan, const Built& built) {
    int64_t base = 0;
    if (plan.index == Index::Idx1Movi) base = built.moviType;
    if (plan.index == Index::Idx1FirstChunk) base = built.moviType + 4;
    std::string b;
    for (size_t i = 0; i < plan.chunks.size(); ++i) {
        const Chunk& c = plan.chunks[i];
        b += chunkId(c.stream, c.video ? "dc" : "wb") + le32(c.key ? 0x10 : 0) +
             le32(static_cast<uint32_t>(built.chunkHeaders[i] - base)) + le32(static_cast<uint32_t>(c.payload.size()));
    }
    return b;
}

inline Built layout(const AviPlan& plan, std::vector<std::vector<IndexRef>>& refs) {
    Built built;
    built.chunkHeaders.assign(plan.chunks.size(), 0);
    std::vector<std::vector<IndexRef>> found(plan.streams.size());
    std::string& out = built.bytes;
    const size_t riff = openList(out, "RIFF", "AVI ");
    out += hdrl(plan, refs);
    const size_t split = std::min(plan.avixFrom, plan.chunks.size());
    movi(plan, 0, split, 0, out, built, found);
    const bool withIdx1 = plan.index == Index::Idx1Movi || plan.index == Index::Idx1FirstChunk ||
                          plan.index == Index::Idx1Absolute;
    if (withIdx1) {
        const std::string body = idx1(plan, built);
        built.idx1Body = static_cast<int64_t>(out.size() + 8);
        out += chunk("idx1", body);
    }
    closeList(out, riff);
    if (split < plan.chunks.size()) {
        const size_t avix = openList(out, "RIFF", "AVIX");
        movi(plan, split, plan.chunks.size(), 1, out, built, found);
        closeList(out, avix);
    }
    refs = found;
    return built;
}

}  // namespace detail

inline Built buildAvi(const AviPlan& plan) {
    // The super index precedes the standard indexes it points at: a first
    // pass counts them, a second finds where they land, and the third writes
    // them (sizes depend on the counts, not on the offsets).
    std::vector<std::vector<IndexRef>> refs(plan.streams.size());
    detail::layout(plan, refs);
    detail::layout(plan, refs);
    Built built = detail::layout(plan, refs);
    // Where each stream's indx body lies.
    built.indxBodies.assign(plan.streams.size(), 0);
    for (size_t s = 0; s < plan.streams.size(); ++s) {
        const std::string id = chunkId(static_cast<int>(s), plan.streams[s].video ? "dc" : "wb");
        for (size_t p = built.bytes.find("indx"); p != std::string::npos; p = built.bytes.find("indx", p + 1)) {
            if (built.bytes.compare(p + 16, 4, id) == 0) {
                built.indxBodies[s] = static_cast<int64_t>(p + 8);
                break;
            }
        }
    }
    return built;
}

}  // namespace avitest
