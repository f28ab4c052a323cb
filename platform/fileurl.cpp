/*
 * Turns a "file:" URL into a local path by cutting off the scheme and an optional host, then
 * percent-decoding what is left. An empty string is the one answer for anything refused, so a
 * caller cannot tell the reasons apart.
 */
#include "platform/fileurl.h"

#include "platform/unicode.h"

namespace platform {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalsNoCase(const std::string& text, const char* lower) {
    size_t i = 0;
    for (; lower[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
        if (c != lower[i]) return false;
    }
    return i == text.size();
}

// Decodes %XX escapes; a '%' that starts no escape stays as it is.
std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a final "%4" is copied as it stands, while
        // "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::string pathFromFileUrl(const std::string& url) {
    if (url.size() < 5 || !equalsNoCase(url.substr(0, 5), "file:")) return {};
    std::string rest = url.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
        // In "//localhost/a" the slash is found at 11, so the host is the 9 characters from 2 on
        // and rest becomes "/a".
        const size_t slash = rest.find('/', 2);
        if (slash == std::string::npos) return {};
        const std::string host = rest.substr(2, slash - 2);
        if (!host.empty() && !equalsNoCase(host, "localhost")) return {};
        rest = rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return {};
    const std::string path = percentDecode(rest);
    // Checked after decoding, so that "%00" is refused like a raw zero byte.
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return {};
    }
    return isStrictUtf8(path) ? path : std::string();
}

}  // namespace platform
