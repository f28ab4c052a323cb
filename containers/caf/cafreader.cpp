/*
 * Serves an uncompressed CAF file as interleaved float frames. open parses the header, puts the
 * stream on the first sample and publishes the reader as its last step; from then on the shared
 * callback table calls readFrames and seekToFrame under the mutex. readFrames does not position
 * the stream itself: it reads on from where open, the last seek or the last read left it.
 */
#include "containers/caf/cafreader.h"

#include <algorithm>
#include <mutex>

#include "mediainfo/sniff.h"

bool isCafExtension(const std::string& address) { return matchesExtension(address, {".caf"}); }

CafReader::~CafReader() { close(); }

void CafReader::close() {
    // Comes before the lock: a callback that gets the mutex later finds the reader unpublished and
    // answers without touching file_.
    unpublish();
    std::lock_guard<std::mutex> lock(mutex());
    file_.reset();
    format_ = CafFormat{};
    cursor_ = 0;
    bytes_ = {};
    setCursor(0);
}

bool CafReader::open(const std::u16string& path) {
    close();
    if (openSteps(path)) return true;
    close();
    return false;
}

bool CafReader::openSteps(const std::u16string& path) {
    file_.reset(openWideFile(path, u"rb"));
    if (!file_ || !parseCafHeader(file_.get(), format_)) return false;
    if (!fileSeek(file_.get(), format_.dataOffset, SEEK_SET)) return false;
    cursor_ = 0;
    setCursor(0);
    setFormat(static_cast<uint32_t>(format_.channels), static_cast<uint32_t>(format_.sampleRate));
    setLength(format_.frameCount);
    return publish(*this);
}

ma_result CafReader::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!file_ || format_.channels == 0) return containers::kInvalidOperation;
    const auto frameBytes = static_cast<size_t>(format_.bytesPerFrame);
    const auto ch = static_cast<size_t>(format_.channels);
    // 16-bit stereo has 4-byte frames, so one pass takes up to 262144 / 4 = 65536 frames.
    const uint64_t framesPerRead = std::max<uint64_t>(kBytesPerRead / frameBytes, 1);
    uint64_t left = cursor_ < format_.frameCount ? std::min(frameCount, format_.frameCount - cursor_) : 0;
    while (left > 0) {
        const uint64_t want = std::min(left, framesPerRead);
        bytes_.resize(static_cast<size_t>(want) * frameBytes);
        // The division drops the bytes of a frame that the file cuts off.
        const size_t got = std::fread(bytes_.data(), 1, bytes_.size(), file_.get()) / frameBytes;
        convertCafSamples(bytes_.data(), got * ch, format_, out + framesRead * ch);
        framesRead += got;
        left -= got;
        // A short read delivers the whole frames that came; nothing is retried.
        if (got < want) break;
    }
    cursor_ += framesRead;
    setCursor(cursor_);
    return framesRead > 0 ? containers::kSuccess : containers::kAtEnd;
}

ma_result CafReader::seekToFrame(uint64_t frame) {
    if (!file_ || format_.bytesPerFrame == 0) return containers::kInvalidOperation;
    // A target past the end lands on the end, where the next read answers kAtEnd.
    frame = std::min(frame, format_.frameCount);
    const auto offset = format_.dataOffset + static_cast<int64_t>(frame) * format_.bytesPerFrame;
    if (!fileSeek(file_.get(), offset, SEEK_SET)) return containers::kError;
    cursor_ = frame;
    setCursor(cursor_);
    return containers::kSuccess;
}
