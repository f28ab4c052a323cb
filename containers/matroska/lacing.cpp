#include "containers/matroska/lacing.h"

#include "core/cursor.h"

namespace mkv {

namespace {

// An unsigned EBML vint (marker removed) and its length in bytes.
bool readVint(ByteCursor& cur, uint64_t& value, int& length) {
    uint8_t first = 0;
    if (!cur.u8(first) || first == 0) return false;
    int n = 1;
    while (!(first & (0x80 >> (n - 1)))) ++n;
    value = first & (0xFF >> n);
    for (int i = 1; i < n; ++i) {
        uint8_t b = 0;
        if (!cur.u8(b)) return false;
        value = (value << 8) | b;
    }
    length = n;
    return true;
}

// The Xiph-coded sizes of frames 1..count: each the sum of its bytes up to and
// including the first byte below 255. Data that ends inside a size keeps the
// sizes read so far.
void readXiphSizes(ByteCursor& cur, unsigned count, std::vector<uint64_t>& sizes) {
    for (unsigned i = 0; i < count; ++i) {
        uint64_t total = 0;
        uint8_t b = 0;
        do {
            if (!cur.u8(b)) return;
            total += b;
        } while (b == 255);
        sizes.push_back(total);
    }
}

// The EBML-coded sizes: the first as an unsigned vint, each further one the
// previous plus a signed difference. False when the first does not fit; a
// size below 1 ends the list.
bool readEbmlSizes(ByteCursor& cur, unsigned count, std::vector<uint64_t>& sizes) {
    if (count == 0) return true;
    uint64_t first = 0;
    int length = 0;
    if (!readVint(cur, first, length)) return false;
    if (first < 1) return true;
    sizes.push_back(first);
    int64_t previous = static_cast<int64_t>(first);  // below 2^56
    for (unsigned i = 1; i < count; ++i) {
        uint64_t raw = 0;
        if (!readVint(cur, raw, length)) return true;
        const int64_t bias = (int64_t{1} << (7 * length - 1)) - 1;
        const int64_t next = previous + (static_cast<int64_t>(raw) - bias);
        if (next < 1) return true;
        sizes.push_back(static_cast<uint64_t>(next));
        previous = next;
    }
    return true;
}

// Cuts the sized frames, then a last frame of what remains (at least one byte).
void cutFrames(const ByteCursor& cur, const std::vector<uint64_t>& sizes, std::vector<FrameSpan>& frames) {
    size_t offset = cur.offset();
    const size_t end = cur.size();
    for (uint64_t s : sizes) {
        if (s > end - offset) return;  // runs past the block: the list ends here
        frames.push_back({offset, static_cast<size_t>(s)});
        offset += static_cast<size_t>(s);
    }
    if (end - offset >= 1) frames.push_back({offset, end - offset});
}

}  // namespace

void splitLacedFrames(const uint8_t* data, size_t size, int lacing, std::vector<FrameSpan>& frames) {
    frames.clear();
    if (lacing == kNoLacing) {
        frames.push_back({0, size});
        return;
    }
    ByteCursor cur(data, size);
    uint8_t countByte = 0;
    if (!cur.u8(countByte)) return;
    const unsigned count = countByte;  // frames - 1
    if (lacing == kFixedLacing) {
        const size_t each = cur.remaining() / (count + 1);
        for (unsigned i = 0; i <= count; ++i) frames.push_back({cur.offset() + i * each, each});
        return;
    }
    std::vector<uint64_t> sizes;
    if (lacing == kXiphLacing) {
        readXiphSizes(cur, count, sizes);
    } else if (!readEbmlSizes(cur, count, sizes)) {
        return;
    }
    cutFrames(cur, sizes, frames);
}

}  // namespace mkv
