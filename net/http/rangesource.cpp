/*
 * Serves reads at any offset by downloading fixed blocks ahead of the reader on one background
 * thread. read publishes its block number, wakes prefetchLoop and waits in the shared store; the
 * loop picks the first missing block, fetchBlock claims it and fetchInto fills it from the open
 * answer or a new Range request. mutex_ guards readerBlock_ and errorText_. It may be held when
 * the store is called, so code running under the store's lock must not take it and tests the
 * atomics stopped_ and failed_ instead.
 */
#include "net/http/rangesource.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "platform/clock.h"

namespace net {

namespace {
constexpr uint64_t kMaxReadBytes = 64ull << 20;
constexpr uint32_t kMaxPieceBytes = 1u << 20;
// Half the store's 96 blocks, 12 MiB ahead, which leaves room for blocks already read.
constexpr uint64_t kPrefetchWindow = 48;
constexpr int64_t kExpectsMoreMs = 500;
// wake_ is not signalled when another source finishes or abandons a block in the shared store, so
// the loop looks again after this time.
constexpr int64_t kPrefetchIdleMs = 100;
}  // namespace

HttpRangeSource::HttpRangeSource(std::unique_ptr<HttpConnection> connection, const HttpResponseInfo& probe,
                                 const std::string& address, std::string displayName)
    : connection_(std::move(connection)),
      size_(static_cast<uint64_t>(std::max<int64_t>(0, probe.total))),
      validator_(probe.validator),
      displayName_(std::move(displayName)) {
    responseEnd_ = probe.rangeEnd < 0 ? size_ : std::min(size_, static_cast<uint64_t>(probe.rangeEnd));
    store_ = sharedStoreFor(address, size_, validator_);
    if (responseEnd_ == 0) connection_->currentRequest.cancel();
    // Started last, because the loop uses store_ and the answer's bounds at once.
    prefetchThread_ = std::thread([this] { prefetchLoop(); });
}

HttpRangeSource::~HttpRangeSource() {
    stop();
    if (prefetchThread_.joinable()) prefetchThread_.join();
}

// With 600,000 bytes, block 2 starts at 524,288 and has 75,712. A block beyond the end would make
// the subtraction wrap.
uint64_t HttpRangeSource::blockLength(uint64_t block) const {
    return std::min(size_ - (block << kBlockShift), kBlockSize);
}

uint64_t HttpRangeSource::read(uint64_t offset, void* destination, uint64_t length) {
    if (destination == nullptr || length == 0 || offset >= size_) return 0;
    const uint64_t n = std::min({length, kMaxReadBytes, size_ - offset});
    uint64_t done = 0;
    auto* out = static_cast<uint8_t*>(destination);
    while (true) {
        const uint64_t position = offset + done;
        const uint64_t b = position >> kBlockShift;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readerBlock_ = b;
        }
        wake_.notify_one();
        const Block bytes =
            store_->waitForBlock(b, readWait_.load(), [this] { return stopped_.load() || failed_.load(); });
        // A stop returns 0 even when part was copied; a timeout or a permanent failure below
        // returns that part.
        if (stopped_.load()) return 0;
        if (!bytes) {
            if (!failed_.load()) expectsMoreUntil_.store(platform::monotonicMs() + kExpectsMoreMs);
            return done;
        }
        // Position 300,000 lies in block 1 at 37,856. The shared pointer keeps the bytes alive
        // during the copy even if the store evicts the block.
        const uint64_t within = position & (kBlockSize - 1);
        if (within >= bytes->size()) return done;
        const uint64_t k = std::min<uint64_t>(bytes->size() - within, n - done);
        std::memcpy(out + done, bytes->data() + within, k);
        done += k;
        if (done >= n) return done;
    }
}

std::string HttpRangeSource::errorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!errorText_.empty()) return errorText_;
    return stopped_.load() ? "zastaveno" : "";
}

// The flag goes first, so whoever is woken sees it. Passing through mutex_ closes the gap between
// the loop's test and its sleep, and the cancel comes last to break off a transfer in progress.
void HttpRangeSource::stop() {
    stopped_.store(true);
    { std::lock_guard<std::mutex> lock(mutex_); }
    store_->wake();
    wake_.notify_all();
    connection_->currentRequest.cancel();
}

std::string HttpRangeSource::describe() const {
    return displayName_ + " [range " + std::to_string(size_) + " B]";
}

int64_t HttpRangeSource::availableBytes(uint64_t offset) const {
    if (offset >= size_) return 0;
    const uint64_t first = offset >> kBlockShift;
    const uint64_t k = store_->contiguousFrom(first, lastBlock());
    if (k == 0) return 0;
    // With 600,000 bytes, offset 300,000 and blocks 1 and 2 present, the run ends at 786,432, cut
    // to 600,000, so 300,000 are available.
    const uint64_t end = std::min(size_, (first + k) << kBlockShift);
    return static_cast<int64_t>(end - offset);
}

bool HttpRangeSource::expectsMoreData() const { return platform::monotonicMs() < expectsMoreUntil_.load(); }

// Needs mutex_ held. A missing block that is in flight elsewhere is waited for, not skipped, which
// keeps downloads in order on the open answer.
bool HttpRangeSource::nextPrefetchBlock(uint64_t& block) {
    if (size_ == 0 || readerBlock_ > lastBlock()) return false;
    const auto missing = store_->firstMissing(readerBlock_, std::min(readerBlock_ + kPrefetchWindow, lastBlock()));
    if (!missing || missing->inFlight) return false;
    block = missing->block;
    return true;
}

void HttpRangeSource::prefetchLoop() {
    while (true) {
        uint64_t block = 0;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            uint64_t probe = 0;
            platform::waitUntilMs(wake_, lock, platform::monotonicMs() + kPrefetchIdleMs, [&] {
                return stopped_.load() || failed_.load() || nextPrefetchBlock(probe);
            });
            if (stopped_.load() || failed_.load()) break;
            // Asked again because the wait may have ended by time alone.
            have = nextPrefetchBlock(block);
        }
        if (have && !fetchBlock(block)) break;
    }
    connection_->currentRequest.cancel();
    store_->wake();
}

bool HttpRangeSource::fetchBlock(uint64_t block) {
    // Another source of the same resource may have claimed or stored the block since the search;
    // true sends the loop on to look again.
    if (!store_->beginFetch(block)) return true;
    std::vector<uint8_t> buffer = store_->takeBuffer(blockLength(block));
    const bool result = fetchInto(block, buffer);
    // Comes after the block is stored, so no other source finds it both missing and unclaimed and
    // downloads it twice. After a failure this frees it for another source.
    store_->endFetch(block);
    return result;
}

bool HttpRangeSource::fetchInto(uint64_t block, std::vector<uint8_t>& buffer) {
    const uint64_t start = block << kBlockShift;
    const uint64_t len = buffer.size();
    uint64_t done = 0;
    uint32_t failures = 0;  // of this block; progress within it does not reset the count
    RequestSlot& slot = connection_->currentRequest;
    while (done < len) {
        if (stopped_.load()) return false;
        std::shared_ptr<AsyncHttp> h = slot.current();
        const uint64_t pos = start + done;
        // An answer can be continued if its next byte is the one wanted and it has bytes left;
        // after a seek the rest is dropped.
        if (h && (pos != responsePosition_ || responsePosition_ >= responseEnd_)) {
            slot.cancel();
            h.reset();
        }
        if (!h) {
            if (failures >= kRetryGiveUp) {
                failPermanently(giveUpText(failures));
                return false;
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                waitRetryDelay(failures, displayName_, wake_, lock, stopped_);
            }
            if (stopped_.load()) return false;
            const HttpResponseInfo answer = connection_->sendWithRedirects(static_cast<int64_t>(pos), &stopped_);
            if (stopped_.load()) return false;
            if (!answer.ok) {
                if (answer.permanent) {
                    failPermanently(answer.error);
                    return false;
                }
                ++failures;
                logLine("http: pozadavek od %llu selhal (%s): %s", static_cast<unsigned long long>(pos),
                        displayName_.c_str(), answer.error.c_str());
                continue;
            }
            // Blocks of two versions must not mix, and the store was chosen by the old size and
            // validator, so there is no retry.
            if (answer.total != static_cast<int64_t>(size_) || (!validator_.empty() && answer.validator != validator_)) {
                slot.cancel();
                failPermanently("server pri obnove Range zmenil delku nebo verzi souboru");
                return false;
            }
            // A full 200 answer has rangeStart 0, so it passes for pos 0 and is caught here for a
            // later one.
            if (answer.rangeStart != pos) {
                slot.cancel();
                failPermanently("server ignoroval Range: odpoved zacina na " + std::to_string(answer.rangeStart) +
                                " misto " + std::to_string(pos));
                return false;
            }
            responsePosition_ = pos;
            responseEnd_ = answer.rangeEnd < 0 ? size_ : std::min(size_, static_cast<uint64_t>(answer.rangeEnd));
            // An answer without usable bytes counts as a failure, which keeps the loop from asking
            // without limit.
            if (responseEnd_ <= pos) {
                slot.cancel();
                ++failures;
                continue;
            }
            if (validator_.empty() && !warnedAboutValidator_) {
                logLine("http: navazuji Range bez validatoru puvodni odpovedi (%s)", displayName_.c_str());
                warnedAboutValidator_ = true;
            }
            h = slot.current();
            if (!h) return false;
            if (failures > 0)
                logLine("http: spojeni obnoveno od %llu (%s)", static_cast<unsigned long long>(pos),
                        displayName_.c_str());
        }
        // A read waits for the next bytes itself, so no query goes before it:
        // each piece costs one call to the request layer instead of two.
        const uint32_t k =
            static_cast<uint32_t>(std::min<uint64_t>({kMaxPieceBytes, len - done, responseEnd_ - responsePosition_}));
        uint32_t got = 0;
        // A successful read of 0 bytes is a break too, as the answer still owes some. What arrived
        // is kept: after 100,000 bytes of block 1 the next request starts at 362,144.
        if (h->readData(buffer.data() + done, k, &got) && got > 0) {
            done += got;
            responsePosition_ += got;
            continue;
        }
        if (stopped_.load()) return false;
        slot.cancel();
        ++failures;
        logLine("http: vypadek prenosu na %llu (%s)", static_cast<unsigned long long>(pos), displayName_.c_str());
    }
    // An answer with bytes left stays open for the next block.
    if (responsePosition_ >= responseEnd_) slot.cancel();
    store_->store(block, std::move(buffer));
    return true;
}

void HttpRangeSource::failPermanently(const std::string& text) {
    {
        // The first text stays, and it is set before failed_ so that a reader who sees the flag
        // finds the reason.
        std::lock_guard<std::mutex> lock(mutex_);
        if (errorText_.empty()) errorText_ = text;
    }
    failed_.store(true);
    store_->wake();
    logLine("http: trvala chyba (%s): %s", displayName_.c_str(), text.c_str());
}

}  // namespace net
