/*
 * Finds the extension of an address and looks it up in a fixed list. The lookup compares exact
 * bytes with the lower-case result of addressExtension, so new entries must be lower-case and have
 * no dot.
 */
#include "mediainfo/addresses.h"

#include <array>
#include <string_view>

#include "core/text.h"

namespace {

// The known media extensions, in their fixed order.
constexpr std::array<std::string_view, 41> kKnownExtensions = {
    "wav", "flac", "mp3", "aiff", "aif", "aifc", "opus", "ogg",  "oga", "caf", "m4a", "m4b", "aac", "adts",
    "wma", "asf",  "mp4", "m4v",  "mov", "avi",  "wmv",  "3gp",  "3g2", "mkv", "webm", "mka", "ts", "m2ts",
    "mts", "m2t",  "vob", "m2p",  "mpg", "mpeg", "mpe",  "flv",  "f4v", "ac3", "eac3", "ec3", "dts"};

}  // namespace

std::u16string utf8ToLongPath(const std::string& text) { return toLongPath(utf8ToWide(text)); }

std::string addressExtension(const std::string& address) {
    const std::string_view part(address.data(), urlPathEnd(address));
    const size_t dot = part.rfind('.');
    if (dot == std::string_view::npos) return {};
    // In "/a.b/song" the last dot belongs to the folder, so there is no extension.
    if (part.find_first_of("/\\", dot) != std::string_view::npos) return {};
    return asciiLowerCopy(std::string(part.substr(dot + 1)));
}

bool isKnownAudioExtension(const std::string& address) {
    const std::string ext = addressExtension(address);
    if (ext.empty()) return false;
    for (std::string_view known : kKnownExtensions)
        if (ext == known) return true;
    return false;
}
