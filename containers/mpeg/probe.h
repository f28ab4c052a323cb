#pragma once
// The stream probe: lists the audio elementary streams of a recognised
// transport or program stream without decoding anything, naming each by an
// elementary-stream probe of its first bytes, else by its stream type or
// private sub-stream id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "containers/mpeg/sniff.h"

// One stream found by a scan.
struct MpegStreamCandidate {
    int32_t id = 0;          // the PID (TS), stream id 0xC0-0xDF (PS), or 0xBD00 + sub-stream id
    int32_t streamType = 0;  // of the PMT entry; 0 for PS streams and streams found without a PMT
    std::string language;    // ISO 639 letters, or empty
    bool excluded = false;   // teletext or subtitling descriptor: never kept
    std::vector<uint8_t> sampleBytes;  // the first payload bytes, at most kMpegSampleBytes
    bool lpcmHeaderKnown = false;
    uint8_t lpcmHeaderByte = 0;  // word length, sampling frequency and channels of DVD LPCM
};

// One audio stream as the probe names it, in scan order.
struct MpegStreamInfo {
    int32_t id = 0;
    int32_t streamType = 0;
    std::string codec;
    std::string language;
    int32_t channels = 0;    // 0 when not known
    int32_t sampleRate = 0;  // 0 when not known
    bool playable = false;   // a decoder for the codec is available
    bool probed = false;     // codec, channels and rate were read from the stream's own bytes
};

constexpr size_t kMpegSampleBytes = 16384;
constexpr size_t kMpegMaxCandidates = 32;
constexpr size_t kMpegMaxPmtPids = 16;
constexpr int64_t kMpegScanWindow = 16777216;        // 16 MiB
constexpr int64_t kMpegScanWindowStream = 2097152;   // 2 MiB when the size is not known

// The audio streams of a sniffed source; the arguments are the sniff's outputs.
std::vector<MpegStreamInfo> probeMpegStreams(ByteReader& reader, bool isTs, const TsLayout& ts,
                                             const CdxaLayout& cdxa, int64_t dataStart, int64_t size);

// The TS scan: PAT, PMTs and the first payload bytes of every audio PID.
std::vector<MpegStreamCandidate> scanPatPmt(ByteReader& reader, const TsLayout& ts, int64_t size);
// The PS scan: the first payload bytes of every audio stream and sub-stream.
std::vector<MpegStreamCandidate> scanProgramStream(ByteReader& reader, const CdxaLayout& cdxa, int64_t dataStart,
                                                   int64_t size);
// Appends min(count, room left) bytes; nothing once kMpegSampleBytes are held.
void appendSampleBytes(MpegStreamCandidate& candidate, const uint8_t* bytes, size_t count);

// The audio stream types the TS scan examines.
bool isAudioStreamType(int32_t streamType);
