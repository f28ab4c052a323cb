#pragma once
// What the AVI reader makes of the parsed headers: the names of the WAVE format
// tags, which tracks this program decodes itself (MPEG audio and AC-3), which
// must be left to another decoder, the content probe of tracks whose format tag
// says nothing, and the track and stream lists the pipeline asks for.
#include <cstdint>
#include <string>
#include <vector>

#include "containers/avi/aviheaders.h"
#include "mediainfo/hints.h"

// "PCM", "MS ADPCM", "PCM float", "IMA ADPCM", "MP2", "MP3", "AAC", "WMA",
// "AC-3", "DTS", or the empty text for a tag without a name.
const char* aviFormatName(uint32_t tag);
// 0x0050 and 0x0055; 0x2000 and 0x2001 when the AC-3 or DTS decoder is available.
bool aviTagDecodable(uint32_t tag);
// "AC-3", "E-AC-3" and "DTS" when their decoders are available; "MPEG audio".
bool aviCodecNameDecodable(const std::string& codec);
// The track is decodable here: by its probed codec when it has one, else by its tag.
bool aviTrackDecodable(const AviAudioTrack& track);
// The track is neither decodable here nor AC-3/E-AC-3/DTS (PCM, ADPCM, AAC, WMA...).
bool aviTrackNeedsFfmpeg(const AviAudioTrack& track);

// The probe reads at most this far into the first movi list, and at most this
// much of each of its two chunks.
constexpr int64_t kAviProbeSpan = 4194304;
constexpr uint32_t kAviProbeChunkBytes = 65536;

// For a track whose tag is 0, or fails aviTagDecodable and has no name:
// recognises AC-3 or MPEG audio in its first chunks and sets formatTag, codec
// and the channels and rate it lacks. Other tracks are left alone.
void probeAviTrackContent(ByteReader& reader, const AviHeaders& headers, AviAudioTrack& track);

// The address is an AVI (sniffed content of a local file, else its ".avi" name).
bool isAviExtension(const std::string& address);
// The audio tracks, numbered by their position; empty when the address cannot
// be opened or is no AVI with audio. Nothing stays open.
std::vector<AudioTrackInfo> listAviAudioTracks(const std::u16string& address);
// The video streams; empty when the address is no AVI.
std::vector<AviVideoStream> listAviStreams(const std::u16string& address);
