/*
 * Turns the Tracks element of a Matroska file into a list of track records by walking nested EBML
 * elements. Listing starts from an address: the EBML header and the Segment are checked, then
 * top-level elements are scanned until Tracks turns up or a Cluster forces a lookup through the
 * remembered SeekHead. Each entry is filled child by child in file order, and an audio entry is
 * judged after its last child, since codec id, rates and encodings may come in any order. The
 * walkers share one reader position and move it to the end of an element after handling it, so a
 * value reader may stop short without upsetting the walk.
 */
#include "containers/matroska/tracks.h"

#include <cmath>
#include <limits>

#include "containers/matroska/ebml.h"
#include "containers/matroska/matroskareader.h"
#include "decoders/ac3decoder.h"
#include "decoders/mfdecoder.h"
#include "decoders/unavailable.h"
#include "mediainfo/sniff.h"

namespace {

// Upper bound on CodecPrivate in bytes, checked before the buffer is sized from the length the
// file declares.
constexpr int64_t kMaxCodecPrivate = 1048575;

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0
// and look like a missing value.
uint32_t clampU32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}
// Track numbers and types beyond int32 cannot be matched: they read as 0.
int32_t positiveI32(uint64_t v) {
    // The 0 makes an oversized track number fail the "at least 1" test in parseTrackEntry, and an
    // oversized type match none of the listed ones.
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? 0 : static_cast<int32_t>(v);
}

// A rate element's float as whole Hz: floor(v + 0.5) for v > 0 when it fits.
uint32_t rateFromFloat(double v) {
    // The negated comparisons also catch NaN, for which every ordinary comparison is false. The
    // upper bound keeps the cast below within uint32 range, outside which it would be undefined. A
    // result of 0 counts as "no rate given".
    if (!(v > 0.0) || !(v + 0.5 <= 4294967295.0)) return 0;
    return static_cast<uint32_t>(std::floor(v + 0.5));
}

// The rates of the MPEG-4 sampling-frequency table; the index is the position.
constexpr uint32_t kMpeg4Rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// Exact match only: 44100 gives 4, while 44099 gives -1.
int mpeg4RateIndex(uint32_t rate) {
    for (int i = 0; i < 13; ++i)
        if (kMpeg4Rates[i] == rate) return i;
    return -1;
}

// The raw rates of an Audio element, for the SBR rule.
struct AudioRates {
    // Stays 0 when the element is absent or its value was rejected.
    uint32_t sampling = 0;
    // Kept apart from sampling because the SBR rule needs both, whereas the track keeps a single
    // rate.
    uint32_t output = 0;
};

void readVideo(ByteReader& r, int64_t end, MatroskaTrack& t) {
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        // An element of unknown size has no end to move to, so the walk stops and the values read
        // so far stay.
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) return;
        if (c.id == mkv::kPixelWidth) t.pixelWidth = clampU32(readEbmlUint(r, c.size));
        else if (c.id == mkv::kPixelHeight) t.pixelHeight = clampU32(readEbmlUint(r, c.size));
        else if (c.id == mkv::kDisplayWidth) t.displayWidth = clampU32(readEbmlUint(r, c.size));
        else if (c.id == mkv::kDisplayHeight) t.displayHeight = clampU32(readEbmlUint(r, c.size));
        // Realigns on the next sibling whether the child was read, partly read or unknown.
        mkv::moveTo(r, c.end());
    }
}

void readAudio(ByteReader& r, int64_t end, MatroskaTrack& t, AudioRates& rates) {
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        // Leaves by break, not return, so that the defaults below apply to a damaged Audio element
        // too.
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        if (c.id == mkv::kChannels) t.channels = clampU32(readEbmlUint(r, c.size));
        else if (c.id == mkv::kBitDepth) t.bitDepth = clampU32(readEbmlUint(r, c.size));
        else if (c.id == mkv::kSamplingFrequency) rates.sampling = rateFromFloat(readEbmlFloat(r, c.size));
        else if (c.id == mkv::kOutputSamplingFrequency) rates.output = rateFromFloat(readEbmlFloat(r, c.size));
        mkv::moveTo(r, c.end());
    }
    // The output rate wins because it is what playback gets: sampling 24000 with output 48000
    // gives 48000.
    t.sampleRate = rates.output != 0 ? rates.output : rates.sampling;
    if (t.channels == 0) t.channels = 1;
    if (t.sampleRate == 0) t.sampleRate = 8000;
}

void readCodecPrivate(ByteReader& r, const mkv::ElementHeader& c, MatroskaTrack& t) {
    // An empty or oversized element leaves the field as it was and does not drop the track.
    if (c.size < 1 || c.size > kMaxCodecPrivate) return;
    t.codecPrivate.resize(static_cast<size_t>(c.size));
    // A short read clears the buffer, so a truncated configuration looks like none at all.
    if (mkv::readAt(r, t.codecPrivate.data(), t.codecPrivate.size()) != t.codecPrivate.size()) t.codecPrivate.clear();
}

// One child of a TrackEntry; false when the entry is broken.
bool readEntryChild(ByteReader& r, const mkv::ElementHeader& c, int64_t entryEnd, MatroskaTrack& t, AudioRates& rates,
                    bool& sawAudio) {
    switch (c.id) {
        case mkv::kTrackType: t.type = positiveI32(readEbmlUint(r, c.size)); break;
        case mkv::kTrackNumber: t.number = positiveI32(readEbmlUint(r, c.size)); break;
        case mkv::kCodecId: t.codecId = readEbmlString(r, c.size); break;
        case mkv::kName: t.name = readEbmlString(r, c.size); break;
        case mkv::kLanguage: t.language = readEbmlString(r, c.size); break;
        case mkv::kDefaultDuration: t.defaultDurationSeconds = static_cast<double>(readEbmlUint(r, c.size)) / 1e9; break;
        case mkv::kCodecPrivate: readCodecPrivate(r, c, t); break;
        // The clamp stops a child that claims to run past its entry from reading the next entry's
        // elements as its own.
        case mkv::kVideo: readVideo(r, std::min(c.end(), entryEnd), t); break;
        case mkv::kAudio:
            sawAudio = true;
            readAudio(r, std::min(c.end(), entryEnd), t, rates);
            break;
        case mkv::kContentEncodings:
            // Stricter than Video and Audio: an overrun here drops the whole entry, because a
            // wrongly read encoding would spoil every frame.
            if (c.end() > entryEnd) return false;
            if (!parseContentEncodings(r, c.end(), t, 1)) return false;
            break;
        default: break;
    }
    return true;
}

// a. The AudioSpecificConfig of "A_AAC/MPEG4/LC/SBR" tracks that carry none.
void synthesiseSbrConfig(MatroskaTrack& t, const AudioRates& rates) {
    if (!t.codecPrivate.empty() || t.codecId != "A_AAC/MPEG4/LC/SBR") return;
    // Excludes 0 as well, which is the channel count of a track without an Audio element.
    if (t.channels != 1 && t.channels != 2) return;
    const uint32_t s = rates.sampling;
    // SBR doubles the core rate, so a stated output rate must be exactly twice the sampling rate.
    // The 48000 limit matches the table, whose top rate is 96000.
    if (s > 48000 || (rates.output != 0 && rates.output != 2 * s)) return;
    const int low = mpeg4RateIndex(s);
    const int high = mpeg4RateIndex(2 * s);
    if (low < 0 || high < 0) return;
    // Packs 4-bit fields: low at bit 23, channels at 19, high at 15. For 24000 Hz stereo, low is 6
    // and high is 3, so ((6*16+2)*16+3)*32768 is 0x03118000; with the constant that gives the
    // bytes 2B 11 88 00.
    const uint32_t w = ((static_cast<uint32_t>(low) * 16 + t.channels) * 16 + static_cast<uint32_t>(high)) * 32768u |
                       0x28000800u;
    t.codecPrivate = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                      static_cast<uint8_t>(w)};
    // Needed when the file gives no output rate, as sampleRate then still holds the undoubled one.
    t.sampleRate = 2 * s;
}

// Ids for which a missing channel count or rate does not make the track unusable.
bool impliesFormat(const std::string& id) {
    return id.rfind("A_MPEG/", 0) == 0 || id.rfind("A_AAC/", 0) == 0 || id == "A_AC3" || id == "A_EAC3" ||
           id == "A_DTS" || id == "A_AAC";
}

// The SBR step comes first because it may change sampleRate, which the test below reads. A Vorbis
// track without an Audio element has 0 channels and fails, an "A_AC3" track in the same state may
// pass, and integer PCM with no depth is judged as 16 bits.
void judgeAudioTrack(MatroskaTrack& t, const AudioRates& rates) {
    synthesiseSbrConfig(t, rates);
    t.usable = isMatroskaCodecSupported(t.codecId) && !t.unsupportedEncoding &&
               (impliesFormat(t.codecId) || (t.channels != 0 && t.sampleRate != 0)) &&
               isPcmBitDepthSupported(t.codecId, defaultPcmBitDepth(t.codecId, t.bitDepth)) &&
               t.channels <= kMatroskaMaxChannels;
}

// One TrackEntry whose data runs to end; false when it is dropped.
bool parseTrackEntry(ByteReader& r, int64_t end, MatroskaTrack& t) {
    AudioRates rates;
    bool sawAudio = false;
    bool broken = false;
    while (!broken && mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        // A bad header ends the entry but does not break it: the fields already read are kept and
        // judged.
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        broken = !readEntryChild(r, c, end, t, rates, sawAudio);
        mkv::moveTo(r, c.end());
    }
    mkv::moveTo(r, end);
    if (t.number < 1 || broken) return false;
    // Other track types are left out of the list without affecting their neighbours.
    if (t.type != 1 && t.type != 2 && t.type != 17) return false;
    if (t.type == 2) judgeAudioTrack(t, rates);
    return true;
}

}  // namespace

std::vector<MatroskaTrack> MatroskaReader::parseTracks(ByteReader& r, int64_t end) {
    std::vector<MatroskaTrack> list;
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c) || c.unknownSize()) break;
        if (c.id == mkv::kTrackEntry && c.size >= 1) {
            MatroskaTrack t;
            // A dropped entry costs only itself; the walk goes on at the next one.
            if (parseTrackEntry(r, std::min(c.end(), end), t)) list.push_back(std::move(t));
        }
        mkv::moveTo(r, c.end());
    }
    return list;
}

bool parseContentEncodings(ByteReader& r, int64_t end, MatroskaTrack& t, unsigned depth) {
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < end) {
        mkv::ElementHeader c;
        // Unlike the other walkers, this one fails on a bad header or an overrun. Size is compared
        // with the room left, not added to the start, so a huge size cannot overflow the sum.
        if (!mkv::readElementHeader(r, c) || c.dataStart < 0 || c.dataStart > end || c.unknownSize() ||
            c.size > end - c.dataStart)
            return false;
        if (c.id == mkv::kContentCompAlgo) {
            const uint64_t algo = readEbmlUint(r, c.size);
            // Algorithm 3 is header stripping, which is undone by putting the prefix back. An
            // empty element counts as unsupported.
            if (!(c.size > 0 && algo == 3)) t.unsupportedEncoding = true;
        } else if (c.id == mkv::kContentCompSettings) {
            if (c.size >= 1 && c.size <= 64) {
                t.stripPrefix.resize(static_cast<size_t>(c.size));
                if (mkv::readAt(r, t.stripPrefix.data(), t.stripPrefix.size()) != t.stripPrefix.size()) return false;
            }
        } else if (c.id == mkv::kContentEncodingType) {
            // A nonzero type means encryption; an absent or empty element leaves the track as it
            // is.
            if (c.size > 0 && readEbmlUint(r, c.size) != 0) t.unsupportedEncoding = true;
        } else if (c.id == mkv::kContentEncodings || c.id == mkv::kContentEncoding || c.id == mkv::kContentCompression) {
            // Depths 1, 2 and 3 hold the children of ContentEncodings, ContentEncoding and
            // ContentCompression. A container found at depth 3 fails, which bounds the recursion.
            if (depth + 1 > 3 || !parseContentEncodings(r, c.end(), t, depth + 1)) return false;
        }
        mkv::moveTo(r, c.end());
    }
    return true;
}

bool isMatroskaCodecSupported(const std::string& id) {
    if (id == "A_AC3") return zdsp::Ac3Decoder::available();
    if (id == "A_EAC3") return zdsp::Eac3Decoder::available();
    if (id == "A_DTS") return zdsp::DtsDecoder::available();
    if (id == "A_TRUEHD") return zdsp::TrueHdStream::available();
    if (id == "A_VORBIS" || id == "A_OPUS" || id == "A_PCM/INT/LIT" || id == "A_PCM/FLOAT/IEEE" || id == "A_FLAC")
        return true;
    if (id.rfind("A_MPEG/", 0) == 0) return true;
    audio::MfCodecKind kind = 0;
    // The probe runs only once the id has been mapped to a kind, so unmapped ids are unsupported
    // without touching the system decoder.
    return audio::mfKindForCodecId(id, kind) && audio::MfAudioDecoder::probe(kind);
}

uint32_t defaultPcmBitDepth(const std::string& codecId, uint32_t bitDepth) {
    // A stated depth passes unchecked; isPcmBitDepthSupported does the refusing, for example of
    // 20-bit integer PCM.
    if (bitDepth != 0) return bitDepth;
    return codecId == "A_PCM/FLOAT/IEEE" ? 32 : 16;
}

bool isPcmBitDepthSupported(const std::string& codecId, uint32_t bits) {
    if (codecId == "A_PCM/FLOAT/IEEE") return bits == 32 || bits == 64;
    if (codecId == "A_PCM/INT/LIT") return bits == 8 || bits == 16 || bits == 24 || bits == 32;
    return true;
}

std::vector<MatroskaTrack> readTracksViaSeekHead(ByteReader& r, int64_t seekHeadStart, int64_t seekHeadEnd,
                                                 int64_t segmentStart, int64_t segmentEnd) {
    const int64_t p = findSeekHeadEntry(r, seekHeadStart, seekHeadEnd, segmentStart, segmentEnd, mkv::kTracks);
    if (p <= 0) return {};
    mkv::moveTo(r, p);
    mkv::ElementHeader e;
    // The id is checked again at the target, so an index entry pointing at something else gives an
    // empty list.
    if (!mkv::readElementHeader(r, e) || e.id != mkv::kTracks || e.size <= 0) return {};
    return MatroskaReader::parseTracks(r, e.end());
}

namespace {

// Steps 2 and 3 of the lister: the EBML header, the Segment, the top level.
std::vector<MatroskaTrack> listFromReader(ByteReader& r) {
    mkv::ElementHeader e;
    if (!mkv::readElementHeader(r, e) || e.id != mkv::kEbml || e.unknownSize()) return {};
    mkv::skipElement(r, e);
    mkv::ElementHeader seg;
    if (!mkv::readElementHeader(r, seg) || seg.id != mkv::kSegment) return {};
    // A Segment of unknown or zero size is taken to reach the end of the source.
    const int64_t segmentEnd = (!seg.unknownSize() && seg.size != 0) ? seg.end() : r.source->size();
    int64_t seekHeadStart = -1;
    int64_t seekHeadEnd = -1;
    while (mkv::readerPosition(r) >= 0 && mkv::readerPosition(r) < segmentEnd) {
        mkv::ElementHeader c;
        if (!mkv::readElementHeader(r, c)) return {};
        // Tested before the unknown-size check, because a Cluster may legitimately have no known
        // size. The scan stops here rather than walk through the media data.
        if (c.id == mkv::kCluster) {
            if (seekHeadStart < 0) return {};
            return readTracksViaSeekHead(r, seekHeadStart, seekHeadEnd, seg.dataStart, segmentEnd);
        }
        if (c.unknownSize()) return {};
        if (c.id == mkv::kTracks) return MatroskaReader::parseTracks(r, std::min(c.end(), segmentEnd));
        // Only remembered at this point; it is used if a Cluster comes before Tracks, and a later
        // SeekHead replaces an earlier one.
        if (c.id == mkv::kSeekHead) {
            seekHeadStart = c.dataStart;
            seekHeadEnd = c.end();
        }
        mkv::moveTo(r, c.end());
    }
    return {};
}

}  // namespace

std::vector<MatroskaTrack> listMatroskaTracks(const std::u16string& address) {
    std::unique_ptr<ByteReader> reader = openByteReader(address, nullptr);
    if (!reader || !reader->source) return {};
    return listFromReader(*reader);
}

std::vector<MatroskaAudioTrack> listMatroskaAudioTracks(const std::u16string& address) {
    std::vector<MatroskaAudioTrack> out;
    for (MatroskaTrack& t : listMatroskaTracks(address)) {
        // Unusable audio tracks are listed too, so callers must look at the flag.
        if (t.type != 2) continue;
        // The values follow the field order of MatroskaAudioTrack; a new field has to be added in
        // the same place in both.
        out.push_back({t.number, t.codecId, t.language, t.name, t.channels, t.sampleRate, t.bitDepth, t.usable,
                       std::move(t.codecPrivate)});
    }
    return out;
}

std::vector<MatroskaVideoTrack> listMatroskaVideoTracks(const std::u16string& address) {
    std::vector<MatroskaVideoTrack> out;
    for (MatroskaTrack& t : listMatroskaTracks(address)) {
        if (t.type != 1) continue;
        out.push_back({t.number, t.codecId, t.language, t.name, t.pixelWidth, t.pixelHeight, t.displayWidth,
                       t.displayHeight, t.defaultDurationSeconds, std::move(t.codecPrivate)});
    }
    return out;
}

bool isMatroskaExtension(const std::string& address) { return matchesExtension(address, {".mkv", ".webm", ".mka"}); }
