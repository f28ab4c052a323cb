/*
 * Pulls ADTS bytes from a blocking read function and turns them into float PCM of one fixed
 * format. open decodes a probe first, which settles the output format, and keeps both that PCM and
 * the unfinished tail of bytes. From then on onRead drains pcm and, once it is empty, calls fill,
 * which reads one piece, cuts whole frames out with splitFrames and hands each to decodeFrame.
 * Nothing here takes a lock, so open, reads and close must not overlap.
 */
#include "net/radio/aacstream.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/log.h"
#include "decoders/esprobe.h"
#include "net/radio/radio.h"

namespace audio {

namespace {

constexpr size_t kPiece = 4096;
constexpr size_t kProbeBytes = 16384;
constexpr size_t kNoHeaderLimit = 32768;
constexpr size_t kCompactSamples = 65535;
constexpr MfCodecKind kAdtsKind = 2;

}  // namespace

// The table is static because miniaudio keeps the pointer to it for as long as the data source
// lives.
const ma_data_source_vtable& AacStreamDecoder::table() {
    static const ma_data_source_vtable t = {&AacStreamDecoder::onRead, &AacStreamDecoder::onSeek,
                                            &AacStreamDecoder::onGetDataFormat, &AacStreamDecoder::onGetCursor,
                                            &RadioStream::onGetLength, nullptr, 0};
    return t;
}

AacStreamDecoder::~AacStreamDecoder() { close(); }

bool AacStreamDecoder::fail() {
    close();
    return false;
}

bool AacStreamDecoder::open(ReadFunction readFunction) {
    close();
    if (!readFunction) return false;
    read = std::move(readFunction);

    std::vector<uint8_t> probe;
    // Short reads are normal, so the loop goes on until 16384 bytes are there or the read function
    // answers 0. The last read may overshoot: from 16383 bytes the probe can grow to 20479.
    while (probe.size() < kProbeBytes) {
        const size_t have = probe.size();
        probe.resize(have + kPiece);
        // The cap keeps a read function that answers more than it was asked for from stretching
        // probe over bytes nobody wrote.
        const uint64_t got = std::min<uint64_t>(read(probe.data() + have, kPiece), kPiece);
        probe.resize(have + got);
        if (got == 0) break;
    }
    if (probe.size() < 16) {
        logLine("radio/aac: ze streamu neprisla ani hlavicka (%zu B)", probe.size());
        return fail();
    }

    std::vector<std::pair<size_t, size_t>> frames;  // position and length in probe
    // splitFrames erases what it has consumed, so it works on a copy while probe stays whole for
    // the decoding below. Positions are noted instead of pointers; they fit both vectors, since
    // the erase comes after the last callback.
    std::vector<uint8_t> cut = probe;
    splitFrames(cut, [&](const uint8_t* start, size_t length) {
        frames.emplace_back(static_cast<size_t>(start - cut.data()), length);
    });
    if (frames.empty()) {
        logLine("radio/aac: v prvnich %zu B neni ani jeden ramec ADTS", probe.size());
        return fail();
    }
    AdtsHeader header;
    if (!parseAdtsHeader(probe.data() + frames.front().first, frames.front().second, header)) return fail();
    coreSampleRate = static_cast<uint32_t>(header.sampleRate);
    coreChannels = static_cast<uint32_t>(header.channels);
    if (coreSampleRate == 0 || coreChannels == 0) {
        logLine("radio/aac: hlavicka ADTS nedava kmitocet/kanaly (%u Hz, %u ch)", coreSampleRate, coreChannels);
        return fail();
    }
    // These are the core values from the ADTS header. The output format is taken later from the
    // decoder and may differ, as with HE-AAC, where a 24000 Hz core can give 48000 Hz.
    if (!decoder.open(kAdtsKind, coreChannels, coreSampleRate, {})) {
        logLine("radio/aac: systemovy dekoder AAC nejde postavit (jadro %u Hz, %u ch) - zkusi se externi FFmpeg",
                coreSampleRate, coreChannels);
        return fail();
    }
    size_t samples = 0;
    // The probe is decoded for real and its PCM stays in pcm, so the audio used for probing is
    // also played.
    for (const auto& f : frames) samples += decodeFrame(probe.data() + f.first, f.second);
    if (samples == 0) {
        logLine("radio/aac: systemovy dekoder nevydal z %zu ramcu ani vzorek (jadro %u Hz, %u ch) - zkusi se "
                "externi FFmpeg",
                frames.size(), coreSampleRate, coreChannels);
        return fail();
    }
    logLine("radio/aac: %zu ramcu dalo %zu vzorku - vystup %u Hz, %u kanalu (jadro %u Hz, %u kanalu)", frames.size(),
            samples, sampleRate, channels, coreSampleRate, coreChannels);
    // Samples alone do not prove a format: decodeFrame also counts the samples of runs it skips,
    // and channels stays 0 when it skipped them all.
    if (channels == 0 || sampleRate == 0) return fail();

    pcmFramesRead = 0;
    // cut now holds just the bytes after the last whole frame. fill appends to them, which
    // completes a frame that straddles the end of the probe.
    bytes = std::move(cut);

    ma_data_source_config config = ma_data_source_config_init();
    config.vtable = &table();
    if (ma_data_source_init(&config, &base) != MA_SUCCESS) return fail();
    opened = true;
    return true;
}

// With 1000 bytes holding frames of 400, 400 and the first 200 bytes of a third, the callback runs
// twice, 800 bytes are erased and 200 stay for the next call. The pointers given to the callback
// are valid only during it.
size_t AacStreamDecoder::splitFrames(std::vector<uint8_t>& bytes,
                                     const std::function<void(const uint8_t* start, size_t length)>& frame) {
    if (bytes.size() < 7) return 0;
    size_t offset = 0;
    size_t count = 0;
    while (bytes.size() - offset >= 7) {
        AdtsHeader header;
        if (parseAdtsHeader(bytes.data() + offset, bytes.size() - offset, header)) {
            const size_t length = static_cast<size_t>(header.frameLength);
            if (length == 0 || length > bytes.size() - offset) break;  // completed by a later piece
            frame(bytes.data() + offset, length);
            offset += length;
            ++count;
        } else {
            // No header starts here, so the search moves on by one byte; junk, or the rest of a
            // frame joined in the middle, is stepped over this way.
            ++offset;
        }
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return count;
}

// True means that bytes were taken in, not that PCM came out: a piece may end inside a frame.
// onRead therefore calls this in a loop. ended stays set until close, so the read function is not
// called again after it has answered 0.
bool AacStreamDecoder::fill() {
    if (ended || !read) return false;
    uint8_t piece[kPiece];
    const uint64_t got = std::min<uint64_t>(read(piece, kPiece), kPiece);
    if (got == 0) {
        ended = true;
        return false;
    }
    bytes.insert(bytes.end(), piece, piece + got);
    if (bytes.size() > kNoHeaderLimit) {
        bool found = false;
        AdtsHeader header;
        for (size_t i = 0; i + 8 <= bytes.size() && !found; ++i)
            found = parseAdtsHeader(bytes.data() + i, bytes.size() - i, header);
        if (!found) bytes.clear();
    }
    splitFrames(bytes, [this](const uint8_t* start, size_t length) { decodeFrame(start, length); });
    return true;
}

// lastRuns tells how decoded divides into stretches of one format. With runs of 2048 and 6144
// samples, the first covers 0 to 2048 and the second 2048 to 8192.
size_t AacStreamDecoder::decodeFrame(const uint8_t* frame, size_t length) {
    decoded.clear();
    decoder.decode(frame, length, decoded);
    // One frame's PCM may come in more than one format (a frame of the old
    // format that the decoder still held comes out first).
    size_t at = 0;
    for (const MfAudioDecoder::PcmRun& run : decoder.lastRuns) {
        const size_t from = at;
        // at moves on before the checks, so a skipped run does not shift the ones after it.
        at += run.samples;
        if (run.channels == 0 || run.sampleRate == 0 || run.samples % run.channels != 0 || at > decoded.size())
            continue;
        // The first usable run fixes the output format until close; later runs are fitted to it.
        if (channels == 0) {
            channels = run.channels;
            sampleRate = run.sampleRate;
        }
        const auto begin = decoded.begin() + static_cast<std::ptrdiff_t>(from);
        const auto end = decoded.begin() + static_cast<std::ptrdiff_t>(at);
        if (run.channels == channels && run.sampleRate == sampleRate) {
            // Back in the output format, the converter goes, so that a later change of format does
            // not start with stale resampler history.
            dropConverter();
            pcm.insert(pcm.end(), begin, end);
        } else {
            appendConverted(&*begin, run.samples / run.channels, run.channels, run.sampleRate);
        }
    }
    return decoded.size();
}

// The same converter serves consecutive runs of one input format, because its resampler carries
// state across calls; a new one for each frame would break the signal at the joins.
bool AacStreamDecoder::useConverter(uint32_t fromChannels, uint32_t fromRate) {
    if (converterReady && converterChannels == fromChannels && converterRate == fromRate) return true;
    dropConverter();
    const ma_data_converter_config config =
        ma_data_converter_config_init(ma_format_f32, ma_format_f32, fromChannels, channels, fromRate, sampleRate);
    if (ma_data_converter_init(&config, nullptr, &converter) != MA_SUCCESS) return false;
    converterReady = true;
    converterChannels = fromChannels;
    converterRate = fromRate;
    return true;
}

void AacStreamDecoder::appendConverted(const float* in, uint64_t frames, uint32_t fromChannels, uint32_t fromRate) {
    if (!useConverter(fromChannels, fromRate)) return;
    ma_uint64 inLeft = frames;
    while (inLeft > 0) {
        ma_uint64 outFrames = 0;
        if (ma_data_converter_get_expected_output_frame_count(&converter, inLeft, &outFrames) != MA_SUCCESS) return;
        // The expected count gets 16 frames of headroom, and pcm is cut back to what was really
        // produced. For 1024 frames going from 22050 to 44100 Hz, about 2048 are expected and
        // about 2064 reserved.
        outFrames += 16;
        const size_t at = pcm.size();
        pcm.resize(at + outFrames * channels);
        ma_uint64 inFrames = inLeft;
        const ma_result r = ma_data_converter_process_pcm_frames(&converter, in, &inFrames, pcm.data() + at, &outFrames);
        pcm.resize(at + (r == MA_SUCCESS ? outFrames : 0) * channels);
        // Without input consumed, inLeft would not shrink and the loop would not end.
        if (r != MA_SUCCESS || inFrames == 0) return;
        in += inFrames * fromChannels;
        inLeft -= inFrames;
    }
}

void AacStreamDecoder::dropConverter() {
    if (converterReady) ma_data_converter_uninit(&converter, nullptr);
    converterReady = false;
    converterChannels = converterRate = 0;
}

ma_result AacStreamDecoder::onRead(ma_data_source* source, void* out, ma_uint64 frameCount, ma_uint64* framesRead) {
    if (framesRead != nullptr) *framesRead = 0;
    auto* self = static_cast<AacStreamDecoder*>(source);
    if (self->channels == 0) return MA_INVALID_OPERATION;
    try {
        const uint64_t ch = self->channels;
        auto* dst = static_cast<float*>(out);
        uint64_t copied = 0;
        while (copied < frameCount) {
            // pcm counts samples and pcmFramesRead counts frames, hence the division by ch.
            const uint64_t available = self->pcm.size() / ch - self->pcmFramesRead;
            if (available == 0) {
                if (!self->pcm.empty()) self->pcm.clear();
                self->pcmFramesRead = 0;
                // This may block on the network. When it fails, what was copied so far is still
                // handed out, and the end is reported by a call that copies nothing.
                if (!self->fill()) break;
                continue;
            }
            const uint64_t take = std::min<uint64_t>(available, frameCount - copied);
            if (dst != nullptr)
                std::copy_n(self->pcm.data() + self->pcmFramesRead * ch, take * ch, dst + copied * ch);
            copied += take;
            self->pcmFramesRead += take;
            // Consumed samples are dropped in large steps, as each erase moves the rest of the
            // vector. For stereo this happens once more than 32767 frames have been read.
            if (self->pcmFramesRead * ch > kCompactSamples) {
                self->pcm.erase(self->pcm.begin(), self->pcm.begin() + static_cast<std::ptrdiff_t>(self->pcmFramesRead * ch));
                self->pcmFramesRead = 0;
            }
        }
        self->cursor += copied;
        if (framesRead != nullptr) *framesRead = copied;
        return copied == 0 ? MA_AT_END : MA_SUCCESS;
    } catch (...) {  // nothing may cross back into miniaudio
        return MA_ERROR;
    }
}

// A live stream cannot be repositioned, so only a seek to the current position succeeds, and it
// does nothing.
ma_result AacStreamDecoder::onSeek(ma_data_source* source, ma_uint64 frame) {
    return frame == static_cast<AacStreamDecoder*>(source)->cursor ? MA_SUCCESS : MA_NOT_IMPLEMENTED;
}

ma_result AacStreamDecoder::onGetDataFormat(ma_data_source* source, ma_format* format, ma_uint32* channelCount,
                                            ma_uint32* rate, ma_channel* channelMap, size_t channelMapCap) {
    const auto* self = static_cast<AacStreamDecoder*>(source);
    return floatPcmFormat(self->channels, self->sampleRate, format, channelCount, rate, channelMap, channelMapCap);
}

ma_result AacStreamDecoder::onGetCursor(ma_data_source* source, ma_uint64* position) {
    return pcmCursor(static_cast<AacStreamDecoder*>(source)->cursor, position);
}

// Also serves as the reset at the start of open and after a failed one, so it must cope with any
// half-built state; opened and converterReady guard the two uninit calls.
void AacStreamDecoder::close() {
    if (opened) ma_data_source_uninit(&base);
    opened = false;
    decoder.close();
    dropConverter();
    read = nullptr;
    channels = sampleRate = coreChannels = coreSampleRate = 0;
    bytes.clear();
    pcm.clear();
    decoded.clear();
    pcmFramesRead = 0;
    cursor = 0;
    ended = false;
}

}  // namespace audio
