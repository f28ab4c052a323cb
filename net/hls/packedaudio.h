#pragma once
// HLS segments arrive as MPEG-TS or as packed audio (raw ADTS AAC frames after
// an ID3 tag whose PRIV frame "com.apple.streaming.transportStreamTimestamp"
// gives the 90 kHz time of the first frame). The HLS reader hands out one
// MPEG-TS byte stream in both cases: PackedAudioRewrap passes MPEG-TS through
// and rewraps packed AAC into a minimal transport stream (PAT, PMT, one PES
// packet per frame on PID 0x100). Packed MP3 and AC-3 are refused. One object
// per HLS session, used by its download thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

enum class RewrapMode : int32_t { Undecided = 0, PassThrough = 1, Packed = 2, Unsupported = 3 };

struct PackedAudioRewrap {
    RewrapMode mode = RewrapMode::Undecided;
    bool tablesWritten = false;   // PAT and PMT written for the current segment
    bool firstFrameSeen = false;  // the segment's first frame position was examined
    uint64_t skipBytes = 0;       // bytes of an oversized ID3 tag still to drop
    std::vector<uint8_t> pending;  // input not consumed yet
    uint64_t basePts = 0;          // 33 bits, 90 kHz: the last ID3 timestamp
    uint64_t samplesSinceBase = 0;  // AAC samples written since basePts
    uint8_t audioCounter = 0;  // continuity counters of PID 0x100, 0 and 0x1000
    uint8_t patCounter = 0;
    uint8_t pmtCounter = 0;

    // Start of a segment: the mode is decided again; the time base and the
    // continuity counters carry on, so consecutive segments form one stream.
    void reset();
    // Consumes one chunk of the segment's body and appends transport-stream bytes.
    void feed(const uint8_t* bytes, size_t n, std::vector<uint8_t>& output);

    void writeTables(std::vector<uint8_t>& output);
    static void writeSection(uint16_t pid, const uint8_t* section, size_t length, uint8_t& counter,
                             std::vector<uint8_t>& output);
    void writeAudioPes(const uint8_t* frame, size_t length, uint64_t pts, std::vector<uint8_t>& output);
};

// The 33-bit time of an ID3v2 tag's transport-stream timestamp PRIV frame.
bool readId3Timestamp(const uint8_t* tag, size_t length, uint64_t& pts);

// CRC-32/MPEG-2 of PSI sections.
uint32_t mpegCrc32(const uint8_t* data, size_t length);
