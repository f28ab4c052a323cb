/*
 * Turns the byte copies of one track's sample tables into a flat list of packets with file offset,
 * size and timestamp. Mp4Audio::buildSampleTable drives the work: it reads sizes, then chunk
 * offsets, then chunk runs, and walks runs, chunks and samples to join the three. Timestamps are
 * laid over the finished list last, because their number depends on how many samples were kept. An
 * entry count from the file is checked against the bytes present before a table of that length is
 * allocated. A file that ends early still yields the samples that lie inside it.
 */
#include "containers/mp4/mp4sampletable.h"

#include <algorithm>

#include "containers/mp4/mp4audio.h"
#include "core/log.h"

namespace {

bool readCompactSizes(Mp4Span stz2, uint32_t cap, Mp4SampleSizes& out) {
    // The fixed part takes 12 bytes, with the field size in byte 7 and the count in bytes 8 to 11;
    // the entries follow.
    if (!stz2.found() || stz2.size < 12) return false;
    const int fieldSize = stz2.u8At(7);
    const uint32_t count = stz2.be32At(8);
    if (fieldSize != 4 && fieldSize != 8 && fieldSize != 16) return false;
    if (!compactSizesFit(count, cap, fieldSize, stz2.size - 12)) return false;
    ByteCursor cur = stz2.cursor();
    cur.seek(12);
    out.table.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (fieldSize == 16) {
            uint16_t v = 0;
            cur.be16(v);
            out.table[i] = v;
        } else if (fieldSize == 8) {
            uint8_t v = 0;
            cur.u8(v);
            out.table[i] = v;
        } else {
            // Two entries a byte, the high nibble first.
            const uint8_t b = stz2.u8At(12 + i / 2);
            // Sample 5 reads byte 12 + 2 = 14 and takes its low nibble. The cursor does not move
            // in this branch, so the bounds rest on compactSizesFit.
            out.table[i] = (i % 2 == 0) ? (b >> 4) : (b & 0x0F);
        }
    }
    out.count = count;
    return cur.ok();
}

}  // namespace

bool readSampleSizes(Mp4Span stsz, Mp4Span stz2, uint32_t cap, Mp4SampleSizes& out) {
    out = Mp4SampleSizes{};
    if (!stsz.found() || stsz.size == 0) return readCompactSizes(stz2, cap, out);
    if (stsz.size < 12) return false;
    const uint32_t sampleSize = stsz.be32At(4);
    const uint32_t count = stsz.be32At(8);
    if (count == 0 || count > cap) return false;
    out.count = count;
    // With a common size no per-sample table is read, so the count is limited by cap alone.
    if (sampleSize != 0) {
        out.constant = sampleSize;
        return true;
    }
    // Dividing the bytes left avoids 4 * count, which would wrap in 32 bits for a large count.
    if ((stsz.size - 12) / 4 < count) return false;
    ByteCursor cur = stsz.cursor();
    cur.seek(12);
    out.table.resize(count);
    for (uint32_t& size : out.table) cur.be32(size);
    return cur.ok();
}

bool compactSizesFit(uint32_t count, uint32_t cap, int fieldSize, uint64_t tableBytes) {
    if (count == 0 || count > cap) return false;
    // Widened so that n + 1 and 4 * n cannot wrap. Five 4-bit entries need (5 + 1) / 2 = 3 bytes,
    // the last one half used.
    const uint64_t n = count;
    switch (fieldSize) {
        case 0: return true;
        case 4: return tableBytes >= (n + 1) / 2;
        case 8: return tableBytes >= n;
        case 16: return tableBytes >= 2 * n;
        case 32: return tableBytes >= 4 * n;
        default: return false;
    }
}

bool readChunkOffsets(Mp4Span stco, Mp4Span co64, uint32_t cap, std::vector<uint64_t>& out) {
    out.clear();
    // "co64" counts only when "stco" is absent; 32-bit offsets are widened below, so callers see
    // one format.
    const bool wide = !stco.found() && co64.found();
    const Mp4Span table = wide ? co64 : stco;
    const uint64_t entryBytes = wide ? 8 : 4;
    if (!table.found() || table.size < 8) return false;
    const uint32_t count = table.be32At(4);
    if (count == 0 || count > cap || (table.size - 8) / entryBytes < count) return false;
    ByteCursor cur = table.cursor();
    cur.seek(8);
    out.resize(count);
    for (uint64_t& offset : out) {
        if (wide) {
            cur.be64(offset);
        } else {
            uint32_t v = 0;
            cur.be32(v);
            offset = v;
        }
    }
    return cur.ok();
}

// Expands runs of (sample count, delta) into running sums. Runs (2, 1024) and (1, 512) with count
// 4 give timestamps 0, 1024, 2048 and durations 1024, 1024, 512; the answer is 3 and the fourth
// entry stays 0.
uint32_t readSampleTimes(Mp4Span stts, uint32_t count, std::vector<int64_t>& timestamps,
                         std::vector<uint32_t>& durations) {
    timestamps.assign(count, 0);
    durations.assign(count, 0);
    if (!stts.found() || stts.size < 8) return 0;
    const uint32_t entries = stts.be32At(4);
    if ((stts.size - 8) / 8 < entries) return 0;
    ByteCursor cur = stts.cursor();
    cur.seek(8);
    uint32_t filled = 0;
    int64_t sum = 0;
    for (uint32_t e = 0; e < entries && filled < count; ++e) {
        uint32_t sampleCount = 0, delta = 0;
        cur.be32(sampleCount);
        cur.be32(delta);
        // Testing filled here too stops a run that claims more samples than the outputs hold.
        for (uint32_t k = 0; k < sampleCount && filled < count; ++k, ++filled) {
            timestamps[filled] = sum;
            durations[filled] = delta;
            sum += delta;
        }
    }
    return filled;
}

namespace {

// One "stsc" entry.
struct ChunkRun {
    uint32_t firstChunk = 0;
    uint32_t samplesPerChunk = 0;
};

// The payload must have at least 8 bytes, or the subtraction below wraps; buildSampleTable checks
// that first. The last 4 bytes of each 12-byte entry are not read.
bool readChunkRuns(Mp4Span stsc, std::vector<ChunkRun>& runs) {
    const uint32_t n = stsc.be32At(4);
    if (n == 0 || (stsc.size - 8) / 12 < n) return false;
    runs.resize(n);
    for (uint32_t j = 0; j < n; ++j) {
        runs[j].firstChunk = stsc.be32At(8 + 12 * size_t(j));
        runs[j].samplesPerChunk = stsc.be32At(12 + 12 * size_t(j));
    }
    return true;
}

// Gives the samples after the first timestamps-covered ones a constant step.
void assignTimestamps(const Mp4SampleTables& tables, std::vector<Mp4Sample>& samples) {
    std::vector<int64_t> times;
    std::vector<uint32_t> durations;
    const uint32_t kept = static_cast<uint32_t>(samples.size());
    const uint32_t covered = readSampleTimes(spanOf(tables.stts), kept, times, durations);
    for (uint32_t k = 0; k < covered; ++k) samples[k].timestamp = times[k];
    if (covered == 0 || covered >= kept) return;
    // The mean step over the covered part: times 0, 1000, 2000 give 2000 / 2 = 1000. A single
    // covered sample has no gap to measure, so the rest repeat its time.
    const uint64_t step = covered >= 2 ? static_cast<uint64_t>(times[covered - 1]) / (covered - 1) : 0;
    for (uint32_t k = covered; k < kept; ++k)
        samples[k].timestamp = samples[k - 1].timestamp + static_cast<int64_t>(step);
}

}  // namespace

bool Mp4Audio::buildSampleTable(int32_t track, uint32_t cap) {
    samples.clear();
    nextSample = 0;
    if (track < 0 || static_cast<size_t>(track) >= trackTables.size()) return false;
    const Mp4SampleTables& tables = trackTables[static_cast<size_t>(track)];
    if (tables.stsc.size() < 8 || tables.offsets.size() < 8 || tables.sizes.size() <= 11) return false;
    Mp4SampleSizes sizes;
    const Mp4Span sizeTable = spanOf(tables.sizes);
    // The reader picks the format by which span is found, so the copy goes into one slot and an
    // empty span into the other.
    if (!readSampleSizes(tables.compactSizes ? Mp4Span{} : sizeTable, tables.compactSizes ? sizeTable : Mp4Span{},
                         cap, sizes))
        return false;
    std::vector<uint64_t> offsets;
    const Mp4Span offsetTable = spanOf(tables.offsets);
    if (!readChunkOffsets(tables.offsets64 ? Mp4Span{} : offsetTable, tables.offsets64 ? offsetTable : Mp4Span{},
                          cap, offsets))
        return false;
    std::vector<ChunkRun> runs;
    if (!readChunkRuns(spanOf(tables.stsc), runs)) return false;

    const uint32_t total = sizes.count;
    const uint64_t chunks = offsets.size();
    const uint64_t end = static_cast<uint64_t>(fileSize);
    // Samples that do not overlap cannot outnumber the file's bytes: the list
    // (and its reserve) stops there, as for a file that is cut short.
    const uint64_t bound = std::min<uint64_t>(total, end);
    samples.reserve(static_cast<size_t>(bound));
    uint32_t i = 0;
    bool truncated = false;
    for (size_t j = 0; j < runs.size() && i < total && !truncated; ++j) {
        const ChunkRun& run = runs[j];
        if (run.firstChunk == 0 || run.samplesPerChunk == 0 || run.samplesPerChunk > total) return false;
        // A run lasts until the chunk before the next run's first one, and the final run to the
        // last chunk. Runs starting at 1 and 4 with 10 chunks cover 1..3 and 4..10.
        uint64_t last = chunks;
        if (j + 1 < runs.size()) {
            if (runs[j + 1].firstChunk <= run.firstChunk) return false;
            last = std::min<uint64_t>(runs[j + 1].firstChunk - 1, chunks);
        }
        for (uint64_t k = run.firstChunk; k <= last && i < total && !truncated; ++k) {
            // Chunk numbers start at 1, hence the shift; last never exceeds the number of offsets.
            uint64_t offset = offsets[k - 1];
            for (uint32_t n = 0; n < run.samplesPerChunk && i < total; ++n) {
                const uint32_t size = sizes.at(i);
                if (size == 0 || static_cast<int64_t>(offset) < 0) {
                    samples.clear();
                    return false;
                }
                // The offset is compared first so that end - offset cannot wrap; adding offset and
                // size instead could overflow.
                if (offset > end || size > end - offset || samples.size() >= bound) {
                    truncated = true;
                    break;
                }
                samples.push_back(Mp4Sample{static_cast<int64_t>(offset), size, 0});
                offset += size;
                ++i;
            }
        }
    }
    if (samples.empty()) return false;
    if (truncated)
        logLine("MP4: soubor je useknuty - hraje se %zu z %u vzorku stopy", samples.size(), total);
    assignTimestamps(tables, samples);
    return true;
}
