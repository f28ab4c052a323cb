/*
 * Measures and formats text in memory, then sends it through one shared line writer; cleaning
 * outside text is a separate step left to the caller.
 */
#include "checker/console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void consoleLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void consolePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its list, so it gets a copy and args stays fresh for the second
    // pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // A formatting error (negative length) or empty result leaves text empty, so a blank line is
    // printed.
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(args);
    consoleLine(text);
}

std::string consoleSafe(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Without the cast, a signed char would make UTF-8 bytes such as 0xC4 negative, and they
        // would be replaced as if below 0x20.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) c = '?';
    }
    return out;
}
