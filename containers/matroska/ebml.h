#pragma once
// EBML element reading straight from a byte source: element IDs, sizes,
// unsigned integers, floats and strings, and the SeekHead lookup. There is no
// buffering: every header byte is one read of the source, and only payloads
// (blocks, CodecPrivate, strings, scan windows) are read in one piece.
//
// All readers work on a ByteReader. Its position is the offset of the next
// byte, and each read advances it by the count the source returned. Without a
// source every read fails and the position counts as -1. Nothing here throws
// or logs.
#include <cstdint>
#include <string>

#include "net/opener.h"

namespace mkv {

// Element IDs in their written form (the length marker kept).
inline constexpr uint32_t kEbml = 0x1A45DFA3;
inline constexpr uint32_t kSegment = 0x18538067;
inline constexpr uint32_t kSeekHead = 0x114D9B74;
inline constexpr uint32_t kSeek = 0x4DBB;
inline constexpr uint32_t kSeekId = 0x53AB;
inline constexpr uint32_t kSeekPosition = 0x53AC;
inline constexpr uint32_t kInfo = 0x1549A966;
inline constexpr uint32_t kTimecodeScale = 0x2AD7B1;
inline constexpr uint32_t kDuration = 0x4489;
inline constexpr uint32_t kTracks = 0x1654AE6B;
inline constexpr uint32_t kTrackEntry = 0xAE;
inline constexpr uint32_t kTrackNumber = 0xD7;
inline constexpr uint32_t kTrackType = 0x83;
inline constexpr uint32_t kCodecId = 0x86;
inline constexpr uint32_t kCodecPrivate = 0x63A2;
inline constexpr uint32_t kName = 0x536E;
inline constexpr uint32_t kLanguage = 0x22B59C;
inline constexpr uint32_t kDefaultDuration = 0x23E383;
inline constexpr uint32_t kVideo = 0xE0;
inline constexpr uint32_t kPixelWidth = 0xB0;
inline constexpr uint32_t kPixelHeight = 0xBA;
inline constexpr uint32_t kDisplayWidth = 0x54B0;
inline constexpr uint32_t kDisplayHeight = 0x54BA;
inline constexpr uint32_t kAudio = 0xE1;
inline constexpr uint32_t kSamplingFrequency = 0xB5;
inline constexpr uint32_t kOutputSamplingFrequency = 0x78B5;
inline constexpr uint32_t kChannels = 0x9F;
inline constexpr uint32_t kBitDepth = 0x6264;
inline constexpr uint32_t kContentEncodings = 0x6D80;
inline constexpr uint32_t kContentEncoding = 0x6240;
inline constexpr uint32_t kContentCompression = 0x5034;
inline constexpr uint32_t kContentCompAlgo = 0x4254;
inline constexpr uint32_t kContentCompSettings = 0x4255;
inline constexpr uint32_t kContentEncodingType = 0x5033;
inline constexpr uint32_t kCluster = 0x1F43B675;
inline constexpr uint32_t kTimecode = 0xE7;
inline constexpr uint32_t kBlockGroup = 0xA0;
inline constexpr uint32_t kBlock = 0xA1;
inline constexpr uint32_t kBlockDuration = 0x9B;
inline constexpr uint32_t kSimpleBlock = 0xA3;
inline constexpr uint32_t kCrc32 = 0xBF;
inline constexpr uint32_t kCues = 0x1C53BB6B;
inline constexpr uint32_t kCuePoint = 0xBB;
inline constexpr uint32_t kCueTime = 0xB3;
inline constexpr uint32_t kCueTrackPositions = 0xB7;
inline constexpr uint32_t kCueTrack = 0xF7;
inline constexpr uint32_t kCueClusterPosition = 0xF1;

// The size value that stands for "unknown" (all value bits set).
inline constexpr int64_t kUnknownSize = -1;

// The position of the next byte, -1 without a source.
int64_t readerPosition(const ByteReader& reader);
// Moves to x when x is not negative and a source is present.
void moveTo(ByteReader& reader, int64_t x);
// One read of up to n bytes at the position; advances by the count read.
uint64_t readAt(ByteReader& reader, void* destination, uint64_t n);
// a + b for an element's end, saturated so no offset wraps.
int64_t elementEnd(int64_t dataStart, int64_t size);

}  // namespace mkv

// An element ID of 1 to 4 bytes, marker bit kept. False on a short read or a
// first byte below 0x10.
bool readEbmlId(ByteReader& reader, uint32_t& id);
// An element size of 1 to 8 bytes; all value bits set gives -1 (unknown).
// False on a short read or a first byte 0x00.
bool readEbmlSize(ByteReader& reader, int64_t& size);
// min(size, 8) bytes big-endian, one read each; stops at the first short read
// with what it assembled; 0 when size is not positive. Bytes beyond the eighth
// are not consumed.
uint64_t readEbmlUint(ByteReader& reader, int64_t size);
// A 4- or 8-byte IEEE float, big-endian; a short read gives 0.0. Any other
// known size moves past the data and gives 0.0; an unknown size (negative)
// gives 0.0 and leaves the position alone.
double readEbmlFloat(ByteReader& reader, int64_t size);
// 1 to 4096 bytes in one read, trailing NUL bytes removed; a short read gives
// "". Size 0 or above 4096 moves past the data and gives ""; an unknown size
// gives "" and leaves the position alone.
std::string readEbmlString(ByteReader& reader, int64_t size);
// The absolute position of the top-level element targetId as listed by the
// SeekHead whose data lies in [start, end), or -1. The position must lie
// strictly between 0 and segmentEnd.
int64_t findSeekHeadEntry(ByteReader& reader, int64_t start, int64_t end, int64_t segmentStart, int64_t segmentEnd,
                          uint32_t targetId);

namespace mkv {

// An element's ID, size (kUnknownSize when unknown) and where its data starts.
struct ElementHeader {
    uint32_t id = 0;
    int64_t size = 0;
    int64_t dataStart = 0;
    int64_t start = 0;  // the position of the ID
    bool unknownSize() const { return size < 0; }
    int64_t end() const { return elementEnd(dataStart, size); }
};
// Reads an ID and a size at the position.
bool readElementHeader(ByteReader& reader, ElementHeader& element);
// Moves past an element of known size.
void skipElement(ByteReader& reader, const ElementHeader& element);

// Timecode units to seconds: t x scale / 1e9 in double precision.
inline double timecodeSeconds(uint64_t t, double scale) { return static_cast<double>(t) * scale / 1e9; }

// The track-number vint at the start of a block: its value (marker removed)
// and length, or false when its length does not fit in size bytes.
bool parseBlockTrackNumber(const uint8_t* data, size_t size, uint64_t& number, size_t& length);

}  // namespace mkv
