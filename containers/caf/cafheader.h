#pragma once
// The header chunks of a Core Audio Format file ("caff") as the CAF reader
// takes them: linear PCM described by a "desc" chunk, and where the samples of
// the "data" chunk begin. All integers are big-endian; positions are 64-bit.
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct CafFormat {
    int32_t channels = 0;
    int32_t sampleRate = 0;     // the "desc" rate rounded to the nearest integer
    int32_t bitsPerChannel = 0;
    int32_t bytesPerFrame = 0;  // mBytesPerPacket (one frame per packet)
    bool isFloat = false;        // format flag bit 0
    bool isLittleEndian = false; // format flag bit 1
    int64_t dataOffset = 0;      // file position of the first sample
    uint64_t frameCount = 0;     // whole frames of the data chunk that the file holds
};

// Most channels (what a miniaudio data source can describe) and the highest
// sample rate accepted.
constexpr uint32_t kCafMaxChannels = 254;
constexpr double kCafMaxSampleRate = 768000.0;

// Reads the file from its start up to the first sample. False for anything
// that is not uncompressed PCM this reader converts: a format other than
// "lpcm", packets of more than one frame, integer samples of other than 8, 16,
// 24 or 32 bits, float samples of other than 32 or 64 bits, a packet size that
// is not channels x bytes per sample, more channels or a higher rate than the
// caps, a "data" chunk before the "desc" chunk, or no whole frame of samples.
bool parseCafHeader(std::FILE* file, CafFormat& out);

// Converts `samples` samples of the format from raw bytes to float: integers
// (two's complement, also at 8 bits) scaled by 2^-(bits - 1), floats as they
// are (doubles narrowed).
void convertCafSamples(const uint8_t* bytes, size_t samples, const CafFormat& format, float* out);
