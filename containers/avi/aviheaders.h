#pragma once
// The header structure of AVI files: the RIFF chunk "AVI " and the further
// RIFF chunks OpenDML files append (AVIX), the streams of "hdrl" with their
// formats, the movi data lists, the old-style index "idx1" and the OpenDML
// super index references. Only headers are read, never the media data.
#include <cstdint>
#include <string>
#include <vector>

#include "net/opener.h"

// One audio stream, from its "strh" and its WAVEFORMATEX in "strf".
struct AviAudioTrack {
    int32_t stream = 0;  // the stream number (order of the strl lists)
    uint32_t formatTag = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t avgBytesPerSec = 0;
    uint32_t bitsPerSample = 0;
    std::string codec;  // set only by the content probe
    std::vector<uint8_t> extra;  // the format's bytes after cbSize
};

// One video stream, from "strh", its BITMAPINFOHEADER in "strf" and "vprp".
struct AviVideoStream {
    int32_t stream = 0;
    uint32_t fourcc = 0;  // biCompression
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t aspectX = 0;  // display aspect, 0 when there is no vprp
    uint32_t aspectY = 0;
    uint32_t bitsPerPixel = 0;
    double frameDuration = 0.0;  // seconds per frame (dwScale / dwRate)
    uint64_t frameCount = 0;     // dwLength
    std::vector<uint8_t> extra;  // the bytes after the 40-byte header
};

// The chunks of one movi list: from the first chunk header after the list
// type to the end of the list's body (cut to the end of its RIFF chunk).
struct AviMoviSegment {
    int64_t begin = 0;
    int64_t end = 0;
};

// An "indx" chunk of a stream: the body's file position and the chunk's size.
struct AviSuperIndexRef {
    int32_t stream = 0;
    int64_t offset = 0;
    uint32_t size = 0;
};

struct AviHeaders {
    std::vector<AviAudioTrack> tracks;
    std::vector<AviVideoStream> videoStreams;
    std::vector<AviMoviSegment> moviSegments;  // in file order, over every RIFF chunk
    int64_t moviBase = 0;    // position of the list type "movi" of the first movi list
    int64_t idx1Offset = 0;  // body of the first "idx1", 0 when none
    uint32_t idx1Size = 0;   // its size, cut to the end of its RIFF chunk
    std::vector<AviSuperIndexRef> superIndexes;
};

// At most this many RIFF chunks are walked.
constexpr uint32_t kAviMaxRiffChunks = 4096;
// The longest format extra data kept per audio and per video stream.
constexpr uint32_t kAviMaxAudioExtra = 65536;
constexpr uint32_t kAviMaxVideoExtra = 1048576;

// Parses the headers of the file behind reader into out (empty on entry; it
// keeps what was parsed even on false). True when at least one movi list was
// found and, with requireAudio, at least one audio track. A source of unknown
// size is never parsed.
bool parseAviHeaders(ByteReader& reader, AviHeaders& out, bool requireAudio);
// The two inner walks: the chunks of one hdrl body and of one strl body.
void parseAviHdrl(ByteReader& reader, int64_t begin, int64_t end, AviHeaders& out);
void parseAviStrl(ByteReader& reader, int64_t begin, int64_t end, int32_t stream, AviHeaders& out);
