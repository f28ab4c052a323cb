/*
 * Decodes the bit fields of AAC configurations, packs bits into bytes and supplies channel
 * permutations. The three configuration readers share readAscHead, which takes the object type,
 * rate and channel configuration in stream order and leaves the reader on the next field.
 * readAscRateChannels serves configurations that name a standard layout; parseAudioSpecificConfig
 * serves those that spell the layout out, and compares it with a table. Each read starts where the
 * last one stopped, so leaving out or reordering one shifts every later field.
 */
#include "decoders/aacconfig.h"

#include <array>

namespace audio {

namespace {

constexpr int32_t kSce = 0, kCpe = 1, kLfe = 3;
constexpr int32_t kFront = 1, kSide = 2, kBack = 3, kLfePosition = 4;

// The array has room for five pairs and the unused ones are zero. Zero is also the value of kSce,
// so only count tells where a row ends.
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

// Order matters and tags are ignored: front SCE, front CPE, back CPE, LFE gives 6, while the same
// elements in another order give -1. No row has a side element, so a layout with one never
// matches.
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

// parseAudioSpecificConfig reads the bits after the head as a GASpecificConfig, so it refuses
// every type outside this list, including the SBR/PS types 5 and 29.
bool isPceObjectType(uint32_t objectType) {
    switch (objectType) {
        case 1: case 2: case 3: case 4: case 17: case 23: return true;
        default: return false;
    }
}

uint32_t readObjectType(BitReader& bits) {
    const uint32_t type = bits.read(5);
    // The value 31 is an escape: six more bits follow, giving types 32 to 95. For example, 31 and
    // then 10 means type 42.
    return type == 31 ? 32 + bits.read(6) : type;
}

// The sampling frequency: by index, or the explicit 24-bit rate of index 15.
int32_t readSamplingFrequency(BitReader& bits, uint32_t& index) {
    index = bits.read(4);
    // Indexes 13 and 14 have no table entry and give rate 0. The index is handed back as well,
    // since a caller cannot tell from the rate whether it was explicit.
    return index == 15 ? static_cast<int32_t>(bits.read(24)) : mpeg4SampleRate(static_cast<int>(index));
}

// The fields that open every AudioSpecificConfig.
struct AscHead {
    uint32_t objectType = 0;  // escape included
    uint32_t rateIndex = 0;
    int32_t rate = 0;
    uint32_t channelConfiguration = 0;
};

AscHead readAscHead(BitReader& bits) {
    AscHead h;
    h.objectType = readObjectType(bits);
    h.rate = readSamplingFrequency(bits, h.rateIndex);
    h.channelConfiguration = bits.read(4);
    return h;
}

}  // namespace

int32_t mpeg4SampleRate(int index) {
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    return index >= 0 && index < 13 ? kRates[index] : 0;
}

bool readAscRateChannels(const std::vector<uint8_t>& asc, int& sampleRate, unsigned& channels) {
    // The shortest head takes 5 + 4 + 4 = 13 bits, hence two bytes; with an explicit rate it takes
    // 37 bits, hence five.
    if (asc.size() < 2) return false;
    // Fields cut by the end of the configuration read as zero bits (no check of
    // the reader follows): a rate cut short reads as 0 and is refused.
    BitReader bits(asc.data(), asc.size(), BitReader::PastEnd::ZeroBits);
    // The bytes 0x12 0x10 split into 00010, 0100, 0010: type 2, index 4 (44100 Hz), configuration
    // 2, so two channels.
    const AscHead head = readAscHead(bits);
    const uint32_t config = head.channelConfiguration;
    if (head.rate == 0 || config < 1 || config > 8) return false;
    sampleRate = head.rate;
    channels = config == 7 ? 8 : config;
    return true;
}

bool readAscCoreType(BitReader& bits, uint32_t& objectType, uint32_t& channelConfiguration) {
    const AscHead head = readAscHead(bits);
    objectType = head.objectType;
    channelConfiguration = head.channelConfiguration;
    if (objectType == 5 || objectType == 29) {  // explicit SBR/PS: the extension rate, then the core type
        uint32_t extensionRateIndex = 0;
        // The rate is not used, but it must be read to reach the core type, and it may take 4 or
        // 28 bits. channelConfiguration keeps its value from the head.
        readSamplingFrequency(bits, extensionRateIndex);
        objectType = readObjectType(bits);
    }
    return bits.ok();
}

void readPceElements(BitReader& bits, int count, int position, AacPceInfo& info) {
    for (int i = 0; i < count; ++i) {
        const bool isCpe = bits.read(1) != 0;
        const int32_t tag = static_cast<int32_t>(bits.read(4));
        // Tested before the push, so an entry cut off by the end of the data is never stored or
        // counted. The caller must test for the overrun itself, as nothing is returned.
        if (bits.overrun()) return;
        info.elements.push_back({isCpe ? kCpe : kSce, position, tag});
        info.channels += isCpe ? 2 : 1;
    }
}

bool parseAudioSpecificConfig(const std::vector<uint8_t>& asc, AacPceInfo& info) {
    // Clearing the output first means that every failure leaves it with ok false and matchedConfig
    // -1. Fields are gathered in a local and moved over only at the end, so a partial layout never
    // gets out.
    info = AacPceInfo();
    if (asc.size() <= 1) return false;
    BitReader bits(asc.data(), asc.size());
    const AscHead head = readAscHead(bits);
    const uint32_t objectType = head.objectType;
    const uint32_t rateIndex = head.rateIndex;
    if (head.channelConfiguration != 0) return false;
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
    // No overrun test is needed per pass: the 2-bit count allows at most three, and the test after
    // the skips rejects the whole result.
    for (int i = 0; i < lfe; ++i) {
        const int32_t tag = static_cast<int32_t>(bits.read(4));
        read.elements.push_back({kLfe, kLfePosition, tag});
        read.channels += 1;
    }
    // These associated-data and coupling entries take 4 and 5 bits each and are not counted as
    // channels.
    bits.skip(static_cast<uint64_t>(assoc) * 4);
    bits.skip(static_cast<uint64_t>(coupling) * 5);
    if (bits.overrun()) return false;
    // The upper bound can be reached: three groups of 15 CPEs and 3 LFEs would sum to 93. The
    // lower one refuses an element that lists no channels.
    if (read.channels < 1 || read.channels > 64) return false;

    read.ok = true;
    read.objectType = static_cast<int32_t>(objectType);
    read.rateIndex = static_cast<int32_t>(rateIndex);
    read.matchedConfig = matchLayout(read.elements);
    info = std::move(read);
    return true;
}

// Pending bits carry over between calls, so a field may straddle bytes: write(2, 5) and then
// write(4, 4) emit 0x12 and leave one zero bit pending.
void AscBitWriter::write(unsigned value, unsigned bitCount) {
    for (unsigned i = bitCount; i-- > 0;) {
        // Shifting a 32-bit value by 32 or more is undefined, hence the test before the shift.
        const unsigned bit = i < 32 ? (value >> i) & 1u : 0u;  // bits above a 32-bit value are 0
        accumulator = (accumulator << 1) | bit;
        if (++pending == 8) {
            bytes.push_back(static_cast<uint8_t>(accumulator));
            accumulator = 0;
            pending = 0;
        }
    }
}

// With six channels the input is L, C, R, BL, BR, LFE and the output L, R, C, LFE, BL, BR, so
// out[3] comes from in[5]. Mono, stereo and counts above 8 fall to the empty default.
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
