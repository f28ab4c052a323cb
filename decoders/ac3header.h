#pragma once
// AC-3 (ATSC A/52) and E-AC-3 (A/52 Annex E) sync-frame headers: the bit reader
// that every AC-3 parser reads through, the syncinfo/bsi readers, sync search
// and the channel count of an audio coding mode.
#include <cstddef>
#include <cstdint>

#include "core/bitreader.h"

namespace zdsp {

struct Ac3Header {
    bool ok = false;
    int32_t sampleRate = 0;       // 48000, 44100 or 32000
    int32_t frameBytes = 0;       // whole frame including syncinfo
    int32_t bitrateKbps = 0;      // 32..640
    int32_t acmod = 0;            // 0..7
    bool lfeon = false;
    int32_t fullBandChannels = 0; // from acmod
    int32_t cmixlev = 0;          // the 2-bit fields, 0 when absent
    int32_t surmixlev = 0;
    int32_t dsurmod = 0;
    int32_t bsid = 0;             // 0..8
};

struct Eac3Header {
    bool ok = false;
    int32_t strmtyp = 0;      // 0..2
    int32_t substreamid = 0;  // 0..7
    int32_t frameBytes = 0;   // (frmsiz + 1) x 2
    int32_t sampleRate = 0;   // 48000/44100/32000 or the half rates with fscod 3
    int32_t blocks = 0;       // audio blocks per frame: 1, 2, 3 or 6
    int32_t numblkscod = 0;
    int32_t acmod = 0;
    bool lfeon = false;
    int32_t channels = 0;     // full-bandwidth channels of acmod, LFE not counted
    int32_t bsid = 0;         // 11..16
    int32_t fscod = 0;
    bool halfRate = false;    // fscod was 3
    int32_t chanmap = 0;      // 16 bits, dependent substreams that carry it
    bool chanmape = false;
    uint64_t bitsRead = 0;    // bit position after the bsi
};

// The reader every AC-3 parser reads through: the core bit reader with its
// default end-of-data rule (a read past the end gives 0 and fails the reader,
// so callers test the flag once per stage), and the header readers.
struct Ac3BitReader : BitReader {
    Ac3BitReader() = default;
    Ac3BitReader(const uint8_t* d, uint64_t n) : BitReader(d, n, PastEnd::Fail) {}

    // Read syncinfo and bsi from the current position (the start of a frame).
    // Both clear the record first and return its ok flag.
    bool readAc3Header(Ac3Header& out);
    bool readEac3Header(Eac3Header& out);
};

// Offset of the first 0x0B 0x77 byte pair, -1 when none or data is null.
int findAc3Sync(const void* data, size_t size);

// Full-bandwidth channels of acmod 0..7 (2, 1, 2, 3, 3, 4, 4, 5), 0 otherwise.
int ac3ChannelCount(int acmod);

}  // namespace zdsp
