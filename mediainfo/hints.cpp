/*
 * Holds the playback hints and answers questions about them: which track the preferred languages
 * choose, and what is set for a single file. Readers of the hints take the mutex in PlaybackHints
 * themselves, so a caller must not already hold it. The language choice splits the list into
 * entries and tries them in order against the tracks. The codec helpers work on display names and
 * need no shared state.
 */
#include "mediainfo/hints.h"

#include "core/text.h"
#include "platform/immortal.h"

namespace {

// Capitals are not counted, so both texts must be lowered before they are compared.
bool isWordByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An entry of three or more bytes matches anywhere; a shorter one only as a
// whole word (no a-z or 0-9 right before or after the occurrence).
bool entryMatches(const std::string& entry, const std::string& text) {
    if (entry.size() >= 3) return text.find(entry) != std::string::npos;
    // "en" is found in "en-us" but not in "french", where letters stand on both sides. A failed
    // occurrence moves the search on by one byte.
    for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry, at + 1)) {
        const size_t after = at + entry.size();
        const bool freeBefore = at == 0 || !isWordByte(text[at - 1]);
        const bool freeAfter = after >= text.size() || !isWordByte(text[after]);
        if (freeBefore && freeAfter) return true;
    }
    return false;
}

// The entries of the comma-separated list, trimmed and lowered, empty ones dropped.
std::vector<std::string> languageEntries(const std::string& list) {
    std::vector<std::string> entries;
    size_t start = 0;
    // After the last entry start becomes size + 1, which ends the loop. A list such as "de,,en"
    // gives two entries.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = asciiLowerCopy(trimSpacesTabs(list.substr(start, comma - start)));
        if (!entry.empty()) entries.push_back(std::move(entry));
        start = comma + 1;
    }
    return entries;
}

}  // namespace

PlaybackHints& playbackHints() { return immortal<PlaybackHints>(); }

int32_t chooseTrackByLanguage(const std::vector<AudioTrackInfo>& tracks) {
    std::string list;
    {
        PlaybackHints& hints = playbackHints();
        std::lock_guard<std::mutex> lock(hints.mutex);
        // The list is copied so that the mutex is free again while the tracks are compared.
        list = hints.preferredLanguages;
    }
    if (list.empty() || tracks.empty()) return -1;
    // The order of the entries outweighs the order of the tracks: "de,en" picks a German track
    // even when an English one stands before it. Within one entry, a track's language and name are
    // both tried before the next track.
    for (const std::string& entry : languageEntries(list)) {
        for (const AudioTrackInfo& track : tracks) {
            if (!track.playable) continue;
            const std::string lang = asciiLowerCopy(track.language);
            if (!lang.empty() && entryMatches(entry, lang)) return track.index;
            const std::string name = asciiLowerCopy(track.name);
            if (!name.empty() && entryMatches(entry, name)) return track.index;
        }
    }
    return -1;
}

int32_t preferredTrackFor(const std::string& address) {
    PlaybackHints& hints = playbackHints();
    std::lock_guard<std::mutex> lock(hints.mutex);
    const auto it = hints.trackByFile.find(address);
    return it == hints.trackByFile.end() ? -1 : it->second;
}

bool isForcedFfmpeg(const std::string& address) {
    PlaybackHints& hints = playbackHints();
    std::lock_guard<std::mutex> lock(hints.mutex);
    const auto it = hints.ffmpegForcedFiles.find(address);
    // An entry stored as false counts the same as no entry.
    return it != hints.ffmpegForcedFiles.end() && it->second;
}

std::string matroskaCodecName(const std::string& codecId) {
    if (codecId == "A_AC3") return "AC-3";
    if (codecId == "A_EAC3") return "E-AC-3";
    if (codecId == "A_DTS") return "DTS";
    // "A_FLAC" gives "FLAC", and "A_" alone gives an empty name.
    if (codecId.size() >= 2 && codecId.compare(0, 2, "A_") == 0) return codecId.substr(2);
    return codecId;
}

bool isAc3OrDtsCodec(const std::string& codec) { return codec == "AC-3" || codec == "E-AC-3" || codec == "DTS"; }

bool isNotAc3OrDtsCodec(const std::string& codec) { return !codec.empty() && !isAc3OrDtsCodec(codec); }

std::string trimSpacesTabs(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}
