#pragma once
// A most-significant-first bit reader for codec headers. A read that runs past
// the last byte sets the overrun flag, still advances by the full count and
// returns the bits that were there, zero-padded on the right; nothing is ever
// read outside the buffer.
#include <cstddef>
#include <cstdint>

namespace audio {

class PaddedBitReader {
public:
    PaddedBitReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    // n bits (1..32) as an unsigned value; any other n reads nothing and gives 0.
    uint32_t read(int n) {
        if (n < 1 || n > 32) return 0;
        uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            const uint64_t byte = position_ >> 3;
            uint32_t bit = 0;
            if (byte < size_) {
                bit = (data_[byte] >> (7 - (position_ & 7))) & 1u;
            } else {
                overrun_ = true;
            }
            value = (value << 1) | bit;
            ++position_;
        }
        return value;
    }
    // Steps over n bits (any count), with the same overrun rule as read.
    void skip(uint64_t n) {
        position_ += n;
        if (position_ > static_cast<uint64_t>(size_) * 8) overrun_ = true;
    }

    bool overrun() const { return overrun_; }
    uint64_t position() const { return position_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;
    bool overrun_ = false;
};

}  // namespace audio
