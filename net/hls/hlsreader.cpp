// The readers' side of an HLS session: reads from the ring that wait for data,
// the streaming answers, and seeks by time that reuse data still in the ring
// or redirect the download.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "net/hls/hlssession.h"
#include "platform/clock.h"

namespace net {

// Offsets count bytes of the whole stream, and the ring holds those from ringStart up to written.
// The call waits for the full length but may return less, or 0; the waiting flag it leaves behind
// lets readerExpectsMore tell a temporary gap from the end.
uint64_t HlsRelace::readAt(const HlsCtenar* reader, uint64_t offset, void* destination, uint64_t length) {
    if (destination == nullptr || length == 0) return 0;
    std::unique_lock<std::mutex> lock(mutex);
    ReaderState* state = findReader(reader);
    if (state == nullptr) return 0;
    state->waiting = false;
    state->lastReadTime = platform::monotonicMs();
    // Caps a single wait: with an aheadWindow of 8 MB, a 6 MB request becomes 4 MB and the caller
    // gets the rest with a later read.
    length = std::min(length, aheadWindow / 2);
    if (offset < ringStart) {
        state->waiting = true;
        if (!warnedBehindWindow) {
            warnedBehindWindow = true;
            logLine("hls: ctenar je PRED oknem (cte %llu, kruh zacina %llu, stazeno %llu, ctenaru %zu) - data uz byla "
                    "prepsana; NENI to konec filmu",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(ringStart),
                    static_cast<unsigned long long>(written), readers.size());
        }
        return 0;
    }
    // Published before the wait, because a seek by another reader uses these positions to decide
    // which bytes may be given up.
    state->readPosition = offset;
    spaceCv.notify_all();

    // True when the whole range is in or when waiting longer is pointless. A stall ends the wait
    // only once some data exists, so a slow start is not mistaken for one. Evaluated with the lock
    // held.
    auto ready = [&] {
        return state->stopped || stopping || failed || vodComplete || (downloadStalled && written > 0) ||
               written >= offset + length;
    };
    // The download wakes this read only once the bytes it waits for are in.
    state->wantedEnd = offset + length;
    while (!ready()) {
        // Before the first byte the wait has no limit; once the stream holds
        // data a bounded read wait applies.
        if (state->readWaitMs >= 0 && written > 0) {
            platform::waitUntilMs(dataCv, lock, platform::monotonicMs() + state->readWaitMs, ready);
            break;
        }
        // Waits without a predicate on purpose: each wake goes round the loop, so the arrival of
        // the first byte switches an unlimited wait to the bounded one.
        dataCv.wait(lock);
    }
    state->wantedEnd = 0;
    if (state->stopped || stopping) return 0;
    // Checked again because the wait releases the lock, and the window may have moved past the
    // offset meanwhile.
    if (offset < ringStart) {
        state->waiting = true;
        return 0;
    }
    // The comparison guards the unsigned subtraction: a seek can pull written back below offset,
    // and then nothing is copied.
    const uint64_t n = written > offset ? std::min(length, written - offset) : 0;
    const size_t size = ring.size();
    const size_t at = static_cast<size_t>(offset % size);
    // The copy may wrap round the end of the ring. With a ring of 100 bytes, offset 270 and n =
    // 50, at is 70, so 30 bytes come from the end and 20 from the beginning.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(n, size - at));
    auto* out = static_cast<uint8_t*>(destination);
    if (first > 0) std::memcpy(out, ring.data() + at, first);
    if (first < n) std::memcpy(out + first, ring.data(), static_cast<size_t>(n - first));
    state->readPosition = offset + n;
    const bool shortRead = n < length;
    if (shortRead && !vodComplete && state->readWaitMs >= 0) {
        const int64_t now = platform::monotonicMs();
        // At most one such message per second for each reader, since a starved reader may come
        // back often.
        if (now - state->lastWaitLog >= 1000) {
            state->lastWaitLog = now;
            uint64_t furthest = 0;
            for (const auto& entry : readers) furthest = std::max(furthest, entry.second.readPosition);
            logLine("hls: ctenar %p ceka na data - chce do %llu, stazeno %llu (chybi %llu B), nejdal ctenar %llu, "
                    "ctenaru %zu",
                    static_cast<const void*>(reader), static_cast<unsigned long long>(offset + length),
                    static_cast<unsigned long long>(written), static_cast<unsigned long long>(length - n),
                    static_cast<unsigned long long>(furthest), readers.size());
        }
    }
    // Set only if the missing bytes can still arrive; after completion, failure or the end of the
    // thread a short read is final.
    state->waiting = shortRead && !vodComplete && !failed && !threadEnded;
    // Unlocked first so that a woken thread does not block at once on this mutex.
    lock.unlock();
    spaceCv.notify_all();
    return n;
}

// Tells the caller whether a short read was a pause rather than the end. A cancelled session
// answers yes; an unknown reader, or one that has not read within the last 500 ms, answers no.
bool HlsRelace::readerExpectsMore(const HlsCtenar* reader) {
    std::lock_guard<std::mutex> lock(mutex);
    const ReaderState* state = findReader(reader);
    if (state == nullptr) return false;
    if (cancelled) return true;
    if (state->lastReadTime == 0 || platform::monotonicMs() - state->lastReadTime >= 501) return false;
    if (state->waiting) return true;
    // Covers a reader that got all it asked for but now stands at the front of a stalled download.
    return downloadStalled && state->readPosition >= ringStart && state->readPosition >= written;
}

// Picks the segment for a time, then looks for it in the ring, in the running download and in the
// last redirect, and only when all three miss redirects the download. Live sessions cannot seek.
// The outputs are zeroed first, so they hold 0 on failure.
bool HlsRelace::seekToSegment(const HlsCtenar* reader, double target, double* segmentStart, uint64_t* byteOffset,
                              double requested) {
    if (segmentStart) *segmentStart = 0;
    if (byteOffset) *byteOffset = 0;
    if (live) return false;
    double dStart = 0;
    // Times from the reader count from the session's start target: in a session started at 25 s,
    // target 10 means 35 s in the playlist.
    const int32_t d = segmentAtTime(playlist, target + startTargetSeconds, &dStart);
    if (d < 0) return false;
    // A negative requested time means none was given, and the target stands in for it.
    const double asked = requested >= 0 ? requested : target;
    const double e = asked + 0.2;
    auto extinfStart = [this](int32_t index) {
        double t = 0;
        for (int32_t i = 0; i < index; ++i) t += playlist.segments[static_cast<size_t>(i)].duration;
        return t;
    };
    int32_t f = d;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Steps back while the segment is measured to begin after the asked time plus 0.2 s. If
        // segment 5 really begins at 31.0 and 30 is asked, 31.0 exceeds 30.2 and segment 4 is
        // taken. A segment without a measurement ends the walk.
        for (auto it = measuredStarts.find(f); f > 0 && it != measuredStarts.end() && it->second > e;
             it = measuredStarts.find(f))
            --f;
        // The opposite correction: moves on while the next segment is measured to begin by then.
        // It cannot undo a step back, since that segment has just failed this very test.
        for (auto it = measuredStarts.find(f + 1);
             static_cast<size_t>(f + 1) < playlist.segments.size() && it != measuredStarts.end() && it->second <= e;
             it = measuredStarts.find(f + 1))
            ++f;
        if (f != d) {
            // The larger index is the segment whose measured start decided the move, so its map
            // entry exists and the lookup below inserts nothing.
            const int32_t larger = std::max(f, d);
            logLine("hls: cil %.3f s padl podle #EXTINF do segmentu %d, podle zmerene osy (segment %d zacina %.3f s) "
                    "lezi v segmentu %d (%.3f s) - bere se ten",
                    asked, d, larger, measuredStarts[larger], f, extinfStart(f) - startTargetSeconds);
        }
    }
    // Back on the session's axis and summed from the playlist durations, not taken from the
    // measurement, so that recordMeasuredStart can match it to the segment again.
    const double start = extinfStart(f) - startTargetSeconds;
    const int64_t s = playlist.segments[static_cast<size_t>(f)].sequence;

    enum { Stock, Pending, Joined, Redirect } how = Redirect;
    uint64_t landing = 0;
    int64_t previousSequence = 0, previousAgeMs = -1;
    // The segment download running when the redirect is set: the download
    // cannot take the seek before the lock is released, so any later request
    // already belongs to the new segment and must not be cancelled.
    std::shared_ptr<AsyncHttp> interrupted;
    {
        // The lock was released after the correction above, so the session and the reader are
        // checked under it here before anything changes.
        std::lock_guard<std::mutex> lock(mutex);
        ReaderState* state = findReader(reader);
        if (stopping || failed || threadEnded || state == nullptr) return false;
        bool found = false;
        // Searched from the newest mark, so a segment present twice is read from its latest copy.
        // The search ends at the first mark whose bytes have left the ring.
        for (auto it = segmentMarks.rbegin(); it != segmentMarks.rend() && it->offset >= ringStart; ++it)
            if (it->sequence == s) {
                landing = it->offset;
                how = Stock;
                found = true;
                break;
            }
        if (!found && pendingMark.valid && pendingMark.sequence == s && pendingMark.offset >= ringStart) {
            landing = pendingMark.offset;
            how = Pending;
            found = true;
        }
        // An earlier redirect already leads to this segment; landing on its offset avoids
        // restarting the download for a second reader.
        if (!found && seekMark.valid && seekMark.sequence == s && seekMark.offset >= ringStart) {
            landing = seekMark.offset;
            how = Joined;
            found = true;
        }
        if (!found) {
            // The stream continues at the landing offset: bytes past the
            // furthest reader, which nobody has read, are given up, and the
            // download front moves back there so the new segment follows.
            landing = written;
            uint64_t furthest = 0;
            for (const auto& entry : readers) furthest = std::max(furthest, entry.second.readPosition);
            // With written at 900 and the furthest reader at 600, the stream continues at 600 and
            // 300 unread bytes are dropped.
            landing = std::min(landing, furthest);
            written = landing;
            // Keeps ringStart from exceeding written after the front has moved back.
            ringStart = std::min(ringStart, landing);
            // Without this, reads would take the stream as finished and return short before the
            // new segment arrives.
            vodComplete = false;
            seekSegment = static_cast<uint64_t>(f);
            interrupted = connection.slot.current();
            seekRequested.exchange(true);
            // The marks describe the layout before the redirect; bytes of another segment may now
            // be written at their offsets.
            segmentMarks.clear();
            pendingMark.valid = false;
            const int64_t now = platform::monotonicMs();
            // Kept before the mark is overwritten, for the warning about two redirects in quick
            // succession.
            if (seekMark.valid) {
                previousSequence = seekMark.sequence;
                previousAgeMs = now - seekMark.timeMs;
            }
            seekMark.sequence = s;
            seekMark.offset = landing;
            seekMark.timeMs = now;
            seekMark.valid = true;
            // The pair ties a time to a byte: the data at anchorOffset begins at anchorSeconds.
            anchorSeconds = start;
            anchorOffset = landing;
            ++seekGeneration;
        }
        // Moved in every case, so that the reader's old position no longer counts as the furthest
        // one in a later redirect.
        state->readPosition = landing;
    }
    // Both sides are woken, as the change can matter to the download as well as to reads still
    // waiting for data.
    spaceCv.notify_all();
    dataCv.notify_all();
    const unsigned long long at = landing;
    switch (how) {
    case Stock:
        logLine("hls: skok na segment %d (%.3f s) ZE ZASOBY - bez dotazu na server, cteni pokracuje od %llu B (%s)", f,
                start, at, label.c_str());
        break;
    case Pending:
        logLine("hls: skok na segment %d (%.3f s) na PRAVE STAHOVANY segment - bez dotazu na server, cteni pokracuje "
                "od %llu B (%s)",
                f, start, at, label.c_str());
        break;
    case Joined:
        logLine("hls: skok na segment %d (%.3f s) se PRIPOJIL ke skoku jineho ctenare - bez dalsiho dotazu na server, "
                "cteni pokracuje od %llu B (%s)",
                f, start, at, label.c_str());
        break;
    case Redirect:
        connection.slot.cancelIfCurrent(interrupted);
        logLine("hls: skok na segment %d (%.3f s), tok pokracuje od %llu B (%s)", f, start, at, label.c_str());
        if (previousAgeMs >= 0 && previousAgeMs <= 1999 && previousSequence != s)
            logLine("hls: POZOR - presmerovani na segment %lld jen %lld ms po presmerovani na segment %lld (jiny "
                    "ctenar chce jine misto; relace se preskladava podruhe) (%s)",
                    static_cast<long long>(s), static_cast<long long>(previousAgeMs),
                    static_cast<long long>(previousSequence), label.c_str());
        break;
    }
    if (segmentStart) *segmentStart = start;
    if (byteOffset) *byteOffset = landing;
    return true;
}

// Stores where a segment really begins, for later seeks to correct by. The promised time must
// match a playlist start within 1 ms: with 10 s segments and a start target of 0, 20.0 is accepted
// for segment 2, while 23.0 is ignored.
void HlsRelace::recordMeasuredStart(double promised, double measured) {
    if (live || std::isnan(measured)) return;
    double start = 0;
    // Half a millisecond is added so that a rounded value such as 19.9999 finds the segment at 20
    // and not the one before it.
    const int32_t i = segmentAtTime(playlist, promised + startTargetSeconds + 0.0005, &start);
    if (i < 0 || std::fabs(start - (promised + startTargetSeconds)) > 0.001) return;
    std::lock_guard<std::mutex> lock(mutex);
    measuredStarts[i] = measured;
}

std::string HlsRelace::errorMessage() {
    std::lock_guard<std::mutex> lock(mutex);
    // A recorded error takes precedence over the plain "stopped" text; an empty result means
    // neither applies.
    if (!errorText.empty()) return errorText;
    if (stopping) return "zastaveno";
    return {};
}

// --- the reader's byte-source answers ----------------------------------------

uint64_t HlsCtenar::read(uint64_t offset, void* destination, uint64_t length) {
    return session_ ? session_->readAt(this, offset, destination, length) : 0;
}

// Read without the mutex through load(), unlike anchorOffset below; -1 means there is no session.
double HlsCtenar::anchorSeconds() const { return session_ ? session_->anchorSeconds.load() : -1.0; }

int64_t HlsCtenar::availableBytes(uint64_t offset) const {
    if (!session_) return 0;
    std::lock_guard<std::mutex> lock(session_->mutex);
    // Bytes already overwritten and bytes not yet downloaded both count as 0. With the ring
    // holding 100 to 500, offset 450 gives 50.
    if (offset < session_->ringStart || offset >= session_->written) return 0;
    return static_cast<int64_t>(session_->written - offset);
}

bool HlsCtenar::expectsMoreData() const { return session_ && session_->readerExpectsMore(this); }

// Applies to this reader alone. A negative value makes its reads wait without a time limit.
void HlsCtenar::setReadWait(int64_t milliseconds) {
    if (!session_) return;
    std::lock_guard<std::mutex> lock(session_->mutex);
    if (ReaderState* state = session_->findReader(this)) state->readWaitMs = milliseconds;
}

bool HlsCtenar::seekToTime(double targetSeconds, double* segmentStart, uint64_t* byteOffset,
                           double requestedSeconds) {
    if (!session_) {
        if (segmentStart) *segmentStart = 0;
        if (byteOffset) *byteOffset = 0;
        return false;
    }
    return session_->seekToSegment(this, targetSeconds, segmentStart, byteOffset, requestedSeconds);
}

void HlsCtenar::reportTimeAxis(double promisedSeconds, double measuredSeconds) {
    if (session_) session_->recordMeasuredStart(promisedSeconds, measuredSeconds);
}

uint64_t HlsCtenar::anchorOffset() const {
    if (!session_) return 0;
    std::lock_guard<std::mutex> lock(session_->mutex);
    return session_->anchorOffset;
}

}  // namespace net
