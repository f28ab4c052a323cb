// The PS scan of the stream probe: the first payload bytes of every MPEG-audio
// stream and of the AC-3, DTS and DVD LPCM sub-streams of private stream 1.
#include "containers/mpeg/pes.h"
#include "containers/mpeg/probe.h"
#include "containers/mpeg/scanwalk.h"

namespace {

// Gathers the candidates of one walk; the packet path runs from visit through take to candidate.
struct PsScan {
    std::vector<MpegStreamCandidate> candidates;

    // Ids are listed in the order they first appear. Once kMpegMaxCandidates are held, a new id
    // gets null while known ids are still found. The pointer holds only until the next call, since
    // push_back may move the vector.
    MpegStreamCandidate* candidate(int32_t id) {
        for (MpegStreamCandidate& c : candidates)
            if (c.id == id) return &c;
        if (candidates.size() >= kMpegMaxCandidates) return nullptr;
        candidates.push_back(MpegStreamCandidate{});
        candidates.back().id = id;
        return &candidates.back();
    }

    // One parsed PES packet's data: keyed by stream id or sub-stream id.
    void take(int streamId, const uint8_t* data, size_t size) {
        if (streamId >= 0xC0 && streamId <= 0xDF) {
            if (MpegStreamCandidate* c = candidate(streamId)) appendSampleBytes(*c, data, size);
            return;
        }
        // Eight bytes cover the read of data[5] and leave at least one byte after the longer,
        // 7-byte removal.
        if (streamId != 0xBD || size < 8) return;
        const uint8_t sub = data[0];
        const bool ac3OrDts = sub >= 0x80 && sub <= 0x8F;
        const bool lpcm = sub >= 0xA0 && sub <= 0xA7;
        if (!ac3OrDts && !lpcm) return;
        // Sub-stream 0x80 becomes id 0xBD80, which cannot meet the plain ids 0xC0 to 0xDF.
        MpegStreamCandidate* c = candidate(0xBD00 + sub);
        if (c == nullptr) return;
        // The byte of the first LPCM packet is kept; later packets of the sub-stream do not
        // replace it.
        if (lpcm && !c->lpcmHeaderKnown) {
            c->lpcmHeaderKnown = true;
            c->lpcmHeaderByte = data[5];
        }
        const size_t removed = lpcm ? 7 : 4;
        appendSampleBytes(*c, data + removed, size - removed);
    }

    // Answers the step for walkProgramStream: 4 passes just the start code, so the search resumes
    // right behind it, and 6 also passes a zero length field.
    size_t visit(const uint8_t* at, size_t available) {
        const uint8_t id = at[3];
        if (id == 0xBA || id < 0xBC) return 4;
        const size_t length = static_cast<size_t>(at[4]) << 8 | at[5];
        if (length == 0) return 6;
        if (6 + length > available) return 0;
        PesHeader pes;
        // A header that fills the whole packet is turned down too, so take gets at least one byte
        // and the subtraction below cannot wrap.
        if (!parsePesHeader(at, 6 + length, pes) || pes.headerLength >= static_cast<int64_t>(6 + length)) return 4;
        const auto header = static_cast<size_t>(pes.headerLength);
        take(id, at + header, 6 + length - header);
        return 6 + length;
    }
};

}  // namespace

std::vector<MpegStreamCandidate> scanProgramStream(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart,
                                                   int64_t size) {
    PsScan scan;
    walkProgramStream(reader, cdxa, dataStart, size,
                      [&](const uint8_t* at, size_t available) { return scan.visit(at, available); });
    return std::move(scan.candidates);
}
