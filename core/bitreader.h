#pragma once
// The bit reader every parser of outside data reads bit fields through, most
// significant bit first, over one buffer it does not own. Nothing is ever read
// outside the buffer.
//
// End of data: a read or skip that needs a bit past the last byte fails the
// reader, and a failed reader stays failed: every later read gives 0 and moves
// nothing. A parser reads a run of fields and tests ok() once. After the
// failing read or skip, position() is where it would have ended had the data
// gone on: the position moves by the full count.
//
// What the failing read gives is the one choice, stated by whoever builds the
// reader:
//   BitReader::PastEnd::Fail      0 (the default).
//   BitReader::PastEnd::ZeroBits  the bits that were there, zero-padded on the
//                                 right, for formats whose readers define a
//                                 field cut by the end of the data that way.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// Reads bits without any test, for a stretch that BitReader::withUncheckedReads
// has proven to lie inside the buffer. Gives the same values as BitReader there.
class UncheckedBitReader {
public:
    // n bits, 1..32.
    uint32_t read(int n) {
        uint64_t window;
        std::memcpy(&window, data_ + (position_ >> 3), 8);
        if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        const uint32_t v = static_cast<uint32_t>((window << (position_ & 7)) >> (64 - n));
        position_ += static_cast<uint64_t>(n);
        return v;
    }
    // n bits, 1..31, as two's complement.
    int32_t readSigned(int n) {
        const uint32_t sign = 1u << (n - 1);
        return static_cast<int32_t>(read(n) ^ sign) - static_cast<int32_t>(sign);
    }
    uint64_t position() const { return position_; }

private:
    friend class BitReader;
    UncheckedBitReader(const uint8_t* data, uint64_t position) : data_(data), position_(position) {}

    const uint8_t* data_;
    uint64_t position_;
};

class BitReader {
public:
    enum class PastEnd { Fail, ZeroBits };

    BitReader() = default;
    BitReader(const uint8_t* data, uint64_t size, PastEnd pastEnd = PastEnd::Fail)
        : data_(data), size_(data ? size : 0), bits_(size_ * 8), pastEnd_(pastEnd) {}

    // n bits (1..32) as an unsigned value; any other n reads nothing and gives 0.
    uint32_t read(int n) {
        if (n < 1 || n > 32) return 0;
        if (static_cast<uint64_t>(n) > bits_ - position_) return readPastEnd(n);
        const uint32_t v = bitsAt(position_, n);
        position_ += static_cast<uint64_t>(n);
        return v;
    }

    // n bits (1..31) as two's complement; n = 32 is returned unsigned.
    int32_t readSigned(int n) {
        const uint32_t v = read(n);
        if (n < 1 || n >= 32) return static_cast<int32_t>(v);
        const uint32_t sign = 1u << (n - 1);
        return static_cast<int32_t>(v ^ sign) - static_cast<int32_t>(sign);
    }

    // Steps over n bits (any count; 0 does nothing). Stopping exactly at the
    // end of the data is not a failure.
    bool skip(uint64_t n) {
        if (n == 0 || failed_) return !failed_;
        if (n > bits_ - position_) {
            const uint64_t room = std::numeric_limits<uint64_t>::max() - position_;
            return fail(n > room ? std::numeric_limits<uint64_t>::max() : position_ + n);
        }
        position_ += n;
        return true;
    }

    // Moves to an absolute bit position within the data (the end included).
    bool seek(uint64_t bitPosition) {
        if (failed_ || bitPosition > bits_) return fail(bitPosition);
        position_ = bitPosition;
        return true;
    }

    // The fast path for a stretch of at most maxBits bits: when those bits and
    // 8 bytes more lie inside the data (the one bound test), body reads them
    // through an UncheckedBitReader and this reader takes over its position;
    // otherwise body reads through this reader itself. body must be callable
    // with either (a generic lambda) and read no more than maxBits bits.
    template <class Body>
    void withUncheckedReads(uint64_t maxBits, Body&& body) {
        if (!failed_ && bits_ >= 64 && position_ <= bits_ - 64 && maxBits <= bits_ - 64 - position_) {
            UncheckedBitReader fast(data_, position_);
            body(fast);
            position_ = fast.position();
        } else {
            body(*this);
        }
    }

    bool ok() const { return !failed_; }
    bool overrun() const { return failed_; }
    // Bits from the first byte; after a failure, where the failing read or
    // skip would have ended.
    uint64_t position() const { return failed_ ? failedAt_ : position_; }
    // Bits left to read; 0 once failed.
    uint64_t bitsLeft() const { return failed_ ? 0 : bits_ - position_; }
    uint64_t size() const { return size_; }
    const uint8_t* data() const { return data_; }

private:
    // The n bits at bit position pos, bytes past the end reading as zeros.
    uint32_t bitsAt(uint64_t pos, int n) const {
        const uint64_t byte = pos >> 3;
        uint64_t window = 0;
        if (byte + 8 <= size_) {
            std::memcpy(&window, data_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
        } else {
            for (uint64_t i = 0; i < 8; ++i) window = (window << 8) | (byte + i < size_ ? data_[byte + i] : 0);
        }
        return static_cast<uint32_t>((window << (pos & 7)) >> (64 - n));
    }

    // Out of line, so that read() stays small enough to inline in hot loops.
    [[gnu::cold, gnu::noinline]] uint32_t readPastEnd(int n) {
        if (failed_) return 0;
        const uint32_t v = pastEnd_ == PastEnd::ZeroBits ? bitsAt(position_, n) : 0;
        fail(position_ + static_cast<uint64_t>(n));
        return v;
    }

    // Fails the reader, which then reads nothing more: position_ goes to the
    // end of the data, and position() reports `wanted`, where the failing read,
    // skip or seek would have left it. A second failure changes nothing.
    bool fail(uint64_t wanted) {
        if (!failed_) {
            failed_ = true;
            failedAt_ = wanted;
            position_ = bits_;
        }
        return false;
    }

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;       // bytes
    uint64_t bits_ = 0;       // size_ x 8
    uint64_t position_ = 0;  // never past bits_; bits_ once failed
    uint64_t failedAt_ = 0;  // position() once failed
    PastEnd pastEnd_ = PastEnd::Fail;
    bool failed_ = false;
};
