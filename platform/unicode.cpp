/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, keeping no state between calls.
 * Towards UTF-8, surrogate pairs are joined and appendUtf8 writes the bytes. In the other
 * direction decodeUtf8 moves the caller's index forward, and isStrictUtf8 runs the same decoder,
 * so both agree on what is well formed.
 */
#include "platform/unicode.h"

#include <cstdint>

namespace platform {
namespace {

// Does not check cp: callers must pass no surrogate and nothing above 0x10FFFF. U+20AC, for
// example, becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one code point at text[i]; advances i past the sequence, or past the
// maximal ill-formed subpart (at least one byte) and answers U+FFFD.
char32_t decodeUtf8(const std::string& text, size_t& i, bool& wellFormed) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    wellFormed = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    // Narrowing this range for four lead bytes rejects bad values early: E0 80 would be overlong,
    // ED A0 would start a surrogate, and F4 90 would exceed U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only begin overlong forms, so they fall through to the last branch with
    // stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        wellFormed = false;
        return 0xFFFD;
    }
    size_t k = i + 1;
    for (int n = 0; n < need; ++n, ++k) {
        const unsigned char lower = n == 0 ? lo : 0x80;
        const unsigned char upper = n == 0 ? hi : 0xBF;
        if (k >= text.size() || byte(k) < lower || byte(k) > upper) {
            // The offending byte is not consumed: E2 82 41 gives one U+FFFD and then "A". As k is
            // at least i + 1, the callers' loops always advance.
            i = k;
            wellFormed = false;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    return cp;
}

}  // namespace

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                // Only this unit is replaced; the next one is examined on its own in the following
                // round.
                cp = 0xFFFD;
            }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    bool wellFormed = true;
    while (i < text.size()) {
        const char32_t cp = decodeUtf8(text, i, wellFormed);
        if (cp >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower
            // ten bits 0x200 give D83D DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool isStrictUtf8(const std::string& text) {
    size_t i = 0;
    bool wellFormed = true;
    while (i < text.size()) {
        decodeUtf8(text, i, wellFormed);
        // The flag decides, not the returned value, because a genuine U+FFFD in the text is well
        // formed.
        if (!wellFormed) return false;
    }
    return true;
}

}  // namespace platform
