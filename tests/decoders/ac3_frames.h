#pragma once
// Splits a raw AC-3 stream into its sync frames by the header's frame size.
#include <cstdint>
#include <string>
#include <vector>

#include "decoders/ac3header.h"

namespace ac3test {

using Frames = std::vector<std::vector<uint8_t>>;

// Stops at the first bytes that are not a whole AC-3 frame; `used` receives
// the number of bytes the frames cover.
inline Frames splitAc3Frames(const std::string& bytes, size_t* used = nullptr) {
    Frames frames;
    size_t pos = 0;
    while (pos + 8 <= bytes.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
        zdsp::Ac3BitReader r(p, bytes.size() - pos);
        zdsp::Ac3Header h;
        if (!r.readAc3Header(h) || pos + static_cast<size_t>(h.frameBytes) > bytes.size()) break;
        frames.emplace_back(p, p + h.frameBytes);
        pos += static_cast<size_t>(h.frameBytes);
    }
    if (used) *used = pos;
    return frames;
}

}  // namespace ac3test
