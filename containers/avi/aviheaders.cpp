/*
 * Walks the nested chunks of a RIFF file by their headers and gathers stream formats, movi ranges
 * and index positions in one AviHeaders. parseAviHeaders steps over the top-level RIFF chunks,
 * walkRiffBody sorts out the contents of each, and an hdrl list goes to parseAviHdrl, which passes
 * its strl lists one by one to parseAviStrl. A strl walk collects into a StrlState and hands its
 * stream over at the end. Within a strl, strh has to come before strf and vprp, since the stream
 * type decides how they are read. A failed read ends the walk it occurs in, while results already
 * stored remain.
 */
#include "containers/avi/aviheaders.h"

#include <algorithm>

#include "containers/avi/riffread.h"
#include "core/cursor.h"

using avi::fourcc;

namespace {

constexpr uint32_t kRiff = fourcc("RIFF");
constexpr uint32_t kList = fourcc("LIST");
// The ids are compared as whole 32-bit numbers, so case matters and the trailing blank is part of
// the id.
constexpr uint32_t kAviForm = fourcc("AVI ");
constexpr uint32_t kHdrl = fourcc("hdrl");
constexpr uint32_t kMovi = fourcc("movi");
constexpr uint32_t kIdx1 = fourcc("idx1");
constexpr uint32_t kStrl = fourcc("strl");
constexpr uint32_t kStrh = fourcc("strh");
constexpr uint32_t kStrf = fourcc("strf");
constexpr uint32_t kVprp = fourcc("vprp");
constexpr uint32_t kIndx = fourcc("indx");
constexpr uint32_t kAuds = fourcc("auds");
constexpr uint32_t kVids = fourcc("vids");

// Bitmap heights may be negative for rows stored top down: -480 gives 480. Negating as unsigned
// also handles the smallest int32_t, whose positive value does not fit in the signed type.
uint32_t absolute(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// Reads count bytes at offset into out; false (out left empty) when they are not there.
bool readBytes(ByteReader& reader, int64_t offset, uint32_t count, std::vector<uint8_t>& out) {
    // The buffer is allocated before the read, so callers must limit count first, as the format
    // readers do with the kAviMax limits.
    out.assign(count, 0);
    if (avi::readAt(reader, offset, out.data(), count)) return true;
    out.clear();
    return false;
}

// The state of one strl walk.
struct StrlState {
    AviAudioTrack audio;
    AviVideoStream video;
    // Both flags are set by strh. A stream of another type leaves them false, and its strf and
    // vprp are then ignored.
    bool isAudio = false;
    bool isVideo = false;
    bool audioFormatRead = false;
    bool videoUsable = false;
};

bool readStreamHeader(ByteReader& reader, int64_t body, uint32_t size, StrlState& s) {
    uint32_t type = 0;
    if (!avi::readU32At(reader, body, type)) return false;
    s.isAudio = type == kAuds;
    s.isVideo = type == kVids;
    // 36 is the 4-byte type read above plus the 32 bytes read here. A shorter strh still sets the
    // stream type but gives no timing.
    if (s.isVideo && size >= 36) {
        uint8_t bytes[32];
        if (!avi::readAt(reader, body + 4, bytes, sizeof bytes)) return false;
        // strh offsets 20 (dwScale), 24 (dwRate) and 32 (dwLength), read from offset 4.
        ByteCursor c(bytes, sizeof bytes);
        uint32_t scale = 0, rate = 0, length = 0;
        // The buffer starts at strh offset 4, so offset 20 is byte 16 here and offset 32 is byte
        // 28.
        c.seek(16);
        c.le32(scale);
        c.le32(rate);
        c.seek(28);
        c.le32(length);
        // A zero in either field leaves the duration at 0 and avoids a division by zero. Scale
        // 1001 with rate 30000 gives about 0.0334 s.
        if (scale != 0 && rate != 0) s.video.frameDuration = static_cast<double>(scale) / rate;
        s.video.frameCount = length;
    }
    return true;
}

// readStrlChunk calls this with a size of at least 40. The subtraction that gives the length of
// the extra bytes depends on it.
bool readVideoFormat(ByteReader& reader, int64_t body, uint32_t size, StrlState& s) {
    uint8_t bytes[40];
    if (!avi::readAt(reader, body, bytes, sizeof bytes)) return false;
    ByteCursor c(bytes, sizeof bytes);
    uint32_t width = 0, height = 0, compression = 0;
    uint16_t planes = 0, bitCount = 0;
    c.skip(4);
    c.le32(width);
    c.le32(height);
    c.le16(planes);
    c.le16(bitCount);
    c.le32(compression);
    s.video.width = absolute(static_cast<int32_t>(width));
    s.video.height = absolute(static_cast<int32_t>(height));
    s.video.bitsPerPixel = bitCount;
    s.video.fourcc = compression;
    const uint32_t extra = size - 40;
    // Extra data over the limit is left out entirely, not cut. The result of the read is ignored
    // because a failure leaves extra empty and the rest of the format is still good.
    if (extra >= 1 && extra <= kAviMaxVideoExtra) readBytes(reader, body + 40, extra, s.video.extra);
    s.videoUsable = s.video.width > 0 && s.video.height > 0;
    return true;
}

// The first 16 bytes are common to all wave formats; the extra bytes follow from offset 18 when
// the chunk reaches that far. The size must be at least 16, which readStrlChunk checks.
bool readAudioFormat(ByteReader& reader, int64_t body, uint32_t size, StrlState& s) {
    uint8_t bytes[16];
    if (!avi::readAt(reader, body, bytes, sizeof bytes)) return false;
    ByteCursor c(bytes, sizeof bytes);
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    c.le16(tag);
    c.le16(channels);
    c.le32(s.audio.sampleRate);
    c.le32(s.audio.avgBytesPerSec);
    c.le16(blockAlign);
    c.le16(bits);
    s.audio.formatTag = tag;
    s.audio.channels = channels;
    s.audio.bitsPerSample = bits;
    if (size >= 18) {
        uint8_t cb[2];
        if (!avi::readAt(reader, body + 16, cb, sizeof cb)) return false;
        const uint32_t cbSize = static_cast<uint32_t>(cb[0]) | static_cast<uint32_t>(cb[1]) << 8;
        // The smaller of the stated and the present length counts: a chunk of 30 bytes with cbSize
        // 22 gives 12 extra bytes.
        const uint32_t n = std::min(size - 18, cbSize);
        if (n >= 1 && n <= kAviMaxAudioExtra) readBytes(reader, body + 18, n, s.audio.extra);
    }
    s.audioFormatRead = true;
    return true;
}

bool readVideoProperties(ByteReader& reader, int64_t body, StrlState& s) {
    uint8_t bytes[36];
    if (!avi::readAt(reader, body, bytes, sizeof bytes)) return false;
    ByteCursor c(bytes, sizeof bytes);
    uint32_t aspect = 0;
    c.seek(20);
    c.le32(aspect);
    // The aspect is packed with x in the high half: 0x00100009 is 16:9.
    const uint32_t x = aspect >> 16, y = aspect & 0xFFFFu;
    if (x != 0 && y != 0) {
        s.video.aspectX = x;
        s.video.aspectY = y;
    }
    return true;
}

// One chunk of a strl; false when a read failed (the stream is abandoned).
bool readStrlChunk(ByteReader& reader, const avi::RiffChunkHeader& h, int64_t body, int32_t stream,
                   StrlState& s, AviHeaders& out) {
    // The first matching line handles the chunk. Chunks that are unknown or too short fall through
    // to the final true, so they do not end the stream's walk.
    if (h.id == kStrh && h.size >= 4) return readStreamHeader(reader, body, h.size, s);
    if (h.id == kStrf && h.size >= 40 && s.isVideo) return readVideoFormat(reader, body, h.size, s);
    if (h.id == kStrf && h.size >= 16 && s.isAudio) return readAudioFormat(reader, body, h.size, s);
    if (h.id == kVprp && h.size >= 36 && s.isVideo) return readVideoProperties(reader, body, s);
    // The reference goes straight into out, not into the StrlState, so it remains even when the
    // stream is abandoned later.
    if (h.id == kIndx && h.size >= 32) out.superIndexes.push_back({stream, body, h.size});
    return true;
}

// The chunks of one RIFF chunk's body from `begin` to `end`.
void walkRiffBody(ByteReader& reader, int64_t begin, int64_t end, AviHeaders& out) {
    for (int64_t pos = begin; pos + 8 <= end;) {
        avi::RiffChunkHeader h;
        if (!avi::readChunkHeader(reader, pos, h)) return;
        const int64_t body = pos + 8;
        // A size reaching past the RIFF chunk is cut to its end, so a movi list with a too large
        // size still gives a segment.
        const int64_t bodyEnd = std::min(body + static_cast<int64_t>(h.size), end);
        if (h.id == kList) {
            uint32_t type = 0;
            if (!avi::readU32At(reader, body, type)) return;
            if (type == kHdrl) {
                parseAviHdrl(reader, body + 4, bodyEnd, out);
            } else if (type == kMovi) {
                if (out.moviBase == 0) out.moviBase = body;  // a list type never lies at 0
                // An empty movi list gives no segment, though it can still set moviBase.
                if (bodyEnd > body + 4) out.moviSegments.push_back({body + 4, bodyEnd});
            }
        } else if (h.id == kIdx1 && out.idx1Offset == 0) {
            out.idx1Offset = body;
            out.idx1Size = static_cast<uint32_t>(std::max<int64_t>(bodyEnd - body, 0));
        }
        pos = avi::nextChunkAfter(pos, h.size);
    }
}

}  // namespace

void parseAviStrl(ByteReader& reader, int64_t begin, int64_t end, int32_t stream, AviHeaders& out) {
    StrlState s;
    s.audio.stream = stream;
    s.video.stream = stream;
    for (int64_t pos = begin; pos + 8 <= end;) {
        avi::RiffChunkHeader h;
        if (!avi::readChunkHeader(reader, pos, h)) return;
        if (!readStrlChunk(reader, h, pos + 8, stream, s, out)) return;
        pos = avi::nextChunkAfter(pos, h.size);
    }
    // Reached when the walk met no failed read. A stream without a readable format, or a picture
    // with a zero side, is not listed.
    if (s.audioFormatRead) out.tracks.push_back(std::move(s.audio));
    if (s.videoUsable) out.videoStreams.push_back(std::move(s.video));
}

void parseAviHdrl(ByteReader& reader, int64_t begin, int64_t end, AviHeaders& out) {
    // Each strl list takes a number, also when it yields no usable stream, because the chunk ids
    // in the movi data count all streams. With video first and audio second, the audio is stream 1
    // even if the video was refused.
    int32_t stream = 0;
    for (int64_t pos = begin; pos + 8 <= end;) {
        avi::RiffChunkHeader h;
        if (!avi::readChunkHeader(reader, pos, h)) return;
        if (h.id == kList) {
            uint32_t type = 0;
            if (!avi::readU32At(reader, pos + 8, type)) return;
            if (type == kStrl) {
                parseAviStrl(reader, pos + 12, std::min(pos + 8 + static_cast<int64_t>(h.size), end), stream, out);
                ++stream;
            }
        }
        pos = avi::nextChunkAfter(pos, h.size);
    }
}

bool parseAviHeaders(ByteReader& reader, AviHeaders& out, bool requireAudio) {
    if (!reader.source) return false;
    const int64_t fileSize = reader.source->size();
    if (fileSize < 12) return false;
    int64_t start = 0;
    for (uint32_t n = 0; n < kAviMaxRiffChunks; ++n) {
        uint8_t bytes[12];
        if (!avi::readAt(reader, start, bytes, sizeof bytes)) break;
        ByteCursor c(bytes, sizeof bytes);
        uint32_t id = 0, size = 0, form = 0;
        c.le32(id);
        c.le32(size);
        c.le32(form);
        if (id != kRiff) break;
        // The first RIFF chunk must have the form "AVI ". The form of later ones is not checked.
        if (n == 0 && form != kAviForm) return false;
        int64_t riffEnd = start + 8 + static_cast<int64_t>(size);
        // A size of 0, or one past the end of the file, as in a recording that was cut off, makes
        // the chunk reach to the end of the file.
        if (riffEnd > fileSize || riffEnd <= start + 12) riffEnd = fileSize;
        walkRiffBody(reader, start + 12, riffEnd, out);
        // Chunks start at even positions: an end at 1001 puts the next one at 1002. The test below
        // stops when fewer than the 12 bytes of another RIFF header remain.
        const int64_t next = riffEnd + (riffEnd & 1);
        if (next <= start || fileSize - next < 12) break;
        start = next;
    }
    if (requireAudio && out.tracks.empty()) return false;
    return !out.moviSegments.empty();
}
