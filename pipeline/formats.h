#pragma once
// The pipeline's side of each reader: its decoding backends, its extension
// tests and the track-listing hooks that the track listing and the diagnosis
// call. One file per reader in pipeline/formats/ holds all of it, so wiring a
// reader touches that file alone:
//
// - A backend entry starts as backend::PendingBackend<gate> (it answers -203);
//   the reader's helper replaces it by backend::ReaderBackend<Reader, gate,
//   open> (pipeline/backends.h), keeping the gate.
// - An extension test is the reader's own function (its Part names it). Until
//   the reader defines it in its folder, a placeholder in the reader's file
//   here defines it by the Part's rule; the reader's helper deletes the
//   placeholder when the reader's header declares the same function.
// - A listing hook named here "...ForListing" or "...Has..." is the
//   pipeline's: its body calls the reader's lister once the reader exists.
//   Hooks named as the reader's own functions (listAviAudioTracks, ...) are
//   placeholders like the extension tests.
// Until a reader lands its hooks answer "nothing" (an empty list, false).
#include <miniaudio.h>

#include <string>
#include <vector>

#include "mediainfo/hints.h"
#include "pipeline/ffmpeg/ffmpegsettings.h"

struct Mp4Track;

// ---- Ogg Opus and Ogg Vorbis: pipeline/formats/ogg.cpp ----
extern const ma_decoding_backend_vtable OggOpusBackend;    // order 0: matchesExtension(".opus")
extern const ma_decoding_backend_vtable OggVorbisBackend;  // order 1: isOggExtension
bool isOggExtension(const std::string& address);           // ".ogg" ".oga"

// ---- CAF: pipeline/formats/caf.cpp ----
extern const ma_decoding_backend_vtable CafBackend;  // order 2: isCafExtension
bool isCafExtension(const std::string& address);     // ".caf"

// ---- Matroska/WebM: pipeline/formats/matroska.cpp ----
extern const ma_decoding_backend_vtable MatroskaBackend;  // order 3: isMatroskaExtension or a ".mkv" sniff
bool isMatroskaExtension(const std::string& address);     // ".mkv" ".webm" ".mka"
// The audio tracks in file order, with codec = the Matroska codec id (such as
// "A_AAC") and playable = the reader's usable flag; the track listing numbers
// them 0, 1, 2, ... and turns the id into its display name. Empty when the
// address cannot be opened or parsed.
std::vector<AudioTrackInfo> matroskaAudioTracksForListing(const std::u16string& address);
// The file holds video tracks.
bool matroskaHasVideoTracks(const std::u16string& address);

// ---- AVI: pipeline/formats/avi.cpp ----
extern const ma_decoding_backend_vtable AviBackend;          // order 4: isAviExtension or an ".avi" sniff
extern const ma_decoding_backend_vtable AviFallbackBackend;  // order 13: the same gate, fallback mode
bool isAviExtension(const std::string& address);             // ".avi"
std::vector<AudioTrackInfo> listAviAudioTracks(const std::u16string& address);
bool aviHasVideoStreams(const std::u16string& address);

// ---- MPEG-TS/PS: pipeline/formats/mpeg.cpp ----
extern const ma_decoding_backend_vtable MpegTsBackend;  // order 5: isMpegExtension or a ".ts" sniff
bool isMpegTsExtension(const std::string& address);
bool isMpegExtension(const std::string& address);
std::vector<AudioTrackInfo> listMpegAudioTracks(const std::u16string& address);
bool mpegHasVideoStreams(const std::u16string& address);

// ---- FLV: pipeline/formats/flv.cpp ----
extern const ma_decoding_backend_vtable FlvBackend;  // order 6: isFlvExtension, or a stream sniffed as ".flv"
bool isFlvExtension(const std::string& address);     // ".flv" ".f4v"
std::vector<AudioTrackInfo> listFlvAudioTracks(const std::u16string& address);

// ---- raw AC-3/E-AC-3/DTS: pipeline/formats/elementary.cpp ----
extern const ma_decoding_backend_vtable ElementaryAudioBackend;  // order 7: isElementaryAudioExtension
bool endsWithElementaryAudioExtension(const std::string& address);  // by name only
bool isElementaryAudioExtension(const std::string& address);        // ".ac3" ".eac3" ".ec3" ".dts"

// ---- MP4: pipeline/formats/mp4.cpp ----
extern const ma_decoding_backend_vtable Mp4Backend;          // order 8: isMp4Extension or an ".mp4" sniff
extern const ma_decoding_backend_vtable Mp4RemoteBackend;    // order 10: the same, stream addresses only
extern const ma_decoding_backend_vtable Mp4FallbackBackend;  // order 12: the same gate, fallback mode
bool isMp4Extension(const std::string& address);  // ".mp4" ".m4v" ".mov" ".m4a" ".m4b" ".3gp" ".3g2"
// The audio tracks of a scan-only open (the reader's track list); empty when
// the scan fails or finds none. parsed, when given, receives the reader's
// parsed tracks (empty when the scan fails).
std::vector<AudioTrackInfo> mp4AudioTracksForListing(const std::u16string& address,
                                                     std::vector<Mp4Track>* parsed = nullptr);

// ---- Media Foundation reader: pipeline/formats/mf.cpp ----
extern const ma_decoding_backend_vtable MfBackend;  // order 9
bool isMfExtension(const std::string& address);
// The system reader's audio tracks, numbered as the reader opens them. For an
// MP4 file its streams are matched to the MP4 reader's parsed tracks:
// mp4Tracks gives them when the caller has scanned the file (empty when that
// scan failed); null lets the lister scan an MP4 file itself.
std::vector<AudioTrackInfo> mfAudioTracksForListing(const std::u16string& address,
                                                    const std::vector<Mp4Track>* mp4Tracks);

// ---- external ffmpeg source: pipeline/formats/ffmpeg.cpp ----
// Its settings and address tests (isFfmpegEnabled, isNotPluginUrl,
// hasMediaLikeExtension, isFfmpegAvailable) are in
// pipeline/ffmpeg/ffmpegsettings.h.
extern const ma_decoding_backend_vtable FfmpegBackend;  // order 11, and the forced list's only entry
