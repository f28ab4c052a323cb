// One segment of an HLS session: HTTP GETs over the session's own connection,
// resumed with a byte range after a drop, every chunk rewrapped and written
// straight into the ring; the retry policies of finished and live playlists.
#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "net/hls/hlssession.h"
#include "net/http/httprequest.h"
#include "net/hls/playlistfetch.h"
#include "net/pluginmedia.h"
#include "platform/clock.h"

// Overrides are read through setting(), so zero or a negative number means the built-in 30000 ms
// and cannot switch the limit off.
std::atomic<int64_t> firstSegmentLimitMs{30000};
// The same fallback applies, here to 90000 ms, and fetchSegmentWithRetry cuts the value to at most
// 10000 ms while the session has written nothing.
std::atomic<int64_t> deadTranscodeMs{90000};

namespace net {

namespace h = platform::http;

namespace {

// 768 MiB for a segment whose length was announced and 128 MiB for one without a length, so an
// endless body is cut off much sooner.
constexpr uint64_t kCapKnown = 805306368;
constexpr uint64_t kCapUnknown = 134217728;
constexpr uint32_t kChunk = 1048576;

// Loads the atomic once, so the value tested and the value returned are the same even if another
// thread changes the setting in between.
int64_t setting(const std::atomic<int64_t>& value, int64_t fallback) {
    const int64_t v = value.load();
    return v > 0 ? v : fallback;
}

// Leading blanks, then decimal digits up to the first non-digit; -1 without a
// digit or when the number would not fit 63 bits.
int64_t contentLengthValue(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - u'0');
        // Tests before multiplying, so value * 10 + digit cannot pass INT64_MAX. With
        // 922337203685477580 read so far, a final 7 is accepted (the bound is 922337203685477580),
        // while a final 8 lowers the bound to 922337203685477579 and returns -1.
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return -1;
        value = value * 10 + digit;
        any = true;
    }
    return any ? static_cast<int64_t>(value) : -1;
}

}  // namespace

// Opens the HTTP session once and keeps the connection as long as host and port stay the same, so
// consecutive segments from one server share it. A failed connect leaves connectHandle null, so
// the next call tries again even though host and port already match.
bool HlsRelace::ensureConnection(const std::u16string& host, uint16_t port) {
    if (!connection.sessionHandle) {
        connection.sessionHandle = h::Session::open(u"Zorv/1.0", true);
        if (!connection.sessionHandle) return false;
        connection.sessionHandle->setTimeouts(8000, 8000, 8000, 20000);
    }
    if (connection.connectHandle && connection.host == host && connection.port == port) return true;
    connection.connectHandle.reset();
    connection.connectHandle = h::Connection::connect(*connection.sessionHandle, host, port);
    connection.host = host;
    connection.port = port;
    return connection.connectHandle != nullptr;
}

// Ends the session for its readers. Only the first error text is kept, since later failures are
// often consequences of it. Text and flag change under the mutex, so a waiter on dataCv cannot
// check its condition between them and then miss the notification.
void HlsRelace::failSession(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (errorText.empty()) errorText = text;
        failed.exchange(true);
    }
    dataCv.notify_all();
    logLine("hls: trvala chyba (%s): %s", label.c_str(), text.c_str());
}

// Tells waiting readers that data is held up although the session has not failed. The retry loop
// calls it for finished playlists only.
void HlsRelace::markStalled() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        downloadStalled.exchange(true);
    }
    dataCv.notify_all();
}

uint64_t HlsRelace::writtenBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

// Sleeps on spaceCv rather than on a plain timer, so stop() can cut the delay short. Other
// wake-ups of spaceCv, such as a reader joining, do not end it because the predicate is checked
// again. False means a stop or a seek came and the caller must not retry.
bool HlsRelace::waitRetryDelay(int64_t ms) {
    if (ms <= 0) return true;
    std::unique_lock<std::mutex> lock(mutex);
    platform::waitUntilMs(spaceCv, lock, platform::monotonicMs() + ms,
                          [this] { return stopping.load() || seekRequested.load(); });
    return !stopping && !seekRequested;
}

// Only a session that never wrote a byte counts as a failed start; failedStartAge() later finds
// the record under the same key.
void HlsRelace::noteStartFailure() {
    if (writtenBytes() == 0) recordFailedStart(key);
}

// Makes one attempt at a segment. bytesReceived and expectedLength belong to the caller and
// survive a failed attempt, which is what lets the next one resume. The flags in the result tell
// the retry loop what kind of failure it was; with no flag set the failure is treated as
// temporary.
HlsRelace::SegmentFetchResult HlsRelace::downloadSegment(const std::string& url, uint64_t& bytesReceived,
                                                         int64_t& expectedLength, int depth) {
    SegmentFetchResult result;
    auto fail = [&](std::string text) {
        result.error = std::move(text);
        return result;
    };
    // Once the request sits in connection.slot, error exits must clear the slot as well; fail() is
    // for exits where no request is held there.
    auto cancelWith = [&](std::string text) {
        connection.slot.cancel();
        result.error = std::move(text);
        return result;
    };
    if (pluginMedia && !isUrlOrFile(url)) {
        result.permanent = true;
        return fail("neplatna adresa segmentu");
    }
    h::UrlParts parts;
    const std::u16string wide = utf8ToWide(url);
    if (!h::crackUrl(wide, h::UrlLimits{255, 2047, 2047}, parts) || parts.host.empty()) {
        result.permanent = true;
        return fail(h::lastError() == 12006 ? "adresa segmentu neni http/https" : "neplatna adresa segmentu");
    }
    if (!ensureConnection(parts.host, parts.port))
        return fail("WinHttpConnect selhal (chyba " + std::to_string(h::lastError()) + ")");
    std::u16string object = parts.path;
    object.append(parts.extra);
    if (object.empty()) object.assign(1, u'/');
    std::shared_ptr<AsyncHttp> request = AsyncHttp::open(*connection.connectHandle, u"GET", object, parts.secure);
    if (!request) return fail("WinHttpOpenRequest selhal (chyba " + std::to_string(h::lastError()) + ")");
    connection.slot.set(request);
    // stop() sets its flag before it cancels the slot. If that cancel ran before the request was
    // put there, it found nothing to cancel, and this check catches the case before anything is
    // sent.
    if (stopping || seekRequested) return cancelWith("zastaveno");
    if (pluginMedia) {
        // Credential headers go only to the origin of the playlist.
        std::vector<std::pair<std::string, std::string>> sent;
        // Evaluated again for each redirect hop, because the hop comes in as a new url. A redirect
        // to another origin therefore loses the credential headers.
        const bool sameOrigin = originOfUrl(url) == originOfUrl(playlistUrl);
        for (const auto& header : headers)
            if (sameOrigin || !isCredentialHeader(header.first)) sent.push_back(header);
        if (!request->applyPluginHeaders(sent)) {
            result.permanent = true;
            return cancelWith("pozadavek zdrojoveho pluginu nelze sestavit");
        }
    }
    // After a drop at 1000 bytes this asks for "bytes=1000-", the first byte not yet processed. A
    // first attempt sends no range.
    if (bytesReceived > 0)
        request->addHeaders(utf8ToWide("Range: bytes=" + std::to_string(bytesReceived) + "-\r\n"),
                            h::kAddHeaderAdd);

    uint32_t status = 0;
    if (const char* step = sendForStatus(*request, status)) {
        const uint32_t error = h::lastError();
        return cancelWith(stepFailure(step, error));
    }

    if (status < 200 || status > 299) {
        std::string target;
        // Redirects are followed by hand for plugin media, so that the headers are chosen anew for
        // each target. Depth runs from 0 to 5, which allows five hops; a sixth redirect falls
        // through and is reported as a permanent HTTP error.
        if (pluginMedia && depth < 5 && isRedirectStatus(status)) {
            std::u16string location;
            if (request->queryHeaderText(h::HeaderQuery::Location, u"", location))
                target = resolveRedirect(url, wideToUtf8(location));
        }
        // The slot and the request are released before the recursive call, which puts its own
        // request into the same slot.
        connection.slot.cancel();
        request.reset();
        if (!target.empty()) return downloadSegment(target, bytesReceived, expectedLength, depth + 1);
        result.error = "HTTP " + std::to_string(status);
        // Redirects left unfollowed and 4xx answers will not improve by asking again, except 408
        // (timeout) and 429 (too many requests). A 5xx answer stays temporary. 404 is permanent
        // here too, but the retry loop looks at notFound first for finished playlists.
        result.permanent = status >= 300 && status <= 499 && status != 408 && status != 429;
        result.notFound = status == 404;
        return result;
    }

    uint64_t toDrop = 0;
    if (status == 206) {
        std::u16string range;
        uint64_t first = 0, last = 0;
        int64_t total = -1;
        if (!request->queryHeaderText(h::HeaderQuery::Custom, u"Content-Range", range) ||
            !parseContentRange(range, first, last, total))
            return cancelWith("HTTP 206 bez pouzitelneho Content-Range");
        // The part must continue exactly where the last attempt ended; any other offset would
        // repeat or skip bytes in the middle of the rewrapped audio.
        if (first != bytesReceived)
            return cancelWith("server vratil rozsah od " + std::to_string(first) + " misto " +
                              std::to_string(bytesReceived));
        if (total >= 0) expectedLength = total;
    } else {
        // The server ignored the range, or none was sent, and the body starts at byte 0. What was
        // already processed has to be thrown away: with 1500000 bytes received and full reads, the
        // first 1048576 are dropped whole and then 451424 of the second chunk.
        toDrop = bytesReceived;
        std::u16string length;
        if (request->queryHeaderText(h::HeaderQuery::ContentLength, u"", length)) {
            const int64_t value = contentLengthValue(length);
            if (value >= 0) expectedLength = value;
        }
    }

    for (;;) {
        if (stopping || seekRequested) return cancelWith("zastaveno");
        // The read waits for the next bytes itself, so no query goes before it
        // (one call to the request layer per chunk instead of two). A failure
        // while it waits is the one the query used to report, and is named so.
        if (scratch.size() < kChunk) scratch.resize(kChunk);
        uint32_t got = 0;
        if (!request->readData(scratch.data(), kChunk, &got)) {
            const uint32_t error = h::lastError();
            return cancelWith(stepFailure("WinHttpQueryDataAvailable", error));
        }
        // A successful read of zero bytes marks the end of the body; whether it came too early is
        // decided after the loop.
        if (got == 0) break;
        const uint8_t* chunk = scratch.data();
        uint64_t length = got;
        if (toDrop > 0) {
            const uint64_t dropped = std::min(toDrop, length);
            toDrop -= dropped;
            chunk += dropped;
            length -= dropped;
            if (length == 0) continue;
        }
        // The limit applies to the whole segment across all attempts, since bytesReceived includes
        // what earlier ones delivered.
        const uint64_t cap = expectedLength >= 0 ? kCapKnown : kCapUnknown;
        if (bytesReceived + length > cap) {
            result.tooLarge = true;
            return cancelWith("segment je vetsi nez " + std::to_string(cap) + " B" +
                              (expectedLength >= 0 ? " (ohlasena delka " + std::to_string(expectedLength) + " B)"
                                                   : std::string(" (delka neohlasena)")));
        }
        // The rewrapper carries its state from chunk to chunk and from attempt to attempt, so
        // every source byte must reach it exactly once and in order. That is why repeated bytes
        // are removed above.
        rewrapOutput.clear();
        packedAudio.feed(chunk, static_cast<size_t>(length), rewrapOutput);
        if (packedAudio.mode == RewrapMode::Unsupported) {
            result.unsupported = true;
            return cancelWith("zvuk v segmentech neni AAC (packed audio MP3/AC-3)");
        }
        // A chunk may yield no output, and then there is nothing to write. A refused write is
        // reported as a stop.
        if (!rewrapOutput.empty() && !writeToRing(rewrapOutput.data(), rewrapOutput.size()))
            return cancelWith("zastaveno");
        // Counts bytes of the source, not of the rewrapped output, because the Range header and
        // the announced length both refer to the source.
        bytesReceived += length;
        // The announced length is in: the next query could only answer 0.
        if (expectedLength >= 0 && bytesReceived >= static_cast<uint64_t>(expectedLength)) break;
    }
    connection.slot.cancel();
    // The closed request is let go with the next one, by when its closing
    // notice has come, so the download does not wait for it here.
    connection.finished = std::move(request);
    // An early end is not marked permanent, so the caller retries from bytesReceived. When no
    // length was announced, the end of the body is taken as the end of the segment.
    if (expectedLength >= 0 && bytesReceived < static_cast<uint64_t>(expectedLength))
        return fail("spojeni skoncilo na " + std::to_string(bytesReceived) + " z " + std::to_string(expectedLength) +
                    " B");
    result.complete = true;
    return result;
}

// Repeats downloadSegment until the segment is complete, the session is stopped or sought, or a
// policy gives up. Finished playlists wait patiently on 404 and fail the session on a permanent
// error; live ones skip such a segment and go on.
HlsRelace::SegmentOutcome HlsRelace::fetchSegmentWithRetry(const HlsSegment& segment, bool vod) {
    // Reset once per segment and not per attempt: a resumed download continues in the middle of
    // the data the rewrapper has already seen.
    packedAudio.reset();
    uint64_t bytesReceived = 0;
    int64_t expectedLength = -1;
    int attempts = 0;
    uint32_t failures = 0;
    int notFoundCount = 0;
    int64_t firstNotFound = 0;
    int64_t nextNotFoundLog = 0;
    std::string lastError;
    int64_t delay = 0;
    const int64_t fetchStart = platform::monotonicMs();
    const long long sequence = static_cast<long long>(segment.sequence);
    // A pending seek wins over a stop when both flags are set.
    auto stopOrSeek = [this] { return seekRequested ? SegmentOutcome::SeekPending : SegmentOutcome::Stopped; };
    auto giveUp = [&](const std::string& text) {
        noteStartFailure();
        failSession(text);
        return SegmentOutcome::SessionFailed;
    };

    for (;;) {
        if (stopping) return SegmentOutcome::Stopped;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // No attempt starts while nobody reads, so a parked session does not go on fetching
            // further segments. addReader() and stop() signal spaceCv to end the wait.
            spaceCv.wait(lock, [this] { return !readers.empty() || stopping || seekRequested; });
            if (stopping) return stopOrSeek();
        }
        if (stopping) return SegmentOutcome::Stopped;
        if (seekRequested) return SegmentOutcome::SeekPending;
        if (attempts > 0) {
            const int64_t limit = setting(firstSegmentLimitMs, 30000);
            // The coming delay is counted in, so the session fails now rather than after a useless
            // sleep: at 29500 ms with a delay of 1000 ms, 30500 exceeds 30000. The check needs one
            // earlier attempt and applies only while nothing has been written.
            if (vod && writtenBytes() == 0 && platform::monotonicMs() - fetchStart + delay > limit)
                return giveUp("prvni segment " + std::to_string(sequence) + " nedorazil do " +
                              std::to_string(limit / 1000) + " s (" + std::to_string(notFoundCount + failures) +
                              " pokusu, posledni chyba: " + lastError + ")");
            if (delay > 0) {
                logLine("hls: segment %lld, pokus %d za %d ms (%s)", sequence, attempts + 1, static_cast<int>(delay),
                        label.c_str());
                if (!waitRetryDelay(delay)) return stopOrSeek();
            }
        }
        ++attempts;
        SegmentFetchResult r = downloadSegment(segment.uri, bytesReceived, expectedLength, 0);
        if (stopping) return SegmentOutcome::Stopped;
        if (seekRequested) return SegmentOutcome::SeekPending;
        // An unsupported audio format ends live sessions too, as no retry can change it.
        if (r.unsupported) return giveUp("segment " + std::to_string(sequence) + ": " + r.error);
        if (r.complete) {
            if (attempts > 1)
                logLine("hls: segment %lld dokoncen po %d pokusech (%s)", sequence, attempts, label.c_str());
            return SegmentOutcome::Completed;
        }
        // For a finished playlist a 404 is taken to mean that the server has not produced the
        // segment yet. It has its own counter and clock and does not use up the limit on other
        // failures.
        if (vod && r.notFound) {
            const int64_t now = platform::monotonicMs();
            if (++notFoundCount == 1) firstNotFound = now;
            lastError = r.error;
            markStalled();
            const int64_t waitingMs = now - firstNotFound;
            // Logs the first 404 and then at most once in five seconds; both times are measured
            // from the first 404.
            if (notFoundCount == 1 || waitingMs >= nextNotFoundLog) {
                logLine("hls: segment %lld jeste neni hotovy (HTTP 404), cekam uz %lld s (%d dotazu) (%s)", sequence,
                        static_cast<long long>(waitingMs / 1000), notFoundCount, label.c_str());
                nextNotFoundLog = waitingMs + 5000;
            }
            const bool nothingWritten = writtenBytes() == 0;
            int64_t dead = setting(deadTranscodeMs, 90000);
            if (nothingWritten) dead = std::min<int64_t>(dead, 10000);
            // exchange() returns the old value, so the message appears only when the flag changes
            // from false to true. The polling goes on afterwards.
            if (waitingMs >= dead && !transcodeLooksDead.exchange(true))
                logLine("hls: relace vypada MRTVA - segment %lld vraci 404 uz %lld s (%d dotazu). Transkod na serveru "
                        "zrejme nebezi; ceka se dal, ale obsluha toku si muze rict o novou relaci (%s)",
                        sequence, static_cast<long long>(waitingMs / 1000), notFoundCount, label.c_str());
            // A transcoder that never produces the segment would be polled
            // forever; after this bound the session fails.
            if (waitingMs >= kNotFoundGiveUpMs)
                return giveUp("segment " + std::to_string(sequence) + ": " + r.error + " (cekano " +
                              std::to_string(waitingMs / 1000) + " s)");
            // The second request follows at once, the third after 500 ms and later ones after 1 s.
            // Once the transcode looks dead the pause grows to 10 s, but only if the session has
            // already written data.
            if (notFoundCount == 1)
                delay = 0;
            else if (notFoundCount == 2)
                delay = 500;
            else
                delay = transcodeLooksDead && !nothingWritten ? 10000 : 1000;
            if (stopping) return SegmentOutcome::Stopped;
            continue;
        }
        if (!r.permanent && !r.tooLarge) {
            ++failures;
            lastError = r.error;
            // With 7 for a finished playlist the eighth temporary failure ends the session; for a
            // live one it is failure number kLiveSegmentFailureLimit.
            const uint32_t limit = vod ? 7 : kLiveSegmentFailureLimit - 1;
            if (failures > limit)
                return giveUp("segment " + std::to_string(sequence) + " se nepodarilo stahnout (" +
                              std::to_string(failures) + " pokusu za sebou)");
            delay = hlsRetryDelayMs(failures);
            if (vod) markStalled();
            logLine("hls: stahovani segmentu %lld selhalo na %llu B (%s): %s", sequence,
                    static_cast<unsigned long long>(bytesReceived), label.c_str(), r.error.c_str());
            if (stopping) return SegmentOutcome::Stopped;
            continue;
        }
        // Only permanent errors and oversized segments get here. A live 404 is among them, because
        // the waiting branch above is for finished playlists.
        if (vod) return giveUp("segment " + std::to_string(sequence) + ": " + r.error);
        logLine("hls: segment %lld preskocen (%s) (%s)", sequence, r.error.c_str(), label.c_str());
        return SegmentOutcome::Skipped;
    }
}

}  // namespace net
