/*
 * Serves a string as a byte source, so that parsing code can run without a file. memReader copies
 * the string into a source owned by the returned ByteReader, so readers share no state. An unknown
 * size changes only what size() answers, -1; reads still end with the data.
 */
#pragma once
// TEMPORARY: an in-memory byte source until the shared test toolkit lands.
#include <cstring>
#include <memory>
#include <string>

#include "core/bytesource.h"
#include "net/opener.h"

namespace mkvtest {

class MemSource : public io::ByteSource {
public:
    explicit MemSource(std::string data, bool knownSize = true) : data_(std::move(data)), known_(knownSize) {}
    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        // Counted before the checks, so reads that return nothing count too.
        ++reads;
        if (offset >= data_.size() || destination == nullptr) return 0;
        // Reads are cut at the end: 5 bytes from offset 8 of 10 give 2.
        const uint64_t n = std::min<uint64_t>(length, data_.size() - offset);
        std::memcpy(destination, data_.data() + offset, n);
        return n;
    }
    int64_t size() const override { return known_ ? static_cast<int64_t>(data_.size()) : -1; }
    bool isSeekable() const override { return true; }
    bool failed() const override { return false; }
    std::string errorText() const override { return {}; }
    void stop() override {}
    std::string describe() const override { return "mem"; }
    int reads = 0;

private:
    std::string data_;
    bool known_;
};

inline ByteReader memReader(const std::string& data, bool knownSize = true) {
    ByteReader r;
    r.source = std::make_unique<MemSource>(data, knownSize);
    return r;
}

}  // namespace mkvtest
