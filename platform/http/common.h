#pragma once
// What the pieces of the HTTP layer share: setting the calling thread's last
// error, and the ASCII helpers that read header text.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace platform::http {

// Sets the calling thread's last error; always false, for "return fail(...)".
bool fail(uint32_t error);

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

inline std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

inline const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers)
        if (equalsNoCase(h.name, name)) return &h;
    return nullptr;
}

}  // namespace platform::http
