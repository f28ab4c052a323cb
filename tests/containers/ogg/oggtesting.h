#pragma once
// Fixtures and helpers of the Ogg reader tests.
#include <ogg/ogg.h>

#include <cstdint>
#include <string>

#include "media.h"
#include "testutil.h"

namespace oggtest {

// An Ogg Opus file made by ffmpeg from a lavfi source; the serial numbers are
// fixed (bitexact), so serialOffset tells two files apart.
inline std::string opusFile(const std::string& name, const std::string& source, const std::string& extra = "",
                            int serialOffset = 0) {
    return testutil::mediaFixture(name, "-f lavfi -i " + source + " " + extra +
                                            " -c:a libopus -fflags +bitexact -serial_offset " +
                                            std::to_string(serialOffset));
}

inline std::string vorbisFile(const std::string& name, const std::string& source, const std::string& extra = "",
                              int serialOffset = 0) {
    return testutil::mediaFixture(name, "-f lavfi -i " + source + " " + extra +
                                            " -c:a libvorbis -fflags +bitexact -serial_offset " +
                                            std::to_string(serialOffset));
}

// Rewrites the first page's body bytes [at, at + 2) with a little-endian
// value and sets the page checksum again, so that libogg accepts the page.
inline std::string patchFirstPage(std::string file, size_t at, uint16_t value) {
    auto* bytes = reinterpret_cast<unsigned char*>(file.data());
    const size_t segments = bytes[26];
    const size_t headerLength = 27 + segments;
    size_t bodyLength = 0;
    for (size_t i = 0; i < segments; ++i) bodyLength += bytes[27 + i];
    bytes[headerLength + at] = static_cast<unsigned char>(value & 0xFF);
    bytes[headerLength + at + 1] = static_cast<unsigned char>(value >> 8);
    ogg_page page{bytes, static_cast<long>(headerLength), bytes + headerLength, static_cast<long>(bodyLength)};
    ogg_page_checksum_set(&page);
    return file;
}

}  // namespace oggtest
