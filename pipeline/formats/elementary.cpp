// The raw AC-3/E-AC-3/DTS reader's backend and extension tests.
#include "core/text.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool elementaryGate(const std::string& address) { return isElementaryAudioExtension(address); }
}  // namespace

// Placeholders until the raw-stream reader defines them.
bool endsWithElementaryAudioExtension(const std::string& address) {
    for (const char* ext : {".ac3", ".eac3", ".ec3", ".dts"})
        if (hasExtension(address, ext)) return true;
    return false;
}

bool isElementaryAudioExtension(const std::string& address) {
    return matchesExtension(address, {".ac3", ".eac3", ".ec3", ".dts"});
}

// Pending: the reader is not part of the build yet.
const ma_decoding_backend_vtable ElementaryAudioBackend =
    backend::makeVtable<backend::PendingBackend<elementaryGate>>();
