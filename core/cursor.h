#pragma once
// The bounds-checked reading cursor every parser of outside data reads through.
// Each read either succeeds completely or fails, and once a read has failed the
// cursor stays failed, so a parser can read a run of fields and test ok() once.
#include <cstddef>
#include <cstdint>
#include <string>

class ByteCursor {
public:
    ByteCursor() = default;
    ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    ByteCursor(const std::string& bytes)
        : data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()) {}

    bool u8(uint8_t& out) { return take(1, [&](const uint8_t* p) { out = p[0]; }); }
    bool be16(uint16_t& out) { return big(2, out); }
    bool be24(uint32_t& out) { return big(3, out); }
    bool be32(uint32_t& out) { return big(4, out); }
    bool be64(uint64_t& out) { return big(8, out); }
    bool le16(uint16_t& out) { return little(2, out); }
    bool le24(uint32_t& out) { return little(3, out); }
    bool le32(uint32_t& out) { return little(4, out); }
    bool le64(uint64_t& out) { return little(8, out); }

    // Skips n bytes.
    bool skip(size_t n) { return take(n, [](const uint8_t*) {}); }
    // Points out at the next n bytes (inside the buffer) and steps over them.
    bool bytes(size_t n, const uint8_t*& out) { return take(n, [&](const uint8_t* p) { out = p; }); }
    // Copies the next n bytes into a string.
    bool str(size_t n, std::string& out) {
        return take(n, [&](const uint8_t* p) { out.assign(reinterpret_cast<const char*>(p), n); });
    }
    // Moves to an absolute offset within the buffer.
    bool seek(size_t offset) {
        if (failed_ || offset > size_) return fail();
        pos_ = offset;
        return true;
    }
    // A cursor over the next n bytes; this cursor steps over them.
    bool sub(size_t n, ByteCursor& out) {
        return take(n, [&](const uint8_t* p) { out = ByteCursor(p, n); });
    }
    // Reads a byte without moving.
    bool peek(uint8_t& out) const {
        if (failed_ || pos_ >= size_) return false;
        out = data_[pos_];
        return true;
    }

    size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
    size_t offset() const { return pos_; }
    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }
    const uint8_t* here() const { return data_ + pos_; }
    bool ok() const { return !failed_; }
    bool atEnd() const { return failed_ || pos_ == size_; }

private:
    template <class F>
    bool take(size_t n, F&& use) {
        if (failed_ || n > size_ - pos_) return fail();
        use(data_ + pos_);
        pos_ += n;
        return true;
    }
    template <class T>
    bool big(size_t n, T& out) {
        return take(n, [&](const uint8_t* p) {
            T v = 0;
            for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | p[i]);
            out = v;
        });
    }
    template <class T>
    bool little(size_t n, T& out) {
        return take(n, [&](const uint8_t* p) {
            T v = 0;
            for (size_t i = n; i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
            out = v;
        });
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};
