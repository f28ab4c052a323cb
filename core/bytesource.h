#pragma once
// The random-access byte input of the media stack, and its local sources: an
// open local file, and a window of another source (a file stored uncompressed
// inside a zip archive).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/localfile.h"

// A file stored uncompressed inside a zip archive.
struct CutOut {
    std::u16string zipPath;
    uint64_t offset = 0;    // where the stored file's data begins in the archive
    uint64_t length = 0;    // the stored file's size
    uint64_t fileSize = 0;  // the archive's size when the cut-out was recorded
    int64_t lastWrite = 0;  // the archive's last-write time then, 100 ns ticks since 1601
};

// One version of one local file.
struct FileIdentity {
    uint64_t volumeSerial = 0;
    int64_t size = 0;
    std::array<uint8_t, 16> fileId{};
    int64_t lastWrite = 0;
    int64_t changeTime = 0;
    bool operator==(const FileIdentity&) const = default;
};

namespace io {
class ByteSource;
}
// true, with out filled, when the source is a local file source whose file is
// still the size it had when it was opened.
bool queryFileIdentity(const io::ByteSource* source, FileIdentity* out);

namespace io {

// Eighteen virtual operations in a fixed order. The first seven every source
// provides; the streaming operations that follow have defaults that fit a
// local source (only the HTTP sources and the HLS reader answer them).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to length bytes from the absolute offset and answers the count.
    // 0 means end of data, failure, stopped, no destination or a length of 0,
    // or (network sources) nothing arrived within the read wait. A short count
    // is no end of data by itself: ask again at offset + count.
    virtual uint64_t read(uint64_t offset, void* destination, uint64_t length) = 0;
    // Total size in bytes; -1 when unknown.
    virtual int64_t size() const = 0;
    // Any offset can be read, in any order.
    virtual bool isSeekable() const = 0;
    // The source failed or was stopped.
    virtual bool failed() const = 0;
    // The first failure text; "zastaveno" when stopped without a failure; else empty.
    virtual std::string errorText() const = 0;
    // Marks the source stopped and wakes every reader waiting in it; any thread.
    virtual void stop() = 0;
    // A short text naming the source in log lines.
    virtual std::string describe() const = 0;

    // Time in seconds (on the source's time axis) of the segment boundary at anchorOffset().
    virtual double anchorSeconds() const { return -1.0; }
    // Bytes readable from offset without waiting; -1 means everything.
    virtual int64_t availableBytes(uint64_t /*offset*/) const { return -1; }
    // The last short or empty read was temporary: more data is on its way.
    virtual bool expectsMoreData() const { return false; }
    // How long one read may wait for data: -1 without limit, 0 not at all.
    virtual void setReadWait(int64_t /*milliseconds*/) {}
    // Continues the byte stream at the segment that holds the target time;
    // false (outputs untouched) when the source cannot seek by time. A negative
    // requested time means it equals the target.
    virtual bool seekToTime(double /*targetSeconds*/, double* /*segmentStart*/, uint64_t* /*byteOffset*/,
                            double /*requestedSeconds*/) {
        return false;
    }
    // After a time seek: the segment start that was promised and the stream time found there.
    virtual void reportTimeAxis(double /*promisedSeconds*/, double /*measuredSeconds*/) {}
    // The time the stream was asked to start at.
    virtual double startTargetSeconds() const { return -1.0; }
    // The start time of the segment the stream begins with.
    virtual double startSegmentSeconds() const { return -1.0; }
    // The length of a finished playlist; -1.0 when live or unknown.
    virtual double durationSeconds() const { return -1.0; }
    // The byte offset of the segment boundary that anchorSeconds() describes.
    virtual uint64_t anchorOffset() const { return 0; }
};

// Reads an open local file with one positioned read per call (no seek), at
// most 64 MiB per call.
class FileByteSource : public ByteSource {
public:
    FileByteSource(platform::UniqueFd file, int64_t size, std::u16string path);

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override { return size_; }
    bool isSeekable() const override { return true; }
    bool failed() const override { return failed_.load() || stopped_.load(); }
    std::string errorText() const override;
    void stop() override { stopped_.store(true); }
    std::string describe() const override;

private:
    friend bool ::queryFileIdentity(const ByteSource* source, FileIdentity* out);
    void fail(const std::string& text);  // lock held

    platform::UniqueFd file_;
    int64_t size_;
    std::u16string path_;
    mutable std::mutex lock_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::string error_;
};

// The window of an inner source that it owns.
class FileRangeByteSource : public ByteSource {
public:
    FileRangeByteSource(std::unique_ptr<ByteSource> inner, const CutOut& window);

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override { return static_cast<int64_t>(window_.length); }
    bool isSeekable() const override { return true; }
    bool failed() const override { return inner_->failed(); }
    std::string errorText() const override { return inner_->errorText(); }
    void stop() override { inner_->stop(); }
    std::string describe() const override { return "file media range"; }

private:
    std::unique_ptr<ByteSource> inner_;
    CutOut window_;
};

// The largest count one read of a local source copies.
constexpr uint64_t kMaxLocalRead = 0x4000000;

}  // namespace io

std::unique_ptr<io::ByteSource> makeFileByteSource(platform::UniqueFd file, int64_t size, const std::u16string& path);
std::unique_ptr<io::ByteSource> makeFileRangeByteSource(std::unique_ptr<io::ByteSource> inner, const CutOut& window);
