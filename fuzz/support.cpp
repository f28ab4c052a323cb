/*
 * Gives the fuzz targets their input: Input hands out bytes in order through one shared position,
 * and Steps cuts a body into pieces. A broken promise aborts the process.
 */
#include "fuzz/fuzz.h"

#include <cstdio>
#include <cstdlib>

#include "media.h"
#include "testutil.h"

namespace fuzz {

std::string Seeds::fixture(const std::string& fileName, const std::string& ffmpegArgs) {
    return testutil::readFile(testutil::mediaFixture(fileName, ffmpegArgs));
}

void broken(const char* what) {
    std::fprintf(stderr, "fuzz: broken promise: %s\n", what);
    std::abort();
}

std::string Input::line() {
    size_t end = pos_;
    while (end < size_ && data_[end] != '\n') ++end;
    std::string text(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
    // The newline is passed over but not returned; without one, the position stops at the end.
    pos_ = end < size_ ? end + 1 : end;
    return text;
}

std::string Input::take(size_t n) {
    if (n > remaining()) n = remaining();
    std::string text(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return text;
}

size_t Steps::next(size_t left) {
    if (choice_ == 0) return left;
    // A choice of 47, with turn_ counted from 0, gives 1, 8, 15 and so on to 43, then 3.
    const size_t piece = 1 + (turn_++ * 7u + choice_) % choice_;
    return piece < left ? piece : left;
}

}  // namespace fuzz
