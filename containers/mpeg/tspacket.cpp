/*
 * Splits a packet header into its fields by masks and shifts, then uses them to decide whether the
 * packet has payload to take and where it lies.
 */
#include "containers/mpeg/tspacket.h"

#include "core/cursor.h"

bool parseTsPacketHeader(const uint8_t* packet, TsPacketHeader& out) {
    ByteCursor cur(packet, kTsPacketBytes);
    uint8_t sync = 0, control = 0;
    uint16_t pidField = 0;
    if (!cur.u8(sync) || sync != kTsSyncByte || !cur.be16(pidField) || !cur.u8(control)) return false;
    out.transportError = (pidField & 0x8000) != 0;
    out.unitStart = (pidField & 0x4000) != 0;
    out.pid = pidField & 0x1FFF;
    out.scrambling = static_cast<uint8_t>(control >> 6);
    out.hasAdaptation = (control & 0x20) != 0;
    out.hasPayload = (control & 0x10) != 0;
    // An adaptation length of 7 puts the payload at 12 and leaves 176 bytes; 183 gives 188, which
    // tsPacketPayload refuses. The offset is not checked here.
    out.payloadOffset = out.hasAdaptation ? 5 + static_cast<size_t>(packet[4]) : 4;
    return true;
}

bool tsPacketPayload(const uint8_t* packet, const TsPacketHeader& header, const uint8_t*& payload, size_t& size) {
    if (header.transportError || header.scrambling != 0 || !header.hasPayload) return false;
    if (header.payloadOffset >= kTsPacketBytes) return false;  // reaches past the packet or fills it
    payload = packet + header.payloadOffset;
    size = kTsPacketBytes - header.payloadOffset;
    return true;
}
