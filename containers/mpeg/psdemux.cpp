// Program stream demultiplexing: the walk over pack headers, system headers
// and PES packets to the next payload of the chosen stream (private stream 1
// sub-streams included, with the DVD LPCM header byte), its resynchroniser,
// and the secondary stream of private frames, which nothing activates.
#include <algorithm>

#include "containers/mpeg/mpegts.h"
#include "containers/mpeg/pes.h"
#include "core/log.h"

namespace {

constexpr int64_t kResyncBlock = 65536;
constexpr int32_t kPrivateStream1 = 0xBD;
constexpr int32_t kSubStreamBase = 0xBD00;

// The PES id that carries a stream id: private stream 1 for its sub-streams.
int32_t pesIdOf(int32_t streamId) { return streamId >= kSubStreamBase ? kPrivateStream1 : streamId; }

bool isStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// The bytes of the sub-stream header in front of a sub-stream's data, 0 for a
// sub-stream id this reader does not take.
size_t subStreamHeaderBytes(uint8_t subStream) {
    if (subStream >= 0x80 && subStream <= 0x8F) return 4;  // AC-3, DTS
    if (subStream >= 0xA0 && subStream <= 0xA7) return 7;  // DVD LPCM
    return 0;
}

// A pack header at p whose marker bits are where the MPEG-2 or MPEG-1 form has them.
bool plausiblePack(const uint8_t* p, size_t available) {
    if (available < 12) return false;
    if ((p[4] & 0xC0) == 0x40)
        return available >= 14 && (p[4] & 0x04) != 0 && (p[6] & 0x04) != 0 && (p[8] & 0x04) != 0 &&
               (p[9] & 0x01) != 0 && (p[12] & 0x03) == 0x03;
    return (p[4] & 0xF0) == 0x20 && (p[4] & 0x01) != 0 && (p[6] & 0x01) != 0 && (p[8] & 0x01) != 0 &&
           (p[11] & 0x01) != 0 && (p[9] & 0x80) != 0;
}

void logLiveEnd(const char* place, int64_t position) {
    logLine("MpegTs: KONEC DAT u ziveho toku (%s), pozice %lld, ceka na data %d", place,
            static_cast<long long>(position), 0);
}

}  // namespace

bool MpegTs::scan(std::vector<uint8_t>& out, int64_t& pts) {
    out.clear();
    pts = -1;
    const int32_t wanted = pesIdOf(streamId);
    uint8_t head[6];
    for (;;) {
        if (readPos > size - 6 || !readAt(readPos, head, 6)) break;
        if (!isStartCode(head)) {
            if (resyncPs()) continue;
            break;
        }
        const uint8_t code = head[3];
        if (code == 0xBA) {
            packSeen = true;
            if ((head[4] & 0xC0) == 0x40) {
                uint8_t stuffing = 0;
                if (!readAt(readPos + 13, &stuffing, 1)) break;
                readPos += 14 + (stuffing & 7);
            } else {
                readPos += (head[4] & 0xF0) == 0x20 ? 12 : 4;
            }
            continue;
        }
        if (code <= 0xB9) {
            readPos += 4;
            continue;
        }
        const int64_t length = static_cast<int64_t>(head[4]) << 8 | head[5];
        if (length == 0) {
            readPos += 6;
            continue;
        }
        if (code != 0xBB && packSeen) psSeen[code] = true;
        if (code == 0xBB || code != wanted) {
            readPos += length + 6;
            continue;
        }
        const PacketTake take = takeChosenPacket(length, out, pts);
        if (take == PacketTake::Taken) return true;
        if (take == PacketTake::Stop) break;
    }
    if (waitingForData) return false;
    if (streamMode() && !inputEnded) logLiveEnd("scan", readPos);
    inputEnded = true;
    return false;
}

MpegTs::PacketTake MpegTs::takeChosenPacket(int64_t length, std::vector<uint8_t>& out, int64_t& pts) {
    const int64_t packetOffset = readPos;
    const int64_t total = length + 6;
    std::vector<uint8_t>& packet = packetBytes;
    packet.resize(static_cast<size_t>(total));
    // A packet that cannot be read whole stops the walk where it stands.
    if (!readAt(packetOffset, packet.data(), total)) return PacketTake::Stop;
    readPos = packetOffset + total;
    PesHeader pes;
    if (!parsePesHeader(packet.data(), packet.size(), pes) || pes.headerLength >= total) return PacketTake::Skipped;
    const uint8_t* data = packet.data() + pes.headerLength;
    size_t count = static_cast<size_t>(total - pes.headerLength);
    if (streamId >= kSubStreamBase) {
        if (count < 4 || data[0] != static_cast<uint8_t>(streamId - kSubStreamBase)) return PacketTake::Skipped;
        const size_t header = subStreamHeaderBytes(data[0]);
        if (header == 0 || count <= header) return PacketTake::Skipped;
        if (header == 7) {
            lpcmHeaderByte = data[5];
            lpcmHeaderSeen = true;
        }
        data += header;
        count -= header;
    }
    out.assign(data, data + std::min(count, kMaxPayload));
    pts = pes.pts;
    payloadStartOffset = packetOffset;
    return PacketTake::Taken;
}

bool MpegTs::resyncPs() {
    packSeen = false;
    int64_t position = readPos;
    while (position < size) {
        const int64_t length = std::min(size - position, kResyncBlock);
        resyncBlock.resize(static_cast<size_t>(length));
        if (length < 4 || !readAt(position, resyncBlock.data(), length)) break;
        const uint8_t* b = resyncBlock.data();
        for (size_t i = 0; i + 4 <= static_cast<size_t>(length); ++i) {
            if (!isStartCode(b + i)) continue;
            if (acceptsStartCode(b + i, static_cast<size_t>(length) - i, position + static_cast<int64_t>(i))) {
                readPos = position + static_cast<int64_t>(i);
                return true;
            }
        }
        position += length - 3;
    }
    if (!waitingForData) {
        if (streamMode() && !inputEnded) logLiveEnd("appendPayload", readPos);
        inputEnded = true;
    }
    return false;
}

bool MpegTs::acceptsStartCode(const uint8_t* at, size_t available, int64_t offset) const {
    const uint8_t code = at[3];
    if (code == 0xBA) return plausiblePack(at, available);
    if (code == 0xB9 || code == 0xBB) return true;
    if (code < 0xBC) return false;
    const bool known = code == pesIdOf(streamId) || (secondaryId >= 0 && code == pesIdOf(secondaryId)) || psSeen[code];
    if (!known || available < 6) return false;
    const int64_t length = static_cast<int64_t>(at[4]) << 8 | at[5];
    if (length == 0 || offset > size - (length + 6)) return false;
    PesHeader pes;
    const size_t span = std::min(available, static_cast<size_t>(length + 6));
    return parsePesHeader(at, span, pes) && pes.headerLength < length + 6;
}

// The secondary stream is inert: secondaryId stays -1 and splitFrames false,
// so no packet reaches these.
void MpegTs::splitPrivateStreamFrames(const uint8_t* /*data*/, size_t /*count*/, uint32_t /*firstAccessUnit*/) {}

void MpegTs::queueFrame(const uint8_t* /*data*/, size_t /*count*/) {}

void MpegTs::clearSecondaryStream() {
    secondaryPayload.clear();
    frameQueue.clear();
    splitBuffer.clear();
    frameQueueBytes = 0;
    splitSynced = false;
}
