// The FLV reader's backend, extension test and track lister.
#include <cstring>

#include "core/text.h"
#include "net/opener.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"
#include "pipeline/sniff.h"

namespace {
bool flvGate(const std::string& address) {
    if (isFlvExtension(address)) return true;
    if (!isStreamAddress(address)) return false;
    const char* sniffed = sniffAddress(utf8ToWide(address));
    return sniffed != nullptr && std::strcmp(sniffed, ".flv") == 0;
}
}  // namespace

// Placeholders until the FLV reader defines them.
bool isFlvExtension(const std::string& address) { return matchesExtension(address, {".flv", ".f4v"}); }
std::vector<AudioTrackInfo> listFlvAudioTracks(const std::u16string& /*address*/) { return {}; }

// Pending: the reader is not part of the build yet. With it, the backend opens
// the reader on the path with preferredTrackFor(address) as the track.
const ma_decoding_backend_vtable FlvBackend = backend::makeVtable<backend::PendingBackend<flvGate>>();
