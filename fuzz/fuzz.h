#pragma once
// What every fuzz target shares: the entry point libFuzzer calls, the seeds a
// target writes into its corpus at build time, and a small reader that takes a
// fuzzer's bytes apart into choices, lines and pieces.
//
// A target is one source file fuzz/<name>.cpp that defines
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
//   void zorvFuzzSeeds(fuzz::Seeds& seeds)
// The same object is linked into the libFuzzer program (clang build) and into
// the replay program of the test suite (fuzz/driver.cpp), which writes the
// seeds and feeds files to the entry point.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// The named inputs of a target's seed corpus.
class Seeds {
public:
    void add(const std::string& name, std::string bytes) { items_.emplace_back(name, std::move(bytes)); }
    void add(const std::string& name, const std::vector<uint8_t>& bytes) {
        add(name, std::string(bytes.begin(), bytes.end()));
    }
    // The bytes of a media file that ffmpeg makes from ffmpegArgs (see
    // testutil::mediaFixture); the file is kept with the test fixtures.
    static std::string fixture(const std::string& fileName, const std::string& ffmpegArgs);
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Reads a fuzzer input front to back; every read past the end gives zeros or
// empty text, so a target never has to check.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return size_ - pos_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    // Up to the next line feed (which is consumed, not returned), or the rest.
    std::string line();
    // The next n bytes, or fewer at the end.
    std::string take(size_t n);
    std::string rest() { return take(remaining()); }
    const uint8_t* here() const { return data_ + pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Piece sizes for data that arrives in steps, chosen by one byte of the input:
// 0 gives everything at once, any other value pieces of 1 to 255 bytes that
// vary with the value.
class Steps {
public:
    explicit Steps(uint8_t choice) : choice_(choice) {}
    // The size of the next piece when `left` bytes are still to come.
    size_t next(size_t left);

private:
    uint8_t choice_;
    uint32_t turn_ = 0;
};

// A promise of the code under test that this input broke: the text goes to
// standard error and the program aborts, which the fuzzer reports as a finding.
[[noreturn]] void broken(const char* what);
inline void require(bool holds, const char* what) {
    if (!holds) broken(what);
}

// Text helpers for the targets.
inline std::string_view view(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
void zorvFuzzSeeds(fuzz::Seeds& seeds);
