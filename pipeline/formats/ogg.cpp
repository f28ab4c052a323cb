// The Ogg Opus and Ogg Vorbis readers' backends and extension test.
#include "core/text.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool opusGate(const std::string& address) { return matchesExtension(address, {".opus"}); }
bool vorbisGate(const std::string& address) { return isOggExtension(address); }
}  // namespace

// Placeholder until the Ogg Vorbis reader defines it.
bool isOggExtension(const std::string& address) { return matchesExtension(address, {".ogg", ".oga"}); }

// Pending: the readers are not part of the build yet.
const ma_decoding_backend_vtable OggOpusBackend = backend::makeVtable<backend::PendingBackend<opusGate>>();
const ma_decoding_backend_vtable OggVorbisBackend = backend::makeVtable<backend::PendingBackend<vorbisGate>>();
