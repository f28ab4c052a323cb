#include "fuzz/readers.h"

#include <utility>

namespace fuzz {

testutil::MemoryMedia inputMedia(uint8_t arrival, std::string bytes) {
    testutil::MemoryMedia media;
    media.size = bytes.size();
    media.prefix = std::move(bytes);
    media.knownSize = arrival == 0;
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

}  // namespace fuzz
