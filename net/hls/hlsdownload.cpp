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

std::atomic<int64_t> segmentPauseMs{0};

namespace net {

namespace {

constexpr uint64_t kMinAhead = 6291456;
constexpr uint64_t kMinBehind = 2097152;
constexpr uint64_t kRingCap = 67108864;

// Copies n bytes between stream offset `offset` of a ring and a flat buffer, in
// at most two pieces.
void copyIntoRing(std::vector<uint8_t>& ring, uint64_t offset, const uint8_t* from, size_t n) {
    const size_t size = ring.size();
    const size_t at = static_cast<size_t>(offset % size);
    const size_t first = std::min(n, size - at);
    std::memcpy(ring.data() + at, from, first);
    if (first < n) std::memcpy(ring.data(), from + first, n - first);
}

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
    if (!(bytes > 0)) return 0;
    if (bytes >= static_cast<double>(kRingCap)) return kRingCap;
    return static_cast<uint64_t>(bytes);
}

}  // namespace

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

bool HlsRelace::writeToRing(const uint8_t* bytes, size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    bool waited = false;
    const int64_t waitStart = platform::monotonicMs();
    for (;;) {
        if (stopping || seekRequested) break;
        if (!readers.empty()) {
            const uint64_t slowest = slowestReaderPosition();
            const uint64_t ahead = slowest >= written ? 0 : written - slowest;
            if (ahead + n <= aheadWindow) break;
        }
        waited = true;
        spaceCv.wait(lock);
    }
    if (waited) segmentWaitMs += platform::monotonicMs() - waitStart;
    if (stopping || seekRequested) return false;
    copyIntoRing(ring, written, bytes, n);
    written += n;
    if (written > ring.size()) ringStart = std::max(ringStart, written - ring.size());
    downloadStalled.exchange(false);
    transcodeLooksDead.exchange(false);
    lock.unlock();
    dataCv.notify_all();
    return true;
}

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
        ahead = static_cast<uint64_t>(static_cast<double>(kRingCap) / static_cast<double>(sum) *
                                      static_cast<double>(ahead));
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
    if (newSize < current + std::max<uint64_t>(current / 16, 1048576) && newSize < kRingCap) return;
    lock.unlock();

    std::vector<uint8_t> bigger;
    try {
        bigger.assign(newSize, 0);
    } catch (const std::bad_alloc&) {
        lock.lock();
        growthDone = true;
        logLine("hls: zasobu nejde zvetsit na %llu B (nedostatek pameti), pokracuje se s %llu B (%s)",
                static_cast<unsigned long long>(newSize), static_cast<unsigned long long>(ring.size()),
                label.c_str());
        return;
    }
    lock.lock();
    if (ring.size() >= newSize) return;  // the old buffer is freed after the lock by bigger's destructor
    const uint64_t oldSize = ring.size();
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
    lock.unlock();
    spaceCv.notify_all();
}

void HlsRelace::recordTempo(int64_t sequence, double seconds, int64_t downloadMs, int64_t waitMs) {
    const int64_t now = platform::monotonicMs();
    const int32_t count = readerCount();
    ++tempoSegments;
    tempoMs += downloadMs;
    tempoWaitMs += waitMs;
    tempoSeconds += seconds;
    tempoMaxMs = std::max(tempoMaxMs, downloadMs);
    if (static_cast<int64_t>(seconds * 1000.0) < downloadMs - waitMs) {
        ++tempoSlowCount;
        if (slowWarningTime == 0 || now - slowWarningTime > 10000) {
            slowWarningTime = now;
            logLine("hls: segment %lld (%.1f s) se stahoval %lld ms bez cekani na misto (+%lld ms cekani) - server "
                    "dodava POMALEJI nez v realnem case (zasoba %.1f s, ctenaru %d) (%s)",
                    static_cast<long long>(sequence), seconds, static_cast<long long>(downloadMs - waitMs),
                    static_cast<long long>(waitMs), anchorSeconds.load(), count, label.c_str());
        }
    }
    if (tempoReportTime == 0) tempoReportTime = now;
    if (now - tempoReportTime < 60000) return;
    const int64_t busy = tempoMs - tempoWaitMs;
    logLine("hls: tempo stahovani za %lld segmentu: prumer %lld ms na segment %.1f s (%.2fx realneho casu bez cekani "
            "na misto; cekani na misto %lld ms z %lld), nejdelsi %lld ms, pomalejsich nez realny cas %lld, zasoba "
            "%.1f s, ctenaru %d (%s)",
            static_cast<long long>(tempoSegments), static_cast<long long>(tempoMs / tempoSegments),
            tempoSeconds / static_cast<double>(tempoSegments),
            tempoSeconds * 1000.0 / static_cast<double>(busy > 0 ? busy : 1), static_cast<long long>(tempoWaitMs),
            static_cast<long long>(tempoMs), static_cast<long long>(tempoMaxMs),
            static_cast<long long>(tempoSlowCount), anchorSeconds.load(), count, label.c_str());
    tempoReportTime = now;
    tempoSegments = tempoMs = tempoWaitMs = tempoMaxMs = tempoSlowCount = 0;
    tempoSeconds = 0.0;
}

void HlsRelace::downloadLoop() {
    HlsPlaylist liveCopy;
    if (live) liveCopy = playlist;
    auto current = [&]() -> const HlsPlaylist& { return live ? liveCopy : playlist; };

    double vodLength = 0.0;
    if (!live)
        for (const HlsSegment& s : playlist.segments)
            if (s.duration > 0) vodLength += s.duration;

    const HlsPlaylist& start = current();
    int64_t next = start.segments.empty() ? start.mediaSequence : start.segments.front().sequence;
    if (live && start.segments.size() > 3) {
        next = start.segments[start.segments.size() - 3].sequence;
        logLine("hls: zivy tok zacina u zive hrany segmentem %lld (playlist jich uvadi %zu) (%s)",
                static_cast<long long>(next), start.segments.size(), label.c_str());
    } else if (!live && startSegment > 0 && startSegment < start.segments.size()) {
        next = start.segments[startSegment].sequence;
    }
    const int64_t lastAtOpen = start.segments.empty() ? -1 : start.segments.back().sequence;
    int64_t lastSeen = lastAtOpen;
    int64_t lastRefreshMs = platform::monotonicMs();
    int64_t lastGrowthMs = lastRefreshMs;
    int64_t lastStallWarning = 0;
    int64_t completed = 0;
    bool vodEndLogged = false;
    int refreshFailures = 0;
    int refreshes = 0;

    while (!stopping) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (seekRequested) {
                const uint64_t index = seekSegment;
                seekRequested.exchange(false);
                if (index < current().segments.size()) {
                    next = current().segments[index].sequence;
                    vodEndLogged = false;
                    refreshFailures = 0;
                    logLine("hls: stahovani pokracuje segmentem %lld (%s)", static_cast<long long>(next),
                            label.c_str());
                }
            }
        }
        const HlsPlaylist& list = current();
        const HlsSegment* segment = nullptr;
        for (const HlsSegment& s : list.segments)
            if (s.sequence == next) {
                segment = &s;
                break;
            }

        if (segment != nullptr) {
            if (segment->discontinuity)
                logLine("hls: #EXT-X-DISCONTINUITY pred segmentem %lld (%s)", static_cast<long long>(next),
                        label.c_str());
            uint64_t startOffset = 0;
            uint64_t generation = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                startOffset = written;
                generation = seekGeneration;
                if (list.endList) {
                    pendingMark.sequence = next;
                    pendingMark.offset = startOffset;
                    pendingMark.valid = true;
                }
            }
            segmentWaitMs = 0;
            const int64_t fetchStart = platform::monotonicMs();
            const SegmentOutcome outcome = fetchSegmentWithRetry(*segment, list.endList);
            const int64_t fetchMs = platform::monotonicMs() - fetchStart;
            downloadStalled.exchange(false);
            if (outcome != SegmentOutcome::Completed) {
                std::lock_guard<std::mutex> lock(mutex);
                if (pendingMark.valid && pendingMark.sequence == next) pendingMark.valid = false;
            }
            if (outcome == SegmentOutcome::SessionFailed || outcome == SegmentOutcome::Stopped) break;
            if (outcome == SegmentOutcome::SeekPending) continue;
            if (outcome == SegmentOutcome::Skipped) {
                ++next;
                continue;
            }
            ++completed;
            if (segmentPauseMs.load() > 0) platform::sleepMs(segmentPauseMs.load());
            const double duration = segment->duration;
            const int64_t sequence = segment->sequence;
            if (list.endList) {
                double rate = 0.0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (written > startOffset && seekGeneration == generation) {
                        while (!segmentMarks.empty() && segmentMarks.front().offset < ringStart)
                            segmentMarks.erase(segmentMarks.begin());
                        segmentMarks.push_back(Mark{sequence, startOffset});
                        if (duration > 0) {
                            rateBytes += written - startOffset;
                            rateSeconds += duration;
                            rate = static_cast<double>(rateBytes) / rateSeconds;
                        }
                    }
                    if (pendingMark.valid && pendingMark.sequence == sequence) pendingMark.valid = false;
                }
                if (rate > 0) growRing(rate, vodLength);
                if (duration > 0) recordTempo(sequence, duration, fetchMs, segmentWaitMs);
            }
            if (duration > 0) {
                std::lock_guard<std::mutex> lock(mutex);
                if (seekGeneration == generation) {
                    if (anchorSeconds < 0) anchorSeconds = startSegmentSeconds - startTargetSeconds;
                    anchorSeconds = anchorSeconds + duration;
                    anchorOffset = written;
                }
            }
            ++next;
            continue;
        }

        if (list.endList) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!vodEndLogged) {
                vodEndLogged = true;
                logLine("hls: konec VOD, %lld segmentu, %llu B (%s)", static_cast<long long>(completed),
                        static_cast<unsigned long long>(written), label.c_str());
                vodComplete = true;
                dataCv.notify_all();
            }
            spaceCv.wait(lock, [this] { return stopping || seekRequested; });
            if (stopping) break;
            continue;
        }

        // Live: the next segment is not listed yet.
        const int64_t delay =
            liveRefreshDelay(refreshFailures, list.targetDuration, platform::monotonicMs() - lastRefreshMs);
        if (delay > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            platform::waitUntilMs(spaceCv, lock, platform::monotonicMs() + delay,
                                  [this] { return stopping || seekRequested; });
            if (stopping || seekRequested) break;
        }
        PlaylistFetchResult fetched = fetchPlaylist(playlistUrl, 8000, pluginMedia, headers);
        lastRefreshMs = platform::monotonicMs();
        if (stopping) break;
        if (!fetched.error.empty() || fetched.playlist.isMaster) {
            ++refreshFailures;
            if (!fetched.error.empty())
                logLine("hls: obnova playlistu selhala (%s): %s", label.c_str(), fetched.error.c_str());
            else
                logLine("hls: media playlist se zmenil na master (%s)", label.c_str());
            if (refreshFailures >= kLiveRefreshFailureLimit) {
                failSession("playlist se nepodarilo obnovit (" + std::to_string(refreshFailures) +
                            " pokusu za sebou)");
                break;
            }
            continue;
        }
        if (refreshFailures > 0) {
            logLine("hls: playlist obnoven po %d neuspesich (%s)", refreshFailures, label.c_str());
            refreshFailures = 0;
        }
        HlsPlaylist& fresh = fetched.playlist;
        const int64_t newLast = fresh.segments.empty() ? -1 : fresh.segments.back().sequence;
        if (++refreshes == 1)
            logLine("hls: prvni obnova ziveho playlistu: %zu segmentu, posledni %lld (pri otevreni %lld), dalsi ke "
                    "stazeni %lld (%s)",
                    fresh.segments.size(), static_cast<long long>(newLast), static_cast<long long>(lastAtOpen),
                    static_cast<long long>(next), label.c_str());
        const int64_t sinceGrowth = (platform::monotonicMs() - lastGrowthMs) / 1000;
        if (newLast > lastSeen) {
            if (lastStallWarning > 0)
                logLine("hls: zivy playlist zase roste po %lld s (posledni %lld) (%s)",
                        static_cast<long long>(sinceGrowth), static_cast<long long>(newLast), label.c_str());
            lastSeen = newLast;
            lastGrowthMs = platform::monotonicMs();
            lastStallWarning = 0;
        } else {
            const int64_t limit = std::max<int64_t>(10, static_cast<int64_t>(3 * fresh.targetDuration));
            if (sinceGrowth >= limit && sinceGrowth >= (lastStallWarning > 0 ? lastStallWarning + 30 : 0)) {
                logLine("hls: zivy playlist se %lld s NEZMENIL (%zu segmentu, posledni %lld, obnov %d, ceka se na "
                        "segment %lld) - server nove segmenty nevyrabi (%s)",
                        static_cast<long long>(sinceGrowth), fresh.segments.size(), static_cast<long long>(newLast),
                        refreshes, static_cast<long long>(next), label.c_str());
                lastStallWarning = sinceGrowth;
            }
        }
        if (!fresh.segments.empty()) {
            const int64_t first = fresh.segments.front().sequence;
            if (next < first) {
                logLine("hls: server posunul okno, %lld segmentu vynechano (od %lld na %lld) (%s)",
                        static_cast<long long>(first - next), static_cast<long long>(next),
                        static_cast<long long>(first), label.c_str());
                next = first;
            } else if (newLast + 1 < next) {
                logLine("hls: server zacal cislovat znovu (cekano %lld, playlist %lld..%lld) (%s)",
                        static_cast<long long>(next), static_cast<long long>(first), static_cast<long long>(newLast),
                        label.c_str());
                next = first;
            }
        }
        liveCopy = std::move(fresh);
    }

    std::lock_guard<std::mutex> lock(mutex);
    threadEnded = true;
    downloadStalled.exchange(false);
    dataCv.notify_all();
}

}  // namespace net
