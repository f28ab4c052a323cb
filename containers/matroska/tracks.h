#pragma once
// The track entries of a Matroska/WebM file: the records parsed from the
// Tracks element, which audio codecs the reader can decode, and the track
// lists the pipeline asks for without opening a reader. Nothing here logs;
// unreadable or malformed input gives shorter or empty lists.
#include <cstdint>
#include <string>
#include <vector>

#include "net/opener.h"

// One listed TrackEntry (types 1 video, 2 audio, 17 subtitle).
struct MatroskaTrack {
    int32_t type = 0;
    int32_t number = 0;  // at least 1 once listed
    std::string codecId;
    std::string language;  // empty when missing
    std::string name;
    uint32_t channels = 0;    // 1 when an Audio element gave none; 0 without Audio
    uint32_t sampleRate = 0;  // 8000 when an Audio element gave none; 0 without Audio
    uint32_t bitDepth = 0;
    bool usable = false;  // an audio track the reader can decode
    std::vector<uint8_t> codecPrivate;
    uint32_t pixelWidth = 0;
    uint32_t pixelHeight = 0;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    double defaultDurationSeconds = 0.0;
    std::vector<uint8_t> stripPrefix;  // header-stripping bytes put in front of every frame
    bool unsupportedEncoding = false;  // compressed or encrypted in a way the reader cannot undo
};

struct MatroskaAudioTrack {
    int32_t number = 0;
    std::string codecId;
    std::string language;
    std::string name;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitDepth = 0;
    bool usable = false;
    std::vector<uint8_t> codecPrivate;
};

struct MatroskaVideoTrack {
    int32_t number = 0;
    std::string codecId;
    std::string language;
    std::string name;
    uint32_t pixelWidth = 0;
    uint32_t pixelHeight = 0;
    uint32_t displayWidth = 0;
    uint32_t displayHeight = 0;
    double defaultDurationSeconds = 0.0;
    std::vector<uint8_t> codecPrivate;
};

// The most channels a track may have and still be decoded: what miniaudio's
// decoder can carry.
inline constexpr uint32_t kMatroskaMaxChannels = 254;

// The TrackEntry's ContentEncodings children up to end (depth 1 for the
// children of ContentEncodings, at most 3 deep): header stripping is taken,
// anything else marks the track's encoding unsupported. False for a malformed
// structure (the entry is then dropped).
bool parseContentEncodings(ByteReader& reader, int64_t end, MatroskaTrack& track, unsigned depth);
bool isMatroskaCodecSupported(const std::string& codecId);
// The given depth, else 32 for float PCM and 16 for every other id.
uint32_t defaultPcmBitDepth(const std::string& codecId, uint32_t bitDepth);
// Float PCM: 32 and 64; integer PCM: 8, 16, 24 and 32; true for other ids.
bool isPcmBitDepthSupported(const std::string& codecId, uint32_t bits);

// Every listed track of the file, in file order; empty when the address cannot
// be opened or parsed.
std::vector<MatroskaTrack> listMatroskaTracks(const std::u16string& address);
// The Tracks element that the SeekHead in [seekHeadStart, seekHeadEnd) lists.
std::vector<MatroskaTrack> readTracksViaSeekHead(ByteReader& reader, int64_t seekHeadStart, int64_t seekHeadEnd,
                                                 int64_t segmentStart, int64_t segmentEnd);
std::vector<MatroskaAudioTrack> listMatroskaAudioTracks(const std::u16string& address);
std::vector<MatroskaVideoTrack> listMatroskaVideoTracks(const std::u16string& address);
// ".mkv", ".webm", ".mka" by the pipeline's extension test.
bool isMatroskaExtension(const std::string& address);
