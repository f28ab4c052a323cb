#pragma once
// The strict M3U8 playlist parser of the HLS client: master playlists (a list of
// variants) and media playlists (a list of MPEG-TS or packed-audio segments).
// Everything the client cannot play is refused with a Czech text. Pure; any
// thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct HlsVariant {
    std::string uri;        // absolute http(s) address
    int64_t bandwidth = 0;  // bits per second, 0 when not given
    int32_t width = 0;      // 0 when not given or invalid
    int32_t height = 0;
    std::string codecs;  // at most 200 bytes
};

struct HlsSegment {
    std::string uri;  // absolute http(s) address
    double duration = 0.0;  // seconds, from "#EXTINF"
    int64_t sequence = 0;   // mediaSequence + index in the list
    bool discontinuity = false;  // an "#EXT-X-DISCONTINUITY" stood before it
};

struct HlsPlaylist {
    bool isMaster = false;
    std::vector<HlsVariant> variants;  // master playlists only
    std::vector<HlsSegment> segments;  // media playlists only
    double targetDuration = 0.0;
    int64_t mediaSequence = 0;
    bool endList = false;  // finished (video on demand); false means live
    bool ok = false;
    std::string error;  // the refusal text when !ok
};

struct AttributeEntry {
    std::string name;  // ASCII upper case
    std::string value;
};

inline constexpr size_t kMaxPlaylistBytes = 1048576;
inline constexpr size_t kMaxPlaylistSegments = 4096;
inline constexpr size_t kMaxPlaylistVariants = 32;
inline constexpr size_t kMaxAttributes = 64;
inline constexpr size_t kMaxCodecsBytes = 200;

// Parses a playlist body; relative URIs resolve against baseUrl (the address the
// fetch ended at). A refusal has ok false, error set and no variants or segments.
// An error text never carries a raw address: addresses appear as redacted for logs.
HlsPlaylist parsePlaylist(std::string_view text, const std::string& baseUrl);

// The entries of an attribute list ("NAME=value,NAME2=\"quoted, value\""), at most 64.
std::vector<AttributeEntry> parseAttributeList(std::string_view text);
// The value of the first entry named exactly name, else empty.
std::string findAttribute(const std::vector<AttributeEntry>& entries, std::string_view name);

// The variant with the highest bandwidth at or below maxBandwidth (any when
// maxBandwidth <= 0), else the lowest; the first of equals; -1 without variants.
int32_t chooseVariant(const HlsPlaylist& playlist, int64_t maxBandwidth);
// The segment of a finished media playlist that holds the time, -1 when none.
// segmentStart is set to 0 first and receives the segment's start on success.
int32_t segmentAtTime(const HlsPlaylist& playlist, double seconds, double* segmentStart = nullptr);

// Line helpers of the parser.
std::string_view trimLineBlanks(std::string_view text);
// The line is the tag (followed by its end or ':'); value is the trimmed text after ':'.
bool tagValue(std::string_view line, std::string_view tag, std::string_view& value);
bool hasTag(std::string_view line, std::string_view tag);
// ASCII digits only, not empty, at most 9223372036854775807.
bool parseDecimal(std::string_view text, int64_t& out);
// The METHOD attribute of an "#EXT-X-KEY" value, in ASCII upper case.
std::string keyMethod(std::string_view value);

