// The track boxes of the movie box: handler, media header, sample
// description with its codec configuration, edit list and table copies.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "containers/mp4/mp4audio.h"
#include "core/log.h"

namespace {

// An absent box becomes an empty copy, which spanOf later turns back into an unfound span.
std::vector<uint8_t> copyOf(Mp4Span span) {
    if (!span.found()) return {};
    return std::vector<uint8_t>(span.data, span.data + span.size);
}

// The track id of "tkhd": offset 20 (version 1) or 12.
int32_t trackIdOf(Mp4Span trak) {
    const Mp4Span tkhd = findMp4Box(trak, fourcc("tkhd"));
    if (!tkhd.found() || tkhd.size <= 19) return 0;
    // Version 1 stores two 64-bit times before the id, so it starts at 4 + 8 + 8 = 20 instead of 4
    // + 4 + 4 = 12.
    const bool v1 = tkhd.u8At(0) == 1;
    if (v1 && tkhd.size < 24) return 0;
    return static_cast<int32_t>(tkhd.be32At(v1 ? 20 : 12));
}

// "mdhd" as the sound and text tracks read it.
struct MediaHeader {
    uint32_t timescale = 0;
    uint64_t duration = 0;
    std::string language;
};

bool readMediaHeader(Mp4Span mdia, MediaHeader& out) {
    const Mp4Span mdhd = findMp4Box(mdia, fourcc("mdhd"));
    // The short layout is read up to the language code in bytes 20 and 21, so 22 bytes are the
    // least. Version 1 has wider times and duration, which moves the language to byte 32.
    if (!mdhd.found() || mdhd.size <= 21) return false;
    if (mdhd.u8At(0) == 1) {
        if (mdhd.size < 36) return false;
        out.timescale = mdhd.be32At(20);
        out.duration = mdhd.be64At(24);
        out.language = iso639Language(mdhd.be16At(32));
    } else {
        out.timescale = mdhd.be32At(12);
        out.duration = mdhd.be32At(16);
        out.language = iso639Language(mdhd.be16At(20));
    }
    return true;
}

// A video track's duration in seconds, 0 when its "mdhd" does not give it.
double videoDurationOf(Mp4Span mdia) {
    const Mp4Span mdhd = findMp4Box(mdia, fourcc("mdhd"));
    // Twenty bytes are enough here, since the language after the duration is not read.
    if (!mdhd.found() || mdhd.size <= 19) return 0.0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    if (mdhd.u8At(0) == 1) {
        if (mdhd.size < 36) return 0.0;
        timescale = mdhd.be32At(20);
        duration = mdhd.be64At(24);
    } else {
        timescale = mdhd.be32At(12);
        duration = mdhd.be32At(16);
    }
    return timescale != 0 ? static_cast<double>(duration) / timescale : 0.0;
}

// The alternative boxes are looked up when the usual ones are missing. The two flags record which
// layout was copied, and buildSampleTable needs them because the bytes alone do not tell.
Mp4SampleTables copyTables(Mp4Span stbl) {
    Mp4SampleTables tables;
    tables.stts = copyOf(findMp4Box(stbl, fourcc("stts")));
    tables.stsc = copyOf(findMp4Box(stbl, fourcc("stsc")));
    Mp4Span sizes = findMp4Box(stbl, fourcc("stsz"));
    if (!sizes.found()) {
        sizes = findMp4Box(stbl, fourcc("stz2"));
        tables.compactSizes = sizes.found();
    }
    tables.sizes = copyOf(sizes);
    Mp4Span offsets = findMp4Box(stbl, fourcc("stco"));
    if (!offsets.found()) {
        offsets = findMp4Box(stbl, fourcc("co64"));
        tables.offsets64 = offsets.found();
    }
    tables.offsets = copyOf(offsets);
    return tables;
}

// Full-band channels of an AC-3 audio coding mode plus the LFE.
int32_t ac3Channels(int acmod, int lfeon) {
    // Indexed by the coding mode. Mode 0 is two independent mono channels, hence 2; mode 7 is
    // three front and two surround channels, 5, or 6 with the LFE.
    static const int32_t kFullBand[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    return kFullBand[acmod & 7] + (lfeon & 1);
}

// The channel count that "dac3" (or, without it, "dec3") gives; 0 when neither.
int32_t ac3ConfigChannels(Mp4Span children) {
    const Mp4Span dac3 = findMp4Box(children, fourcc("dac3"));
    if (dac3.found()) {
        if (dac3.size < 2) return 0;
        // The mode is in bits 5 to 3 of the second byte and the LFE flag in bit 2: 0x3C gives mode
        // 7 and LFE 1, so 6 channels.
        return ac3Channels((dac3.u8At(1) >> 3) & 7, (dac3.u8At(1) >> 2) & 1);
    }
    const Mp4Span dec3 = findMp4Box(children, fourcc("dec3"));
    // Byte 3 belongs to the first independent substream: 0x0F gives mode 7 and LFE 1, again 6
    // channels. Further substreams are not counted.
    if (dec3.found() && dec3.size >= 4) return ac3Channels((dec3.u8At(3) >> 1) & 7, dec3.u8At(3) & 1);
    return 0;
}

// The sample description's first entry: type, channels, rate, and what its
// child boxes say about the codec. False when the entry is unusable.
bool readSoundEntry(Mp4Span stsd, Mp4Track& track, uint8_t& objectType) {
    const size_t length = stsd.size;
    const uint32_t entrySize = stsd.be32At(8);
    // The entry starts after 8 bytes and is read up to byte 35, so it needs 36 bytes and the
    // payload 44. An entry reaching past the payload is refused.
    if (length < 44 || entrySize < 36 || entrySize > length - 8) return false;
    const Mp4Span entry = stsd.sub(8, entrySize);
    std::memcpy(track.sampleEntryType, entry.sub(4, 4).data, 4);
    track.sampleEntryType[4] = 0;
    const uint16_t version = entry.be16At(16);
    track.channelCount = entry.be16At(24);
    // The rate is 16.16 fixed point: 0xBB800000 shifted right by 16 is 48000.
    track.sampleRate = static_cast<int32_t>(entry.be32At(32) >> 16);
    // The child boxes begin after the fixed fields, whose length depends on the QuickTime sound
    // description version. A wrong start would make the box search read fields as box headers.
    size_t header = 36;
    if (version == 1) header = 52;
    if (version == 2) {
        header = 72;
        if (entrySize > 71) {
            double rate = 0;
            const uint64_t bits = entry.be64At(40);
            // The rate is stored as the bits of a 64-bit float, so they are copied and not
            // converted as a number.
            std::memcpy(&rate, &bits, sizeof rate);
            const uint32_t count = entry.be32At(48);
            // Implausible values, a NaN rate included, leave the rate and channel count from the
            // older fields in place.
            if (rate >= 1000 && rate <= 768000 && count >= 1 && count <= 64) {
                track.sampleRate = static_cast<int32_t>(rate + 0.5);
                track.channelCount = static_cast<int32_t>(count);
            }
        }
    }
    objectType = 0;
    if (header < entrySize) {
        const Mp4Span children = entry.sub(header, entrySize - header);
        Mp4Span esds = findMp4Box(children, fourcc("esds"));
        // QuickTime files may nest "esds" inside a "wave" box.
        if (!esds.found()) esds = findMp4BoxPath(children, {fourcc("wave"), fourcc("esds")}).payload;
        Mp4EsdsConfig config = readEsdsConfig(esds);
        objectType = config.objectTypeIndication;
        if (!config.configuration.empty()) track.codecConfig = std::move(config.configuration);
        // The codec's own configuration outranks the channel count of the sample entry; 0 means it
        // gave none.
        if (const int32_t n = ac3ConfigChannels(children); n != 0) track.channelCount = n;
    }
    track.sampleDescription = copyOf(stsd);
    return true;
}

// The first edit that plays media: where it starts, and for a single final
// edit its duration in track units.
void readEditList(Mp4Span trak, uint32_t movieTimescale, Mp4Track& track) {
    const Mp4Span elst = findMp4BoxPath(trak, {fourcc("edts"), fourcc("elst")}).payload;
    if (!elst.found()) return;
    // Set before the size check, so a list too short to be read still counts as present.
    track.hasEditList = true;
    if (elst.size < 16) return;
    const bool v1 = elst.u8At(0) == 1;
    const uint64_t entryBytes = v1 ? 20 : 12;
    const uint32_t count = elst.be32At(4);
    // Entry i ends at byte 8 + i * entryBytes, so a count larger than the payload stops at the
    // last whole entry. The second version 0 entry ends at 8 + 2 * 12 = 32.
    for (uint64_t i = 1; i <= count && i * entryBytes + 8 <= elst.size; ++i) {
        const size_t at = static_cast<size_t>(8 + (i - 1) * entryBytes);
        const uint64_t duration = v1 ? elst.be64At(at) : elst.be32At(at);
        // The 32-bit time goes through a signed type so that 0xFFFFFFFF becomes -1, the mark of an
        // empty edit, which is skipped below.
        const int64_t mediaTime = v1 ? static_cast<int64_t>(elst.be64At(at + 8))
                                     : static_cast<int32_t>(elst.be32At(at + 4));
        if (mediaTime < 0) continue;
        track.editMediaTime = mediaTime;
        track.zeroDurationEdit = duration == 0;
        // The duration is in movie units and the media time in track units. 5000 at a movie
        // timescale of 1000 and a track timescale of 44100 becomes 220500; a fraction is rounded
        // up. The limit keeps the cast within 64 bits.
        if (i == count && duration != 0 && movieTimescale != 0) {
            const double product = static_cast<double>(duration) * track.timescale;
            if (product < 1e18) track.editDuration = static_cast<uint64_t>(std::ceil(product / movieTimescale));
        }
        break;
    }
    if (track.editMediaTime != 0)
        logLine("MP4: zvukova stopa ma seznam uprav - zahodit %llu vzorku",
                static_cast<unsigned long long>(track.editMediaTime));
}

}  // namespace

// The movie timescale is handed down because edit durations are counted in it.
void Mp4Audio::parseMovieTracks(Mp4Span moov, uint32_t movieTimescale) {
    walkMp4Boxes(moov, [&](const Mp4Box& box) {
        if (box.type == fourcc("trak")) parseTrack(box.payload, movieTimescale);
        return true;
    });
}

// A usable sound track is appended to tracks and trackTables together, at the very end, so one
// index serves both; buildSampleTable relies on this. An early return adds to neither list.
void Mp4Audio::parseTrack(Mp4Span trak, uint32_t movieTimescale) {
    const Mp4Span mdia = findMp4Box(trak, fourcc("mdia"));
    if (!mdia.found()) return;
    const Mp4Span hdlr = findMp4Box(mdia, fourcc("hdlr"));
    if (!hdlr.found() || hdlr.size < 12) return;
    const uint32_t handler = hdlr.be32At(8);
    if (handler == fourcc("text") || handler == fourcc("sbtl")) return parseTextTrack(trak, mdia);
    if (handler == fourcc("vide")) {
        // Video tracks are not kept; the longest duration among them is all that remains.
        videoSeconds = std::max(videoSeconds, videoDurationOf(mdia));
        return;
    }
    if (handler != fourcc("soun")) return;
    // Set before the remaining checks, so it also tells of a sound track that turns out unusable.
    hasSound = true;
    Mp4Track track;
    track.trackId = trackIdOf(trak);
    MediaHeader media;
    if (!readMediaHeader(mdia, media) || media.timescale == 0) return;
    track.timescale = media.timescale;
    track.duration = media.duration;
    track.language = media.language;
    const Mp4Span stbl = findMp4BoxPath(mdia, {fourcc("minf"), fourcc("stbl")}).payload;
    if (!stbl.found()) return;
    uint8_t objectType = 0;
    if (!readSoundEntry(findMp4Box(stbl, fourcc("stsd")), track, objectType)) return;
    // Needs the entry type and object type that readSoundEntry has just filled in. An unknown type
    // gets an empty name, replaced by the type itself.
    track.codecName = codecName(track.sampleEntryType, objectType, track.ownDecoder);
    if (track.codecName.empty()) track.codecName = track.sampleEntryType;
    // Must follow the timescale assignment, since the edit duration is multiplied by it.
    readEditList(trak, movieTimescale, track);
    tracks.push_back(std::move(track));
    trackTables.push_back(copyTables(stbl));
}

// Fills textTracks, textTables and textTimescales in step, so a new early return has to stay above
// the first push_back.
void Mp4Audio::parseTextTrack(Mp4Span trak, Mp4Span mdia) {
    Mp4TextTrack track;
    track.trackId = trackIdOf(trak);
    MediaHeader media;
    if (!readMediaHeader(mdia, media) || media.timescale == 0) return;
    track.language = media.language;
    const Mp4Span stbl = findMp4BoxPath(mdia, {fourcc("minf"), fourcc("stbl")}).payload;
    const Mp4Span stsd = findMp4Box(stbl, fourcc("stsd"));
    if (!stsd.found() || stsd.size <= 15) return;
    const uint32_t entrySize = stsd.be32At(8);
    if (entrySize < 8 || entrySize > stsd.size - 8) return;
    const char* type = reinterpret_cast<const char*>(stsd.sub(12, 4).data);
    // The stored type has no terminator, so the length is capped at four.
    track.sampleEntryType.assign(type, strnlen(type, 4));
    track.tx3g = std::memcmp(type, "tx3g", 4) == 0;
    textTracks.push_back(std::move(track));
    textTables.push_back(copyTables(stbl));
    textTimescales.push_back(media.timescale);
}

// Works on tracks already collected, so it has to run after they are parsed. A "trex" whose id
// matches no sound track changes nothing.
void applyTrexDefaults(Mp4Span mvex, std::vector<Mp4Track>& tracks) {
    walkMp4Boxes(mvex, [&](const Mp4Box& box) {
        if (box.type != fourcc("trex") || box.payload.size <= 23) return true;
        const int32_t id = static_cast<int32_t>(box.payload.be32At(4));
        // The loop goes on after a match, so tracks sharing an id all receive the defaults.
        for (Mp4Track& track : tracks) {
            if (track.trackId != id) continue;
            track.fragmented = true;
            track.defaultSampleDuration = box.payload.be32At(12);
            track.defaultSampleSize = box.payload.be32At(16);
        }
        return true;
    });
}

// Maps the four type bytes to a display name and tells through ownDecoder whether the program
// decodes the codec itself. For AC-3, E-AC-3 and DTS that depends on the decoder being available,
// for MP3 it is always true, and for the other names it stays false.
std::string Mp4Audio::codecName(const char* type, uint8_t objectType, bool& ownDecoder) {
    // Compares exactly four bytes, so the trailing space in "mp3 " counts.
    auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    ownDecoder = false;
    const char* name = "";
    if (is("ac-3") || is("sac3")) {
        name = "AC-3";
        ownDecoder = zdsp::Ac3Decoder::available();
    } else if (is("ec-3") || is("eac3")) {
        name = "E-AC-3";
        ownDecoder = zdsp::Eac3Decoder::available();
    } else if (is("dtsc") || is("dtsh") || is("dtsl") || is("dtse")) {
        name = "DTS";
        ownDecoder = zdsp::DtsDecoder::available();
    } else if (is(".mp3") || is("mp3 ")) {
        name = "MP3";
        ownDecoder = true;
    } else if (is("mp4a")) {
        // "mp4a" covers several codecs, and the object type from "esds" tells them apart. Values
        // not listed, including the 0 left when the entry has no child boxes, are named AAC.
        if (objectType == 0x69 || objectType == 0x6B) {
            name = "MP3";
            ownDecoder = true;
        } else if (objectType == 0xA5) {
            name = "AC-3";
            ownDecoder = zdsp::Ac3Decoder::available();
        } else if (objectType == 0xA6) {
            name = "E-AC-3";
            ownDecoder = zdsp::Eac3Decoder::available();
        } else if (objectType >= 0xA9 && objectType <= 0xAB) {
            name = "DTS";
            ownDecoder = zdsp::DtsDecoder::available();
        } else {
            name = "AAC";
        }
    } else if (is("alac")) {
        name = "ALAC";
    } else if (is("sowt") || is("twos") || is("lpcm") || is("in24") || is("fl32")) {
        name = "PCM";
    }
    return name;
}
