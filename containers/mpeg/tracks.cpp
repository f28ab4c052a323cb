/*
 * Answers which audio or video streams an address holds. The audio path looks in a one-entry
 * cache, then opens the address, sniffs the container and hands the layout found to the stream
 * probe; the result is converted to track records. The video path opens and sniffs anew without
 * the cache, then walks either the program tables of a transport stream or the packet headers of a
 * program stream. The cache is the only state shared between calls, and its mutex is held just
 * while it is read or written, never during a probe.
 */
#include "containers/mpeg/tracks.h"

#include <algorithm>
#include <mutex>

#include "containers/mpeg/scanwalk.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/immortal.h"

namespace {

constexpr int64_t kCacheMs = 30000;

// The last network address probed and what it gave.
struct ProbeCache {
    // Guards all the fields below.
    std::mutex mutex;
    std::u16string address;
    std::vector<MpegStreamInfo> streams;
    int64_t storedMs = 0;
    bool filled = false;
};

// Lives until the process ends, so a late reader never meets a destroyed cache.
ProbeCache& probeCache() { return immortal<ProbeCache>(); }

// The other fields describe a container only when ok is true; ts has meaning only when isTs is
// true as well.
struct Sniffed {
    bool ok = false;
    int64_t size = 0;
    bool isTs = false;
    TsLayout ts;
    int64_t dataStart = 0;
    CdxaLayout cdxa;
};

Sniffed sniff(ByteReader& reader) {
    Sniffed s;
    s.ok = sniffMpegContainer(reader, s.size, s.isTs, s.ts, s.dataStart, s.cdxa);
    return s;
}

}  // namespace

bool isVideoStreamType(int32_t t) {
    switch (t) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x25: case 0x33: case 0x42: case 0xD1: case 0xEA:
        return true;
    default:
        return false;
    }
}

void clearMpegProbeCache() {
    ProbeCache& cache = probeCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // This flag alone makes the entry invalid, so storedMs may keep its old value. A probe already
    // running can still store its result after the clearing.
    cache.filled = false;
    cache.address.clear();
    cache.streams.clear();
}

std::vector<MpegStreamInfo> probeMpegTracks(const std::u16string& address) {
    const bool network = isHttpUrl(address);
    ProbeCache& cache = probeCache();
    if (network) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // An entry 29999 ms old is still used; at 30000 ms the address is probed again.
        if (cache.filled && cache.address == address && platform::monotonicMs() - cache.storedMs < kCacheMs)
            return cache.streams;
    }
    std::unique_ptr<ByteReader> reader = openByteReader(address, nullptr);
    if (!reader) return {};
    const Sniffed s = sniff(*reader);
    std::vector<MpegStreamInfo> streams;
    if (s.ok) streams = probeMpegStreams(*reader, s.isTs, s.ts, s.cdxa, s.dataStart, s.size);
    if (network && streams.empty()) {
        // The log takes position and waiting state from the reader, so it has to stand before the
        // reset below.
        const long long readTo = reader->source ? static_cast<long long>(reader->position) : -1;
        const int waiting = reader->source && reader->source->expectsMoreData() ? 1 : 0;
        logLine("MpegTs: sonda stop adresy nic nenasla - kontejner %s (TS %d, velikost %lld, data od %lld), precteno "
                "do %lld B, ceka na data %d",
                s.ok ? "poznan" : "NEPOZNAN", s.isTs ? 1 : 0, static_cast<long long>(s.size),
                static_cast<long long>(s.dataStart), readTo, waiting);
    }
    reader.reset();
    // Empty results are not stored, so an address that gave nothing is probed afresh next time.
    // Since the lock was free during the probe, two callers may probe at once and the later store
    // wins.
    if (network && !streams.empty()) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.address = address;
        cache.streams = streams;
        cache.storedMs = platform::monotonicMs();
        cache.filled = true;
    }
    return streams;
}

std::vector<AudioTrackInfo> mpegTrackInfos(const std::vector<MpegStreamInfo>& streams) {
    std::vector<AudioTrackInfo> tracks;
    // Unplayable streams keep their place, so a track's index also finds its stream in the given
    // list.
    for (size_t i = 0; i < streams.size(); ++i) {
        AudioTrackInfo t;
        t.index = static_cast<int32_t>(i);
        t.codec = streams[i].codec;
        t.language = streams[i].language;
        t.channels = streams[i].channels;
        t.sampleRate = streams[i].sampleRate;
        t.playable = streams[i].playable;
        tracks.push_back(std::move(t));
    }
    return tracks;
}

std::vector<AudioTrackInfo> listMpegAudioTracks(const std::u16string& address) {
    return mpegTrackInfos(probeMpegTracks(address));
}

std::vector<MpegVideoStream> scanTsVideo(ByteReader& reader, const TsLayout& ts, int64_t size) {
    ProgramTables tables;
    std::vector<MpegVideoStream> video;
    std::vector<uint8_t> section;
    walkTsPackets(reader, ts, size, [&](const TsPacketHeader& h, const uint8_t* payload, size_t count) {
        if (h.pid == 0) {
            tables.takePat(h, payload, count);
            return true;
        }
        ProgramTables::Pmt* pmt = tables.pmtFor(h.pid);
        // The entries are walked only once takePmt reports a section; until then section is not
        // read.
        if (pmt == nullptr || !tables.takePmt(*pmt, h, payload, count, section)) return true;
        walkPmtSection(section.data(), section.size(), [&](const PmtEntry& e) {
            if (video.size() >= kMpegMaxCandidates) return false;
            // One PID may be listed by several entries; it is taken once.
            const bool listed = std::any_of(video.begin(), video.end(), [&](const auto& v) { return v.id == e.pid; });
            if (isVideoStreamType(e.streamType) && !listed) video.push_back({e.pid, e.streamType});
            return true;
        });
        // The walk goes on past tables without video and ends after the first one that has some,
        // so programs described later are not collected.
        return video.empty();
    });
    return video;
}

std::vector<MpegVideoStream> scanPsVideo(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart, int64_t size) {
    std::vector<MpegVideoStream> video;
    walkProgramStream(
        reader, cdxa, dataStart, size,
        [&](const uint8_t* at, size_t available) -> size_t {
            const uint8_t id = at[3];
            // Ids below 0xBB are not read as having a length field; just the four bytes of the
            // start code are passed.
            if (id < 0xBB) return 4;
            const size_t length = static_cast<size_t>(at[4]) << 8 | at[5];
            if (length == 0) return 6;
            // The packet is not whole in the given bytes; it is not listed on this call.
            if (6 + length > available) return 0;
            const bool listed = std::any_of(video.begin(), video.end(), [&](const auto& v) { return v.id == id; });
            if (id >= 0xE0 && id <= 0xEF && !listed && video.size() < kMpegMaxCandidates) video.push_back({id, 0});
            // The length counts from behind the six header bytes: bytes 0x07 0xEC give 2028, so
            // the step is 2034.
            return 6 + length;
        },
        [&] { return video.size() < kMpegMaxCandidates; });
    return video;
}

std::vector<MpegVideoStream> listMpegVideoTracks(const std::u16string& address) {
    std::unique_ptr<ByteReader> reader = openByteReader(address, nullptr);
    if (!reader) return {};
    const Sniffed s = sniff(*reader);
    if (!s.ok) return {};
    return s.isTs ? scanTsVideo(*reader, s.ts, s.size) : scanPsVideo(*reader, s.cdxa, s.dataStart, s.size);
}
