#include "decoders/frameshims.h"

#include "decoders/esprobe.h"

#include <algorithm>
#include <cstring>

// miniaudio 0.11.22 declares its FLAC and MPEG-audio frame decoders only inside
// its implementation section. The shims therefore compile a private copy of the
// implementation with internal linkage (MA_API static), of which only the parts
// they call are emitted; the program's shared copy stays in core/miniaudio_impl.c.
#define MA_API static
#ifndef MA_NO_DEVICE_IO
#define MA_NO_DEVICE_IO
#endif
#define MA_NO_ENGINE
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_GENERATION
#define MA_NO_ENCODING
#define MA_NO_WAV
#define MINIAUDIO_IMPLEMENTATION
#include <miniaudio.h>

struct Mp3FrameDecoder {
    ma_dr_mp3dec state;
};

namespace {

ma_dr_flac* flacOf(FlacStream* stream) { return static_cast<ma_dr_flac*>(stream->decoder); }

ma_bool32 seekBridge(void* user, int offset, ma_dr_flac_seek_origin origin) {
    return flacStreamOnSeek(user, offset, static_cast<int>(origin)) ? MA_TRUE : MA_FALSE;
}

}  // namespace

size_t flacStreamOnRead(void* user, void* buffer, size_t bytes) {
    auto* stream = static_cast<FlacStream*>(user);
    if (!stream || !stream->read) return 0;
    size_t got = 0;
    try {
        got = stream->read(stream->context, buffer, bytes);
    } catch (...) {  // nothing may cross back into the C decoder
        return 0;
    }
    got = std::min(got, bytes);
    stream->position += got;
    return got;
}

bool flacStreamOnSeek(void* user, int offset, int origin) {
    static_assert(kFlacSeekStart == ma_dr_flac_seek_origin_start && kFlacSeekCurrent == ma_dr_flac_seek_origin_current);
    auto* stream = static_cast<FlacStream*>(user);
    if (!stream) return false;
    int64_t target = 0;
    if (origin == kFlacSeekStart) {
        target = offset;
    } else if (origin == kFlacSeekCurrent) {
        target = static_cast<int64_t>(stream->position) + offset;
    } else {
        return false;
    }
    // The stream only goes forward: skip by reading.
    if (target < 0 || static_cast<uint64_t>(target) < stream->position) return false;
    uint8_t scratch[4096];
    while (stream->position < static_cast<uint64_t>(target)) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(target) - stream->position, sizeof scratch));
        if (flacStreamOnRead(stream, scratch, want) == 0) return false;
    }
    return true;
}

bool flacStreamOnTell(void* user, int64_t* cursor) {
    auto* stream = static_cast<FlacStream*>(user);
    if (!stream || !cursor) return false;
    *cursor = static_cast<int64_t>(stream->position);
    return true;
}

FlacStream* flacStreamOpen(FlacReadFunction read, void* context) {
    if (!read) return nullptr;
    auto* stream = static_cast<FlacStream*>(std::malloc(sizeof(FlacStream)));
    if (!stream) return nullptr;
    stream->decoder = nullptr;
    stream->read = read;
    stream->context = context;
    stream->position = 0;
    // ma_dr_flac_open detects native and Ogg FLAC by itself.
    stream->decoder = ma_dr_flac_open(flacStreamOnRead, seekBridge, stream, nullptr);
    if (!stream->decoder) {
        std::free(stream);
        return nullptr;
    }
    return stream;
}

uint64_t flacStreamReadFrames(FlacStream* stream, uint64_t frameCount, float* out) {
    if (!stream || !stream->decoder || !out || frameCount == 0) return 0;
    return ma_dr_flac_read_pcm_frames_f32(flacOf(stream), frameCount, out);
}

void flacStreamClose(FlacStream* stream) {
    if (!stream) return;
    if (stream->decoder) ma_dr_flac_close(flacOf(stream));
    std::free(stream);
}

Mp3FrameDecoder* mp3FrameDecoderCreate() {
    auto* decoder = static_cast<Mp3FrameDecoder*>(std::malloc(sizeof(Mp3FrameDecoder)));
    if (!decoder) return nullptr;
    std::memset(decoder, 0, sizeof *decoder);
    ma_dr_mp3dec_init(&decoder->state);
    return decoder;
}

void mp3FrameDecoderReset(Mp3FrameDecoder* decoder) {
    if (decoder) ma_dr_mp3dec_init(&decoder->state);
}

int mp3FrameDecoderDecode(Mp3FrameDecoder* decoder, const uint8_t* data, int size, float* out, int* frameBytes,
                          int* channels, int* sampleRate) {
    if (frameBytes) *frameBytes = 0;
    if (!decoder || !data || !out || size <= 0) return 0;
    int16_t pcm[kMp3MaxFrameSamples];
    ma_dr_mp3dec_frame_info info{};
    const int samples = ma_dr_mp3dec_decode_frame(&decoder->state, data, size, pcm, &info);
    if (frameBytes) *frameBytes = info.frame_bytes;
    if (samples <= 0 || info.channels <= 0) return 0;
    const int count = std::min(samples * info.channels, kMp3MaxFrameSamples);
    for (int i = 0; i < count; ++i) out[i] = static_cast<float>(pcm[i]) * (1.0f / 32768.0f);
    if (channels) *channels = info.channels;
    if (sampleRate) *sampleRate = info.hz;
    return samples;
}

namespace {

bool isFreeFormat(const uint8_t* header) { return (header[2] & 0xF0) == 0; }

// h is a usable MPEG-audio header with the version, layer and sampling-rate
// bits of reference, and both or neither are free format.
bool sameStream(const uint8_t* reference, const uint8_t* h) {
    return audio::isMpegAudioHeader(h) && ((reference[1] ^ h[1]) & 0xFE) == 0 &&
           ((reference[2] ^ h[2]) & 0x0C) == 0 && isFreeFormat(reference) == isFreeFormat(h);
}

// The frame's byte length with its padding, the free-format size measured by
// the decoder standing in for a free-format header.
int frameLengthWithPadding(const Mp3FrameDecoder* decoder, const uint8_t* header) {
    const bool layer1 = ((header[1] >> 1) & 3) == 3;
    const int padding = (header[2] & 0x02) ? (layer1 ? 4 : 1) : 0;
    if (isFreeFormat(header)) return decoder->state.free_format_bytes + padding;
    const uint8_t unpadded[4] = {header[0], header[1], static_cast<uint8_t>(header[2] & ~0x02), header[3]};
    return audio::mpegAudioFrameLength(unpadded) + padding;
}

}  // namespace

int mp3FrameLength(const Mp3FrameDecoder* decoder, const uint8_t* data, int size) {
    if (!decoder || !data || size <= 4) return size;
    const uint8_t* accepted = decoder->state.header;
    if (accepted[0] != 0xFF || !sameStream(accepted, data)) return size;
    const int n = frameLengthWithPadding(decoder, data);
    if (n <= 4 || n >= size) return size;
    if (size - n < 4) return n;
    return sameStream(data, data + n) ? size : n;
}
