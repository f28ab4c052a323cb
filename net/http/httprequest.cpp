/*
 * Sends a GET, turns its answer into a record and picks the kind of byte source that can serve the
 * address. openHttpSource probes from offset 0 through sendWithRedirects, which repeats request
 * for the redirects of a plugin medium; the headers then decide between random access, a
 * sequential stream and a refusal. The probe's request stays open in the connection's slot, so the
 * chosen source goes on reading the same answer. Failures come back as text plus a permanent flag,
 * which tells a caller whether retrying has a point.
 */
#include "net/http/httprequest.h"

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "net/pluginmedia.h"
#include "net/http/rangesource.h"
#include "net/redact.h"
#include "net/http/streamsource.h"
#include "platform/clock.h"

namespace net {

namespace h = platform::http;

namespace {

char16_t lowerWide(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::string stepFailure(const char* step, uint32_t error) {
    return std::string(step) + " selhal (chyba " + std::to_string(error) + ")";
}

const char* sendForStatus(AsyncHttp& request, uint32_t& status) {
    if (!request.send(u"", nullptr, 0, 0)) return "WinHttpSendRequest";
    if (!request.receiveResponse()) return "WinHttpReceiveResponse";
    if (!request.queryNumber(h::HeaderQuery::StatusCode, u"", status)) return "SafeHttpQueryHeaders(stav)";
    return nullptr;
}

// An offset of -1 sends no Range header. A failure after the request has entered the slot cancels
// it again, so no half-used answer is left there.
HttpResponseInfo HttpConnection::request(int64_t offset, const std::atomic<bool>* stop) {
    HttpResponseInfo info;
    std::shared_ptr<AsyncHttp> req;
    if (connect) req = AsyncHttp::open(*connect, u"GET", objectPath, secure);
    if (!req) {
        info.error = stepFailure("WinHttpOpenRequest", connect ? h::lastError() : h::kErrorInvalidHandle);
        return info;
    }
    currentRequest.set(req);
    // Tested after the slot is filled: a stop that sets its flag and then cancels the slot is
    // either seen here or finds the request there. The other order would leave a gap in which
    // neither happens.
    if (stop != nullptr && stop->load()) {
        currentRequest.cancel();
        info.error = "zastaveno";
        return info;
    }
    if (media) {
        // The medium's credentials go only to the origin it was opened on.
        std::vector<std::pair<std::string, std::string>> headers;
        const bool sameOrigin = originOfUrl(url) == origin_;
        for (const auto& header : media->headers)
            if (sameOrigin || !isCredentialHeader(header.first)) headers.push_back(header);
        if (!req->applyPluginHeaders(headers)) {
            currentRequest.cancel();
            info.permanent = true;
            info.error = "pozadavek zdrojoveho pluginu nelze sestavit";
            return info;
        }
    }
    // An open-ended range, for example bytes=262144-, lets one answer feed many blocks in a row.
    // The probe asks from 0 in the same way, so a 206 shows that the server honours ranges.
    if (offset != -1)
        req->addHeaders(utf8ToWide("Range: bytes=" + std::to_string(offset) + "-\r\n"), h::kAddHeaderAdd);

    uint32_t status = 0;
    if (const char* step = sendForStatus(*req, status)) {
        // Taken before cancel, whose own calls could replace the last error.
        const uint32_t error = h::lastError();
        currentRequest.cancel();
        info.error = stepFailure(step, error);
        return info;
    }
    info.status = static_cast<int32_t>(status);
    if (status < 200 || status > 299) {
        // The header text has to be read while the request is still open, so the cancel comes
        // after it.
        std::u16string text;
        if (media) {
            if (isRedirectStatus(status) && req->queryHeaderText(h::HeaderQuery::Location, u"", text))
                info.location = wideToUtf8(text);
        } else {
            req->queryHeaderText(h::HeaderQuery::StatusText, u"", text);
        }
        currentRequest.cancel();
        info.error.assign("HTTP ").append(std::to_string(status));
        if (!media && !text.empty()) info.error += " " + wideToUtf8(text);
        // A 404 will not change by asking again; 408, 429 and the 5xx codes may pass, so they stay
        // retryable.
        info.permanent = status >= 300 && status <= 499 && status != 408 && status != 429;
        return info;
    }

    info.validator = responseValidator(*req);
    std::u16string text;
    uint64_t first = 0, last = 0;
    int64_t total = -1;
    // For bytes 100-199/1000 this gives rangeStart 100, rangeEnd 200 and total 1000; with * as the
    // length total stays -1.
    if (req->queryHeaderText(h::HeaderQuery::Custom, u"Content-Range", text) &&
        parseContentRange(text, first, last, total)) {
        info.hasContentRange = true;
        info.rangeStart = first;
        info.rangeEnd = static_cast<int64_t>(last + 1);
        info.total = total;
    }
    // In a 206 the Content-Length counts the part sent, not the resource, so it is not used there.
    // A missing, non-numeric or too large value leaves both fields at -1.
    if (status != 206 && !info.hasContentRange &&
        req->queryHeaderText(h::HeaderQuery::ContentLength, u"", text)) {
        size_t pos = 0;
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        uint64_t length = 0;
        if (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9' && parseDecimalAt(text, pos, length) &&
            length <= static_cast<uint64_t>(INT64_MAX)) {
            info.rangeEnd = info.total = static_cast<int64_t>(length);
        }
    }
    if (status == 206 && !info.hasContentRange) {
        currentRequest.cancel();
        info.permanent = true;
        info.error = "HTTP 206 bez pouzitelneho Content-Range";
        return info;
    }
    if (req->queryHeaderText(h::HeaderQuery::Custom, u"Accept-Ranges", text)) {
        size_t pos = 0;
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        std::u16string token;
        while (pos < text.size() && !isBlank(text[pos]) && text[pos] != u',') token.push_back(lowerWide(text[pos++]));
        info.acceptsByteRanges = token == u"bytes";
    }
    // Looked at only without a known length. Parameters are cut off first, so audio/mpeg; x=1
    // compares as audio/mpeg.
    if (media && info.total == -1) {
        std::u16string type;
        if (!req->queryHeaderText(h::HeaderQuery::ContentType, u"", type)) type.clear();
        const size_t cut = type.find_first_of(u"; \t");
        if (cut != std::u16string::npos) type.resize(cut);
        const std::string t = asciiLowerCopy(wideToUtf8(type));
        std::u16string metaint;
        info.radioLike = t == "audio/mpeg" || t == "audio/mp3" || t == "audio/aac" || t == "audio/aacp" ||
                         t == "application/aacp" ||
                         req->queryHeaderText(h::HeaderQuery::Custom, u"icy-metaint", metaint);
    }
    info.ok = true;
    return info;
}

// Each hop sends the same offset to the new address. After five redirects, or when the target is
// refused, the redirect answer itself is returned, with ok false and permanent true.
HttpResponseInfo HttpConnection::sendWithRedirects(int64_t offset, const std::atomic<bool>* stop) {
    HttpResponseInfo answer = request(offset, stop);
    int followed = 0;
    while (media && !answer.location.empty()) {
        if (followed == 5 || (stop != nullptr && stop->load())) return answer;
        const std::string target = resolveRedirect(url, answer.location);
        if (target.empty() || !setUrl(target)) return answer;
        answer = request(offset, stop);
        ++followed;
    }
    return answer;
}

// Leaves position at the first character after the digits. On false the value is untouched, but
// the position may already have moved.
bool parseDecimalAt(const std::u16string& text, size_t& position, uint64_t& value) {
    if (position >= text.size() || text[position] < u'0' || text[position] > u'9') return false;
    uint64_t v = 0;
    while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
        const uint64_t digit = static_cast<uint64_t>(text[position] - u'0');
        // Tests before multiplying: with v at 1844674407370955161 a digit 5 gives exactly
        // UINT64_MAX and passes, while a 6 would wrap and is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
        ++position;
    }
    value = v;
    return true;
}

bool parseContentRange(const std::u16string& text, uint64_t& first, uint64_t& last, int64_t& total) {
    size_t pos = 0;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (text.size() < pos + 5) return false;
    std::u16string unit;
    for (size_t i = 0; i < 5; ++i) unit.push_back(lowerWide(text[pos + i]));
    if (unit != u"bytes") return false;
    pos += 5;
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    uint64_t a = 0, b = 0;
    if (!parseDecimalAt(text, pos, a) || pos >= text.size() || text[pos] != u'-') return false;
    ++pos;
    if (!parseDecimalAt(text, pos, b) || pos >= text.size() || text[pos] != u'/') return false;
    ++pos;
    int64_t t = -1;
    if (pos < text.size() && text[pos] == u'*') {
        t = -1;
    } else {
        uint64_t v = 0;
        if (!parseDecimalAt(text, pos, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
        t = static_cast<int64_t>(v);
    }
    // The last position is inclusive, so 0-99/100 passes and 0-100/100 does not.
    if (b < a || (t != -1 && b >= static_cast<uint64_t>(t))) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

uint64_t httpDateToFileTime(const std::u16string& date) { return h::httpDateToFileTime(date); }

// Builds a string to compare between answers of one resource. The prefixes E: and M: keep a tag
// from matching a time, and an empty result means that neither header was strong enough.
std::u16string responseValidator(AsyncHttp& request) {
    std::u16string etag;
    // A weak tag starts with W/ and fails the test for a leading quote; it promises no byte
    // equality.
    if (request.queryHeaderText(h::HeaderQuery::Custom, u"ETag", etag) && etag.size() > 1 && etag.front() == u'"' &&
        etag.back() == u'"') {
        bool clean = true;
        for (size_t i = 1; i + 1 < etag.size(); ++i) {
            const char16_t c = etag[i];
            if (c < 0x21 || c > 0xFF || c == u'"' || c == 0x7F) clean = false;
        }
        if (clean) return u"E:" + etag;
    }
    std::u16string modified, date;
    if (request.queryHeaderText(h::HeaderQuery::LastModified, u"", modified) &&
        request.queryHeaderText(h::HeaderQuery::Date, u"", date)) {
        const uint64_t lm = httpDateToFileTime(modified);
        const uint64_t d = httpDateToFileTime(date);
        // File times count 100 ns ticks, so the gap must be at least 60 seconds. A file changed
        // nearer to the answer could change again under the same one-second timestamp. A time of 0
        // on either side is refused as well.
        if (lm != 0 && lm < d && d - lm >= 600000000ULL) return u"M:" + utf8ToWide(std::to_string(lm));
    }
    return {};
}

// The waits after failures 1 to 7 are 0, 1, 2, 4, 8, 15 and 15 seconds, 45 in total; the eighth
// failure reaches kRetryGiveUp.
int retryDelayMs(uint32_t failures) {
    switch (failures) {
        case 0:
        case 1: return 0;
        case 2: return 1000;
        case 3: return 2000;
        case 4: return 4000;
        case 5: return 8000;
        default: return 15000;
    }
}

std::string giveUpText(uint32_t failures) {
    return "spojeni se nepodarilo obnovit (" + std::to_string(failures) + " pokusu za sebou)";
}

void waitRetryDelay(uint32_t failures, const std::string& displayName, std::condition_variable& cv,
                    std::unique_lock<std::mutex>& lock, const std::atomic<bool>& stopped) {
    const int ms = retryDelayMs(failures);
    if (ms <= 0) return;
    logLine("http: pokus %d o obnoveni za %d ms (%s)", static_cast<int>(failures + 1), ms, displayName.c_str());
    // The lock is released while waiting. The predicate looks at stopped alone, so a signal sent
    // for another reason does not shorten the delay; the stopper must signal cv to end it early.
    platform::waitUntilMs(cv, lock, platform::monotonicMs() + ms, [&] { return stopped.load(); });
}

std::unique_ptr<io::ByteSource> openHttpSource(const std::string& address, std::string* error,
                                               std::shared_ptr<PluginMedia> media) {
    auto failWith = [&](const std::string& text) -> std::unique_ptr<io::ByteSource> {
        if (error != nullptr) *error = text;
        return nullptr;
    };
    if (!(media ? isUrlOrFile(address) : isValidHttpUrl(address)))
        return failWith("neplatna adresa (jen http/https, bez ridicich znaku, do 2000 znaku)");
    // The label is copied before media is moved into the connection below.
    const std::string name = media ? media->label : redactUrlForLog(address);
    auto connection = std::make_unique<HttpConnection>();
    connection->media = std::move(media);
    connection->session = h::Session::open(u"Zorv/1.0", true);
    if (!connection->session) return failWith(stepFailure("WinHttpOpen", h::lastError()));
    connection->session->setTimeouts(8000, 8000, 8000, 20000);
    if (!connection->setUrl(address)) return failWith("neplatna adresa nebo selhani WinHttpConnect");

    const HttpResponseInfo probe = connection->sendWithRedirects(0, nullptr);
    if (!probe.ok) {
        logLine("http: otevreni selhalo: %s (%s)", probe.error.c_str(), name.c_str());
        return failWith(probe.error);
    }
    // Has to come before the branches for an unknown length, which would open the same answer as a
    // plain stream.
    if (probe.radioLike) {
        const std::string text = "HTTP bez delky ohlasil MP3/AAC nebo ICY; pro zive radio pouzij transport radio";
        logLine("%s: %s", name.c_str(), text.c_str());
        return failWith(text);
    }
    // Refusals of an answer that came are logged too: the callers often ask no error text.
    auto refuse = [&](const std::string& text) {
        logLine("http: otevreni selhalo: %s (%s)", text.c_str(), name.c_str());
        return failWith(text);
    };
    // One that starts elsewhere than at 0 cannot serve as the beginning. Without a total length
    // the range source would have no size to work with, so the answer becomes a stream.
    if (probe.status == 206) {
        if (probe.rangeStart != 0)
            return refuse("server vratil jiny rozsah nez pozadovany (od " + std::to_string(probe.rangeStart) + ")");
        if (probe.total >= 0) {
            logLine("http: otevreno s Range, %llu B (%s)", static_cast<unsigned long long>(probe.total), name.c_str());
            return std::make_unique<HttpRangeSource>(std::move(connection), probe, address, name);
        }
        logLine("http: otevreno jako zivy tok (206 bez celkove delky) (%s)", name.c_str());
        return std::make_unique<HttpStreamSource>(std::move(connection), -1, -1, name);
    }
    if (probe.status != 200) return refuse("HTTP " + std::to_string(probe.status) + " bez pouzitelneho tela");
    if (probe.total < 0) {
        logLine("http: otevreno jako zivy tok (%s)", name.c_str());
        return std::make_unique<HttpStreamSource>(std::move(connection), -1, -1, name);
    }
    // The server sent the whole resource but announces range support, so the range source starts
    // on this answer and can ask for other offsets later.
    if (probe.acceptsByteRanges) {
        logLine("http: otevreno s Range (200 + Accept-Ranges), %llu B (%s)",
                static_cast<unsigned long long>(probe.total), name.c_str());
        return std::make_unique<HttpRangeSource>(std::move(connection), probe, address, name);
    }
    logLine("http: otevreno sekvencne bez Range, %llu B (%s)", static_cast<unsigned long long>(probe.total),
            name.c_str());
    return std::make_unique<HttpStreamSource>(std::move(connection), probe.total, probe.rangeEnd, name);
}

}  // namespace net
