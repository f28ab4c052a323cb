// The AVI reader's backends, extension test and listing hooks.
#include "core/text.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool aviGate(const std::string& address) {
    return isAviExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".avi");
}
}  // namespace

// Placeholders until the AVI reader defines them.
bool isAviExtension(const std::string& address) { return matchesExtension(address, {".avi"}); }
std::vector<AudioTrackInfo> listAviAudioTracks(const std::u16string& /*address*/) { return {}; }

bool aviHasVideoStreams(const std::u16string& /*address*/) { return false; }

// Pending: the reader is not part of the build yet. With it, AviBackend opens
// the reader on the path with preferredTrackFor(address), fallback false;
// AviFallbackBackend with fallback true, and after a successful open calls
// logFallbackTrack(address, requested track, the track the reader chose).
const ma_decoding_backend_vtable AviBackend = backend::makeVtable<backend::PendingBackend<aviGate>>();
const ma_decoding_backend_vtable AviFallbackBackend = backend::makeVtable<backend::PendingBackend<aviGate>>();
