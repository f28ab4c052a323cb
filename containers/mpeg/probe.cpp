#include "containers/mpeg/probe.h"

#include <algorithm>

#include "decoders/ac3decoder.h"
#include "decoders/esprobe.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"

namespace {

constexpr int32_t kPrivateSubStreams = 0xBD00;
constexpr int32_t kLatmStreamType = 0x11;
constexpr int32_t kBlurayLpcmStreamType = 0x80;

// The codec name a private stream 1 sub-stream id gives: "AC-3", "DTS", "PCM" or empty.
std::string subStreamName(int32_t id) {
    if (id < kPrivateSubStreams) return {};
    const int32_t sub = id - kPrivateSubStreams;
    if (sub >= 0x80 && sub <= 0x87) return "AC-3";
    if (sub >= 0x88 && sub <= 0x8F) return "DTS";
    if (sub >= 0xA0 && sub <= 0xA7) return "PCM";
    return {};
}

// Whether a decoder of this program plays a codec named by a sub-stream.
bool subStreamPlayable(const std::string& name) {
    if (name == "DTS") return zdsp::DtsDecoder::available();
    return true;  // AC-3 (own decoder) and DVD LPCM (converted by the reader)
}

// A stream named by its PMT stream type alone; false when the type names nothing.
bool nameByStreamType(int32_t type, int32_t packetSize, MpegStreamInfo& info) {
    switch (type) {
    case 0x03: case 0x04: info.codec = "MPEG audio"; info.playable = true; return true;
    case 0x0F: info.codec = "AAC"; info.playable = audio::systemAacAvailable(); return true;
    case 0x11: info.codec = "AAC (LATM)"; info.playable = audio::systemAacAvailable(); return true;
    case kBlurayLpcmStreamType:
        if (packetSize != 192) return false;
        info.codec = "PCM";
        info.playable = false;
        return true;
    case 0x81: case 0x91: info.codec = "AC-3"; info.playable = zdsp::Ac3Decoder::available(); return true;
    case 0x82: case 0x85: case 0x86: case 0x8A: case 0xA2:
        info.codec = "DTS";
        info.playable = zdsp::DtsDecoder::available();
        return true;
    case 0x83: info.codec = "TrueHD"; info.playable = false; return true;
    case 0x84: case 0x87: case 0xA1: info.codec = "E-AC-3"; info.playable = zdsp::Eac3Decoder::available(); return true;
    default: return false;
    }
}

// LOAS/LATM AAC (0x11), and Blu-ray LPCM (0x80 in a TS of 192-byte packets).
bool namedByStreamTypeAlone(int32_t type, int32_t packetSize) {
    return type == kLatmStreamType || (type == kBlurayLpcmStreamType && packetSize == 192);
}

// A valid DVD LPCM header byte: word length code 0..2, bit 5 clear.
bool lpcmHeaderValid(uint8_t h) { return (h & 0xC0) != 0xC0 && (h & 0x20) == 0; }

// Whether an elementary probe's codec fits the name a sub-stream gives.
bool probeAgrees(const std::string& name, const std::string& probed) {
    if (name.empty()) return true;
    if (name == "AC-3") return probed == "AC-3" || probed == "E-AC-3";
    return name == probed;
}

// Names one candidate; false when nothing names it (it is left out).
bool nameCandidate(const MpegStreamCandidate& c, int32_t packetSize, MpegStreamInfo& info) {
    info.id = c.id;
    info.streamType = c.streamType;
    info.language = c.language;
    const std::string name = subStreamName(c.id);
    if (name == "PCM") {
        info.codec = "PCM";
        info.playable = true;
        if (c.lpcmHeaderKnown && lpcmHeaderValid(c.lpcmHeaderByte)) {
            info.channels = (c.lpcmHeaderByte & 0x07) + 1;
            info.sampleRate = (c.lpcmHeaderByte & 0x10) != 0 ? 96000 : 48000;
            info.probed = true;
        }
        return true;
    }
    // The elementary probe knows neither LOAS frames nor Blu-ray LPCM, and their
    // bytes (LATM's length bytes, runs of 0xFF; PCM samples) can pass it for
    // MPEG-audio headers: a stream whose stream type says it is one of them keeps
    // that name.
    audio::EsStreamInfo es;
    if (!namedByStreamTypeAlone(c.streamType, packetSize) && audio::probeElementaryAudio(c.sampleBytes, es) &&
        probeAgrees(name, es.codec)) {
        info.codec = es.codec;
        info.channels = es.channels;
        info.sampleRate = es.sampleRate;
        info.playable = es.decodable;
        info.probed = true;
        return true;
    }
    if (!name.empty()) {
        info.codec = name;
        info.playable = subStreamPlayable(name);
        return true;
    }
    return nameByStreamType(c.streamType, packetSize, info);
}

}  // namespace

void appendSampleBytes(MpegStreamCandidate& candidate, const uint8_t* bytes, size_t count) {
    if (bytes == nullptr || candidate.sampleBytes.size() >= kMpegSampleBytes) return;
    const size_t n = std::min(count, kMpegSampleBytes - candidate.sampleBytes.size());
    candidate.sampleBytes.insert(candidate.sampleBytes.end(), bytes, bytes + n);
}

bool isAudioStreamType(int32_t t) {
    return t == 0x03 || t == 0x04 || t == 0x06 || t == 0x0F || t == 0x11 || (t >= 0x80 && t <= 0x87) || t == 0x8A ||
           t == 0x91 || t == 0xA1 || t == 0xA2;
}

std::vector<MpegStreamInfo> probeMpegStreams(ByteReader& reader, bool isTs, const TsLayout& ts,
                                             const CdxaLayout& cdxa, int64_t dataStart, int64_t size) {
    const std::vector<MpegStreamCandidate> candidates =
        isTs ? scanPatPmt(reader, ts, size) : scanProgramStream(reader, cdxa, dataStart, size);
    std::vector<MpegStreamInfo> streams;
    for (const MpegStreamCandidate& c : candidates) {
        MpegStreamInfo info;
        if (nameCandidate(c, isTs ? ts.packetSize : 0, info)) streams.push_back(std::move(info));
    }
    return streams;
}
