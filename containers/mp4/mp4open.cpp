// Opening for playback in the three backend variants (normal, remote,
// fallback), the scan-only open of the track listing, and the video-only probe.
#include <algorithm>
#include <exception>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "core/log.h"
#include "core/text.h"
#include "mediainfo/addresses.h"
#include "mediainfo/sniff.h"

namespace {

// The track needs a decoder that is not the program's own.
bool needsOtherDecoder(const Mp4Audio& r, int32_t track) {
    const auto& tracks = r.tracks;
    if (track < 0) {
        // The first track that settles it decides: an own decoder gives false, any other named
        // codec but AC-3 or DTS gives true. Tracks without a codec name, and AC-3 or DTS without
        // an own decoder, are passed over.
        for (const Mp4Track& t : tracks) {
            if (t.ownDecoder) return false;
            if (!t.codecName.empty() && !isAc3OrDtsCodec(t.codecName)) return true;
        }
        return false;
    }
    if (static_cast<size_t>(track) >= tracks.size()) return false;
    const Mp4Track& t = tracks[static_cast<size_t>(track)];
    if (t.ownDecoder || t.codecName.empty() || isAc3OrDtsCodec(t.codecName)) return false;
    // A local track of another codec qualifies as it is; from an HTTP address it has to be
    // unfragmented AAC with a codec config and a source that can seek.
    if (!isHttpUrl(r.address)) return true;
    return t.codecName == "AAC" && !t.codecConfig.empty() && !t.fragmented && r.reader && r.reader->source &&
           r.reader->source->isSeekable();
}

// The stsz copy claims samples of its own (a fragmented track has none there).
bool sizesClaimSamples(const Mp4SampleTables& tables) {
    const std::vector<uint8_t>& sizes = tables.sizes;
    // In stsz the sample count stands in bytes 8 to 11, behind version, flags and the common
    // sample size. Being non-zero is all that matters, so the bytes are not put together.
    return sizes.size() > 11 && (sizes[8] | sizes[9] | sizes[10] | sizes[11]) != 0;
}

}  // namespace

bool Mp4Audio::openAddress(const std::u16string& where, int32_t track, bool remote, bool fallbackTrack) {
    close();
    if (!openSource(where)) return false;
    if (remote && isHttpUrl(address) && !(reader && reader->source && reader->source->isSeekable())) {
        logLine("MP4 AAC z adresy: zdroj bez skoku (server bez Range) - neberu - %s", mp4AddressForLog(address).c_str());
        close();
        return false;
    }
    if (!scanTopLevelBoxes(remote)) return false;
    bool ready = false;
    if (remote) {
        // An exception becomes a plain failure, so the close() below still runs.
        try {
            ready = setUpRemoteAac(track);
        } catch (const std::exception&) {
            ready = false;
        }
    } else {
        ready = setUpLocalTrack(track, fallbackTrack);
    }
    if (!ready || !publishTrack()) {
        close();
        return false;
    }
    return true;
}

// Format, length and cursor are in place before publish is called; a lengthFrames of 0 stands for
// an unknown length.
bool Mp4Audio::publishTrack() {
    setFormat(channels, sampleRate);
    if (lengthFrames != 0) {
        setLength(lengthFrames);
    } else {
        setLengthUnknown();
    }
    setCursor(cursorFrames);
    return publish(*this);
}

bool Mp4Audio::setUpLocalTrack(int32_t track, bool fallbackTrack) {
    // For the same track the normal and the fallback open exclude each other: just one of them
    // gets past this line.
    if (needsOtherDecoder(*this, track) != fallbackTrack) return false;
    std::vector<int32_t> candidates;
    const bool requestedValid = track >= 0 && static_cast<size_t>(track) < tracks.size();
    // The requested track goes first, the others follow in file order: with 0, 1 and 2 decodable
    // and 1 requested, the order is 1, 0, 2.
    if (requestedValid && tracks[static_cast<size_t>(track)].ownDecoder) candidates.push_back(track);
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].ownDecoder && static_cast<int32_t>(i) != track) candidates.push_back(static_cast<int32_t>(i));
    }
    for (const int32_t c : candidates) {
        if (!buildSampleTable(c, kSampleCap)) continue;
        const Mp4Track& t = tracks[static_cast<size_t>(c)];
        // setUpFrameDecoder looks up the codec through currentTrack, so this comes before it. The
        // track's sample rate set below may be replaced there by that of a frame header.
        currentTrack = c;
        timescale = t.timescale;
        channels = 0;
        sampleRate = static_cast<uint32_t>(std::max(t.sampleRate, 0));
        if (!setUpFrameDecoder()) {
            resetDecoders();
            samples.clear();
            nextSample = 0;
            currentTrack = -1;
            continue;
        }
        lengthFrames = 0;
        if (t.duration != 0 && timescale != 0 && sampleRate != 0)
            lengthFrames = static_cast<uint64_t>(static_cast<double>(t.duration) / timescale * sampleRate);
        const double rate = static_cast<double>(sampleRate) / timescale;
        const double s = static_cast<double>(t.editMediaTime) * rate + 0.5;
        // samples is not empty here: without a packet setUpFrameDecoder has no input and fails.
        const double reach = std::max(static_cast<double>(samples.back().timestamp) * rate,
                                      static_cast<double>(lengthFrames));
        // The 1e18 limit also turns away the infinity or NaN that a timescale of 0 produces,
        // before the cast. An edit start at or beyond the track's reach is ignored.
        skipTotal = (s < 1e18 && (reach <= 0 || s < reach)) ? static_cast<uint64_t>(s) : 0;
        // Has to follow setUpFrameDecoder, which clears it.
        skipPending = skipTotal;
        cursorFrames = 0;
        return true;
    }
    return false;
}

// Gives the track list and, for a track >= 0, its sample table; no decoder is set up and nothing
// is published.
bool Mp4Audio::openTrack(const std::u16string& path, int32_t track) {
    close();
    if (!openSource(path) || !scanTopLevelBoxes(false)) return false;
    if (track < 0) return true;
    if (static_cast<size_t>(track) >= tracks.size()) return false;
    const Mp4Track& t = tracks[static_cast<size_t>(track)];
    bool built = false;
    if (t.fragmented && t.codecName == "AAC") {
        // The samples are taken from the fragments alone, so a track whose own table also lists
        // some is refused.
        if (sizesClaimSamples(trackTables[static_cast<size_t>(track)])) return false;
        uint64_t total = 0;
        built = scanFragments(t, total);
    } else {
        built = buildSampleTable(track, kSampleCap);
    }
    if (!built) return false;
    currentTrack = track;
    return true;
}

std::vector<AudioTrackInfo> Mp4Audio::audioTracks() const {
    std::vector<AudioTrackInfo> list;
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Mp4Track& t = tracks[i];
        AudioTrackInfo info;
        // The position in tracks, the same number that openAddress and openTrack take.
        info.index = static_cast<int32_t>(i);
        info.codec = t.codecName;
        info.language = t.language;
        info.channels = t.channelCount;
        info.sampleRate = t.sampleRate;
        info.playable = t.ownDecoder;
        list.push_back(std::move(info));
    }
    return list;
}

Mp4EditListInfo Mp4Audio::editListInfo(uint64_t track) const {
    if (track >= tracks.size()) return {};
    const Mp4Track& t = tracks[static_cast<size_t>(track)];
    // Filled by position, so the order has to match the fields of Mp4EditListInfo.
    return Mp4EditListInfo{t.editMediaTime,    t.timescale,       t.duration,
                           t.hasEditList,      t.zeroDurationEdit, t.editDuration};
}

double mp4VideoOnlyDuration(const std::u16string& path) {
    auto probe = std::make_unique<Mp4Audio>();
    probe->close();
    if (probe->openSource(path)) probe->scanTopLevelBoxes(false);
    return probe->hasSound ? 0.0 : probe->videoSeconds;
}

double mp4VideoOnlyDurationUtf8(const std::string& address) {
    // HTTP addresses and other extensions are answered before a file is opened.
    if (address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0) return 0.0;
    if (!hasExtension(address, ".mp4") && !hasExtension(address, ".m4v") && !hasExtension(address, ".mov"))
        return 0.0;
    return mp4VideoOnlyDuration(utf8ToLongPath(address));
}

bool isMp4Extension(const std::string& address) {
    return matchesExtension(address, {".mp4", ".m4v", ".mov", ".m4a", ".m4b", ".3gp", ".3g2"});
}
