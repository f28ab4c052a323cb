#pragma once
// Ogg pages read from a local file: the sync layer over a C stream, with the
// file offset of every page, and the length query of the file's tail.
#include <ogg/ogg.h>

#include <cstdint>
#include <cstdio>

// Pages in file order from wherever the stream stands, each with its offset.
// Bytes that are no page are passed over (libogg checks each page's capture
// pattern and checksum).
class OggPageSource {
public:
    OggPageSource();
    ~OggPageSource();
    OggPageSource(const OggPageSource&) = delete;
    OggPageSource& operator=(const OggPageSource&) = delete;

    // Forgets buffered bytes; the next page is searched from the file offset,
    // where the caller has put the stream.
    void reset(int64_t offset);
    // The next page and its file offset. False at the end of the file, on a
    // read error or when no buffer can be had. The page points into this
    // object's buffer and is valid until the next call.
    bool next(std::FILE* file, ogg_page& page, int64_t& pageOffset);

    // Bytes read from the file per refill.
    static constexpr long kReadBytes = 8192;

private:
    ogg_sync_state sync_{};
    int64_t offset_ = 0;  // file offset of the first byte the sync layer has not yet passed
};

// The largest granule position of the pages of the logical stream `serial`
// in the last 65,536 bytes of the file, -1 when there is none. Pages of other
// logical streams (a chained or multiplexed file) never count. The stream's
// position is left anywhere.
int64_t oggLastGranule(std::FILE* file, int serial);

// The tail window that oggLastGranule looks at.
constexpr int64_t kOggTailBytes = 65536;
