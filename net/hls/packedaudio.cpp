/*
 * Turns a segment's bytes, fed in chunks, into transport-stream packets, or copies them unchanged.
 * feed collects input in pending, settles the mode from the first three bytes, then walks over
 * tags and frames; an incomplete one waits there for the next chunk. A timestamp tag sets basePts
 * and zeroes samplesSinceBase, and the two together date the frames that follow. The writers
 * append to the caller's output and advance one continuity counter per PID. reset must come
 * between segments, or the old mode is applied to the new bytes.
 */
#include "net/hls/packedaudio.h"

#include <algorithm>
#include <cstring>

#include "core/cursor.h"
#include "decoders/esprobe.h"

namespace {

constexpr uint16_t kAudioPid = 0x100;
constexpr uint16_t kPmtPid = 0x1000;
constexpr size_t kPacketSize = 188;
constexpr uint64_t kMaxId3Tag = 65536;
// Timestamps wrap at 33 bits, which at 90 kHz is about 26.5 hours.
constexpr uint64_t kPtsMask = (uint64_t{1} << 33) - 1;

// Program 1 on PMT PID 0x1000.
constexpr uint8_t kPat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
// PCR PID 0x100, one ADTS AAC stream (type 0x0F) on PID 0x100.
constexpr uint8_t kPmt[] = {0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1,
                            0x00, 0xF0, 0x00, 0x0F, 0xE1, 0x00, 0xF0, 0x00};

constexpr char kTimestampOwner[] = "com.apple.streaming.transportStreamTimestamp";  // 44 bytes + its zero

bool isId3(const uint8_t* p) { return p[0] == 0x49 && p[1] == 0x44 && p[2] == 0x33; }

// Joins the low seven bits of the four bytes into 28 bits. The bytes 00 00 02 01 give 2 * 128 + 1
// = 257, not 513.
uint32_t synchsafe(uint32_t v) {
    return ((v >> 24) & 0x7F) << 21 | ((v >> 16) & 0x7F) << 14 | ((v >> 8) & 0x7F) << 7 | (v & 0x7F);
}

// The size of the ID3v2 tag whose 10-byte header is at p, footer included.
uint64_t id3TagSize(const uint8_t* p) {
    ByteCursor c(p, 10);
    uint8_t flags = 0;
    uint32_t size = 0;
    c.skip(5);
    c.u8(flags);
    c.be32(size);
    return uint64_t{synchsafe(size)} + 10 + ((flags & 0x10) ? 10 : 0);
}

bool looksLikeAc3(const uint8_t* p) { return p[0] == 0x0B && p[1] == 0x77; }

// Needs three readable bytes. The layer bits must not be 00, which is what ADTS has there, so an
// AAC header does not match; bit rate index 15 and sample rate index 3 are not valid in MPEG
// audio. FF FB 90 passes.
bool looksLikeMpegAudio(const uint8_t* p) {
    return p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && ((p[1] >> 1) & 0x03) != 0 && (p[2] >> 4) != 0x0F &&
           ((p[2] >> 2) & 0x03) != 0x03;
}

// Spreads the 33 bits as 3, 15 and 15, with a marker bit of 1 after each group; the leading 0x2
// says that only a PTS follows. 90000 becomes 21 00 05 BF 21.
void putPts(uint64_t pts, std::vector<uint8_t>& out) {
    out.push_back(static_cast<uint8_t>(((pts >> 29) & 0x0E) | 0x21));
    out.push_back(static_cast<uint8_t>(pts >> 22));
    out.push_back(static_cast<uint8_t>((pts >> 14) | 1));
    out.push_back(static_cast<uint8_t>(pts >> 7));
    out.push_back(static_cast<uint8_t>((pts << 1) | 1));
}

}  // namespace

// Works from the highest bit down, starts from all ones and inverts nothing at the end; the common
// reflected CRC-32 gives other values.
uint32_t mpegCrc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t{data[i]} << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Leaves pts untouched when it returns false. A declared size beyond length is cut to length, so
// the walk over the frames stays inside the buffer.
bool readId3Timestamp(const uint8_t* tag, size_t length, uint64_t& pts) {
    if (!tag || length <= 9 || !isId3(tag)) return false;
    ByteCursor header(tag, length);
    uint8_t version = 0;
    uint32_t size = 0;
    header.skip(3);
    header.u8(version);
    header.skip(2);
    header.be32(size);
    const size_t tagLength = std::min<size_t>(length, size_t{synchsafe(size)} + 10);
    if (tagLength < 20) return false;

    ByteCursor c(tag, tagLength);
    c.skip(10);
    while (c.remaining() >= 10) {
        std::string id;
        uint32_t rawSize = 0;
        c.str(4, id);
        c.be32(rawSize);
        c.skip(2);
        // Frame sizes are synchsafe only from ID3v2.4 on; in 2.3 they are plain big-endian. The
        // two agree below 128, so this matters for stepping over larger frames on the way to the
        // timestamp.
        const uint32_t frameSize = version >= 4 ? synchsafe(rawSize) : rawSize;
        ByteCursor body;
        // Size zero is where padding begins, and a frame reaching past the tag cannot be stepped
        // over; both end the search.
        if (frameSize == 0 || !c.sub(frameSize, body)) return false;
        // 53 is the owner's 45 bytes with its zero plus the 8-byte time. The size test comes
        // first, so memcmp has enough bytes to read.
        if (id == "PRIV" && frameSize == 53 &&
            std::memcmp(body.data(), kTimestampOwner, sizeof kTimestampOwner) == 0) {
            uint64_t value = 0;
            body.skip(sizeof kTimestampOwner);
            body.be64(value);
            pts = value & kPtsMask;
            return true;
        }
    }
    return false;
}

// Input still pending is dropped, so a frame cut off by the end of a segment is not written.
void PackedAudioRewrap::reset() {
    mode = RewrapMode::Undecided;
    tablesWritten = false;
    firstFrameSeen = false;
    skipBytes = 0;
    pending.clear();
}

// Fills exactly one packet, so the section may have at most 179 bytes: 188 less 4 of header, the
// pointer field and 4 of CRC. A longer one would be truncated by the resize.
void PackedAudioRewrap::writeSection(uint16_t pid, const uint8_t* section, size_t length, uint8_t& counter,
                                     std::vector<uint8_t>& output) {
    const size_t start = output.size();
    output.push_back(0x47);
    output.push_back(static_cast<uint8_t>(0x40 | ((pid >> 8) & 0x1F)));
    output.push_back(static_cast<uint8_t>(pid & 0xFF));
    output.push_back(static_cast<uint8_t>(0x10 | counter));
    output.push_back(0x00);  // pointer field
    output.insert(output.end(), section, section + length);
    // The length field inside the section already counts these four bytes: 0x0D in the PAT is 9
    // bytes after the field plus the CRC.
    const uint32_t crc = mpegCrc32(section, length);
    for (int shift = 24; shift >= 0; shift -= 8) output.push_back(static_cast<uint8_t>(crc >> shift));
    output.resize(start + kPacketSize, 0xFF);
    counter = static_cast<uint8_t>((counter + 1) & 0x0F);
}

void PackedAudioRewrap::writeTables(std::vector<uint8_t>& output) {
    writeSection(0, kPat, sizeof kPat, patCounter, output);
    writeSection(kPmtPid, kPmt, sizeof kPmt, pmtCounter, output);
}

void PackedAudioRewrap::writeAudioPes(const uint8_t* frame, size_t length, uint64_t pts,
                                      std::vector<uint8_t>& output) {
    std::vector<uint8_t> pes;
    pes.reserve(length + 14);
    // The length field counts what follows it: 3 bytes of flags and header length, 5 of PTS, then
    // the frame.
    const size_t pesLength = length + 8;
    pes.insert(pes.end(), {0x00, 0x00, 0x01, 0xC0, static_cast<uint8_t>(pesLength >> 8),
                           static_cast<uint8_t>(pesLength & 0xFF), 0x80, 0x80, 0x05});
    putPts(pts, pes);
    pes.insert(pes.end(), frame, frame + length);

    size_t pos = 0;
    bool first = true;
    while (pos < pes.size()) {
        const size_t r = pes.size() - pos;
        output.push_back(0x47);
        output.push_back(static_cast<uint8_t>((first ? 0x40 : 0x00) | (kAudioPid >> 8)));
        output.push_back(static_cast<uint8_t>(kAudioPid & 0xFF));
        size_t take = 184;
        if (r >= 184) {
            output.push_back(static_cast<uint8_t>(0x10 | audioCounter));
        } else {
            take = r;
            output.push_back(static_cast<uint8_t>(0x30 | audioCounter));
            // A short last packet is filled by an adaptation field, as PES data has no stuffing at
            // its end. A 300-byte frame makes a PES of 314 bytes: 184 go first, 130 remain,
            // afLength is 53, and 4 + 1 + 1 + 52 + 130 = 188. With 183 left the length byte alone,
            // zero, fills the gap.
            const size_t afLength = 183 - r;
            output.push_back(static_cast<uint8_t>(afLength));
            if (afLength > 0) {
                output.push_back(0x00);
                output.insert(output.end(), 182 - r, 0xFF);
            }
        }
        output.insert(output.end(), pes.begin() + static_cast<ptrdiff_t>(pos),
                      pes.begin() + static_cast<ptrdiff_t>(pos + take));
        pos += take;
        first = false;
        audioCounter = static_cast<uint8_t>((audioCounter + 1) & 0x0F);
    }
}

void PackedAudioRewrap::feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>& output) {
    if (mode == RewrapMode::PassThrough) {
        output.insert(output.end(), bytes, bytes + n);
        return;
    }
    if (mode == RewrapMode::Unsupported) return;
    pending.insert(pending.end(), bytes, bytes + n);

    if (mode == RewrapMode::Undecided) {
        if (pending.size() < 3) return;
        const uint8_t* p = pending.data();
        // The mask ignores the MPEG version and CRC bits but requires layer 00, so both FF F1 and
        // FF F9 count as ADTS.
        if (isId3(p) || (p[0] == 0xFF && (p[1] & 0xF6) == 0xF0)) {
            mode = RewrapMode::Packed;
        } else {
            mode = RewrapMode::PassThrough;
            output.insert(output.end(), pending.begin(), pending.end());
            pending.clear();
            return;
        }
    }

    size_t p = 0;
    const size_t size = pending.size();
    // Stays valid through the loop because pending is changed only on leaving it.
    const uint8_t* data = pending.data();
    for (;;) {
        if (skipBytes > 0) {
            const uint64_t drop = std::min<uint64_t>(skipBytes, size - p);
            p += static_cast<size_t>(drop);
            skipBytes -= drop;
            if (skipBytes > 0) break;
        }
        const size_t left = size - p;
        // The tag's size is not readable before its tenth byte, so wait rather than take the start
        // of a tag for a frame.
        if (left >= 3 && left <= 9 && isId3(data + p)) break;
        if (left >= 10 && isId3(data + p)) {
            const uint64_t tagSize = id3TagSize(data + p);
            // Dropped as it arrives instead of being gathered in pending; a timestamp inside it is
            // not read.
            if (tagSize > kMaxId3Tag && !firstFrameSeen) {
                skipBytes = tagSize;
                continue;
            }
            if (tagSize <= kMaxId3Tag) {
                if (left < tagSize) break;
                uint64_t pts = 0;
                if (readId3Timestamp(data + p, static_cast<size_t>(tagSize), pts)) {
                    basePts = pts;
                    samplesSinceBase = 0;
                }
                p += static_cast<size_t>(tagSize);
                continue;
            }
            // An oversized tag after the first frame: taken as frame data below.
        }
        if (left < 7) break;
        audio::AdtsHeader header;
        const bool adts = audio::parseAdtsHeader(data + p, left, header);
        // Only the first position after the leading tags is tested for other codecs. Later such
        // bytes may be chance matches within damaged data and are just stepped over.
        if (!firstFrameSeen) {
            firstFrameSeen = true;
            if (!adts && (looksLikeAc3(data + p) || looksLikeMpegAudio(data + p))) {
                mode = RewrapMode::Unsupported;
                pending.clear();
                return;
            }
        }
        if (!adts) {
            ++p;  // resynchronisation
            continue;
        }
        const size_t frameLength = static_cast<size_t>(header.frameLength);
        if (left < frameLength) break;
        // Written only once a whole frame is there, so a segment without one yields no packets.
        if (!tablesWritten) {
            writeTables(output);
            tablesWritten = true;
        }
        // Computed from the running total, so rounding does not add up: at 44100 Hz the second and
        // third frames lie 2089 and 4179 ticks after the base, where adding 2089 each time would
        // give 4178.
        const uint64_t pts =
            (samplesSinceBase * 90000 / static_cast<uint64_t>(header.sampleRate) + basePts) & kPtsMask;
        writeAudioPes(data + p, frameLength, pts, output);
        // The low two bits of the seventh header byte hold the number of AAC blocks in the frame
        // less one, each of 1024 samples.
        samplesSinceBase += 1024 * (uint64_t{data[p + 6] & 0x03u} + 1);
        p += frameLength;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(p));
}
