#pragma once
// Readers of the MPEG-4 AudioSpecificConfig that the Matroska and FLV readers
// need before they open the system AAC decoder, a small bit writer to rebuild a
// plain configuration, and the Vorbis/Opus to WAVE channel permutation.
// Nothing here throws or logs.
#include <cstdint>
#include <vector>

#include "core/bitreader.h"

namespace audio {

// The MPEG-4 sampling frequency of an index 0..12; 0 for every other index.
int32_t mpeg4SampleRate(int index);

// One element of a program_config_element.
struct AacPceElement {
    int32_t type = 0;      // SCE 0, CPE 1, LFE 3
    int32_t position = 0;  // front 1, side 2, back 3, LFE 4
    int32_t tag = 0;       // element_instance_tag
};

struct AacPceInfo {
    bool ok = false;
    int32_t objectType = 0;       // audioObjectType, escape included
    int32_t rateIndex = 0;        // 15 when the rate was explicit
    int32_t frameLengthFlag = 0;  // 0 or 1
    int32_t channels = 0;         // SCE 1, CPE 2, LFE 1, summed
    std::vector<AacPceElement> elements;  // front, side, back, then LFE
    int32_t matchedConfig = -1;   // the standard channelConfiguration with this layout
};

// Sample rate and channel count of an ordinary configuration (channelConfiguration
// 1..8; 7 gives 8 channels). Outputs are written only on success.
bool readAscRateChannels(const std::vector<uint8_t>& asc, int& sampleRate, unsigned& channels);

// Reads audioObjectType and channelConfiguration from the start of a
// configuration; with explicit SBR/PS signalling (object type 5 or 29) the
// object type is the core type that follows. False when the bits end first.
bool readAscCoreType(BitReader& bits, uint32_t& objectType, uint32_t& channelConfiguration);

// Reads a configuration with channelConfiguration 0 and its program_config_element.
// True when the element was read; info.matchedConfig holds the layout match or -1.
bool parseAudioSpecificConfig(const std::vector<uint8_t>& asc, AacPceInfo& info);

// Reads count element entries (is_cpe, tag) of one front, side or back group of a
// program_config_element; stops early at an overrun.
void readPceElements(BitReader& bits, int count, int position, AacPceInfo& info);

// Appends bits most significant first into a caller's byte vector; the caller
// owns the vector, the accumulator and the count of pending bits (0..7), and
// writes any remaining bits itself.
struct AscBitWriter {
    std::vector<uint8_t>& bytes;
    uint32_t& accumulator;
    unsigned& pending;

    void write(unsigned value, unsigned bitCount);
};

// The permutation p with out[i] = in[p[i]] from Vorbis/Opus to WAVE channel
// order; empty means keep the order.
std::vector<int> vorbisToWaveOrder(int channels);

}  // namespace audio
