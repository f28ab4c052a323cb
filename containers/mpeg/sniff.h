#pragma once
// Recognises an MPEG transport stream (188-, 192-, 204- or 208-byte packets),
// an MPEG program stream, or a RIFF/CDXA file (the sector image of a Video CD
// track that carries a program stream), and where the packets begin; reads
// the logical payload stream of a CDXA file; and the address tests by which
// the pipeline hands an address to the MPEG reader.
#include <cstdint>
#include <string>

#include "net/opener.h"

// The packet layout of a transport stream. With 192-byte packets the 4-byte
// prefix lies before each sync byte, so reading packetSize bytes from
// firstSync on gives the 188 bytes of one packet first.
struct TsLayout {
    int64_t firstSync = -1;  // offset of the first packet's sync byte 0x47
    int32_t packetSize = 188;
};

// The sector layout of a RIFF/CDXA file. The logical stream is the
// concatenation of the 2324-byte payloads of the 2352-byte sectors.
struct CdxaLayout {
    bool isCdxa = false;
    int64_t dataOffset = 0;  // file offset of the first sector
    int64_t dataEnd = 0;     // end of the sector data: the source size, INT64_MAX when unknown
    int32_t sectorSize = 2352;
    int32_t headerSize = 24;
    int32_t payloadSize = 2324;
};

// True when a transport or program stream was found. size: the source size,
// INT64_MAX when unknown, or the logical payload length of a CDXA file;
// ts is written only for a TS; dataStart: the first TS sync byte or the first
// PS pack or system header (a logical offset for CDXA); cdxa is reset first
// and filled for a CDXA file. The reader's position moves by the reads.
bool sniffMpegContainer(ByteReader& reader, int64_t& size, bool& isTs, TsLayout& ts, int64_t& dataStart,
                        CdxaLayout& cdxa);

// A positioned read of count bytes at offset; for a CDXA layout, offset and
// count are logical payload offsets. The bytes copied.
uint64_t readCdxaSector(ByteReader& reader, const CdxaLayout& layout, int64_t offset, uint8_t* destination,
                        uint64_t count);

// The path part ends with a transport or program stream extension, or the
// address is an HLS playlist address.
bool isMpegTsExtension(const std::string& address);

// The address belongs to the MPEG reader: a local file by its sniffed content
// (".ts" or ".mpg"), else a transport or program stream extension, a stream
// address without an extension whose content sniffs as ".ts" or ".mpg", or an
// MPEG program stream extension.
bool isMpegExtension(const std::string& address);

// One positioned read through the reader: its position becomes offset and
// advances by what came. The bytes copied.
uint64_t readAtPosition(ByteReader& reader, uint64_t offset, void* destination, uint64_t count);
