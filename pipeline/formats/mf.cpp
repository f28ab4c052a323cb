// The Media Foundation reader's backend, extension test and track lister.
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
// Pending: no system reader in the build yet, so nothing passes.
bool mfGate(const std::string& /*address*/) { return false; }
}  // namespace

// Placeholder until the system reader defines it.
bool isMfExtension(const std::string& address) {
    return matchesExtension(address, {".m4a", ".m4b", ".aac", ".adts", ".wma", ".asf", ".mp4", ".m4v", ".mov", ".avi",
                                      ".wmv", ".3gp", ".3g2"});
}

std::vector<AudioTrackInfo> mfAudioTracksForListing(const std::u16string& /*address*/, bool /*mp4*/) { return {}; }

const ma_decoding_backend_vtable MfBackend = backend::makeVtable<backend::PendingBackend<mfGate>>();
