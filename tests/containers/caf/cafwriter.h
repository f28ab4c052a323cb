#pragma once
// Builds Core Audio Format files byte by byte for the CAF tests.
#include <cstdint>
#include <cstring>
#include <string>

namespace caftest {

inline void be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Desc {
    double rate = 44100;
    std::string formatId = "lpcm";
    uint32_t flags = 0;
    uint32_t bytesPerPacket = 4;
    uint32_t framesPerPacket = 1;
    uint32_t channels = 2;
    uint32_t bits = 16;
};

inline std::string fileHeader(uint16_t version = 1) {
    std::string out = "caff";
    be(out, version, 2);
    be(out, 0, 2);
    return out;
}

inline std::string chunk(const std::string& type, const std::string& body, int64_t size = INT64_MIN) {
    std::string out = type;
    be(out, static_cast<uint64_t>(size == INT64_MIN ? static_cast<int64_t>(body.size()) : size), 8);
    return out + body;
}

inline std::string descChunk(const Desc& d, size_t extra = 0) {
    std::string body;
    uint64_t rateBits = 0;
    std::memcpy(&rateBits, &d.rate, 8);
    be(body, rateBits, 8);
    body += d.formatId;
    be(body, d.flags, 4);
    be(body, d.bytesPerPacket, 4);
    be(body, d.framesPerPacket, 4);
    be(body, d.channels, 4);
    be(body, d.bits, 4);
    body.append(extra, '\0');
    return chunk("desc", body);
}

// The "data" chunk: the edit count, then the samples. size: the declared chunk
// size (INT64_MIN: the real one; -1: unknown).
inline std::string dataChunk(const std::string& samples, int64_t size = INT64_MIN) {
    return chunk("data", std::string(4, '\0') + samples, size);
}

inline std::string cafFile(const Desc& d, const std::string& samples) {
    return fileHeader() + descChunk(d) + dataChunk(samples);
}

}  // namespace caftest
