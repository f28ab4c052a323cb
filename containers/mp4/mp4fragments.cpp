/*
 * Builds a sample list from movie fragments, for files whose samples are described in "moof" boxes
 * along the file. scanFragments walks the top-level boxes and loads each "moof";
 * parseMovieFragment goes through its track fragments, taking defaults and a data base from "tfhd"
 * and samples from each "trun". One Mp4FragmentWalk carries the running end, duration sum and goOn
 * flag through all levels. Clearing goOn stops every level, yet the samples gathered so far still
 * count.
 */
#include "containers/mp4/mp4fragments.h"

#include "containers/mp4/mp4audio.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

// Together these bound the work on a long or damaged file: 65536 boxes, 10 seconds, 16 MiB for one
// fragment box and 64 MiB for all of them.
constexpr int kMaxBoxes = 65536;
constexpr int64_t kMaxWalkMs = 10000;
constexpr uint64_t kMaxMoofBytes = 0x1000000;
constexpr uint64_t kMaxAllMoofBytes = 0x4000000;

// A 32-bit field that reads as 0 when it does not fit.
uint32_t fieldAt(ByteCursor& cur) {
    uint32_t v = 0;
    return cur.be32(v) ? v : 0;
}

// The defaults and data base of one track fragment.
struct FragmentHeader {
    int64_t base = 0;
    uint32_t defaultDuration = 0;
    uint32_t defaultSize = 0;
};

// Reads "tfhd"; false when the fragment is passed over (or, with goOn
// cleared, when the walk ends).
bool readFragmentHeader(Mp4Span traf, int64_t moofOffset, bool first, Mp4FragmentWalk& walk, FragmentHeader& out) {
    const Mp4Span tfhd = findMp4Box(traf, fourcc("tfhd"));
    if (!tfhd.found() || tfhd.size <= 7) return false;
    ByteCursor cur = tfhd.cursor();
    uint32_t flagsWord = 0, id = 0;
    cur.be32(flagsWord);
    cur.be32(id);
    // A fragment of another track is passed over with goOn still set, so the walk continues with
    // the next one.
    if (static_cast<int32_t>(id) != walk.track.trackId) return false;
    const uint32_t flags = flagsWord & 0xFFFFFF;
    out.base = moofOffset;
    // The optional fields follow in a fixed order, so each one whose flag is set must be read or
    // skipped here, or the later ones would be taken from the wrong bytes.
    if (flags & 0x000001) {
        uint64_t base = 0;
        out.base = cur.be64(base) ? static_cast<int64_t>(base) : 0;
    } else if (!(flags & 0x020000) && !first) {
        // The base would be the end of the previous fragment's data.
        walk.goOn = false;
        return false;
    }
    // The track's own defaults apply unless this fragment overrides them below.
    out.defaultDuration = walk.track.defaultSampleDuration;
    out.defaultSize = walk.track.defaultSampleSize;
    if (flags & 0x000002) cur.skip(4);
    if (flags & 0x000008) out.defaultDuration = fieldAt(cur);
    if (flags & 0x000010) out.defaultSize = fieldAt(cur);
    return true;
}

// One "trun": appends its samples from dataOffset on.
void readTrackRun(Mp4Span trun, const FragmentHeader& header, int64_t& dataOffset, Mp4FragmentWalk& walk) {
    if (trun.size <= 7) {
        walk.goOn = false;
        return;
    }
    ByteCursor cur = trun.cursor();
    uint32_t flagsWord = 0, count = 0;
    cur.be32(flagsWord);
    cur.be32(count);
    const uint32_t flags = flagsWord & 0xFFFF;
    // The offset is signed and counts from the fragment's base. Without it the run continues where
    // the last one ended: base 1000 and offset 200 put samples of 50 and 70 bytes at 1200 and
    // 1250, and the next run at 1320.
    if (flags & 0x001) dataOffset = header.base + static_cast<int32_t>(fieldAt(cur));
    if (flags & 0x004) cur.skip(4);
    // Each flag adds one 4-byte field per sample, so flags 0x301 give entries of 8 bytes.
    size_t entryBytes = 0;
    for (uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u})
        if (flags & f) entryBytes += 4;
    // Limits a declared count to the entries present: 20 bytes left at 8 per entry allow 2. With
    // no per-sample fields, the file size check in the loop ends an excessive count.
    if (entryBytes != 0 && cur.remaining() / entryBytes < count)
        count = static_cast<uint32_t>(cur.remaining() / entryBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entryStart = cur.offset();
        const uint32_t duration = (flags & 0x100) ? fieldAt(cur) : header.defaultDuration;
        const uint32_t size = (flags & 0x200) ? fieldAt(cur) : header.defaultSize;
        // Steps over the entry's fields that are not read here, so the next entry starts at its
        // proper place.
        cur.seek(entryStart + entryBytes);
        // Samples must be non-empty, lie inside the file and never start before the previous one
        // ended. The first violation ends the whole walk, because later positions may build on
        // this one.
        if (size < 1 || size > Mp4FragmentWalk::kMaxSampleBytes || dataOffset < walk.previousEnd ||
            dataOffset > walk.fileSize || walk.fileSize - dataOffset < size ||
            walk.samples.size() >= Mp4FragmentWalk::kMaxSamples) {
            walk.goOn = false;
            return;
        }
        walk.samples.push_back(Mp4Sample{dataOffset, size, 0});
        dataOffset += size;
        walk.previousEnd = dataOffset;
        walk.totalDuration += duration;
    }
}

}  // namespace

void parseMovieFragment(Mp4Span moof, int64_t moofOffset, Mp4FragmentWalk& walk) {
    bool first = true;
    walkMp4Boxes(moof, [&](const Mp4Box& traf) {
        if (traf.type != fourcc("traf")) return true;
        const bool isFirst = first;
        // Cleared even when the fragment belongs to another track, since the implicit base depends
        // on its place in the "moof", not on its track.
        first = false;
        FragmentHeader header;
        if (!readFragmentHeader(traf.payload, moofOffset, isFirst, walk, header)) return walk.goOn;
        // Lives across all runs of this fragment, so that a run without its own offset can follow
        // the previous one.
        int64_t dataOffset = header.base;
        walkMp4Boxes(traf.payload, [&](const Mp4Box& run) {
            if (run.type == fourcc("trun")) readTrackRun(run.payload, header, dataOffset, walk);
            return walk.goOn;
        });
        return walk.goOn;
    });
}

// The samples list is not emptied here, and entries left from earlier would make the result true;
// totalDuration stays 0 when a limit ends the scan.
bool Mp4Audio::scanFragments(const Mp4Track& track, uint64_t& totalDuration) {
    totalDuration = 0;
    const int64_t start = platform::monotonicMs();
    const uint64_t end = static_cast<uint64_t>(fileSize);
    uint64_t offset = 0, moofBytes = 0;
    int boxes = 0;
    Mp4FragmentWalk walk{track, fileSize, samples};
    std::vector<uint8_t> payload;
    while (offset + 8 <= end) {
        if (boxes >= kMaxBoxes || platform::monotonicMs() - start > kMaxWalkMs) {
            logLine("MP4 AAC: pruchod moof presahl limit - %s", mp4AddressForLog(address).c_str());
            return false;
        }
        uint32_t type = 0, header = 0;
        uint64_t size = 0;
        // An unreadable or cut-off box ends the walk but keeps the earlier fragments, so a partly
        // written file can still yield samples.
        if (!readFileBoxHeader(offset, type, size, header)) break;
        if (type == fourcc("moof")) {
            const uint64_t length = size - header;
            if (length > kMaxMoofBytes) return false;
            moofBytes += length;
            if (moofBytes > kMaxAllMoofBytes) return false;
            payload.resize(static_cast<size_t>(length));
            if (length != 0 && !readSampleBytes(static_cast<int64_t>(offset + header), payload.data(), length)) break;
            // The offset passed is that of the box header, not the payload, because data bases
            // count from the first byte of the "moof".
            if (length != 0)
                parseMovieFragment(Mp4Span{payload.data(), payload.size()}, static_cast<int64_t>(offset), walk);
        }
        offset += size;
        ++boxes;
        if (!walk.goOn) break;
    }
    totalDuration = walk.totalDuration;
    return !samples.empty();
}
