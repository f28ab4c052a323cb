#include "net/redact.h"

#include <algorithm>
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

// Where the authority of an address begins: after a scheme and "://" at the
// very start. 0 for text that is not an address (a local path, a relative
// reference), whose authority then starts at its first byte.
size_t authorityStartOf(const std::string& text) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto schemeByte = [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (text.empty() || !letter(text[0])) return 0;
    size_t i = 1;
    while (i < text.size() && schemeByte(text[i])) ++i;
    return text.compare(i, 3, "://") == 0 ? i + 3 : 0;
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
    const size_t authorityStart = authorityStartOf(u);
    const bool isAddress = authorityStart > 0;
    const size_t authorityEnd = std::min(u.find_first_of("/?#", authorityStart), u.size());
    const size_t at = authorityEnd == 0 ? std::string::npos : u.rfind('@', authorityEnd - 1);
    if (at != std::string::npos && at >= authorityStart) {
        if (isAddress) {
            // All of the user information, the user name included (a token is
            // often sent as the user name).
            if (at > authorityStart) u.replace(authorityStart, at - authorityStart, "...");
        } else {
            // Other text: only a password between the first ':' and the '@'.
            const size_t colon = u.find(':');
            if (colon < at) u.replace(colon + 1, at - colon - 1, "...");
        }
    }

    // The fragment of an address never reaches a server, but it may carry a
    // token ("#access_token="). In other text (a local path) '#' is part of the name.
    std::string fragment;
    const size_t hash = isAddress ? u.find('#', authorityStart) : std::string::npos;
    if (hash != std::string::npos) {
        fragment = hash + 1 < u.size() ? "#..." : "#";
        u.erase(hash);
    }

    const size_t question = u.find('?');
    if (question == std::string::npos) return u + fragment;
    const size_t queryEnd = std::min(u.find('#', question + 1), u.size());
    return u.substr(0, question + 1) + redactQuery(u.substr(question + 1, queryEnd - question - 1)) +
           u.substr(queryEnd) + fragment;
}
