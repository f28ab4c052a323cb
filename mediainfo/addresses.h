#pragma once
// Address helpers of the playback pipeline that the container readers use too:
// the long-path form of an address, its extension, and the media extensions
// the pipeline knows. Pure; any thread.
#include <string>

// utf8ToWide, then toLongPath.
std::u16string utf8ToLongPath(const std::string& text);
// The lower-case extension without its dot, or empty: for an http(s) address
// only the part before the first '?' or '#' counts; a dot followed by '/' or
// '\' belongs to a folder or host name.
std::string addressExtension(const std::string& address);
// The address's extension is one of the 41 media extensions of the pipeline.
bool isKnownAudioExtension(const std::string& address);
