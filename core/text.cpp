/*
 * Converts text between UTF-8 and UTF-16, classifies addresses and paths, and builds Windows-style
 * long paths and quoted arguments. The narrow-string comparisons share one ASCII folding step, so
 * the bytes of multi-byte UTF-8 sequences pass through unchanged and the locale plays no part.
 * hasExtension builds on urlPathEnd, which builds on the prefix test, so a query or fragment does
 * not hide the extension of a web address.
 */
#include "core/text.h"

#include "platform/fstype.h"
#include "platform/unicode.h"

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

// Only the text is lowered, so the prefix must be given in lower case or it can never match.
bool startsWithNoCase(const std::u16string& text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 0x20);
        if (c != static_cast<char16_t>(prefix[i])) return false;
    }
    return true;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string wideToUtf8(const std::u16string& text) {
    if (text.empty()) return {};
    return platform::utf16ToUtf8(text);
}

std::u16string utf8ToWide(const std::string& text) {
    if (text.empty()) return {};
    return platform::utf8ToUtf16(text);
}

size_t urlPathEnd(const std::string& address) {
    if (!startsWithNoCase(address, "http://") && !startsWithNoCase(address, "https://")) return address.size();
    const size_t cut = address.find_first_of("?#");
    return cut == std::string::npos ? address.size() : cut;
}

bool hasExtension(const std::string& address, const char* extension) {
    const size_t end = urlPathEnd(address);
    const std::string ext(extension);
    // Without this test the unsigned subtraction below would wrap for an address shorter than the
    // extension.
    if (end < ext.size()) return false;
    return asciiLowerCopy(address.substr(end - ext.size(), ext.size())) == asciiLowerCopy(ext);
}

std::u16string toLongPath(const std::u16string& path) {
    if (path.size() < 240) return path;
    if (path.rfind(u"\\\\?\\", 0) == 0 || path.rfind(u"\\\\.\\", 0) == 0) return path;
    // Windows does not convert '/' in a prefixed path, so it is done here, on a copy: the
    // fallthrough must return the path untouched.
    std::u16string copy = path;
    for (char16_t& c : copy)
        if (c == u'/') c = u'\\';
    if (copy.size() >= 2 && copy[0] == u'\\' && copy[1] == u'\\') return u"\\\\?\\UNC\\" + copy.substr(2);
    if (copy.size() > 2 && copy[1] == u':' && copy[2] == u'\\') return u"\\\\?\\" + copy;
    return path;
}

std::u16string quoteArgument(const std::u16string& argument) {
    std::u16string out = u"\"";
    size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Backslashes are special only before a quote: there each is doubled and one more
            // escapes the quote, so one backslash and a quote become three and a quote.
            out.append(2 * backslashes + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled too; otherwise the last one
    // would escape it.
    out.append(2 * backslashes, u'\\');
    out.push_back(u'"');
    return out;
}

bool isHttpUrl(const std::u16string& address) {
    return startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://");
}

bool isNetworkPath(const std::string& path) {
    if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
    // A drive root "X:\" names no file system on this platform: it is never remote.
    if (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) return false;
    // An absolute path is judged by the file system that holds it.
    if (!path.empty() && path[0] == '/') return platform::isRemoteFileSystemPath(path);
    return false;
}

std::string asciiLowerCopy(std::string text) {
    for (char& c : text) c = lowerAscii(c);
    return text;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithNoCase(a, b);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lowerAscii(text[i]) != lowerAscii(prefix[i])) return false;
    return true;
}

std::string truncateUtf8(const std::string& text, size_t n) {
    // This also keeps text[n] in range below. With "aé" (3 bytes) and n = 2, text[2] is a
    // continuation byte, so n drops to 1 and "a" remains.
    if (n >= text.size()) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}
