// PCM delivery to miniaudio: leading silence, the decoded-PCM queue with
// discarding, the FLAC stream path, the frame path with the drain of the
// system decoder at the end of the track, and the give-up after 32
// undecodable frames in a row.
#include <algorithm>
#include <cstring>

#include "containers/common/pcmqueue.h"
#include "containers/matroska/matroskareader.h"
#include "core/log.h"

namespace {

constexpr uint32_t kGiveUpRun = 31;  // the 32nd undecodable frame in a row ends the track
constexpr uint64_t kFlacPieceFrames = 4096;

}  // namespace

// The first frame read after a seek fixes how many decoded frames are dropped
// so that the output starts at the target. The gap is rounded to whole frames:
// block times on a millisecond scale land exactly only when not truncated.
void MatroskaReader::applySeekLanding() {
    if (seekTarget < 0.0) return;
    const double gap = seekTarget - lastBlockTime;
    if (gap > 0.0 && sampleRate != 0) framesToDrop += mkv::framesForSeconds(sampleRate, gap, true);
    seekTarget = -1.0;
}

// c. One piece of the FLAC stream into the queue; false stops the read.
bool MatroskaReader::fillFromFlac() {
    if (flacFailed_) return false;
    if (!flac) {
        flac.reset(flacStreamOpen(&MatroskaReader::onFlacRead, this));
        if (!flac) {
            logLine("matroska: FLAC stopu nejde otevrit (hlavicka %zu B)", flacHeader.size());
            flacFailed_ = true;
            return false;
        }
    }
    pcmQueue.assign(static_cast<size_t>(kFlacPieceFrames) * channels, 0.0f);
    const uint64_t n = flacStreamReadFrames(flac.get(), kFlacPieceFrames, pcmQueue.data());
    queueReadIndex = 0;
    if (n == 0) {
        pcmQueue.clear();
        return false;
    }
    pcmQueue.resize(static_cast<size_t>(n) * channels);
    return true;
}

// d. The next frame of the track decoded into the queue; false stops the read.
bool MatroskaReader::fillFromNextFrame() {
    if (!readNextBlock(frameBuffer_)) {
        if (mfActive && endOfTrack) {
            pcmQueue.clear();
            queueReadIndex = 0;
            return mf.drain(pcmQueue) && !pcmQueue.empty();
        }
        return false;
    }
    applySeekLanding();
    if (decodePacket(frameBuffer_.data(), frameBuffer_.size())) {
        badPacketRun = 0;
        return true;
    }
    if (++badPacketRun > kGiveUpRun) {
        gaveUp = true;
        logLine("matroska: %u paketu za sebou nejde dekodovat (%s) - stopu vzdavam, misto abych cetl cely soubor",
                badPacketRun, codecId.c_str());
        return false;
    }
    return true;
}

ma_result MatroskaReader::readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead) {
    if (framesRead != nullptr) *framesRead = 0;
    if (!source || !source->source || channels == 0) return MA_INVALID_OPERATION;
    const size_t ch = channels;
    uint64_t c = 0;
    if (wholeTrackPcm) {
        // Silence before the attached PCM; its frames cannot be copied in this build.
        if (cursorFrames < leadingSilenceFrames) {
            c = std::min(leadingSilenceFrames - cursorFrames, frameCount);
            std::fill(out, out + c * ch, 0.0f);
        }
        cursorFrames += c;
        setCursor(cursorFrames);
        if (framesRead != nullptr) *framesRead = c;
        return c > 0 ? MA_SUCCESS : MA_AT_END;
    }
    waitingForData = false;
    if (gaveUp) return MA_AT_END;
    while (c < frameCount) {
        if (cursorFrames + c < leadingSilenceFrames) {
            const uint64_t n = std::min(leadingSilenceFrames - cursorFrames - c, frameCount - c);
            std::fill(out + c * ch, out + (c + n) * ch, 0.0f);
            c += n;
            continue;
        }
        const uint64_t held = pcmQueue.size() / ch;
        if (held > queueReadIndex) {
            queueReadIndex += containers::dropOrCopyFrames(pcmQueue.data() + queueReadIndex * ch, held - queueReadIndex,
                                                           ch, framesToDrop, out + c * ch, frameCount - c, c);
            continue;
        }
        if (flacMode ? !fillFromFlac() : !fillFromNextFrame()) break;
    }
    cursorFrames += c;
    setCursor(cursorFrames);
    if (framesRead != nullptr) *framesRead = c;
    if (c > 0) return MA_SUCCESS;
    return waitingForData ? MA_BUSY : MA_AT_END;
}
