#pragma once
// The ffmpeg source: the pipeline's last-resort decoder. It runs the external
// ffmpeg program twice per track, once to describe the input (the probe) and
// once to decode it to raw 32-bit float PCM on its standard output, and
// delivers those frames as a miniaudio data source. A seek starts a new
// decoding child at the target time ("-ss" before the input).
//
// Besides ffmpeg itself the source can run a direct PCM program: the program
// at ffmpegPath with directArguments and the start frame as its last
// argument, which writes interleaved 32-bit float PCM in the source's format,
// optionally after a 16-byte header:
//
//     offset 0, 8 bytes: "ZORVPCM1"
//     offset 8, 8 bytes: the frame count, unsigned 64-bit little-endian, 1 to 3810240000
//     offset 16: the PCM
//
// In that mode the source keeps up to a second of delivered frames, so short
// seeks back need no new child. Nothing in this tool sets the direct mode up.
//
// No child outlives its source: every child is killed with its process group
// and reaped when it is replaced, when the source closes, and when the source
// is destroyed; a child also dies with the tool (platform/childprocess.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "containers/common/datasource.h"
#include "platform/childprocess.h"

// The calling thread's cancel flag of direct PCM reading: none unless the
// thread registers one (nothing in this tool does).
extern thread_local const std::atomic<bool>* ffmpegCancelFlag;

// A direct PCM header: the magic and a frame count of 1 to 3810240000.
bool parseDirectPcmHeader(const uint8_t (&header)[16], uint64_t& frames);

class FfmpegSource : public containers::DataSource {
public:
    static constexpr uint64_t kMaxDirectFrames = 3810240000ull;

    FfmpegSource() = default;
    ~FfmpegSource();
    FfmpegSource(const FfmpegSource&) = delete;
    FfmpegSource& operator=(const FfmpegSource&) = delete;

    // Runs the probe on the address and starts decoding the requested track
    // (-1: ffmpeg's own choice); on success the data source is published and
    // a first read from the pipe has delivered data.
    bool open(const std::u16string& address, int32_t requestedTrack);
    // Replaces the running child by one that decodes from that time.
    bool startDecoding(double seconds);
    // Reads the pipe once more: true when samples were appended, or when
    // unread frames remain after the pipe has ended.
    bool readPipe();
    bool initDataSource();
    // Ends the child and closes the pipe.
    void kill();
    // kill, unpublish, and the PCM state back to "not open".
    void close();

    // The data-source callbacks (containers::DataSource calls them).
    ma_result readFrames(float* out, uint64_t frameCount, uint64_t& framesRead);
    ma_result seekToFrame(uint64_t frame);

    // The delivered format and the length (0 when unknown); set by open, or
    // by whoever sets up a direct PCM program.
    using containers::DataSource::setFormat;
    using containers::DataSource::setLength;

    std::vector<std::u16string> inputArguments;   // ffmpeg's input options and input
    std::u16string ffmpegPath;                     // the program that is run
    std::vector<std::u16string> directArguments;  // empty: ffmpeg mode
    bool directHeader = false;                     // the direct PCM program sends the header
    int32_t track = -1;                            // among the input's audio streams; -1 ffmpeg's choice
    std::unique_ptr<platform::PipedChild> process;  // the running child, or none
    platform::UniqueFd pipe;                        // its standard output
    std::vector<float> pcm;  // interleaved samples read and not yet discarded (may end in a partial frame)
    uint64_t bufferPos = 0;  // frames of pcm already delivered
    uint64_t baseFrame = 0;  // the frame index of pcm's first frame
    bool ended = false;      // the pipe has ended
    std::atomic<bool> stopRequested{false};  // nothing in this tool sets it

private:
    bool directMode() const { return !directArguments.empty(); }
    uint64_t framesBuffered() const;
    bool probe(const std::string& logName, int32_t& rate, int32_t& channels, double& seconds);
    bool startDirect();
    bool readDirectHeader(uint8_t (&header)[16]);
    void compactBuffer();
    // One read of the whole floats waiting in the pipe; false when it failed.
    bool appendFromPipe(size_t waiting);
};
