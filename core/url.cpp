/*
 * Builds an absolute address by joining parts of the base to the reference, then lets the result
 * out only if it passes the validity check. resolveCandidate picks the form of the reference, and
 * even an absolute reference copied as it stands goes through isValidHttpUrl afterwards. The base
 * is therefore not checked on its own, and failure at either stage ends as an empty string.
 */
#include "core/url.h"

#include "core/text.h"
#include "platform/unicode.h"

namespace {

constexpr size_t kMaxUrlBytes = 2000;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The reference names a scheme of its own ("file:", "data:", a drive letter "C:").
bool hasOtherScheme(const std::string& reference) {
    if (reference.empty() || !isAsciiLetter(reference[0])) return false;
    size_t i = 0;
    while (i < reference.size()) {
        const char c = reference[i];
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') break;
        ++i;
    }
    // The colon must directly follow the scheme characters: "a/b:c" stops at '/' and stays
    // relative, while "a:b" counts as a scheme.
    return i < reference.size() && reference[i] == ':';
}

std::string resolveCandidate(const std::string& base, const std::string& reference) {
    const std::string lowered = toLowerAscii(reference);
    if (lowered.rfind("http://", 0) == 0 || lowered.rfind("https://", 0) == 0) return reference;
    if (hasOtherScheme(reference)) return {};
    const size_t schemeEnd = base.size() >= 3 ? base.find("://") : std::string::npos;
    if (schemeEnd == std::string::npos) return {};
    if (reference.size() >= 2 && reference.compare(0, 2, "//") == 0) return base.substr(0, schemeEnd) + ":" + reference;
    const size_t authorityStart = schemeEnd + 3;
    if (reference[0] == '/') {
        // The authority ends at its first '/', '?' or '#', as the final check reads the host.
        const size_t end = base.find_first_of("/?#", authorityStart);
        return base.substr(0, end) + reference;
    }
    const std::string cut = base.substr(0, base.find_first_of("?#"));
    const size_t slash = cut.rfind('/');
    const std::string folder =
        slash == std::string::npos || slash < authorityStart ? cut + "/" : cut.substr(0, slash + 1);
    return folder + reference;
}

}  // namespace

bool isValidHttpUrl(const std::string& url) {
    if (url.size() < 7 || url.size() > kMaxUrlBytes) return false;
    const std::string lowered = toLowerAscii(url.substr(0, 8));
    size_t hostStart = 0;
    if (lowered.rfind("http://", 0) == 0)
        hostStart = 7;
    else if (lowered.rfind("https://", 0) == 0)
        hostStart = 8;
    else
        return false;
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    if ((hostEnd == std::string::npos ? url.size() : hostEnd) == hostStart) return false;
    for (char c : url) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return false;
    }
    return platform::isStrictUtf8(url);
}

std::string resolveUrl(const std::string& base, const std::string& reference) {
    if (reference.empty()) return {};
    std::string candidate = resolveCandidate(base, reference);
    return isValidHttpUrl(candidate) ? candidate : std::string();
}
