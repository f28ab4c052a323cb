#pragma once
// Builds FLV files byte by byte for the FLV tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace flvtest {

inline void be(std::string& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 9-byte header (audio present) and the first PreviousTagSize.
inline std::string fileHeader(uint32_t dataOffset = 9) {
    std::string out = "FLV";
    out.push_back(1);
    out.push_back(4);
    be(out, dataOffset, 4);
    out.append(dataOffset > 9 ? dataOffset - 9 : 0, '\0');
    be(out, 0, 4);
    return out;
}

// One tag with its trailing PreviousTagSize.
inline std::string tag(uint8_t type, uint32_t timestampMs, const std::string& data) {
    std::string out;
    out.push_back(static_cast<char>(type));
    be(out, data.size(), 3);
    be(out, timestampMs & 0xFFFFFF, 3);
    out.push_back(static_cast<char>(timestampMs >> 24));
    be(out, 0, 3);
    out += data;
    be(out, 11 + data.size(), 4);
    return out;
}

inline std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// AAC audio data: the sound format byte (AAC, 44 kHz, 16-bit, stereo), the packet type.
inline std::string aacConfig(const std::vector<uint8_t>& asc) { return std::string("\xAF\x00", 2) + bytes(asc); }
inline std::string aacFrame(const std::string& raw) { return std::string("\xAF\x01", 2) + raw; }
// MP3 audio data: the sound format byte, then MPEG-audio frames.
inline std::string mp3Data(const std::string& frames) { return std::string("\x2F", 1) + frames; }

inline std::string amfNumber(double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, 8);
    std::string out(1, '\0');
    be(out, bits, 8);
    return out;
}

// An "onMetaData" script tag body holding a duration.
inline std::string scriptWithDuration(double seconds) {
    std::string out = "\x02";
    be(out, 10, 2);
    out += "onMetaData";
    out.push_back(0x08);
    be(out, 1, 4);
    be(out, 8, 2);
    out += "duration";
    out += amfNumber(seconds);
    out += std::string("\x00\x00\x09", 3);
    return out;
}

}  // namespace flvtest
