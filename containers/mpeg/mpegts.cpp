/*
 * Opens an MPEG stream as a sound source and hands out its decoded audio as float frames. Opening
 * probes the container, takes the first track whose codec starts, estimates the length from the
 * first and last time stamps and publishes the object last. Reading pulls: pending silence goes
 * first, then the current pcm block, and when that is used up a frame is decoded from payload and
 * resampled to the marks. The demultiplexer, decoders and drift measurement share payload,
 * consumed and pcm, which rewind() resets together. A read gives way when the mutex is taken.
 */
#include "containers/mpeg/mpegts.h"

#include <algorithm>
#include <climits>

#include "containers/common/pcmqueue.h"
#include "containers/mpeg/tracks.h"
#include "core/log.h"
#include "core/text.h"
#include "net/hls/hlsopen.h"

namespace {

constexpr int64_t kWrap = int64_t(1) << 33;
constexpr int64_t kHalfWrap = int64_t(1) << 32;
constexpr int64_t kMaxSpanTicks = 7776000000;  // 24 hours at 90 kHz
constexpr int64_t kTailWindows[] = {4194304, 16777216, 67108864};  // 4, 16 and 64 MiB
constexpr int64_t kStreamReadWaitMs = 8;

}  // namespace

// The shortest signed distance on the 33-bit time stamp circle, for stamps within one wrap. With a
// = 100 and b = 8589934500 the plain difference is -8589934400, and adding 2^33 gives 192 ticks.
int64_t ptsDelta(int64_t a, int64_t b) {
    int64_t d = a - b;
    if (d > kHalfWrap) d -= kWrap;
    else if (d < -kHalfWrap) d += kWrap;
    return d;
}

MpegTs::MpegTs() = default;

MpegTs::~MpegTs() {
    unpublish();
    close();
}

// INT64_MAX stands for an unknown end. lastMark() then has no tail to search, so lengthFrames
// stays 0 and the source is not marked seekable.
bool MpegTs::streamMode() const { return size == INT64_MAX; }

bool MpegTs::open(const std::u16string& where, int32_t track) {
    close();
    address = where;
    reader = openByteReader(address, nullptr);
    if (!reader) return false;
    if (!probeContainer() || !selectTrack(track)) {
        close();
        return false;
    }
    anchorTimeZero();
    if (streamMode() && firstMark != 0) noteLiveAudioGroupStart(wideToUtf8(address), firstMark);
    reader->source->setReadWait(kStreamReadWaitMs);
    setFormat(channels, sampleRate);
    if (lengthFrames != 0) setLength(lengthFrames);
    else setLengthUnknown();
    setCursor(cursor);
    if (!publish(*this)) {
        close();
        return false;
    }
    return true;
}

bool MpegTs::probeContainer() {
    TsLayout layout;
    if (!sniffMpegContainer(*reader, size, isTs, layout, dataStart, cdxa)) return false;
    tsStart = layout.firstSync;
    packetSize = layout.packetSize;
    streams = probeMpegStreams(*reader, isTs, layout, cdxa, dataStart, size);
    // Probing moved the reader, so the remembered position no longer holds.
    readerPosition = -1;
    return !streams.empty();
}

bool MpegTs::selectTrack(int32_t track) {
    if (track < 0) track = chooseTrackByLanguage(mpegTrackInfos(streams));
    // The requested stream, then the probed ones, then the rest, each in list order.
    std::vector<int32_t> order;
    const auto count = static_cast<int32_t>(streams.size());
    if (track >= 0 && track < count) order.push_back(track);
    for (bool probed : {true, false})
        for (int32_t i = 0; i < count; ++i)
            if (i != track && streams[static_cast<size_t>(i)].probed == probed) order.push_back(i);
    // With tracks 0, 1 and 2, track 2 requested and track 1 not probed, the order is 2, 0, 1. A
    // track that fails to start costs just its set-up, since setUpCodec() begins from a clean
    // state.
    for (int32_t i : order) {
        const MpegStreamInfo& s = streams[static_cast<size_t>(i)];
        if (!s.playable) continue;
        trackIndex = i;
        streamId = s.id;
        channels = 0;
        sampleRate = static_cast<uint32_t>(std::max(0, s.sampleRate));
        rewind();
        if (setUpCodec()) return true;
    }
    trackIndex = -1;
    streamId = -1;
    return false;
}

ma_result MpegTs::readPcmFrames(float* out, uint64_t frameCount, uint64_t* framesRead) {
    if (framesRead != nullptr) *framesRead = 0;
    // Does not wait for the lock, so a long seek cannot stall the caller; it gets kBusy and zero
    // frames.
    std::unique_lock<std::mutex> lock(mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return containers::kBusy;  // a seek holds the reader
    uint64_t got = 0;
    const ma_result result = readFrames(out, frameCount, got);
    if (framesRead != nullptr) *framesRead = got;
    return result;
}

ma_result MpegTs::readFrames(float* out, uint64_t frameCount, uint64_t& framesRead) {
    framesRead = 0;
    if (!reader || channels == 0) return containers::kInvalidOperation;
    if (trackEnded) return containers::kAtEnd;
    uint64_t delivered = 0;
    while (delivered < frameCount) {
        if (silenceFrames > 0) {
            const uint64_t n = std::min(silenceFrames, frameCount - delivered);
            // A null out still uses up frames and moves the cursor, so a caller can skip sound
            // that way.
            if (out != nullptr) std::fill_n(out + delivered * channels, n * channels, 0.0f);
            silenceFrames -= n;
            delivered += n;
            continue;
        }
        const uint64_t frames = pcm.size() / channels;
        if (pcmPos >= frames) {
            io::ByteSource& source = *reader->source;
            // Asked before decoding, so a paused download ends this read at once instead of
            // waiting inside the source.
            if (source.expectsMoreData() && source.availableBytes(static_cast<uint64_t>(readPos)) == 0) {
                waitingForData = true;
                break;
            }
            if (decodeNextFrame()) {
                resampleToMarks();
                continue;
            }
            // The AAC decoder may still hold sound when the input has truly ended; a mere stall
            // must not drain it. Each drained block goes round the loop like a decoded one, until
            // a drain gives nothing usable.
            if (aacOpen && inputEnded && !waitingForData && !trackEnded) {
                pcm.clear();
                pcmPos = 0;
                if (aac.drain(pcm) && !pcm.empty() && aac.channels == channels) continue;
                pcm.clear();
            }
            break;
        }
        const uint64_t available = frames - pcmPos;
        // Dropped frames count neither as delivered nor in the cursor.
        if (dropFrames > 0) {
            const uint64_t n = std::min(dropFrames, available);
            pcmPos += n;
            dropFrames -= n;
            continue;
        }
        const uint64_t n = std::min(available, frameCount - delivered);
        if (out != nullptr)
            containers::copyPcmSamples(out + delivered * channels, pcm.data() + pcmPos * channels, n * channels);
        pcmPos += n;
        delivered += n;
    }
    cursor += delivered;
    setCursor(cursor);
    framesRead = delivered;
    // A short read is a success. With 300 frames left of 1024 wanted, this call returns 300 and
    // the next one reports the end or the stall.
    if (delivered > 0 || frameCount == 0) return containers::kSuccess;
    return waitingForData ? containers::kBusy : containers::kAtEnd;
}

bool MpegTs::readAt(int64_t offset, void* destination, int64_t count) {
    waitingForData = false;
    // Comparing with size - offset avoids the overflow that offset + count could have when size is
    // INT64_MAX.
    if (offset < 0 || count < 0 || offset > size || count > size - offset) return false;
    if (readLimit >= 0 && (offset > readLimit || count > readLimit - offset)) return false;
    if (!reader || !reader->source) return false;
    const auto want = static_cast<uint64_t>(count);
    if (cdxa.isCdxa) {
        readerPosition = -1;
        return readCdxaSector(*reader, cdxa, offset, static_cast<uint8_t*>(destination), want) == want;
    }
    const uint64_t got = readAtPosition(*reader, static_cast<uint64_t>(offset), destination, want);
    if (got == want) {
        readerPosition = offset + count;
        return true;
    }
    readerPosition = -1;
    // Separates data that has not arrived yet from the end of the input.
    waitingForData = reader->source->expectsMoreData();
    return false;
}

void MpegTs::rewind() {
    payload.clear();
    consumed = 0;
    resetDrift();
    pcm.clear();
    readPos = dataStart;
    pcmPos = dropFrames = silenceFrames = 0;
    mp3FramesToSkip = 0;
    inputEnded = waitingForData = false;
    axisRatio = 0;
    payloadsWithoutFrame = 0;
    trackEnded = false;
    carry.clear();
    carryPts = -1;
    carryPacketOffset = 0;
    carryValid = false;
    payloadStartOffset = 0;
    psSeen.fill(false);
    packSeen = false;
}

// Returns true even without marks, because a track of unknown length can still be played. A span
// of 5400000 ticks at 48000 Hz gives 2880000 frames, one minute.
bool MpegTs::measureLength() {
    lengthFrames = 0;
    seekable = false;
    const int64_t first = findMark(dataStart, false);
    if (first < 0) return true;
    firstMark = first;
    const int64_t last = lastMark();
    if (last < 0 || sampleRate == 0) return true;
    int64_t span = last - first;
    // The stamps wrapped once between the start and the end.
    if (last < first) span += kWrap;
    if (span <= kMaxSpanTicks) {
        seekable = true;
        lengthFrames = static_cast<uint64_t>(sampleRate) * static_cast<uint64_t>(span) / 90000;
    }
    return true;
}

// Searches growing windows at the end of the file, so the usual case reads little. It stops early
// once a window has reached dataStart, as a larger one would cover the same bytes.
int64_t MpegTs::lastMark() {
    if (streamMode()) return -1;
    for (int64_t window : kTailWindows) {
        const int64_t start = std::max(size - window, dataStart);
        const int64_t mark = findMark(start, true);
        if (mark >= 0) return mark;
        if (start == dataStart) break;
    }
    return -1;
}

void MpegTs::close() {
    reader.reset();
    switchDecodersOff();
    rewind();
    streams.clear();
    trackIndex = streamId = -1;
    channels = sampleRate = 0;
    lengthFrames = cursor = 0;
    firstMark = 0;
    seekable = false;
    timeZero = -1;
    promisedSeconds = -1.0;  // a landing still to be checked belongs to the source just closed
    size = 0;
    readLimit = -1;
    cdxa = CdxaLayout{};
    isTs = false;
    packetSize = 188;
    tsStart = dataStart = 0;
}

void MpegTs::switchDecodersOff() {
    // Clearing lpcmHeaderSeen makes the next PCM track wait for its own header byte. The MP3
    // decoder object is kept for reuse.
    ac3Active = eac3Active = dtsActive = lpcmActive = mp3Active = lpcmHeaderSeen = false;
    if (aacOpen) {
        aac.close();
        aacOpen = false;
    }
}
