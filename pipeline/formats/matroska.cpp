// The Matroska/WebM reader's backend, extension test and listing hooks.
#include "core/text.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool matroskaGate(const std::string& address) {
    return isMatroskaExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".mkv");
}
}  // namespace

// Placeholder until the Matroska reader defines it.
bool isMatroskaExtension(const std::string& address) { return matchesExtension(address, {".mkv", ".webm", ".mka"}); }

// Pending: the reader is not part of the build yet. With it, the backend opens
// the reader on the path with preferredTrackFor(address) as the track.
const ma_decoding_backend_vtable MatroskaBackend = backend::makeVtable<backend::PendingBackend<matroskaGate>>();

std::vector<AudioTrackInfo> matroskaAudioTracksForListing(const std::u16string& /*address*/) { return {}; }

bool matroskaHasVideoTracks(const std::u16string& /*address*/) { return false; }
