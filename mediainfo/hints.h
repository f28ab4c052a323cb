#pragma once
// The audio-track record every track lister gives, the process-wide playback
// hints (preferred languages, a per-file track, a per-file forced external
// decoder) and the language-based track choice. Any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One audio track of a medium.
struct AudioTrackInfo {
    // The number by which the track is opened (the track argument of a
    // reader's open and of the per-file track hint).
    int32_t index = 0;
    std::string codec;     // display name: "AC-3", "E-AC-3", "DTS", "AAC", "MP3", ...
    std::string language;  // as the container stores it; may be empty
    std::string name;      // may be empty
    int32_t channels = 0;  // 0 when the container gives none
    int32_t sampleRate = 0;
    bool playable = true;  // a decoder of this program can play it
};

// One per process, every field under mutex. Nothing in this tool writes them
// (tests do), so they keep their empty defaults.
struct PlaybackHints {
    std::mutex mutex;
    std::string preferredLanguages;              // comma-separated, most preferred first
    std::map<std::string, int32_t> trackByFile;  // exact address bytes -> track
    std::map<std::string, bool> ffmpegForcedFiles;
};
PlaybackHints& playbackHints();

// The index of the first playable track that the preferred languages pick
// (by language, then by name), or -1.
int32_t chooseTrackByLanguage(const std::vector<AudioTrackInfo>& tracks);
// The per-file track of the address, -1 when there is none.
int32_t preferredTrackFor(const std::string& address);
// The address must be decoded by the external ffmpeg source.
bool isForcedFfmpeg(const std::string& address);

// The display name of a Matroska codec id: "A_AC3" "AC-3", "A_EAC3"
// "E-AC-3", "A_DTS" "DTS", other "A_..." ids without the prefix, anything
// else unchanged.
std::string matroskaCodecName(const std::string& codecId);
// Exactly "AC-3", "E-AC-3" or "DTS".
bool isAc3OrDtsCodec(const std::string& codec);
// Not empty and none of those three.
bool isNotAc3OrDtsCodec(const std::string& codec);
// Without leading and trailing blanks and tabs.
std::string trimSpacesTabs(const std::string& text);
