#pragma once
// The packet walks shared by the scans of a transport or program stream: the
// stream probe and the video track lists read through them, so both see the
// same window, the same packet checks and the same program tables.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "containers/mpeg/psi.h"
#include "containers/mpeg/sniff.h"
#include "containers/mpeg/tspacket.h"

// The scan window: 16 MiB of the source, 2 MiB when its size is not known.
int64_t tsScanLimit(int64_t size);

// Reads packets of the layout one at a time from its first sync byte, each
// with one read, while a packet ends within the scan window; a short read or a
// packet whose first byte is not 0x47 ends the walk. Every packet with a
// payload to take goes to visit, which answers false to end the walk.
using TsPacketVisit = std::function<bool(const TsPacketHeader& header, const uint8_t* payload, size_t size)>;
void walkTsPackets(ByteReader& reader, const TsLayout& ts, int64_t size, const TsPacketVisit& visit);

// The PAT and the PMT sections it names, reassembled from packets.
class ProgramTables {
public:
    struct Pmt {
        int32_t pid = 0;
        PsiSectionBuffer buffer;
        bool seen = false;  // a whole PMT section came
    };
    // Takes a packet of PID 0 and lists new PMT PIDs (at most 16) from every whole PAT section.
    void takePat(const TsPacketHeader& header, const uint8_t* payload, size_t size);
    // The PMT of a PID, or null.
    Pmt* pmtFor(int32_t pid);
    // Takes a packet of a PMT PID; true, with section and length set, when a
    // whole PMT section (table id 2, at least 12 bytes) came; it counts as seen.
    // The buffer is emptied after every whole section, so the section stays
    // valid only until the next packet of that PID.
    bool takePmt(Pmt& pmt, const TsPacketHeader& header, const uint8_t* payload, size_t size,
                 std::vector<uint8_t>& section);
    bool allSeen() const;
    bool empty() const { return pmts_.empty(); }

private:
    PsiSectionBuffer pat_;
    std::vector<Pmt> pmts_;
};

// Walks the start codes of a program stream from dataStart in 256 KiB chunks
// (through readCdxaSector), no further than 16 MiB; a chunk of fewer than 16
// bytes ends the walk. visit gets each start code with the bytes left in the
// chunk (at least 6) and answers the bytes to step over, or 0 when its packet
// does not fit in the chunk (the next chunk then starts at that start code, or
// after this chunk when it was the chunk's first byte). beforeChunk, when
// given, answers false to end the walk before the next chunk.
using PsStartCodeVisit = std::function<size_t(const uint8_t* at, size_t available)>;
void walkProgramStream(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart, int64_t size,
                       const PsStartCodeVisit& visit, const std::function<bool()>& beforeChunk = {});
