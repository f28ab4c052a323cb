#pragma once
// Conversion between UTF-8 and UTF-16 at the boundary to the operating system.
// Both directions replace what cannot be converted by U+FFFD (a lone surrogate,
// an ill-formed byte sequence: one replacement per maximal ill-formed subpart)
// and keep embedded zero characters, as the lengths are explicit.
#include <string>

namespace platform {

std::string utf16ToUtf8(const std::u16string& text);
std::u16string utf8ToUtf16(const std::string& text);

// True when the bytes are well-formed UTF-8 (no overlong form, no surrogate,
// nothing above U+10FFFF).
bool isStrictUtf8(const std::string& text);

}  // namespace platform
