#pragma once
// Recognising media by their first bytes, and the extension test built on it.
#include <string>
#include <vector>

// The extension (".mp3", ".wav", ...) that the first bytes of a local file
// show, or null when they show nothing known.
const char* sniffLocalFile(const std::string& address);
// The address matches one of the extensions (lower case, with the dot): a
// local file by its content when that is recognised, else by its name.
bool matchesExtension(const std::string& address, const std::vector<const char*>& extensions);
