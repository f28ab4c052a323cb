#pragma once
// The system source reader, over libavformat and libavcodec.
//
// A reader opens one local media file of the kinds the desktop system's own
// media sources read (MP4/QuickTime/3GP, ASF/WMA/WMV, AVI, ADTS AAC, MP3,
// WAV), numbers its streams in file order, describes each stream's native
// media type, and, once a stream is selected and asked for float output,
// hands out its decoded PCM one decoded frame per read: interleaved 32-bit
// float in WAVE channel order, with the frame's time stamp in 100-ns units.
// Calls answer 0 or one of the error values below (the system's own numbers,
// which callers branch on).
//
// What callers observe, and how it differs from the desktop system:
// - Priming comes out raw: neither an MP4 edit list nor the encoder delay and
//   padding that a file records (gapless information) is applied, and time
//   stamps are the file's media time (the first sample of an MP4 track at 0).
//   Callers that want priming skipped do it themselves. What a codec holds
//   back by itself (WMA's decoder delay) is still held back.
// - The decoders offered are those a stock desktop system ships: AAC (LC,
//   HE-AAC, HE-AAC v2), MP3, FLAC, ALAC, PCM (integer and float), WMA (v1, v2,
//   Pro, Lossless) and AC-3. Any other codec (E-AC-3, DTS, Opus, Vorbis, MP2,
//   AAC Main/LTP/SSR, ...) is listed with its native type but refuses float
//   output, as the system does when it has no decoder. libavcodec's decoders
//   may accept configurations that the desktop ones refuse.
// - One stream is read at a time: packets of other selected streams are not
//   kept for later reads.
// - The desktop system's own quirks (its stream order for MP4 files, where it
//   lands after a seek, how it computes a duration) are not reproduced: a seek
//   lands on the decoded frame that holds the asked time, its samples those of
//   a decode from the start (within the noise that AAC's and AC-3's decoders
//   draw afresh after a restart); the duration is the container's.
// - Paths are opened as local files only (no URL or protocol prefix is
//   interpreted).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Answers of the reader calls.
inline constexpr uint32_t kSourceOk = 0;
inline constexpr uint32_t kSourceNoSuchStream = 0xC00D36B3;       // the stream index is out of range
inline constexpr uint32_t kSourceInvalidRequest = 0xC00D36B2;     // the stream is not in a state for this call
inline constexpr uint32_t kSourceNoMoreTypes = 0xC00D36B9;        // past the last media type of a stream
inline constexpr uint32_t kSourceTypeRefused = 0xC00D5212;        // no decoder gives that output type
inline constexpr uint32_t kSourceUnsupportedFile = 0xC00D36C4;    // not a file kind the reader reads
inline constexpr uint32_t kSourceAttributeNotFound = 0xC00D36E6;  // the value is not known
inline constexpr uint32_t kSourceFileNotFound = 0x80070002;
inline constexpr uint32_t kSourceFailed = 0x80004005;

// Special stream indices.
inline constexpr uint32_t kSourceFirstAudioStream = 0xFFFFFFFD;
inline constexpr uint32_t kSourceAllStreams = 0xFFFFFFFE;

// Flags of a read.
inline constexpr uint32_t kSourceEndOfStream = 0x2;
inline constexpr uint32_t kSourceCurrentTypeChanged = 0x20;

enum class SourceMajorType { Audio, Video, Other };

// The audio subtype of a native media type.
enum class SourceAudioFormat {
    Unknown,  // no subtype the desktop system names here
    Aac,
    Mp3,
    WmaV1,
    WmaV8,  // WMA 2
    WmaV9,  // WMA Pro
    WmaLossless,
    Pcm,
    Float,
    Ac3,
    Eac3,
    Dts,
    Flac,
    Alac,
};

// One media type. Counts are 0 when the type does not state them.
struct SourceMediaType {
    SourceMajorType major = SourceMajorType::Other;
    SourceAudioFormat subtype = SourceAudioFormat::Unknown;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t bitsPerSample = 0;
    // MP4-family files: the stream's whole "stsd" box (header and payload) as
    // the file stores it; empty for other files.
    std::vector<uint8_t> mpeg4SampleDescription;
};

// One read: the flags above and, when a frame came out, its samples.
struct SourceSample {
    uint32_t flags = 0;
    bool present = false;      // false: no sample this time (ask again)
    int64_t time = 0;          // 100-ns units
    std::vector<float> pcm;    // interleaved float frames
};

class SourceReader {
public:
    // Opens the local file at a UTF-8 path; null with *error set when it
    // cannot be opened or is not a kind the reader reads.
    static std::unique_ptr<SourceReader> open(const std::string& path, uint32_t* error = nullptr);
    struct Impl;
    // Made by open(): Impl is known to the layer only.
    explicit SourceReader(std::unique_ptr<Impl> impl);
    ~SourceReader();
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // The native type of a stream; only type index 0 exists. kSourceNoSuchStream
    // past the last stream.
    uint32_t nativeMediaType(uint32_t stream, uint32_t typeIndex, SourceMediaType& out) const;
    // The current type: the float output once one was set, else the native type.
    uint32_t currentMediaType(uint32_t stream, SourceMediaType& out) const;
    // The stream's language tag as the file stores it; kSourceAttributeNotFound without one.
    uint32_t streamLanguage(uint32_t stream, std::string& out) const;
    // Selects or deselects a stream (or all of them, kSourceAllStreams).
    uint32_t setStreamSelection(uint32_t stream, bool selected);
    // Asks a selected audio stream for interleaved 32-bit float output. The
    // decoder starts at once and decodes up to its first frame, so that the
    // current type states the channels and rate that will be delivered.
    uint32_t setFloatOutput(uint32_t stream);
    // The next decoded frame of a selected stream with float output.
    uint32_t readSample(uint32_t stream, SourceSample& out);
    // Moves every stream to the time (100-ns units). The next sample of the
    // stream read is the decoded frame that holds the time (the first one for
    // a time before it; none, the end, for a time past the last), so it starts
    // at or before the time and its time stamp tells by how much. When the
    // demuxer cannot seek at all, nothing changes.
    uint32_t setCurrentPosition(int64_t time);
    // The file's duration in 100-ns units.
    uint32_t duration(int64_t& out) const;

private:
    std::unique_ptr<Impl> impl_;
};

// The whole "stsd" box of each track of an MP4-family file, by the track id of
// its "tkhd", read from the bytes that read(offset, destination, length) gives
// (answering the bytes copied, fewer at the end). Tracks without either box
// are left out; an "stsd" box larger than kMaxSampleDescriptionBytes is left out.
inline constexpr uint64_t kMaxSampleDescriptionBytes = 1u << 20;
struct TrackSampleDescription {
    int32_t trackId = 0;
    std::vector<uint8_t> stsd;
};
using ByteReadFunction = int64_t (*)(void* context, uint64_t offset, void* destination, uint64_t length);
std::vector<TrackSampleDescription> readMp4SampleDescriptions(ByteReadFunction read, void* context,
                                                              uint64_t size);

// For tests: while a hold lives, every open waits before it touches the file
// until release() (or the hold's end), the way the system's opens hang on
// some files. Opens that were waiting go on when the hold ends.
class SourceReaderOpenHold {
public:
    SourceReaderOpenHold();
    ~SourceReaderOpenHold();
    SourceReaderOpenHold(const SourceReaderOpenHold&) = delete;
    SourceReaderOpenHold& operator=(const SourceReaderOpenHold&) = delete;

    void release();
    // Opens that have reached the hold since it was made, and those waiting now.
    int arrived() const;
    int waiting() const;
};

}  // namespace platform
