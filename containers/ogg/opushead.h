#pragma once
// The identification header of an Ogg Opus stream ("OpusHead", RFC 7845).
#include <array>
#include <cstdint>

struct OpusHeadInfo {
    int32_t channels = 0;
    int32_t preSkip = 0;  // 48 kHz frames to drop at the start
    int32_t mappingFamily = 0;
    int32_t streams = 0;
    int32_t coupledStreams = 0;
    std::array<uint8_t, 255> mapping{};
    float gain = 1.0f;  // linear
    bool ok = false;
};

// Most channels of each mapping family: family 0 is mono or stereo, family 1
// (the Vorbis layouts) holds at most 8 channels, and any other family at most
// the 254 channels a miniaudio data source can describe.
constexpr int32_t kOpusMaxChannelsFamily1 = 8;
constexpr int32_t kOpusMaxChannels = 254;

// Reads the header packet; ok is false when it is no acceptable OpusHead.
OpusHeadInfo parseOpusHead(const uint8_t* packet, int32_t length);
