#pragma once
// The audio tracks of a medium, from the container reader that the address
// belongs to, with the system reader's verdict borrowed for tracks that the
// own decoders cannot play (AC-3, E-AC-3 and DTS tracks never take it).
#include <string>
#include <vector>

#include "mediainfo/hints.h"

// Empty when nothing is known.
std::vector<AudioTrackInfo> listAudioTracks(const std::string& address);
// listAudioTracks, every track playable when the external ffmpeg source may decode the address.
std::vector<AudioTrackInfo> listAudioTracksForPlayback(const std::string& address);
// Some track is playable.
bool anyPlayable(const std::vector<AudioTrackInfo>& tracks);
// The FLV lister's tracks when the address sniffs as FLV, else empty.
std::vector<AudioTrackInfo> flvTracksBySniff(const std::u16string& address);
