/*
 * Decides whether a source holds transport or program stream packets by reading one window from
 * its start and searching it for packet marks. A sector image is recognised first. The window is
 * then refilled with its joined payloads, so both searches and the offsets they give count in
 * payload bytes. Every read ends in one positioned read that also moves the reader's position.
 * Callers keep the filled layout and pass it to later reads, which map payload offsets back to
 * file offsets. The address tests at the end combine content and extension, with content asked
 * first for local files.
 */
#include "containers/mpeg/sniff.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "containers/mpeg/tspacket.h"
#include "core/cursor.h"
#include "core/text.h"
#include "mediainfo/addresses.h"
#include "mediainfo/sniff.h"
#include "net/hls/hlsopen.h"

namespace {

constexpr int64_t kMinBytes = 1024;
constexpr int64_t kWindowKnown = 262144;   // 256 KiB
constexpr int64_t kWindowStream = 32768;   // 32 KiB when the size is unknown
constexpr int64_t kTsSyncOffsets = 1024;   // a first packet later than this is no TS
constexpr int kTsStrides[] = {188, 192, 204, 208};
constexpr int kTsSyncsNeeded = 8;
constexpr int kTsSyncsCounted = 23;
constexpr uint8_t kCdSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Consecutive sync bytes at i + stride, i + 2 stride, ... (at most 23).
int syncRun(const std::vector<uint8_t>& buf, size_t i, size_t stride) {
    int run = 0;
    // The byte at i itself is not counted, so a run of 8 means nine sync bytes in a row. At stride
    // 188 that needs at least 1505 bytes from i, more than the 1024-byte minimum source.
    for (size_t at = i + stride; at < buf.size() && run < kTsSyncsCounted && buf[at] == kTsSyncByte; at += stride)
        ++run;
    return run;
}

bool findTs(const std::vector<uint8_t>& buf, TsLayout& ts) {
    for (size_t i = 0; i < static_cast<size_t>(kTsSyncOffsets) && i + 8 <= buf.size(); ++i) {
        if (buf[i] != kTsSyncByte) continue;
        // Strides are tried in table order at each sync byte and the first with a long enough run
        // wins, so the earliest offset counts before the stride.
        for (int stride : kTsStrides) {
            if (syncRun(buf, i, static_cast<size_t>(stride)) >= kTsSyncsNeeded) {
                ts.firstSync = static_cast<int64_t>(i);
                ts.packetSize = stride;
                return true;
            }
        }
    }
    return false;
}

bool findPs(const std::vector<uint8_t>& buf, int64_t& start) {
    // One start code is enough here, with no second one to confirm it. That is why the caller
    // searches for a transport stream first: packet payloads may contain the same four bytes.
    for (size_t i = 0; i + 4 <= buf.size() && i < static_cast<size_t>(kWindowKnown); ++i) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1 && (buf[i + 3] == 0xBA || buf[i + 3] == 0xBB)) {
            start = static_cast<int64_t>(i);
            return true;
        }
    }
    return false;
}

// The "data" chunk of a RIFF/CDXA file whose first sector lies in buf: its
// body's offset, or -1 when buf is no such file.
int64_t cdxaDataOffset(const std::vector<uint8_t>& buf, int64_t fileSize) {
    // The 64-byte minimum also keeps both tag comparisons inside the buffer.
    if (buf.size() < 64 || std::memcmp(buf.data(), "RIFF", 4) != 0 || std::memcmp(buf.data() + 8, "CDXA", 4) != 0)
        return -1;
    ByteCursor cur(buf.data(), buf.size());
    cur.skip(12);
    std::string id;
    uint32_t length = 0;
    while (cur.remaining() >= 8 && cur.str(4, id) && cur.le32(length)) {
        if (id == "data") {
            const auto body = static_cast<int64_t>(cur.offset());
            // The 24 bytes must lie in the buffer before the sync pattern is compared, and the
            // file must hold at least one whole sector. A data chunk failing either test ends the
            // search.
            if (body + 24 > static_cast<int64_t>(buf.size()) || body + 2352 > fileSize ||
                std::memcmp(buf.data() + body, kCdSync, sizeof kCdSync) != 0)
                return -1;
            return body;
        }
        // Stops before a chunk that cannot end inside the buffer, and keeps the padded sum below
        // from wrapping where size_t has 32 bits.
        if (length > buf.size()) return -1;
        // Chunks are padded to an even length: a length of 15 skips 16 bytes.
        cur.skip(static_cast<size_t>(length) + (length & 1));
    }
    return -1;
}

}  // namespace

uint64_t readAtPosition(ByteReader& reader, uint64_t offset, void* destination, uint64_t count) {
    // The position is set before the checks, so it becomes offset even when nothing can be read.
    reader.position = offset;
    if (!reader.source || destination == nullptr || count == 0) return 0;
    const uint64_t got = reader.source->read(offset, destination, count);
    reader.position += got;
    return got;
}

bool sniffMpegContainer(ByteReader& reader, int64_t& size, bool& isTs, TsLayout& ts, int64_t& dataStart,
                        CdxaLayout& cdxa) {
    cdxa = CdxaLayout{};
    if (!reader.source) return false;
    const int64_t sourceSize = reader.source->size();
    int64_t window = 0;
    // Only -1 means an unknown size; other negative sizes are refused and leave size unwritten.
    if (sourceSize == -1) {
        size = cdxa.dataEnd = INT64_MAX;
        window = kWindowStream;
    } else if (sourceSize < 0) {
        return false;
    } else {
        size = cdxa.dataEnd = sourceSize;
        if (sourceSize < kMinBytes) return false;
        window = std::min(sourceSize, kWindowKnown);
    }
    std::vector<uint8_t> buf(static_cast<size_t>(window));
    // Shrinks the buffer to what really came, so the searches never see the zero bytes of an
    // unread tail.
    buf.resize(readAtPosition(reader, 0, buf.data(), buf.size()));
    if (static_cast<int64_t>(buf.size()) < kMinBytes) return false;

    // A sector image needs a known size, because dataEnd bounds the sector count and thereby the
    // allocation in readCdxaSector.
    if (sourceSize != -1) {
        const int64_t body = cdxaDataOffset(buf, sourceSize);
        if (body >= 0) {
            cdxa.isCdxa = true;
            cdxa.dataOffset = body;
            // Only whole sectors count. With the body at 44 and a source of 23564 bytes, 23520 /
            // 2352 gives 10 sectors and a size of 23240.
            size = sourceSize > body ? (sourceSize - body) / cdxa.sectorSize * cdxa.payloadSize : 0;
            if (size < kMinBytes) return false;
            buf.resize(static_cast<size_t>(std::min(size, kWindowKnown)));
            // Replaces the raw file bytes by payload bytes. Without this, sector headers would
            // break up the packets and dataStart would be a file offset.
            buf.resize(readCdxaSector(reader, cdxa, 0, buf.data(), buf.size()));
            if (static_cast<int64_t>(buf.size()) < kMinBytes) return false;
        }
    }
    if (findTs(buf, ts)) {
        isTs = true;
        dataStart = ts.firstSync;
        return true;
    }
    int64_t start = 0;
    if (findPs(buf, start)) {
        isTs = false;
        dataStart = start;
        return true;
    }
    return false;
}

// Reads all sectors touched by the range in one go and copies only their payload parts. For offset
// 3000 and count 2000 these are sectors 1 and 2: 1648 bytes come from the first, starting 676
// bytes into its payload, and 352 from the second.
uint64_t readCdxaSector(ByteReader& reader, const CdxaLayout& layout, int64_t offset, uint8_t* destination,
                        uint64_t count) {
    if (!layout.isCdxa) {
        if (offset < 0) return 0;
        return readAtPosition(reader, static_cast<uint64_t>(offset), destination, count);
    }
    const int64_t sector = layout.sectorSize, payload = layout.payloadSize;
    const int64_t sectors = layout.dataEnd > layout.dataOffset ? (layout.dataEnd - layout.dataOffset) / sector : 0;
    const int64_t logical = sectors * payload;
    if (count == 0 || offset < 0 || sectors == 0 || offset >= logical || destination == nullptr) return 0;
    // After this clamp offset + count stays within the logical length, so the sum for the last
    // sector cannot overflow.
    count = std::min<uint64_t>(count, static_cast<uint64_t>(logical - offset));
    const int64_t first = offset / payload;
    const int64_t last = (offset + static_cast<int64_t>(count) - 1) / payload;
    const int64_t from = layout.dataOffset + first * sector;
    const int64_t bytes = std::min((last - first + 1) * sector, layout.dataEnd - from);
    // Bounded by the logical length, which the known source size bounds.
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    raw.resize(readAtPosition(reader, static_cast<uint64_t>(from), raw.data(), raw.size()));
    uint64_t copied = 0;
    int64_t within = offset % payload;
    for (size_t at = 0; copied < count && at + static_cast<size_t>(layout.headerSize) < raw.size();
         at += static_cast<size_t>(sector), within = 0) {
        const size_t start = at + static_cast<size_t>(layout.headerSize + within);
        // A short read may cut a sector anywhere; its available part is still copied and the
        // result is then less than count.
        const size_t end = std::min(at + static_cast<size_t>(layout.headerSize + payload), raw.size());
        if (start >= end) break;
        const size_t n = std::min<uint64_t>(end - start, count - copied);
        std::memcpy(destination + copied, raw.data() + start, n);
        copied += n;
    }
    return copied;
}

bool isMpegTsExtension(const std::string& address) {
    for (const char* extension : {".ts", ".m2ts", ".mts", ".m2t", ".vob", ".m2p"})
        if (hasExtension(address, extension)) return true;
    return looksLikeHlsUrl(address);
}

bool isMpegExtension(const std::string& address) {
    // The null test must come first, since strcmp on a null pointer is undefined.
    auto is = [](const char* sniffed, const char* kind) { return sniffed != nullptr && std::strcmp(sniffed, kind) == 0; };
    // A non-null answer is final: a local file whose content sniffs as another kind is refused
    // even when its name ends in .ts.
    if (const char* sniffed = sniffLocalFile(address)) return is(sniffed, ".ts") || is(sniffed, ".mpg");
    if (isMpegTsExtension(address)) return true;
    // A stream without an extension (plugin media over HTTP) by its content: a
    // transport stream or a program stream; the MPEG-audio decoder the
    // pipeline would try next plays only the first frame of a program stream.
    if (isStreamAddress(address) && addressExtension(address).empty()) {
        const char* sniffed = sniffAddress(utf8ToWide(address));
        return is(sniffed, ".ts") || is(sniffed, ".mpg");
    }
    return hasExtension(address, ".mpg") || hasExtension(address, ".mpeg") || hasExtension(address, ".mpe");
}
