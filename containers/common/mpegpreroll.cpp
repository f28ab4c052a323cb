/*
 * Derives a seek's lead-in from the frame size, rounding up: 417 bytes give 1 + ceil(511 / 377) =
 * 3 frames.
 */
#include "containers/common/mpegpreroll.h"

uint64_t mpegSeekPrerollFrames(uint64_t frameBytes) {
    const uint64_t mainData = frameBytes > 40 ? frameBytes - 40 : 1;
    return 1 + (kMpegReservoirBytes + mainData - 1) / mainData;
}
