// Time anchoring at opening: which time stamp is time zero of the output when
// an HLS stream was asked to start inside a segment (the start target), so
// that the output begins at the target and stays in step with the video of
// the same stream; and the correction of an AAC stream's first time stamp
// when it does not fit the frames its packet carries.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "containers/mpeg/mpegts.h"
#include "containers/mpeg/pes.h"
#include "containers/mpeg/psi.h"
#include "containers/mpeg/tracks.h"
#include "containers/mpeg/tspacket.h"
#include "core/log.h"

namespace {

constexpr int64_t kPtsMask = 0x1FFFFFFFF;
constexpr double kTargetSlack = 0.005;       // a target this close to the segment start is the start
constexpr double kForeignAudioSeconds = 60;  // audio this far from the video belongs to another time axis
constexpr int64_t kVideoSearchBytes = 2097152;  // 2 MiB
constexpr int kAnchorPayloads = 6;
constexpr double kMinFrameTicks = 900;    // 10 ms
constexpr double kMaxFrameTicks = 12000;  // 133 ms

// The PSI section after the pointer field of a packet payload: where it
// begins, the bytes of the packet from there, and its whole length. False
// when the pointer field points past the payload.
bool sectionInPacket(const uint8_t* payload, size_t count, const uint8_t*& section, size_t& left, size_t& length) {
    if (count < 1 || static_cast<size_t>(payload[0]) + 1 >= count) return false;
    section = payload + 1 + payload[0];
    left = count - 1 - payload[0];
    length = left >= 3 ? 3 + ((static_cast<size_t>(section[1]) & 0x0F) << 8 | section[2]) : SIZE_MAX;
    return true;
}

// The length of the AAC frame whose header begins at p (LOAS or ADTS), 0 when none does.
uint32_t aacFrameLength(const uint8_t* p, size_t left, bool latm) {
    uint32_t frameLength = 0, headerLength = 0;
    return aacFrameAt(p, left, latm, frameLength, headerLength) ? frameLength : 0;
}

}  // namespace

void MpegTs::anchorTimeZero() {
    io::ByteSource& source = *reader->source;
    const double target = source.startTargetSeconds();
    if (!(target > 0) || !isTs) return;
    if (sampleRate == 0 || firstMark == 0) return;
    const double rate = sampleRate;
    const int64_t video = firstVideoMark();
    if (video == -1) {
        const double s = source.startSegmentSeconds();
        if (s >= 0 && target > s + kTargetSlack) {
            dropFrames = static_cast<uint64_t>(std::trunc(rate * (target - s) + 0.5));
            cursor = 0;
            logLine("MpegTs: zvuk - tok bez obrazu od %.3f s filmu, segment zacina na %.3f s: preskoci se %.3f s k cili",
                    target, s, target - s);
        }
        return;
    }
    double skip = 0;
    const int64_t anchor = anchorToSegment(video, target, skip);
    if (skip > 0)
        logLine("MpegTs: tok zacina CELYM segmentem (%.3f s), ne strihem na cil (%.3f s): nula casu je cil, %.3f s pred "
                "nim se preskoci",
                target - skip, target, skip);
    const double f = static_cast<double>(ptsDelta(firstMark, anchor)) / 90000.0;
    if (std::fabs(f) > kForeignAudioSeconds) {
        logLine("MpegTs: zvuk - prvni znacka zvuku je %+.1f s od nuly casu, to neni tenhle tok; kotva zustava prvni "
                "znacka zvuku",
                f);
        return;
    }
    timeZero = anchor;
    cursor = 0;
    if (f < 0) dropFrames = static_cast<uint64_t>(std::trunc(0.5 - rate * f));
    else silenceFrames = static_cast<uint64_t>(std::trunc(rate * f + 0.5));
    logLine("MpegTs: zvuk - tok od %.3f s filmu, nula casu = prvni znacka obrazu; zvuk zacina %+.3f s od ni => %s",
            target, f, f < 0 ? "zvuk pred obrazem se preskoci" : "do prvniho zvuku ticho");
}

int64_t MpegTs::anchorToSegment(int64_t mark, double target, double& skipSeconds) {
    skipSeconds = 0;
    const double s = reader->source->startSegmentSeconds();
    if (!(s >= 0 && target > s + kTargetSlack)) return mark;  // the stream begins at the target anyway
    const double m = static_cast<double>(mark) / 90000.0;  // the mark read as film seconds
    const double dt = std::fabs(m - target), ds = std::fabs(m - s);
    if (ds < 1 && dt > ds) {
        // The whole segment came and its marks are film time: time zero is the target's mark.
        skipSeconds = target - s;
        return (mark + static_cast<int64_t>(std::trunc(skipSeconds * 90000.0 + 0.5))) & kPtsMask;
    }
    logLine("MpegTs: prvni znacka toku je %.3f s v ose znacek; cil %.3f s, hranice segmentu %.3f s => %s", m, target, s,
            dt < 1 ? "tok zacina na cili (server strihl), kotva beze zmeny"
                   : "znacky nejsou cas filmu, kotva zustava na prvni znacce");
    return mark;
}

int64_t MpegTs::firstVideoMark() {
    if (!isTs || packetSize <= 0) return -1;
    const int64_t end = dataStart > INT64_MAX - kVideoSearchBytes ? INT64_MAX : dataStart + kVideoSearchBytes;
    std::vector<uint8_t> packet(static_cast<size_t>(packetSize));
    int32_t pmtPid = -1;
    bool pmtDone = false;
    int64_t result = -1;
    for (int64_t at = tsStart; at <= end - packetSize; at += packetSize) {
        if (!readAt(at, packet.data(), packetSize)) break;
        const VideoPacket seen = examineVideoPacket(packet.data(), pmtPid, pmtDone, result);
        if (seen == VideoPacket::Found || seen == VideoPacket::NoVideo) break;
    }
    readerPosition = -1;
    return result;
}

MpegTs::VideoPacket MpegTs::examineVideoPacket(const uint8_t* p, int32_t& pmtPid, bool& pmtDone, int64_t& pts) {
    TsPacketHeader header;
    const uint8_t* payload = nullptr;
    size_t count = 0;
    if (!parseTsPacketHeader(p, header) || !header.unitStart || header.pid == 0x1FFF ||
        !tsPacketPayload(p, header, payload, count) || count < 14)
        return VideoPacket::Next;
    if (header.pid == 0 || header.pid == pmtPid) {
        const uint8_t* section = nullptr;
        size_t left = 0, length = 0;
        if (!sectionInPacket(payload, count, section, left, length) || left <= 11) return VideoPacket::Next;
        const bool whole = length <= left;
        if (header.pid == 0) {
            // The first programme's table; program 0 names the network table, not a programme.
            std::vector<int32_t> pids;
            if (pmtPid < 0 && whole && length > 15 && readPatSection(section, length, pids) && !pids.empty())
                pmtPid = pids[0];
            return VideoPacket::Next;
        }
        if (pmtDone || section[0] != 0x02) return VideoPacket::Next;
        pmtDone = true;
        bool video = false;
        if (whole)
            walkPmtSection(section, length, [&](const PmtEntry& e) { return !(video = isVideoStreamType(e.streamType)); });
        return video ? VideoPacket::Next : VideoPacket::NoVideo;
    }
    if (payload[0] == 0 && payload[1] == 0 && payload[2] == 1 && payload[3] >= 0xE0 && payload[3] <= 0xEF &&
        (payload[6] & 0xC0) == 0x80 && (payload[7] & 0x80) != 0) {
        pts = readPesTimestamp(payload + 9);
        return VideoPacket::Found;
    }
    return VideoPacket::Next;
}

void MpegTs::fixFirstPacketAnchor(bool latmStream) {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<int64_t> stamps;
    for (int i = 0; i < kAnchorPayloads; ++i) {
        std::vector<uint8_t> next;
        int64_t pts = -1;
        if (!nextPayload(next, pts)) break;
        if (pts != -1) noteMark(pts);
        payloads.push_back(std::move(next));
        stamps.push_back(pts);
    }
    int64_t corrected = 0;
    if (!fitAacMarks(payloads, stamps, latmStream, corrected)) return;
    correctedFirstMark = corrected;
    firstMarkCorrected = true;
    logLine("MpegTs: stopa 0x%X — značka prvního paketu (%lld) k jeho obsahu nepatří, kotva času opravena na %lld "
            "(rozdíl %lld ticků)",
            static_cast<unsigned>(streamId), static_cast<long long>(stamps[0]), static_cast<long long>(corrected),
            static_cast<long long>(ptsDelta(stamps[0], corrected)));
}

bool MpegTs::fitAacMarks(const std::vector<std::vector<uint8_t>>& payloads, const std::vector<int64_t>& marks,
                         bool latmStream, int64_t& corrected) {
    const size_t n = payloads.size();
    if (n < 4 || marks.size() != n) return false;
    for (size_t j = 0; j < n; ++j)
        if (marks[j] == -1 || payloads[j].empty()) return false;
    std::vector<uint8_t> joined;
    std::vector<size_t> starts;
    for (const std::vector<uint8_t>& p : payloads) {
        starts.push_back(joined.size());
        joined.insert(joined.end(), p.begin(), p.end());
    }
    // The first frame header, then the frames in a row, each counted for the payload it begins in.
    size_t k = 0;
    while (k + 3 <= joined.size() && aacFrameLength(joined.data() + k, joined.size() - k, latmStream) == 0) ++k;
    if (k + 3 > joined.size()) return false;
    std::vector<double> frames(n, 0.0);
    while (k + 3 <= joined.size()) {
        const uint32_t length = aacFrameLength(joined.data() + k, joined.size() - k, latmStream);
        if (length == 0) return false;
        const size_t owner = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
        frames[owner] += 1;
        k += length;
    }
    if (frames[0] <= 0) return false;
    double smallest = 0, largest = 0, spanFrames = 0;
    for (size_t j = 1; j + 1 < n; ++j) {
        if (frames[j] <= 0) return false;
        const double ratio = static_cast<double>(marks[j + 1] - marks[j]) / frames[j];
        smallest = j == 1 ? ratio : std::min(smallest, ratio);
        largest = j == 1 ? ratio : std::max(largest, ratio);
        spanFrames += frames[j];
    }
    if (spanFrames <= 0) return false;
    const double g = static_cast<double>(marks[n - 1] - marks[1]) / spanFrames;  // ticks per frame
    if (g < kMinFrameTicks || g > kMaxFrameTicks || largest - smallest > 0.05 * g) return false;
    if (std::fabs(static_cast<double>(marks[1] - marks[0]) - frames[0] * g) <= 0.25 * g) return false;  // it fits
    // A stream that starts near 0 can have its corrected mark before it: kept on the 33-bit axis.
    corrected = (marks[1] - std::llrint(frames[0] * g)) & kPtsMask;
    return true;
}
