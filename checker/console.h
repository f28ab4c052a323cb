#pragma once
// The tool's console output: whole lines on standard output, flushed one by one.
#include <string>

// Writes the text and a line feed, then flushes.
void consoleLine(const std::string& line);
// printf-style form of consoleLine.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text that came from outside (a plugin, a stream, the log) with every byte
// below 0x20 other than tab, and 0x7F, shown as '?', so it cannot drive a terminal.
std::string consoleSafe(const std::string& text);
