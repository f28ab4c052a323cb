/*
 * Runs one HTTP request from validation to a body held in memory. fetchHttp checks the request
 * before it opens anything, then goes through session, connection, request, send and answer in
 * that order, since each step needs the one before. Every failure leaves through one lambda that
 * fills response.error and returns false; a status and headers stored earlier stay readable. A
 * partly read body does not: it is cleared when reading breaks off or the cap is passed.
 */
#include "net/fetch.h"

#include <algorithm>

#include "core/text.h"
#include "net/http/asynchttp.h"
#include "net/pluginmedia.h"
#include "platform/http.h"

namespace net {

namespace h = platform::http;

namespace {

constexpr size_t kMaxHeaders = 256;
constexpr uint32_t kMaxRawHeaderBytes = 65536;
constexpr uint32_t kMaxUrlBytes = 16384;
constexpr uint32_t kReadPiece = 16384;

// Looks for spaces alone; a tab is already caught by hasControlBytes, which the callers test as
// well.
bool hasBlank(const std::string& s) { return s.find(' ') != std::string::npos; }

std::string trimBlanks(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// True when a header carries credentials, which an automatically followed redirect could hand to
// another host.
bool keepsRedirectsOff(const HeaderList& headers) {
    for (const auto& header : headers)
        for (const char* name : {"Authorization", "X-Emby-Token", "X-Emby-Authorization", "Cookie"})
            if (equalsNoCase(header.first, name)) return true;
    return false;
}

}  // namespace

bool hasControlBytes(const std::string& text) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as below 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string responseHeader(const HttpFetchResponse& response, const std::string& name) {
    // An absent header and one with an empty value give the same empty result.
    for (const auto& header : response.headers)
        if (equalsNoCase(header.first, name)) return header.second;
    return {};
}

std::string winHttpErrorText(uint32_t error) {
    switch (error) {
        case 12002: return "vyprsela lhuta";
        case 12005: return "neplatna adresa";
        case 12007: return "nezname jmeno serveru";
        case 12017: return "zruseno";
        case 12029: return "nelze se pripojit";
        case 12030: return "spojeni bylo preruseno";
        case 12152: return "server odpovedel nesmyslne";
        case 12156: return "presmerovani selhalo";
        case 12175: return "chyba certifikatu (https)";
        default: return "chyba WinHTTP " + std::to_string(error);
    }
}

HeaderList parseRawHeaders(const std::u16string& raw) {
    HeaderList out;
    const std::string text = wideToUtf8(raw);
    size_t pos = 0;
    while (pos < text.size() && out.size() < kMaxHeaders) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        // After a last line without CR LF this lies past the end of the text, which ends the loop.
        pos = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        out.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
    }
    return out;
}

bool fetchHttp(const HttpFetchRequest& request, HttpFetchResponse& response) {
    response = HttpFetchResponse{};
    auto failWith = [&](const std::string& text) {
        response.error = text;
        return false;
    };
    const std::string& url = request.url;
    if ((request.pluginHeaders && !isUrlOrFile(url)) || url.empty() || url.size() > 8192 || hasControlBytes(url) ||
        hasBlank(url))
        return failWith("neplatna adresa");
    if (request.method.empty() || request.method.size() > 16 || hasControlBytes(request.method) ||
        hasBlank(request.method))
        return failWith("neplatna metoda");
    // A CR or LF in a name or value would begin another header line in the text joined below.
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasControlBytes(name) || name.find(':') != std::string::npos || hasBlank(name) ||
            hasControlBytes(value))
            return failWith("neplatna hlavicka pozadavku");
    }
    h::UrlParts parts;
    if (!h::crackUrl(utf8ToWide(url), h::UrlLimits{255, 4095, 4095}, parts)) {
        if (h::lastError() == h::kErrorUnrecognizedScheme && url.find("://") != std::string::npos)
            return failWith("adresa musi byt http:// nebo https://");
        return failWith("neplatna adresa");
    }
    if (parts.host.empty()) return failWith("neplatna adresa");
    std::u16string objectPath = parts.path + parts.extra;
    if (objectPath.empty()) objectPath = u"/";

    std::unique_ptr<h::Session> session = h::Session::open(u"Zorv", true);
    if (!session) return failWith("WinHttpOpen selhalo");
    // A negative timeout becomes a huge unsigned number and ends at the cap: -1 turns into
    // 4294967295, then 120000.
    uint32_t t = request.timeoutMs == 0 ? 8000u : static_cast<uint32_t>(request.timeoutMs);
    t = std::min<uint32_t>(t, 120000u);
    const int limit = static_cast<int>(t);
    // Four separate timeouts get the same limit, so the whole fetch may last longer than
    // timeoutMs.
    session->setTimeouts(limit, limit, limit, limit);
    std::unique_ptr<h::Connection> connection = h::Connection::connect(*session, parts.host, parts.port);
    if (!connection) return failWith("nelze otevrit spojeni: " + winHttpErrorText(h::lastError()));
    std::shared_ptr<AsyncHttp> req =
        AsyncHttp::open(*connection, utf8ToWide(request.method), objectPath, parts.secure);
    if (!req) return failWith("pozadavek se nepovedlo sestavit: " + winHttpErrorText(h::lastError()));
    if (request.pluginHeaders && !req->applyPluginHeaders(request.headers))
        return failWith("pozadavek zdrojoveho pluginu nelze sestavit");
    // Must be set before the send. A 3xx status then comes back as an ordinary answer instead of
    // being followed.
    if ((!request.body.empty() || keepsRedirectsOff(request.headers)) &&
        !req->setRedirectPolicy(h::RedirectPolicy::Never))
        return failWith("nelze zabezpecit presmerovani");
    std::string extra;
    if (!request.pluginHeaders)
        for (const auto& [name, value] : request.headers) extra += name + ": " + value + "\r\n";
    const uint32_t bodyLength = static_cast<uint32_t>(request.body.size());
    if (!req->send(utf8ToWide(extra), request.body.empty() ? nullptr : request.body.data(), bodyLength,
                   bodyLength))
        return failWith(winHttpErrorText(h::lastError()));
    if (!req->receiveResponse()) return failWith("odpoved neprisla: " + winHttpErrorText(h::lastError()));
    uint32_t status = 0;
    if (!req->queryNumber(h::HeaderQuery::StatusCode, u"", status))
        return failWith("odpoved bez stavoveho kodu: " + winHttpErrorText(h::lastError()));
    response.status = static_cast<int32_t>(status);

    uint32_t rawLength = 0;
    // The call without a buffer only asks for the size, so its result is ignored. The size is in
    // bytes: 400 bytes are 200 UTF-16 units, plus one for the terminator.
    req->queryHeaders(h::HeaderQuery::RawHeadersCrlf, u"", nullptr, rawLength);
    // Missing or oversized headers do not fail the fetch; the list just stays empty.
    if (rawLength >= 1 && rawLength <= kMaxRawHeaderBytes) {
        std::u16string raw(rawLength / 2 + 1, u'\0');
        if (req->queryHeaders(h::HeaderQuery::RawHeadersCrlf, u"", raw.data(), rawLength)) {
            raw.resize(rawLength / 2);
            response.headers = parseRawHeaders(raw);
        }
    }
    // A redirect of a plugin request is returned with status and headers only; finalUrl and body
    // stay empty.
    if (request.pluginHeaders && isRedirectStatus(status)) return true;

    std::u16string finalUrl;
    // The limit counts two bytes per UTF-16 unit. A longer or unavailable final address falls back
    // to the requested one.
    if (req->queryFinalUrl(finalUrl) && finalUrl.size() * 2 <= kMaxUrlBytes) response.finalUrl = wideToUtf8(finalUrl);
    if (response.finalUrl.empty()) response.finalUrl = url;

    std::string piece(kReadPiece, '\0');
    while (true) {
        uint32_t available = 0;
        if (!req->queryDataAvailable(&available)) {
            response.body.clear();
            return failWith("cteni odpovedi selhalo: " + winHttpErrorText(h::lastError()));
        }
        if (available == 0) return true;
        uint32_t got = 0;
        if (!req->readData(piece.data(), std::min(available, kReadPiece), &got)) {
            response.body.clear();
            return failWith("cteni odpovedi selhalo: " + winHttpErrorText(h::lastError()));
        }
        if (got == 0) return true;
        // Tested before the append, so the body never grows past maxBytes: with the default,
        // exactly 4194304 bytes pass and one more fails.
        if (response.body.size() + got > request.maxBytes) {
            response.body.clear();
            response.overCap = true;
            return failWith("odpoved je vetsi nez strop " + std::to_string(request.maxBytes) + " B");
        }
        response.body.append(piece.data(), got);
    }
}

}  // namespace net
