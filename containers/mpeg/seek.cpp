// Seeking: by byte bisection over the time stamps in file mode, through the
// source's own time seek in stream mode. Not built yet: every seek is refused.
#include "containers/mpeg/mpegts.h"

ma_result MpegTs::seekToFrame(uint64_t /*frame*/) {
    std::lock_guard<std::mutex> lock(mutex);
    return MA_INVALID_OPERATION;
}
