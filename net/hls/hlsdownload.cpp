// The download thread of an HLS session: it walks the media playlist segment by
// segment, refreshes a live playlist when the next segment is not in it yet,
// and appends the bytes to one continuous stream held in the session's ring.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/log.h"
#include "net/hls/hlssession.h"
#include "net/hls/playlistfetch.h"
#include "platform/clock.h"

// Milliseconds the download thread sleeps after each completed segment; 0 means no pause.
std::atomic<int64_t> segmentPauseMs{0};

namespace net {

namespace {

// Sizes in bytes: at least 6 MiB ahead of the reader and 2 MiB behind it, and 64 MiB as the cap
// for both together.
constexpr uint64_t kMinAhead = 6291456;
constexpr uint64_t kMinBehind = 2097152;
constexpr uint64_t kRingCap = 67108864;

// Copies n bytes between stream offset `offset` of a ring and a flat buffer, in
// at most two pieces.
void copyIntoRing(std::vector<uint8_t>& ring, uint64_t offset, const uint8_t* from, size_t n) {
    // The ring must not be empty and n must not exceed its size. With a ring of 8 bytes, offset 6
    // and n = 5, two bytes go to index 6 and the other three to index 0.
    const size_t size = ring.size();
    const size_t at = static_cast<size_t>(offset % size);
    const size_t first = std::min(n, size - at);
    std::memcpy(ring.data() + at, from, first);
    if (first < n) std::memcpy(ring.data(), from + first, n - first);
}

// Milliseconds to wait before the next playlist fetch; zero or less means at once. After a failure
// the ladder alone counts: the first retry is immediate, the sixth and later ones wait 15 s.
// Otherwise it is half the target duration, kept within 1 to 10 s, less the time already passed: a
// target of 6 s and 2000 ms passed give 3000 - 2000 = 1000.
int64_t liveRefreshDelay(int failures, double targetDuration, int64_t sinceLastMs) {
    if (failures >= 1) {
        static const int64_t ladder[] = {0, 1000, 2000, 4000, 8000};
        return failures <= 5 ? ladder[failures - 1] : 15000;
    }
    int64_t half = targetDuration > 0 ? static_cast<int64_t>(targetDuration * 1000.0 / 2.0) : 1000;
    half = std::clamp<int64_t>(half, 1000, 10000);
    return half - sinceLastMs;
}

uint64_t windowBytes(double seconds, double rate) {
    const double bytes = seconds * rate;
    // Written as a negation so that NaN also gives 0. The cap is tested before the cast because
    // converting a double too large for the integer type is undefined.
    if (!(bytes > 0)) return 0;
    if (bytes >= static_cast<double>(kRingCap)) return kRingCap;
    return static_cast<uint64_t>(bytes);
}

}  // namespace

// Reads the reader table without locking, so the caller must hold the mutex. A reader that has not
// read for more than 5000 ms no longer holds the download back: with an idle reader at 100 and an
// active one at 900 the answer is 900. When all are idle, the furthest position counts.
uint64_t HlsRelace::slowestReaderPosition() {
    if (readers.empty()) return idleReadPosition;
    const int64_t now = platform::monotonicMs();
    uint64_t largest = 0;
    for (const auto& entry : readers) largest = std::max(largest, entry.second.readPosition);
    uint64_t slowest = largest;
    for (const auto& entry : readers)
        if (now - entry.second.lastReadTime <= 5000) slowest = std::min(slowest, entry.second.readPosition);
    return slowest;
}

// Appends one chunk to the stream, blocking until it fits in the window ahead of the slowest
// reader. False means a stop or a seek came first and nothing of the chunk was written.
bool HlsRelace::writeToRing(const uint8_t* bytes, size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    bool waited = false;
    const int64_t waitStart = platform::monotonicMs();
    for (;;) {
        if (stopping || seekRequested) break;
        // Without a reader the chunk waits even if the ring has room.
        if (!readers.empty()) {
            const uint64_t slowest = slowestReaderPosition();
            // A reader may stand at or past the write position; the unsigned subtraction would
            // then wrap to a huge distance.
            const uint64_t ahead = slowest >= written ? 0 : written - slowest;
            // A chunk larger than aheadWindow could never pass this test, so callers must keep n
            // within it.
            if (ahead + n <= aheadWindow) break;
        }
        waited = true;
        // There is no time limit here, so whoever moves a reader, adds one, stops the session or
        // asks for a seek has to notify spaceCv.
        spaceCv.wait(lock);
    }
    if (waited) segmentWaitMs += platform::monotonicMs() - waitStart;
    if (stopping || seekRequested) return false;
    copyIntoRing(ring, written, bytes, n);
    written += n;
    // Bytes older than one ring length have just been overwritten: with a ring of 8 MiB and 10 MiB
    // written, the oldest offset still held is 2 MiB. The max keeps the start from moving back.
    if (written > ring.size()) ringStart = std::max(ringStart, written - ring.size());
    downloadStalled.exchange(false);
    transcodeLooksDead.exchange(false);
    // A read that waits without a limit can end its wait here only once its
    // bytes are all in; waking it for every chunk would only send it back to
    // sleep. A read with a bounded wait is woken for every chunk, as it
    // decides on each whether to wait on.
    bool wake = false;
    for (const auto& [r, state] : readers)
        wake = wake || (state.wantedEnd != 0 && (state.readWaitMs >= 0 || written >= state.wantedEnd));
    // Released before the notify so that a woken reader does not run straight into a held mutex.
    lock.unlock();
    if (wake) dataCv.notify_all();
    return true;
}

// Enlarges the ring to hold about 30 s ahead and 20 s behind at the measured byte rate, or the
// whole length if that is shorter. The windows never shrink. It locks the mutex itself, so the
// caller must not hold it.
void HlsRelace::growRing(double rate, double length) {
    std::unique_lock<std::mutex> lock(mutex);
    if (growthDone || !(rate > 0)) return;
    double secondsAhead = 30, secondsBehind = 20;
    if (length > 0) {
        secondsAhead = std::min(length, 30.0);
        secondsBehind = std::min(length, 20.0);
    }
    uint64_t ahead = std::max(windowBytes(secondsAhead, rate), kMinAhead);
    uint64_t behind = std::max(windowBytes(secondsBehind, rate), kMinBehind);
    const uint64_t sum = ahead + behind;
    if (sum > kRingCap) {
        // Both windows are scaled by the same factor. At 2000000 B/s they ask for 60000000 +
        // 40000000 bytes; the cap leaves 40265318 ahead and 26843546 behind.
        ahead = static_cast<uint64_t>(static_cast<double>(kRingCap) / static_cast<double>(sum) *
                                      static_cast<double>(ahead));
        // A side that would fall below its minimum gets exactly that minimum and the other takes
        // the rest, so the sum stays at kRingCap.
        if (ahead < kMinAhead) {
            ahead = kMinAhead;
            behind = kRingCap - kMinAhead;
        } else {
            behind = kRingCap - ahead;
            if (behind < kMinBehind) {
                behind = kMinBehind;
                ahead = kRingCap - kMinBehind;
            }
        }
    }
    const uint64_t newAhead = std::max(ahead, aheadWindow);
    const uint64_t newBehind = std::max(behind, behindWindow);
    const uint64_t newSize = newAhead + newBehind;
    const uint64_t current = ring.size();
    if (newSize <= current) return;
    // Small gains are not worth a full copy: the ring must grow by a sixteenth, and by at least 1
    // MiB. A ring of 32 MiB therefore grows from 34 MiB on. Reaching the cap is exempt from this
    // rule.
    if (newSize < current + std::max<uint64_t>(current / 16, 1048576) && newSize < kRingCap) return;
    // Allocating and zeroing up to tens of megabytes happens without the lock, so readers can go
    // on meanwhile.
    lock.unlock();

    std::vector<uint8_t> bigger;
    try {
        bigger.assign(newSize, 0);
    } catch (const std::bad_alloc&) {
        lock.lock();
        // Out of memory is not an error for the session: the old ring stays in use and no further
        // growth is tried.
        growthDone = true;
        logLine("hls: zasobu nejde zvetsit na %llu B (nedostatek pameti), pokracuje se s %llu B (%s)",
                static_cast<unsigned long long>(newSize), static_cast<unsigned long long>(ring.size()),
                label.c_str());
        return;
    }
    lock.lock();
    if (ring.size() >= newSize) return;  // the old buffer is freed after the lock by bigger's destructor
    const uint64_t oldSize = ring.size();
    // Bytes must be placed anew because their index depends on the ring size: stream offset 17
    // sits at index 1 in a ring of 8 and at index 5 in a ring of 12. Each piece ends at the end of
    // the old ring at the latest; copyIntoRing handles the wrap in the new one.
    for (uint64_t o = ringStart; o < written;) {
        const uint64_t from = o % oldSize;
        const size_t piece = static_cast<size_t>(std::min(written - o, oldSize - from));
        copyIntoRing(bigger, o, ring.data() + from, piece);
        o += piece;
    }
    ring.swap(bigger);
    aheadWindow = newAhead;
    behindWindow = newBehind;
    logLine("hls: zasoba %.1f MB -> %.1f MB (%.0f kB/s, %.1f s dopredu + %.1f s dozadu) (%s)",
            static_cast<double>(oldSize) / 1048576.0, static_cast<double>(newSize) / 1048576.0, rate / 1024.0,
            static_cast<double>(newAhead) / rate, static_cast<double>(newBehind) / rate, label.c_str());
    // Unlocked by hand because bigger, now owning the old buffer, is declared after the lock and
    // would otherwise be freed while the mutex is still held.
    lock.unlock();
    spaceCv.notify_all();
}

// Adds one segment to the running tempo figures and logs a summary about once a minute. waitMs is
// the part of downloadMs spent waiting for room in the ring, so it is taken off before the
// server's speed is judged.
void HlsRelace::recordTempo(int64_t sequence, double seconds, int64_t downloadMs, int64_t waitMs) {
    const int64_t now = platform::monotonicMs();
    const int32_t count = readerCount();
    ++tempoSegments;
    tempoMs += downloadMs;
    tempoWaitMs += waitMs;
    tempoSeconds += seconds;
    tempoMaxMs = std::max(tempoMaxMs, downloadMs);
    // A 6 s segment that took 9000 ms, 2000 of them waiting, counts as slow, since 7000 exceeds
    // 6000. With 4000 ms of waiting it would not.
    if (static_cast<int64_t>(seconds * 1000.0) < downloadMs - waitMs) {
        ++tempoSlowCount;
        // At most one warning in 10 s, though every slow segment is counted.
        if (slowWarningTime == 0 || now - slowWarningTime > 10000) {
            slowWarningTime = now;
            logLine("hls: segment %lld (%.1f s) se stahoval %lld ms bez cekani na misto (+%lld ms cekani) - server "
                    "dodava POMALEJI nez v realnem case (zasoba %.1f s, ctenaru %d) (%s)",
                    static_cast<long long>(sequence), seconds, static_cast<long long>(downloadMs - waitMs),
                    static_cast<long long>(waitMs), anchorSeconds.load(), count, label.c_str());
        }
    }
    // The first segment only starts the reporting window.
    if (tempoReportTime == 0) tempoReportTime = now;
    if (now - tempoReportTime < 60000) return;
    // Ten segments of 6 s with 30000 ms of busy time are reported as 2.00x real time. A busy time
    // of zero is replaced by 1 to avoid dividing by zero.
    const int64_t busy = tempoMs - tempoWaitMs;
    logLine("hls: tempo stahovani za %lld segmentu: prumer %lld ms na segment %.1f s (%.2fx realneho casu bez cekani "
            "na misto; cekani na misto %lld ms z %lld), nejdelsi %lld ms, pomalejsich nez realny cas %lld, zasoba "
            "%.1f s, ctenaru %d (%s)",
            static_cast<long long>(tempoSegments), static_cast<long long>(tempoMs / tempoSegments),
            tempoSeconds / static_cast<double>(tempoSegments),
            tempoSeconds * 1000.0 / static_cast<double>(busy > 0 ? busy : 1), static_cast<long long>(tempoWaitMs),
            static_cast<long long>(tempoMs), static_cast<long long>(tempoMaxMs),
            static_cast<long long>(tempoSlowCount), anchorSeconds.load(), count, label.c_str());
    // The window starts again, the time of the last slow warning with it.
    tempoReportTime = now;
    tempoSegments = tempoMs = tempoWaitMs = tempoMaxMs = tempoSlowCount = slowWarningTime = 0;
    tempoSeconds = 0.0;
}

// State local to the download thread: the live playlist copy, the next
// sequence, and the counters and timers of the refresh and its log lines.
struct HlsRelace::DownloadState {
    // Keeps a reference to the session's playlist, which must outlive this state. Only a live
    // session pays for a copy, as refreshes replace it.
    DownloadState(bool isLive, const HlsPlaylist& opened) : live(isLive), opened(opened) {
        if (live) liveCopy = opened;
    }
    // A live session works on its refreshed copy, a finished playlist in place.
    const HlsPlaylist& playlist() const { return live ? liveCopy : opened; }

    const bool live;
    const HlsPlaylist& opened;
    HlsPlaylist liveCopy;
    // Sum of the positive segment durations in seconds; stays 0 for a live session.
    double vodLength = 0.0;
    // A media sequence number, not an index into the segment list.
    int64_t next = 0;
    int64_t lastAtOpen = -1;
    // The newest sequence listed so far; the playlist counts as growing only when its last segment
    // passes this.
    int64_t lastSeen = -1;
    int64_t lastRefreshMs = 0;
    int64_t lastGrowthMs = 0;
    // Seconds without growth at the time of the last warning, not a clock time; 0 means no warning
    // since the last growth.
    int64_t lastStallWarning = 0;
    // Not reset by a seek, so segments downloaded again count again.
    int64_t completed = 0;
    bool vodEndLogged = false;
    // Failures in a row; a successful refresh or a seek sets it back to 0.
    int refreshFailures = 0;
    int refreshes = 0;
};

namespace {

const HlsSegment* findSegment(const HlsPlaylist& list, int64_t sequence) {
    for (const HlsSegment& s : list.segments)
        if (s.sequence == sequence) return &s;
    return nullptr;
}

}  // namespace

// Each pass first applies a pending seek, then looks up the next sequence and either downloads it,
// waits at the end or refreshes. The choice rests on endList rather than on the live flag, so a
// live playlist that has received its end marker is handled as finished from then on.
void HlsRelace::downloadLoop() {
    DownloadState state = startDownload();
    while (!stopping) {
        takeSeek(state);
        // Taken anew in each pass, because a refresh replaces the live copy and with it the
        // segments pointed to.
        const HlsPlaylist& list = state.playlist();
        const HlsSegment* segment = findSegment(list, state.next);
        Pass pass = Pass::Next;
        if (segment != nullptr)
            pass = fetchNext(state, *segment, list.endList);
        else if (list.endList)
            pass = waitAtVodEnd(state);
        else
            pass = refreshLive(state, list.targetDuration);
        if (pass == Pass::End) break;
    }
    endDownload();
}

// The first segment: the live edge of a live playlist, the chosen start of a
// finished one.
HlsRelace::DownloadState HlsRelace::startDownload() {
    DownloadState state(live, playlist);
    if (!live)
        for (const HlsSegment& s : playlist.segments)
            if (s.duration > 0) state.vodLength += s.duration;

    const HlsPlaylist& start = state.playlist();
    state.next = start.segments.empty() ? start.mediaSequence : start.segments.front().sequence;
    // Starting at the third segment from the end leaves some content to buffer: of sequences 100
    // to 109, index 7 is chosen, which is 107. With three segments or fewer the download starts at
    // the first.
    if (live && start.segments.size() > 3) {
        state.next = start.segments[start.segments.size() - 3].sequence;
        logLine("hls: zivy tok zacina u zive hrany segmentem %lld (playlist jich uvadi %zu) (%s)",
                static_cast<long long>(state.next), start.segments.size(), label.c_str());
    } else if (!live && startSegment > 0 && startSegment < start.segments.size()) {
        state.next = start.segments[startSegment].sequence;
    }
    state.lastAtOpen = start.segments.empty() ? -1 : start.segments.back().sequence;
    state.lastSeen = state.lastAtOpen;
    state.lastRefreshMs = platform::monotonicMs();
    state.lastGrowthMs = state.lastRefreshMs;
    return state;
}

// Clearing the flag lets writeToRing accept data again, so this has to run before the next
// download. seekSegment is an index into the list; one outside it drops the request and the
// download goes on where it was.
void HlsRelace::takeSeek(DownloadState& state) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!seekRequested) return;
    const uint64_t index = seekSegment;
    seekRequested.exchange(false);
    const HlsPlaylist& list = state.playlist();
    if (index >= list.segments.size()) return;
    state.next = list.segments[index].sequence;
    state.vodEndLogged = false;
    state.refreshFailures = 0;
    logLine("hls: stahovani pokracuje segmentem %lld (%s)", static_cast<long long>(state.next), label.c_str());
}

HlsRelace::Pass HlsRelace::fetchNext(DownloadState& state, const HlsSegment& segment, bool vod) {
    if (segment.discontinuity)
        logLine("hls: #EXT-X-DISCONTINUITY pred segmentem %lld (%s)", static_cast<long long>(state.next),
                label.c_str());
    uint64_t startOffset = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        startOffset = written;
        // Remembered before the download, so that the bookkeeping after it can tell whether a seek
        // changed the stream in between.
        generation = seekGeneration;
        if (vod) {
            // Marks the start of the segment still being downloaded; segmentMarks receives
            // completed ones only.
            pendingMark.sequence = state.next;
            pendingMark.offset = startOffset;
            pendingMark.valid = true;
        }
    }
    // writeToRing adds its waiting time here, so the counter must start at 0 for each segment.
    segmentWaitMs = 0;
    const int64_t fetchStart = platform::monotonicMs();
    const SegmentOutcome outcome = fetchSegmentWithRetry(segment, vod);
    const int64_t fetchMs = platform::monotonicMs() - fetchStart;
    downloadStalled.exchange(false);
    if (outcome != SegmentOutcome::Completed) {
        std::lock_guard<std::mutex> lock(mutex);
        // Comparing the sequence makes sure that only this segment's own mark is dropped.
        if (pendingMark.valid && pendingMark.sequence == state.next) pendingMark.valid = false;
    }
    if (outcome == SegmentOutcome::SessionFailed || outcome == SegmentOutcome::Stopped) return Pass::End;
    // The sequence stays as it is; takeSeek sets the new one at the start of the next pass.
    if (outcome == SegmentOutcome::SeekPending) return Pass::Next;
    // A skipped segment moves the sequence on but leaves the time anchor and the seek marks alone.
    if (outcome == SegmentOutcome::Skipped) {
        ++state.next;
        return Pass::Next;
    }
    ++state.completed;
    // The pause comes after fetchMs was taken, so it does not distort the tempo.
    if (segmentPauseMs.load() > 0) platform::sleepMs(segmentPauseMs.load());
    if (vod) recordVodSegment(state, segment, startOffset, generation, fetchMs);
    if (segment.duration > 0) advanceAnchor(segment.duration, generation);
    ++state.next;
    return Pass::Next;
}

// A completed segment of a finished playlist: its seek mark, the byte rate that
// grows the ring, and the download tempo.
void HlsRelace::recordVodSegment(const DownloadState& state, const HlsSegment& segment, uint64_t startOffset,
                                 uint64_t generation, int64_t fetchMs) {
    const double duration = segment.duration;
    const int64_t sequence = segment.sequence;
    double rate = 0.0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A segment that added no bytes gets no mark, and after a seek startOffset no longer
        // belongs to the current stream.
        if (written > startOffset && seekGeneration == generation) {
            // Marks whose first byte has left the ring are useless for jumping back.
            while (!segmentMarks.empty() && segmentMarks.front().offset < ringStart)
                segmentMarks.erase(segmentMarks.begin());
            segmentMarks.push_back(Mark{sequence, startOffset});
            if (duration > 0) {
                // The rate is an average over the completed segments: 6000000 bytes in 6 s, then
                // 2000000 in 4 s, give 800000 B/s.
                rateBytes += written - startOffset;
                rateSeconds += duration;
                rate = static_cast<double>(rateBytes) / rateSeconds;
            }
        }
        if (pendingMark.valid && pendingMark.sequence == sequence) pendingMark.valid = false;
    }
    // Called outside the block above because growRing locks the same non-recursive mutex.
    if (rate > 0) growRing(rate, state.vodLength);
    if (duration > 0) recordTempo(sequence, duration, fetchMs, segmentWaitMs);
}

// The time anchor moves to the end of a completed segment, unless a seek came
// in between.
void HlsRelace::advanceAnchor(double duration, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex);
    if (seekGeneration != generation) return;
    // A negative value means there is no anchor yet. The count then starts relative to the target:
    // a segment starting at 118 s with a target of 120 s gives -2, and 4 after its 6 s.
    if (anchorSeconds < 0) anchorSeconds = startSegmentSeconds - startTargetSeconds;
    anchorSeconds = anchorSeconds + duration;
    // Stored under the same lock as the seconds, so that the pair always names the time at one
    // stream offset.
    anchorOffset = written;
}

// A finished playlist downloaded to its end: the thread waits for a seek or the
// stop, so a reader can still jump back.
HlsRelace::Pass HlsRelace::waitAtVodEnd(DownloadState& state) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!state.vodEndLogged) {
        state.vodEndLogged = true;
        logLine("hls: konec VOD, %lld segmentu, %llu B (%s)", static_cast<long long>(state.completed),
                static_cast<unsigned long long>(written), label.c_str());
        // Readers waiting for more bytes are woken because none will come unless there is a seek.
        // A seek clears vodEndLogged, so this runs again at the next end.
        vodComplete = true;
        dataCv.notify_all();
    }
    spaceCv.wait(lock, [this] { return stopping || seekRequested; });
    return stopping ? Pass::End : Pass::Next;
}

// Live: the next segment is not listed yet, so the playlist is fetched again.
HlsRelace::Pass HlsRelace::refreshLive(DownloadState& state, double listedTargetDuration) {
    // Fetches the playlist without holding the mutex. On success the new list is checked and then
    // replaces the live copy; on failure the old copy stays and the next pass tries again after a
    // longer delay.
    if (!paceRefresh(state, listedTargetDuration)) return Pass::End;
    PlaylistFetchResult fetched = fetchPlaylist(playlistUrl, 8000, pluginMedia, headers);
    // Taken after the fetch, so the next delay runs from its end and not from its start.
    state.lastRefreshMs = platform::monotonicMs();
    if (stopping) return Pass::End;
    if (!fetched.error.empty() || fetched.playlist.isMaster) {
        ++state.refreshFailures;
        if (!fetched.error.empty())
            logLine("hls: obnova playlistu selhala (%s): %s", label.c_str(), fetched.error.c_str());
        else
            logLine("hls: media playlist se zmenil na master (%s)", label.c_str());
        if (state.refreshFailures >= kLiveRefreshFailureLimit) {
            failSession("playlist se nepodarilo obnovit (" + std::to_string(state.refreshFailures) +
                        " pokusu za sebou)");
            return Pass::End;
        }
        return Pass::Next;
    }
    if (state.refreshFailures > 0) {
        logLine("hls: playlist obnoven po %d neuspesich (%s)", state.refreshFailures, label.c_str());
        state.refreshFailures = 0;
    }
    HlsPlaylist& fresh = fetched.playlist;
    const int64_t newLast = fresh.segments.empty() ? -1 : fresh.segments.back().sequence;
    if (++state.refreshes == 1)
        logLine("hls: prvni obnova ziveho playlistu: %zu segmentu, posledni %lld (pri otevreni %lld), dalsi ke "
                "stazeni %lld (%s)",
                fresh.segments.size(), static_cast<long long>(newLast), static_cast<long long>(state.lastAtOpen),
                static_cast<long long>(state.next), label.c_str());
    // Both checks have to run before the move below, which empties the fresh playlist.
    watchGrowth(state, fresh, newLast);
    checkWindow(state, fresh, newLast);
    state.liveCopy = std::move(fresh);
    return Pass::Next;
}

// Waits out the refresh delay; false when the stop or a seek ended the wait.
bool HlsRelace::paceRefresh(const DownloadState& state, double listedTargetDuration) {
    const int64_t delay = liveRefreshDelay(state.refreshFailures, listedTargetDuration,
                                           platform::monotonicMs() - state.lastRefreshMs);
    if (delay <= 0) return true;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate lets a stop or a seek cut the delay short instead of being noticed only
    // afterwards.
    platform::waitUntilMs(spaceCv, lock, platform::monotonicMs() + delay,
                          [this] { return stopping || seekRequested; });
    return !(stopping || seekRequested);
}

// Reports a live playlist that stops growing, and when it grows again.
void HlsRelace::watchGrowth(DownloadState& state, const HlsPlaylist& fresh, int64_t newLast) {
    const int64_t sinceGrowth = (platform::monotonicMs() - state.lastGrowthMs) / 1000;
    if (newLast > state.lastSeen) {
        if (state.lastStallWarning > 0)
            logLine("hls: zivy playlist zase roste po %lld s (posledni %lld) (%s)",
                    static_cast<long long>(sinceGrowth), static_cast<long long>(newLast), label.c_str());
        state.lastSeen = newLast;
        state.lastGrowthMs = platform::monotonicMs();
        state.lastStallWarning = 0;
        return;
    }
    // Three target durations, but at least 10 s: a target of 6 s warns after 18 s, one of 2 s
    // after 10 s. Repeats come at least 30 s apart, so at 18, 48 and 78 s at the earliest.
    const int64_t limit = std::max<int64_t>(10, static_cast<int64_t>(3 * fresh.targetDuration));
    if (sinceGrowth >= limit && sinceGrowth >= (state.lastStallWarning > 0 ? state.lastStallWarning + 30 : 0)) {
        logLine("hls: zivy playlist se %lld s NEZMENIL (%zu segmentu, posledni %lld, obnov %d, ceka se na "
                "segment %lld) - server nove segmenty nevyrabi (%s)",
                static_cast<long long>(sinceGrowth), fresh.segments.size(), static_cast<long long>(newLast),
                state.refreshes, static_cast<long long>(state.next), label.c_str());
        state.lastStallWarning = sinceGrowth;
    }
}

// The next sequence follows a server that moved its window past it or started
// numbering again.
void HlsRelace::checkWindow(DownloadState& state, const HlsPlaylist& fresh, int64_t newLast) {
    // An empty list says nothing about the window, so the next sequence is kept.
    if (fresh.segments.empty()) return;
    const int64_t first = fresh.segments.front().sequence;
    // With 50 awaited and a list that begins at 60, ten segments are gone from the server and the
    // download goes on at 60.
    if (state.next < first) {
        logLine("hls: server posunul okno, %lld segmentu vynechano (od %lld na %lld) (%s)",
                static_cast<long long>(first - state.next), static_cast<long long>(state.next),
                static_cast<long long>(first), label.c_str());
        // Without this the awaited sequence would never be listed again and the refreshes would go
        // on without end.
        state.next = first;
    } else if (newLast + 1 < state.next) {
        // Waiting for exactly one past the last segment is the normal case: 501 awaited and 500
        // listed last changes nothing. With 501 awaited and a list of 0 to 5, numbering has
        // restarted and 0 is next.
        logLine("hls: server zacal cislovat znovu (cekano %lld, playlist %lld..%lld) (%s)",
                static_cast<long long>(state.next), static_cast<long long>(first), static_cast<long long>(newLast),
                label.c_str());
        state.next = first;
    }
}

void HlsRelace::endDownload() {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a reader between its check and its wait cannot miss the wake-up.
    threadEnded = true;
    downloadStalled.exchange(false);
    dataCv.notify_all();
}

}  // namespace net
