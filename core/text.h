#pragma once
// Text, path and command-line helpers shared by the whole program. None keeps
// state, takes a lock or writes a log line; all are safe on any thread.
#include <cstddef>
#include <string>
#include <string_view>

// UTF-16 to UTF-8 and back; what cannot be converted becomes U+FFFD, embedded
// zero characters are kept, an empty input gives an empty output.
std::string wideToUtf8(const std::u16string& text);
std::u16string utf8ToWide(const std::string& text);

// Where the path part of an address ends: the first '?' or '#' of an http(s)
// address, else the whole length (local paths are never cut).
size_t urlPathEnd(const std::string& address);
// Case-insensitive (ASCII) test of the extension just before urlPathEnd.
bool hasExtension(const std::string& address, const char* extension);
// Drive-absolute and UNC paths of 240 characters or more get the long-path
// prefix; every other path is returned as it was given.
std::u16string toLongPath(const std::u16string& path);
// One command-line argument quoted by the Windows start-up rules, always in quotes.
std::u16string quoteArgument(const std::u16string& argument);
// True for "http://" and "https://" addresses, ASCII letters compared without case.
bool isHttpUrl(const std::u16string& address);
// True for a path written with two leading separators, or one that lies on a
// network file system.
bool isNetworkPath(const std::string& path);
// The same bytes with 'A' to 'Z' lowered; every other byte is unchanged.
std::string asciiLowerCopy(std::string text);
// Byte for byte equal or prefix, with ASCII letters compared without case.
bool equalsNoCase(std::string_view a, std::string_view b);
bool startsWithNoCase(std::string_view text, std::string_view prefix);
inline std::string toLowerAscii(std::string text) { return asciiLowerCopy(std::move(text)); }
// At most n bytes, cut so that no UTF-8 sequence is split.
std::string truncateUtf8(const std::string& text, size_t n);
