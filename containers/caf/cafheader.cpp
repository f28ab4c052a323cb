/*
 * Parses the header of a CAF file holding linear PCM and converts its samples to float.
 * parseCafHeader walks the chunks in file order, takes the sample layout from "desc", steps over
 * unknown chunks and stops at "data", whose position and frame count it records. "desc" must come
 * before "data", because the frame count is divided by the frame size found there.
 * convertCafSamples then relies on the sample widths and flags that the parse has accepted.
 */
#include "containers/caf/cafheader.h"

#include <cmath>
#include <cstring>
#include <string>

#include "containers/common/widefile.h"
#include "core/cursor.h"

namespace {

constexpr uint32_t kFlagFloat = 1;
constexpr uint32_t kFlagLittleEndian = 2;

struct ChunkHeader {
    std::string type;
    int64_t size = 0;  // -1 allowed for "data": to the end of the file
};

bool readExactly(std::FILE* file, uint8_t* out, size_t n) { return std::fread(out, 1, n, file) == n; }

bool readChunkHeader(std::FILE* file, ChunkHeader& out) {
    uint8_t raw[12];
    if (!readExactly(file, raw, sizeof raw)) return false;
    ByteCursor cur(raw, sizeof raw);
    uint64_t size = 0;
    cur.str(4, out.type);
    cur.be64(size);
    // A stored size of all one bits becomes -1 here, the open-ended length that readData accepts
    // and skipBody refuses.
    out.size = static_cast<int64_t>(size);
    return cur.ok();
}

// Skips n body bytes; the body must lie within the file.
bool skipBody(std::FILE* file, int64_t n, int64_t fileSize) {
    const int64_t at = fileTell(file);
    // Compares with the bytes left rather than adding n to the position, which could overflow for
    // a huge declared size.
    if (at < 0 || n < 0 || n > fileSize - at) return false;
    return n == 0 || fileSeek(file, n, SEEK_CUR);
}

bool sampleSizeAccepted(bool isFloat, uint32_t bits) {
    if (isFloat) return bits == 32 || bits == 64;
    // 64-bit integer samples pass no conversion rule: refused rather than played as silence.
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Fills out before the last skip, so its contents count only when the result is true. A body
// longer than 32 bytes is accepted and the rest skipped.
bool readDesc(std::FILE* file, const ChunkHeader& chunk, int64_t fileSize, CafFormat& out) {
    if (chunk.size < 32) return false;
    uint8_t raw[32];
    if (!readExactly(file, raw, sizeof raw)) return false;
    ByteCursor cur(raw, sizeof raw);
    uint64_t rateBits = 0;
    std::string formatId;
    uint32_t flags = 0, bytesPerPacket = 0, framesPerPacket = 0, channels = 0, bits = 0;
    cur.be64(rateBits);
    cur.str(4, formatId);
    cur.be32(flags);
    cur.be32(bytesPerPacket);
    cur.be32(framesPerPacket);
    cur.be32(channels);
    cur.be32(bits);
    double rate = 0;
    std::memcpy(&rate, &rateBits, sizeof rate);
    const bool isFloat = (flags & kFlagFloat) != 0;
    if (!cur.ok() || formatId != "lpcm" || framesPerPacket != 1 || bytesPerPacket == 0 || channels == 0) return false;
    // Written as !(rate > 0) so that NaN is refused too, since every ordered comparison with NaN
    // is false.
    if (channels > kCafMaxChannels || !(rate > 0) || rate > kCafMaxSampleRate) return false;
    if (!sampleSizeAccepted(isFloat, bits)) return false;
    // Only tightly packed samples pass: two channels of 24 bits need exactly 6 bytes, and 8 is
    // refused. The 64-bit product cannot wrap.
    if (uint64_t(bytesPerPacket) != uint64_t(channels) * (bits / 8)) return false;
    const long rounded = std::lround(rate);
    // A positive rate below one half, such as 0.3, rounds to 0 and is refused here.
    if (rounded < 1) return false;
    out.channels = static_cast<int32_t>(channels);
    out.sampleRate = static_cast<int32_t>(rounded);
    out.bitsPerChannel = static_cast<int32_t>(bits);
    out.bytesPerFrame = static_cast<int32_t>(bytesPerPacket);
    out.isFloat = isFloat;
    out.isLittleEndian = (flags & kFlagLittleEndian) != 0;
    return skipBody(file, chunk.size - 32, fileSize);
}

// Needs a successful readDesc first: bytesPerFrame is the divisor below, and readDesc refuses
// zero.
bool readData(std::FILE* file, const ChunkHeader& chunk, int64_t fileSize, CafFormat& out) {
    uint8_t editCount[4];
    if (!readExactly(file, editCount, sizeof editCount)) return false;
    out.dataOffset = fileTell(file);
    if (out.dataOffset < 0) return false;
    // A writer that did not know the length stores -1: the samples run to the
    // end of the file. A declared length never counts bytes the file lacks.
    const int64_t present = fileSize - out.dataOffset;
    // The declared size includes the 4-byte edit count just read. A size of 1004 leaves 1000
    // sample bytes, or 250 frames of 4 bytes.
    int64_t length = chunk.size < 0 ? present : chunk.size - 4;
    if (length > present) length = present;
    // The division drops an incomplete last frame: 1003 bytes at 4 per frame still give 250. A
    // size below 4 makes length negative, which counts as no frames and fails the parse.
    out.frameCount = length > 0 ? static_cast<uint64_t>(length) / static_cast<uint64_t>(out.bytesPerFrame) : 0;
    return out.frameCount != 0;
}

}  // namespace

bool parseCafHeader(std::FILE* file, CafFormat& out) {
    out = CafFormat{};
    const int64_t fileSize = fileSizeOf(file);
    if (fileSize < 0) return false;
    uint8_t head[8];
    if (!readExactly(file, head, sizeof head) || std::memcmp(head, "caff", 4) != 0) return false;
    if (head[4] != 0 || head[5] != 1) return false;  // file version 1
    bool haveDesc = false;
    // Each pass consumes at least a 12-byte chunk header, so a file without "data" ends in a
    // failed read rather than looping on.
    for (;;) {
        ChunkHeader chunk;
        if (!readChunkHeader(file, chunk)) return false;
        if (chunk.type == "desc") {
            if (!readDesc(file, chunk, fileSize, out)) return false;
            haveDesc = true;
        } else if (chunk.type == "data") {
            return haveDesc && readData(file, chunk, fileSize, out);
        } else if (!skipBody(file, chunk.size, fileSize)) {
            return false;
        }
    }
}

// The count is of single values, not frames: bytes must hold samples * width bytes and out that
// many floats. The width must be 1 to 8 bytes, as a width of 0 would shift by 64 bits.
void convertCafSamples(const uint8_t* bytes, size_t samples, const CafFormat& format, float* out) {
    const size_t width = static_cast<size_t>(format.bitsPerChannel / 8);
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    // For 24-bit samples the width is 3, the shift 40 and the scale 2^-23. Full negative range
    // maps to -1.0: 16-bit 0x8000 is -32768, times 2^-15.
    const double scale = std::ldexp(1.0, -static_cast<int>(8 * width - 1));
    for (size_t i = 0; i < samples; ++i, bytes += width) {
        // The sample's bytes, most significant first.
        uint64_t v = 0;
        // Little-endian samples are read from their last byte back: the bytes 01 02 give 0x0201,
        // while big-endian order gives 0x0102.
        for (size_t k = 0; k < width; ++k) v = (v << 8) | bytes[format.isLittleEndian ? width - 1 - k : k];
        if (format.isFloat) {
            if (width == 4) {
                const auto bits = static_cast<uint32_t>(v);
                float f;
                std::memcpy(&f, &bits, 4);
                out[i] = f;
            } else {
                double d;
                std::memcpy(&d, &v, 8);
                out[i] = static_cast<float>(d);
            }
            continue;
        }
        // Sign-extend from the top bit of the sample and scale by 2^-(bits - 1).
        const int64_t s = static_cast<int64_t>(v << shift) >> shift;
        // Scaled as a double, which holds a 32-bit sample exactly, so rounding happens only in the
        // final cast to float.
        out[i] = static_cast<float>(static_cast<double>(s) * scale);
    }
}
