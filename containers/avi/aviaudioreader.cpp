/*
 * Opens an AVI audio track and delivers its samples by position. open reads the headers, probes
 * the tracks and lets selectTrack settle on the first one whose index and first packet work; only
 * then is the format published. Reading fills the output from leading silence, from the decoded
 * block in pcm, or by decoding another frame. Seeking resets the decoders, places the packet
 * buffer at a suitable byte and leaves counts of frames to discard, which the next reads use up.
 * cursor is the position shared by both.
 */
#include "containers/avi/aviaudioreader.h"

#include <algorithm>
#include <cstring>

#include "containers/avi/avitracks.h"
#include "containers/common/mpegpreroll.h"
#include "containers/common/pcmqueue.h"
#include "core/text.h"

namespace {

// F = q x samples + r: decoding starts one frame before frame q, and that
// frame and r more are dropped, so the first frame delivered is exactly F.
struct FrameGridTarget {
    uint64_t frame = 0;  // q - 1, or 0 when q is 0
    uint64_t drop = 0;
};
// With 1536 samples per frame, target 4000 gives q = 2 and r = 928, so decoding starts at frame 1
// and drops 2464 samples: 1536 + 2464 = 4000. samplesPerFrame must not be zero.
FrameGridTarget onFrameGrid(uint64_t target, uint32_t samplesPerFrame) {
    const uint64_t q = target / samplesPerFrame, r = target % samplesPerFrame;
    return q > 0 ? FrameGridTarget{q - 1, r + samplesPerFrame} : FrameGridTarget{0, r};
}

// A far seek would otherwise wrap round to a small byte offset; capped, it lands in the last
// chunk.
uint64_t saturatingProduct(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// An estimate by average rate: 72000 frames at 48000 Hz and 16000 bytes per second give 24000.
// rate must not be zero.
uint64_t bytesForFrames(uint64_t frames, uint32_t rate, uint32_t bytesPerSecond) {
    const double bytes = static_cast<double>(frames) / rate * bytesPerSecond;
    // Written as a negation so that NaN gives 0 too; the next test keeps the cast within uint64_t,
    // outside which it would be undefined.
    if (!(bytes > 0.0)) return 0;
    if (bytes >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

}  // namespace

AviAudioReader::AviAudioReader() = default;

AviAudioReader::~AviAudioReader() { close(); }

bool AviAudioReader::open(const std::u16string& address, int32_t track, bool fallback) {
    close();
    path = address;
    byteReader = openByteReader(address, nullptr);
    if (!byteReader) return false;
    AviHeaders headers;
    if (!parseAviHeaders(*byteReader, headers, true)) {
        close();
        return false;
    }
    // Probing needs the complete headers, so it comes before their parts are moved into the
    // reader.
    for (AviAudioTrack& t : headers.tracks) probeAviTrackContent(*byteReader, headers, t);
    tracks = std::move(headers.tracks);
    moviSegments = std::move(headers.moviSegments);
    moviBase = headers.moviBase;
    idx1Offset = headers.idx1Offset;
    idx1Size = headers.idx1Size;
    superIndexes = std::move(headers.superIndexes);
    if (!selectTrack(track, fallback)) {
        close();
        return false;
    }
    publishFormat();
    if (!publish(*this)) {
        close();
        return false;
    }
    return true;
}

// A named track is judged alone, and an index past the end gives false. Without a preference the
// first track that is either decodable here or in need of FFmpeg decides.
bool AviAudioReader::requestNeedsFfmpeg(int32_t track) const {
    if (track >= 0 && static_cast<size_t>(track) < tracks.size())
        return aviTrackNeedsFfmpeg(tracks[static_cast<size_t>(track)]) && !isHttpUrl(path);
    if (track >= 0) return false;
    for (const AviAudioTrack& t : tracks) {
        if (aviTrackDecodable(t)) return false;
        if (aviTrackNeedsFfmpeg(t)) return true;
    }
    return false;
}

// Clears what one attempt set but keeps the byte reader, the track list and the movi segments,
// which selectTrack needs for the next candidate.
void AviAudioReader::undoTrack() {
    resetDecoders();
    chunkPositions.clear();
    chunkStarts.clear();
    nextChunk = 0;
    clearBuffers();
    trackIndex = streamId = -1;
    channels = sampleRate = avgBytesPerSec = 0;
    lengthFrames = 0;
}

bool AviAudioReader::selectTrack(int32_t track, bool fallback) {
    // The same request is accepted with one value of fallback and refused with the other, so the
    // two backends don't both take it.
    if (requestNeedsFfmpeg(track) != fallback) return false;
    std::vector<size_t> order;
    // The requested track goes first, then the rest in file order: track 2 of four is tried as 2,
    // 0, 1, 3. An index out of range just leaves file order.
    if (track >= 0 && static_cast<size_t>(track) < tracks.size()) order.push_back(static_cast<size_t>(track));
    for (size_t i = 0; i < tracks.size(); ++i)
        if (order.empty() || i != order.front()) order.push_back(i);
    for (const size_t i : order) {
        const AviAudioTrack& t = tracks[i];
        if (!aviTagDecodable(t.formatTag)) continue;
        trackIndex = static_cast<int32_t>(i);
        streamId = t.stream;
        channels = t.channels;
        sampleRate = t.sampleRate;
        avgBytesPerSec = t.avgBytesPerSec;
        // Both steps work on the track fields set above; a track that fails either is undone
        // before the next is tried.
        if (buildChunkIndex() && decodeFirstPacket()) return true;
        undoTrack();
    }
    return false;
}

void AviAudioReader::publishFormat() {
    setFormat(channels, sampleRate);
    if (lengthFrames > 0) {
        setLength(lengthFrames);
    } else {
        setLengthUnknown();
    }
    setCursor(cursor);
}

// Called by the destructor, at the start of open and on its failures, so it must cope with a
// half-opened reader. The zeroed format is published at the end.
void AviAudioReader::close() {
    unpublish();
    resetDecoders();
    byteReader.reset();
    tracks.clear();
    moviSegments.clear();
    moviBase = idx1Offset = 0;
    idx1Size = 0;
    trackIndex = streamId = -1;
    channels = sampleRate = avgBytesPerSec = 0;
    lengthFrames = cursor = 0;
    chunkPositions.clear();
    chunkStarts.clear();
    nextChunk = 0;
    videoStream = -1;
    frameDuration = 0.0;
    keyFlags.clear();
    chunkTime = 0.0;
    chunkIsKey = false;
    clearBuffers();
    publishFormat();
}

ma_result AviAudioReader::readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead) {
    if (framesRead != nullptr) *framesRead = 0;
    if (!byteReader || channels == 0) return containers::kInvalidOperation;
    uint64_t produced = 0;
    while (produced < frameCount) {
        const uint64_t at = cursor + produced;
        // Positions below leadingFrames are silence and need no decoding: with 1000 leading
        // frames, a read of 512 at 900 gives 100 silent frames and then 412 decoded ones.
        if (at < leadingFrames) {
            const uint64_t n = std::min(leadingFrames - at, frameCount - produced);
            std::fill_n(out + produced * channels, n * channels, 0.0f);
            produced += n;
            continue;
        }
        // pcmPos counts frames, not floats; the min keeps the subtraction from going below zero.
        const uint64_t available = pcm.size() / channels - std::min<uint64_t>(pcmPos, pcm.size() / channels);
        if (available > 0) {
            // Frames still to be dropped after a seek are taken off first, so a pass may use up
            // the block without producing output; the loop then decodes on.
            pcmPos += containers::dropOrCopyFrames(pcm.data() + pcmPos * channels, available, channels, framesToDrop,
                                                   out + produced * channels, frameCount - produced, produced);
            continue;
        }
        if (!decodeNextFrame()) break;
    }
    cursor += produced;
    setCursor(cursor);
    if (framesRead != nullptr) *framesRead = produced;
    // A short read still succeeds; the end is reported once a read gives no frames.
    return produced > 0 ? containers::kSuccess : containers::kAtEnd;
}

// MPEG-audio frames on a grid: decoding starts the pre-roll's k frames before
// the target's frame and those k frames are discarded by count.
bool AviAudioReader::seekMpegGrid(uint64_t frame) {
    if (samplesPerFrame == 0) return false;
    uint64_t frameBytes = 0;
    if (oneFramePerChunk) {
        // The average chunk payload stands in for the frame size here and serves only to size the
        // pre-roll. The caller has made sure there is at least one chunk.
        frameBytes = payloadTotal() / chunkPositions.size();
    } else if (frameExact && bytesPerFrame > 0) {
        frameBytes = bytesPerFrame;
    } else {
        return false;
    }
    const uint64_t q = frame / samplesPerFrame;
    // The pre-roll can't reach back before the first frame. For frame 10000 at 1152 samples, q is
    // 8; with k = 2 decoding starts at frame 6, skips two frames and drops 784 samples, and 8 *
    // 1152 + 784 = 10000.
    const uint64_t k = std::min(q, mpegSeekPrerollFrames(frameBytes));
    if (oneFramePerChunk) {
        nextChunk = static_cast<size_t>(std::min<uint64_t>(q - k, chunkPositions.size() - 1));
        if (refillBuffer()) bufferPos = 0;
    } else {
        seekToByte(saturatingProduct(bytesPerFrame, q - k));
    }
    mpegFramesToSkip = k;
    framesToDrop = frame % samplesPerFrame;
    return true;
}

// Decoding goes on from the chunk that holds the target byte of the stream's
// payload: the last one that starts at or before it.
void AviAudioReader::seekToByte(uint64_t target) {
    size_t lo = 0, hi = chunkPositions.size();
    // Keeps the answer in [lo, hi). With chunk starts 0, 1000 and 2500, target 1200 ends at lo =
    // 1, 200 bytes into that chunk; a target past the end gives the last chunk.
    while (lo + 1 < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (chunkStarts[mid] <= target) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    nextChunk = lo;
    if (refillBuffer()) {
        const uint64_t into = target - chunkStarts[lo];
        // An offset beyond the loaded packet falls back to the start of the chunk.
        bufferPos = into < packetBuffer.size() ? into : 0;
    }
}

ma_result AviAudioReader::seekToFrame(uint64_t frame) {
    if (!byteReader || chunkPositions.empty() || channels == 0) return containers::kInvalidOperation;
    // Decoder state from the old position must not run into the new one, and the buffers are
    // cleared before the new position is loaded.
    if (ac3Active) ac3.reset();
    if (eac3Active) eac3.reset();
    if (dtsActive) dts.reset();
    if (mpegActive) mp3FrameDecoderReset(mp3Decoder.get());
    clearBuffers();
    cursor = frame;
    setCursor(cursor);
    // One frame per chunk is only ever found for MPEG audio, whose grids seekMpegGrid serves.
    if (mpegActive && seekMpegGrid(frame)) return containers::kSuccess;

    uint64_t target = 0, drop = 0;
    // On an exact grid of 1536 samples and 768 bytes, frame 4000 seeks to byte 768 and drops 2464
    // samples. Otherwise the byte rate gives an approximate place with nothing to drop, and with
    // neither known the target stays 0, the start of the payload.
    if (frameExact && samplesPerFrame > 0 && bytesPerFrame > 0) {
        const FrameGridTarget t = onFrameGrid(frame, samplesPerFrame);
        target = saturatingProduct(bytesPerFrame, t.frame);
        drop = t.drop;
    } else if (avgBytesPerSec > 0 && sampleRate > 0) {
        target = bytesForFrames(frame, sampleRate, avgBytesPerSec);
    }
    if (leadingFrames > 0 && frame < leadingFrames) {
        // Decoding restarts at the first frame; reading first gives the rest of the silence.
        target = leadingBytes;
        drop = 0;
    }
    seekToByte(target);
    framesToDrop = drop;
    return containers::kSuccess;
}
