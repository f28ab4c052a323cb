/*
 * Works out which audio tracks of an AVI can be decoded, and builds the audio and video lists
 * handed to callers. For audio, the headers are parsed first, then each track whose format tag
 * says nothing useful is probed from its own chunks, and the result is written back into its tag
 * and codec. The decodability tests prefer that codec over the tag, so probing has to come before
 * a track is judged or named. The reader is needed only up to the end of probing; the list itself
 * is built from the parsed headers.
 */
#include "containers/avi/avitracks.h"

#include <algorithm>

#include "containers/avi/riffread.h"
#include "decoders/ac3decoder.h"
#include "decoders/esprobe.h"
#include "decoders/unavailable.h"
#include "mediainfo/sniff.h"

// The empty text doubles as a signal: probeAviTrackContent probes an undecodable tag only when it
// has no name here. Naming another such tag therefore also stops its tracks from being probed.
const char* aviFormatName(uint32_t tag) {
    switch (tag) {
        case 0x0001: return "PCM";
        case 0x0002: return "MS ADPCM";
        case 0x0003: return "PCM float";
        case 0x0011: return "IMA ADPCM";
        case 0x0050: return "MP2";
        case 0x0055: return "MP3";
        case 0x00FF:
        case 0x1600:
        case 0x1601: return "AAC";
        case 0x0160:
        case 0x0161:
        case 0x0162:
        case 0x0163: return "WMA";
        case 0x2000: return "AC-3";
        case 0x2001: return "DTS";
        default: return "";
    }
}

bool aviTagDecodable(uint32_t tag) {
    if (tag == 0x0050 || tag == 0x0055) return true;
    if (tag == 0x2000) return zdsp::Ac3Decoder::available();
    if (tag == 0x2001) return zdsp::DtsDecoder::available();
    return false;
}

// The spellings must equal those probeAviTrackContent copies from the probe. Names from
// aviFormatName are not interchangeable with them: "MP3" gives false here, although its tag 0x0055
// is decodable.
bool aviCodecNameDecodable(const std::string& codec) {
    if (codec == "AC-3") return zdsp::Ac3Decoder::available();
    if (codec == "E-AC-3") return zdsp::Eac3Decoder::available();
    if (codec == "DTS") return zdsp::DtsDecoder::available();
    return codec == "MPEG audio";
}

namespace {

// The first bytes of the track's first two chunks within the probe span of
// the first movi list.
std::vector<uint8_t> probeSample(ByteReader& reader, const AviMoviSegment& segment, int32_t stream) {
    const std::string id = avi::streamChunkId(stream, "wb");
    std::vector<uint8_t> sample;
    int taken = 0;
    // The span limits where a chunk may start, not where it ends, so a chunk that begins just
    // inside it is still sampled.
    for (int64_t pos = segment.begin; pos + 8 <= segment.end && pos - segment.begin < kAviProbeSpan && taken < 2;) {
        avi::RiffChunkHeader h;
        if (!avi::readChunkHeader(reader, pos, h)) break;
        // The size comes from the file; a body that runs past the list ends the walk, and whatever
        // was sampled so far is kept.
        if (pos + 8 + static_cast<int64_t>(h.size) > segment.end) break;
        // Empty chunks are stepped over without counting towards the two, since they give the
        // probe nothing to look at.
        if (avi::aviChunkIdMatches(h.id, id, false) && h.size != 0) {
            const uint32_t n = std::min(h.size, kAviProbeChunkBytes);
            const size_t had = sample.size();
            sample.resize(had + n);
            if (!avi::readAt(reader, pos + 8, sample.data() + had, n)) {
                // Drops the zero-filled room made for the failed read, so the probe sees only
                // bytes from the file.
                sample.resize(had);
                break;
            }
            ++taken;
        }
        // Moves on by at least 8 bytes even for an empty chunk, so the loop always ends. A 5-byte
        // body at 100 leads to 100 + 8 + 5 + 1 = 114.
        pos = avi::nextChunkAfter(pos, h.size);
    }
    return sample;
}

}  // namespace

// The codec goes first because the probe gives AC-3 and E-AC-3 the same tag, 0x2000; only the
// codec tells which decoder to ask about.
bool aviTrackDecodable(const AviAudioTrack& track) {
    return track.codec.empty() ? aviTagDecodable(track.formatTag) : aviCodecNameDecodable(track.codec);
}

bool aviTrackNeedsFfmpeg(const AviAudioTrack& track) {
    if (aviTrackDecodable(track)) return false;
    return isNotAc3OrDtsCodec(track.codec.empty() ? std::string(aviFormatName(track.formatTag)) : track.codec);
}

void probeAviTrackContent(ByteReader& reader, const AviHeaders& headers, AviAudioTrack& track) {
    // Tag 0x0001 is undecodable but named "PCM", so it is not probed; an undecodable tag without a
    // name is.
    const bool unclear = track.formatTag == 0 || (!aviTagDecodable(track.formatTag) && *aviFormatName(track.formatTag) == 0);
    // A negative stream number must stop here: streamChunkId would turn it into "00" and the
    // sample would come from another stream. The segment test protects front() below.
    if (!unclear || !reader.source || headers.moviSegments.empty() || track.stream < 0) return;
    const std::vector<uint8_t> sample = probeSample(reader, headers.moviSegments.front(), track.stream);
    if (sample.size() < 16) return;
    audio::EsStreamInfo info;
    if (!audio::probeElementaryAudio(sample, info) || !info.decodable) return;
    uint32_t tag = 0;
    if (info.codec == "AC-3" || info.codec == "E-AC-3") {
        tag = 0x2000;
    } else if (info.codec == "DTS") {
        tag = 0x2001;
    } else if (info.codec == "MPEG audio") {
        tag = 0x0055;
    } else {
        return;
    }
    track.formatTag = tag;
    track.codec = info.codec;
    // Values from the headers win; the probe fills only zeros. The test for a positive number
    // keeps a negative one from becoming a huge unsigned value.
    if (track.channels == 0 && info.channels > 0) track.channels = static_cast<uint32_t>(info.channels);
    if (track.sampleRate == 0 && info.sampleRate > 0) track.sampleRate = static_cast<uint32_t>(info.sampleRate);
}

bool isAviExtension(const std::string& address) { return matchesExtension(address, {".avi"}); }

std::vector<AudioTrackInfo> listAviAudioTracks(const std::u16string& address) {
    std::vector<AudioTrackInfo> list;
    std::unique_ptr<ByteReader> reader = openByteReader(address, nullptr);
    if (!reader) return list;
    AviHeaders headers;
    if (!parseAviHeaders(*reader, headers, true)) return list;
    for (AviAudioTrack& track : headers.tracks) probeAviTrackContent(*reader, headers, track);
    reader.reset();
    for (size_t i = 0; i < headers.tracks.size(); ++i) {
        const AviAudioTrack& t = headers.tracks[i];
        AudioTrackInfo info;
        // The position in headers.tracks, which can differ from the track's stream number used in
        // chunk ids.
        info.index = static_cast<int32_t>(i);
        info.codec = t.codec.empty() ? aviFormatName(t.formatTag) : t.codec;
        // Clamped before the cast so that a huge header value stays positive: 0xFFFFFFFF becomes
        // 2147483647, not -1.
        info.channels = static_cast<int32_t>(std::min<uint32_t>(t.channels, INT32_MAX));
        info.sampleRate = static_cast<int32_t>(std::min<uint32_t>(t.sampleRate, INT32_MAX));
        info.playable = aviTrackDecodable(t);
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<AviVideoStream> listAviStreams(const std::u16string& address) {
    std::unique_ptr<ByteReader> reader = openByteReader(address, nullptr);
    if (!reader) return {};
    AviHeaders headers;
    if (!parseAviHeaders(*reader, headers, false)) return {};
    // A member of a local is not moved implicitly on return; without std::move the vector would be
    // copied.
    return std::move(headers.videoStreams);
}
