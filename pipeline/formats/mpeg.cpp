// The MPEG-TS/PS reader's backend, extension tests and listing hooks.
#include "core/text.h"
#include "net/hls/hlsopen.h"
#include "net/opener.h"
#include "pipeline/addresses.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

#include <cstring>

namespace {
bool mpegGate(const std::string& address) {
    return isMpegExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".ts");
}
bool isKind(const char* sniffed, const char* kind) { return sniffed != nullptr && std::strcmp(sniffed, kind) == 0; }
}  // namespace

// Placeholders until the MPEG reader defines them.
bool isMpegTsExtension(const std::string& address) {
    for (const char* ext : {".ts", ".m2ts", ".mts", ".m2t", ".vob", ".m2p"})
        if (hasExtension(address, ext)) return true;
    return looksLikeHlsUrl(address);
}

bool isMpegExtension(const std::string& address) {
    if (const char* sniffed = sniffLocalFile(address)) return isKind(sniffed, ".ts") || isKind(sniffed, ".mpg");
    if (isMpegTsExtension(address)) return true;
    if (isStreamAddress(address) && addressExtension(address).empty())
        return isKind(sniffAddress(utf8ToWide(address)), ".ts");
    return hasExtension(address, ".mpg") || hasExtension(address, ".mpeg") || hasExtension(address, ".mpe");
}

std::vector<AudioTrackInfo> listMpegAudioTracks(const std::u16string& /*address*/) { return {}; }

bool mpegHasVideoStreams(const std::u16string& /*address*/) { return false; }

// Pending: the reader is not part of the build yet. With it, the backend opens
// MpegTs on the path with preferredTrackFor(address) as the track.
const ma_decoding_backend_vtable MpegTsBackend = backend::makeVtable<backend::PendingBackend<mpegGate>>();
