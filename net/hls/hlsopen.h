#pragma once
// Opening an HLS address: join a running or parked session of the same address,
// or fetch the playlist, choose a variant and start a new session.
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytesource.h"

namespace net {
struct PluginMedia;
}

// The reader of the address, or none with a Czech error text. With plugin
// media the address is the medium's virtual address and the playlist comes
// from the medium's URL with its headers.
std::unique_ptr<io::ByteSource> openHls(const std::string& address, std::string* error,
                                        const std::shared_ptr<net::PluginMedia>& media);
// An http(s) address whose path ends in ".m3u8" or ".m3u".
bool looksLikeHlsUrl(const std::string& address);
// No audio group is ever tied to an address here: changes nothing.
void noteLiveAudioGroupStart(const std::string& address, int64_t firstAudioTimestamp);
