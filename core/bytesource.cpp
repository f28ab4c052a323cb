/*
 * Answers reads at absolute offsets from an open local file or from a window of another source,
 * and derives an identity for a local file. A window read shifts the offset, trims the length and
 * passes the call to the inner source, which alone holds the failure and stop state. The file
 * source runs its reads one at a time under a mutex that also guards the error text;
 * queryFileIdentity takes the same mutex.
 */
#include "core/bytesource.h"

#include <limits>

#include "core/text.h"

namespace io {

FileByteSource::FileByteSource(platform::UniqueFd file, int64_t size, std::u16string path)
    : file_(std::move(file)), size_(size), path_(std::move(path)) {}

void FileByteSource::fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    failed_.store(true);
}

uint64_t FileByteSource::read(uint64_t offset, void* destination, uint64_t length) {
    if (destination == nullptr || length == 0 || stopped_.load()) return 0;
    std::lock_guard<std::mutex> lock(lock_);
    if (!file_) return 0;
    // The offset must be a valid signed 64-bit file position, as a seek would need.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail("fseek selhal");
        return 0;
    }
    // A larger request gets a short count: asked for 100 MiB, one call copies at most 64 MiB and
    // the caller continues from there.
    if (length > kMaxLocalRead) length = kMaxLocalRead;
    int err = 0;
    const int64_t n = platform::readAt(file_.get(), destination, static_cast<size_t>(length), offset, &err);
    // Only a negative result is a failure; 0 at the end of the file leaves failed() false.
    if (n < 0) {
        fail("chyba cteni: " + platform::errorText(err));
        return 0;
    }
    return static_cast<uint64_t>(n);
}

std::string FileByteSource::errorText() const {
    std::lock_guard<std::mutex> lock(lock_);
    if (!error_.empty()) return error_;
    return stopped_.load() ? "zastaveno" : "";
}

std::string FileByteSource::describe() const { return wideToUtf8(path_); }

FileRangeByteSource::FileRangeByteSource(std::unique_ptr<ByteSource> inner, const CutOut& window)
    : inner_(std::move(inner)), window_(window) {}

uint64_t FileRangeByteSource::read(uint64_t offset, void* destination, uint64_t length) {
    // This test must come before the subtraction, which would wrap for an offset past the window.
    if (offset >= window_.length || length == 0) return 0;
    const uint64_t left = window_.length - offset;
    // A window that would reach past the end of the 64-bit offsets reads nothing.
    if (window_.offset > std::numeric_limits<uint64_t>::max() - offset) return 0;
    // With a window of 50 bytes at 1000, a read of 20 at offset 40 becomes a read of 10 at 1040.
    return inner_->read(window_.offset + offset, destination, length < left ? length : left);
}

}  // namespace io

std::unique_ptr<io::ByteSource> makeFileByteSource(platform::UniqueFd file, int64_t size, const std::u16string& path) {
    return std::make_unique<io::FileByteSource>(std::move(file), size, path);
}

std::unique_ptr<io::ByteSource> makeFileRangeByteSource(std::unique_ptr<io::ByteSource> inner, const CutOut& window) {
    return std::make_unique<io::FileRangeByteSource>(std::move(inner), window);
}

bool queryFileIdentity(const io::ByteSource* source, FileIdentity* out) {
    // The cast gives null for a null source and for a window, so a file inside an archive has no
    // identity here.
    const auto* file = dynamic_cast<const io::FileByteSource*>(source);
    if (file == nullptr || out == nullptr) return false;
    std::lock_guard<std::mutex> lock(file->lock_);
    platform::FileInfo info;
    if (!file->file_ || !platform::statFd(file->file_.get(), info)) return false;
    if (info.changeTicks == 0 || info.size < 0 || info.size != file->size_) return false;
    FileIdentity id;
    id.volumeSerial = info.device;
    id.size = file->size_;
    // The inode goes in lowest byte first, so 0x0102 is stored as 02 01 00 and so on; the upper
    // eight bytes of fileId stay zero.
    for (size_t i = 0; i < 8; ++i) id.fileId[i] = static_cast<uint8_t>(info.inode >> (8 * i));
    id.lastWrite = info.lastWriteTicks;
    id.changeTime = info.changeTicks;
    *out = id;
    return true;
}
