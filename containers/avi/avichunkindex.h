#pragma once
// The records of the AVI chunk indexes: an idx1 entry, the OpenDML super index
// ("indx") header and entries, and the OpenDML standard index chunk ("ix##")
// header and entries. The index of the chosen stream is built from them by
// AviAudioReader::buildChunkIndex (avichunkindex.cpp).
#include <cstddef>
#include <cstdint>

namespace avi {

constexpr size_t kIdx1EntryBytes = 16;
struct Idx1Entry {
    uint32_t chunkId = 0;
    uint32_t flags = 0;  // 0x10: a key frame
    uint32_t offset = 0;
    uint32_t size = 0;
};
Idx1Entry parseIdx1Entry(const uint8_t* bytes);

constexpr size_t kSuperIndexHeaderBytes = 24;
struct SuperIndexHeader {
    uint16_t longsPerEntry = 0;  // 4
    uint8_t subType = 0;
    uint8_t type = 0;  // 0: an index of indexes
    uint32_t entriesInUse = 0;
    uint32_t chunkId = 0;
};
SuperIndexHeader parseSuperIndexHeader(const uint8_t* bytes);

constexpr size_t kSuperIndexEntryBytes = 16;
struct SuperIndexEntry {
    uint64_t offset = 0;  // file position of a standard index chunk
    uint32_t size = 0;    // that chunk's size
    uint32_t duration = 0;
};
SuperIndexEntry parseSuperIndexEntry(const uint8_t* bytes);

// Read from the standard index chunk's header on.
constexpr size_t kStandardIndexHeaderBytes = 32;
struct StandardIndexHeader {
    uint16_t longsPerEntry = 0;  // 2
    uint8_t subType = 0;
    uint8_t type = 0;  // 1: an index of chunks
    uint32_t entriesInUse = 0;
    uint32_t chunkId = 0;
    uint64_t baseOffset = 0;
};
StandardIndexHeader parseStandardIndexHeader(const uint8_t* bytes);

constexpr size_t kStandardIndexEntryBytes = 8;
struct StandardIndexEntry {
    uint32_t offset = 0;
    uint32_t size = 0;  // bit 31: not a key frame
};
StandardIndexEntry parseStandardIndexEntry(const uint8_t* bytes);

// Index entries are read in batches of this many bytes, so that no count from
// the file sizes an allocation.
constexpr size_t kIndexBatchBytes = 8192;

}  // namespace avi
