// Seeking. A file (its size known) is sought by a byte bisection over the
// time stamps. A stream (size unknown, as HLS) cannot be bisected: a short
// forward seek inside the bytes already downloaded drops frames; any other
// seek asks the source to seek by time, measures where the stream really
// landed from its first time stamp, reports that to the source, retries one
// segment earlier when the promised one begins after the target, and learns
// the ratio of stream time to playlist time for later seeks.
#include <algorithm>
#include <climits>
#include <cmath>

#include "containers/common/mpegpreroll.h"
#include "containers/mpeg/mpegts.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

constexpr int64_t kWrap = int64_t(1) << 33;
constexpr int64_t kPtsMask = kWrap - 1;
constexpr int64_t kMaxSpanTicks = 7776000000;  // 24 hours: the longest file that is sought
constexpr int64_t kLeadInTicks = 3600;         // 40 ms before the target
constexpr int64_t kBisectStop = 4096;
constexpr int kBisectSteps = 48;
constexpr double kBufferedSeekSeconds = 12.0;
constexpr double kBufferMargin = 1.0;
constexpr int64_t kBufferedEndWindows[] = {262144, 4194304};  // 256 KiB, 4 MiB
constexpr double kLateSegmentSlack = 0.2;
constexpr int kMarkSearchPayloads = 100;
constexpr int64_t kMarkSearchMs = 30;

// How far a time stamp of a file lies after its first one, across the 33-bit
// wrap: forward up to the longest span a file is sought in, plus half of what
// the 33-bit range has beyond it; a mark further on is taken as lying before.
int64_t distanceFrom(int64_t mark, int64_t first) {
    const int64_t d = (mark - first) & kPtsMask;
    return d > kMaxSpanTicks + (kWrap - kMaxSpanTicks) / 2 ? d - kWrap : d;
}

}  // namespace

// Runs under the reader's lock (the data-source face takes it).
ma_result MpegTs::seekToFrame(uint64_t frame) {
    if (!reader || channels == 0 || sampleRate == 0) return containers::kInvalidOperation;
    const ma_result result = streamMode() ? seekStream(frame) : seekFile(frame);
    setCursor(cursor);
    return result;
}

ma_result MpegTs::seekStream(uint64_t frame) {
    const double rate = sampleRate;
    const double target = static_cast<double>(frame) / rate;
    if (frame > cursor) {
        const uint64_t forward = frame - cursor;
        const double anchor = reader->source ? reader->source->anchorSeconds() : -1.0;
        if (forward <= static_cast<uint64_t>(std::trunc(kBufferedSeekSeconds * rate)) && anchor >= 0 &&
            target <= anchor - kBufferMargin) {
            double end = 0;
            const bool measured = measureBufferedEnd(end);
            if (measured && target <= end - kBufferMargin) {
                // Inside the data already downloaded: the following reads drop the frames.
                const uint64_t n = std::min(silenceFrames, forward);
                silenceFrames -= n;
                dropFrames += forward - n;
                cursor = frame;
                return containers::kSuccess;
            }
            logLine("MpegTs: preskoceni ve stazene zasobe na %.2f s se NEUDELA - playlist ma %.2f s, ale tok jen %.2f s "
                    "(%s, rezerva %.1f s); jde se pres skok VE ZDROJI",
                    target, anchor, end, measured ? "zmereno ze znacky na konci zasoby" : "konec zasoby se NEZMERIL",
                    kBufferMargin);
        }
    }
    double landing = 0;
    if (!seekInSource(target, landing)) return containers::kInvalidOperation;
    const double rest = target - landing;
    dropFrames = rest > 0 ? static_cast<uint64_t>(std::trunc(rest * rate)) : 0;
    silenceFrames = rest < 0 ? static_cast<uint64_t>(std::trunc(-rest * rate)) : 0;
    cursor = frame;
    return containers::kSuccess;
}

bool MpegTs::resetDecoderForSeek() {
    if (ac3Active) ac3.reset();
    if (eac3Active) eac3.reset();
    if (mp3Active && mp3) mp3FrameDecoderReset(mp3.get());
    if (aacOpen) {
        aac.close();
        aacOpen = aac.open(latm ? 1 : 0, channels, sampleRate, codecConfig);
        return aacOpen;
    }
    return true;
}

ma_result MpegTs::seekFile(uint64_t frame) {
    // A seek that cannot be made is refused before the decoder is touched.
    if (frame != 0 && !seekable) return containers::kInvalidOperation;
    if (!resetDecoderForSeek()) return containers::kInvalidOperation;
    if (frame == 0) {
        rewind();
        cursor = 0;
        return containers::kSuccess;
    }
    // Time stamps as distances from the first one, so that a file whose time
    // stamps wrap is sought like any other.
    const int64_t origin = distanceFrom(firstMarkCorrected ? correctedFirstMark : firstMark, firstMark);
    const uint64_t f = lengthFrames != 0 && lengthFrames < frame ? lengthFrames : frame;
    const int64_t target = origin + static_cast<int64_t>(f * 90000 / sampleRate);
    const int64_t leadIn = kLeadInTicks + mp3PrerollTicks();
    const int64_t start = target > origin + leadIn ? target - leadIn : origin;
    payload.clear();
    consumed = 0;
    resetDrift();
    pcm.clear();
    pcmPos = dropFrames = silenceFrames = 0;
    mp3FramesToSkip = 0;
    inputEnded = false;
    payloadsWithoutFrame = 0;
    const int64_t found = distanceFrom(bisectToMark((firstMark + start) & kPtsMask), firstMark);
    if (found < target) {
        // The frames from the landing's time stamp to the target, counted from
        // the frame that time stamp stands for, so the landing is sample-exact.
        const auto landingFrame = static_cast<uint64_t>(
            (static_cast<uint64_t>(std::max<int64_t>(found - origin, 0)) * sampleRate + 45000) / 90000);
        dropFrames = f > landingFrame ? f - landingFrame : 0;
    }
    if (mp3Active && mp3FrameSamples > 0) {
        // Whole MPEG-audio frames are dropped by count: the first ones after
        // the reset may give no samples while the decoder fills its reservoir.
        mp3FramesToSkip = dropFrames / mp3FrameSamples;
        dropFrames %= mp3FrameSamples;
    }
    cursor = f;
    return containers::kSuccess;
}

int64_t MpegTs::mp3PrerollTicks() const {
    if (!mp3Active || mp3FrameSamples == 0 || sampleRate == 0) return 0;
    const uint64_t frames = mpegSeekPrerollFrames(mp3FrameBytes);
    return static_cast<int64_t>((frames * mp3FrameSamples * 90000 + sampleRate - 1) / sampleRate);
}

int64_t MpegTs::bisectToMark(int64_t targetPts) {
    const int64_t target = distanceFrom(targetPts, firstMark);
    int64_t lo = dataStart, hi = size, found = firstMark, landing = lo;
    for (int steps = 0; lo < hi;) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t offset = 0;
        const int64_t m = findMark(mid, false, offset);
        if (m == -1) {
            hi = mid;
        } else if (distanceFrom(m, firstMark) > target) {
            hi = mid;
            if (hi - lo < kBisectStop) break;
        } else {
            landing = offset;
            found = m;
            lo = offset + 1;
            if (hi - lo < kBisectStop) break;
        }
        if (++steps >= kBisectSteps) break;
    }
    if (isTs) {
        const int64_t k = packetSize > 0 ? (landing - tsStart) / packetSize : 0;
        landing = k > 0 ? tsStart + k * packetSize : tsStart;
    }
    readPos = landing;
    inputEnded = false;
    carryValid = false;
    carry.clear();
    return found;
}

bool MpegTs::measureBufferedEnd(double& seconds) {
    seconds = 0;
    if (!reader || !reader->source) return false;
    const int64_t avail = reader->source->availableBytes(static_cast<uint64_t>(readPos));
    if (avail == 0 || avail == -1) return false;
    const int64_t end = avail > size - readPos ? size : readPos + avail;
    if (end <= readPos) return false;
    const int64_t anchor = timeZero == -1 ? firstMark : timeZero;
    const int64_t keptLimit = readLimit;
    const double keptPromise = promisedSeconds;
    promisedSeconds = -1;  // no late correction fires during the search
    int64_t mark = -1;
    for (int64_t window : kBufferedEndWindows) {
        readLimit = end;  // nothing past the downloaded bytes: nothing waits
        const int64_t from = std::max(end - window, readPos);
        mark = findMark(from, true);
        readLimit = keptLimit;
        if (mark != -1 || from == readPos) break;
    }
    uint8_t unused = 0;
    readAt(readPos, &unused, 1);
    promisedSeconds = keptPromise;
    readerPosition = -1;
    if (mark == -1) return false;
    seconds = mark > anchor ? static_cast<double>(mark - anchor) / 90000.0 : 0;
    return true;
}

bool MpegTs::seekInSource(double target, double& landing) {
    landing = 0;
    if (!reader || !streamMode()) return false;
    io::ByteSource& source = *reader->source;
    const double corrected = axisRatio > 0 ? target / axisRatio : target;
    if (corrected != target)
        logLine("MpegTs: cil skoku %.2f s opraven na %.2f s podle zmereneho pomeru os (%.4f)", target, corrected,
                axisRatio);
    SourceLanding first;
    const int32_t r = seekSourceToTime(corrected, target, first);
    if (r == 1) {
        logLine("MpegTs: skok VE ZDROJI na %.2f s SE NEPROVEDL - zdroj skok na cas odmitl (zivy playlist, cil za koncem "
                "seznamu, nebo uz zastaveny ci chybny zdroj); stav se NEMENI a adresa se musi znovuotevrit",
                target);
        return false;
    }
    if (r == 2) return false;
    if (first.measuredFlag) {
        source.reportTimeAxis(first.promised, first.measured);
        if (first.measured > target + kLateSegmentSlack) {
            // The promised segment begins after the target; the source knows that now.
            SourceLanding second;
            const int32_t r2 = seekSourceToTime(corrected, target, second);
            if (r2 == 2) return false;
            if (r2 == 0 && second.promised < first.promised - 0.001) {
                logLine("MpegTs: segment slibeny na %.3f s zacina az na %.3f s, cil %.2f s v nem NENI - bere se "
                        "predchozi segment (slibeno %.3f s, prvni znacka %s%.3f s)",
                        first.promised, first.measured, target, second.promised,
                        second.measuredFlag ? "" : "NEZMERENA hned, playlist slibuje ", second.measured);
                first = second;
                if (first.measuredFlag) source.reportTimeAxis(first.promised, first.measured);
            }
        }
    }
    const double p = first.promised, m = first.measured;
    const bool measured = first.measuredFlag;
    promisedSeconds = measured ? -1.0 : p;  // unmeasured: the first time stamp corrects it later
    if (measured && p > 30 && m > 0 && std::fabs(m - p) >= 10) {
        const double o = m / p;
        if (o > 0.5 && o < 2) {
            axisRatio = o;
            logLine("MpegTs: pomer os zmeren na %.4f (slibeno %.1f s, tok %.1f s) - dalsi skok se timhle opravi", o, p,
                    m);
        }
    }
    landing = m;
    logLine("MpegTs: OSA PO SKOKU - zdroj slibil %.3f s (soucet #EXTINF), prvni znacka toku je %.3f s, rozdil %+.3f s "
            "=> %s",
            p, m, m - p,
            !measured                ? "NEZMERENO hned, dorovna se z prvni znacky"
            : std::fabs(m - p) > 2 ? "OSY SE NESHODUJI, ridi se znacka toku"
                                     : "osy sedi");
    logLine("MpegTs: skok VE ZDROJI na %.2f s dosedl na %.3f s (hranice segmentu, %s), dojezd zvuku %.3f s%s, tok "
            "pokracuje od %lld B; relace zustava otevrena",
            target, landing, measured ? "zmereno ze znacky toku" : "slibeno playlistem", target - landing,
            target < landing ? " (segment zacina AZ ZA CILEM - do zacatku obsahu ticho)" : "",
            static_cast<long long>(first.offset));
    return true;
}

int32_t MpegTs::seekSourceToTime(double target, double requested, SourceLanding& out) {
    out = SourceLanding{};
    double segmentStart = 0;
    uint64_t byteOffset = 0;
    if (!reader || !reader->source || !reader->source->seekToTime(target, &segmentStart, &byteOffset, requested))
        return 1;
    const auto offset = static_cast<int64_t>(std::min<uint64_t>(byteOffset, INT64_MAX));
    reader->position = byteOffset;
    restartReadingAt(offset);
    clearDecodeState();
    dropFrames = silenceFrames = 0;
    mp3FramesToSkip = 0;
    promisedSeconds = -1.0;
    if (!resetDecoderForSeek()) {
        logLine("MpegTs: po skoku ve zdroji se nepodarilo znovu postavit AAC dekoder - adresa se musi znovuotevrit");
        return 2;
    }
    double measured = 0;
    const bool ok = firstMarkAfterSeek(segmentStart, measured);
    out.promised = segmentStart;
    out.measured = ok ? measured : segmentStart;
    out.measuredFlag = ok;
    out.offset = byteOffset;
    return 0;
}

void MpegTs::restartReadingAt(int64_t position) {
    readPos = position;
    readerPosition = -1;
    inputEnded = false;
    carryValid = false;
    carry.clear();
    carryPts = -1;
}

bool MpegTs::firstMarkAfterSeek(double promised, double& measured) {
    readLimit = -1;
    const int64_t startMs = platform::monotonicMs();
    const int64_t keptPos = readPos;
    const int64_t anchor = timeZero == -1 ? firstMark : timeZero;
    bool found = false;
    int count = 0;
    std::vector<uint8_t> scratchPayload;
    for (;;) {
        const int64_t avail = reader->source ? reader->source->availableBytes(static_cast<uint64_t>(readPos)) : -1;
        if (avail != 0) {
            readLimit = avail == -1 || avail > INT64_MAX - readPos ? -1 : readPos + avail;
            while (count < kMarkSearchPayloads && !found) {
                int64_t pts = -1;
                if (!nextPayload(scratchPayload, pts)) break;
                if (pts != -1) {
                    noteMark(pts);
                    measured = static_cast<double>(ptsDelta(pts, anchor)) / 90000.0;
                    found = true;
                }
                ++count;
            }
            readLimit = -1;
            inputEnded = false;
            if (found || count >= kMarkSearchPayloads || avail == -1) break;
        }
        if (platform::monotonicMs() - startMs >= kMarkSearchMs) break;
        platform::sleepMs(1);
    }
    // Back to the landing for normal reading.
    restartReadingAt(keptPos);
    clearDecodeState();
    if (!found && count >= kMarkSearchPayloads)
        logLine("MpegTs: ZNACKA PO SKOKU CHYBI - v %d payloadech za skokem nebyla ani jedna casova znacka (playlist "
                "slibil %.3f s)",
                kMarkSearchPayloads, promised);
    return found;
}
