/*
 * Reads a bounded window of a transport or program stream and hands each packet or start code to a
 * callback, which can steer or end the walk. For transport streams, ProgramTables gathers the
 * tables in two stages: PAT packets first list the PMT PIDs, then pmtFor finds the entry whose
 * buffer takePmt fills. Sections are collected per PID, so packets of different tables may
 * interleave.
 */
#include "containers/mpeg/scanwalk.h"

#include <algorithm>
#include <climits>

#include "containers/mpeg/probe.h"

namespace {

constexpr int64_t kPsChunk = 262144;  // 256 KiB
constexpr uint64_t kPsMinChunk = 16;

}  // namespace

int64_t tsScanLimit(int64_t size) {
    return size == INT64_MAX ? std::min(size, kMpegScanWindowStream) : std::min(size, kMpegScanWindow);
}

void walkTsPackets(ByteReader& reader, const TsLayout& ts, int64_t size, const TsPacketVisit& visit) {
    // The lower bound also keeps the loop's step above zero.
    if (ts.firstSync < 0 || ts.packetSize < static_cast<int32_t>(kTsPacketBytes)) return;
    const int64_t limit = tsScanLimit(size);
    const auto packetSize = static_cast<uint64_t>(ts.packetSize);
    std::vector<uint8_t> packet(packetSize);
    for (int64_t pos = ts.firstSync; pos + ts.packetSize <= limit; pos += ts.packetSize) {
        if (readAtPosition(reader, static_cast<uint64_t>(pos), packet.data(), packetSize) < packetSize) return;
        TsPacketHeader header;
        if (!parseTsPacketHeader(packet.data(), header)) return;
        const uint8_t* payload = nullptr;
        size_t count = 0;
        // A packet with no payload to take is passed over without ending the walk.
        if (!tsPacketPayload(packet.data(), header, payload, count)) continue;
        if (!visit(header, payload, count)) return;
    }
}

void ProgramTables::takePat(const TsPacketHeader& header, const uint8_t* payload, size_t size) {
    if (!reassemblePsiSection(pat_, payload, size, header.unitStart)) return;
    std::vector<int32_t> pids;
    // The result can be ignored: a section that is refused leaves pids empty, and the buffer is
    // still emptied below.
    readPatSection(pat_.bytes.data(), static_cast<size_t>(pat_.sectionLength), pids);
    for (int32_t pid : pids) {
        if (pmts_.size() >= kMpegMaxPmtPids) break;
        // A repeated PAT keeps the existing entry with its partial section and seen flag. Adding
        // one may move the others, so a pointer from pmtFor does not outlast takePat.
        if (pmtFor(pid) == nullptr) pmts_.push_back(Pmt{pid, {}, false});
    }
    // Left full, the buffer would report the same section again for each continuation packet;
    // empty, it waits for the next unit start.
    pat_.bytes.clear();
    pat_.sectionLength = 0;
}

ProgramTables::Pmt* ProgramTables::pmtFor(int32_t pid) {
    for (Pmt& pmt : pmts_)
        if (pmt.pid == pid) return &pmt;
    return nullptr;
}

bool ProgramTables::takePmt(Pmt& pmt, const TsPacketHeader& header, const uint8_t* payload, size_t size,
                            std::vector<uint8_t>& section) {
    if (!reassemblePsiSection(pmt.buffer, payload, size, header.unitStart)) return false;
    const bool usable = psiTableId(pmt.buffer) == 0x02 && pmt.buffer.sectionLength >= 12;
    if (usable) {
        pmt.seen = true;
        // The buffer can hold bytes past the section's end, so just sectionLength bytes are
        // copied, before the buffer is cleared.
        section.assign(pmt.buffer.bytes.begin(), pmt.buffer.bytes.begin() + pmt.buffer.sectionLength);
    }
    pmt.buffer.bytes.clear();
    pmt.buffer.sectionLength = 0;
    return usable;
}

bool ProgramTables::allSeen() const {
    // Also true while no PMT is listed, which empty() tells apart.
    return std::all_of(pmts_.begin(), pmts_.end(), [](const Pmt& pmt) { return pmt.seen; });
}

void walkProgramStream(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart, int64_t size,
                       const PsStartCodeVisit& visit, const std::function<bool()>& beforeChunk) {
    const int64_t end = std::min(size, kMpegScanWindow);
    std::vector<uint8_t> chunk;
    for (int64_t pos = dataStart; pos >= 0 && pos < end;) {
        if (beforeChunk && !beforeChunk()) return;
        chunk.resize(static_cast<size_t>(std::min(end - pos, kPsChunk)));
        const uint64_t got = readCdxaSector(reader, cdxa, pos, chunk.data(), chunk.size());
        if (got < kPsMinChunk) return;
        const uint8_t* bytes = chunk.data();
        size_t i = 0;
        int64_t lastStart = -1;
        bool overflow = false;
        // Six bytes reach through the start code and the length field. A full chunk without start
        // codes stops at i = 262139, so its last 5 bytes open the next chunk and a start code
        // across the edge is still found.
        while (i + 6 <= got) {
            if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) {
                ++i;
                continue;
            }
            lastStart = static_cast<int64_t>(i);
            const size_t step = visit(bytes + i, static_cast<size_t>(got) - i);
            if (step == 0) {
                overflow = true;
                break;
            }
            i += step;
        }
        // A packet at 260000 that does not fit moves pos by 260000 and is read again whole. At
        // offset 0 that would repeat the same chunk forever, so the chunk is skipped.
        if (!overflow) pos += static_cast<int64_t>(i);
        else pos += lastStart == 0 ? static_cast<int64_t>(got) : lastStart;
    }
}
