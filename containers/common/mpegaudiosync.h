#pragma once
// The search for MPEG-audio frame headers that the MP4, AVI and MPEG-TS/PS
// readers share.
#include <cstddef>
#include <cstdint>

// Offset of the first valid MPEG-audio frame header (the 11-bit sync, a layer
// and a version that are not reserved, a bitrate index other than 15 and a
// sample-rate index other than 3) among the bytes; -1 when there is none or
// bytes is null.
int32_t findMpegAudioSync(const uint8_t* bytes, size_t length);
