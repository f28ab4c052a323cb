// The bodies of the reader's read and seek callbacks.
#include <algorithm>
#include <cstring>

#include "containers/common/pcmqueue.h"
#include "containers/mp4/mp4audio.h"

namespace {

// Serves reads and seeks over three kinds of source: finished HE-AAC PCM, AAC packets and frame
// codecs. Positions given from outside count from behind the edit list's skip, so skipTotal is
// added to reach the track's own time. For packets, a seek restarts the decoder somewhat early and
// leaves the surplus in skipPending; the next reads drop it while they pull frames from
// decodeNextFrame.
constexpr uint64_t kAacFrames = 1024;

}  // namespace

ma_result Mp4Audio::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    const ma_result result = readPcmFrames(out, frameCount, framesRead);
    setCursor(cursorFrames);
    return result;
}

ma_result Mp4Audio::readPcmFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!reader || channels == 0) return containers::kInvalidOperation;
    if (hePcm) {
        const uint64_t left = lengthFrames > cursorFrames ? lengthFrames - cursorFrames : 0;
        const uint64_t n = hePcm->read(cursorFrames + skipTotal, std::min(frameCount, left), out);
        cursorFrames += n;
        framesRead = n;
        return n > 0 ? containers::kSuccess : containers::kAtEnd;
    }
    uint64_t limit = frameCount;
    if (aacDecoder || systemDecoder) {
        // The AAC packet path is cut at lengthFrames; the frame codecs run until their packets are
        // used up.
        limit = (ended || cursorFrames >= lengthFrames) ? 0 : std::min(frameCount, lengthFrames - cursorFrames);
    }
    uint64_t delivered = 0;
    while (delivered < limit) {
        uint64_t available = pcm.size() / channels - std::min(pcmPos, pcm.size() / channels);
        if (available == 0) {
            if (!decodeNextFrame()) break;
            available = pcm.size() / channels - std::min(pcmPos, pcm.size() / channels);
            // A decode can succeed without giving a frame, so the next one is tried.
            if (available == 0) continue;
        }
        pcmPos += containers::dropOrCopyFrames(pcm.data() + pcmPos * channels, available, channels, skipPending,
                                               out + delivered * channels, limit - delivered, delivered);
    }
    cursorFrames += delivered;
    framesRead = delivered;
    return delivered > 0 ? containers::kSuccess : containers::kAtEnd;
}

ma_result Mp4Audio::seekToFrame(uint64_t frame) {
    if (!reader || channels == 0 || sampleRate == 0 || samples.empty()) return containers::kInvalidOperation;
    if (hePcm) {
        cursorFrames = std::min(frame, lengthFrames);
        setCursor(cursorFrames);
        return containers::kSuccess;
    }
    if (aacDecoder || systemDecoder) {
        seekAacPacket(std::min(frame, lengthFrames));
        setCursor(cursorFrames);
        return containers::kSuccess;
    }
    const double seconds = static_cast<double>(frame + skipTotal) / sampleRate;
    const uint64_t t = static_cast<uint64_t>(timescale * seconds + 0.5);
    size_t g = 0;
    // If the last timestamp is not above zero there is nothing to search, and the seek starts at
    // the first packet.
    if (samples.back().timestamp > 0) {
        size_t lo = 0, hi = samples.size() - 1;
        while (lo < hi) {
            // Rounded up so that lo = mid moves on: for lo 3 and hi 4 a mid of 3 would repeat
            // forever.
            const size_t mid = (lo + hi + 1) / 2;
            if (static_cast<int64_t>(t) < samples[mid].timestamp) {
                hi = mid - 1;
            } else {
                lo = mid;
            }
        }
        g = lo;
    }
    // MP3 frames can draw on data of earlier frames, hence the longer run-up.
    const size_t preRoll = mp3Mode ? 12 : 2;
    const size_t start = g > preRoll ? g - preRoll : 0;
    if (ac3Mode) ac3Decoder.reset();
    if (eac3Mode) eac3Decoder.reset();
    if (dtsMode) dtsDecoder.reset();
    if (mp3Decoder) mp3FrameDecoderReset(mp3Decoder.get());
    resetDecodeState();
    nextSample = start;
    windowStart = -1;
    windowLength = 0;
    const double m = timescale != 0 ? static_cast<double>(samples[start].timestamp) / timescale : 0.0;
    // Set after resetDecodeState, which clears it. At 48000 Hz, timescale 48000, 1536-unit packets
    // and no edit skip, frame 48000 lies in packet 31; decoding starts at packet 29, at 44544, and
    // 3456 frames are dropped.
    skipPending = seconds - m > 0 ? static_cast<uint64_t>(sampleRate * (seconds - m) + 0.5) : 0;
    cursorFrames = frame;
    setCursor(cursorFrames);
    return containers::kSuccess;
}

void Mp4Audio::seekAacPacket(uint64_t frame) {
    if (aacDecoder) aacDecoder->reset();
    if (systemDecoder) systemDecoder->flush();
    aacPending = 0;
    failureRun = 0;
    pcm.clear();
    const uint64_t p = frame + skipTotal;
    // One packet early, so that the overlap from the predecessor is there: for p = 6024 the start
    // is 4, and 6024 - 4096 = 1928 frames are dropped. Below 2048 it is packet 0.
    const uint64_t start = p < kAacFrames ? 0 : p / kAacFrames - 1;
    nextSample = start;
    cursorFrames = frame;
    skipPending = p - start * kAacFrames;
    pcmPos = 0;
    ended = false;
}
