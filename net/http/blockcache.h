#pragma once
// The block store shared by every range source of one HTTP resource: fixed
// 256 KiB blocks, the set of blocks being downloaded, and a least-recently-used
// order that keeps at most 96 blocks. Stores are found through a process-wide
// registry of weak references, so a store lives as long as a source uses it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace net {

inline constexpr uint64_t kBlockShift = 18;
inline constexpr uint64_t kBlockSize = uint64_t{1} << kBlockShift;  // 262,144 bytes
inline constexpr size_t kStoreBlockLimit = 0x60;                    // 96 blocks, 24 MiB

using Block = std::shared_ptr<const std::vector<uint8_t>>;

class SdilenaZasoba {
public:
    bool contains(uint64_t block);
    // True when the caller should download the block (now marked in flight).
    bool beginFetch(uint64_t block);
    void store(uint64_t block, std::vector<uint8_t> bytes);
    // A download buffer of that length: the storage of an evicted block that no
    // reader still holds when there is one (its old bytes are to be overwritten),
    // else a new one.
    std::vector<uint8_t> takeBuffer(size_t length);
    void endFetch(uint64_t block);
    // budgetMs: negative waits without limit, 0 does not wait.
    Block waitForBlock(uint64_t block, int64_t budgetMs, const std::function<bool()>& predicate);
    uint64_t contiguousFrom(uint64_t first, uint64_t last);
    struct Missing {
        uint64_t block = 0;
        bool inFlight = false;
    };
    std::optional<Missing> firstMissing(uint64_t first, uint64_t last);
    void wake();

private:
    void touch(uint64_t block);  // lock held

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<uint64_t, Block> blocks_;
    std::unordered_set<uint64_t> inFlight_;
    std::list<uint64_t> recency_;
    std::unordered_map<uint64_t, std::list<uint64_t>::iterator> recencyIndex_;
    std::vector<std::vector<uint8_t>> spare_;
};

struct SharedStoreKey {
    std::u16string validator;
    uint64_t totalSize = 0;
    std::string url;
    bool operator<(const SharedStoreKey& other) const;
};

// The live store of that resource, or a new empty one registered under it.
std::shared_ptr<SdilenaZasoba> sharedStoreFor(const std::string& url, uint64_t totalSize,
                                              const std::u16string& validator);

}  // namespace net
