// The AVI reader's backends and listing hooks. The extension test and the
// track lister are the reader's own (containers/avi/avitracks.h).
#include "containers/avi/aviaudioreader.h"
#include "containers/avi/avitracks.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {

bool aviGate(const std::string& address) {
    return isAviExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".avi");
}

bool openAvi(AviAudioReader& reader, const std::u16string& path, const std::string& address) {
    return reader.open(path, preferredTrackFor(address), false);
}

// Plays another track of the file when the requested one needs a decoder that
// no backend before this one had; the substitution is logged.
bool openAviFallback(AviAudioReader& reader, const std::u16string& path, const std::string& address) {
    const int32_t requested = preferredTrackFor(address);
    if (!reader.open(path, requested, true)) return false;
    logFallbackTrack(address, requested, reader.trackIndex);
    return true;
}

}  // namespace

bool aviHasVideoStreams(const std::u16string& address) { return !listAviStreams(address).empty(); }

const ma_decoding_backend_vtable AviBackend =
    backend::makeVtable<backend::ReaderBackend<AviAudioReader, aviGate, openAvi>>();
const ma_decoding_backend_vtable AviFallbackBackend =
    backend::makeVtable<backend::ReaderBackend<AviAudioReader, aviGate, openAviFallback>>();
