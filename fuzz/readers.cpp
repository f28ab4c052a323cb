/*
 * Turns fuzz input into something a reader can open: a source in memory, a registered address, or
 * a path to an in-memory file. The first two get their size and read limits from inputMedia. The
 * opener and the file are static and shared by later calls.
 */
#include "fuzz/readers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace fuzz {

testutil::MemoryMedia inputMedia(uint8_t arrival, std::string bytes) {
    testutil::MemoryMedia media;
    media.size = bytes.size();
    media.prefix = std::move(bytes);
    media.knownSize = arrival == 0;
    // Arrival 2 allows 1 byte a read and 255 allows 254.
    media.maxReadBytes = arrival > 1 ? arrival - 1u : 0u;
    return media;
}

std::unique_ptr<io::ByteSource> inputSource(uint8_t arrival, std::string bytes) {
    return std::make_unique<testutil::MemoryByteSource>(
        std::make_shared<const testutil::MemoryMedia>(inputMedia(arrival, std::move(bytes))),
        std::make_shared<testutil::MemoryStats>(), "fuzz input");
}

void serveInput(const std::string& address, uint8_t arrival, std::string bytes) {
    static testutil::MemoryOpener opener;  // lives until the process ends
    opener.addMedia(address, inputMedia(arrival, std::move(bytes)));
}

std::string serveLocalFile(const std::string& bytes) {
    static const int fd = memfd_create("zorv-fuzz-input", MFD_CLOEXEC);  // lives until the process ends
    if (fd < 0) broken("no in-memory file");
    // Without this the tail of a longer earlier input would remain after a shorter one.
    if (ftruncate(fd, 0) != 0) broken("the in-memory file cannot be emptied");
    for (size_t at = 0; at < bytes.size();) {
        // A write may be partial, so the loop goes on from the bytes already written.
        const ssize_t n = pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n <= 0) broken("the in-memory file cannot be written");
        at += static_cast<size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace fuzz

