// The network side of the internet radio: one synchronous GET per connection,
// the response headers a radio needs, the receive loop and the ICY metadata.
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/text.h"
#include "net/http/asynchttp.h"
#include "net/http/httprequest.h"
#include "net/pluginmedia.h"
#include "net/redact.h"
#include "net/radio/radio.h"
#include "platform/http.h"

namespace http = platform::http;

namespace {

// An icy-metaint outside 1 to this bound counts as no metadata at all: "0" or "2000000" both give
// interval 0, and the whole body is then taken as audio.
constexpr int32_t kMaxMetaInterval = 1048576;
constexpr uint32_t kMaxReadBytes = 1048576;
// The limit is tested before a block is added, not after, so the unread amount may pass it by one
// block, which is at most kMaxReadBytes long.
constexpr uint64_t kMaxUnreadBytes = 2097152;
constexpr uint64_t kKeptBehindBytes = 262144;
constexpr int kMaxRedirects = 5;

// A response header read into a buffer of maxChars characters; false when the
// header is absent or longer.
bool queryText(http::Request& request, http::HeaderQuery level, std::u16string_view name, size_t maxChars,
               std::u16string& out) {
    // One extra character leaves room for the terminator. lengthBytes goes in as the capacity in
    // bytes (63 characters give 128) and is read back as the byte length of the value, hence the
    // division below.
    std::u16string buffer(maxChars + 1, u'\0');
    uint32_t lengthBytes = static_cast<uint32_t>(buffer.size() * sizeof(char16_t));
    if (!request.queryHeaders(level, name, buffer.data(), lengthBytes)) return false;
    buffer.resize(lengthBytes / sizeof(char16_t));
    out = std::move(buffer);
    return true;
}

// Why the last openRequest on this thread failed ("<step> selhal (chyba <n>)"
// or a refusal), for the log line of a failed first connection.
thread_local std::string openFailure;

// Returns false so that a caller can report and leave in one statement. The system error is read
// here, so call it directly after the failing step, before another call can change that error.
bool failedStep(const char* step) {
    openFailure = net::stepFailure(step, http::lastError());
    return false;
}

bool refused(std::string text) {
    openFailure = std::move(text);
    return false;
}

}  // namespace

// Opens the session once, then makes one connection and request per pass of the loop. Without a
// medium the first response received ends it, and the status is not examined. With a medium the
// loop follows redirects itself, because each hop needs its own choice of headers. On false the
// reason is in openFailure; the handles stay with the caller in either case.
bool RadioStream::openRequest(RadioHttpHandles& handles, std::string url, const net::PluginMedia* medium,
                              const std::atomic<bool>& stopRequested) {
    handles.close();
    // Preset for the plain "return false" exits after a stop request; otherwise the text of an
    // earlier attempt on this thread would remain.
    openFailure = "zastaveno";
    handles.session = http::Session::open(u"Zorv/1.0", false);
    if (!handles.session) return failedStep("WinHttpOpen");
    handles.session->setTimeouts(8000, 8000, 8000, 20000);
    if (stopRequested) return false;
    int redirects = 0;
    const std::string firstOrigin = net::originOfUrl(url);
    while (true) {
        if (medium != nullptr && !isUrlOrFile(url)) return refused("neplatna adresa");
        http::UrlParts parts;
        if (!http::crackUrl(utf8ToWide(url), http::UrlLimits{255, 2047, 2047}, parts) || parts.host.empty())
            return refused("neplatna adresa");
        // The old request goes before the connection it was opened on is replaced.
        handles.request.reset();
        handles.connect = http::Connection::connect(*handles.session, parts.host, parts.port);
        if (!handles.connect) return failedStep("WinHttpConnect");
        // An empty path must become "/": with extra "?x=1" alone the request asks for "/?x=1".
        const std::u16string object = (parts.path.empty() ? std::u16string(u"/") : parts.path) + parts.extra;
        handles.request = http::Request::open(*handles.connect, u"GET", object, parts.secure);
        if (!handles.request) return failedStep("WinHttpOpenRequest");
        handles.request->addHeaders(u"Icy-MetaData: 1\r\n", http::kAddHeaderAdd);
        if (medium != nullptr) {
            // Credentials that the plugin set go only to the address it named,
            // never to another host a redirect points at.
            std::vector<std::pair<std::string, std::string>> headers;
            // Compared with the first origin, not the previous hop: in a chain A, B, A the
            // credential headers are left out at B and sent again at A.
            const bool sameOrigin = net::originOfUrl(url) == firstOrigin;
            for (const auto& h : medium->headers)
                if (sameOrigin || !net::isCredentialHeader(h.first)) headers.push_back(h);
            if (!applyPluginHeaders(*handles.request, headers)) return failedStep("WinHttpAddRequestHeaders");
        }
        // The stop flag is tested around each blocking call, so a stop takes effect between the
        // steps.
        if (stopRequested) return false;
        if (!handles.request->send(u"", nullptr, 0, 0)) return failedStep("WinHttpSendRequest");
        if (stopRequested) return false;
        if (!handles.request->receiveResponse()) return failedStep("WinHttpReceiveResponse");
        if (medium == nullptr) return true;

        uint32_t status = 0;
        if (!handles.request->queryNumber(http::HeaderQuery::StatusCode, u"", status))
            return failedStep("WinHttpQueryHeaders");
        if (status >= 200 && status <= 299) return true;
        if (!isRedirectStatus(status)) return refused("HTTP " + std::to_string(status));
        // Tested before counting, so five redirects are followed and the sixth is refused.
        if (redirects >= kMaxRedirects) return refused("prilis mnoho presmerovani");
        std::u16string location;
        if (!queryText(*handles.request, http::HeaderQuery::Location, u"", 2047, location))
            return refused("presmerovani bez Location");
        const std::string next = resolveRedirect(url, wideToUtf8(location));
        if (next.empty()) return refused("neplatne presmerovani");
        handles.request.reset();
        handles.connect.reset();
        if (stopRequested) return false;
        url = next;
        redirects += 1;
    }
}

// Must run before send. Automatic redirects are switched off so that openRequest sees the 3xx
// status and can filter the headers for the next host. Replace together with add means a plugin
// header overrides one of the same name, including the Icy-MetaData line set earlier, and is added
// when there is none.
bool RadioStream::applyPluginHeaders(http::Request& request,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    if (!request.setRedirectPolicy(http::RedirectPolicy::Never)) return false;
    for (const auto& h : headers) {
        const std::u16string line = utf8ToWide(h.first) + u": " + utf8ToWide(h.second);
        if (!request.addHeaders(line, http::kAddHeaderReplace | http::kAddHeaderAdd)) return false;
    }
    return true;
}

// Runs one connection from opening to its end and blocks throughout. False means that it never
// opened; true means that it opened and later ended, whether by a stop, a read failure or the end
// of the data. Only a failed first attempt sets connectState to 2; a failed later attempt leaves
// the state alone.
bool RadioStream::runConnection(const std::string& url, bool firstAttempt, const net::PluginMedia* medium) {
    // The metadata position belongs to one response body. Counters left from the previous
    // connection would make audio bytes be read as metadata.
    metaInterval = audioLeft = 0;
    expectLength = false;
    metaLeft = 0;
    metaText.clear();
    junkBlocks = 0;

    RadioHttpHandles handles;
    if (!openRequest(handles, url, medium, stopFlag)) {
        if (firstAttempt && !stopFlag) {
            const std::string name = medium != nullptr ? medium->label : redactUrlForLog(url);
            logLine("radio: prvni pripojeni selhalo: %s (%s)", openFailure.c_str(), name.c_str());
        }
        if (firstAttempt) {
            std::lock_guard<std::mutex> lock(stateLock);
            connectState = 2;
        }
        stateChanged.notify_all();
        wakeData();
        return false;
    }
    http::Request& request = *handles.request;

    std::u16string value;
    if (queryText(request, http::HeaderQuery::Custom, u"icy-metaint", 63, value)) {
        std::string narrow;
        // A character outside ASCII becomes '?', at which strtol stops; text without leading
        // digits gives 0.
        for (char16_t c : value) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        const long interval = std::strtol(narrow.c_str(), nullptr, 10);
        // Both start equal because the first length byte follows one full interval of audio.
        metaInterval = audioLeft = (interval >= 1 && interval <= kMaxMetaInterval) ? static_cast<int32_t>(interval) : 0;
    }
    if (queryText(request, http::HeaderQuery::Custom, u"icy-name", 255, value)) {
        std::lock_guard<std::mutex> lock(metaLock);
        stationName = wideToUtf8(value);
    }
    if (queryText(request, http::HeaderQuery::ContentType, u"", 127, value)) {
        const std::string type = asciiLowerCopy(wideToUtf8(value));
        const auto has = [&type](const char* word) { return type.find(word) != std::string::npos; };
        // The first match wins. An AAC type sets only its own flag, and a type that matches
        // nothing leaves formatHint as it was.
        if (has("mpeg") || has("mp3")) formatHint = 3;
        else if (has("ogg") || has("vorbis")) formatHint = 4;
        else if (has("flac")) formatHint = 2;
        else if (has("wav")) formatHint = 1;
        else if (has("aac")) contentIsAac = true;
    }
    if (reconnecting.exchange(false)) logLine("radio: spojeni obnoveno (pokus %d)", reconnectAttempt.load());
    {
        // Set only after the headers are parsed, so a thread that waits for state 1 finds the
        // station name and format hint already stored.
        std::lock_guard<std::mutex> lock(stateLock);
        connectState = 1;
    }
    stateChanged.notify_all();

    std::vector<uint8_t> buffer(16384);
    std::vector<uint8_t> audio;
    while (!stopFlag) {
        uint32_t ready = 0;
        // A failed query and zero available bytes both end the connection.
        if (!request.queryDataAvailable(&ready) || ready == 0) break;
        const uint32_t n = std::min(ready, kMaxReadBytes);
        if (buffer.size() < n) buffer.resize(n);
        uint32_t got = 0;
        if (!request.readData(buffer.data(), n, &got) || got == 0) break;
        audio.clear();
        deinterleaveIcy(buffer.data(), got, audio);
        if (!audio.empty()) appendAudio(audio);
    }
    wakeData();
    return true;
}

// Offsets count from the start of the stream: streamBytes[0] is the byte at bytesBase, so erasing
// from the front must advance bytesBase equally. With bytesRead 1000000 and bytesBase 500000,
// 237856 bytes are dropped and 262144 already read ones stay.
void RadioStream::appendAudio(const std::vector<uint8_t>& audio) {
    {
        std::unique_lock<std::mutex> lock(byteLock);
        // Blocks the receive loop while the reader is behind. Whoever advances bytesRead or sets
        // stopFlag has to signal spaceReady; after a stop the block is discarded.
        spaceReady.wait(lock, [this] { return bytesWritten - bytesRead <= kMaxUnreadBytes || stopFlag; });
        if (stopFlag) return;
        streamBytes.insert(streamBytes.end(), audio.begin(), audio.end());
        bytesWritten += audio.size();
        if (bytesRead - bytesBase > kKeptBehindBytes) {
            const uint64_t drop = bytesRead - bytesBase - kKeptBehindBytes;
            streamBytes.erase(streamBytes.begin(), streamBytes.begin() + static_cast<std::ptrdiff_t>(drop));
            bytesBase += drop;
        }
    }
    dataReady.notify_all();
}

// A byte-wise state machine: audioLeft bytes of audio, one length byte, metaLeft bytes of text,
// then audio again. Its state lives in members because a read may end anywhere, even inside a
// title.
void RadioStream::deinterleaveIcy(const uint8_t* bytes, size_t count, std::vector<uint8_t>& audio) {
    if (metaInterval <= 0) {
        audio.insert(audio.end(), bytes, bytes + count);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (expectLength) {
            expectLength = false;
            // The length byte counts units of 16: 3 means 48 bytes, 255 means 4080. Zero means no
            // new text, so audio resumes at once and the title stays.
            metaLeft = b * 16;
            if (b != 0) metaText.clear();
            else audioLeft = metaInterval;
        } else if (metaLeft <= 0) {
            audio.push_back(b);
            if (--audioLeft <= 0) expectLength = true;
        } else {
            metaText.push_back(static_cast<char>(b));
            if (--metaLeft > 0) continue;
            size_t readable = 0;
            for (char c : metaText) {
                const auto u = static_cast<uint8_t>(c);
                if (u == 0x00 || u == 0x09 || (u >= 0x20 && u <= 0x7E)) ++readable;
            }
            // Junk is a block with under 80 percent readable bytes: of 32 bytes, 25 readable fail
            // (125 < 128) and 26 pass. Zero bytes count as readable because they pad the block.
            if (readable * 5 < metaText.size() * 4) {
                // Three junk blocks without a readable one between them show that the interval
                // does not fit the data; empty blocks do not reset the count.
                if (++junkBlocks >= 3) {
                    metaInterval = audioLeft = 0;
                    metaLeft = 0;
                    expectLength = false;
                    metaText.clear();
                    logLine("radio: server nedodrzuje icy-metaint - metadata vypnuta, zbytek streamu se bere jako zvuk");
                    // With the interval now 0, later calls take the early path at the top; only
                    // the rest of this buffer needs copying here.
                    audio.insert(audio.end(), bytes + i + 1, bytes + count);
                    return;
                }
                audioLeft = metaInterval;
            } else {
                junkBlocks = 0;
                const std::string t = parseStreamTitle(metaText);
                if (!t.empty()) setTitle(t);
                audioLeft = metaInterval;
            }
        }
    }
}

void RadioStream::setTitle(const std::string& text) {
    std::lock_guard<std::mutex> lock(metaLock);
    title = text;
}

// Looks for "';" first, so an apostrophe inside survives: "StreamTitle='Don't Stop';" gives "Don't
// Stop". Only without that pair does the next single quote end the title. A missing key or end
// gives an empty string, on which the caller keeps the old title.
std::string parseStreamTitle(const std::string& text) {
    static const std::string key = "StreamTitle='";
    const size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const size_t start = at + key.size();
    size_t end = text.find("';", start);
    if (end == std::string::npos) end = text.find('\'', start);
    if (end == std::string::npos) return {};
    return text.substr(start, end - start);
}
