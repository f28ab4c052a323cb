#pragma once
// The fixed parts of an FLV file: the file header, the 11-byte tag header and
// the "duration" of the script data. All multi-byte numbers are big-endian.
#include <cstddef>
#include <cstdint>

constexpr size_t kFlvFileHeaderBytes = 9;
constexpr size_t kFlvTagHeaderBytes = 11;

constexpr uint8_t kFlvTagAudio = 8;
constexpr uint8_t kFlvTagVideo = 9;
constexpr uint8_t kFlvTagScript = 18;

// Sound formats of an audio tag's first byte (its upper 4 bits).
constexpr int32_t kFlvSoundMp3 = 2;
constexpr int32_t kFlvSoundAac = 10;
constexpr int32_t kFlvSoundMp3At8kHz = 14;

struct FlvTagHeader {
    uint8_t type = 0;       // the low 5 bits of byte 0: 8 audio, 9 video, 18 script data
    uint32_t dataSize = 0;  // 24 bits
    uint32_t timestamp = 0; // milliseconds: 24 low bits, then the upper 8
};

// The file header at bytes (at least 9): the signature "FLV" and the data
// offset (bytes 5..8). False without the signature.
bool parseFlvFileHeader(const uint8_t* bytes, size_t size, uint32_t& dataOffset);
// A tag header at bytes (at least 11); the stream id is ignored.
bool parseFlvTagHeader(const uint8_t* bytes, size_t size, FlvTagHeader& out);

// The durations a script tag may give: above 0 and at most 30 days.
constexpr double kFlvMaxDurationSeconds = 2592000.0;

// The seconds of the first "duration" number in script data (the AMF key
// 0x00 0x08 "duration", the number marker 0x00 and an 8-byte double); 0 when
// there is none, or when that first one is not above 0 and at most 30 days.
double flvScriptDuration(const uint8_t* data, size_t size);
