#pragma once
// Builds bit strings most significant bit first, for crafted AC-3 frames.
#include <cstdint>
#include <vector>

namespace ac3test {

class BitWriter {
public:
    BitWriter& put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (pos_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (pos_ % 8));
            ++pos_;
        }
        return *this;
    }
    // Zero bits up to a total of `bytes` bytes.
    BitWriter& padTo(size_t bytes) {
        while (bytes_.size() < bytes) bytes_.push_back(0);
        pos_ = bytes_.size() * 8;
        return *this;
    }
    uint64_t bits() const { return pos_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

}  // namespace ac3test
