// The MPEG-TS/PS reader's backend and listing hook.
#include "containers/mpeg/mpegts.h"
#include "containers/mpeg/sniff.h"
#include "containers/mpeg/tracks.h"
#include "core/text.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
// As in the MP4 gate, the sniff is consulted only when the extension test fails.
bool mpegGate(const std::string& address) {
    return isMpegExtension(address) || videoUrlSniffMatches(utf8ToWide(address), address, ".ts");
}
bool openMpegTs(MpegTs& reader, const std::u16string& path, const std::string& address) {
    return reader.open(path, preferredTrackFor(address));
}
}  // namespace

// The tracks are listed anew on each call, and an empty list for whatever cause reads as having no
// video streams.
bool mpegHasVideoStreams(const std::u16string& address) { return !listMpegVideoTracks(address).empty(); }

const ma_decoding_backend_vtable MpegTsBackend =
    backend::makeVtable<backend::ReaderBackend<MpegTs, mpegGate, openMpegTs>>();
