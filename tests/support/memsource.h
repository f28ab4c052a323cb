#pragma once
// In-memory byte sources for the media tests, and the opener seam that hands
// them out by address.
//
//     testutil::MemoryOpener opener;                 // installed while it lives
//     opener.add("mem://song.mkv", bytes);           // known size
//     opener.add("mem://live.ts", bytes, false);     // size() answers -1
//     opener.addSparse("mem://big.avi", header, 2ull << 30);  // 2 GiB, costs nothing
//     ... code under test calls openByteSource / openByteReader on the address ...
//     EXPECT_EQ(opener.opens("mem://song.mkv"), 3);
//     EXPECT_EQ(opener.stats("mem://song.mkv").reads, 12u);
//
// Every open of a registered address gets a fresh MemoryByteSource over the
// same bytes (so a reader that reopens its address sees what a real reopen
// gives) and counts one open. Any address text can be registered, also
// "http://memory.test/x" forms, which the pipeline treats as stream addresses
// (no local sniff, the remote sniff through openByteSource). Every "mem://"
// address belongs to the opener: one that is not registered fails to open
// (and counts as an open). Other addresses that are not registered go to the
// real opener.
//
// addSource registers a factory instead of bytes, for sources of another kind
// (such as ScriptedStream::open, tests/support/scriptedstream.h).
//
// Only one MemoryOpener may live at a time.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytesource.h"

namespace testutil {

// The byte at an offset beyond a sparse source's real prefix.
using BytePattern = std::function<uint8_t(uint64_t offset)>;

// What one address holds: a real prefix and, up to size, a pattern behind it.
struct MemoryMedia {
    std::string prefix;
    uint64_t size = 0;         // at least prefix.size()
    BytePattern pattern;       // empty: zeros
    bool knownSize = true;     // false: size() answers -1
    bool seekable = true;      // what isSeekable() answers
    uint64_t maxReadBytes = 0;  // above 0: no read copies more (short reads)
    uint64_t failFrom = UINT64_MAX;  // a read that reaches this offset fails the source
};

// Counts shared by every source opened from one address.
struct MemoryStats {
    std::atomic<int> opens{0};
    std::atomic<uint64_t> reads{0};      // read calls, empty ones included
    std::atomic<uint64_t> bytesRead{0};  // bytes copied
    std::atomic<int> live{0};            // sources not yet destroyed
};

// One opened in-memory source.
class MemoryByteSource : public io::ByteSource {
public:
    MemoryByteSource(std::shared_ptr<const MemoryMedia> media, std::shared_ptr<MemoryStats> stats,
                     std::string name = "memory");
    ~MemoryByteSource() override;

    uint64_t read(uint64_t offset, void* destination, uint64_t length) override;
    int64_t size() const override;
    bool isSeekable() const override { return media_->seekable; }
    bool failed() const override { return failed_.load() || stopped_.load(); }
    std::string errorText() const override;
    void stop() override { stopped_.store(true); }
    std::string describe() const override { return name_; }

private:
    std::shared_ptr<const MemoryMedia> media_;
    std::shared_ptr<MemoryStats> stats_;
    std::string name_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
};

// A source made from the bytes alone (no opener), for direct tests.
std::unique_ptr<io::ByteSource> memorySource(std::string bytes, bool knownSize = true);

class MemoryOpener {
public:
    using Factory = std::function<std::unique_ptr<io::ByteSource>()>;

    MemoryOpener();   // installs the seam
    ~MemoryOpener();  // removes it
    MemoryOpener(const MemoryOpener&) = delete;
    MemoryOpener& operator=(const MemoryOpener&) = delete;

    // Registers (or replaces) what the address holds; the counts start at 0.
    void add(const std::string& address, std::string bytes, bool knownSize = true);
    void addSparse(const std::string& address, std::string prefix, uint64_t size, BytePattern pattern = {},
                   bool knownSize = true);
    void addMedia(const std::string& address, MemoryMedia media);
    void addSource(const std::string& address, Factory factory);
    // The address stays claimed but every open fails.
    void addMissing(const std::string& address);

    // A snapshot of the address's counts; zeros for an unknown address.
    struct Counts {
        int opens = 0;
        uint64_t reads = 0;
        uint64_t bytesRead = 0;
        int live = 0;  // sources of the address not yet destroyed
    };
    Counts stats(const std::string& address) const;
    int opens(const std::string& address) const { return stats(address).opens; }

private:
    struct Entry {
        std::shared_ptr<const MemoryMedia> media;
        Factory factory;
        std::shared_ptr<MemoryStats> stats = std::make_shared<MemoryStats>();
    };
    bool open(const std::string& address, std::unique_ptr<io::ByteSource>& out);
    Entry& entryFor(const std::string& address);  // lock held

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace testutil
