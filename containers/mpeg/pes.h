#pragma once
// The PES packet header of MPEG-1 (ISO/IEC 11172-1) and MPEG-2 (ISO/IEC
// 13818-1) streams: stream id, packet length, header length and the
// presentation time stamp.
#include <cstddef>
#include <cstdint>

struct PesHeader {
    int32_t streamId = 0;
    int64_t headerLength = 0;  // bytes from the start code to the first payload byte
    int64_t packetLength = 0;  // the 16-bit PES_packet_length field
    int64_t pts = -1;          // 33-bit presentation time stamp in 90 kHz ticks; -1 none
};

// A PES header at the first of count bytes (start code 0x00 0x00 0x01). False
// for truncated or malformed headers; out is then partly written.
bool parsePesHeader(const uint8_t* bytes, size_t count, PesHeader& out);

// Stream ids whose PES packets carry no optional header (program stream map,
// padding, private stream 2, ECM, EMM, DSM-CC, H.222.1 type E, directory).
bool pesIdHasNoHeader(int streamId);

// The 33-bit time stamp of the 5 bytes at p (marker bits not checked).
int64_t readPesTimestamp(const uint8_t* p);
