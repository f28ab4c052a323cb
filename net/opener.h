#pragma once
// The media-address opener: from the form of an address alone it picks the
// source that serves it (a local file, a window of a local archive, plugin
// media under a virtual address, an HLS playlist or an HTTP resource). It never
// throws for a bad address: it answers no source and, on the branches that have
// one, a Czech error text. Runs on the caller's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/bytesource.h"

// The cursor through which a container reader reads its source.
struct ByteReader {
    std::unique_ptr<io::ByteSource> source;
    uint64_t position = 0;
};

// An owned source, or empty; *error (when given) is replaced only on failure and
// only on the branches that have a text.
std::unique_ptr<io::ByteSource> openByteSource(const std::u16string& address, std::string* error);
std::unique_ptr<io::ByteSource> openByteSourceUtf8(const std::string& address, std::string* error);
// A local file (links followed; anything but a regular file is refused); no error text.
std::unique_ptr<io::ByteSource> openFileByteSource(const std::u16string& path);
// openByteSource wrapped in a reader at position 0, or empty.
std::unique_ptr<ByteReader> openByteReader(const std::u16string& address, std::string* error);
// "oneplay://" (case matters) and "http://" or "https://" (letters without case) addresses.
bool isStreamAddress(const std::string& address);

// Records a "zorvzip:" cut-out under its whole address, replacing an older one.
void registerCutOut(const std::u16string& address, const CutOut& cutOut);

// Ends all network media input of the process at once, for a check whose
// time is up: every network source that openByteSource gave is stopped (its
// waiting reads return at once, its threads end), every HTTP request in flight
// is ended, and every later open of a network address fails, until
// resumeMediaInput. Local files are not affected. Any thread.
void cancelMediaInput();
void resumeMediaInput();
bool mediaInputCancelled();

// What openByteSource hands out for a network address: the source itself
// behind a thin layer that cancelMediaInput can stop. Every operation is the
// inner source's.
class CancellableByteSource : public io::ByteSource {
public:
    explicit CancellableByteSource(std::unique_ptr<io::ByteSource> inner);
    ~CancellableByteSource() override;
    io::ByteSource& inner() { return *inner_; }

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        return inner_->read(offset, destination, length);
    }
    int64_t size() const override { return inner_->size(); }
    bool isSeekable() const override { return inner_->isSeekable(); }
    bool failed() const override { return inner_->failed(); }
    std::string errorText() const override { return inner_->errorText(); }
    void stop() override { inner_->stop(); }
    std::string describe() const override { return inner_->describe(); }
    double anchorSeconds() const override { return inner_->anchorSeconds(); }
    int64_t availableBytes(uint64_t offset) const override { return inner_->availableBytes(offset); }
    bool expectsMoreData() const override { return inner_->expectsMoreData(); }
    void setReadWait(int64_t milliseconds) override { inner_->setReadWait(milliseconds); }
    bool seekToTime(double target, double* segmentStart, uint64_t* byteOffset, double requested) override {
        return inner_->seekToTime(target, segmentStart, byteOffset, requested);
    }
    void reportTimeAxis(double promised, double measured) override { inner_->reportTimeAxis(promised, measured); }
    double startTargetSeconds() const override { return inner_->startTargetSeconds(); }
    double startSegmentSeconds() const override { return inner_->startSegmentSeconds(); }
    double durationSeconds() const override { return inner_->durationSeconds(); }
    uint64_t anchorOffset() const override { return inner_->anchorOffset(); }

private:
    std::unique_ptr<io::ByteSource> inner_;
};

// A seam for tests: an installed opener is offered every address first (as
// UTF-8) by openByteSource and openByteSourceUtf8. When it answers true the
// address is its own, and out (which may stay empty: a failed open) is the
// result; false leaves the address to the opener above. The program never
// installs one; tests/support/memsource.h does. An empty function removes it.
using TestByteSourceOpener = std::function<bool(const std::string& address, std::unique_ptr<io::ByteSource>& out)>;
void setTestByteSourceOpener(TestByteSourceOpener opener);
