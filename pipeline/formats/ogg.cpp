// The Ogg Opus and Ogg Vorbis readers' backends and extension test.
#include "containers/ogg/oggopus.h"
#include "containers/ogg/oggvorbis.h"
#include "core/text.h"
#include "mediainfo/sniff.h"
#include "pipeline/backends.h"
#include "pipeline/formats.h"

namespace {
bool opusGate(const std::string& address) { return matchesExtension(address, {".opus"}); }
bool vorbisGate(const std::string& address) { return isOggExtension(address); }

// The address goes unused in both Ogg openers: unlike the MP4 and MPEG ones they look up no
// preferred track, and the parameter is there to fit the shape ReaderBackend is given.
bool openOpus(OggOpusFileSource& reader, const std::u16string& path, const std::string&) { return reader.open(path); }
bool openVorbis(OggVorbisReader& reader, const std::u16string& path, const std::string&) { return reader.open(path); }
}  // namespace

// Gate and opener are template arguments, so each vtable is tied to its reader at compile time.
const ma_decoding_backend_vtable OggOpusBackend =
    backend::makeVtable<backend::ReaderBackend<OggOpusFileSource, opusGate, openOpus>>();
const ma_decoding_backend_vtable OggVorbisBackend =
    backend::makeVtable<backend::ReaderBackend<OggVorbisReader, vorbisGate, openVorbis>>();
