/*
 * Finds page boundaries while keeping track of where in the file they lie, which lets seeks jump
 * between pages. offset_ stays right only if the stream position and the value given to reset
 * agree, and nothing else moves the stream between calls to next. The tail scan works apart from
 * this, on raw bytes and a handle whose position it changes.
 */
#include "containers/ogg/oggpages.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "containers/common/widefile.h"
#include "core/cursor.h"

OggPageSource::OggPageSource() { ogg_sync_init(&sync_); }

OggPageSource::~OggPageSource() { ogg_sync_clear(&sync_); }

void OggPageSource::reset(int64_t offset) {
    ogg_sync_reset(&sync_);
    offset_ = offset;
}

bool OggPageSource::next(std::FILE* file, ogg_page& page, int64_t& pageOffset) {
    for (;;) {
        // A positive result is the page's size, a negative one the count of bytes skipped, and 0
        // asks for more data. At offset 1000, a result of -37 moves offset_ to 1037.
        const long step = ogg_sync_pageseek(&sync_, &page);
        if (step > 0) {
            pageOffset = offset_;
            offset_ += step;
            return true;
        }
        if (step < 0) {
            offset_ -= step;  // bytes that were no page
            continue;
        }
        if (file == nullptr) return false;
        char* buffer = ogg_sync_buffer(&sync_, kReadBytes);
        if (buffer == nullptr) return false;
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(kReadBytes), file);
        if (got == 0) return false;
        ogg_sync_wrote(&sync_, static_cast<long>(got));
    }
}

int64_t oggLastGranule(std::FILE* file, int serial) {
    if (!fileSeek(file, 0, SEEK_END)) return -1;
    const int64_t end = fileTell(file);
    if (end <= 0) return -1;
    const int64_t want = std::min(end, kOggTailBytes);
    if (!fileSeek(file, end - want, SEEK_SET)) return -1;
    std::vector<uint8_t> tail(static_cast<size_t>(want));
    const size_t got = std::fread(tail.data(), 1, tail.size(), file);
    int64_t best = -1;
    // A page header: "OggS", version, flags, the granule position (bytes 6..13)
    // and the serial number (bytes 14..17), little-endian.
    for (size_t o = 0; o + 18 <= got; ++o) {
        if (std::memcmp(tail.data() + o, "OggS", 4) != 0) continue;
        ByteCursor cur(tail.data() + o + 6, 12);
        uint64_t granule = 0;
        uint32_t pageSerial = 0;
        cur.le64(granule);
        cur.le32(pageSerial);
        if (static_cast<int>(pageSerial) != serial) continue;
        // A page on which no packet ends stores all one bits, which become -1 here and never beat
        // a real position.
        best = std::max(best, static_cast<int64_t>(granule));
    }
    return best;
}
