#pragma once
// The audio streams of a local media file as the system source reader sees
// them, and their track list. A track number means the same here and in the
// system reader's open: for MP4 files it is the MP4 reader's own number of the
// track (each stream matched to a track by its sample description), for other
// files the stream's ordinal among the audio streams.
#include <cstdint>
#include <string>
#include <vector>

#include "mediainfo/hints.h"

namespace platform {
class SourceReader;
}
struct Mp4Track;

// The indices of the reader's audio streams (at most the first 64 streams are examined).
std::vector<uint32_t> mfAudioStreams(const platform::SourceReader& reader);

// The MP4 track number of every audio stream, in the order of `streams`, or an
// empty map when some stream matches no track. A stream matches a track when
// its sample-description blob is at least 8 bytes longer than the track's
// "stsd" payload and ends with it; a stream without a blob takes the next
// track. The source reader lists streams in file order, so each stream's
// search starts at the track after the one the previous stream took.
std::vector<int32_t> matchMfStreamsToMp4Tracks(const platform::SourceReader& reader,
                                               const std::vector<uint32_t>& streams,
                                               const std::vector<Mp4Track>& tracks);

// The stream map of an MP4 file from a scan-only open of it by the MP4 reader;
// empty for other files or when the scan fails.
std::vector<int32_t> mp4TrackIndicesForMfStreams(const platform::SourceReader& reader,
                                                 const std::vector<uint32_t>& streams, const std::u16string& path);

// The system reader's audio tracks, sorted by track number. mp4Tracks: the MP4
// reader's parsed tracks when the caller has scanned the file already (empty
// when that scan failed), or null to let this function scan it. Nothing is
// logged; every failure gives a shorter or empty list.
std::vector<AudioTrackInfo> listMfAudioTracks(const std::u16string& path, const std::vector<Mp4Track>* mp4Tracks);
