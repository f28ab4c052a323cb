// Cracking an http(s) address into scheme, host, port, path and the rest.
#include "platform/http.h"

#include <string>

#include "platform/http/common.h"

namespace platform::http {

// Cuts the address from left to right into scheme, authority and tail, then splits the authority
// into host and port and the tail into path and extra. The pieces stay views into url until every
// check has passed; only then is out written, so a failure leaves it untouched. Each refusal goes
// through fail with the code that tells why.
bool crackUrl(std::u16string_view url, const UrlLimits& limits, UrlParts& out) {
    const size_t colon = url.find(u':');
    if (colon == std::u16string_view::npos || colon == 0) return fail(kErrorUnrecognizedScheme);
    const std::u16string_view scheme = url.substr(0, colon);
    std::string lower;
    // A non-ASCII character becomes '?', which matches neither scheme.
    for (char16_t c : scheme) lower.push_back(c < 0x80 ? lowerAscii(static_cast<char>(c)) : '?');
    if (lower != "http" && lower != "https") return fail(kErrorUnrecognizedScheme);
    std::u16string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != u"//") return fail(kErrorInvalidUrl);
    rest.remove_prefix(2);
    // Ending the authority first keeps a '@' or ':' in the path or query from being read as user
    // info or port.
    size_t authEnd = rest.find_first_of(u"/?#");
    if (authEnd == std::u16string_view::npos) authEnd = rest.size();
    std::u16string_view authority = rest.substr(0, authEnd);
    const std::u16string_view tail = rest.substr(authEnd);
    // The last '@' counts: "u:p@x@host" leaves "host", and the user info is dropped.
    if (const size_t at = authority.rfind(u'@'); at != std::u16string_view::npos) authority.remove_prefix(at + 1);
    std::u16string_view host;
    std::u16string_view portText;
    // Brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port text
    // "8080".
    if (!authority.empty() && authority[0] == u'[') {
        const size_t close = authority.find(u']');
        if (close == std::u16string_view::npos) return fail(kErrorInvalidUrl);
        host = authority.substr(1, close - 1);
        std::u16string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != u':') return fail(kErrorInvalidUrl);
            portText = after.substr(1);
        }
    } else {
        const size_t pc = authority.rfind(u':');
        host = authority.substr(0, pc);
        if (pc != std::u16string_view::npos) portText = authority.substr(pc + 1);
    }
    const bool secure = lower == "https";
    uint32_t port = secure ? 443 : 80;
    if (!portText.empty()) {
        // Five digits reach at most 99999, so the sum cannot overflow before the range check. An
        // empty port, as in "host:", keeps the default.
        if (portText.size() > 5) return fail(kErrorInvalidUrl);
        port = 0;
        for (char16_t c : portText) {
            if (c < u'0' || c > u'9') return fail(kErrorInvalidUrl);
            port = port * 10 + static_cast<uint32_t>(c - u'0');
        }
        if (port == 0 || port > 65535) return fail(kErrorInvalidUrl);
    }
    if (host.empty()) return fail(kErrorInvalidUrl);
    // "/a?b=1#c" gives path "/a" and extra "?b=1#c"; the path may be empty.
    size_t pathEnd = tail.find_first_of(u"?#");
    if (pathEnd == std::u16string_view::npos) pathEnd = tail.size();
    const std::u16string_view path = tail.substr(0, pathEnd);
    const std::u16string_view extra = tail.substr(pathEnd);
    if (host.size() > limits.host || path.size() > limits.path || extra.size() > limits.extra)
        return fail(kErrorInsufficientBuffer);
    out.secure = secure;
    out.scheme = std::u16string(scheme);
    out.host = std::u16string(host);
    out.port = static_cast<uint16_t>(port);
    out.path = std::u16string(path);
    out.extra = std::u16string(extra);
    return true;
}

}  // namespace platform::http
