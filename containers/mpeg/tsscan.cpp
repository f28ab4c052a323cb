// The TS scan of the stream probe: PAT, PMTs and the first payload bytes of
// every audio PID; without any PMT, the MPEG-audio and private PES streams met.
#include <algorithm>

#include "containers/mpeg/pes.h"
#include "containers/mpeg/probe.h"
#include "containers/mpeg/scanwalk.h"
#include "core/cursor.h"

namespace {

// The pointer leads into the vector, so it holds only until the next push_back.
MpegStreamCandidate* findCandidate(std::vector<MpegStreamCandidate>& list, int32_t id) {
    for (MpegStreamCandidate& c : list)
        if (c.id == id) return &c;
    return nullptr;
}

// The language (the first valid ISO 639 descriptor) and the exclusion of one
// PMT entry from its descriptors.
void readEntryDescriptors(const PmtEntry& entry, MpegStreamCandidate& candidate) {
    ByteCursor cur(entry.descriptors, entry.descriptorBytes);
    uint8_t tag = 0, length = 0;
    const uint8_t* body = nullptr;
    // A descriptor whose length runs past the entry's bytes ends the loop; what was read before it
    // stays.
    while (cur.u8(tag) && cur.u8(length) && cur.bytes(length, body)) {
        if (tag == 0x0A && length >= 3 && candidate.language.empty() &&
            std::all_of(body, body + 3, [](uint8_t c) { return c >= 0x21 && c <= 0x7F; }))
            candidate.language.assign(reinterpret_cast<const char*>(body), 3);
        if (tag == 0x56 || tag == 0x59) candidate.excluded = true;
    }
}

// The payload after the PES header of a unit-start packet, appended.
void appendAfterPesHeader(MpegStreamCandidate& candidate, const uint8_t* payload, size_t size) {
    PesHeader pes;
    // A header that cannot be parsed or that fills the packet adds nothing to the sample.
    if (parsePesHeader(payload, size, pes) && pes.headerLength < static_cast<int64_t>(size))
        appendSampleBytes(candidate, payload + pes.headerLength, size - static_cast<size_t>(pes.headerLength));
}

bool startsAudioPes(const uint8_t* payload, size_t size) {
    // The size test comes first, so the four bytes read after it are there.
    return size > 6 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
           ((payload[3] >= 0xC0 && payload[3] <= 0xDF) || payload[3] == 0xBD);
}

// Collects candidates packet by packet. Streams named by a PMT and streams merely met are kept in
// separate lists, because only the end of the scan shows which list counts.
struct TsScan {
    ProgramTables tables;
    std::vector<MpegStreamCandidate> fromPmt;
    std::vector<MpegStreamCandidate> fallback;
    std::vector<uint8_t> section;
    bool pmtParsed = false;

    void takePmtEntries() {
        walkPmtSection(section.data(), section.size(), [&](const PmtEntry& entry) {
            if (fromPmt.size() >= kMpegMaxCandidates) return false;
            // A PID already listed keeps its first entry, so samples gathered for it survive a
            // repeated PMT.
            if (!isAudioStreamType(entry.streamType) || findCandidate(fromPmt, entry.pid) != nullptr) return true;
            MpegStreamCandidate candidate;
            candidate.id = entry.pid;
            candidate.streamType = entry.streamType;
            readEntryDescriptors(entry, candidate);
            // The descriptors have to be read before this, as they alone can set excluded.
            if (!candidate.excluded) fromPmt.push_back(std::move(candidate));
            return true;
        });
    }

    // The order of the tests matters: table PIDs are taken before stream PIDs, and unlisted PIDs
    // count only until the first PMT has been parsed.
    void take(const TsPacketHeader& h, const uint8_t* payload, size_t size) {
        if (h.pid == 0) {
            tables.takePat(h, payload, size);
        } else if (ProgramTables::Pmt* pmt = tables.pmtFor(h.pid)) {
            if (tables.takePmt(*pmt, h, payload, size, section)) {
                pmtParsed = true;
                takePmtEntries();
            }
        } else if (MpegStreamCandidate* c = findCandidate(fromPmt, h.pid)) {
            if (h.unitStart) appendAfterPesHeader(*c, payload, size);
            else appendSampleBytes(*c, payload, size);
        } else if (!pmtParsed && h.unitStart && startsAudioPes(payload, size)) {
            MpegStreamCandidate* f = findCandidate(fallback, h.pid);
            if (f == nullptr && fallback.size() < kMpegMaxCandidates) {
                fallback.push_back(MpegStreamCandidate{});
                f = &fallback.back();
                f->id = h.pid;
            }
            // With the list full, f stays null for a new PID, while those already listed go on
            // collecting.
            if (f != nullptr) appendAfterPesHeader(*f, payload, size);
        }
    }

    bool done() const {
        // The emptiness test is needed because all_of is true for an empty list, which would end
        // the scan at its first packet.
        const bool allFull = !fromPmt.empty() && std::all_of(fromPmt.begin(), fromPmt.end(), [](const auto& c) {
            return c.sampleBytes.size() >= kMpegSampleBytes;
        });
        // Without audio in the PMTs so far, the scan goes on until all have been seen. Before any
        // PMT is parsed this is never true, so only the walk itself ends a fallback scan.
        return allFull || (pmtParsed && fromPmt.empty() && tables.allSeen());
    }
};

}  // namespace

std::vector<MpegStreamCandidate> scanPatPmt(ByteReader& reader, const TsLayout& ts, int64_t size) {
    TsScan scan;
    walkTsPackets(reader, ts, size, [&](const TsPacketHeader& h, const uint8_t* payload, size_t count) {
        scan.take(h, payload, count);
        return !scan.done();
    });
    // A parsed PMT decides even when it lists no audio: the result is then empty and the fallback
    // streams are discarded.
    return scan.pmtParsed ? std::move(scan.fromPmt) : std::move(scan.fallback);
}
