#pragma once
// AC-3 (ATSC A/52) and E-AC-3 (A/52 Annex E) sync-frame headers: the bit reader
// that every AC-3 parser reads through, the syncinfo/bsi readers, sync search
// and the channel count of an audio coding mode.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Most-significant-bit-first reader over one buffer. A read that runs past the
// last byte sets overrun and returns 0; callers test the flag once per stage.
struct Ac3BitReader {
    const uint8_t* data = nullptr;
    uint64_t size = 0;      // bytes
    uint64_t position = 0;  // bits from data[0]
    bool overrun = false;

    Ac3BitReader() = default;
    Ac3BitReader(const uint8_t* d, uint64_t n) : data(d), size(n) {}

    // n bits (1..32) as an unsigned value; any other n reads nothing and gives 0.
    uint32_t read(int n) {
        if (n < 1 || n > 32) return 0;
        if (position + static_cast<uint64_t>(n) > size * 8) {
            overrun = true;
            position = size * 8;
            return 0;
        }
        const uint64_t byte = position >> 3;
        const unsigned shift = static_cast<unsigned>(position & 7);
        uint64_t window = 0;
        if (byte + 8 <= size) {
            std::memcpy(&window, data + byte, 8);
            if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        } else {
            for (uint64_t i = 0; i < 8; ++i)
                window = (window << 8) | (byte + i < size ? data[byte + i] : 0);
        }
        position += static_cast<uint64_t>(n);
        return static_cast<uint32_t>((window << shift) >> (64 - n));
    }

    // n bits (1..31) as two's complement; n = 32 is returned unsigned.
    int32_t readSigned(int n) {
        const uint32_t v = read(n);
        if (n < 1 || n >= 32) return static_cast<int32_t>(v);
        const uint32_t sign = 1u << (n - 1);
        return static_cast<int32_t>(v ^ sign) - static_cast<int32_t>(sign);
    }

    // Steps over n bits (n > 0). A position past the end is an overrun; exactly
    // at the end is not.
    void skip(uint64_t n) {
        if (n == 0) return;
        if (n > size * 8 - position) {
            overrun = true;
            position = size * 8;
            return;
        }
        position += n;
    }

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
