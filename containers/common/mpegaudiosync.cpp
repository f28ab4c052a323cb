#include "containers/common/mpegaudiosync.h"

#include <algorithm>
#include <limits>

#include "decoders/esprobe.h"

int32_t findMpegAudioSync(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 4) return -1;
    // Offsets beyond what the answer can express are not searched.
    const size_t last = std::min<size_t>(length - 4, std::numeric_limits<int32_t>::max());
    for (size_t i = 0; i <= last; ++i) {
        if (bytes[i] == 0xFF && audio::isMpegAudioHeader(bytes + i)) return static_cast<int32_t>(i);
    }
    return -1;
}
