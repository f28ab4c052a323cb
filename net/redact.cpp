#include "net/redact.h"

#include <array>
#include <string_view>

#include "core/text.h"
#include "net/pluginmedia.h"

namespace {

constexpr std::array<std::string_view, 23> kSensitiveKeys = {
    "api_key",  "apikey",        "api-key",  "token", "access_token", "auth_token",
    "refresh_token", "ticket",   "auth",     "authorization", "password", "pass",
    "pwd",      "key",           "secret",   "sig",   "signature",    "x-emby-token",
    "x-mediabrowser-token", "mediabrowsertoken", "ip", "playsessionid", "deviceid",
};

// Keys of signed URLs (cloud storage and CDN signatures and credentials) that
// the list above does not catch.
constexpr std::array<std::string_view, 7> kSignedUrlKeys = {
    "x-amz-signature", "x-amz-credential", "x-goog-signature", "x-goog-credential", "hdnts", "hdnea", "hmac",
};

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, const std::string& key) {
    for (std::string_view k : list)
        if (k == key) return true;
    return false;
}

std::string redactQuery(const std::string& query) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const size_t eq = piece.find('=');
        if (eq != std::string::npos && isSensitiveQueryKey(piece.substr(0, eq)))
            out += piece.substr(0, eq) + "=...";
        else
            out += piece;
        if (amp == std::string::npos) return out;
        out += '&';
        start = amp + 1;
    }
}

}  // namespace

bool isSensitiveQueryKey(std::string key) {
    key = toLowerAscii(std::move(key));
    if (contains(kSensitiveKeys, key) || contains(kSignedUrlKeys, key)) return true;
    return (key.size() > 4 && endsWith(key, "token")) || endsWith(key, "key") || endsWith(key, "secret") ||
           endsWith(key, "password");
}

std::string redactUrlForLog(const std::string& address) {
    if (address.compare(0, kPlaceholderBaseUrl.size(), kPlaceholderBaseUrl) == 0 ||
        address.compare(0, 14, "zorv-plugin://") == 0)
        return pluginMediaLabel(address);
    std::string u = address;

    // User information: everything before the last '@' of the authority, user
    // name included (a token is often sent as the user name).
    const size_t scheme = u.find("://");
    const size_t authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t authorityEnd = u.find_first_of("/?#", authorityStart);
    const size_t at = u.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
    if (at != std::string::npos && at > authorityStart && (authorityEnd == std::string::npos || at < authorityEnd))
        u.replace(authorityStart, at - authorityStart, "...");

    // The fragment never reaches a server, but it may carry a token ("#access_token=").
    std::string fragment;
    const size_t hash = u.find('#', authorityStart);
    if (hash != std::string::npos) {
        fragment = hash + 1 < u.size() ? "#..." : "#";
        u.erase(hash);
    }

    const size_t question = u.find('?');
    if (question == std::string::npos) return u + fragment;
    return u.substr(0, question + 1) + redactQuery(u.substr(question + 1)) + fragment;
}
