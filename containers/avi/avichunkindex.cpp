// The chunk index of the chosen stream: from idx1, from the OpenDML indexes,
// or from a walk over the movi data. Every entry is checked against the file
// size, so a damaged index gives fewer entries, never a read outside the file;
// and index records are read in batches, so that no count from the file sizes
// an allocation beyond what the file holds.
#include "containers/avi/avichunkindex.h"

#include <algorithm>

#include "containers/avi/aviaudioreader.h"
#include "containers/avi/riffread.h"
#include "core/cursor.h"
#include "core/log.h"

namespace avi {

// The four reads take exactly the 16 bytes of an entry in file order, so the caller must supply
// all of them and the reads cannot be reordered.
Idx1Entry parseIdx1Entry(const uint8_t* bytes) {
    ByteCursor c(bytes, kIdx1EntryBytes);
    Idx1Entry e;
    c.le32(e.chunkId);
    c.le32(e.flags);
    c.le32(e.offset);
    c.le32(e.size);
    return e;
}

// The reads take 12 of the 24 header bytes (2 + 1 + 1 + 4 + 4). The other 12 stay unread, but the
// entries still begin at byte 24, so readOpenDmlIndex steps by the full header size.
SuperIndexHeader parseSuperIndexHeader(const uint8_t* bytes) {
    ByteCursor c(bytes, kSuperIndexHeaderBytes);
    SuperIndexHeader h;
    c.le16(h.longsPerEntry);
    c.u8(h.subType);
    c.u8(h.type);
    c.le32(h.entriesInUse);
    c.le32(h.chunkId);
    return h;
}

SuperIndexEntry parseSuperIndexEntry(const uint8_t* bytes) {
    ByteCursor c(bytes, kSuperIndexEntryBytes);
    SuperIndexEntry e;
    c.le64(e.offset);
    c.le32(e.size);
    c.le32(e.duration);
    return e;
}

// With the 8 skipped bytes the reads cover 28 of the 32 header bytes. The last 4 are passed over,
// and the entries start after them.
StandardIndexHeader parseStandardIndexHeader(const uint8_t* bytes) {
    ByteCursor c(bytes, kStandardIndexHeaderBytes);
    StandardIndexHeader h;
    c.skip(8);  // the chunk's own id and size
    c.le16(h.longsPerEntry);
    c.u8(h.subType);
    c.u8(h.type);
    c.le32(h.entriesInUse);
    c.le32(h.chunkId);
    c.le64(h.baseOffset);
    return h;
}

// The size is returned raw, with the key-frame bit still in bit 31. readStandardIndex masks it
// before using the size as a length.
StandardIndexEntry parseStandardIndexEntry(const uint8_t* bytes) {
    ByteCursor c(bytes, kStandardIndexEntryBytes);
    StandardIndexEntry e;
    c.le32(e.offset);
    c.le32(e.size);
    return e;
}

}  // namespace avi

namespace {

// A standard index with more entries than this is not used.
constexpr uint64_t kMaxStandardIndexEntries = 0x2000000;

const char* modeName(bool videoMode) { return videoMode ? "obraz" : "zvuk"; }

// A chunk of `size` payload bytes whose header is at position may be indexed.
bool indexable(int64_t position, uint32_t size, bool videoMode, int64_t fileSize) {
    // An empty chunk counts in video mode alone, because there the index position doubles as the
    // frame number: readNextChunk computes the time from it, so a dropped empty frame would shift
    // all later ones. 8ull makes the sum 64-bit, so adding the chunk header cannot wrap.
    return size <= kAviMaxChunkBytes && (size > 0 || videoMode) && avi::fitsInFile(position, 8ull + size, fileSize);
}

// The 4 bytes at position equal the id (by the rule of the mode).
bool idAt(ByteReader& reader, int64_t position, int64_t fileSize, const std::string& expected, bool videoMode) {
    // Room for a whole 8-byte chunk header is demanded although 4 bytes are read, since a position
    // with no room for the size field cannot be a chunk.
    uint32_t id = 0;
    return avi::fitsInFile(position, 8, fileSize) && avi::readU32At(reader, position, id) &&
           avi::aviChunkIdMatches(id, expected, videoMode);
}

}  // namespace

void AviAudioReader::appendChunk(int64_t position, uint32_t size, bool videoMode, bool key,
                                 std::vector<uint32_t>& sizes) {
    // chunkPositions and sizes grow together and must stay the same length, as buildChunkIndex
    // turns sizes into the running starts. keyFlags follows them in video mode and stays empty for
    // audio.
    chunkPositions.push_back(position);
    sizes.push_back(size);
    if (videoMode) keyFlags.push_back(key ? 1 : 0);
}

// Finds the base of the offsets from the first entry, then goes through the whole table and
// appends the entries of the chosen stream. False means that nothing was appended, so
// buildChunkIndex can go on to the OpenDML index with empty lists.
bool AviAudioReader::readIdx1(bool videoMode, const std::string& expectedId, int64_t fileSize,
                              std::vector<uint32_t>& sizes) {
    ByteReader& reader = *byteReader;
    uint8_t first[avi::kIdx1EntryBytes];
    if (!avi::readAt(reader, idx1Offset, first, sizeof first)) return false;
    const avi::Idx1Entry e0 = avi::parseIdx1Entry(first);
    // Offsets count from the list type "movi" (the usual case), from the first
    // chunk after it, or from the start of the file: the first base at which
    // the first entry's chunk id is found is taken.
    int64_t base = -1;
    // Take moviBase 220 with the first chunk at 224. A first offset of 4 fits base 220, an offset
    // of 0 fits 224, and an offset of 224 fits base 0. The id found is compared with the entry's
    // own id, not with the expected one, since the first entry may belong to another stream.
    for (const int64_t candidate : {moviBase, moviBase + 4, int64_t{0}}) {
        const int64_t position = candidate + e0.offset;
        uint32_t id = 0;
        if (avi::fitsInFile(position, 8, fileSize) && avi::readU32At(reader, position, id) && id == e0.chunkId) {
            base = candidate;
            break;
        }
    }
    // 0 is a valid base, so "not found" has to be a negative value.
    if (base < 0) return false;

    // The division drops an incomplete entry at the end: 100 bytes give 6 entries, and the last 4
    // bytes are ignored.
    const uint64_t count = idx1Size / avi::kIdx1EntryBytes;
    constexpr uint64_t kBatch = avi::kIndexBatchBytes / avi::kIdx1EntryBytes;
    uint8_t batch[avi::kIndexBatchBytes];
    for (uint64_t i = 0; i < count && chunkPositions.size() < kAviMaxIndexEntries; i += kBatch) {
        const uint64_t n = std::min(kBatch, count - i);
        // A failed read ends the loop but keeps the entries of the earlier batches, and the index
        // is used as far as it goes.
        if (!avi::readAt(reader, idx1Offset + static_cast<int64_t>(i * avi::kIdx1EntryBytes), batch,
                         n * avi::kIdx1EntryBytes))
            break;
        for (uint64_t k = 0; k < n && chunkPositions.size() < kAviMaxIndexEntries; ++k) {
            const avi::Idx1Entry e = avi::parseIdx1Entry(batch + k * avi::kIdx1EntryBytes);
            const int64_t position = base + e.offset;
            // An entry of another stream, or one that does not fit in the file, is skipped by
            // itself. The entries after it are still taken.
            if (avi::aviChunkIdMatches(e.chunkId, expectedId, videoMode) &&
                indexable(position, e.size, videoMode, fileSize))
                appendChunk(position, e.size, videoMode, (e.flags & 0x10u) != 0, sizes);
        }
    }
    return !chunkPositions.empty();
}

// Appends the entries of one standard index chunk. There is no result: an index that is refused
// adds nothing, and readOpenDmlIndex goes on to the next one. The caller must pass a size of at
// least 32, or the subtraction in the count check would wrap.
void AviAudioReader::readStandardIndex(bool videoMode, const std::string& expectedId, int64_t fileSize,
                                       int64_t offset, uint32_t size, std::vector<uint32_t>& sizes) {
    ByteReader& reader = *byteReader;
    uint8_t head[avi::kStandardIndexHeaderBytes];
    if (!avi::readAt(reader, offset, head, sizeof head)) return;
    const avi::StandardIndexHeader h = avi::parseStandardIndexHeader(head);
    const uint64_t m = h.entriesInUse;
    // Entries must be two 32-bit words long and the index must be one of chunks. The size is taken
    // without the 8-byte chunk header, which leaves 24 header bytes before the entries: a size of
    // 824 allows at most (824 - 24) / 8 = 100 entries.
    if (h.longsPerEntry != 2 || h.type != 1 || !avi::aviChunkIdMatches(h.chunkId, expectedId, videoMode) || m == 0 ||
        m > (size - 24u) / 8u || m > kMaxStandardIndexEntries)
        return;
    // The entries must be in the file: a count that the file cannot hold is refused.
    const int64_t entries = offset + static_cast<int64_t>(avi::kStandardIndexHeaderBytes);
    if (!avi::fitsInFile(entries, m * avi::kStandardIndexEntryBytes, fileSize)) return;

    constexpr uint64_t kBatch = avi::kIndexBatchBytes / avi::kStandardIndexEntryBytes;
    uint8_t batch[avi::kIndexBatchBytes];
    bool conventionKnown = false;
    uint64_t adjustment = 0;  // added modulo 2^64: -8 when offsets point at the chunk data
    for (uint64_t i = 0; i < m && chunkPositions.size() < kAviMaxIndexEntries; i += kBatch) {
        const uint64_t n = std::min(kBatch, m - i);
        if (!avi::readAt(reader, entries + static_cast<int64_t>(i * avi::kStandardIndexEntryBytes), batch,
                         n * avi::kStandardIndexEntryBytes))
            return;
        // The meaning of the offsets is settled once, on the first entry of the first batch, and
        // then holds for the whole index. That entry exists because m is at least 1.
        if (!conventionKnown) {
            const avi::StandardIndexEntry e0 = avi::parseStandardIndexEntry(batch);
            // With a base of 1000 and an offset of 508, the sum 1508 is either the chunk data,
            // with the header at 1500, or the header itself. The candidate at which a matching
            // chunk id is found decides.
            for (const uint64_t candidate : {static_cast<uint64_t>(-8), uint64_t{0}}) {
                const int64_t position = static_cast<int64_t>(h.baseOffset + e0.offset + candidate);
                if (idAt(reader, position, fileSize, expectedId, videoMode)) {
                    adjustment = candidate;
                    conventionKnown = true;
                    break;
                }
            }
            // Without a matching id under either reading the offsets cannot be trusted, so nothing
            // is taken from this index.
            if (!conventionKnown) return;
        }
        for (uint64_t k = 0; k < n && chunkPositions.size() < kAviMaxIndexEntries; ++k) {
            const avi::StandardIndexEntry e = avi::parseStandardIndexEntry(batch + k * avi::kStandardIndexEntryBytes);
            const int64_t position = static_cast<int64_t>(h.baseOffset + e.offset + adjustment);
            // A stored size of 0x80000400 means 1024 bytes and not a key frame, while 0x00000400
            // is the same size as a key frame.
            const uint32_t chunkSize = e.size & 0x7FFFFFFFu;
            if (indexable(position, chunkSize, videoMode, fileSize))
                appendChunk(position, chunkSize, videoMode, (e.size & 0x80000000u) == 0, sizes);
        }
    }
}

// Goes through the super index of the chosen stream and lets readStandardIndex append the chunks
// of each standard index it names, in the order of the entries. True when at least one chunk was
// appended.
bool AviAudioReader::readOpenDmlIndex(bool videoMode, const std::string& expectedId, int64_t fileSize,
                                      std::vector<uint32_t>& sizes) {
    const int32_t stream = videoMode ? videoStream : streamId;
    const AviSuperIndexRef* ref = nullptr;
    for (const AviSuperIndexRef& r : superIndexes) {
        if (r.stream == stream) {
            ref = &r;
            break;
        }
    }
    // 40 bytes are the header (24) and one entry (16). This minimum also keeps the subtraction in
    // the count check below from wrapping.
    if (ref == nullptr || !byteReader || ref->size < 40) {
        logLine("AVI: OpenDML rejstrik nelze pouzit \u2014 pro stopu %d neni superindex (superindexu celkem %u)", stream,
                static_cast<unsigned>(superIndexes.size()));
        return false;
    }
    ByteReader& reader = *byteReader;
    uint8_t head[avi::kSuperIndexHeaderBytes];
    if (!avi::readAt(reader, ref->offset, head, sizeof head)) return false;
    const avi::SuperIndexHeader h = avi::parseSuperIndexHeader(head);
    const uint64_t n = h.entriesInUse;
    // Entries must be four 32-bit words long. A chunk of 56 bytes has room for (56 - 24) / 16 = 2
    // entries, and a larger count refuses the whole index.
    if (h.longsPerEntry != 4 || h.type != 0 || !avi::aviChunkIdMatches(h.chunkId, expectedId, videoMode) || n == 0 ||
        n > (ref->size - 24u) / 16u)
        return false;
    // The indx chunk's own size is not checked against the file: the entries must be in it.
    const int64_t entries = ref->offset + static_cast<int64_t>(avi::kSuperIndexHeaderBytes);
    if (!avi::fitsInFile(entries, n * avi::kSuperIndexEntryBytes, fileSize)) return false;

    constexpr uint64_t kBatch = avi::kIndexBatchBytes / avi::kSuperIndexEntryBytes;
    uint8_t batch[avi::kIndexBatchBytes];
    for (uint64_t i = 0; i < n && chunkPositions.size() < kAviMaxIndexEntries; i += kBatch) {
        const uint64_t count = std::min(kBatch, n - i);
        if (!avi::readAt(reader, entries + static_cast<int64_t>(i * avi::kSuperIndexEntryBytes), batch,
                         count * avi::kSuperIndexEntryBytes))
            break;
        for (uint64_t k = 0; k < count && chunkPositions.size() < kAviMaxIndexEntries; ++k) {
            const avi::SuperIndexEntry e = avi::parseSuperIndexEntry(batch + k * avi::kSuperIndexEntryBytes);
            const int64_t offset = static_cast<int64_t>(e.offset);
            // A bad entry is passed over instead of ending the loop, so the other standard indexes
            // still count. The sign test also catches offsets of 2^63 and more, which turn
            // negative in the cast, and the minimum of 32 is what readStandardIndex relies on.
            if (offset <= 0 || e.size < 32 || !avi::fitsInFile(offset, 8, fileSize)) continue;
            readStandardIndex(videoMode, expectedId, fileSize, offset, e.size, sizes);
        }
    }
    return !chunkPositions.empty();
}

// Builds the index from the chunk headers themselves, through a reader of its own, so byteReader
// is not used. The result is false when that reader cannot be opened. A walk that finds nothing
// still returns true, and buildChunkIndex checks for the empty list.
bool AviAudioReader::walkMoviData(bool videoMode, const std::string& expectedId, std::vector<uint32_t>& sizes) {
    std::unique_ptr<ByteReader> walker = openByteReader(path, nullptr);
    if (!walker) return false;
    std::vector<uint8_t> window(kAviWalkWindow);
    int64_t windowStart = 0;
    size_t windowLength = 0;
    for (const AviMoviSegment& segment : moviSegments) {
        for (int64_t p = segment.begin; p + 8 <= segment.end && chunkPositions.size() < kAviMaxIndexEntries;) {
            // The window is read anew, starting at p, as soon as the 8 header bytes do not lie
            // wholly inside it. Headers close together thus share one read, and a header cut by
            // the window's end is read again in full. The initial length of 0 forces the first
            // read.
            if (p < windowStart || p + 8 > windowStart + static_cast<int64_t>(windowLength)) {
                windowLength = avi::readUpTo(*walker, p, window.data(), window.size());
                windowStart = p;
                // Too few bytes for a header end this segment, but the walk goes on with the next
                // one.
                if (windowLength < 8) break;
            }
            const avi::RiffChunkHeader h = avi::parseChunkHeader(window.data() + (p - windowStart));
            if (h.id == avi::fourcc("LIST") || h.id == avi::fourcc("RIFF")) {
                // Lists are entered, not skipped: 8 bytes of header and 4 of list type lead to the
                // first chunk inside, so a list at 1000 continues at 1012.
                p += 12;
                continue;
            }
            // The payload must end inside its segment. The walk cannot tell key frames, so in
            // video mode each chunk gets a key flag of 0.
            if (avi::aviChunkIdMatches(h.id, expectedId, videoMode) && (h.size != 0 || videoMode) &&
                h.size <= kAviMaxChunkBytes && p + 8 + static_cast<int64_t>(h.size) <= segment.end)
                appendChunk(p, h.size, videoMode, false, sizes);
            p = avi::nextChunkAfter(p, h.size);
        }
    }
    return true;
}

// Starts from empty lists and tries idx1, then OpenDML, then the walk. Each later step runs when
// the earlier ones left the lists empty, so no chunk is listed by two sources. Reading begins
// again at chunk 0.
bool AviAudioReader::buildChunkIndex() {
    chunkPositions.clear();
    chunkStarts.clear();
    keyFlags.clear();
    nextChunk = 0;
    const bool videoMode = videoStream >= 0;
    const int32_t stream = videoMode ? videoStream : streamId;
    if (!byteReader || !byteReader->source || stream < 0) return false;
    const int64_t fileSize = std::max<int64_t>(byteReader->source->size(), 0);
    const std::string expectedId = avi::streamChunkId(stream, "wb");
    std::vector<uint32_t> sizes;

    const char* method = nullptr;
    // idx1 is used with a single movi segment alone, because readIdx1 resolves its offsets against
    // one movi list, the first. The size of 16 is one entry.
    if (moviSegments.size() == 1 && idx1Offset > 0 && idx1Size >= 16 && readIdx1(videoMode, expectedId, fileSize, sizes))
        method = "idx1";
    if (chunkPositions.empty() && readOpenDmlIndex(videoMode, expectedId, fileSize, sizes)) method = "OpenDML";
    if (method != nullptr) {
        logLine("AVI: rejstrik %s, chunku %u (%s, movi segmentu %u)", method,
                static_cast<unsigned>(chunkPositions.size()), modeName(videoMode),
                static_cast<unsigned>(moviSegments.size()));
    } else {
        logLine("AVI: rejstrik nepouzitelny -> prochazka dat (%s, movi segmentu %u, idx1 %u zaznamu, superindexu %u), "
                "po siti to trva stovky sekund",
                modeName(videoMode), static_cast<unsigned>(moviSegments.size()), static_cast<unsigned>(idx1Size / 16),
                static_cast<unsigned>(superIndexes.size()));
        if (!walkMoviData(videoMode, expectedId, sizes)) return false;
    }
    if (chunkPositions.empty()) return false;
    // chunkStarts holds running totals and one element more than there are chunks: sizes 100, 50
    // and 70 give 0, 100, 150, 220. Chunk i covers the payload from element i up to element i + 1,
    // and the last element is the whole payload.
    chunkStarts.reserve(sizes.size() + 1);
    uint64_t total = 0;
    chunkStarts.push_back(0);
    for (const uint32_t s : sizes) chunkStarts.push_back(total += s);
    return true;
}
