#pragma once
// The thin C-style layer through which the container readers reach miniaudio's
// FLAC stream decoder and its MPEG-audio frame decoder. The readers hold the
// handles below and never call the decoders themselves. Nothing here throws or
// logs: failures are null handles, false seeks and 0 counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// The caller's byte supply: fills buffer with up to bytes bytes and returns how
// many it delivered (0 at the end or on failure).
using FlacReadFunction = size_t (*)(void* context, void* buffer, size_t bytes);

// Allocated with malloc, owned by the caller until flacStreamClose.
struct FlacStream {
    void* decoder;          // the miniaudio FLAC decoder, owned
    FlacReadFunction read;  // the caller's supply
    void* context;          // passed back to read
    uint64_t position;      // bytes read has delivered since open: the decoder's stream position
};

// Opens a FLAC stream (native or Ogg FLAC, detected automatically) over read;
// reads the stream header at once. Null when read is null, on allocation
// failure or when no FLAC stream is found.
FlacStream* flacStreamOpen(FlacReadFunction read, void* context);
// Decodes up to frameCount frames of interleaved float into out (the stream's
// channel count per frame); the frames written, 0 at the end.
uint64_t flacStreamReadFrames(FlacStream* stream, uint64_t frameCount, float* out);
// Closes the decoder and frees the handle; null is ignored.
void flacStreamClose(FlacStream* stream);

// The bridges handed to the decoder (user is the FlacStream).
size_t flacStreamOnRead(void* user, void* buffer, size_t bytes);
// Seek origins, with miniaudio's values.
constexpr int kFlacSeekStart = 0;
constexpr int kFlacSeekCurrent = 1;
// Forward-only: from the start or the current position, never backwards.
bool flacStreamOnSeek(void* user, int offset, int origin);
// Reports position. miniaudio 0.11.22's FLAC decoder takes no tell callback, so
// this bridge is kept for the shim's contract but is not attached to the decoder.
bool flacStreamOnTell(void* user, int64_t* cursor);

struct FlacStreamCloser {
    void operator()(FlacStream* stream) const { flacStreamClose(stream); }
};
using FlacStreamPtr = std::unique_ptr<FlacStream, FlacStreamCloser>;

// The state of miniaudio's MPEG-audio frame decoder, in one malloc allocation
// owned by the caller and released with free.
struct Mp3FrameDecoder;

// Most samples one MPEG-audio frame gives (1152 per channel, two channels).
constexpr int kMp3MaxFrameSamples = 2304;

// Allocates and resets a decoder (no header accepted yet); null on failure.
Mp3FrameDecoder* mp3FrameDecoderCreate();
// Forgets the accepted header so that the next frame starts afresh; null is ignored.
void mp3FrameDecoderReset(Mp3FrameDecoder* decoder);
// Decodes the first MPEG-audio frame found in data into out, which must hold
// kMp3MaxFrameSamples floats (16-bit samples x 2^-15, interleaved). Returns the
// samples per channel, 0 when nothing was decoded. frameBytes (set to 0 first)
// receives the bytes consumed or skipped; channels and sampleRate are written
// only when samples came out. Any output pointer may be null.
int mp3FrameDecoderDecode(Mp3FrameDecoder* decoder, const uint8_t* data, int size, float* out, int* frameBytes,
                          int* channels, int* sampleRate);
// How many bytes of data to hand to mp3FrameDecoderDecode: the whole buffer while
// matching frames follow, exactly one frame when what follows is no matching frame.
int mp3FrameLength(const Mp3FrameDecoder* decoder, const uint8_t* data, int size);

struct Mp3FrameDecoderFree {
    void operator()(Mp3FrameDecoder* decoder) const { std::free(decoder); }
};
using Mp3FrameDecoderPtr = std::unique_ptr<Mp3FrameDecoder, Mp3FrameDecoderFree>;
