#pragma once
// A small EBML writer for the Matroska tests: elements with known or unknown
// sizes, the common Matroska elements, blocks with every lacing kind, and
// whole files, so each test shows the one field it is about.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "containers/matroska/ebml.h"
#include "memsource.h"

namespace mkvtest {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

inline std::string bigEndian(uint64_t value, int length) {
    std::string out;
    for (int i = length - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// An ID in its written form (1 to 4 bytes, marker kept).
inline std::string id(uint32_t value) {
    int length = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
    return bigEndian(value, length);
}

// A size as a vint of the given length (0: the shortest that holds it).
inline std::string vint(uint64_t value, int length = 0) {
    if (length == 0) {
        length = 1;
        while (length < 8 && value >= (uint64_t{1} << (7 * length)) - 1) ++length;
    }
    const uint64_t marker = uint64_t{1} << (7 * length);
    return bigEndian(value | marker, length);
}

// An unknown size (all value bits set) of the given length.
inline std::string unknownSize(int length = 1) {
    const uint64_t value = (uint64_t{1} << (7 * length)) - 1;
    return bigEndian(value | (uint64_t{1} << (7 * length)), length);
}

inline std::string element(uint32_t elementId, const std::string& data) { return id(elementId) + vint(data.size()) + data; }
// An element whose size field says "unknown"; its data follows.
inline std::string unknownElement(uint32_t elementId, const std::string& data) {
    return id(elementId) + unknownSize(8) + data;
}

inline std::string uintElement(uint32_t elementId, uint64_t value) {
    int length = 1;
    while (length < 8 && value >= (uint64_t{1} << (8 * length))) ++length;
    return element(elementId, bigEndian(value, length));
}

inline std::string floatElement(uint32_t elementId, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return element(elementId, bigEndian(bits, 8));
}

inline std::string float4Element(uint32_t elementId, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return element(elementId, bigEndian(bits, 4));
}

inline std::string stringElement(uint32_t elementId, const std::string& text) { return element(elementId, text); }

// A reader at position 0 over the bytes (size known or not).
inline ByteReader memReader(const std::string& data, bool knownSize = true) {
    ByteReader r;
    r.source = testutil::memorySource(data, knownSize);
    return r;
}

// ---- Matroska pieces ----

inline std::string ebmlHeader() {
    return element(mkv::kEbml, uintElement(0x4286, 1) + stringElement(0x4282, "matroska"));
}

// An audio TrackEntry; extra children are appended as given.
struct AudioEntry {
    uint64_t number = 1;
    std::string codecId = "A_PCM/INT/LIT";
    uint64_t channels = 2;
    double rate = 48000;
    uint64_t bitDepth = 16;
    std::string codecPrivate;
    std::string language;
    std::string name;
    std::string extra;        // more TrackEntry children
    std::string audioExtra;   // more Audio children
    bool withAudio = true;
    uint64_t type = 2;
};

inline std::string trackEntry(const AudioEntry& e) {
    std::string data = uintElement(mkv::kTrackNumber, e.number) + uintElement(mkv::kTrackType, e.type) +
                       stringElement(mkv::kCodecId, e.codecId);
    if (!e.language.empty()) data += stringElement(mkv::kLanguage, e.language);
    if (!e.name.empty()) data += stringElement(mkv::kName, e.name);
    if (!e.codecPrivate.empty()) data += element(mkv::kCodecPrivate, e.codecPrivate);
    if (e.withAudio) {
        std::string audio;
        if (e.channels != 0) audio += uintElement(mkv::kChannels, e.channels);
        if (e.rate != 0) audio += floatElement(mkv::kSamplingFrequency, e.rate);
        if (e.bitDepth != 0) audio += uintElement(mkv::kBitDepth, e.bitDepth);
        data += element(mkv::kAudio, audio + e.audioExtra);
    }
    return element(mkv::kTrackEntry, data + e.extra);
}

inline std::string tracks(const std::vector<AudioEntry>& entries) {
    std::string data;
    for (const auto& e : entries) data += trackEntry(e);
    return element(mkv::kTracks, data);
}

inline std::string info(uint64_t timecodeScale = 1000000, double duration = 0) {
    std::string data = uintElement(mkv::kTimecodeScale, timecodeScale);
    if (duration != 0) data += floatElement(mkv::kDuration, duration);
    return element(mkv::kInfo, data);
}

// A SimpleBlock of one track: the track vint, the relative time, the flags
// (lacing in bits 2-1) and the data after the flags byte.
inline std::string simpleBlock(uint64_t track, int16_t time, uint8_t flags, const std::string& data) {
    return element(mkv::kSimpleBlock,
                   vint(track) + bigEndian(static_cast<uint16_t>(time), 2) + std::string(1, static_cast<char>(flags)) + data);
}

inline std::string blockGroup(uint64_t track, int16_t time, const std::string& data, uint64_t duration = 0) {
    std::string group =
        element(mkv::kBlock, vint(track) + bigEndian(static_cast<uint16_t>(time), 2) + std::string(1, '\0') + data);
    if (duration != 0) group += uintElement(mkv::kBlockDuration, duration);
    return element(mkv::kBlockGroup, group);
}

inline std::string cluster(uint64_t timecode, const std::string& blocks) {
    return element(mkv::kCluster, uintElement(mkv::kTimecode, timecode) + blocks);
}

// A whole file: the EBML header and a Segment of known size holding body.
inline std::string file(const std::string& body) { return ebmlHeader() + element(mkv::kSegment, body); }
// The same with a Segment of unknown size.
inline std::string unknownSizeFile(const std::string& body) { return ebmlHeader() + unknownElement(mkv::kSegment, body); }

// Lace headers: the count byte followed by the sizes.
inline std::string xiphSizes(const std::vector<size_t>& sizes) {
    std::string out;
    for (size_t s : sizes) {
        while (s >= 255) {
            out.push_back(static_cast<char>(0xFF));
            s -= 255;
        }
        out.push_back(static_cast<char>(s));
    }
    return out;
}

}  // namespace mkvtest
