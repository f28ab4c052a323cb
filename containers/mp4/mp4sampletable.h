#pragma once
// The classic sample tables of a track ("stsz"/"stz2", "stco"/"co64", "stsc",
// "stts") read from their byte copies.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "containers/mp4/mp4box.h"

// One packet of a track in decoding order.
struct Mp4Sample {
    int64_t offset = 0;     // in the file
    uint32_t size = 0;      // bytes
    int64_t timestamp = 0;  // track timescale units; 0 for samples from fragments
};

// The sample sizes of a track. A constant-size table ("stsz" with a sample
// size) is kept as its count and size instead of count copies, so a tiny file
// that claims millions of samples allocates nothing for them.
struct Mp4SampleSizes {
    uint32_t count = 0;
    uint32_t constant = 0;        // non-zero: every sample has this size
    std::vector<uint32_t> table;  // the sizes when not constant
    uint32_t at(size_t i) const { return constant != 0 ? constant : table[i]; }
};

// The sizes from an "stsz" payload, else from an "stz2" payload (pass an
// unfound span for the one that is absent). The count must be 1..cap.
bool readSampleSizes(Mp4Span stsz, Mp4Span stz2, uint32_t cap, Mp4SampleSizes& out);
// A compact table of count entries of fieldSize bits fits in tableBytes.
bool compactSizesFit(uint32_t count, uint32_t cap, int fieldSize, uint64_t tableBytes);
// The chunk offsets from an "stco" payload, else from a "co64" payload.
bool readChunkOffsets(Mp4Span stco, Mp4Span co64, uint32_t cap, std::vector<uint64_t>& out);
// Timestamps and durations of the first count samples from an "stts" payload;
// answers how many samples the table covered (both outputs get count entries).
uint32_t readSampleTimes(Mp4Span stts, uint32_t count, std::vector<int64_t>& timestamps,
                         std::vector<uint32_t>& durations);

// A byte copy as a span (an empty copy is not found).
inline Mp4Span spanOf(const std::vector<uint8_t>& bytes) {
    return bytes.empty() ? Mp4Span{} : Mp4Span{bytes.data(), bytes.size()};
}
