#pragma once
// The seek step that the readers of MPEG audio (Layers I to III) share: how far
// before the target's frame decoding starts again after the frame decoder was
// reset.
#include <cstdint>

// The most bytes of main data a Layer III frame takes from the frames before it
// (its bit reservoir, main_data_begin).
constexpr uint64_t kMpegReservoirBytes = 511;

// How many frames of frameBytes bytes a seek decodes before the frame that holds
// its target: one, because every layer's synthesis carries one frame into the
// next, and as many more as hold the 511 reservoir bytes at about frameBytes - 40
// bytes of main data each (after the header and the side information). The reader
// drops those frames by count, whatever they gave, so that a frame that gives no
// samples for want of its reservoir does not move the landing.
uint64_t mpegSeekPrerollFrames(uint64_t frameBytes);
