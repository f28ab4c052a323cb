#pragma once
// Helpers of the MPEG reader's tests: bytes written to a file and opened the
// way the reader opens a local address.
#include <memory>
#include <string>

#include "core/text.h"
#include "net/opener.h"
#include "testutil.h"

namespace mpegtest {

// A file of the given bytes in a temporary folder, removed with the object.
class BytesFile {
public:
    explicit BytesFile(const std::string& content, const std::string& name = "media.ts") : dir_("mpeg") {
        path_ = dir_.file(name);
        testutil::writeFile(path_, content);
    }
    const std::string& path() const { return path_; }
    std::u16string address() const { return utf8ToWide(path_); }
    ByteReader reader() const { return ByteReader{openFileByteSource(address()), 0}; }

private:
    testutil::TempDir dir_;
    std::string path_;
};

// The same bytes as a source that does not know its size (as a stream source).
class UnknownSizeSource : public io::ByteSource {
public:
    explicit UnknownSizeSource(std::unique_ptr<io::ByteSource> inner) : inner_(std::move(inner)) {}
    uint64_t read(uint64_t offset, void* destination, uint64_t length) override {
        return inner_->read(offset, destination, length);
    }
    int64_t size() const override { return -1; }
    bool isSeekable() const override { return false; }
    bool failed() const override { return inner_->failed(); }
    std::string errorText() const override { return inner_->errorText(); }
    void stop() override { inner_->stop(); }
    std::string describe() const override { return "stream"; }

private:
    std::unique_ptr<io::ByteSource> inner_;
};

inline ByteReader streamReader(const BytesFile& file) {
    return ByteReader{std::make_unique<UnknownSizeSource>(openFileByteSource(file.address())), 0};
}

}  // namespace mpegtest
