/*
 * Reads the fixed header fields in order, checks the channel count against the mapping family,
 * then takes the stream layout from the packet or, for family 0, fills in the implied one. Fields
 * may already be set when a later check fails, so callers must test ok before using them.
 */
#include "containers/ogg/opushead.h"

#include <cmath>
#include <cstring>

#include "core/cursor.h"

namespace {

bool channelsAllowed(int32_t family, int32_t channels) {
    if (family == 0) return channels <= 2;
    if (family == 1) return channels <= kOpusMaxChannelsFamily1;
    return channels <= kOpusMaxChannels;
}

}  // namespace

OpusHeadInfo parseOpusHead(const uint8_t* packet, int32_t length) {
    OpusHeadInfo info;
    // The fixed part is 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes.
    if (packet == nullptr || length < 19 || std::memcmp(packet, "OpusHead", 8) != 0) return info;
    ByteCursor cur(packet, static_cast<size_t>(length));
    uint8_t channels = 0;
    uint8_t family = 0;
    uint16_t preSkip = 0;
    uint16_t q = 0;
    cur.skip(9);  // magic, version
    cur.u8(channels);
    cur.le16(preSkip);
    cur.skip(4);  // input sample rate
    cur.le16(q);
    cur.u8(family);
    if (!cur.ok() || channels == 0) return info;
    info.channels = channels;
    info.preSkip = preSkip;
    info.mappingFamily = family;
    // Output gain in Q7.8 dB.
    info.gain = std::pow(10.0f, static_cast<float>(static_cast<int16_t>(q)) / 256.0f / 20.0f);
    if (!channelsAllowed(family, channels)) return info;

    if (family != 0) {
        // Two count bytes and one mapping byte per channel follow the fixed part, so six channels
        // need 27 bytes.
        if (length < channels + 21) return info;
        uint8_t streams = 0;
        uint8_t coupled = 0;
        const uint8_t* map = nullptr;
        cur.u8(streams);
        cur.u8(coupled);
        cur.bytes(channels, map);
        if (!cur.ok() || streams == 0 || streams < coupled) return info;
        info.streams = streams;
        info.coupledStreams = coupled;
        std::memcpy(info.mapping.data(), map, channels);
    } else {
        info.streams = 1;
        info.coupledStreams = channels == 2 ? 1 : 0;
        info.mapping[0] = 0;
        info.mapping[1] = 1;
    }
    info.ok = true;
    return info;
}
