/*
 * Moves an HTTP body from a download thread to readers through a ring buffer addressed by absolute
 * stream offset. The thread reads pieces from the current response and ringWrite stores them,
 * waiting while it is too far ahead of the reader; read waits until its bytes have arrived and
 * then copies them out. One mutex guards the ring, both positions and the error text, with one
 * condition for new data and one for free space. When a response ends early the thread reconnects,
 * continuing a sized resource at the first byte it lacks.
 */
#include "net/http/streamsource.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "net/http/httprequest.h"

namespace net {

namespace {
constexpr uint64_t kRingBytes = 8ull << 20;
// Staying 6 MiB ahead in an 8 MiB ring leaves the last 2 MiB before the read position intact, so a
// short step back can still be served.
constexpr uint64_t kMaxAheadBytes = 6ull << 20;
// Must stay well below kMaxAheadBytes. A reader waiting for 3 MiB has less than that ahead of it,
// so a piece of at most 1 MiB still fits under 6 MiB and the two threads cannot block each other.
constexpr uint64_t kMaxReadBytes = 3ull << 20;
constexpr uint32_t kMaxPieceBytes = 1u << 20;
constexpr uint64_t kProgressBytes = 256ull << 10;
}  // namespace

HttpStreamSource::HttpStreamSource(std::unique_ptr<HttpConnection> connection, int64_t size, int64_t expectedEnd,
                                   std::string displayName)
    : connection_(std::move(connection)),
      size_(size),
      live_(size == -1),
      expectedEnd_(expectedEnd),
      displayName_(std::move(displayName)),
      ring_(kRingBytes) {
    // Started in the body, when the ring and the other members already exist, because the thread
    // uses them at once.
    downloadThread_ = std::thread([this] { downloadLoop(); });
}

HttpStreamSource::~HttpStreamSource() {
    // The stop has to come before the join, or a thread waiting for ring space would never end.
    stop();
    if (downloadThread_.joinable()) downloadThread_.join();
}

// Call with the mutex held. After 10 MiB written, offsets below 2 MiB are overwritten.
uint64_t HttpStreamSource::oldestLocked() const { return written_ > kRingBytes ? written_ - kRingBytes : 0; }

uint64_t HttpStreamSource::read(uint64_t offset, void* destination, uint64_t length) {
    if (destination == nullptr || length == 0) return 0;
    uint64_t n = std::min(length, kMaxReadBytes);
    if (size_ >= 0) {
        if (offset >= static_cast<uint64_t>(size_)) return 0;
        n = std::min(n, static_cast<uint64_t>(size_) - offset);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (offset < oldestLocked()) return 0;
    // Published before the wait, since the writer measures its lead from here; a jump forward may
    // be what gives it room to continue.
    readPosition_ = offset;
    spaceCondition_.notify_all();
    // Waits for the whole n bytes, so a short result comes only once the stream has finished or
    // failed.
    dataCondition_.wait(lock, [&] {
        return stopped_.load() || failed_.load() || finished_ || written_ >= offset + n;
    });
    if (stopped_.load()) return 0;
    // Checked again because the wait releases the mutex: another read may have moved the position
    // on and let the writer overwrite this offset.
    if (offset < oldestLocked()) return 0;
    const uint64_t r = std::min(written_ > offset ? written_ - offset : 0, n);
    auto* out = static_cast<uint8_t*>(destination);
    const uint64_t at = offset % kRingBytes;
    // The copy splits where the ring wraps: 300 bytes starting 100 before the end are copied as
    // 100 from there and 200 from the ring's start.
    const uint64_t first = std::min(r, kRingBytes - at);
    std::memcpy(out, ring_.data() + at, first);
    if (r > first) std::memcpy(out + first, ring_.data(), r - first);
    readPosition_ = offset + r;
    lock.unlock();
    spaceCondition_.notify_all();
    return r;
}

int64_t HttpStreamSource::availableBytes(uint64_t offset) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset < written_ && offset >= oldestLocked()) return static_cast<int64_t>(written_ - offset);
    return 0;
}

uint64_t HttpStreamSource::writtenBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

bool HttpStreamSource::ringWrite(const uint8_t* bytes, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The lead counts as 0 when the reader waits beyond the written end. Bytes are stored whole
    // or, after a stop, not at all.
    spaceCondition_.wait(lock, [&] {
        const uint64_t ahead = written_ > readPosition_ ? written_ - readPosition_ : 0;
        return stopped_.load() || ahead + length <= kMaxAheadBytes;
    });
    if (stopped_.load()) return false;
    const uint64_t at = written_ % kRingBytes;
    const uint64_t first = std::min<uint64_t>(length, kRingBytes - at);
    std::memcpy(ring_.data() + at, bytes, first);
    if (length > first) std::memcpy(ring_.data(), bytes + first, length - first);
    written_ += length;
    lock.unlock();
    dataCondition_.notify_all();
    return true;
}

std::string HttpStreamSource::errorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!errorText_.empty()) return errorText_;
    return stopped_.load() ? "zastaveno" : "";
}

void HttpStreamSource::stop() {
    // The flag is set first, then the mutex is taken and released. A waiter that tested its
    // condition just before is by then really waiting, so the notifications below cannot be
    // missed.
    stopped_.store(true);
    { std::lock_guard<std::mutex> lock(mutex_); }
    dataCondition_.notify_all();
    spaceCondition_.notify_all();
    // Ends a request the download thread may be blocked in, which no condition variable could
    // wake.
    connection_->currentRequest.cancel();
}

std::string HttpStreamSource::describe() const {
    if (live_) return displayName_ + " [zivy tok]";
    return displayName_ + " [sekvencni " + std::to_string(size_) + " B]";
}

void HttpStreamSource::failPermanently(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The first error is kept. The flag changes under the same mutex, so a reader cannot miss
        // it between its test and its wait.
        if (errorText_.empty()) errorText_ = text;
        failed_.store(true);
    }
    dataCondition_.notify_all();
    logLine("http: trvala chyba (%s): %s", displayName_.c_str(), text.c_str());
}

void HttpStreamSource::downloadLoop() {
    std::vector<uint8_t> buffer(64 << 10);
    uint32_t failures = 0;
    bool first = true;
    uint64_t responseStart = 0;
    int64_t responseExpectedEnd = expectedEnd_;
    RequestSlot& slot = connection_->currentRequest;
    while (!stopped_.load()) {
        // The first pass uses the response the connection already holds; later passes must request
        // a new one.
        if (!first) {
            // Only a sized resource gives up after repeated failures; a live stream keeps trying
            // until it is stopped or gets a permanent error.
            if (!live_ && failures >= kRetryGiveUp) {
                failPermanently(giveUpText(failures));
                break;
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                waitRetryDelay(failures, displayName_, spaceCondition_, lock, stopped_);
            }
            if (stopped_.load()) break;
            // A live stream has no position to resume from and passes -1; its new bytes are simply
            // appended.
            const HttpResponseInfo answer =
                connection_->sendWithRedirects(live_ ? -1 : static_cast<int64_t>(writtenBytes()), &stopped_);
            if (stopped_.load()) break;
            if (!answer.ok) {
                if (answer.permanent) {
                    failPermanently(answer.error);
                    break;
                }
                ++failures;
                logLine("http: znovupripojeni selhalo (%s): %s", displayName_.c_str(), answer.error.c_str());
                continue;
            }
            responseStart = answer.rangeStart;
            responseExpectedEnd = answer.rangeEnd;
            logLine("http: spojeni obnoveno (%s), odpoved od %llu", displayName_.c_str(),
                    static_cast<unsigned long long>(responseStart));
        }
        first = false;
        // Bytes of the answer that the ring already has. With 10 bytes written and an answer
        // starting at 4, skip is 6: a piece of 4 is dropped whole, and the next piece of 8 loses 2
        // and stores 6.
        uint64_t skip = 0;
        if (!live_) {
            const uint64_t w = writtenBytes();
            if (responseStart < w) skip = w - responseStart;
            if (responseStart > w) {
                // Bytes after a gap would sit at the wrong stream offsets: drop
                // this answer and ask again from the first missing byte.
                logLine("http: odpoved zacina na %llu, cekano %llu - mezera v datech (%s)",
                        static_cast<unsigned long long>(responseStart), static_cast<unsigned long long>(w),
                        displayName_.c_str());
                slot.cancel();
                ++failures;
                continue;
            }
        }
        uint64_t received = 0;
        uint64_t stored = 0;
        while (!stopped_.load()) {
            std::shared_ptr<AsyncHttp> h = slot.current();
            uint32_t count = 0;
            if (!h || !h->queryDataAvailable(&count) || count == 0) break;
            const uint32_t k = std::min(count, kMaxPieceBytes);
            if (buffer.size() < k) buffer.resize(k);
            uint32_t got = 0;
            if (!h->readData(buffer.data(), k, &got) || got == 0) break;
            const uint64_t d = std::min<uint64_t>(got, skip);
            // Skipped bytes count as received, because the sum is compared with the end of the
            // response's range.
            received += got;
            if (got > d) {
                if (!ringWrite(buffer.data() + d, got - d)) break;
                stored += got - d;
            }
            skip -= d;
        }
        slot.cancel();
        if (stopped_.load()) break;
        // Only real progress clears the count, so a server that drops each connection after a few
        // bytes still reaches the limit.
        if (stored >= kProgressBytes) failures = 0;
        const uint64_t t = writtenBytes();
        if (!live_ && t >= static_cast<uint64_t>(size_)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            dataCondition_.notify_all();
            break;
        }
        // A range delivered in full is no failure even if the resource goes on; the next pass asks
        // for the rest. An unknown end always counts as a drop.
        if (responseExpectedEnd == -1 || responseStart + received < static_cast<uint64_t>(responseExpectedEnd)) {
            ++failures;
            logLine("http: vypadek proudu na %llu (%s)", static_cast<unsigned long long>(t), displayName_.c_str());
        }
    }
    { std::lock_guard<std::mutex> lock(mutex_); }
    dataCondition_.notify_all();
}

}  // namespace net
