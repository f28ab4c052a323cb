// The MP4 reader's backends, extension test and track lister.
#include "core/text.h"
#include "net/opener.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool mp4Gate(const std::string& address) {
    return isMp4Extension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".mp4");
}
bool mp4RemoteGate(const std::string& address) { return isStreamAddress(address) && mp4Gate(address); }
}  // namespace

// Placeholder until the MP4 reader defines it.
bool isMp4Extension(const std::string& address) {
    return matchesExtension(address, {".mp4", ".m4v", ".mov", ".m4a", ".m4b", ".3gp", ".3g2"});
}

std::vector<AudioTrackInfo> mp4AudioTracksForListing(const std::u16string& /*address*/) { return {}; }

// Pending: the reader is not part of the build yet. With it, Mp4Backend opens
// the reader on the path with preferredTrackFor(address), remote false and
// fallback false; Mp4RemoteBackend with remote true; Mp4FallbackBackend with
// fallback true, and after a successful open it calls logFallbackTrack(address,
// requested track, the track the reader chose). The three share one uninit.
const ma_decoding_backend_vtable Mp4Backend = backend::makeVtable<backend::PendingBackend<mp4Gate>>();
const ma_decoding_backend_vtable Mp4RemoteBackend = backend::makeVtable<backend::PendingBackend<mp4RemoteGate>>();
const ma_decoding_backend_vtable Mp4FallbackBackend = backend::makeVtable<backend::PendingBackend<mp4Gate>>();
