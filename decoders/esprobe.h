#pragma once
// Small probes that recognise compressed audio frames by their headers: AC-3 and
// E-AC-3 sync frames, ADTS and LOAS AAC frames, MPEG-1/2/2.5 audio frames and
// DTS core frames. They tell what a stream is and how long a frame is; none
// reads outside the buffer it is given, none throws or logs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bitreader.h"

namespace audio {

struct EsStreamInfo {
    std::string codec;  // "AC-3", "E-AC-3", "MPEG audio", "AAC" or "DTS"
    int32_t channels = 0;  // the LFE channel included
    int32_t sampleRate = 0;
    bool decodable = false;  // the program has a decoder for the stream
};

struct AdtsHeader {
    int32_t frameLength = 0;    // aac_frame_length, header included
    int32_t headerLength = 0;   // 7 without CRC, 9 with
    int32_t profile = 0;        // 2 bits
    int32_t rateIndex = 0;      // 0..12
    int32_t channelConfig = 0;  // 0..7
    int32_t sampleRate = 0;
    int32_t channels = 0;       // channelConfig, except 7 gives 8
};

struct DtsCoreHeader {
    bool ok = false;
    bool termination = false;  // FTYPE was 0
    int32_t deficitSamples = 0;  // SHORT + 1
    bool crcPresent = false;     // CPF
    int32_t sampleBlocks = 0;    // NBLKS + 1
    int32_t frameBytes = 0;      // FSIZE + 1
    int32_t amode = 0;
    int32_t channels = 0;        // from amode, LFE not counted
    int32_t sampleRate = 0;
    int32_t rateCode = 0;
    int32_t bitrateKbps = 0;
    bool filts = false;
    bool dynf = false, timef = false, auxf = false, hdcd = false;
    int32_t extAudioId = 0;
    bool extAudio = false;
    bool aspf = false;
    int32_t lff = 0;
    bool hflag = false;
    int32_t vernum = 0;
    int32_t pcmr = 0;
    bool sumf = false, sums = false;
    int32_t dialnorm = 0;
};

// Reads a DTS core frame header (the bits after the 32-bit sync word). A field
// cut by the end of the data reads as the bits that were there, zero-padded,
// and fails the reader, which refuses the header.
class DtsBitReader : public BitReader {
public:
    DtsBitReader(const uint8_t* data, size_t size) : BitReader(data, size, PastEnd::ZeroBits) {}
    bool readCoreHeader(DtsCoreHeader& out);
};

// An AC-3 or E-AC-3 sync frame at data (at least 8 bytes, 0x0B 0x77). Outputs
// are untouched on failure.
bool probeAc3Frame(const uint8_t* data, size_t size, bool& isEac3, EsStreamInfo& info, uint32_t& frameBytes);
// A 16-bit DTS core frame at data (at least 24 bytes, sync word at offset 0).
bool probeDtsFrame(const uint8_t* data, size_t size, EsStreamInfo& info, uint32_t& frameBytes);
// An ADTS header at data; out is untouched on failure.
bool parseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader& out);
// The 2-byte AudioSpecificConfig matching an ADTS header.
std::vector<uint8_t> ascFromAdts(const AdtsHeader& header);
// The byte length (header included) of the LOAS AudioSyncStream frame at data.
bool loasFrameLength(const uint8_t* data, size_t size, uint32_t& length);

// A usable MPEG-audio frame header in the 4 bytes at header (free format allowed).
bool isMpegAudioHeader(const uint8_t* header);
// The byte length of the MPEG-audio frame whose 4-byte header is at header; 0 when
// the header is not usable or is free format.
int mpegAudioFrameLength(const uint8_t* header);

// Offset of the first DTS sync word and its form (1 16-bit big-endian, 2 14-bit
// big-endian, 3 16-bit little-endian, 4 14-bit little-endian); -1 and form 0
// when there is none.
int findDtsSync(const uint8_t* data, size_t size, int& form);
// DTS bytes of a 16-bit form in big-endian order (the 14-bit forms are refused).
bool dtsToBigEndian16(const uint8_t* data, size_t size, int form, std::vector<uint8_t>& out);

// Finds the first frame of a known kind in the first 4096 offsets of bytes,
// confirmed by the frame that follows it; info is written only on success.
bool probeElementaryAudio(const std::vector<uint8_t>& bytes, EsStreamInfo& info);

}  // namespace audio
