// The MP4 reader's backends and track lister.
#include <memory>

#include "containers/mp4/mp4.h"
#include "containers/mp4/mp4audio.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "net/opener.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// The extension test comes first, so the sniff runs only for an address that test turns down.
bool mp4Gate(const std::string& address) {
    return isMp4Extension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".mp4");
}
// With the stream test first, a local address is refused here without being sniffed.
bool mp4RemoteGate(const std::string& address) { return isStreamAddress(address) && mp4Gate(address); }

bool openNormal(Mp4Audio& reader, const std::u16string& path, const std::string& address) {
    return reader.openAddress(path, preferredTrackFor(address), false, false);
}
bool openRemote(Mp4Audio& reader, const std::u16string& path, const std::string& address) {
    return reader.openAddress(path, preferredTrackFor(address), true, false);
}
// The track is logged only after a successful open, because reader.currentTrack is the one the
// reader settled on and may differ from the requested one.
bool openFallback(Mp4Audio& reader, const std::u16string& path, const std::string& address) {
    const int32_t requested = preferredTrackFor(address);
    if (!reader.openAddress(path, requested, false, true)) return false;
    logFallbackTrack(address, requested, reader.currentTrack);
    return true;
}
}  // namespace

// A reader of its own is opened with track -1 and destroyed on return, so parsed receives a copy
// of the tracks. When the open fails, the list is empty and parsed keeps what it held.
std::vector<AudioTrackInfo> mp4AudioTracksForListing(const std::u16string& address, std::vector<Mp4Track>* parsed) {
    auto reader = std::make_unique<Mp4Audio>();
    if (!reader->openTrack(address, -1)) return {};
    if (parsed != nullptr) *parsed = reader->tracks;
    return reader->audioTracks();
}

const ma_decoding_backend_vtable Mp4Backend =
    backend::makeVtable<backend::ReaderBackend<Mp4Audio, mp4Gate, openNormal>>();
const ma_decoding_backend_vtable Mp4RemoteBackend =
    backend::makeVtable<backend::ReaderBackend<Mp4Audio, mp4RemoteGate, openRemote>>();
const ma_decoding_backend_vtable Mp4FallbackBackend =
    backend::makeVtable<backend::ReaderBackend<Mp4Audio, mp4Gate, openFallback>>();
