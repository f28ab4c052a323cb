// The payload pump that fills the payload buffer, the transport stream packet
// reader with its held-back payload and resynchroniser, the late axis check of
// an unmeasured source seek, and the time stamp search that leaves reading
// where it was.
#include <algorithm>
#include <climits>
#include <cmath>

#include "containers/mpeg/mpegts.h"
#include "containers/mpeg/pes.h"
#include "containers/mpeg/tspacket.h"
#include "core/log.h"

namespace {

// Consumed bytes are erased only beyond this amount, because each erase moves the whole rest of
// the buffer.
constexpr uint64_t kCompactAfter = 65536;
constexpr size_t kMaxMarks = 512;
constexpr uint32_t kGiveUpPayloads = 512;
constexpr int64_t kResyncBlock = 65536;
constexpr int64_t kFirstMarkWindow = 33554432;  // 32 MiB

}  // namespace

bool MpegTs::nextPayload(std::vector<uint8_t>& out, int64_t& pts) {
    return isTs ? nextTsPayload(out, pts) : scan(out, pts);
}

// Appends one payload to the buffer and notes its time stamp. False means that the input or track
// has ended or that no payload is there yet; inputEnded and trackEnded tell these apart.
bool MpegTs::pumpPayload() {
    if (inputEnded || trackEnded) return false;
    std::vector<uint8_t> next;
    int64_t pts = -1;
    if (!nextPayload(next, pts)) return false;
    if (pts != -1) noteMark(pts);
    if (consumed > kCompactAfter) {
        // payloadBase grows by just what is erased, so absolute positions stay the same. With
        // 70000 of 80000 bytes consumed the base rises by 70000, 10000 bytes remain, and the next
        // mark still lies at 80000.
        payloadBase += consumed;
        payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(consumed));
        consumed = 0;
    }
    // Must come before the insert: the mark names the absolute position of the payload's first
    // byte. Once the list is full, payloads are still appended but their marks are dropped.
    if (pts != -1 && marks.size() < kMaxMarks) marks.push_back({static_cast<int64_t>(payloadBase + payload.size()), pts});
    payload.insert(payload.end(), next.begin(), next.end());
    // The payload that passes the limit, the 513th, has already been appended when the track is
    // given up. clearDecodeState resets both the counter and trackEnded.
    if (++payloadsWithoutFrame > kGiveUpPayloads) {
        trackEnded = true;
        logLine("MpegTs: stopa 0x%X nevydala rámec po %u paketech, vzdávám to", static_cast<unsigned>(streamId),
                kGiveUpPayloads);
        return false;
    }
    return true;
}

// Compares the time a source promised after a seek with the first time stamp that really came, and
// corrects how many frames are dropped before sound starts. A negative promisedSeconds means
// nothing is pending; it is set to -1 at the end, so each promise is checked once.
void MpegTs::noteMark(int64_t pts) {
    if (promisedSeconds < 0) return;
    const int64_t anchor = timeZero == -1 ? firstMark : timeZero;
    // Time stamps tick at 90 kHz: a delta of 900000 is 10 s. Against a promise of 9.5 s, diff is
    // +0.5 s.
    const double measured = static_cast<double>(ptsDelta(pts, anchor)) / 90000.0;
    const double diff = measured - promisedSeconds;
    if (reader && reader->source) reader->source->reportTimeAxis(promisedSeconds, measured);
    const double rate = sampleRate;
    const char* outcome = nullptr;
    if (channels == 0 || rate == 0 || std::fabs(diff) <= 0.02) {
        outcome = "dojezd se nemeni";
    } else if (std::fabs(diff) > 30) {
        outcome = "rozdil je moc velky, dojezd se NEOPRAVUJE";
    } else if (diff < 0) {
        // The stream began earlier than promised, so more must be dropped: at 48000 Hz a diff of
        // -0.5 s adds 24000 frames.
        dropFrames += static_cast<uint64_t>(std::trunc(0.5 - rate * diff));
        outcome = "dojezd zvuku se PRODLOUZIL o ten rozdil";
    } else {
        const auto n = static_cast<uint64_t>(std::trunc(rate * diff + 0.5));
        // The stream began later than promised. With n = 24000, a drop of 30000 shrinks to 6000,
        // while a drop of 10000 is used up and leaves 14000 frames of silence. The silence must be
        // computed before dropFrames is cleared.
        if (dropFrames < n) {
            silenceFrames = n - dropFrames;
            dropFrames = 0;
            outcome = "segment zacina AZ ZA CILEM - do zacatku obsahu ticho";
        } else {
            dropFrames -= n;
            outcome = "dojezd zvuku se ZKRATIL o ten rozdil";
        }
    }
    const char* verdict = std::fabs(diff) > 2 ? "POZOR, OSY SE NESHODUJI" : "osy sedi";
    logLine("MpegTs: OSA PO SKOKU (dodatecne) - zdroj slibil %.3f s (soucet #EXTINF), prvni znacka toku je %.3f s, "
            "rozdil %+.3f s => %s; %s",
            promisedSeconds, measured, diff, verdict, outcome);
    promisedSeconds = -1;
}

namespace {

// What the live stream's end says in the log, once per end.
void logLiveEnd(const char* place, int64_t position) {
    logLine("MpegTs: KONEC DAT u ziveho toku (%s), pozice %lld, ceka na data %d", place,
            static_cast<long long>(position), 0);
}

}  // namespace

// Joins the packets of one PID from one unit start up to the next. The end of a payload shows only
// when the next one begins, so that packet's data waits in the carry with its time stamp and
// offset, and the following call starts from it.
bool MpegTs::nextTsPayload(std::vector<uint8_t>& out, int64_t& pts) {
    // A caller may pass the carry itself as out; clearing it would lose the held-back bytes.
    if (&out != &carry) out.clear();
    pts = -1;
    if (carryValid) {
        if (&out != &carry) {
            out.swap(carry);
            carry.clear();
        }
        pts = carryPts;
        payloadStartOffset = carryPacketOffset;
        carryValid = false;
    }
    // A live source has no more bytes for now: the payload waits in the carry.
    auto holdBack = [&] {
        if (&out != &carry) carry.swap(out);
        out.clear();
        carryPts = pts;
        carryPacketOffset = payloadStartOffset;
        carryValid = true;
        pts = -1;
    };
    packetBytes.resize(static_cast<size_t>(packetSize));
    for (;;) {
        if (readPos > size - packetSize) {
            // The last payload has no following unit start to close it, so the end of input hands
            // it out; the next call then finds nothing.
            inputEnded = true;
            return !out.empty();
        }
        if (!readAt(readPos, packetBytes.data(), packetSize)) {
            if (!waitingForData) {
                // Tested before inputEnded is set, which keeps the message to one per end.
                if (streamMode() && !inputEnded) logLiveEnd("nextTsPayload/readAt", readPos);
                inputEnded = true;
                return !out.empty();
            }
            // readPos has not moved, so the next call takes up the held-back part and tries the
            // same packet again.
            if (!out.empty()) holdBack();
            return false;
        }
        const int64_t packetOffset = readPos;
        readPos += packetSize;
        const uint8_t* p = packetBytes.data();
        TsPacketHeader header;
        if (!parseTsPacketHeader(p, header)) {
            if (resyncTs()) continue;
            if (!waitingForData || out.empty()) return !out.empty();
            holdBack();
            return false;
        }
        const uint8_t* data = nullptr;
        size_t count = 0;
        if (header.pid != streamId || !tsPacketPayload(p, header, data, count)) continue;
        if (header.unitStart) {
            PesHeader pes;
            if (!parsePesHeader(data, count, pes) || pes.headerLength >= static_cast<int64_t>(count)) continue;
            const auto skip = static_cast<size_t>(pes.headerLength);
            if (!out.empty()) {
                carry.assign(data + skip, data + count);
                carryPts = pes.pts;
                carryPacketOffset = packetOffset;
                carryValid = true;
                return true;
            }
            pts = pes.pts;
            payloadStartOffset = packetOffset;
            out.assign(data + skip, data + count);
        } else if (!out.empty() && out.size() + count <= kMaxPayload) {
            out.insert(out.end(), data, data + count);
        }
    }
}

bool MpegTs::resyncTs() {
    // readPos already lies behind the bad packet, so the search begins one byte after that
    // packet's start.
    int64_t d = std::max(readPos - packetSize + 1, dataStart);
    while (d < size) {
        const int64_t length = std::min(size - d, kResyncBlock);
        resyncBlock.resize(static_cast<size_t>(length));
        // A block no longer than one packet cannot hold two sync bytes a stride apart, and d would
        // not advance.
        if (!readAt(d, resyncBlock.data(), length) || length <= packetSize) break;
        const uint8_t* b = resyncBlock.data();
        const auto stride = static_cast<size_t>(packetSize);
        for (size_t i = 0; i + stride < static_cast<size_t>(length); ++i) {
            if (b[i] == kTsSyncByte && b[i + stride] == kTsSyncByte) {
                readPos = d + static_cast<int64_t>(i);
                return true;
            }
        }
        // Blocks overlap by one packet so that no pair is missed: with 188-byte packets the last
        // start tested is 65347, and the next block begins at 65348.
        d += length - packetSize;
    }
    if (!waitingForData) {
        if (streamMode() && !inputEnded) logLiveEnd("nextPsPayload", readPos);
        inputEnded = true;
    }
    return false;
}

int64_t MpegTs::findMark(int64_t position, bool last) {
    int64_t offset = 0;
    return findMark(position, last, offset);
}

// Finds the first or last time stamp from position on by running the normal payload reader from
// there, then puts the reading state back. Without a stamp the result is -1 and offset remains the
// position asked for.
int64_t MpegTs::findMark(int64_t position, bool last, int64_t& offset) {
    offset = position;
    const int64_t savedReadPos = readPos;
    const bool savedInputEnded = inputEnded;
    const bool savedCarryValid = carryValid;
    std::vector<uint8_t> savedCarry = carry;
    const int64_t savedCarryPts = carryPts;
    const int64_t savedCarryOffset = carryPacketOffset;
    const int64_t savedStartOffset = payloadStartOffset;

    const int64_t p = std::max(position, dataStart);
    if (isTs) {
        // Rounds up to a packet boundary: with tsStart 4, 192-byte packets and p = 1000, k is 6
        // and reading starts at 1156.
        const int64_t k = packetSize > 0 ? (p - tsStart + packetSize - 1) / packetSize : 0;
        readPos = k < 1 ? tsStart : tsStart + k * packetSize;
    } else {
        readPos = p;
        if (p > dataStart) resyncPs();
    }
    inputEnded = false;
    // A carry from the old position would otherwise come out first, with a stamp that does not
    // belong here.
    carryValid = false;
    carry.clear();
    // The first stamp is sought within 32 MiB only; the comparison keeps the sum from overflowing.
    // The last one needs a read through to the end.
    const int64_t end = last ? size : (readPos > INT64_MAX - kFirstMarkWindow ? INT64_MAX : readPos + kFirstMarkWindow);
    int64_t result = -1;
    std::vector<uint8_t> scratchPayload;
    while (readPos < end) {
        int64_t pts = -1;
        if (!nextPayload(scratchPayload, pts)) break;
        if (pts == -1) continue;
        noteMark(pts);
        offset = payloadStartOffset;
        result = pts;
        if (!last) break;
    }
    readPos = savedReadPos;
    inputEnded = savedInputEnded;
    carryValid = savedCarryValid;
    carry = std::move(savedCarry);
    carryPts = savedCarryPts;
    carryPacketOffset = savedCarryOffset;
    payloadStartOffset = savedStartOffset;
    return result;
}

void MpegTs::clearDecodeState() {
    payload.clear();
    // consumed is an offset into payload, so the two must be reset together.
    consumed = 0;
    resetDrift();
    pcm.clear();
    pcmPos = 0;
    payloadsWithoutFrame = 0;
    trackEnded = false;
    clearSecondaryStream();
}
