// The external ffmpeg source's backend and address gate.
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// Pending: no ffmpeg source in the build yet, so nothing passes.
bool ffmpegGate(const std::string& /*address*/) { return false; }
}  // namespace

// Placeholders until the ffmpeg settings and discovery exist: ffmpeg use is
// switched off and no program is known.
bool isFfmpegEnabled() { return false; }
bool isNotPluginUrl(const std::string& address) { return address.compare(0, 14, "zorv-plugin://") != 0; }
bool hasMediaLikeExtension(const std::string& /*address*/) { return true; }
bool isFfmpegAvailable() { return false; }

const ma_decoding_backend_vtable FfmpegBackend = backend::makeVtable<backend::PendingBackend<ffmpegGate>>();
