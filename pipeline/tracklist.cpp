/*
 * Chooses a track lister by the kind of the address and fills in the system reader's verdict where
 * the own decoders cannot play a track. The kinds are tested in a fixed order and the first match
 * decides. For some kinds an empty list leads on to another lister, such as the FLV one when the
 * content sniffs as FLV. The playback variant runs the same listing and then lets ffmpeg override
 * the verdicts.
 */
#include "pipeline/tracklist.h"

#include <algorithm>
#include <cstring>

#include "containers/mp4/mp4track.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "pipeline/diagnosis.h"
#include "pipeline/formats.h"

namespace {

// The system reader is not asked on a network path: every track the own
// decoders cannot play counts as playable unless it is AC-3, E-AC-3 or DTS.
void assumeSystemPlaysTheRest(std::vector<AudioTrackInfo>& tracks) {
    for (AudioTrackInfo& t : tracks)
        if (!t.playable && isNotAc3OrDtsCodec(t.codec)) t.playable = true;
}

// A track that is already playable is left out, so borrowing can add playability but never take it
// away.
bool borrowsSystemVerdict(const AudioTrackInfo& t) { return !t.playable && !isAc3OrDtsCodec(t.codec); }

std::vector<AudioTrackInfo> matroskaTracks(const std::u16string& wide) {
    std::vector<AudioTrackInfo> tracks = matroskaAudioTracksForListing(wide);
    if (tracks.empty()) return flvTracksBySniff(wide);
    for (size_t i = 0; i < tracks.size(); ++i) {
        // The number becomes the position in this list, replacing whatever index the lister had
        // set.
        tracks[i].index = static_cast<int32_t>(i);
        tracks[i].codec = matroskaCodecName(tracks[i].codec);
    }
    return tracks;
}

std::vector<AudioTrackInfo> aviTracks(const std::string& address, const std::u16string& wide) {
    std::vector<AudioTrackInfo> tracks = listAviAudioTracks(wide);
    if (tracks.empty()) return mfAudioTracksForListing(wide, nullptr);
    // Tested before anything else is opened, so the system reader is only asked when some track
    // needs its verdict.
    if (std::none_of(tracks.begin(), tracks.end(), borrowsSystemVerdict)) return tracks;
    if (isNetworkPath(address)) {
        assumeSystemPlaysTheRest(tracks);
        return tracks;
    }
    const std::vector<AudioTrackInfo> mf = mfAudioTracksForListing(wide, nullptr);
    // Tracks are paired by position, and the shorter list ends the loop. With three own tracks and
    // two system ones, the third keeps its own verdict.
    for (size_t j = 0; j < tracks.size() && j < mf.size(); ++j)
        if (borrowsSystemVerdict(tracks[j])) tracks[j].playable = mf[j].playable;
    return tracks;
}

std::vector<AudioTrackInfo> systemReaderTracks(const std::string& address, const std::u16string& wide) {
    const bool mp4Name = isMp4Extension(address);
    // One scan gives the MP4 reader's list and the parsed tracks that the
    // system reader's streams are matched to (none when the scan failed).
    std::vector<Mp4Track> parsed;
    std::vector<AudioTrackInfo> mp4 = mp4Name ? mp4AudioTracksForListing(wide, &parsed) : std::vector<AudioTrackInfo>{};
    // The MP4 reader's list is kept only if it can play at least one track; otherwise the system
    // reader's list is returned in its place.
    if (anyPlayable(mp4)) {
        if (isNetworkPath(address)) {
            assumeSystemPlaysTheRest(mp4);
            return mp4;
        }
        for (const AudioTrackInfo& t : mfAudioTracksForListing(wide, &parsed)) {
            // The track number serves as a position in `mp4`, so a number outside that list must
            // be skipped before the access.
            if (t.index < 0 || static_cast<size_t>(t.index) >= mp4.size()) continue;
            AudioTrackInfo& own = mp4[static_cast<size_t>(t.index)];
            if (borrowsSystemVerdict(own)) own.playable = t.playable;
        }
        return mp4;
    }
    // For an MP4 name the pointer is passed even when the scan gave nothing, which spares a second
    // scan; null is for other names.
    std::vector<AudioTrackInfo> list = mfAudioTracksForListing(wide, mp4Name ? &parsed : nullptr);
    if (list.empty()) return flvTracksBySniff(wide);
    return list;
}

}  // namespace

bool anyPlayable(const std::vector<AudioTrackInfo>& tracks) {
    return std::any_of(tracks.begin(), tracks.end(), [](const AudioTrackInfo& t) { return t.playable; });
}

std::vector<AudioTrackInfo> flvTracksBySniff(const std::u16string& address) {
    const char* sniffed = sniffAddress(address);
    // The null test must stay first, because strcmp needs a real string.
    if (sniffed == nullptr || std::strcmp(sniffed, ".flv") != 0) return {};
    return listFlvAudioTracks(address);
}

std::vector<AudioTrackInfo> listAudioTracks(const std::string& address) {
    if (address.empty()) return {};
    const std::u16string wide = utf8ToWide(address);
    if (isMatroskaExtension(address)) return matroskaTracks(wide);
    if (isAviExtension(address)) return aviTracks(address, wide);
    if (isMpegExtension(address)) return listMpegAudioTracks(wide);
    if (isFlvExtension(address)) return listFlvAudioTracks(wide);
    if (isMfExtension(address)) return systemReaderTracks(address, wide);
    return {};
}

std::vector<AudioTrackInfo> listAudioTracksForPlayback(const std::string& address) {
    std::vector<AudioTrackInfo> tracks = listAudioTracks(address);
    // An empty list stays empty, so ffmpeg adds no tracks of its own. For a usable address it also
    // overrides the verdict on AC-3 and DTS tracks.
    if (!tracks.empty() && isFfmpegUsable(address))
        for (AudioTrackInfo& t : tracks) t.playable = true;
    return tracks;
}
