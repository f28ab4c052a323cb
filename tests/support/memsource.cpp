/*
 * Serves reads from immutable in-memory media and hands such sources out by address through the
 * test opener hook. Registering an address writes an entry into a map guarded by a mutex; an open
 * looks the entry up, counts itself, copies what it needs under the lock and builds the source
 * after releasing it. Media and counters are held by shared pointer, so an in-memory source keeps
 * working after its entry is replaced or the opener is gone.
 */
#include "memsource.h"

#include <algorithm>
#include <cstring>

#include "net/opener.h"

namespace testutil {

MemoryByteSource::MemoryByteSource(std::shared_ptr<const MemoryMedia> media, std::shared_ptr<MemoryStats> stats,
                                   std::string name)
    : media_(std::move(media)), stats_(std::move(stats)), name_(std::move(name)) {
    ++stats_->live;
}

MemoryByteSource::~MemoryByteSource() { --stats_->live; }

uint64_t MemoryByteSource::read(uint64_t offset, void* destination, uint64_t length) {
    // Counted before the checks, so refused and empty reads show up in the statistics too.
    ++stats_->reads;
    if (destination == nullptr || length == 0 || failed()) return 0;
    const MemoryMedia& m = *media_;
    if (offset >= m.size) return 0;
    // Since offset < size here, the subtraction cannot wrap, whereas offset + length could for a
    // huge length.
    uint64_t n = std::min(length, m.size - offset);
    if (m.maxReadBytes > 0) n = std::min(n, m.maxReadBytes);
    // Uses the clamped length: with failFrom 100, 50 bytes at offset 50 still pass, while 50 at 51
    // copy nothing and leave the source failed for good.
    if (offset + n > m.failFrom) {
        failed_.store(true);
        return 0;
    }
    auto* out = static_cast<uint8_t*>(destination);
    // A read may straddle the prefix end: with a 10-byte prefix, 8 bytes at offset 6 take 4 from
    // the prefix, then the pattern is asked for offsets 10 to 13.
    const uint64_t real = offset < m.prefix.size() ? std::min<uint64_t>(n, m.prefix.size() - offset) : 0;
    if (real > 0) std::memcpy(out, m.prefix.data() + offset, real);
    for (uint64_t i = real; i < n; ++i) out[i] = m.pattern ? m.pattern(offset + i) : 0;
    stats_->bytesRead += n;
    return n;
}

int64_t MemoryByteSource::size() const { return media_->knownSize ? static_cast<int64_t>(media_->size) : -1; }

std::string MemoryByteSource::errorText() const {
    if (failed_.load()) return "chyba cteni: memory";
    return stopped_.load() ? "zastaveno" : "";
}

std::unique_ptr<io::ByteSource> memorySource(std::string bytes, bool knownSize) {
    auto media = std::make_shared<MemoryMedia>();
    // The size must be taken before the move empties bytes.
    media->size = bytes.size();
    media->prefix = std::move(bytes);
    media->knownSize = knownSize;
    return std::make_unique<MemoryByteSource>(media, std::make_shared<MemoryStats>());
}

MemoryOpener::MemoryOpener() {
    // The hook captures this, so it must not outlive the object; the destructor clears it before
    // the members are destroyed.
    setTestByteSourceOpener(
        [this](const std::string& address, std::unique_ptr<io::ByteSource>& out) { return open(address, out); });
}

MemoryOpener::~MemoryOpener() { setTestByteSourceOpener(nullptr); }

MemoryOpener::Entry& MemoryOpener::entryFor(const std::string& address) {
    Entry& e = entries_[address];
    // The fresh entry brings its own counters. Sources opened earlier keep counting into the old
    // ones, which stats() no longer reaches.
    e = Entry{};
    return e;
}

void MemoryOpener::add(const std::string& address, std::string bytes, bool knownSize) {
    MemoryMedia media;
    media.size = bytes.size();
    media.prefix = std::move(bytes);
    media.knownSize = knownSize;
    addMedia(address, std::move(media));
}

void MemoryOpener::addSparse(const std::string& address, std::string prefix, uint64_t size, BytePattern pattern,
                             bool knownSize) {
    MemoryMedia media;
    media.size = std::max<uint64_t>(size, prefix.size());
    media.prefix = std::move(prefix);
    media.pattern = std::move(pattern);
    media.knownSize = knownSize;
    addMedia(address, std::move(media));
}

void MemoryOpener::addMedia(const std::string& address, MemoryMedia media) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryFor(address).media = std::make_shared<const MemoryMedia>(std::move(media));
}

void MemoryOpener::addSource(const std::string& address, Factory factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    entryFor(address).factory = std::move(factory);
}

void MemoryOpener::addMissing(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An entry with neither media nor factory is what marks the address as missing.
    entryFor(address);
}

bool MemoryOpener::open(const std::string& address, std::unique_ptr<io::ByteSource>& out) {
    std::shared_ptr<const MemoryMedia> media;
    std::shared_ptr<MemoryStats> stats;
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(address);
        if (it == entries_.end()) {
            // rfind with position 0 is a prefix test. Returning false means the address is not
            // claimed here.
            if (address.rfind("mem://", 0) != 0) return false;
            // The empty entry gives the failed open a counter that stats() can report.
            it = entries_.emplace(address, Entry{}).first;
        }
        ++it->second.stats->opens;
        media = it->second.media;
        stats = it->second.stats;
        factory = it->second.factory;
    }
    // Runs without the lock because a factory is arbitrary code: if it called back into this
    // opener, the non-recursive mutex would deadlock.
    if (factory) {
        out = factory();
    } else if (media) {
        out = std::make_unique<MemoryByteSource>(media, stats, address);
    }
    // True means claimed, not opened: for a missing address out stays as the caller passed it.
    return true;
}

MemoryOpener::Counts MemoryOpener::stats(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end()) return {};
    const MemoryStats& s = *it->second.stats;
    // Each counter is loaded atomically but not the four together, so a concurrent read can fall
    // between the loads.
    return Counts{s.opens.load(), s.reads.load(), s.bytesRead.load(), s.live.load()};
}

}  // namespace testutil
