#include "decoders/aacconfig.h"

#include "decoders/paddedbits.h"

#include <array>

namespace audio {

namespace {

constexpr int32_t kSce = 0, kCpe = 1, kLfe = 3;
constexpr int32_t kFront = 1, kSide = 2, kBack = 3, kLfePosition = 4;

struct LayoutRow {
    int32_t config;
    int count;
    std::array<std::array<int32_t, 2>, 5> elements;  // (type, position)
};

// The standard channel configurations as program_config_element layouts.
constexpr std::array<LayoutRow, 9> kLayouts = {{
    {1, 1, {{{kSce, kFront}}}},
    {2, 1, {{{kCpe, kFront}}}},
    {3, 2, {{{kSce, kFront}, {kCpe, kFront}}}},
    {4, 3, {{{kSce, kFront}, {kCpe, kFront}, {kSce, kBack}}}},
    {5, 3, {{{kSce, kFront}, {kCpe, kFront}, {kCpe, kBack}}}},
    {6, 4, {{{kSce, kFront}, {kCpe, kFront}, {kCpe, kBack}, {kLfe, kLfePosition}}}},
    {7, 5, {{{kSce, kFront}, {kCpe, kFront}, {kCpe, kFront}, {kCpe, kBack}, {kLfe, kLfePosition}}}},
    {11, 5, {{{kSce, kFront}, {kCpe, kFront}, {kCpe, kBack}, {kSce, kBack}, {kLfe, kLfePosition}}}},
    {12, 5, {{{kSce, kFront}, {kCpe, kFront}, {kCpe, kBack}, {kCpe, kBack}, {kLfe, kLfePosition}}}},
}};

int32_t matchLayout(const std::vector<AacPceElement>& elements) {
    for (const LayoutRow& row : kLayouts) {
        if (static_cast<size_t>(row.count) != elements.size()) continue;
        bool same = true;
        for (int i = 0; i < row.count && same; ++i) {
            same = elements[i].type == row.elements[i][0] && elements[i].position == row.elements[i][1];
        }
        if (same) return row.config;
    }
    return -1;
}

bool isPceObjectType(uint32_t objectType) {
    switch (objectType) {
        case 1: case 2: case 3: case 4: case 17: case 23: return true;
        default: return false;
    }
}

}  // namespace

int32_t mpeg4SampleRate(int index) {
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    return index >= 0 && index < 13 ? kRates[index] : 0;
}

bool readAscRateChannels(const std::vector<uint8_t>& asc, int& sampleRate, unsigned& channels) {
    if (asc.size() < 2) return false;
    PaddedBitReader bits(asc.data(), asc.size());
    if (bits.read(5) == 31) bits.skip(6);
    const uint32_t rateIndex = bits.read(4);
    const int rate = rateIndex == 15 ? static_cast<int>(bits.read(24)) : mpeg4SampleRate(static_cast<int>(rateIndex));
    const uint32_t config = bits.read(4);
    if (rate == 0 || config < 1 || config > 8) return false;
    sampleRate = rate;
    channels = config == 7 ? 8 : config;
    return true;
}

void readPceElements(PaddedBitReader& bits, int count, int position, AacPceInfo& info) {
    for (int i = 0; i < count; ++i) {
        const bool isCpe = bits.read(1) != 0;
        const int32_t tag = static_cast<int32_t>(bits.read(4));
        if (bits.overrun()) return;
        info.elements.push_back({isCpe ? kCpe : kSce, position, tag});
        info.channels += isCpe ? 2 : 1;
    }
}

bool parseAudioSpecificConfig(const std::vector<uint8_t>& asc, AacPceInfo& info) {
    info = AacPceInfo();
    if (asc.size() <= 1) return false;
    PaddedBitReader bits(asc.data(), asc.size());
    uint32_t objectType = bits.read(5);
    if (objectType == 31) objectType = 32 + bits.read(6);
    const uint32_t rateIndex = bits.read(4);
    if (rateIndex == 15) bits.skip(24);
    if (bits.read(4) != 0) return false;
    if (!isPceObjectType(objectType)) return false;

    AacPceInfo read;
    // GASpecificConfig.
    read.frameLengthFlag = static_cast<int32_t>(bits.read(1));
    if (bits.read(1)) bits.skip(14);  // coreCoderDelay
    bits.skip(1);                     // extensionFlag

    // program_config_element.
    bits.skip(4 + 2 + 4);  // element_instance_tag, object_type, sampling_frequency_index
    const int front = static_cast<int>(bits.read(4));
    const int side = static_cast<int>(bits.read(4));
    const int back = static_cast<int>(bits.read(4));
    const int lfe = static_cast<int>(bits.read(2));
    const int assoc = static_cast<int>(bits.read(3));
    const int coupling = static_cast<int>(bits.read(4));
    if (bits.read(1)) bits.skip(4);  // mono_mixdown_element_number
    if (bits.read(1)) bits.skip(4);  // stereo_mixdown_element_number
    if (bits.read(1)) bits.skip(3);  // matrix_mixdown_idx, pseudo_surround_enable
    readPceElements(bits, front, kFront, read);
    readPceElements(bits, side, kSide, read);
    readPceElements(bits, back, kBack, read);
    for (int i = 0; i < lfe; ++i) {
        const int32_t tag = static_cast<int32_t>(bits.read(4));
        read.elements.push_back({kLfe, kLfePosition, tag});
        read.channels += 1;
    }
    bits.skip(static_cast<uint64_t>(assoc) * 4);
    bits.skip(static_cast<uint64_t>(coupling) * 5);
    if (bits.overrun()) return false;
    if (read.channels < 1 || read.channels > 64) return false;

    read.ok = true;
    read.objectType = static_cast<int32_t>(objectType);
    read.rateIndex = static_cast<int32_t>(rateIndex);
    read.matchedConfig = matchLayout(read.elements);
    info = std::move(read);
    return true;
}

void AscBitWriter::write(unsigned value, unsigned bitCount) {
    for (unsigned i = bitCount; i-- > 0;) {
        const unsigned bit = i < 32 ? (value >> i) & 1u : 0u;  // bits above a 32-bit value are 0
        accumulator = (accumulator << 1) | bit;
        if (++pending == 8) {
            bytes.push_back(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            pending = 0;
        }
    }
}

std::vector<int> vorbisToWaveOrder(int channels) {
    switch (channels) {
        case 3: return {0, 2, 1};
        case 4: return {0, 1, 2, 3};
        case 5: return {0, 2, 1, 3, 4};
        case 6: return {0, 2, 1, 5, 3, 4};
        case 7: return {0, 2, 1, 6, 5, 3, 4};
        case 8: return {0, 2, 1, 7, 5, 6, 3, 4};
        default: return {};
    }
}

}  // namespace audio
