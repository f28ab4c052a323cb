/*
 * Keeps downloaded blocks in memory so that sources of one resource can share them. A downloader
 * claims a block with beginFetch, fills a buffer from takeBuffer, hands it to store and finishes
 * with endFetch, while readers sleep in waitForBlock until the block or their own stop condition
 * arrives. One mutex guards the maps, the recency list and the spare buffers. sharedStoreFor gives
 * callers with an equal key the same live store.
 */
#include "net/http/blockcache.h"

#include <atomic>
#include <map>
#include <tuple>

#include "platform/clock.h"

namespace net {

namespace {
// Evicted block buffers kept for the next downloads.
constexpr size_t kSpareBuffers = 4;
}  // namespace

bool SharedStoreKey::operator<(const SharedStoreKey& other) const {
    return std::tie(url, totalSize, validator) < std::tie(other.url, other.totalSize, other.validator);
}

// Moves the block to the young end of recency_. The index holds list iterators, which stay valid
// while other entries are erased, so the list is not searched.
void SdilenaZasoba::touch(uint64_t block) {
    if (auto it = recencyIndex_.find(block); it != recencyIndex_.end()) recency_.erase(it->second);
    recency_.push_back(block);
    recencyIndex_[block] = std::prev(recency_.end());
}

bool SdilenaZasoba::contains(uint64_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.count(block) != 0;
}

bool SdilenaZasoba::beginFetch(uint64_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (blocks_.count(block) != 0) return false;
    return inFlight_.insert(block).second;
}

void SdilenaZasoba::store(uint64_t block, std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Made mutable so that its storage may be reused once evicted.
        blocks_[block] = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
        touch(block);
        // The new block sits at the back and is the last candidate; storing a 97th block drops the
        // one at the front.
        while (blocks_.size() > kStoreBlockLimit && !recency_.empty()) {
            const uint64_t oldest = recency_.front();
            recency_.pop_front();
            recencyIndex_.erase(oldest);
            auto it = blocks_.find(oldest);
            if (it == blocks_.end()) continue;
            // Only the store can hand out copies, under this lock, so a count
            // of one means no reader holds the block.
            if (it->second.use_count() == 1 && spare_.size() < kSpareBuffers) {
                // Pairs with the release of the last reader's reference: its
                // reads of the bytes end before the buffer is written again.
                std::atomic_thread_fence(std::memory_order_acquire);
                spare_.push_back(std::move(*std::const_pointer_cast<std::vector<uint8_t>>(it->second)));
            }
            blocks_.erase(it);
        }
    }
    changed_.notify_all();
}

std::vector<uint8_t> SdilenaZasoba::takeBuffer(size_t length) {
    std::vector<uint8_t> buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spare_.empty()) {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    buffer.resize(length);
    return buffer;
}

void SdilenaZasoba::endFetch(uint64_t block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.erase(block);
    }
    changed_.notify_all();
}

Block SdilenaZasoba::waitForBlock(uint64_t block, int64_t budgetMs, const std::function<bool()>& predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs under mutex_, so it must not call back into the store; whoever changes
    // what it reads has to call wake.
    auto ready = [&] { return predicate() || blocks_.count(block) != 0; };
    if (budgetMs < 0)
        changed_.wait(lock, ready);
    else
        platform::waitUntilMs(changed_, lock, platform::monotonicMs() + budgetMs, ready);
    // Looked up again because the wait may have ended through the predicate or the budget; a block
    // that is present is returned even then.
    auto it = blocks_.find(block);
    if (it == blocks_.end()) return nullptr;
    touch(block);
    return it->second;
}

uint64_t SdilenaZasoba::contiguousFrom(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t count = 0;
    for (uint64_t i = first; i <= last && blocks_.count(i) != 0; ++i) ++count;
    return count;
}

std::optional<SdilenaZasoba::Missing> SdilenaZasoba::firstMissing(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint64_t i = first; i <= last; ++i)
        if (blocks_.count(i) == 0) return Missing{i, inFlight_.count(i) != 0};
    return std::nullopt;
}

// Taking the lock first means a waiter has either not tested its predicate yet or is already
// asleep; without it the signal could fall between the two and be lost.
void SdilenaZasoba::wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
}

std::shared_ptr<SdilenaZasoba> sharedStoreFor(const std::string& url, uint64_t totalSize,
                                              const std::u16string& validator) {
    static std::mutex registryMutex;
    static std::map<SharedStoreKey, std::weak_ptr<SdilenaZasoba>> registryMap;
    auto* registry = &registryMap;
    std::lock_guard<std::mutex> lock(registryMutex);
    // Sweeps dead entries, since a weak reference to a make_shared object keeps its memory
    // allocated.
    for (auto it = registry->begin(); it != registry->end();) {
        if (it->second.expired())
            it = registry->erase(it);
        else
            ++it;
    }
    const SharedStoreKey key{validator, totalSize, url};
    auto& entry = (*registry)[key];
    // The last owner may let go after the sweep, so lock decides whether the store still lives.
    if (auto live = entry.lock()) return live;
    auto created = std::make_shared<SdilenaZasoba>();
    entry = created;
    return created;
}

}  // namespace net
