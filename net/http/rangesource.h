/*
 * Declares the state that a reader and the prefetch thread share for one HTTP resource. The size
 * is fixed before any read, so the source reports itself seekable and turns byte offsets into
 * block numbers by shifting. The two sides meet through one mutex and one condition variable,
 * while the flags and wait times are atomics, so failed() and setReadWait() need no lock.
 */
#pragma once
// The byte source of an HTTP resource of known length whose server honours
// byte ranges: reads are served from the shared 256 KiB blocks, which one
// prefetch thread downloads around the position the reader asks for.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/bytesource.h"
#include "net/http/asynchttp.h"
#include "net/http/blockcache.h"
#include "net/http/httprequest.h"

namespace net {

class HttpRangeSource : public io::ByteSource {
public:
    HttpRangeSource(std::unique_ptr<HttpConnection> connection, const HttpResponseInfo& probe,
                    const std::string& address, std::string displayName);
    ~HttpRangeSource() override;

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override { return static_cast<int64_t>(size_); }
    bool isSeekable() const override { return true; }
    // A set stopped_ counts as failure too.
    bool failed() const override { return failed_.load() || stopped_.load(); }
    std::string errorText() const override;
    void stop() override;
    std::string describe() const override;
    int64_t availableBytes(uint64_t offset) const override;
    bool expectsMoreData() const override;
    void setReadWait(int64_t milliseconds) override { readWait_.store(milliseconds); }

private:
    void prefetchLoop();
    bool nextPrefetchBlock(uint64_t& block);  // mutex held
    bool fetchBlock(uint64_t block);
    bool fetchInto(uint64_t block, std::vector<uint8_t>& buffer);
    void failPermanently(const std::string& text);
    // Needs size_ above 0, since 0 - 1 would wrap. With 256 KiB blocks, 262144 bytes end in block
    // 0 and 262145 bytes in block 1.
    uint64_t lastBlock() const { return (size_ - 1) >> kBlockShift; }
    uint64_t blockLength(uint64_t block) const;

    std::unique_ptr<HttpConnection> connection_;
    uint64_t size_;
    std::u16string validator_;
    bool warnedAboutValidator_ = false;
    uint64_t responsePosition_ = 0;
    uint64_t responseEnd_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    uint64_t readerBlock_ = 0;
    std::shared_ptr<SdilenaZasoba> store_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> readWait_{-1};
    std::atomic<int64_t> expectsMoreUntil_{0};
    std::string errorText_;
    std::string displayName_;
    // Must be joined before the members go away: destroying a joinable std::thread terminates the
    // process.
    std::thread prefetchThread_;
};

}  // namespace net
