#pragma once
// The byte source of an HTTP body that cannot be read at random offsets: a
// live stream, or a resource whose server offers no byte ranges. One download
// thread fills an 8 MiB ring and reconnects after drops.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytesource.h"
#include "net/http/asynchttp.h"

namespace net {

class HttpStreamSource : public io::ByteSource {
public:
    // size and expectedEnd -1 for a live stream.
    HttpStreamSource(std::unique_ptr<HttpConnection> connection, int64_t size, int64_t expectedEnd,
                     std::string displayName);
    ~HttpStreamSource() override;

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override { return size_; }
    bool isSeekable() const override { return false; }
    bool failed() const override { return failed_.load() || stopped_.load(); }
    std::string errorText() const override;
    void stop() override;
    std::string describe() const override;
    int64_t availableBytes(uint64_t offset) const override;

    // Bytes written into the ring since the start.
    uint64_t writtenBytes() const;

private:
    void downloadLoop();
    bool ringWrite(const uint8_t* bytes, size_t length);
    void failPermanently(const std::string& text);
    uint64_t oldestLocked() const;

    std::unique_ptr<HttpConnection> connection_;
    int64_t size_;
    bool live_;
    int64_t expectedEnd_;
    std::string displayName_;
    mutable std::mutex mutex_;
    std::condition_variable dataCondition_;
    std::condition_variable spaceCondition_;
    std::vector<uint8_t> ring_;
    uint64_t written_ = 0;
    uint64_t readPosition_ = 0;
    bool finished_ = false;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::string errorText_;
    std::thread downloadThread_;
};

}  // namespace net
