#pragma once
// The 4-byte header of one 188-byte transport stream packet, with the span of
// its payload after the adaptation field.
#include <cstddef>
#include <cstdint>

constexpr size_t kTsPacketBytes = 188;
constexpr uint8_t kTsSyncByte = 0x47;

struct TsPacketHeader {
    bool transportError = false;
    bool unitStart = false;  // payload_unit_start_indicator
    int32_t pid = 0;
    uint8_t scrambling = 0;  // transport_scrambling_control
    bool hasAdaptation = false;
    bool hasPayload = false;
    size_t payloadOffset = 4;  // 4, or 5 + adaptation_field_length
};

// The header of the 188-byte packet at packet (its first byte the sync byte).
// False when the first byte is not 0x47.
bool parseTsPacketHeader(const uint8_t* packet, TsPacketHeader& out);

// The payload of a packet whose header was read: false (nothing to take) for a
// transport error, scrambling, no payload, an adaptation field that reaches
// past the packet or fills it. Otherwise payload and size span the bytes after
// the header and the adaptation field.
bool tsPacketPayload(const uint8_t* packet, const TsPacketHeader& header, const uint8_t*& payload, size_t& size);
